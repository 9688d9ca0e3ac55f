/*
 * Runs hashing, part files and landing against real files in temporary folders. Many tests start
 * from a Source, a patterned file with its layout, root and manifest, and hand its leaves or
 * damaged copies to the function under test. A manifest has 32 bytes per leaf and is empty for a
 * file of at most one leaf, where the root does the checking. Hashing that can use a thread pool
 * is also run on one core, and both must agree. The later tests follow a received file from its
 * part file through the check to a final name, which must never replace what is there.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>

#include "kivo-core/files/landing.hpp"
#include "kivo-core/files/manifest.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::files {
namespace files_test {

using testing::TempDir;

// The leaf size for exponent 10, which layout_of defaults to and make_source passes to hash_file.
// leaf_of cuts with it too, so these belong together.
constexpr std::uint64_t L = 1024;

// The result of make is unwrapped at once, so the exponent has to be one that make accepts.
LeafLayout layout_of(std::uint64_t size, std::uint8_t log2 = 10) { return *LeafLayout::make(size, log2); }

// Returns a view into data, which must outlive it. The last leaf may be short: with 3 * L + 1
// bytes, leaf 3 starts at 3072 and has one byte. The index must not start past the end, or the
// subtraction wraps.
std::span<const std::uint8_t> leaf_of(const std::vector<std::uint8_t>& data, std::uint64_t i) {
  const std::size_t at = static_cast<std::size_t>(i * L);
  return std::span(data).subspan(at, std::min<std::size_t>(L, data.size() - at));
}

std::string content(const std::filesystem::path& p) {
  const auto b = testing::read_file(p);
  return {b.begin(), b.end()};
}

// A source file written to the folder and hashed.
struct Source {
  std::vector<std::uint8_t> data;
  std::filesystem::path path;
  HashedFile hashed;
};

// Size and seed are both part of the file name, so several sources can share one folder.
Source make_source(const TempDir& dir, std::size_t size, std::uint64_t seed = 1) {
  auto data = testing::pattern(size, seed);
  const auto path = dir / ("src" + std::to_string(size) + "-" + std::to_string(seed));
  testing::write_file(path, data);
  auto h = hash_file(path, 10);
  // The ASSERT macros need a void function, and this one also initialises a fixture member. An
  // exception fails the test in both places.
  if (!h) throw std::runtime_error(h.error().message);
  return Source{std::move(data), path, std::move(*h)};
}

TEST(HashFile, LeafCountManifestAndRoot) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t leaves;
    std::size_t manifest;
  };
  // One leaf needs no manifest because the root covers it. One byte more gives two leaves and 2 *
  // 32 = 64 bytes, and 40 * L + 3 gives 41 leaves, the last with three bytes.
  for (const Case c : {Case{0, 0, 0}, Case{L, 1, 0}, Case{L + 1, 2, 64}, Case{40 * L + 3, 41, 41 * 32}}) {
    SCOPED_TRACE(c.size);
    const Source s = make_source(dir, c.size);
    EXPECT_EQ(s.hashed.layout.file_size(), c.size);
    EXPECT_EQ(s.hashed.layout.leaf_count(), c.leaves);
    EXPECT_EQ(s.hashed.manifest.size(), c.manifest);
    // The root is the plain BLAKE3 hash of the content, whatever the leaf size.
    EXPECT_EQ(s.hashed.root, blake3::hash(s.data));
    EXPECT_TRUE(s.hashed.modified_at.has_value());
    ASSERT_TRUE(s.hashed.mtime.has_value());
    EXPECT_EQ(s.hashed.mtime->seconds, *s.hashed.modified_at);
  }
}

TEST(HashFile, RefusesWhatIsNotAFileOrNotALayout) {
  TempDir dir;
  auto folder = hash_file(dir.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), IoError::make(IoKind::InvalidInput, "not a file"));

  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = hash_file(dir / "fifo", 10);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "not a file");

  testing::write_file(dir / "f", "hello");
  // Exponent 9 would mean leaves of 512 bytes. The file itself is fine, so the refusal is about
  // the layout alone.
  auto small = hash_file(dir / "f", 9);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), IoError::make(IoKind::InvalidInput, "unsupported leaf size 2^9"));

  auto missing = hash_file(dir / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(HashFile, ModificationTimeBeforeTheEpoch) {
  TempDir dir;
  testing::write_file(dir / "old", "old");
  // utimensat takes the access time first and the modification time second. The second is 100
  // seconds before the epoch plus 250 nanoseconds.
  const struct timespec times[2] = {{-100, 0}, {-100, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0) << std::strerror(errno);
  auto h = hash_file(dir / "old", 10);
  ASSERT_TRUE(h);
  // modified_at is left unset for a time before the epoch, while mtime keeps the negative seconds
  // and the nanoseconds.
  EXPECT_FALSE(h->modified_at.has_value());
  EXPECT_EQ(h->mtime, (FileTime{-100, 250}));
  // The length 3 leaves out the terminating zero of the literal.
  EXPECT_EQ(h->root, blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>("old"), 3)));
}

// Hashing on the pool gives the one-core tree for sizes around chunk, leaf and segment
// boundaries, with segments of one leaf and of three.
TEST(HashFile, PoolAndOneCoreAgree) {
  TempDir dir;
  async::Runtime rt(1, 4);
  // With exponent 10 a leaf is exactly one 1024-byte BLAKE3 chunk. With 11 it holds two, so chunk
  // and leaf boundaries no longer coincide.
  for (const std::uint8_t log2 : {10, 11}) {
    const std::uint64_t leaf = std::uint64_t{1} << log2;
    // A segment of one byte is less than a leaf and works as one leaf. The other value spans
    // three, so segment ends fall on leaf counts that are not powers of two.
    for (const std::uint64_t segment : {std::uint64_t{1}, 3 * leaf}) {
      const ParallelHash parallel{rt.blocking_executor(), 4, segment};
      for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{1023}, std::uint64_t{1025}, leaf - 1, leaf, leaf + 1,
                                       2 * leaf - 1, 2 * leaf, 2 * leaf + 1, 3 * leaf, 3 * leaf + 1, 4 * leaf - 1, 6 * leaf + 1,
                                       7 * leaf, 16 * leaf, 16 * leaf + 1, 33 * leaf - 1, 100 * leaf + 7}) {
        SCOPED_TRACE("log2 " + std::to_string(log2) + " segment " + std::to_string(segment) + " size " + std::to_string(size));
        // The size doubles as the seed, so the content differs from size to size although the path
        // is reused.
        const auto data = testing::pattern(static_cast<std::size_t>(size), size);
        const auto path = dir / "src";
        testing::write_file(path, data);
        auto one = hash_file(path, log2);
        auto pool = hash_file(path, log2, &parallel);
        ASSERT_TRUE(one) << one.error().message;
        ASSERT_TRUE(pool) << pool.error().message;
        // Comparing with a hash of the data in memory catches a mistake that both file paths might
        // share.
        EXPECT_EQ(pool->root, blake3::hash(data));
        EXPECT_EQ(pool->root, one->root);
        EXPECT_EQ(pool->manifest, one->manifest);
      }
    }
  }
}

// A file shorter than the size it was laid out with (cut while hashed) is an unexpected
// end of file on both paths, wherever it ends.
TEST(HashFile, FileCutShortFailsOnThePoolAsOnOneCore) {
  TempDir dir;
  async::Runtime rt(1, 4);
  const ParallelHash parallel{rt.blocking_executor(), 4, 2 * L};
  const auto path = dir / "src";
  testing::write_file(path, testing::pattern(10 * L + 5, std::uint64_t{3}));
  // The file is never really cut. It stays at 10 * L + 5 bytes and the layouts below claim more,
  // which gives the same effect without a race.
  auto file = File::open_read(path);
  ASSERT_TRUE(file);
  // The cases end one byte short in the last leaf, short of a full last leaf, several whole leaves
  // early and many segments early. With two leaves to a segment, the data stops inside segment 5.
  for (const std::uint64_t laid_out : {10 * L + 6, 11 * L, 20 * L, 64 * L + 1}) {
    SCOPED_TRACE(laid_out);
    const LeafLayout l = layout_of(laid_out);
    auto one = hash_leaves(*file, l);
    auto pool = hash_leaves(*file, l, &parallel);
    ASSERT_FALSE(one);
    ASSERT_FALSE(pool);
    EXPECT_EQ(one.error().kind, IoKind::UnexpectedEof);
    EXPECT_EQ(pool.error().kind, IoKind::UnexpectedEof);
  }
}

// With every pool thread busy, the caller hashes alone instead of waiting for helpers.
TEST(HashFile, BusyPoolDoesNotHoldTheHashing) {
  TempDir dir;
  async::Runtime rt(1, 1);
  std::promise<void> release;
  std::promise<void> started;
  // This task occupies the pool's one thread until release is set.
  boost::asio::post(rt.blocking_executor(), [&, f = release.get_future()]() mutable {
    started.set_value();
    f.wait();
  });
  // Waits until the task is really running. Otherwise a hashing helper could get the thread first
  // and the pool would not be busy.
  started.get_future().wait();
  // The reference is hashed without the pool, so it does not depend on the blocked thread.
  const Source s = make_source(dir, 40 * L + 3);
  const ParallelHash parallel{rt.blocking_executor(), 8, L};
  auto h = hash_file(s.path, 10, &parallel);
  // The release comes after the hashing returns, so hashing that waited for a helper would hang
  // here. It also comes before the first check that can leave the test.
  release.set_value();
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->root, s.hashed.root);
  EXPECT_EQ(h->manifest, s.hashed.manifest);
}

TEST(ReadLeaf, ReadsExactlyOneLeaf) {
  TempDir dir;
  const Source s = make_source(dir, 2 * L + 100);
  auto f = File::open_read(s.path);
  ASSERT_TRUE(f);
  // The buffer starts larger than a leaf and filled with other bytes, so the reads must both
  // resize and overwrite it.
  std::vector<std::uint8_t> buf(5000, 0xee);
  ASSERT_TRUE(read_leaf(*f, s.hashed.layout, 2, buf));
  // The file has 2148 bytes, so leaf 2 is the remaining 100.
  EXPECT_EQ(buf, std::vector<std::uint8_t>(s.data.begin() + 2 * L, s.data.end()));
  ASSERT_TRUE(read_leaf(*f, s.hashed.layout, 1, buf));
  EXPECT_EQ(buf.size(), L);
  EXPECT_EQ(std::span<const std::uint8_t>(buf).front(), s.data[L]);
  // Three leaves are numbered 0 to 2, so 3 is refused as a bad index, which is a different error
  // from data that ends early.
  auto past = read_leaf(*f, s.hashed.layout, 3, buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), IoError::make(IoKind::InvalidInput, "leaf out of range"));

  // A file shorter than its layout says ends early.
  auto longer = read_leaf(*f, layout_of(3 * L), 2, buf);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind, IoKind::UnexpectedEof);
}

TEST(CreatePart, FullLengthAndNeverOverExisting) {
  TempDir dir;
  ASSERT_TRUE(create_part(dir.path(), "movie.mp4", 5 * L + 3));
  const auto p = part_path(dir.path(), "movie.mp4");
  // The suffix goes after the whole name, extension included.
  EXPECT_EQ(p, dir / "movie.mp4.kivopart");
  // The part file has its full length from the start and reads as zeros where nothing was written.
  EXPECT_EQ(testing::read_file(p), std::vector<std::uint8_t>(5 * L + 3, 0));

  testing::write_file(p, "someone's data");
  // The existing file differs in length from the 10 bytes asked for, so any resizing would show in
  // the content check below.
  auto again = create_part(dir.path(), "movie.mp4", 10);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(content(p), "someone's data");

  // A file without bytes still gets a part file, so it can be moved into place like the others.
  ASSERT_TRUE(create_part(dir.path(), "empty", 0));
  EXPECT_EQ(std::filesystem::file_size(part_path(dir.path(), "empty")), 0u);
}

// Receiving writes leaves into the part file, then checks it whole.
// Every case on one core and on the pool, in segments of two leaves.
class CheckPart : public ::testing::TestWithParam<bool> {
 protected:
  IoResult<std::vector<std::uint64_t>> check(const std::filesystem::path& path, const LeafLayout& layout,
                                             const ManifestRead* manifest, const Hash& root) {
    // A null pointer selects hashing on one core, so the test parameter decides the path for all
    // checks in the fixture.
    return check_part(path, layout, manifest, root, GetParam() ? &parallel : nullptr);
  }

  // The same part name is used each time and the content is overwritten, so a check must run
  // before the next call of this.
  std::filesystem::path part_with(const std::vector<std::uint8_t>& content) {
    const auto p = part_path(dir.path(), "f");
    testing::write_file(p, content);
    return p;
  }

  TempDir dir;
  // Eight full leaves and a last one of 77 bytes, numbered 0 to 8. The initialiser needs dir, just
  // as parallel needs rt, so the member order matters.
  Source src = make_source(dir, 8 * L + 77);
  async::Runtime rt{1, 4};
  const ParallelHash parallel{rt.blocking_executor(), 4, 2 * L};
};

TEST_P(CheckPart, FindsTheLeavesThatAreWrong) {
  MemoryManifest m(src.hashed.manifest);
  const auto& l = src.hashed.layout;
  auto good = check(part_with(src.data), l, &m, src.hashed.root);
  // Wrong leaves are a successful answer, given as a list. An error means that the check could not
  // be made or that no leaf can be blamed.
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_TRUE(good->empty());

  auto damaged = src.data;
  // Byte 3 * 1024 + 5 lies in leaf 3, and one flipped bit is enough to report that leaf.
  damaged[3 * L + 5] ^= 0x10;
  auto bad = check(part_with(damaged), l, &m, src.hashed.root);
  ASSERT_TRUE(bad) << bad.error().message;
  EXPECT_EQ(*bad, (std::vector<std::uint64_t>{3}));

  // Offset 8 * L + 76 is the very last byte of the file. The earlier damage is still there, so
  // both leaves are listed, in ascending order.
  damaged[8 * L + 76] ^= 0x01;  // the short last leaf as well
  bad = check(part_with(damaged), l, &m, src.hashed.root);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, (std::vector<std::uint64_t>{3, 8}));

  // Unwritten leaves read as zeros and are wrong too.
  std::vector<std::uint8_t> half = src.data;
  std::fill(half.begin() + 4 * L, half.end(), 0);
  bad = check(part_with(half), l, &m, src.hashed.root);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, (std::vector<std::uint64_t>{4, 5, 6, 7, 8}));
}

TEST_P(CheckPart, RefusalsBeforeAndAfterHashing) {
  MemoryManifest m(src.hashed.manifest);
  const auto& l = src.hashed.layout;
  // One byte short is refused on size alone, rather than reported as a wrong last leaf.
  auto shorter = check(part_with(std::vector<std::uint8_t>(src.data.begin(), src.data.end() - 1)), l, &m,
                            src.hashed.root);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), IoError::make(IoKind::InvalidData, "partial file has the wrong size"));

  // The content is right, but with nine leaves the root alone could not say which one is wrong, so
  // a manifest is required.
  auto none = check(part_with(src.data), l, nullptr, src.hashed.root);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), IoError::make(IoKind::InvalidInput, "no manifest for the file"));

  // Every leaf agrees with the manifest, but the manifest is not the root's.
  const Source other = make_source(dir, src.data.size(), 2);
  // The other source has the same size but a different seed, so its root cannot match. With no
  // leaf to name, the result is an error instead of a list.
  auto mismatch = check(part_with(src.data), l, &m, other.hashed.root);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), IoError::make(IoKind::InvalidData, "whole-file hash mismatch"));

  // A manifest that ends early fails with the reader's error.
  MemoryManifest cut(std::vector<std::uint8_t>(src.hashed.manifest.begin(), src.hashed.manifest.end() - 32));
  // The last of the nine entries is missing, while the part file itself is complete.
  auto shortm = check(part_with(src.data), l, &cut, src.hashed.root);
  ASSERT_FALSE(shortm);
  EXPECT_EQ(shortm.error(), IoError::make(IoKind::UnexpectedEof, "short manifest"));

  auto missing = check(dir / "nothing", l, &m, src.hashed.root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST_P(CheckPart, OneLeafAndEmptyFilesAreHashedWhole) {
  // 700 bytes fit in one leaf. No manifest is passed, and the root takes the place of the leaf's
  // entry.
  const Source one = make_source(dir, 700);
  EXPECT_EQ(check(part_with(one.data), one.hashed.layout, nullptr, one.hashed.root),
            std::vector<std::uint64_t>{});
  auto damaged = one.data;
  damaged[0] ^= 1;
  // With a single leaf, a wrong root can be pinned on leaf 0, so the answer is a list again.
  EXPECT_EQ(check(part_with(damaged), one.hashed.layout, nullptr, one.hashed.root),
            (std::vector<std::uint64_t>{0}));

  const Source empty = make_source(dir, 0);
  EXPECT_EQ(check(part_with({}), empty.hashed.layout, nullptr, empty.hashed.root),
            std::vector<std::uint64_t>{});
  // An empty file has no leaf to name, so a root that does not match has to be an error.
  auto wrong = check(part_with({}), empty.hashed.layout, nullptr, one.hashed.root);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), IoError::make(IoKind::InvalidData, "whole-file hash mismatch"));
}

// Runs each test of the fixture twice, with false for one core and true for the pool.
INSTANTIATE_TEST_SUITE_P(OneCoreAndPool, CheckPart, ::testing::Bool());

TEST(LeafMatches, AgainstManifestOrRoot) {
  TempDir dir;
  const Source s = make_source(dir, 3 * L + 1);
  MemoryManifest m(s.hashed.manifest);
  const auto& l = s.hashed.layout;
  EXPECT_EQ(leaf_matches(l, 1, leaf_of(s.data, 1), &m, s.hashed.root), true);
  EXPECT_EQ(leaf_matches(l, 3, leaf_of(s.data, 3), &m, s.hashed.root), true);
  // Leaf 1 offered as leaf 2 has the right length and the wrong content: the answer is false, not
  // an error.
  EXPECT_EQ(leaf_matches(l, 2, leaf_of(s.data, 1), &m, s.hashed.root), false);
  // Leaf 3 is one byte long, so a full leaf offered for it cannot be judged and gives an error.
  auto wrong_len = leaf_matches(l, 3, leaf_of(s.data, 0), &m, s.hashed.root);
  ASSERT_FALSE(wrong_len);
  EXPECT_EQ(wrong_len.error(), IoError::make(IoKind::Other, "leaf index or length out of range"));
  auto no_manifest = leaf_matches(l, 0, leaf_of(s.data, 0), nullptr, s.hashed.root);
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error(), IoError::make(IoKind::InvalidInput, "no manifest for the file"));
  // 64 bytes are the entries for leaves 0 and 1, so the entry for leaf 2 is lacking.
  MemoryManifest two(std::vector<std::uint8_t>(s.hashed.manifest.begin(), s.hashed.manifest.begin() + 64));
  auto lacking = leaf_matches(l, 2, leaf_of(s.data, 2), &two, s.hashed.root);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error(), IoError::make(IoKind::UnexpectedEof, "short manifest"));

  const Source one = make_source(dir, 500);
  // Without a manifest, the root decides for a file of one leaf.
  EXPECT_EQ(leaf_matches(one.hashed.layout, 0, one.data, nullptr, one.hashed.root), true);
  auto changed = one.data;
  changed[499] ^= 1;
  EXPECT_EQ(leaf_matches(one.hashed.layout, 0, changed, nullptr, one.hashed.root), false);
  auto index1 = leaf_matches(one.hashed.layout, 1, one.data, nullptr, one.hashed.root);
  ASSERT_FALSE(index1);
  EXPECT_EQ(index1.error(), IoError::make(IoKind::InvalidInput, "leaf out of range"));

  const Source empty = make_source(dir, 0);
  // This expects an error, not the answer false: the result converts to true whenever it holds a
  // value. An empty file has no leaf 0, and passing a manifest does not change that.
  EXPECT_FALSE(leaf_matches(empty.hashed.layout, 0, {}, &m, empty.hashed.root));
}

TEST(StoredManifest, CompleteAndMatchingOnly) {
  TempDir dir;
  const Source s = make_source(dir, 5 * L);
  const auto& l = s.hashed.layout;
  EXPECT_TRUE(stored_manifest_ok(l, MemoryManifest(s.hashed.manifest), s.hashed.root));
  auto altered = s.hashed.manifest;
  // Byte 70 is in the third entry, which covers bytes 64 to 95. Altering it means the entries no
  // longer combine to the root.
  altered[70] ^= 4;
  EXPECT_FALSE(stored_manifest_ok(l, MemoryManifest(altered), s.hashed.root));
  // Four entries for five leaves are not a complete manifest.
  EXPECT_FALSE(stored_manifest_ok(l, MemoryManifest({s.hashed.manifest.begin(), s.hashed.manifest.end() - 32}),
                                  s.hashed.root));

  const Source one = make_source(dir, L);
  // A file of one leaf has no stored manifest to accept: both an empty one and a single entry are
  // turned down. An empty file, below, is accepted with an empty manifest.
  EXPECT_FALSE(stored_manifest_ok(one.hashed.layout, MemoryManifest({}), one.hashed.root));
  EXPECT_FALSE(stored_manifest_ok(one.hashed.layout, MemoryManifest(std::vector<std::uint8_t>(32)), one.hashed.root));
  const Source empty = make_source(dir, 0);
  EXPECT_TRUE(stored_manifest_ok(empty.hashed.layout, MemoryManifest({}), empty.hashed.root));
}

TEST(MemoryManifest, RangesAndShortReads) {
  std::vector<std::uint8_t> bytes(3 * 32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  MemoryManifest m(bytes);
  // The stale content shows that read replaces the output instead of appending to it.
  std::vector<std::uint8_t> out(7, 9);
  // Entries 1 and 2 are bytes 32 to 95.
  ASSERT_TRUE(m.read(1, 3, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(bytes.begin() + 32, bytes.end()));
  // An empty range succeeds and clears the output.
  ASSERT_TRUE(m.read(2, 2, out));
  EXPECT_TRUE(out.empty());
  // A backwards range is a caller's mistake and a range past the end is missing data, so the two
  // have different error kinds.
  EXPECT_EQ(m.read(2, 1, out), std::unexpected(IoError::make(IoKind::InvalidInput, "bad manifest range")));
  EXPECT_EQ(m.read(0, 4, out), std::unexpected(IoError::make(IoKind::UnexpectedEof, "short manifest")));
  // The bytes count up from 0, so entry 2 begins with 2 * 32 = 64.
  EXPECT_EQ(m.cv(2)->front(), 64);
  EXPECT_EQ(m.cv(3), std::unexpected(IoError::make(IoKind::UnexpectedEof, "short manifest")));
}

TEST(MovePart, NeverReplacesTheFinalName) {
  TempDir dir;
  ASSERT_TRUE(create_part(dir.path(), "a.txt", 0));
  testing::write_file(part_path(dir.path(), "a.txt"), "new content");
  testing::write_file(dir / "a.txt", "existing");

  // A taken name is an answer, false, and not an error. The part file keeps its content, so the
  // caller can try another name.
  EXPECT_EQ(move_part(dir.path(), "a.txt", "a.txt"), false);
  EXPECT_EQ(content(dir / "a.txt"), "existing");
  EXPECT_EQ(content(part_path(dir.path(), "a.txt")), "new content");

  EXPECT_EQ(move_part(dir.path(), "a.txt", "a (1).txt"), true);
  EXPECT_FALSE(std::filesystem::exists(part_path(dir.path(), "a.txt")));
  EXPECT_EQ(content(dir / "a (1).txt"), "new content");
  EXPECT_EQ(content(dir / "a.txt"), "existing");

  // A missing part file is an error, so it cannot be mistaken for a taken name.
  auto missing = move_part(dir.path(), "gone", "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

// Volumes without the no-replace rename: the move falls back to a hard link, which cannot
// replace a file either; where links fail too, nothing moves and nothing is replaced.
TEST(MovePart, WithoutNoReplaceRename) {
  using detail::MoveCalls;
  // The three calls are the rename, the link and the unlink, in that order. The stub sets errno
  // and returns -1 as the system call would, while link and unlink are the real ones.
  const MoveCalls no_rename{[](const char*, const char*) { return errno = EINVAL, -1; }, ::link, ::unlink};
  const MoveCalls no_rename_nosys{[](const char*, const char*) { return errno = ENOSYS, -1; }, ::link, ::unlink};
  // Here the link is refused as well, so neither way of moving is left.
  const MoveCalls no_links{[](const char*, const char*) { return errno = EINVAL, -1; },
                           [](const char*, const char*) { return errno = EPERM, -1; }, ::unlink};

  // EINVAL and ENOSYS both count as the rename not being supported and must lead to the same
  // fallback.
  for (const MoveCalls* calls : {&no_rename, &no_rename_nosys}) {
    TempDir dir;
    testing::write_file(part_path(dir.path(), "b"), "part");
    testing::write_file(dir / "b", "existing");
    // The real link refuses an existing target, and the fallback turns that into the same false as
    // the rename would.
    EXPECT_EQ(detail::move_part_with(*calls, dir.path(), "b", "b"), false);
    EXPECT_EQ(content(dir / "b"), "existing");
    EXPECT_EQ(content(part_path(dir.path(), "b")), "part");

    EXPECT_EQ(detail::move_part_with(*calls, dir.path(), "b", "b (1)"), true);
    EXPECT_EQ(content(dir / "b (1)"), "part");
    // After linking, the content has two names, and the old one has to be unlinked for this to
    // count as a move.
    EXPECT_FALSE(std::filesystem::exists(part_path(dir.path(), "b")));
  }

  TempDir dir;
  testing::write_file(part_path(dir.path(), "c"), "part");
  auto r = detail::move_part_with(no_links, dir.path(), "c", "c");
  ASSERT_FALSE(r);
  // The error reported is the link's EPERM, not the EINVAL that started the fallback.
  EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
  EXPECT_EQ(content(part_path(dir.path(), "c")), "part");

  // Any other failure of the rename is reported as it is, without a fallback.
  const MoveCalls failing{[](const char*, const char*) { return errno = EIO, -1; },
                          [](const char*, const char*) -> int { ADD_FAILURE() << "link after EIO"; return -1; },
                          ::unlink};
  // The link stub records a test failure if it is called, which proves that EIO does not lead to
  // the fallback.
  auto io = detail::move_part_with(failing, dir.path(), "c", "c");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().os_error, EIO);
}

TEST(SyncPart, MissingPartFile) {
  TempDir dir;
  // The lenient call treats a part file that was never created as nothing to do, where sync_part
  // reports it.
  EXPECT_TRUE(sync_part_if_present(dir.path(), "never"));
  auto strict = sync_part(dir.path(), "never");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, IoKind::NotFound);
  ASSERT_TRUE(create_part(dir.path(), "here", 10));
  EXPECT_TRUE(sync_part(dir.path(), "here"));
  EXPECT_TRUE(sync_part_if_present(dir.path(), "here"));
}

TEST(AvailableSpace, VolumeAndBadPath) {
  TempDir dir;
  auto free_bytes = available_space(dir.path());
  ASSERT_TRUE(free_bytes);
  EXPECT_GT(*free_bytes, 0u);
  // The explicit length 6 keeps the zero byte inside the path. A C string would end there and the
  // question would silently be about /tmp, so such a path has to be refused.
  auto bad = available_space(std::filesystem::path(std::string("/tmp\0x", 6)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(bad.error().os_error, EINVAL);
  auto missing = available_space(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

// Landing as a receiver does it, step by step: names reserved beside what the folder
// holds, part files written and checked, final names chosen and moved to without
// replacing a file that appeared meanwhile.
TEST(Landing, ReserveCheckNameAndMoveWithoutReplacing) {
  TempDir dir;
  testing::write_file(dir / "photo.jpg", "already here");
  const Source a = make_source(dir, 3 * L + 5, 7);
  const Source b = make_source(dir, 2 * L, 8);
  // The first name exists in the folder and gets a number. The second differs from the first
  // arrival's new name and, by case, from the file on disk, so it stays. In the third, the slash
  // and the colon become underscores.
  const std::vector<Arrival> arrivals{{"photo.jpg", a.data.size()}, {"PHOTO.JPG", b.data.size()}, {"a/b:c", 0}};
  auto reserved = reserve_parts(dir.path(), arrivals);
  ASSERT_TRUE(reserved) << reserved.error().text();
  // Free beside the folder's files (whose case counts there) and beside each other (whose
  // case does not).
  EXPECT_EQ(*reserved, (std::vector<std::string>{"photo (1).jpg", "PHOTO.JPG", "a_b_c"}));
  for (const auto& n : *reserved) EXPECT_TRUE(std::filesystem::exists(part_path(dir.path(), n))) << n;
  // Space is laid out at the announced size before any content arrives.
  EXPECT_EQ(std::filesystem::file_size(part_path(dir.path(), "photo (1).jpg")), a.data.size());

  // The contents arrive; the second file's last leaf is wrong.
  testing::write_file(part_path(dir.path(), "photo (1).jpg"), a.data);
  auto damaged = b.data;
  // The last byte belongs to leaf 1 of two, which is what the check below reports.
  damaged.back() ^= 1;
  testing::write_file(part_path(dir.path(), "PHOTO.JPG"), damaged);
  MemoryManifest ma(a.hashed.manifest);
  MemoryManifest mb(b.hashed.manifest);
  EXPECT_EQ(check_landed(dir.path(), "photo (1).jpg", a.hashed.layout, &ma, a.hashed.root, true),
            std::vector<std::uint64_t>{});
  EXPECT_EQ(check_landed(dir.path(), "PHOTO.JPG", b.hashed.layout, &mb, b.hashed.root, false),
            std::vector<std::uint64_t>{1});

  // A file takes the first one's name before it moves: that one is named again.
  const std::vector<std::string> batch{"photo (1).jpg", "a_b_c"};
  // Choosing names does not hold them. Both are free at this moment, and a file can still appear
  // before the move.
  const auto finals = final_names(dir.path(), batch);
  EXPECT_EQ(finals, (std::vector<std::string>{"photo (1).jpg", "a_b_c"}));
  testing::write_file(dir / "photo (1).jpg", "someone else's");
  const auto moves = move_landed(dir.path(), batch, finals);
  EXPECT_FALSE(moves.error);
  // One refused file does not stop the batch: the flags follow the order of the names, and the
  // second file moves. A taken name is not counted as an error either.
  EXPECT_EQ(moves.moved, (std::vector<bool>{false, true}));
  EXPECT_EQ(content(dir / "photo (1).jpg"), "someone else's");
  EXPECT_TRUE(std::filesystem::exists(dir / "a_b_c"));
  const std::vector<std::string> again{"photo (1).jpg"};
  const auto renamed = final_names(dir.path(), again);
  // The number is added to the name as it stands, so photo (1).jpg becomes photo (1) (1).jpg and
  // does not count on to 2.
  EXPECT_EQ(renamed, std::vector<std::string>{"photo (1) (1).jpg"});
  EXPECT_EQ(move_landed(dir.path(), again, renamed).moved, std::vector<bool>{true});
  EXPECT_EQ(testing::read_file(dir / "photo (1) (1).jpg"), a.data);

  // The list still holds the two names whose part files have been moved away, so just the damaged
  // one is left to delete.
  remove_parts(dir.path(), *reserved);
  EXPECT_FALSE(std::filesystem::exists(part_path(dir.path(), "PHOTO.JPG")));
  EXPECT_EQ(content(dir / "photo.jpg"), "already here");
}

// One file moved to the first free variant of its name: what the folder holds and the
// taken set both count, case aside for the set; a name another program takes just before
// the move is never replaced and the next one is tried, up to the limit; any other
// failure of the move is the answer at once.
TEST(Landing, MoveToFreeNameNeverReplacesAndGivesUpAtTheLimit) {
  const IoError eio = IoError::make(IoKind::Other, "injected");
  // A case is a starting folder with a taken set, what happens during the moves, and the expected
  // result, number of moves and final listing.
  struct Case {
    const char* name;
    std::string wanted;
    std::vector<std::string> present;  // files already in the folder
    names::TakenNames taken;
    std::uint32_t snatched = 0;  // moves before which another program takes the chosen name
    bool fail = false;           // the first move fails
    IoResult<std::string> landed;
    std::uint32_t moves = 1;
    std::vector<std::string> folder;  // afterwards
  };
  const auto no_name = std::unexpected(IoError::make(IoKind::AlreadyExists, std::string(kNoFreeName)));
  // The names tried when each one is snatched: a.txt and then a (1).txt up to number kNameRefusals
  // - 1, which makes kNameRefusals names, one for each refused move.
  std::vector<std::string> every_taken{"a.txt"};
  for (std::uint32_t k = 1; k < kNameRefusals; ++k) every_taken.push_back("a (" + std::to_string(k) + ").txt");
  std::vector<std::string> every_taken_and_part = every_taken;
  // After giving up, the part file is still in the folder.
  every_taken_and_part.push_back("p.kivopart");
  // Sorted as text to match the listing, since the numbers were added in counting order and 10
  // would sort before 2.
  std::sort(every_taken_and_part.begin(), every_taken_and_part.end());
  // In the case snatched twice, a.txt and a (1).txt are taken just before moves 1 and 2, and move
  // 3 lands on a (2).txt. In the taken set, a.txt blocks A.txt although the folder is empty, so
  // the result is A (1).txt after one move.
  const std::vector<Case> cases{
      {"free", "a.txt", {}, {}, 0, false, "a.txt", 1, {"a.txt"}},
      {"in the folder", "a.txt", {"a.txt"}, {}, 0, false, "a (1).txt", 1, {"a (1).txt", "a.txt"}},
      {"in the taken set in another case", "A.txt", {}, {"a.txt"}, 0, false, "A (1).txt", 1, {"A (1).txt"}},
      {"snatched twice", "a.txt", {}, {}, 2, false, "a (2).txt", 3, {"a (1).txt", "a (2).txt", "a.txt"}},
      {"snatched at every move", "a.txt", {}, {}, kNameRefusals, false, no_name, kNameRefusals, every_taken_and_part},
      {"the move fails", "a.txt", {}, {}, 0, true, std::unexpected(eio), 1, {"p.kivopart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::write_file(part_path(dir.path(), "p"), "mine");
    for (const auto& n : c.present) testing::write_file(dir / n, "theirs");
    std::uint32_t moves = 0;
    // Wraps the real move so that the rival file appears after the name was chosen and before the
    // move. The refusal then comes from move_part itself, not from a stub.
    const MovePart move = [&](const std::filesystem::path& d, std::string_view part, std::string_view final_name) {
      ++moves;
      if (c.fail) return IoResult<bool>(std::unexpected(eio));
      // The count was already raised, so a value of 2 makes the first and second moves lose their
      // name.
      if (moves <= c.snatched) testing::write_file(d / std::string(final_name), "theirs");
      return move_part(d, part, final_name);
    };
    EXPECT_EQ(move_to_free_name(dir.path(), "p", c.wanted, c.taken, move), c.landed);
    EXPECT_EQ(moves, c.moves);
    EXPECT_EQ(testing::list_dir(dir.path()), c.folder);
    for (const auto& n : testing::list_dir(dir.path())) {
      // The part's content must be under its own name or the landed one. c.landed is tested first
      // because it may hold an error and cannot be unwrapped then.
      const bool mine = n == "p.kivopart" || (c.landed && n == *c.landed);
      // Checking the content of each file shows that no rival was overwritten, which the listing
      // alone could not.
      EXPECT_EQ(content(dir / n), mine ? "mine" : "theirs") << n;
    }
  }
}

}  // namespace files_test
}  // namespace kivo::files
