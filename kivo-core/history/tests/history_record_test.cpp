// The bytes of a history record file, and the reader's tolerance: defaults for absent
// fields, outcome kinds found anywhere in their map, unknown kinds and keys, and the
// forms that make a record damaged.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kivo-core/history/record.hpp"
#include "kivo-proto/tests/cbor_build.hpp"

namespace kivo::history {
namespace history_record_test {

namespace cb = test::cb;

TransferId id0f() {
  TransferId id;
  for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = i;
  return id;
}

DeviceKey peer_key() {
  DeviceKey k;
  k.bytes.fill(0x11);
  k.bytes[0] = 0x04;
  return k;
}

std::string peer_bytes() {
  const auto k = peer_key();
  return std::string(k.bytes.begin(), k.bytes.end());
}

Username user(std::string_view s) { return *Username::parse(s); }

// A record with every optional absent.
HistoryRecord bare_record() {
  HistoryRecord r;
  r.id = id0f();
  r.direction = HistoryDirection::Incoming;
  r.peer = peer_key();
  r.files = {HistoryFile{"a.txt", 3, FileOutcome::done(), std::nullopt, std::nullopt}};
  r.outcome = HistoryOutcome::saved();
  r.created_at = 5;
  return r;
}

std::vector<std::uint8_t> encoded(const HistoryRecord& r) {
  auto b = encode_record(r);
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::vector<std::uint8_t>{};
}

// ---- hand-built files ----

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string map_of(const Entries& entries) {
  std::string out = cb::map(entries.size());
  for (const auto& [k, v] : entries) out += cb::t(k) + v;
  return out;
}

Entries with(Entries e, const std::string& key, const std::string& value) {
  for (auto& [k, v] : e) {
    if (k == key) {
      v = value;
      return e;
    }
  }
  e.emplace_back(key, value);
  return e;
}

Entries without(Entries e, const std::string& key) {
  std::erase_if(e, [&](const auto& kv) { return kv.first == key; });
  return e;
}

Entries with_twice(Entries e, const std::string& key, const std::string& value) {
  e.emplace_back(key, value);
  return e;
}

std::string entries_bytes(const Entries& entries) {
  std::string out;
  for (const auto& [k, v] : entries) out += cb::t(k) + v;
  return out;
}

std::string kind(std::string_view k) { return map_of({{"kind", cb::t(k)}}); }

Entries file_entries() {
  return {{"name", cb::t("a.txt")},
          {"size", cb::u(3)},
          {"outcome", kind("done")},
          {"saved_path", cb::null},
          {"source_path", cb::null}};
}

// The entries that bare_record() is written with.
Entries record_entries() {
  return {{"id", cb::tid()},
          {"direction", cb::t("incoming")},
          {"peer", cb::by(peer_bytes())},
          {"peer_username", cb::null},
          {"files", cb::arr(1) + map_of(file_entries())},
          {"note", cb::null},
          {"outcome", kind("saved")},
          {"created_at", cb::u(5)},
          {"finished_at", cb::null},
          {"done_bytes", cb::u(0)},
          {"album", cb::null},
          {"album_only", cb::no}};
}

std::string doc(const Entries& record, const std::string& version = cb::u(1)) {
  return map_of({{"version", version}, {"record", map_of(record)}});
}

std::string doc_with_file(const Entries& file) {
  return doc(with(record_entries(), "files", cb::arr(1) + map_of(file)));
}

std::optional<HistoryRecord> read(const std::string& bytes) { return decode_record(cb::bytes(bytes)); }

TEST(HistoryRecordFile, NamedByTheLowerCaseHexOfTheId) {
  EXPECT_EQ(file_name(id0f()), "000102030405060708090a0b0c0d0e0f.cbor");
  TransferId id;
  id.bytes[0] = 0xab;
  id.bytes[15] = 0x0f;
  EXPECT_EQ(hex(id), "ab" + std::string(28, '0') + "0f");
}

TEST(HistoryRecordFile, StartsWithTheIllustratedBytes) {
  auto r = bare_record();
  r.peer_username = user("bob");
  std::string want = "\xa2" + cb::t("version") + "\x01" + cb::t("record") + "\xac" + cb::t("id") + "\x50" + cb::id16() +
                     cb::t("direction") +
                     "\x68"
                     "incoming" +
                     cb::t("peer") + "\x58\x41" + peer_bytes() +
                     "\x6d"
                     "peer_username";
  const auto got = encoded(r);
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
}

TEST(HistoryRecordFile, AbsentOptionalsAreWrittenAsNullAndReadBack) {
  const auto r = bare_record();
  const auto got = encoded(r);
  EXPECT_EQ(std::string(got.begin(), got.end()), doc(record_entries()));
  EXPECT_EQ(decode_record(got), r);
}

TEST(HistoryRecordFile, EveryFieldRoundTrips) {
  HistoryRecord r = bare_record();
  r.direction = HistoryDirection::Outgoing;
  r.peer_username = user("ann.b_2");
  r.note = "for you";
  r.files = {
      HistoryFile{"same.txt", 0, FileOutcome::pending(), std::nullopt, std::filesystem::path("/src/same.txt")},
      HistoryFile{"same.txt", 1ull << 40, FileOutcome::failed(ErrorCode::SourceChanged), std::nullopt, std::nullopt},
      // Saved path bytes that are not UTF-8 stay as they were.
      HistoryFile{"x", 7, FileOutcome::unknown(), std::filesystem::path(std::string("/save/\xff\xfe name")),
                  std::nullopt},
  };
  r.created_at = -5;
  r.finished_at = 1700000000123;
  r.done_bytes = 7;
  r.album = AlbumId{};
  r.album->bytes.fill(0x5a);
  r.album_only = true;

  for (const auto& outcome : {HistoryOutcome::active(), HistoryOutcome::delivered(), HistoryOutcome::saved(),
                              HistoryOutcome::failed(ErrorCode::StorageFull), HistoryOutcome::cancelled(true),
                              HistoryOutcome::cancelled(false), HistoryOutcome::expired(),
                              HistoryOutcome::interrupted(), HistoryOutcome::unknown()}) {
    SCOPED_TRACE(outcome.debug());
    r.outcome = outcome;
    const auto bytes = encoded(r);
    EXPECT_EQ(decode_record(bytes), r);
  }

  // A negative created_at is written with major type 1.
  const auto bytes = encoded(r);
  const std::string s(bytes.begin(), bytes.end());
  EXPECT_NE(s.find(cb::t("created_at") + cb::neg(-5)), std::string::npos);
  EXPECT_NE(s.find(cb::by("/save/\xff\xfe name")), std::string::npos);
  EXPECT_NE(s.find(map_of({{"kind", cb::t("failed")}, {"code", cb::t("source_changed")}})), std::string::npos);
}

TEST(HistoryRecordFile, ReaderTolerance) {
  const HistoryRecord base = bare_record();
  auto changed = [&](auto f) {
    HistoryRecord r = base;
    f(r);
    return std::optional<HistoryRecord>(r);
  };
  const std::optional<HistoryRecord> damaged;

  struct Case {
    std::string name;
    std::string bytes;
    std::optional<HistoryRecord> want;
  };
  const std::vector<Case> cases{
      {"as written", doc(record_entries()), base},
      {"done_bytes and album_only absent", doc(without(without(record_entries(), "done_bytes"), "album_only")), base},
      {"optionals absent", doc(without(without(record_entries(), "note"), "album")), base},
      {"optionals undefined", doc(with(with(record_entries(), "note", cb::undef), "finished_at", cb::undef)), base},
      {"file outcome absent", doc_with_file(without(file_entries(), "outcome")),
       changed([](auto& r) { r.files[0].outcome = FileOutcome::pending(); })},
      {"unknown kind beside a code",
       doc(with(record_entries(), "outcome", map_of({{"kind", cb::t("teleported")}, {"code", cb::t("busy")}}))),
       changed([](auto& r) { r.outcome = HistoryOutcome::unknown(); })},
      {"unknown file kind", doc_with_file(with(file_entries(), "outcome", kind("halfway"))),
       changed([](auto& r) { r.files[0].outcome = FileOutcome::unknown(); })},
      {"active beside a code",
       doc(with(record_entries(), "outcome", map_of({{"kind", cb::t("active")}, {"code", cb::u(9)}}))),
       changed([](auto& r) { r.outcome = HistoryOutcome::active(); })},
      {"kind last",
       doc(with(record_entries(), "outcome",
                map_of({{"extra", cb::arr(0)}, {"code", cb::t("busy")}, {"kind", cb::t("failed")}}))),
       changed([](auto& r) { r.outcome = HistoryOutcome::failed(ErrorCode::Busy); })},
      {"kind as a byte string", doc(with(record_entries(), "outcome", map_of({{"kind", cb::by("expired")}}))),
       changed([](auto& r) { r.outcome = HistoryOutcome::expired(); })},
      {"unknown error code",
       doc(with(record_entries(), "outcome", map_of({{"kind", cb::t("failed")}, {"code", cb::t("gone_fishing")}}))),
       changed([](auto& r) { r.outcome = HistoryOutcome::failed(ErrorCode::Unknown); })},
      {"cancelled by peer",
       doc(with(record_entries(), "outcome", map_of({{"by_peer", cb::yes}, {"kind", cb::t("cancelled")}}))),
       changed([](auto& r) { r.outcome = HistoryOutcome::cancelled(true); })},
      {"unknown key holding an array", doc(with(record_entries(), "later", cb::arr(2) + cb::u(1) + map_of({}))), base},
      {"unknown document key", map_of({{"record", map_of(record_entries())}, {"x", cb::t("y")}, {"version", cb::u(1)}}),
       base},
      {"keys as byte strings", cb::map(2) + cb::by("version") + cb::u(1) + cb::by("record") + map_of(record_entries()),
       base},
      {"ids as base64url text", doc(with(record_entries(), "id", cb::t(id0f().to_base64()))), base},
      {"normalised username", doc(with(record_entries(), "peer_username", cb::t("ann"))),
       changed([](auto& r) { r.peer_username = user("ann"); })},
      {"version 2", doc(record_entries(), cb::u(2)), base},
      {"bytes after the document", doc(record_entries()) + "\xff\x00", base},

      {"username with an at-sign", doc(with(record_entries(), "peer_username", cb::t("@ann"))), damaged},
      {"username with capitals", doc(with(record_entries(), "peer_username", cb::t("Ann"))), damaged},
      {"version 70000", doc(record_entries(), cb::u(70000)), damaged},
      {"version missing", map_of({{"record", map_of(record_entries())}}), damaged},
      {"failed without a code", doc(with(record_entries(), "outcome", kind("failed"))), damaged},
      {"cancelled without by_peer", doc(with(record_entries(), "outcome", kind("cancelled"))), damaged},
      {"outcome without a kind", doc(with(record_entries(), "outcome", map_of({{"code", cb::t("busy")}}))), damaged},
      {"two kinds",
       doc(with(record_entries(), "outcome", map_of({{"kind", cb::t("saved")}, {"kind", cb::t("saved")}}))), damaged},
      {"outcome as a text", doc(with(record_entries(), "outcome", cb::t("saved"))), damaged},
      {"outcome null", doc(with(record_entries(), "outcome", cb::null)), damaged},
      {"other direction", doc(with(record_entries(), "direction", cb::t("sideways"))), damaged},
      {"id of 15 bytes", doc(with(record_entries(), "id", cb::by(cb::id16().substr(1)))), damaged},
      {"peer missing", doc(without(record_entries(), "peer")), damaged},
      {"files missing", doc(without(record_entries(), "files")), damaged},
      {"file without size", doc_with_file(without(file_entries(), "size")), damaged},
      {"negative size", doc_with_file(with(file_entries(), "size", cb::neg(-1))), damaged},
      {"done_bytes null", doc(with(record_entries(), "done_bytes", cb::null)), damaged},
      {"created_at as text", doc(with(record_entries(), "created_at", cb::t("5"))), damaged},
      {"a known key twice", doc(with_twice(record_entries(), "note", cb::null)), damaged},
      {"a key of another type",
       cb::map(2) + cb::t("version") + cb::u(1) + cb::t("record") + cb::map(13) + entries_bytes(record_entries()) +
           cb::u(7) + cb::u(0),
       damaged},
      {"not a map", cb::arr(2) + cb::u(1) + map_of(record_entries()), damaged},
      {"empty", "", damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.bytes), c.want);
  }
}

}  // namespace history_record_test
}  // namespace kivo::history
