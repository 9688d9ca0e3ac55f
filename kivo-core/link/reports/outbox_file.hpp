#pragma once
// "outbox.cbor", the stored form of the report outbox: one CBOR map
//   {"version": 1, "entries": [Pending...], "seen": [16-byte id...]}
// with each Pending a map {"report", "queued_at", "attempts", "next_at"} and each report
// the CBOR map of the transfer report record. Written in that key order with definite
// lengths and shortest heads. Reading skips keys it does not know and refuses a repeated
// key, a missing "version", "entries", "seen", "report" or "queued_at", a value out of
// its range and anything after the map; "attempts" and "next_at" default to 0. No limit
// of the outbox is applied when reading.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kivo-proto/api/report.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/codec/cbor_writer.hpp"
#include "kivo-proto/codec/error.hpp"

namespace kivo::reports {

inline constexpr std::uint16_t kOutboxVersion = 1;
inline constexpr std::string_view kOutboxFile = "outbox.cbor";

// One waiting report.
struct Pending {
  api::TransferReportRequest report;
  std::int64_t queued_at = 0;  // Unix seconds when it was ingested
  std::uint32_t attempts = 0;  // transient failures so far
  std::int64_t next_at = 0;    // Unix seconds before which it is not sent; 0: at once
  bool operator==(const Pending&) const = default;
};

// The stored document.
struct Doc {
  std::uint16_t version = kOutboxVersion;  // as loaded; every write stores kOutboxVersion
  std::vector<Pending> entries;            // outbox order, the oldest first
  std::vector<TransferId> seen;            // accepted report ids, the oldest first
  bool operator==(const Doc&) const = default;
};

// The file body of the document, its "version" as it stands.
cbor::Bytes encode_doc(const Doc& doc);

// The document of a file body, or the reader's error.
codec::Result<Doc> decode_doc(std::span<const std::uint8_t> bytes);

// The document of the file at start: empty when the file cannot be read (missing
// included, without a log line) and, with the warning "the report outbox is damaged;
// starting empty", when it does not decode. Writes nothing.
Doc load_doc(const std::filesystem::path& path);

}  // namespace kivo::reports
