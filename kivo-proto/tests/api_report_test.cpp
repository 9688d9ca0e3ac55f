/*
 * Checks how a transfer report is written as JSON and as CBOR, and how the CBOR form is read back.
 * sample() gives the value and report_cbor() builds the matching bytes by hand, so the encoder is
 * compared with something it did not produce. The tolerance and refusal tests then edit those
 * bytes, keeping the map's pair count in step with each key they add or remove.
 */
#include <gtest/gtest.h>

#include "kivo-proto/api/report.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"
#include "kivo-proto/tests/hex.hpp"

namespace kivo::test {
namespace api_report_test {

using namespace api;

// The numbers agree with each other: 10 seconds between start and finish is 10000 ms, and 1000
// bytes over that time is 100 per second. The quotes in file_name exercise JSON escaping.
TransferReportRequest sample() {
  TransferReportRequest r;
  r.transfer_id = filled<TransferId>(0xab);
  r.direction = ReportDirection::Received;
  r.peer = *Username::parse("bob");
  r.file_name = "a \"b\".txt";
  r.size_bytes = 1000;
  r.route = ReportRoute::Relayed;
  r.started_at = 1700000000;
  r.finished_at = 1700000010;
  r.duration_ms = 10000;
  r.avg_bytes_per_sec = 100;
  r.outcome = ReportOutcome::Saved;
  return r;
}

// The report's CBOR map built by hand, with the peer, rate and started_at given as
// already-encoded items.
std::string report_cbor(const std::string& peer, const std::string& started, const std::string& rate) {
  // 0xab is a CBOR map header for 11 pairs (0xa0 + 11). Tests that add or drop a key replace this
  // first byte with 0xac or 0xaa.
  std::string out = "\xab";
  // 0x50 starts a byte string of 16 bytes. The fill value 0xab is the same as the map header only
  // by coincidence.
  out += ctext("transfer_id") + "\x50" + std::string(16, '\xab');
  out += ctext("direction") + ctext("received");
  out += ctext("peer") + peer;
  out += ctext("file_name") + ctext("a \"b\".txt");
  // 0x19 announces a two-byte unsigned integer: 0x03e8 is 1000.
  out += ctext("size_bytes") + std::string("\x19\x03\xe8", 3);
  out += ctext("route") + ctext("relayed");
  out += ctext("started_at") + started;
  // 0x1a announces a four-byte integer: 0x6553f10a is 1700000010.
  out += ctext("finished_at") + "\x1a\x65\x53\xf1\x0a";
  out += ctext("duration_ms") + std::string("\x19\x27\x10", 3);
  out += ctext("avg_bytes_per_sec") + rate;
  out += ctext("outcome") + ctext("saved");
  return out;
}

// The explicit length is needed because the last byte is zero, which would otherwise end the
// literal after four bytes.
const std::string kStarted("\x1a\x65\x53\xf1\x00", 5);

TEST(TransferReport, JsonBody) {
  EXPECT_EQ(write_json(sample()),
            R"({"transfer_id":")" + b64(16, 0xab) +
                R"(","direction":"received","peer":"bob","file_name":"a \"b\".txt","size_bytes":1000,)"
                R"("route":"relayed","started_at":1700000000,"finished_at":1700000010,"duration_ms":10000,)"
                R"("avg_bytes_per_sec":100,"outcome":"saved"})");
  auto r = sample();
  // Absent options are written as null in the JSON body; the members are not left out.
  r.peer.reset();
  r.avg_bytes_per_sec.reset();
  r.direction = ReportDirection::Sent;
  r.route = ReportRoute::Held;
  r.outcome = ReportOutcome::Expired;
  r.started_at = -86400;
  EXPECT_EQ(write_json(r), R"({"transfer_id":")" + b64(16, 0xab) +
                               R"(","direction":"sent","peer":null,"file_name":"a \"b\".txt","size_bytes":1000,)"
                               R"("route":"held","started_at":-86400,"finished_at":1700000010,"duration_ms":10000,)"
                               R"("avg_bytes_per_sec":null,"outcome":"expired"})");
  // The expected texts above use b64 themselves, so this checks its length independently: 128 bits
  // at 6 per character round up to 22.
  EXPECT_EQ(b64(16).size(), 22u);
}

