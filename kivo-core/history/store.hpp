#pragma once
// The transfer history of a data directory: one record file per transfer in one
// directory, with no index and no cache. put rewrites a record's file atomically,
// remove deletes it, load reads them all. No lock: one writer at a time is the caller's
// rule (start-up loads before the history writer exists, which runs one batch at a time).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/history/record.hpp"
#include "kivo-core/util/io_error.hpp"

namespace kivo::history {

inline constexpr std::string_view kDamagedRecord = "skipping a damaged history record";

struct HistoryError {
  std::string message;  // "<context>: <the system's text>", or the encoder's text

  // "history: <message>"
  std::string text() const { return "history: " + message; }
  std::string debug() const;
  bool operator==(const HistoryError&) const = default;
};

template <class T>
using HistoryResult = std::expected<T, HistoryError>;

// "<context>: <the I/O error's text>"
HistoryError io_err(std::string_view context, const IoError& error);

class HistoryStore {
 public:
  // Creates the directory and its missing parents (0700); an existing one is kept as it is.
  static HistoryResult<HistoryStore> open(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  // dir/<hex>.cbor
  std::filesystem::path path(const TransferId& id) const;

  // Writes the record's file whole, replacing an earlier version; a failure leaves that
  // version in place.
  HistoryResult<void> put(const HistoryRecord& record) const;
  // Every record, by created_at and then id bytes. Deletes leftover "*.tmp" files; skips
  // files that cannot be read, damaged records (with one warning each) and records whose
  // id is not their file's name, leaving them on disk. Only a directory that cannot be
  // listed fails.
  HistoryResult<std::vector<HistoryRecord>> load() const;
  // True when the record's file was deleted, false when there was none.
  HistoryResult<bool> remove(const TransferId& id) const;

 private:
  explicit HistoryStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
};

}  // namespace kivo::history
