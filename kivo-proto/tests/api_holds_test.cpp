/*
 * Checks the JSON written for hold requests and the reading of hold status and hold list bodies.
 * Most status cases start from the HoldStatusBody fixture, change a few members and render the
 * text, with hold_status() as the value of the unchanged body. Refusals are compared by exact
 * message, so a change in the order of checks can show up here as well as a change in wording.
 */
#include <gtest/gtest.h>

#include "kivo-proto/api/holds.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"

namespace kivo::test {
namespace api_holds_test {

using namespace api;

TEST(HoldRequests, WriteCompactJson) {
  // The size is 2^40, which does not fit in 32 bits, and must come out as plain digits.
  EXPECT_EQ(write_json(CreateHoldRequest{filled<DeviceKey>(4), 1ull << 40, 20, 4096}),
            R"({"receiver_device_key":)" + qb64(65, 4) + R"(,"size":1099511627776,"leaf_log2":20,"header_len":4096})");
  EXPECT_EQ(write_json(HoldDeliveredRequest{ByteBuf{{1, 2, 3, 4}}}), R"({"receipt":"AQIDBA"})");
  // A request with no receipt bytes still writes the member, as an empty string rather than null
  // or nothing.
  EXPECT_EQ(write_json(HoldDeliveredRequest{}), R"({"receipt":""})");
}

TEST(HoldStatusBody, Reads) {
  auto plain = read_json<HoldStatus>(HoldStatusBody{}.text());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, hold_status());

  // Explicit nulls for the three optional members must give the same value as leaving them out.
  auto nulls = read_json<HoldStatus>(
      HoldStatusBody{}.add("completed_at", "null").add("expires_at", "null").add("receipt", "null").text());
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_EQ(*nulls, hold_status());

  // Starts from the fixture value and changes the same members as the body below; an edit to one
  // side needs the same edit on the other.
  HoldStatus full = hold_status();
  full.completed_at = 1700000100;
  full.expires_at = -1;
  full.receipt = ByteBuf{{0xde, 0xad}};
  full.uploaded = IndexSet{};
  full.created_at = -1;
  full.state = HoldState::Cancelled;
  // set replaces a member in place while add appends, so the optional members arrive in an unusual
  // order and the nested future member must be skipped. The receipt "3q0" is the two bytes de ad.
  auto r = read_json<HoldStatus>(HoldStatusBody{}
                                     .set("uploaded", "[]")
                                     .set("state", "\"cancelled\"")
                                     .set("created_at", "-1")
                                     .add("receipt", "\"3q0\"")
                                     .add("expires_at", "-1")
                                     .add("completed_at", "1700000100")
                                     .add("future", R"({"a":[1,2,{"b":null}]})")
                                     .text());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, full);
}

// An unfamiliar state does not refuse the body: "Cancelled" and the spelling "canceled" both
// become Unknown, as does an empty text.
TEST(HoldStatusBody, StateTexts) {
  struct Case {
    std::string_view text;
    HoldState want;
  } cases[] = {
      {"uploading", HoldState::Uploading}, {"ready", HoldState::Ready},       {"delivered", HoldState::Delivered},
      {"expired", HoldState::Expired},     {"cancelled", HoldState::Cancelled}, {"unknown", HoldState::Unknown},
      {"Cancelled", HoldState::Unknown},   {"canceled", HoldState::Unknown},  {"", HoldState::Unknown},
  };
  for (const auto& c : cases) {
    auto r = read_json<HoldStatus>(HoldStatusBody{}.set("state", "\"" + std::string(c.text) + "\"").text());
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->state, c.want) << c.text;
  }
}

