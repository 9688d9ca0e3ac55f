// Recovering part files after a crash: what a file's part file and final name hold on
// disk against what the stored state says, repaired and read back leaf by leaf.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "kivo-core/engine/receive/recover.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/probe_store.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine::receive {
namespace receive_recover_test {

using testing::TempDir;
namespace fs = std::filesystem;

// Damaged part files and interrupted saves are laid out in a temporary folder, and recover_file
// must bring the folder and the stored leaf sets back into agreement. Content is generated and
// hashed for real, so root and manifest match it; each table row then writes its own disk state
// next to a fresh store, runs the recovery once and compares both the result and the folder. A
// second test covers the errors that stop a recovery and the damaged manifest that does not. A
// leaf here is 2^18 = 262144 bytes, which must agree with the 18 given to the hashing and the
// layouts.
constexpr std::uint64_t kLeaf = std::uint64_t{1} << 18;

// Ranges are half-open, so {0, 2} means leaves 0 and 1. The result is dereferenced unchecked, so
// pass only ranges that from_ranges accepts.
IndexSet set(std::vector<IndexSet::Range> r) { return *IndexSet::from_ranges(std::move(r)); }

// One offered file: its content, root, and the manifest stored for it.
struct Offered {
  std::vector<std::uint8_t> content;
  Hash root;
  // Can be empty, so the table test looks before it stores one.
  std::vector<std::uint8_t> manifest;
};

// Hashes a real file instead of building the tree by hand, so root and manifest come from the code
// a sender would use. It throws on failure because gtest's ASSERT macros work only in functions
// returning void.
Offered offered(std::uint64_t size, const TempDir& scratch) {
  Offered o;
  o.content.resize(size);
  testing::fill_pattern(o.content, 0, size);
  const auto src = scratch / "source";
  testing::write_file(src, o.content);
  auto h = files::hash_file(src, 18);
  if (!h) throw std::runtime_error(h.error().text());
  o.root = h->root;
  o.manifest = h->manifest;
  // The scratch folder is also the save folder of the recovery, so the source must not stay behind
  // in it.
  fs::remove(src);
  return o;
}

// The part file holding the given leaves of the content and zeros elsewhere, at `length`.
void write_part(const fs::path& p, const Offered& o, const IndexSet& leaves, std::uint64_t length) {
  std::vector<std::uint8_t> bytes(length, 0);
  for (const auto& [s, e] : leaves.ranges()) {
    // Three bounds apply: the end of the range, the length of the part and the end of the content.
    // With 525288 bytes of content, leaves {0, 3} and length 262644, the copy covers leaf 0 and
    // the first 500 bytes of leaf 1. At full length the range would end at 786432, and the content
    // size stops it at 525288.
    for (auto at = s * kLeaf; at < std::min(e * kLeaf, std::min<std::uint64_t>(length, o.content.size())); ++at) {
      bytes[at] = o.content[at];
    }
  }
  testing::write_file(p, bytes);
}

// Rows fill this by position and leave off trailing fields, so a new field belongs at the end with
// a default; anywhere else it shifts the values of the rows.
struct Case {
  const char* name;
  std::uint64_t size;
  bool store_manifest = true;
  // What the stored state says.
  IndexSet verified;
  // Leaves that may have bytes on disk without being recorded as verified. In each row this set
  // covers the verified one.
  IndexSet reserved;
  // The final name a save was under way to when the crash came; nullopt when no save had begun.
  std::optional<std::string> saving_as;
  // What lies on disk before recovery (the save folder, the part path, the content).
  std::function<void(const fs::path& dir, const fs::path& part, const Offered&)> disk;
  // The outcome.
  IndexSet want_verified;
  IndexSet want_reserved;
  std::optional<std::string> want_saved;
  // Tells whether recovery reports a change to the part state. It is false for the saved rows too,
  // although one of them loses its part name.
  bool want_part_changed = false;
  bool want_part = true;  // a part file of the full size remains
  bool want_manifest = true;
};

TEST(RecoverFile, RepairsAndReadsBackWhatTheCrashLeft) {
  const std::uint64_t three = 2 * kLeaf + 1000;  // three leaves, the last a short one
  // The truncated row, traced: 525288 / 2 = 262644 bytes remain, which is leaf 0 whole and 500
  // bytes of leaf 1. Of the stored verified leaves 0 and 1 only leaf 0 still matches its hash, so
  // verified shrinks to {0, 1}, reserved stays {0, 3}, and the file is back at 525288 bytes.
  const std::vector<Case> cases = {
      {"part file deleted: re-created and fetched from scratch", three, true, set({{0, 2}}), set({{0, 3}}),
       std::nullopt, [](auto&, auto&, auto&) {}, IndexSet{}, IndexSet{}, std::nullopt, true},
      {"truncated to half: extended; only verified leaves still intact stay", three, true, set({{0, 2}}),
       set({{0, 3}}), std::nullopt,
       [three](auto&, auto& part, auto& o) { write_part(part, o, set({{0, 3}}), three / 2); }, set({{0, 1}}),
       set({{0, 3}}), std::nullopt, true},
      {"reserved leaves fully written become verified; a torn one stays missing", three, true, IndexSet{},
       set({{0, 3}}), std::nullopt,
       [three](auto&, auto& part, auto& o) {
         write_part(part, o, set({{0, 2}}), three);
         // Leaf 2 half written.
         auto bytes = testing::read_file(part);
         // Copies 500 of the 1000 bytes of the last leaf and leaves the rest zero. The file keeps
         // its full size, so only hashing the leaf can show that it is torn.
         std::copy(o.content.begin() + 2 * kLeaf, o.content.begin() + 2 * kLeaf + 500, bytes.begin() + 2 * kLeaf);
         testing::write_file(part, bytes);
       },
       set({{0, 2}}), set({{0, 3}}), std::nullopt, true},
      {"verified leaves of a part of the right size are trusted without reading", three, true, set({{0, 2}}),
       set({{0, 2}}), std::nullopt, [three](auto&, auto& part, auto& o) { write_part(part, o, IndexSet{}, three); },
       set({{0, 2}}), set({{0, 2}}), std::nullopt, false},
      {"without a stored manifest reserved leaves are not read", three, false, IndexSet{}, set({{0, 3}}),
       std::nullopt, [three](auto&, auto& part, auto& o) { write_part(part, o, set({{0, 3}}), three); }, IndexSet{},
       set({{0, 3}}), std::nullopt, false, true, false},
      {"a single written leaf is checked against the root", 1000, false, IndexSet{}, set({{0, 1}}), std::nullopt,
       [](auto&, auto& part, auto& o) { write_part(part, o, set({{0, 1}}), 1000); }, set({{0, 1}}), set({{0, 1}}),
       std::nullopt, true, true, false},
      {"saving_as with the final file intact and the part gone: saved", three, true, set({{0, 3}}), set({{0, 3}}),
       std::string("done.bin"), [](auto& dir, auto&, auto& o) { testing::write_file(dir / "done.bin", o.content); },
       set({{0, 3}}), set({{0, 3}}), std::string("done.bin"), false, false, false},
      {"saving_as with a shorter final file: left alone, part re-created", three, true, set({{0, 3}}),
       set({{0, 3}}), std::string("done.bin"),
       [](auto& dir, auto&, auto& o) {
         // Only 262144 of the 525288 bytes, so the final file cannot be the finished one.
         testing::write_file(dir / "done.bin", std::span(o.content).first(kLeaf));
       },
       IndexSet{}, IndexSet{}, std::nullopt, true},
      {"saving_as with a final file of other content: left alone, part re-created", three, true, set({{0, 3}}),
       set({{0, 3}}), std::string("done.bin"),
       [](auto& dir, auto&, auto& o) {
         auto other = o.content;
         // One flipped bit in leaf 0 keeps the size right, so only the content tells this file
         // from the real one.
         other[5] ^= 1;
         testing::write_file(dir / "done.bin", other);
       },
       IndexSet{}, IndexSet{}, std::nullopt, true},
      {"saving_as with the part and final name one file: part name removed, saved", three, true, set({{0, 3}}),
       set({{0, 3}}), std::string("done.bin"),
       [](auto& dir, auto& part, auto& o) {
         testing::write_file(part, o.content);
         // Both names now lead to the same data, as after a crash between linking the final name
         // and removing the part name. Dropping the part name loses nothing.
         fs::create_hard_link(part, dir / "done.bin");
       },
       set({{0, 3}}), set({{0, 3}}), std::string("done.bin"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and store for each row, so no row sees what an earlier one left.
    TempDir dir;
    const auto o = offered(c.size, dir);
    store::MemoryStore store;
    const TransferId id{};
    // The 1000-byte row stores no manifest and still gets its leaf verified: with a single leaf
    // the root is enough to check it.
    if (c.store_manifest && !o.manifest.empty()) {
      ASSERT_TRUE(store.save_manifest(id, 0, o.manifest));
    }
    PullFile pf("a.bin", *LeafLayout::make(c.size, 18), o.root);
    const auto part = files::part_path(dir.path(), "a.bin");
    c.disk(dir.path(), part, o);
    // Read before the recovery so the bytes can be compared afterwards; stays empty when the row
    // has no final file.
    const auto before_final = c.saving_as && fs::exists(dir / *c.saving_as)
                                  ? testing::read_file(dir / *c.saving_as)
                                  : std::vector<std::uint8_t>{};

    auto r = recover_file(store, id, 0, dir.path(), pf, c.verified, c.reserved, c.saving_as);
    ASSERT_TRUE(r) << r.error().text();
    // The row about trusted leaves has only zeros on disk and still wants {0, 2}, so it fails if
    // recovery starts to re-read verified leaves in a part of the right size.
    EXPECT_EQ(r->verified, c.want_verified) << r->verified.debug();
    EXPECT_EQ(r->reserved, c.want_reserved) << r->reserved.debug();
    EXPECT_EQ(r->saved, c.want_saved);
    EXPECT_EQ(r->part_changed, c.want_part_changed);
    EXPECT_EQ(static_cast<bool>(r->manifest), c.want_manifest);
    EXPECT_EQ(fs::exists(part), c.want_part);
    if (c.want_part) {
      EXPECT_EQ(fs::file_size(part), c.size);
    }
    if (c.saving_as && fs::exists(dir / *c.saving_as)) {
      EXPECT_EQ(testing::read_file(dir / *c.saving_as), before_final) << "the final file is never changed";
    }
  }
}

// Each call gets the same reserved leaves and one thing wrong, so the outcome can be put down to
// that one thing.
TEST(RecoverFile, FailuresThatDecideEndTheRecovery) {
  TempDir dir;
  const auto o = offered(2 * kLeaf, dir);
  PullFile pf("a.bin", *LeafLayout::make(2 * kLeaf, 18), o.root);
  const auto part = files::part_path(dir.path(), "a.bin");
  // Both leaves are correct on disk. With a usable manifest they would become verified, which
  // gives the empty set in the last case its meaning.
  write_part(part, o, set({{0, 2}}), 2 * kLeaf);

  store::MemoryStore ok;
  ASSERT_TRUE(ok.save_manifest(TransferId{}, 0, o.manifest));

  // A part path under a regular file: its status fails with something other than not found.
  PullFile under("plain/a.bin", *LeafLayout::make(2 * kLeaf, 18), o.root);
  testing::write_file(dir / "plain", "x");
  auto r = recover_file(ok, TransferId{}, 0, dir.path(), under, IndexSet{}, set({{0, 2}}), std::nullopt);
  ASSERT_FALSE(r);
  // A missing part file is repaired by creating it again, so this error must stay distinct from
  // NotFound or recovery would take it for that case.
  EXPECT_NE(r.error().kind, IoKind::NotFound);

  // A manifest that cannot be read.
  testing::ProbeStore probe;
  probe.fail("manifest", store::StoreError::other("disk gone"));
  auto m = recover_file(probe, TransferId{}, 0, dir.path(), pf, IndexSet{}, set({{0, 2}}), std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "transfer store: disk gone");

  // A manifest that does not merge to the root counts as none: nothing is read.
  auto wrong = o.manifest;
  // Changes a copy, so the manifest saved in the first store stays good.
  wrong[0] ^= 1;
  store::MemoryStore damaged;
  ASSERT_TRUE(damaged.save_manifest(TransferId{}, 0, wrong));
  auto d = recover_file(damaged, TransferId{}, 0, dir.path(), pf, IndexSet{}, set({{0, 2}}), std::nullopt);
  // Unlike a manifest that fails to load, a bad one is no error: the recovery succeeds, reports no
  // manifest and leaves the leaves unverified.
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->verified.empty());
  EXPECT_FALSE(d->manifest);
}

}  // namespace receive_recover_test
}  // namespace kivo::engine::receive
