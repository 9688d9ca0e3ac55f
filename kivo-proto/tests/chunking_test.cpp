#include <gtest/gtest.h>

#include "kivo-proto/chunking.hpp"
#include "kivo-proto/codec/record.hpp"

namespace kivo {
namespace chunking_test {

constexpr std::uint64_t L = 1024;
constexpr std::uint64_t S = L + 16;

TEST(LeafLayout, MakeChecksLeafSizeFirst) {
  struct Case {
    std::uint64_t size;
    std::uint8_t log2;
    std::optional<std::string> error;
  } cases[] = {
      {0, 10, std::nullopt},
      {kMaxFileSize, 24, std::nullopt},
      {0, 9, "unsupported leaf size 2^9"},
      {0, 25, "unsupported leaf size 2^25"},
      {kMaxFileSize + 1, 20, "file too large"},
      {kMaxFileSize + 1, 9, "unsupported leaf size 2^9"},
  };
  for (const auto& c : cases) {
    auto l = LeafLayout::make(c.size, c.log2);
    if (c.error) {
      ASSERT_FALSE(l);
      EXPECT_EQ(to_text(l.error()), *c.error);
    } else {
      EXPECT_TRUE(l);
    }
  }
}

TEST(LeafLayout, Geometry) {
  auto empty = *LeafLayout::make(0, 10);
  EXPECT_EQ(empty.leaf_count(), 0u);
  EXPECT_EQ(empty.segment_count(), 0u);
  EXPECT_FALSE(empty.leaf_len(0));
  EXPECT_FALSE(empty.segment_leaves(0));
  EXPECT_FALSE(empty.held_leaf_range(0));
  EXPECT_FALSE(empty.held_segment_len(0));

  auto three = *LeafLayout::make(2 * L + 100, 10);
  EXPECT_EQ(three.leaf_count(), 3u);
  EXPECT_EQ(three.leaf_len(0), L);
  EXPECT_EQ(three.leaf_len(2), 100u);
  EXPECT_FALSE(three.leaf_len(3));
  EXPECT_EQ(three.held_leaf_range(2), (std::pair<std::uint64_t, ByteRange>{0, {2 * S, 2 * S + 116}}));
  EXPECT_EQ(three.held_segment_len(0), 48 + 2 * L + 100);
  EXPECT_EQ(three.held_segment_len(0), 2 * S + 116);

  auto sixteen = *LeafLayout::make(16 * L, 10);
  EXPECT_EQ(sixteen.segment_count(), 1u);
  EXPECT_EQ(sixteen.segment_leaves(0), (ByteRange{0, 16}));
  auto seventeen = *LeafLayout::make(16 * L + 1, 10);
  EXPECT_EQ(seventeen.segment_count(), 2u);
  EXPECT_EQ(seventeen.segment_leaves(1), (ByteRange{16, 17}));
  EXPECT_EQ(seventeen.held_segment_len(1), 17u);

  auto big = *LeafLayout::make(kMaxFileSize, 24);
  EXPECT_EQ(big.leaf_count(), kMaxFileSize >> 24);
  EXPECT_EQ(big.leaf_len(big.leaf_count() - 1), 1u << 24);
}

TEST(LeafLayout, HeldRangeAlignment) {
  auto l = *LeafLayout::make(2 * L + 100, 10);
  struct Case {
    std::uint64_t seg, a, b;
    bool aligned;
  } cases[] = {
      {0, 0, S, true},      {0, S, 2 * S + 116, true}, {0, 0, 2 * S + 116, true},
      {0, 0, S - 1, false}, {0, 1, S, false},          {0, 0, 0, false},
      {1, 0, S, false},     {0, 2 * S, 3 * S, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.held_range_is_aligned(c.seg, {c.a, c.b}), c.aligned) << c.seg << " " << c.a << ".." << c.b;
  }
}

IndexSet set(std::vector<IndexSet::Range> r) { return *IndexSet::from_ranges(std::move(r)); }

TEST(IndexSet, FromRangesChecksInvariants) {
  EXPECT_FALSE(IndexSet::from_ranges({{0, 5}, {5, 9}}));
  EXPECT_FALSE(IndexSet::from_ranges({{3, 3}}));
  EXPECT_FALSE(IndexSet::from_ranges({{5, 9}, {0, 2}}));
  EXPECT_FALSE(IndexSet::from_ranges({{0, 5}, {4, 9}}));
  EXPECT_TRUE(IndexSet::from_ranges({}));
  EXPECT_TRUE(IndexSet::from_ranges({{0, 5}, {6, 9}}));
}

TEST(IndexSet, InsertMergesAndKeepsInvariants) {
  auto s = set({{0, 5}, {10, 15}});
  s.insert_range(5, 10);
  EXPECT_EQ(s, set({{0, 15}}));
  s.insert_range(20, 20);
  EXPECT_EQ(s, set({{0, 15}}));

  auto t = set({{0, 5}});
  t.insert(7);
  EXPECT_EQ(t, set({{0, 5}, {7, 8}}));
  t.insert(5);
  EXPECT_EQ(t, set({{0, 6}, {7, 8}}));
  t.insert(UINT64_MAX);
  EXPECT_EQ(t, set({{0, 6}, {7, 8}}));

  // Spanning several ranges, and random inserts against a plain model.
  auto u = set({{2, 3}, {5, 6}, {8, 9}, {20, 30}});
  u.insert_range(1, 21);
  EXPECT_EQ(u, set({{1, 30}}));
  IndexSet m;
  std::vector<bool> model(400);
  std::uint64_t x = 12345;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t a = (x >> 33) % 390, len = (x >> 20) % 9;
    m.insert_range(a, a + len);
    for (std::uint64_t k = a; k < a + len; ++k) model[k] = true;
  }
  EXPECT_TRUE(IndexSet::from_ranges(m.ranges())) << "invariants hold";
  std::uint64_t count = 0;
  for (std::uint64_t k = 0; k < 400; ++k) {
    EXPECT_EQ(m.contains(k), model[k]) << k;
    count += model[k];
  }
  EXPECT_EQ(m.count(), count);
}

TEST(IndexSet, QueriesAndMissing) {
  auto s = set({{0, 3}, {8, 20}});
  EXPECT_EQ(s.missing(10), (std::vector<IndexSet::Range>{{3, 8}}));
  EXPECT_EQ(s.missing(25), (std::vector<IndexSet::Range>{{3, 8}, {20, 25}}));
  EXPECT_TRUE(s.missing(0).empty());
  EXPECT_EQ(IndexSet{}.missing(4), (std::vector<IndexSet::Range>{{0, 4}}));
  EXPECT_FALSE(s.contains(3));
  EXPECT_TRUE(s.contains(8));
  EXPECT_FALSE(IndexSet{}.contains(0));
  EXPECT_EQ(s.count(), 15u);
  EXPECT_TRUE(IndexSet::full(0).empty());
  EXPECT_EQ(IndexSet::full(4), set({{0, 4}}));
}

TEST(IndexSet, CborAndJsonForms) {
  auto s = set({{0, 3}, {7, 8}});
  const auto bytes = codec::encode_cbor(s);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x82, 0x82, 0x00, 0x03, 0x82, 0x07, 0x08}));
  EXPECT_EQ(codec::decode_cbor<IndexSet>(bytes), s);
  EXPECT_EQ(codec::decode_json<IndexSet>("[[0,3],[7,8]]"), s);
  EXPECT_EQ(codec::decode_json<IndexSet>("[]"), IndexSet{});
  EXPECT_EQ(codec::decode_json<IndexSet>("[[7,8],[0,3]]").error().message,
            "index ranges must be non-empty, sorted, and disjoint");
  EXPECT_EQ(codec::decode_json<IndexSet>("[[0,3,4]]").error().message,
            "invalid length 3, expected an array of two integers");
  EXPECT_FALSE(codec::decode_json<IndexSet>("[[0,3],5]"));
  EXPECT_EQ(codec::decode_cbor<IndexSet>(std::vector<std::uint8_t>{0x81, 0x82, 0x07, 0x03}).error().message,
            "index ranges must be non-empty, sorted, and disjoint");
}

}  // namespace chunking_test
}  // namespace kivo
