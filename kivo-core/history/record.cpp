/*
 * Turns history records into CBOR documents and back, and derives their file names and debug
 * texts. encode_record and decode_record wrap a record in a HistoryDoc and leave the fields to the
 * codec, which reaches the two outcome codecs below for the outcome maps. Those read in two steps:
 * scan_outcome walks the map once and remembers where data values stand, then the value is decoded
 * only if the kind calls for it. The name tables are shared by writing, reading and debug, and are
 * indexed by the enum's value.
 */
#include "kivo-core/history/record.hpp"

#include <array>
#include <optional>

namespace kivo::history {

namespace {

// The order must be that of HistoryOutcome::Kind, since names are looked up by the enum's number
// and back. "unknown" has to stay last, because kind_index falls back to the last entry.
constexpr std::array<std::string_view, 8> kOutcomeNames{"active",    "delivered", "saved",       "failed",
                                                        "cancelled", "expired",   "interrupted", "unknown"};
// Bound in the same way to the order of FileOutcome::Kind.
constexpr std::array<std::string_view, 4> kFileOutcomeNames{"pending", "done", "failed", "unknown"};

}  // namespace

std::string HistoryOutcome::debug() const {
  std::string out(kOutcomeNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Failed) out += "(" + std::string(peer::wire_name(code)) + ")";
  if (kind == Kind::Cancelled) out += by_peer ? "(by peer)" : "(here)";
  return out;
}

std::string FileOutcome::debug() const {
  std::string out(kFileOutcomeNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Failed) out += "(" + std::string(peer::wire_name(code)) + ")";
  return out;
}

std::string hex(const TransferId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : id.bytes) {
    // The high half goes first, so byte 0xa7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string file_name(const TransferId& id) { return hex(id) + ".cbor"; }

std::expected<cbor::Bytes, codec::EncodeError> encode_record(const HistoryRecord& record) {
  return codec::to_cbor(HistoryDoc{kHistoryVersion, record});
}

std::optional<HistoryRecord> decode_record(std::span<const std::uint8_t> bytes) {
  auto doc = codec::decode_document<HistoryDoc>(bytes);
  // The reason for the failure is dropped here; callers learn only that there is no record.
  if (!doc) return std::nullopt;
  return std::move(doc->record);
}

}  // namespace kivo::history

namespace kivo::codec {

namespace {

using history::FileOutcome;
using history::HistoryOutcome;

// The "kind" of an outcome map and where the values of its data keys stand, found in one
// pass over the map; the data is read afterwards, and only for the kind that has it.
struct OutcomeMap {
  std::string kind;
  std::optional<cbor::Cursor> code;
  std::optional<cbor::Cursor> by_peer;
  // Counts rather than an error at once: a repeated "code" matters only to a kind that reads it,
  // so a "saved" outcome with two of them still passes.
  int codes = 0;
  int by_peers = 0;
};

// Accepts the name as a text string (major type 3) or a byte string (major type 2). Bytes are
// taken as they are, and a name not in the table later reads as Unknown; another CBOR type is an
// error.
Result<std::string> read_kind(cbor::Cursor& c) {
  auto h = c.peek();
  if (!h) return std::unexpected(h.error());
  if (h->major == 3) return c.read_text();
  if (h->major == 2) {
    auto b = c.read_byte_value();
    if (!b) return std::unexpected(b.error());
    return std::string(b->begin(), b->end());
  }
  return invalid_type(c.describe_head(*h), kVariantIdentifier);
}

Result<OutcomeMap> scan_outcome(cbor::Cursor& c) {
  auto seq = c.begin_map("an outcome map");
  if (!seq) return std::unexpected(seq.error());
  OutcomeMap out;
  bool has_kind = false;
  for (;;) {
    auto more = c.more(*seq);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = c.read_key();
    if (!key) return std::unexpected(key.error());
    if (*key == "kind") {
      if (has_kind) return duplicate_field("kind");
      has_kind = true;
      auto k = read_kind(c);
      if (!k) return std::unexpected(k.error());
      out.kind = std::move(*k);
      continue;
    }
    if (*key == "code") {
      // The copy is taken before the skip below, so it still points at the value once the scan has
      // moved on.
      out.code = c;
      ++out.codes;
    } else if (*key == "by_peer") {
      out.by_peer = c;
      ++out.by_peers;
    }
    // Passes over data values and unknown keys alike, leaving the cursor at the next key.
    if (auto s = c.skip(); !s) return std::unexpected(s.error());
  }
  if (!has_kind) return missing_field("kind");
  return out;
}

// The value of a data key that the selected kind needs: there exactly once.
template <class T>
Result<T> read_data(std::optional<cbor::Cursor>& at, int count, std::string_view name) {
  // Must come before the dereference: with a count of 0 the optional is empty.
  if (count == 0) return missing_field(name);
  if (count > 1) return duplicate_field(name);
  DocumentSource src(*at);
  return Codec<T>::read(src);
}

template <std::size_t N>
std::size_t kind_index(const std::array<std::string_view, N>& names, std::string_view kind) {
  // "expired" gives 5 in the outcome table, while a name not listed, say "paused", gives 7 there
  // and 3 in the file table.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == kind) return i;
  }
  return N - 1;  // the catch-all, last
}

}  // namespace

void Codec<HistoryOutcome>::write(cbor::Writer& w, const HistoryOutcome& o) {
  const bool data = o.kind == HistoryOutcome::Kind::Failed || o.kind == HistoryOutcome::Kind::Cancelled;
  // The declared number of pairs must match what is written below, or the reader would take what
  // follows the map for part of it.
  w.map(data ? 2 : 1);
  w.text("kind");
  w.text(history::kOutcomeNames[static_cast<std::size_t>(o.kind)]);
  if (o.kind == HistoryOutcome::Kind::Failed) {
    w.text("code");
    Codec<peer::ErrorCode>::write(w, o.code);
  } else if (o.kind == HistoryOutcome::Kind::Cancelled) {
    w.text("by_peer");
    w.boolean(o.by_peer);
  }
}

Result<HistoryOutcome> Codec<HistoryOutcome>::read(DocumentSource& src) {
  auto m = scan_outcome(src.cursor());
  if (!m) return std::unexpected(m.error());
  // The index never exceeds the table's last entry, so the cast yields a declared kind. An
  // unlisted name is not kept: read as Unknown, it is written back as "unknown".
  const auto kind = static_cast<HistoryOutcome::Kind>(kind_index(history::kOutcomeNames, m->kind));
  HistoryOutcome out{kind};
  if (kind == HistoryOutcome::Kind::Failed) {
    auto code = read_data<peer::ErrorCode>(m->code, m->codes, "code");
    if (!code) return std::unexpected(code.error());
    out.code = *code;
  } else if (kind == HistoryOutcome::Kind::Cancelled) {
    // A missing or repeated "by_peer" fails the read rather than falling back to false.
    auto by_peer = read_data<bool>(m->by_peer, m->by_peers, "by_peer");
    if (!by_peer) return std::unexpected(by_peer.error());
    out.by_peer = *by_peer;
  }
  return out;
}

void Codec<FileOutcome>::write(cbor::Writer& w, const FileOutcome& o) {
  const bool data = o.kind == FileOutcome::Kind::Failed;
  w.map(data ? 2 : 1);
  w.text("kind");
  w.text(history::kFileOutcomeNames[static_cast<std::size_t>(o.kind)]);
  if (data) {
    w.text("code");
    Codec<peer::ErrorCode>::write(w, o.code);
  }
}

Result<FileOutcome> Codec<FileOutcome>::read(DocumentSource& src) {
  // The shared scan also notes "by_peer", but a file outcome has no use for it, so such a key is
  // ignored.
  auto m = scan_outcome(src.cursor());
  if (!m) return std::unexpected(m.error());
  const auto kind = static_cast<FileOutcome::Kind>(kind_index(history::kFileOutcomeNames, m->kind));
  FileOutcome out{kind};
  if (kind == FileOutcome::Kind::Failed) {
    auto code = read_data<peer::ErrorCode>(m->code, m->codes, "code");
    if (!code) return std::unexpected(code.error());
    out.code = *code;
  }
  return out;
}

}  // namespace kivo::codec
