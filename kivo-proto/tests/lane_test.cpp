#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kivo-proto/debug.hpp"
#include "kivo-proto/peer/lane.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/values.hpp"

namespace kivo::test {
namespace lane_test {

using namespace peer;
using namespace cb;
using codec::DecodeError;

std::vector<std::uint8_t> encoded(const LaneRequest& r) {
  cbor::Bytes out;
  encode_lane_request(r, out);
  return out;
}

TEST(LaneRequest, WorkedExamplesAreByteExact) {
  const TransferId zero{};
  const auto manifest = encoded(ManifestRequest{zero, 1, 0, 2});
  EXPECT_EQ(manifest.size(), 74u);
  EXPECT_EQ(hex(manifest), "a2" "6474797065" "686d616e6966657374" "64626f6479" "a4" "6b7472616e736665725f6964" "50" +
                               std::string(32, '0') + "6a66696c655f696e646578" "01" "657374617274" "00" "63656e64" "02");
  const auto leaves = encoded(LeafRequest{zero, {LeafRange{0, 3, 5}}, true});
  EXPECT_EQ(leaves.size(), 86u);
  EXPECT_EQ(hex(leaves), "a2" "6474797065" "666c6561766573" "64626f6479" "a3" "6b7472616e736665725f6964" "50" +
                             std::string(32, '0') + "656974656d73" "81" "a3" "6a66696c655f696e646578" "00"
                                                    "657374617274" "03" "63656e64" "05" "647a737464" "f5");
}

TEST(LaneRequest, Decoding) {
  const std::string id = t("transfer_id") + tid();
  const std::string item = map(3) + t("file_index") + u(0) + t("start") + u(3) + t("end") + u(5);
  const auto tid_value = counting<TransferId>();
  const LeafRequest plain{tid_value, {LeafRange{0, 3, 5}}, false};
  struct Case {
    const char* what;
    std::string in;
    std::optional<LaneRequest> want;
    DecodeError::Kind kind = DecodeError::Kind::Malformed;
    std::string detail = "";
  } cases[] = {
      {"leaves without zstd", env("leaves", map(2) + id + t("items") + arr(1) + item), plain},
      {"body before type", env_body_first("leaves", map(2) + id + t("items") + arr(1) + item), plain},
      {"positional body before type", env_body_first("leaves", arr(2) + tid() + arr(1) + arr(3) + u(0) + u(3) + u(5)),
       plain},
      {"an extra key", env("leaves", map(3) + t("priority") + u(9) + id + t("items") + arr(1) + item), plain},
      {"start above end decodes", env("manifest", map(4) + id + t("file_index") + u(0) + t("start") + u(9) +
                                                     t("end") + u(2)),
       ManifestRequest{tid_value, 0, 9, 2}},
      {"leaves without items", env("leaves", map(1) + id), std::nullopt, DecodeError::Kind::Malformed},
      {"leaves without transfer id", env("leaves", map(1) + t("items") + arr(0)), std::nullopt,
       DecodeError::Kind::Malformed},
      {"type chunks", env("chunks", map(0)), std::nullopt, DecodeError::Kind::UnknownType, "chunks"},
      {"type as the number 0", map(2) + t("type") + u(0) + t("body") + map(0), std::nullopt,
       DecodeError::Kind::Malformed},
      {"file_index 2^32", env("manifest", map(4) + id + t("file_index") + u(1ULL << 32) + t("start") + u(0) +
                                              t("end") + u(2)),
       std::nullopt, DecodeError::Kind::Malformed},
      {"a control message type", env("accept", map(1) + id), std::nullopt, DecodeError::Kind::UnknownType, "accept"},
  };
  for (const auto& c : cases) {
    auto r = decode_lane_request(bytes(c.in));
    if (c.want) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text();
    if (c.kind == DecodeError::Kind::UnknownType) {
      EXPECT_EQ(r.error().detail, c.detail) << c.what;
    }
  }
  auto unknown = decode_lane_request(bytes(map(1) + t("type") + t("leafs")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown message type \"leafs\"");
  auto malformed = decode_lane_request(bytes(env("leaves", map(1) + id)));
  EXPECT_EQ(malformed.error().text(), "malformed message: missing field `items`");
}

TEST(LaneRequest, Limits) {
  const TransferId id{};
  const std::vector<std::uint64_t> counts = {65, 1, 100000, 0};
  auto ones = [&](std::size_t n) {
    LeafRequest r{id, {}, false};
    for (std::size_t i = 0; i < n; ++i) r.items.push_back({0, i, i + 1});
    return r;
  };
  struct LeafCase {
    const char* what;
    LeafRequest r;
    bool ok;
  } leaf_cases[] = {
      {"no items", LeafRequest{id, {}, false}, true},
      {"64 one-leaf items", ones(64), true},
      {"65 one-leaf items", ones(65), false},
      {"1024 one-leaf items", ones(1024), false},
      {"[0,40) and [40,64)", LeafRequest{id, {{0, 0, 40}, {0, 40, 64}}, false}, true},
      {"[0,40) and [40,65)", LeafRequest{id, {{0, 0, 40}, {0, 40, 65}}, false}, false},
      {"an empty item", LeafRequest{id, {{0, 5, 5}}, false}, false},
      {"start above end", LeafRequest{id, {{0, 9, 2}}, false}, false},
      {"past the file's end", LeafRequest{id, {{1, 0, 2}}, false}, false},
      {"no such file", LeafRequest{id, {{4, 0, 1}}, false}, false},
      {"a huge item after a small one", LeafRequest{id, {{0, 0, 1}, {0, 1, UINT64_MAX}}, false}, false},
      {"an inverted item counts nothing", LeafRequest{id, {{0, UINT64_MAX, 0}, {0, 0, 64}}, false}, false},
  };
  for (const auto& c : leaf_cases) EXPECT_EQ(within_limits(c.r, counts), c.ok) << c.what;

  struct ManifestCase {
    const char* what;
    ManifestRequest r;
    bool ok;
  } manifest_cases[] = {
      {"[0, 65536) of 100000 leaves", {id, 2, 0, 65536}, true},
      {"[0, 65537) of 100000 leaves", {id, 2, 0, 65537}, false},
      {"a file of one leaf", {id, 1, 0, 1}, false},
      {"an empty file", {id, 3, 0, 1}, false},
      {"empty range", {id, 0, 3, 3}, false},
      {"past the end", {id, 0, 60, 66}, false},
      {"the whole of 65 leaves", {id, 0, 0, 65}, true},
      {"no such file", {id, 9, 0, 1}, false},
  };
  for (const auto& c : manifest_cases) EXPECT_EQ(within_limits(c.r, counts), c.ok) << c.what;
}

std::array<std::uint8_t, 24> header_bytes(std::string_view h) {
  auto v = unhex(h);
  std::array<std::uint8_t, 24> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

TEST(FrameHeader, Decoding) {
  struct Case {
    const char* what;
    std::string hex;
    std::optional<FrameHeader> want;
    FrameHeaderError error;
  } cases[] = {
      {"kind 1 and zeros", "01000000" + std::string(40, '0'), FrameHeader{FrameKind::Leaf, Encoding::Raw, 0, 0, 0, 0},
       {}},
      {"the example leaf frame", "01010000" "00000001" "0000000000000005" "00010000" "000004b0",
       FrameHeader{FrameKind::Leaf, Encoding::Zstd, 1, 5, 65536, 1200}, {}},
      {"an error frame with zstd decodes", "03010000" + std::string(40, '0'),
       FrameHeader{FrameKind::Error, Encoding::Zstd, 0, 0, 0, 0}, {}},
      {"kind 0", "00000000" + std::string(40, '0'), std::nullopt, {FrameHeaderError::Kind::Kind, 0}},
      {"kind 4", "04000000" + std::string(40, '0'), std::nullopt, {FrameHeaderError::Kind::Kind, 4}},
      {"encoding 2", "01020000" + std::string(40, '0'), std::nullopt, {FrameHeaderError::Kind::Encoding, 2}},
      {"reserved byte 2", "01000100" + std::string(40, '0'), std::nullopt, {FrameHeaderError::Kind::Reserved, 0}},
      {"reserved byte 3", "01000001" + std::string(40, '0'), std::nullopt, {FrameHeaderError::Kind::Reserved, 0}},
      {"kind 9, encoding 7", "09070101" + std::string(40, '0'), std::nullopt, {FrameHeaderError::Kind::Kind, 9}},
      {"encoding 7, reserved set", "01070101" + std::string(40, '0'), std::nullopt,
       {FrameHeaderError::Kind::Encoding, 7}},
  };
  for (const auto& c : cases) {
    auto r = FrameHeader::decode(header_bytes(c.hex));
    if (c.want) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.what;
      const auto back = r->encode();
      EXPECT_EQ(hex(std::vector<std::uint8_t>(back.begin(), back.end())), c.hex) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  EXPECT_EQ((FrameHeaderError{FrameHeaderError::Kind::Kind, 9}).text(), "unknown frame kind 9");
  EXPECT_EQ((FrameHeaderError{FrameHeaderError::Kind::Encoding, 2}).text(), "unknown frame encoding 2");
  EXPECT_EQ((FrameHeaderError{FrameHeaderError::Kind::Reserved, 0}).text(), "reserved header bits set");
  EXPECT_EQ((FrameHeaderError{FrameHeaderError::Kind::Kind, 9}).debug(), "Kind(9)");
}

TEST(FrameHeader, EncodesEveryFieldBigEndian) {
  const FrameHeader h{FrameKind::Manifest, Encoding::Raw, 0x01020304, 0x05060708090a0b0cULL, 65536, 0xfffffffe};
  const auto b = h.encode();
  EXPECT_EQ(hex(std::vector<std::uint8_t>(b.begin(), b.end())),
            "02000000" "01020304" "05060708090a0b0c" "00010000" "fffffffe");
  EXPECT_EQ(FrameHeader::decode(b).value(), h);
  EXPECT_EQ(fmt::format("{}", h),
            "FrameHeader { kind: Manifest, encoding: Raw, file_index: 16909060, index: 361984551142689548, "
            "raw_len: 65536, wire_len: 4294967294 }");
}

}  // namespace lane_test
}  // namespace kivo::test