TEST(TransferReport, CborFormIsByteExactAndReadsBack) {
  // 0x18 0x64 is 100 in the one-byte integer form, the shortest that fits.
  EXPECT_EQ(report_to_cbor(sample()), bytes_of(report_cbor(ctext("bob"), kStarted, "\x18\x64")));
  auto back = report_from_cbor(report_to_cbor(sample()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample());

  auto r = sample();
  r.peer.reset();
  r.avg_bytes_per_sec.reset();
  r.started_at = -1;
  // 0xf6 is null, for the absent peer and rate, and 0x20 is -1.
  EXPECT_EQ(report_to_cbor(r), bytes_of(report_cbor("\xf6", "\x20", "\xf6")));
  back = report_from_cbor(report_to_cbor(r));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
}

// Undefined (0xf7) and a missing key both read as no peer, like null. The extra key carries a
// nested map holding an empty array, so the reader must skip a whole value.
TEST(TransferReport, CborReaderTolerance) {
  auto without_peer = sample();
  without_peer.peer.reset();
  struct Case {
    const char* name;
    std::string in;
    TransferReportRequest want;
  } cases[] = {
      {"undefined peer", report_cbor("\xf7", kStarted, "\x18\x64"), without_peer},
      {"extra key", "\xac" + report_cbor(ctext("bob"), kStarted, "\x18\x64").substr(1) + ctext("new") +
                        "\xa1" + ctext("x") + "\x80",
       sample()},
      {"no peer key", [] {
         // Rebuilt with ten keys, "peer" left out.
         std::string s = report_cbor(ctext("bob"), kStarted, "\x18\x64");
         const std::string peer = ctext("peer") + ctext("bob");
         // Key and value go together, and the header then drops to ten pairs; otherwise the map
         // would promise more than it contains.
         s.erase(s.find(peer), peer.size());
         s[0] = '\xaa';
         return s;
       }(),
       without_peer},
  };
  for (const auto& c : cases) {
    auto r = report_from_cbor(bytes_of(c.in));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(TransferReport, CborReaderRefusals) {
  // Takes its text by value, so the shared good bytes stay intact. If the pattern is absent, find
  // gives npos and replace throws, so a stale pattern cannot pass unnoticed.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string good = report_cbor(ctext("bob"), kStarted, "\x18\x64");
  // Removes the last pair and lowers the count to ten, leaving a well-formed map whose one fault
  // is the missing key.
  const std::string no_outcome = [&] {
    std::string s = good;
    const std::string o = ctext("outcome") + ctext("saved");
    s.erase(s.find(o), o.size());
    s[0] = '\xaa';
    return s;
  }();
  struct Case {
    const char* name;
    std::string in;
    std::string_view error;
  } cases[] = {
      {"capital in peer", report_cbor(ctext("Bob"), kStarted, "\x18\x64"), "username is not normalised"},
      {"@ in peer", report_cbor(ctext("@bob"), kStarted, "\x18\x64"), "username is not normalised"},
      {"invalid peer", report_cbor(ctext("b"), kStarted, "\x18\x64"), "a username has 3 to 24 characters"},
      {"route capital", replace(good, ctext("relayed"), ctext("Relayed")),
       "unknown variant `Relayed`, expected one of `direct`, `relayed`, `held`"},
      {"direction unknown", replace(good, ctext("received"), ctext("got")),
       "unknown variant `got`, expected one of `sent`, `received`"},
      {"outcome unknown", replace(good, ctext("saved"), ctext("lost")),
       "unknown variant `lost`, expected one of `delivered`, `saved`, `failed`, `cancelled`, `expired`"},
      {"no outcome", no_outcome, "missing field `outcome`"},
      {"duplicate peer", "\xac" + good.substr(1) + ctext("peer") + "\xf6", "duplicate field `peer`"},
      {"short transfer id", replace(good, "\x50" + std::string(16, '\xab'), "\x4f" + std::string(15, '\xab')),
       "expected 16 bytes, got 15"},
      {"negative size", replace(good, std::string("\x19\x03\xe8", 3), "\x20"),
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = report_from_cbor(bytes_of(c.in));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // An empty map reports transfer_id; with that key supplied, the next one reported is direction.
  auto missing_id = report_from_cbor(bytes_of("\xa0"));
  ASSERT_FALSE(missing_id);
  EXPECT_EQ(missing_id.error().message, "missing field `transfer_id`");
  auto missing_direction = report_from_cbor(bytes_of("\xa1" + ctext("transfer_id") + "\x50" + std::string(16, '\1')));
  ASSERT_FALSE(missing_direction);
  EXPECT_EQ(missing_direction.error().message, "missing field `direction`");
}

}  // namespace api_report_test
}  // namespace kivo::test