// When two members are missing, one is named: hold_id ahead of state, and uploaded ahead of state.
// A repeated receipt is refused even though both are null. Ranges exclude their end, so [2,2] is
// empty and [0,2] overlaps [1,3] at index 1. The chunk_count 18446744073709551616 is 2^64, too big
// for a 64-bit integer, and is therefore reported as floating point.
TEST(HoldStatusBody, Refusals) {
  struct Case {
    std::string body;
    std::string_view error;
  } cases[] = {
      {HoldStatusBody{}.drop("header_uploaded").text(), "missing field `header_uploaded`"},
      {HoldStatusBody{}.drop("hold_id").drop("state").text(), "missing field `hold_id`"},
      {HoldStatusBody{}.drop("state").drop("uploaded").text(), "missing field `uploaded`"},
      {HoldStatusBody{}.add("size", "1").text(), "duplicate field `size`"},
      {HoldStatusBody{}.add("receipt", "null").add("receipt", "null").text(), "duplicate field `receipt`"},
      {HoldStatusBody{}.set("uploaded", "[[0,2],[1,3]]").text(),
       "index ranges must be non-empty, sorted, and disjoint"},
      {HoldStatusBody{}.set("uploaded", "[[2,2]]").text(), "index ranges must be non-empty, sorted, and disjoint"},
      {HoldStatusBody{}.set("uploaded", "null").text(), "invalid type: null, expected a sequence"},
      {HoldStatusBody{}.set("leaf_log2", "256").text(), "invalid value: integer `256`, expected u8"},
      {HoldStatusBody{}.set("size", "-1").text(), "invalid value: integer `-1`, expected u64"},
      {HoldStatusBody{}.set("chunk_count", "18446744073709551616").text(),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {HoldStatusBody{}.set("hold_id", qb64(15)).text(), "expected 16 bytes, got 15"},
      {HoldStatusBody{}.set("sender_device_key", qb64(66)).text(), "expected 65 bytes, got 66"},
      {HoldStatusBody{}.set("hold_id", "\"" + b64(16) + "==\"").text(), "not base64url"},
      {HoldStatusBody{}.set("receipt", "\"a+b/\"").text(), "not base64url"},
      {HoldStatusBody{}.set("state", "3").text(), "expected value"},
      {HoldStatusBody{}.set("header_uploaded", "null").text(), "invalid type: null, expected a boolean"},
      {HoldStatusBody{}.set("expires_at", "1.5").text(), "invalid type: floating point `1.5`, expected i64"},
      {"\"hold\"", "invalid type: string \"hold\", expected struct HoldStatus"},
      {"true", "invalid type: boolean `true`, expected struct HoldStatus"},
      {HoldStatusBody{}.text() + " x", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<HoldStatus>(c.body), c.error) << c.body;
  // Whitespace after the object is accepted, in contrast to the " x" case above; the empty result
  // means that the body read.
  EXPECT_EQ(refusal<HoldStatus>(HoldStatusBody{}.text() + "\r\n\t "), "");
}

// One bad element refuses the whole list, even after a good one, so a caller never receives a
// shortened list.
TEST(HoldListBody, ReadsWholeOrNothing) {
  // The unfamiliar next member is ignored, and an empty list is a valid result.
  auto empty = read_json<HoldList>(R"({"holds":[],"next":"x"})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->holds.empty());

  auto two = read_json<HoldList>("{\"holds\":[" + HoldStatusBody{}.text() + "," + HoldStatusBody{}.text() + "]}");
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->holds, (std::vector<HoldStatus>{hold_status(), hold_status()}));

  struct Case {
    std::string body;
    std::string_view error;
  } cases[] = {
      {"{\"holds\":[" + HoldStatusBody{}.text() + "," + HoldStatusBody{}.drop("size").text() + "]}",
       "missing field `size`"},
      {"{\"holds\":[" + HoldStatusBody{}.text() + ",5]}", "invalid type: integer `5`, expected struct HoldStatus"},
      {R"({"holds":[],"holds":[]})", "duplicate field `holds`"},
      {R"({"hold":[]})", "missing field `holds`"},
      {R"({"holds":null})", "invalid type: null, expected a sequence"},
      {R"("holds")", "invalid type: string \"holds\", expected struct HoldList"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<HoldList>(c.body), c.error) << c.body;
}

}  // namespace api_holds_test
}  // namespace kivo::test
