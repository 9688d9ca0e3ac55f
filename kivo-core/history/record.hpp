#pragma once
// One transfer's history record and the file that holds it: "<hex of the id>.cbor", a
// map {"version": 1, "record": {...}} written by the codec's rules (declared order, every
// optional written as null). The reader is tolerant in fixed ways: unknown keys are
// skipped, "done_bytes", "album_only" and a file's "outcome" have defaults, an outcome's
// "kind" may stand anywhere in its map and an unknown kind reads as Unknown. Anything
// else that does not fit makes the whole record damaged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/util/path_bytes.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/codec/document_source.hpp"
#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-proto/peer/values.hpp"
#include "kivo-proto/username.hpp"

namespace kivo::history {

using peer::ErrorCode;

inline constexpr std::uint16_t kHistoryVersion = 1;

enum class HistoryDirection : std::uint8_t { Outgoing, Incoming };

constexpr auto describe_enum(std::type_identity<HistoryDirection>) {
  return codec::enumeration<HistoryDirection>("HistoryDirection",
                                              std::array<std::string_view, 2>{"outgoing", "incoming"});
}

// How a transfer ended, or that it has not. `code` belongs to Failed and `by_peer` to
// Cancelled; the other kinds carry nothing.
struct HistoryOutcome {
  enum class Kind : std::uint8_t { Active, Delivered, Saved, Failed, Cancelled, Expired, Interrupted, Unknown };
  Kind kind = Kind::Active;
  ErrorCode code = ErrorCode::Unknown;
  bool by_peer = false;

  static HistoryOutcome active() { return {}; }
  static HistoryOutcome delivered() { return {Kind::Delivered}; }
  static HistoryOutcome saved() { return {Kind::Saved}; }
  static HistoryOutcome failed(ErrorCode c) { return {Kind::Failed, c}; }
  static HistoryOutcome cancelled(bool by_peer) { return {Kind::Cancelled, ErrorCode::Unknown, by_peer}; }
  static HistoryOutcome expired() { return {Kind::Expired}; }
  static HistoryOutcome interrupted() { return {Kind::Interrupted}; }
  static HistoryOutcome unknown() { return {Kind::Unknown}; }

  bool operator==(const HistoryOutcome& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::Failed) return code == o.code;
    if (kind == Kind::Cancelled) return by_peer == o.by_peer;
    return true;
  }
  std::string debug() const;
};

// How one file of a transfer ended; `code` belongs to Failed.
struct FileOutcome {
  enum class Kind : std::uint8_t { Pending, Done, Failed, Unknown };
  Kind kind = Kind::Pending;
  ErrorCode code = ErrorCode::Unknown;

  static FileOutcome pending() { return {}; }
  static FileOutcome done() { return {Kind::Done}; }
  static FileOutcome failed(ErrorCode c) { return {Kind::Failed, c}; }
  static FileOutcome unknown() { return {Kind::Unknown}; }

  bool operator==(const FileOutcome& o) const { return kind == o.kind && (kind != Kind::Failed || code == o.code); }
  std::string debug() const;
};

struct HistoryFile {
  std::string name;
  std::uint64_t size = 0;
  FileOutcome outcome;
  std::optional<std::filesystem::path> saved_path;   // where a received file was saved
  std::optional<std::filesystem::path> source_path;  // what a sent file was read from
  bool operator==(const HistoryFile&) const = default;
};

struct HistoryRecord {
  TransferId id;
  HistoryDirection direction = HistoryDirection::Outgoing;
  DeviceKey peer;
  std::optional<Username> peer_username;
  std::vector<HistoryFile> files;
  std::optional<std::string> note;
  HistoryOutcome outcome;
  std::int64_t created_at = 0;              // milliseconds since the Unix epoch
  std::optional<std::int64_t> finished_at;  // milliseconds since the Unix epoch
  std::uint64_t done_bytes = 0;
  std::optional<AlbumId> album;
  bool album_only = false;  // an album copy, shown only in its album
  bool operator==(const HistoryRecord&) const = default;
};

// The whole file.
struct HistoryDoc {
  std::uint16_t version = kHistoryVersion;
  HistoryRecord record;
};

constexpr auto describe_record(std::type_identity<HistoryFile>) {
  return codec::record("HistoryFile", codec::field("name", &HistoryFile::name),
                       codec::field("size", &HistoryFile::size), codec::field_or("outcome", &HistoryFile::outcome),
                       codec::field("saved_path", &HistoryFile::saved_path),
                       codec::field("source_path", &HistoryFile::source_path));
}

constexpr auto describe_record(std::type_identity<HistoryRecord>) {
  return codec::record(
      "HistoryRecord", codec::field("id", &HistoryRecord::id), codec::field("direction", &HistoryRecord::direction),
      codec::field("peer", &HistoryRecord::peer), codec::field("peer_username", &HistoryRecord::peer_username),
      codec::field("files", &HistoryRecord::files), codec::field("note", &HistoryRecord::note),
      codec::field("outcome", &HistoryRecord::outcome), codec::field("created_at", &HistoryRecord::created_at),
      codec::field("finished_at", &HistoryRecord::finished_at),
      codec::field_or("done_bytes", &HistoryRecord::done_bytes), codec::field("album", &HistoryRecord::album),
      codec::field_or("album_only", &HistoryRecord::album_only));
}

constexpr auto describe_record(std::type_identity<HistoryDoc>) {
  return codec::record("HistoryDoc", codec::field("version", &HistoryDoc::version),
                       codec::field("record", &HistoryDoc::record));
}

// The 32 lower-case hexadecimal digits of a 16-byte identifier, in byte order.
std::string hex(const TransferId& id);
// "<hex>.cbor"
std::string file_name(const TransferId& id);

// The file's bytes: the record in a document of version 1.
std::expected<cbor::Bytes, codec::EncodeError> encode_record(const HistoryRecord& record);
// The record of a file's bytes; none when it is damaged.
std::optional<HistoryRecord> decode_record(std::span<const std::uint8_t> bytes);

}  // namespace kivo::history

namespace kivo::codec {

// An outcome map: {"kind": name} or, for the kinds with data, {"kind": name, field: value}.
template <>
struct Codec<history::HistoryOutcome> {
  static void write(cbor::Writer& w, const history::HistoryOutcome& o);
  static Result<history::HistoryOutcome> read(DocumentSource& src);
};

template <>
struct Codec<history::FileOutcome> {
  static void write(cbor::Writer& w, const history::FileOutcome& o);
  static Result<history::FileOutcome> read(DocumentSource& src);
};

}  // namespace kivo::codec
