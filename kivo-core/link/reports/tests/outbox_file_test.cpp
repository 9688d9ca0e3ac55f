/*
 * Pins the outbox file format, a CBOR document holding a version, the waiting entries and the ids
 * already seen. The helpers assemble documents byte by byte, independently of the encoder, and
 * build the matching Doc values by hand. The golden test compares the two in both directions. The
 * reading rules then vary the hand-made bytes to separate what decode_doc tolerates from what it
 * refuses, and the last test covers load_doc, which turns a failure into an empty Doc. Map and
 * array headers carry their counts, so a helper's header must change together with its contents.
 */
#include "kivo-core/link/reports/outbox_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo-proto/tests/hex.hpp"
#include "reports_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::reports::test {
namespace outbox_file_test {

using kivo::test::bytes_of;
using kivo::test::ctext;

// Bytes written as a literal, zero bytes included.
std::string operator""_b(const char* s, std::size_t n) { return std::string(s, n); }

// Compared with the whole captured log, so a change of wording or an extra line fails the load
// test.
constexpr std::string_view kDamaged = "the report outbox is damaged; starting empty";

// 0x50 is the CBOR header of a byte string with length 16 (0x40 + 16).
std::string cbytes16(std::uint8_t fill) { return "\x50"_b + std::string(16, static_cast<char>(fill)); }

// A report map by hand: id of 16 bytes of `fill`, the given peer and rate items.
std::string report_cbor(std::uint8_t fill, const std::string& peer, const std::string& rate) {
  // 0xab opens a map of 11 pairs (0xa0 + 11), one for each key appended below. Adding or removing
  // a key means changing this byte. Peer and rate arrive already encoded, so a caller can pass
  // text, a number or null.
  std::string out = "\xab"_b;
  out += ctext("transfer_id") + cbytes16(fill);
  out += ctext("direction") + ctext("received");
  out += ctext("peer") + peer;
  out += ctext("file_name") + ctext("a.txt");
  out += ctext("size_bytes") + "\x19\x03\xe8"_b;  // 1000
  out += ctext("route") + ctext("held");
  // CBOR stores a negative number as -1 - n: 0x012b is 299, which gives -300.
  out += ctext("started_at") + "\x39\x01\x2b"_b;  // -300
  out += ctext("finished_at") + "\x00"_b;
  out += ctext("duration_ms") + "\x18\x64"_b;  // 100
  out += ctext("avg_bytes_per_sec") + rate;
  out += ctext("outcome") + ctext("failed");
  return out;
}

// The value that report_cbor describes in bytes; the two must be changed together. Without a peer,
// both the peer and the rate stay unset, which the golden bytes show as null (0xf6).
api::TransferReportRequest report_value(std::uint8_t fill, bool with_peer) {
  api::TransferReportRequest r;
  r.transfer_id.bytes.fill(fill);
  r.direction = api::ReportDirection::Received;
  if (with_peer) r.peer = *Username::parse("bob");
  r.file_name = "a.txt";
  r.size_bytes = 1000;
  r.route = api::ReportRoute::Held;
  r.started_at = -300;
  r.finished_at = 0;
  r.duration_ms = 100;
  if (with_peer) r.avg_bytes_per_sec = 10;
  r.outcome = api::ReportOutcome::Failed;
  return r;
}

// `entries` counts the pairs including "report", and must match what `rest` holds. The default 4
// stands for report, queued_at, attempts and next_at. The one-byte header works for up to 23
// pairs.
std::string pending_cbor(const std::string& report, const std::string& rest, std::size_t entries = 4) {
  return std::string(1, static_cast<char>(0xa0 + entries)) + ctext("report") + report + rest;
}

// The golden document: two entries (one postponed, one fresh) and two seen ids.
std::string golden_cbor() {
  std::string doc = "\xa3"_b;
  doc += ctext("version") + "\x01"_b;
  doc += ctext("entries") + "\x82"_b;
  // The two times differ only in their last byte: 0x6553f100 is 1700000000, and f0 instead of 00
  // adds 240, giving 1700000240.
  doc += pending_cbor(report_cbor(0xab, ctext("bob"), "\x0a"_b), ctext("queued_at") + "\x1a\x65\x53\xf1\x00"_b +
                                                                     ctext("attempts") + "\x03"_b + ctext("next_at") +
                                                                     "\x1a\x65\x53\xf1\xf0"_b);
  // The fresh entry also covers a negative time and nulls: 0x0001517f is 86399, so queued_at is -1
  // - 86399 = -86400. Zeros and nulls are written out, not left off.
  doc += pending_cbor(
      report_cbor(0xcd, "\xf6"_b, "\xf6"_b),
      ctext("queued_at") + "\x3a\x00\x01\x51\x7f"_b + ctext("attempts") + "\x00"_b + ctext("next_at") + "\x00"_b);
  doc += ctext("seen") + "\x82"_b + cbytes16(0xab) + cbytes16(0xcd);
  return doc;
}

// Must describe the same content as golden_cbor, including the order of entries and of seen ids.
Doc golden_doc() {
  Doc d;
  d.version = 1;
  d.entries.push_back(Pending{report_value(0xab, true), 1700000000, 3, 1700000240});
  d.entries.push_back(Pending{report_value(0xcd, false), -86400, 0, 0});
  d.seen = {d.entries[0].report.transfer_id, d.entries[1].report.transfer_id};
  return d;
}

TEST(OutboxFile, GoldenDocumentIsByteExactAndReadsBack) {
  // Comparing bytes fixes the key order and the integer widths too, which a round trip alone would
  // not notice.
  EXPECT_EQ(encode_doc(golden_doc()), bytes_of(golden_cbor()));
  auto back = decode_doc(bytes_of(golden_cbor()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, golden_doc());

  // An empty outbox is still a whole document.
  Doc empty;
  // The seen ids do not depend on entries: one stays here although nothing waits, and the empty
  // list is still written as 0x80.
  empty.seen = {golden_doc().seen[0]};
  EXPECT_EQ(encode_doc(empty), bytes_of("\xa3"_b + ctext("version") + "\x01"_b + ctext("entries") + "\x80"_b +
                                        ctext("seen") + "\x81"_b + cbytes16(0xab)));
}

// A document whose entries are the given Pending maps and whose "seen" item is given.
std::string doc_cbor(const std::string& head, const std::vector<std::string>& pendings, const std::string& tail) {
  // `head` brings the map header, so it must already count the pairs of `head` and `tail` plus
  // "entries". The array header fits in one byte for up to 23 pendings.
  std::string doc = head;
  doc += ctext("entries") + std::string(1, static_cast<char>(0x80 + pendings.size()));
  for (const auto& p : pendings) doc += p;
  return doc + tail;
}

// Tolerated are unknown keys, any key order, byte-string keys, other versions within u16, and
// absent attempts, next_at or peer. Refused are absent required keys, repeated keys, ids that are
// not 16 bytes, numbers outside their type and bytes left over at the end.
TEST(OutboxFile, ReadingRules) {
  const std::string report = report_cbor(0xab, ctext("bob"), "\x0a"_b);
  const std::string queued = ctext("queued_at") + "\x1a\x65\x53\xf1\x00"_b;
  const std::string full = pending_cbor(report, queued + ctext("attempts") + "\x03"_b + ctext("next_at") + "\x05"_b);
  // Promises three pairs, so cases that add or drop a top-level key write their own header
  // instead.
  const std::string v1 = "\xa3"_b + ctext("version") + "\x01"_b;
  const std::string seen = ctext("seen") + "\x81"_b + cbytes16(0xab);

  struct Case {
    std::string name;
    std::string body;
    std::string error;  // what the refusal says; "" when the body reads
  };
  const std::vector<Case> cases = {
      {"plain", doc_cbor(v1, {full}, seen), ""},
      {"unknown key at the top",
       doc_cbor("\xa4"_b + ctext("version") + "\x01"_b + ctext("extra") + "\x82\x01\xa0"_b, {full}, seen), ""},
      {"unknown key in a pending",
       doc_cbor(
           v1,
           {pending_cbor(
               report, queued + ctext("attempts") + "\x03"_b + ctext("x") + "\xf5"_b + ctext("next_at") + "\x05"_b, 5)},
           seen),
       ""},
      {"keys in another order", "\xa3"_b + seen + ctext("entries") + "\x81"_b + full + ctext("version") + "\x01"_b, ""},
      {"keys as byte strings", "\xa3\x47version\x01"_b + ctext("entries") + "\x80"_b + "\x44seen\x80"_b, ""},
      {"version 7", doc_cbor("\xa3"_b + ctext("version") + "\x07"_b, {full}, seen), ""},
      {"version 65535", doc_cbor("\xa3"_b + ctext("version") + "\x19\xff\xff"_b, {}, ctext("seen") + "\x80"_b), ""},
      {"id as base64url text", doc_cbor(v1, {}, ctext("seen") + "\x81"_b + ctext("q6urq6urq6urq6urq6urqw")), ""},
      {"pending without attempts and next_at", doc_cbor(v1, {pending_cbor(report, queued, 2)}, seen), ""},
      {"report without peer key",
       doc_cbor(v1,
                {pending_cbor(
                    [&] {
                      std::string r = report_cbor(0xab, ctext("bob"), "\x0a"_b);
                      const std::string peer = ctext("peer") + ctext("bob");
                      // Removes the key together with its value, then lowers the header from 11
                      // pairs to 10 (0xaa). With the old count the reader would take the next key
                      // of the enclosing map as part of the report.
                      r.erase(r.find(peer), peer.size());
                      r[0] = '\xaa';
                      return r;
                    }(),
                    queued, 2)},
                seen),
       ""},
      {"missing seen", doc_cbor("\xa2"_b + ctext("version") + "\x01"_b, {full}, ""), "missing field `seen`"},
      {"missing entries", "\xa2"_b + ctext("version") + "\x01"_b + seen, "missing field `entries`"},
      {"missing version", doc_cbor("\xa2"_b, {full}, seen), "missing field `version`"},
      {"seen id of 15 bytes", doc_cbor(v1, {}, ctext("seen") + "\x81\x4f"_b + std::string(15, '\xab')),
       "expected 16 bytes, got 15"},
      {"seen id of 17 bytes", doc_cbor(v1, {}, ctext("seen") + "\x81\x51"_b + std::string(17, '\xab')),
       "expected 16 bytes, got 17"},
      {"repeated top key", doc_cbor("\xa4"_b + ctext("version") + "\x01"_b + ctext("version") + "\x01"_b, {}, seen),
       "duplicate field `version`"},
      {"repeated pending key", doc_cbor(v1, {pending_cbor(report, queued + queued, 3)}, seen),
       "duplicate field `queued_at`"},
      {"pending without queued_at", doc_cbor(v1, {pending_cbor(report, "", 1)}, seen), "missing field `queued_at`"},
      {"pending without report", doc_cbor(v1, {"\xa1"_b + queued}, seen), "missing field `report`"},
      {"version above u16", doc_cbor("\xa3"_b + ctext("version") + "\x1a\x00\x01\x00\x00"_b, {}, seen), "expected u16"},
      {"attempts above u32",
       doc_cbor(v1, {pending_cbor(report, queued + ctext("attempts") + "\x1b\x00\x00\x00\x01\x00\x00\x00\x00"_b, 3)},
                seen),
       "expected u32"},
      {"negative attempts", doc_cbor(v1, {pending_cbor(report, queued + ctext("attempts") + "\x20"_b, 3)}, seen),
       "expected u32"},
      {"queued_at below i64",
       doc_cbor(v1, {pending_cbor(report, ctext("queued_at") + "\x3b\x80\x00\x00\x00\x00\x00\x00\x00"_b, 2)}, seen),
       "expected i64"},
      {"report with a peer not normalised",
       doc_cbor(v1, {pending_cbor(report_cbor(0xab, ctext("Bob"), "\x0a"_b), queued, 2)}, seen),
       "username is not normalised"},
      {"report with an unknown route",
       doc_cbor(v1,
                {pending_cbor(
                    [&] {
                      std::string r = report_cbor(0xab, ctext("bob"), "\x0a"_b);
                      const std::string held = ctext("held");
                      // The replacement has the same length and the pair count stays, so only the
                      // unknown variant can cause the refusal.
                      return r.replace(r.find(held), held.size(), ctext("Held"));
                    }(),
                    queued, 2)},
                seen),
       "unknown variant `Held`"},
      {"not a map", "\x83\x01\x80\x80"_b, "expected struct Doc"},
      {"truncated", doc_cbor(v1, {full}, seen).substr(0, 40), "unexpected end of input"},
      {"trailing bytes", doc_cbor(v1, {full}, seen) + "\x00"_b, "trailing bytes"},
      {"empty file", "", "unexpected end of input"},
      {"nested deeper than 256",
       doc_cbor("\xa4"_b + ctext("version") + "\x01"_b + ctext("deep") + std::string(300, '\x81') + "_b\x00", {}, seen),
       "nesting limit exceeded"},
  };
  for (const Case& c : cases) {
    // One bad field refuses the whole document; no partial Doc comes back.
    auto doc = decode_doc(bytes_of(c.body));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not reached on a
      // document that reads.
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().message;
    } else if (doc) {
      ADD_FAILURE() << c.name << " reads";
    } else {
      // A substring match leaves room for context around the expected reason.
      EXPECT_NE(doc.error().message.find(c.error), std::string::npos) << c.name << ": " << doc.error().message;
    }
  }

  // What the tolerated forms read as.
  auto bare = decode_doc(bytes_of(doc_cbor(v1, {pending_cbor(report, queued, 2)}, seen)));
  ASSERT_TRUE(bare);
  // Absent attempts and next_at read as 0, the same values a fresh entry has.
  EXPECT_EQ(bare->entries.at(0).attempts, 0u);
  EXPECT_EQ(bare->entries.at(0).next_at, 0);
  auto seven = decode_doc(bytes_of(doc_cbor("\xa3"_b + ctext("version") + "\x07"_b, {full}, seen)));
  ASSERT_TRUE(seven);
  // The number is kept as read, not replaced by 1.
  EXPECT_EQ(seven->version, 7);
  auto text_id = decode_doc(bytes_of(doc_cbor(v1, {}, ctext("seen") + "\x81"_b + ctext("q6urq6urq6urq6urq6urqw"))));
  ASSERT_TRUE(text_id);
  // The text form yields the same id as the 16-byte form, so both compare equal afterwards.
  EXPECT_EQ(text_id->seen.at(0), golden_doc().seen[0]);
}

// Each of the three failures gives an empty Doc, but only damaged content is logged; a missing or
// unreadable file stays silent.
TEST(OutboxFile, LoadStartsEmptyOnAMissingOrDamagedFile) {
  testing::TempDir dir;
  const auto path = dir / "outbox.cbor";
  {
    testing::LogCapture logs;
    EXPECT_EQ(load_doc(path), Doc{});
    EXPECT_EQ(logs.text(), "");
  }
  {
    std::filesystem::create_directory(path);  // unreadable: a directory in its place
    testing::LogCapture logs;
    EXPECT_EQ(load_doc(path), Doc{});
    EXPECT_EQ(logs.text(), "");
    // The directory must go before a regular file can be written at the same path.
    std::filesystem::remove(path);
  }
  testing::write_file(path, golden_cbor());
  EXPECT_EQ(load_doc(path), golden_doc());

  // The first 100 bytes end inside the first entry's file name, one letter short of "a.txt", so
  // the version and an id are already read when decoding fails. None of that may show in the
  // result.
  const std::string damaged = golden_cbor().substr(0, 100);
  testing::write_file(path, damaged);
  testing::LogCapture logs;
  EXPECT_EQ(load_doc(path), Doc{});
  EXPECT_EQ(logs.text(), std::string(kDamaged) + "\n");
  // Loading only reads: the bytes on disk are the same afterwards.
  EXPECT_EQ(testing::read_file(path), bytes_of(damaged)) << "the damaged file stays until the next write";
}

}  // namespace outbox_file_test
}  // namespace kivo::reports::test
