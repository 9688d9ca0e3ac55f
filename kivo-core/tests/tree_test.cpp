/*
 * Compares a hash tree over fixed-size leaves with plain BLAKE3 and with the b3sum program. Bytes
 * go through a LeafLayout into a TreeBuilder, which takes leaves in file order and gives a root
 * and a manifest of 32-byte chaining values. verify_manifest then ties the manifest to the root,
 * and verify_leaf ties a leaf to its manifest entry, or to the root when the file is one leaf.
 * verify_leaf answers false for wrong content and a TreeError for a wrong index or length. The
 * Blake3 tests at the end cover keyed, derived and incremental hashing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/files/source.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/tree/tree.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/b3sum.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::tree {
namespace tree_test {

using testing::TempDir;

// Unwraps the result without a check, so callers must pass a size and leaf exponent that make
// accepts.
LeafLayout layout_of(std::uint64_t size, std::uint8_t log2) { return *LeafLayout::make(size, log2); }

// The count given to hex_prefix is in bytes: 32 bytes become the 64 hex digits that b3sum prints.
std::string hex(const Hash& h) { return hex_prefix(h.bytes, 32); }

// Copies out entry i, which starts at byte 32 * i, so entry 2 is bytes 64 to 95. The index must
// lie inside the manifest, as nothing here checks it.
ChainValue entry(const std::vector<std::uint8_t>& manifest, std::uint64_t i) {
  ChainValue v;
  std::memcpy(v.data(), manifest.data() + 32 * i, 32);
  return v;
}

// Pushes the leaves in index order, the only order the builder can place them in, since push_leaf
// is given no index. An empty layout runs no loop and goes straight to finish. The checks are
// EXPECT because the ASSERT macros work only in functions that return void.
BuiltTree build(const std::vector<std::uint8_t>& data, const LeafLayout& l) {
  TreeBuilder b(l);
  for (std::uint64_t i = 0; i < l.leaf_count(); ++i) {
    // Shifting the index by the leaf exponent gives the byte offset: leaf 3 of 1024-byte leaves
    // starts at 3 << 10 = 3072. The length comes from the layout because the last leaf may be
    // shorter.
    const std::size_t at = static_cast<std::size_t>(i << l.leaf_log2());
    EXPECT_TRUE(b.push_leaf(std::span(data).subspan(at, static_cast<std::size_t>(*l.leaf_len(i)))));
  }
  auto t = std::move(b).finish();
  EXPECT_TRUE(t);
  return *t;
}

// Returns a view into data, not a copy, so the vector must outlive it. Tests cut this view or pass
// it under another index to make wrong leaves.
std::span<const std::uint8_t> leaf_of(const std::vector<std::uint8_t>& data, const LeafLayout& l, std::uint64_t i) {
  return std::span(data).subspan(static_cast<std::size_t>(i << l.leaf_log2()), static_cast<std::size_t>(*l.leaf_len(i)));
}

// Sizes in leaves and extra bytes: 2L, 3L - 1, 5L + 7, 16L + 1.
struct SizeCase {
  std::uint64_t leaves;
  // Signed, so that a size can also fall short of whole leaves: {3, -1} with 1024-byte leaves is
  // 3071 bytes, whose third leaf holds 1023.
  std::int64_t extra;
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter; showpos writes
  // the sign, as in 5L+7.
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.leaves << "L" << std::showpos << c.extra; }
};

// The int is the leaf exponent and the SizeCase counts in leaves of that size. The tuple order
// must match the Combine call that supplies the values.
class TreeAgainstB3sum : public ::testing::TestWithParam<std::tuple<int, SizeCase>> {};

// The builder's root is the plain BLAKE3 hash of the file as the b3sum program computes
// it, every manifest entry is its leaf's chaining value, and every leaf verifies.
TEST_P(TreeAgainstB3sum, RootIsTheFileHashAndEveryLeafVerifies) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum); cannot compare roots";
  const auto log2 = static_cast<std::uint8_t>(std::get<0>(GetParam()));
  const SizeCase sc = std::get<1>(GetParam());
  // A negative extra works through unsigned wraparound: -1 becomes 2^64 - 1, and 3072 + (2^64 - 1)
  // wraps to 3071.
  const std::uint64_t size = (sc.leaves << log2) + static_cast<std::uint64_t>(sc.extra);
  TempDir dir;
  const auto path = dir / "source";
  testing::write_pattern_file(path, size, log2);
  const auto expected = testing::b3sum_hex(path);
  ASSERT_TRUE(expected) << "b3sum failed on " << path;

  const LeafLayout l = layout_of(size, log2);
  auto file = files::File::open_read(path);
  ASSERT_TRUE(file);
  TreeBuilder builder(l);
  // One buffer serves each read, so the roots match only if push_leaf has taken what it needs
  // before the next read overwrites the bytes.
  std::vector<std::uint8_t> leaf;
  for (std::uint64_t i = 0; i < l.leaf_count(); ++i) {
    ASSERT_TRUE(files::read_leaf(*file, l, i, leaf));
    ASSERT_TRUE(builder.push_leaf(leaf));
  }
  auto built = std::move(builder).finish();
  ASSERT_TRUE(built);
  EXPECT_EQ(hex(built->root), *expected);
  // The sizes used here give at least two leaves, so there is one 32-byte entry per leaf: 16L + 1
  // has 17 leaves and 544 bytes of manifest.
  ASSERT_EQ(built->manifest.size(), l.leaf_count() * 32);
  EXPECT_TRUE(verify_manifest(l, built->manifest, built->root));
  EXPECT_EQ(root_from_manifest(l, built->manifest), built->root);

  for (std::uint64_t i = 0; i < l.leaf_count(); ++i) {
    ASSERT_TRUE(files::read_leaf(*file, l, i, leaf));
    EXPECT_EQ(leaf_cv(l, i, leaf), entry(built->manifest, i)) << "leaf " << i;
    EXPECT_EQ(verify_leaf(l, i, leaf, built->manifest, built->root), true) << "leaf " << i;
  }
  // The buffer still holds the last leaf from the loop. One flipped bit keeps the length right, so
  // the answer must be false and not an error. A one-byte last leaf works too, as 1 / 2 is index
  // 0.
  leaf[leaf.size() / 2] ^= 1;
  EXPECT_EQ(verify_leaf(l, l.leaf_count() - 1, leaf, built->manifest, built->root), false);

  // hash_file must reach the same root and manifest as the builder driven by hand, first without a
  // ParallelHash and then with one.
  auto hashed = files::hash_file(path, log2);
  ASSERT_TRUE(hashed) << hashed.error().message;
  EXPECT_EQ(hashed->root, built->root);
  EXPECT_EQ(hashed->manifest, built->manifest);

  // Declared before parallel, which holds its executor, so the runtime is destroyed after it.
  async::Runtime rt(1, 4);
  // The last value is three leaves in bytes, 3072 for 1024-byte leaves, so it does not divide the
  // 2-leaf or 17-leaf files evenly.
  const files::ParallelHash parallel{rt.blocking_executor(), 4, std::uint64_t{3} << log2};
  auto pooled = files::hash_file(path, log2, &parallel);
  ASSERT_TRUE(pooled) << pooled.error().message;
  EXPECT_EQ(pooled->root, built->root);
  EXPECT_EQ(pooled->manifest, built->manifest);
}

// Four leaf exponents times four sizes make 16 cases. The largest, 2^24-byte leaves at 16L + 1,
// writes and hashes a file of 268435457 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, TreeAgainstB3sum,
                         ::testing::Combine(::testing::Values(10, 11, 18, 24),
                                            ::testing::Values(SizeCase{2, 0}, SizeCase{3, -1}, SizeCase{5, 7},
                                                              SizeCase{16, 1})),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the sign is spelled out: exponent 10 with {3, -1} becomes
                           // log10_3Lminus1.
                           const SizeCase sc = std::get<1>(p.param);
                           return "log" + std::to_string(std::get<0>(p.param)) + "_" + std::to_string(sc.leaves) +
                                  "L" + (sc.extra < 0 ? "minus" : "plus") + std::to_string(sc.extra < 0 ? -sc.extra : sc.extra);
                         });

// An empty file has no leaves, so finish succeeds without a push and the manifest is empty.
TEST(Tree, EmptyFile) {
  const LeafLayout l = layout_of(0, 10);
  auto built = TreeBuilder(l).finish();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->root, blake3::hash({}));
  // The line above compares two results of our own code; the literal pins the digest itself.
  EXPECT_EQ(hex(built->root), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_TRUE(built->manifest.empty());

  TreeBuilder b(l);
  const std::uint8_t one = 0;
  // With a leaf count of zero even an empty leaf is refused, because index 0 is already past the
  // end.
  EXPECT_EQ(b.push_leaf({}), std::unexpected(TreeError::LeafOutOfRange));
  EXPECT_EQ(b.push_leaf(std::span(&one, 1)), std::unexpected(TreeError::LeafOutOfRange));
  EXPECT_EQ(verify_leaf(l, 0, {}, {}, built->root), std::unexpected(TreeError::LeafOutOfRange));
  EXPECT_TRUE(verify_manifest(l, {}, built->root));
}

// A file of one leaf has an empty manifest, so verify_leaf hashes the leaf and compares with the
// root itself. The sizes are a full leaf, a partial one and a single byte.
TEST(Tree, OneLeafFileIsCheckedAgainstTheRoot) {
  for (std::size_t size : {std::size_t{1024}, std::size_t{100}, std::size_t{1}}) {
    SCOPED_TRACE(size);
    const auto data = testing::pattern(size);
    const LeafLayout l = layout_of(size, 10);
    const BuiltTree t = build(data, l);
    EXPECT_EQ(t.root, blake3::hash(data));
    EXPECT_TRUE(t.manifest.empty());

    EXPECT_EQ(verify_leaf(l, 0, data, {}, t.root), true);
    auto changed = data;
    changed[0] ^= 0x80;
    EXPECT_EQ(verify_leaf(l, 0, changed, {}, t.root), false);
    // The layout has only index 0, and the leaf must have exactly the layout's length. For size 1
    // the shortened leaf is empty and is still refused.
    EXPECT_EQ(verify_leaf(l, 1, data, {}, t.root), std::unexpected(TreeError::LeafOutOfRange));
    EXPECT_EQ(verify_leaf(l, 0, std::span(data).first(size - 1), {}, t.root),
              std::unexpected(TreeError::LeafOutOfRange));

    // Its chaining value is a non-root node, not the root.
    EXPECT_NE(*leaf_cv(l, 0, data), t.root.bytes);

    // One entry is too many here, whatever its bytes. root_from_manifest refuses the empty
    // manifest as well, as there is nothing to merge, while verify_manifest accepts it as the
    // right one for this layout.
    const std::vector<std::uint8_t> one_entry(32, 0);
    EXPECT_EQ(root_from_manifest(l, {}), std::unexpected(TreeError::WrongManifestLength));
    EXPECT_EQ(root_from_manifest(l, one_entry), std::unexpected(TreeError::WrongManifestLength));
    EXPECT_TRUE(verify_manifest(l, {}, t.root));
    EXPECT_EQ(verify_manifest(l, one_entry, t.root), std::unexpected(TreeError::WrongManifestLength));
  }
}

TEST(Tree, TwoLeavesAndDamagedManifests) {
  // L + 1 bytes make a full leaf and a leaf of one byte, hence two entries and 64 bytes of
  // manifest.
  const std::uint64_t L = 1024;
  const auto data = testing::pattern(L + 1);
  const LeafLayout l = layout_of(L + 1, 10);
  const BuiltTree t = build(data, l);
  ASSERT_EQ(t.manifest.size(), 64u);
  EXPECT_EQ(t.root, blake3::hash(data));
  // The last argument selects the root form of the top node; with false the same entries would
  // give a chaining value instead.
  EXPECT_EQ(merge(t.manifest, L + 1, 10, true), t.root.bytes);

  auto changed = t.manifest;
  // Byte 40 lies in the second entry (bytes 32 to 63). The length stays right, so the failure is
  // RootMismatch and not WrongManifestLength.
  changed[40] ^= 1;
  EXPECT_EQ(verify_manifest(l, changed, t.root), std::unexpected(TreeError::RootMismatch));
  EXPECT_EQ(verify_manifest(l, std::span(t.manifest).first(32), t.root),
            std::unexpected(TreeError::WrongManifestLength));
  auto longer = t.manifest;
  longer.resize(96);
  EXPECT_EQ(verify_manifest(l, longer, t.root), std::unexpected(TreeError::WrongManifestLength));
  EXPECT_EQ(root_from_manifest(l, longer), std::unexpected(TreeError::WrongManifestLength));
}

// The merge splits as BLAKE3 does: left the largest power of two leaves below the count.
TEST(Tree, MergeSplitsLikeBlake3) {
  const std::uint64_t L = 2048;
  // left is the number of leaves in the left subtree. The power of two must be strictly below the
  // leaf count, so eight leaves split 4 and 4; 4L + 1 bytes are five leaves and split 4 and 1.
  struct Case {
    std::uint64_t size;
    std::size_t left;
  };
  for (const Case c : {Case{3 * L, 2}, Case{5 * L, 4}, Case{4 * L + 1, 4}, Case{8 * L, 4}, Case{7 * L - 3, 4}}) {
    SCOPED_TRACE(c.size);
    const auto data = testing::pattern(static_cast<std::size_t>(c.size));
    const LeafLayout l = layout_of(c.size, 11);
    const BuiltTree t = build(data, l);
    const std::span<const std::uint8_t> m = t.manifest;
    // The left part covers whole leaves only; the right part takes the remaining bytes, with any
    // short leaf. For 7L - 3 that is 14333 - 8192 = 6141 bytes in three leaves. Both merges pass
    // false because only the node that joins them, made by parent_root, is the root.
    const ChainValue left = merge(m.first(32 * c.left), c.left * L, 11, false);
    const ChainValue right = merge(m.subspan(32 * c.left), c.size - c.left * L, 11, false);
    EXPECT_EQ(blake3::parent_root(left, right), t.root.bytes);
    EXPECT_EQ(t.root, blake3::hash(data));
  }
}

TEST(Tree, BuilderRefusesWrongLeavesAndStaysUsable) {
  const std::uint64_t L = 1024;
  const auto data = testing::pattern(3 * L + 10);
  const LeafLayout l = layout_of(data.size(), 10);
  TreeBuilder b(l);
  ASSERT_TRUE(b.push_leaf(leaf_of(data, l, 0)));
  // A refused push must not advance the builder: the count stays at 1 and the correct leaf 1 is
  // accepted next.
  EXPECT_EQ(b.push_leaf(leaf_of(data, l, 1).first(L - 1)), std::unexpected(TreeError::LeafOutOfRange));
  EXPECT_EQ(b.pushed(), 1u);
  ASSERT_TRUE(b.push_leaf(leaf_of(data, l, 1)));
  ASSERT_TRUE(b.push_leaf(leaf_of(data, l, 2)));
  // The last leaf is 10 bytes; a full leaf in its place is refused.
  EXPECT_EQ(b.push_leaf(leaf_of(data, l, 1)), std::unexpected(TreeError::LeafOutOfRange));
  // Finishing with three of four leaves is an error. It is tried on a copy so that b can still
  // take its last leaf.
  EXPECT_EQ(TreeBuilder(b).finish(), std::unexpected(TreeError::LeafOutOfRange));
  ASSERT_TRUE(b.push_leaf(leaf_of(data, l, 3)));
  // All four leaves are in, so a further push is out of range even though its length fits the last
  // leaf.
  EXPECT_EQ(b.push_leaf(leaf_of(data, l, 3)), std::unexpected(TreeError::LeafOutOfRange));
  auto t = std::move(b).finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root, blake3::hash(data));
}

TEST(Tree, LeafChecksNeedTheirManifestEntry) {
  const std::uint64_t L = 1024;
  const auto data = testing::pattern(6 * L);
  const LeafLayout l = layout_of(data.size(), 10);
  const BuiltTree t = build(data, l);
  // Three of six entries cannot reproduce the root, yet leaves 0 to 2 pass: verify_leaf compares a
  // leaf with its own entry and leaves the root check to verify_manifest. Leaf 3 has no entry here
  // and gets an error, not false.
  const auto first3 = std::span(t.manifest).first(3 * 32);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(verify_leaf(l, i, leaf_of(data, l, i), first3, t.root), true);
  EXPECT_EQ(verify_leaf(l, 3, leaf_of(data, l, 3), first3, t.root), std::unexpected(TreeError::LeafOutOfRange));
  // A leaf checked at another index does not match: the offset is part of its value.
  EXPECT_EQ(verify_leaf(l, 2, leaf_of(data, l, 1), t.manifest, t.root), false);
  EXPECT_EQ(verify_leaf(l, 6, leaf_of(data, l, 1), t.manifest, t.root), std::unexpected(TreeError::LeafOutOfRange));
  EXPECT_EQ(leaf_cv(l, 6, leaf_of(data, l, 1)), std::unexpected(TreeError::LeafOutOfRange));
  EXPECT_EQ(leaf_cv(l, 0, leaf_of(data, l, 0).first(L - 1)), std::unexpected(TreeError::LeafOutOfRange));
}

// A declared size of 2^50 bytes in 1 KiB leaves would be 32 TiB of chaining values;
// the builder takes memory only for the leaves it is given.
TEST(Tree, BuilderMemoryFollowsTheLeavesGiven) {
  const LeafLayout l = layout_of(std::uint64_t{1} << 50, 10);
  TreeBuilder b(l);
  const auto data = testing::pattern(4 * 1024);
  for (std::uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(b.push_leaf(std::span(data).subspan(static_cast<std::size_t>(i * 1024), 1024)));
  }
  // Four of 2^40 leaves were given, so finish refuses.
  EXPECT_EQ(std::move(b).finish(), std::unexpected(TreeError::LeafOutOfRange));
}

TEST(Tree, ErrorTexts) {
  EXPECT_EQ(to_text(TreeError::WrongManifestLength), "manifest has the wrong length");
  EXPECT_EQ(to_text(TreeError::RootMismatch), "manifest does not match the root hash");
  EXPECT_EQ(to_text(TreeError::LeafOutOfRange), "leaf index or length out of range");
}

// Keyed hashing and key derivation are the library's own modes, as b3sum computes them.
TEST(Blake3, KeyedHashAndDeriveKeyMatchB3sum) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum); cannot compare";
  TempDir dir;
  const auto data = testing::pattern(5000);
  testing::write_file(dir / "data", data);
  blake3::Key key;
  // The key bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so they are distinct and fit in a
  // byte.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  testing::write_file(dir / "key", key);

  // b3sum reads the raw key from standard input with --keyed, so the key comes by redirection and
  // the data by file name.
  auto keyed = testing::b3sum_hex(dir / "data", "--keyed < " + (dir / "key").string());
  ASSERT_TRUE(keyed);
  EXPECT_EQ(hex(blake3::keyed_hash(key, data)), *keyed);

  // The context string is part of the derivation and must be the same on both sides.
  auto derived = testing::b3sum_hex(dir / "data", "--derive-key kivo-test-context");
  ASSERT_TRUE(derived);
  EXPECT_EQ(hex_prefix(blake3::derive_key("kivo-test-context", data), 32), *derived);
}

// The incremental hasher gives the one-call results however its input is cut, plain and
// keyed, and b3sum agrees on the whole input.
TEST(Blake3, HasherFedInPiecesMatchesOneCallAndB3sum) {
  const auto data = testing::pattern(3 * 65536 + 1000);
  blake3::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
  const Hash plain = blake3::hash(data);
  const Hash keyed = blake3::keyed_hash(key, data);
  const std::span<const std::uint8_t> all(data);

  // The pieces fall around BLAKE3's 64-byte block and 1024-byte chunk, where buffering changes;
  // the last feeds the whole input at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1023}, std::size_t{1024},
                            std::size_t{1025}, std::size_t{65536}, data.size()}) {
    blake3::Hasher p;
    blake3::Hasher k(key);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The min cuts the final piece: with 65536 the fourth update gets the remaining 1000 bytes.
      const auto part = all.subspan(at, std::min(piece, data.size() - at));
      p.update(part);
      k.update(part);
    }
    EXPECT_EQ(p.finalize(), plain) << piece;
    EXPECT_EQ(k.finalize(), keyed) << piece;
  }

  // A copy goes on from where the original was; finishing does not end the original.
  blake3::Hasher first(key);
  first.update(all.first(5000));
  // The copy is taken at byte 5000, inside a chunk (4 * 1024 + 904), so partly filled state must
  // be copied too.
  blake3::Hasher copy = first;
  copy.update(all.subspan(5000));
  EXPECT_EQ(copy.finalize(), keyed);
  EXPECT_EQ(first.finalize(), blake3::keyed_hash(key, all.first(5000)));
  first.update(all.subspan(5000));
  EXPECT_EQ(first.finalize(), keyed);
  // update returns the hasher, so calls can be chained.
  EXPECT_EQ(blake3::Hasher().update(std::string_view("abc")).finalize(),
            blake3::hash(std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(blake3::Hasher().finalize(), blake3::hash({}));

  // The skip stands this late so that the checks above also run where b3sum is not installed.
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum); cannot compare";
  TempDir dir;
  testing::write_file(dir / "data", data);
  testing::write_file(dir / "key", key);
  // The results are compared without being unwrapped, so a failed b3sum run counts as a mismatch.
  EXPECT_EQ(testing::b3sum_hex(dir / "data"), hex(plain));
  EXPECT_EQ(testing::b3sum_hex(dir / "data", "--keyed < " + (dir / "key").string()), hex(keyed));
}

}  // namespace tree_test
}  // namespace kivo::tree
