// The pull scheduler: building its state from a stored one, the reserved and fresh
// queues, cutting request windows, requeueing with failure counts, taking leaves in and
// handing complete files to the finisher.

#include <gtest/gtest.h>

#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine::receive {
namespace pull_sched_test {

constexpr std::uint64_t kLeaf = std::uint64_t{1} << 18;

peer::FileEntry entry(std::uint64_t size) {
  peer::FileEntry e;
  e.name = "f";
  e.size = size;
  e.leaf_log2 = 18;
  return e;
}

struct Built {
  std::vector<peer::FileEntry> entries;
  std::vector<std::string> names;
  std::shared_ptr<Shared> shared;
  std::optional<async::Receiver<std::uint32_t>> finisher;
};

Built build(std::vector<std::uint64_t> sizes, const store::IncomingState* state = nullptr,
            std::filesystem::path dir = "/nonexistent", std::optional<Hash> root = std::nullopt) {
  Built b;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    b.entries.push_back(entry(sizes[i]));
    if (root) b.entries.back().root = *root;
    b.names.push_back("n" + std::to_string(i));
  }
  ShareInput in{TransferId{}, dir, &b.entries, &b.names, state, nullptr};
  auto r = share(in);
  if (!r) throw std::runtime_error(r.error().text());
  b.shared = r->shared;
  b.finisher.emplace(std::move(r->finisher));
  return b;
}

// A stored state with every file's leaves reserved, as after a stored reservation.
store::IncomingState all_reserved(const std::vector<std::uint64_t>& sizes) {
  store::IncomingState st;
  for (const auto size : sizes) {
    store::IncomingFileState f;
    f.reserved = IndexSet::full(LeafLayout::make(size, 18)->leaf_count());
    st.files.push_back(std::move(f));
  }
  return st;
}

// A stored state reserving the given leaves of the first file.
store::IncomingState reserving(std::vector<IndexSet::Range> ranges) {
  store::IncomingState st;
  st.files.resize(1);
  st.files[0].reserved = *IndexSet::from_ranges(ranges);
  return st;
}

std::vector<std::uint32_t> drain(async::Receiver<std::uint32_t>& rx) {
  std::vector<std::uint32_t> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

TEST(PullShare, StoredRangesAreClippedAndNamesMustCoverTheOffer) {
  store::IncomingState st;
  st.files.resize(2);
  st.files[0].verified = *IndexSet::from_ranges({{0, 2}, {3, 9}, {20, 30}});  // 4 leaves
  st.files[0].reserved = *IndexSet::from_ranges({{0, 100}});
  st.files[1].saved = "done.bin";
  auto b = build({4 * kLeaf, 3 * kLeaf}, &st);
  {
    const Sched sched = b.shared->snapshot();
    const auto& f0 = sched.files[0];
    EXPECT_EQ(f0.verified, *IndexSet::from_ranges({{0, 2}, {3, 4}}));
    EXPECT_EQ(f0.reserved, IndexSet::full(4));
    EXPECT_EQ(f0.missing, 1u);
    EXPECT_EQ(sched.files[1].verified, IndexSet::full(3));
    EXPECT_EQ(sched.files[1].missing, 0u);
  }
  EXPECT_EQ(b.shared->total_bytes, 7 * kLeaf);

  std::vector<peer::FileEntry> entries{entry(1), entry(2)};
  std::vector<std::string> names{"only-one"};
  ShareInput in{TransferId{}, "/x", &entries, &names, nullptr, nullptr};
  auto r = share(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "protocol violation: names do not match the offer");

  auto bad = entry(10);
  bad.leaf_log2 = 30;
  std::vector<peer::FileEntry> bad_entries{bad};
  std::vector<std::string> one{"a"};
  EXPECT_FALSE(share(ShareInput{TransferId{}, "/x", &bad_entries, &one, nullptr, nullptr}));
}

TEST(PullSched, StartSplitsReservedFromFreshAndWaitsForReservation) {
  store::IncomingState st;
  st.files.resize(1);
  st.files[0].verified = *IndexSet::from_ranges({{1, 2}});
  st.files[0].reserved = *IndexSet::from_ranges({{0, 4}});
  auto b = build({8 * kLeaf}, &st);
  auto& s = *b.shared;
  EXPECT_EQ(s.start_pull(1, 64, 1), 7u);
  {
    const Sched sched = s.snapshot();
    EXPECT_EQ(sched.reserved_queue.leaves(), 3u);  // 0, 2, 3
    EXPECT_EQ(sched.fresh_queue.leaves(), 4u);     // 4..8
  }
  auto n = s.next(0);
  ASSERT_EQ(n.kind, Next::Kind::Window);
  EXPECT_EQ(n.window, (std::vector<LeafRange>{{0, 0, 1}, {0, 2, 4}}));
  // Only fresh leaves remain: lanes wait until the persister reserves them.
  EXPECT_EQ(s.next(0).kind, Next::Kind::Wait);
  EXPECT_TRUE(s.wants_persist());
  EXPECT_EQ(s.lanes_wanted(), 1u);
}

TEST(PullSched, WindowsKeepToTheirBounds) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sizes;
    std::uint64_t window;
    std::vector<LeafRange> expect;
  };
  std::vector<LeafRange> small;
  for (std::uint32_t i = 0; i < 64; ++i) small.push_back({i, 0, 1});
  const std::vector<Case> cases = {
      {"four full leaves", {10 * kLeaf}, 4, {{0, 0, 4}}},
      {"window 0 counts as 1", {10 * kLeaf}, 0, {{0, 0, 1}}},
      {"the first leaf always fits", {10 * kLeaf}, 1, {{0, 0, 1}}},
      {"small files share a window, 64 leaves at most", std::vector<std::uint64_t>(70, 4096), 4, small},
      {"small and large by bytes", {4096, 4096, 4 * kLeaf}, 2, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}},
  };
  for (const auto& c : cases) {
    const auto st = all_reserved(c.sizes);
    auto b = build(c.sizes, &st);
    b.shared->start_pull(1, c.window, 1);
    auto n = b.shared->next(0);
    ASSERT_EQ(n.kind, Next::Kind::Window) << c.what;
    EXPECT_EQ(n.window, c.expect) << c.what;
  }
}

TEST(PullSched, SurplusLanesCloseAndAnEmptyQueueIsDone) {
  const auto st = all_reserved({2 * kLeaf});
  auto b = build({2 * kLeaf}, &st);
  auto& s = *b.shared;
  s.start_pull(2, 1, 1);
  EXPECT_EQ(s.next(2).kind, Next::Kind::Close);
  s.set_plan(0, 1, 1);
  EXPECT_EQ(s.next(1).kind, Next::Kind::Close);
  EXPECT_EQ(s.next(0).kind, Next::Kind::Window);  // lanes 0 counts as one lane
  EXPECT_EQ(s.next(0).kind, Next::Kind::Window);
  EXPECT_EQ(s.next(0).kind, Next::Kind::Wait);  // two windows still out
  s.batch_done();
  s.batch_done();
  s.batch_done();  // never below zero
  EXPECT_EQ(s.next(0).kind, Next::Kind::Done);
}

TEST(PullSched, RequeueCountsFailuresAndPicksTheQueue) {
  const auto st = reserving({{0, 2}});
  auto b = build({4 * kLeaf}, &st);
  auto& s = *b.shared;
  s.start_pull(1, 1, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.requeue(0, {1})) << i;
  auto fourth = s.requeue(0, {1});
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), TransferError::verification_failed());

  ASSERT_TRUE(s.requeue(0, {3}));  // outside the reserved set: front of the fresh queue
  const Sched sched = s.snapshot();
  EXPECT_EQ(sched.reserved_queue.ranges().back(), (LeafRange{0, 1, 2}));
  EXPECT_EQ(sched.fresh_queue.ranges().front(), (LeafRange{0, 3, 4}));
}

TEST(PullSched, RequeueQuietKeepsOrderAndIsDroppedAfterTheEnd) {
  const auto st = reserving({{0, 4}});
  auto b = build({8 * kLeaf}, &st);
  auto& s = *b.shared;
  s.start_pull(1, 4, 1);
  auto w = s.next(0);
  ASSERT_EQ(w.window, (std::vector<LeafRange>{{0, 0, 4}}));
  s.requeue_quiet({{0, 1, 2}, {0, 2, 4}, {0, 3, 6}});
  {
    const Sched sched = s.snapshot();
    EXPECT_EQ(sched.reserved_queue.ranges(), (std::deque<LeafRange>{{0, 1, 2}, {0, 2, 4}}));
    EXPECT_EQ(sched.fresh_queue.ranges().front(), (LeafRange{0, 3, 6}));
    EXPECT_EQ(sched.failures.size(), 0u);
  }
  s.end_pull();
  s.requeue_quiet({{0, 0, 1}});
  const Sched sched = s.snapshot();
  EXPECT_TRUE(sched.reserved_queue.empty());
  EXPECT_TRUE(sched.fresh_queue.empty());
}

TEST(PullSched, CompleteFilesGoToTheFinisherOnce) {
  // An empty file, a one-leaf file, a two-leaf file without a manifest.
  const auto st = all_reserved({0, 1000, 2 * kLeaf});
  auto b = build({0, 1000, 2 * kLeaf}, &st);
  auto& s = *b.shared;
  s.start_pull(1, 1, 1);
  EXPECT_EQ(drain(*b.finisher), (std::vector<std::uint32_t>{0}));

  s.leaf_ok(1, 0, 1000, 600);
  s.leaf_ok(1, 0, 1000, 600);  // a duplicate counts once
  EXPECT_EQ(drain(*b.finisher), (std::vector<std::uint32_t>{1}));
  {
    const Sched sched = s.snapshot();
    EXPECT_EQ(sched.raw_bytes, 1000u);
    EXPECT_EQ(sched.wire_bytes, 600u);
    EXPECT_EQ(sched.unsaved_bytes, 1000u);
    EXPECT_TRUE(sched.dirty);
  }
  // A completed file is handed over as its last leaf arrives; queue_complete waits for
  // the manifest of a file it finds complete otherwise.
  s.leaf_ok(2, 0, kLeaf, kLeaf);
  s.leaf_ok(2, 1, kLeaf, kLeaf);
  EXPECT_EQ(drain(*b.finisher), (std::vector<std::uint32_t>{2}));
  ASSERT_TRUE(s.reopen(2, {1}));
  s.queue_complete();
  EXPECT_TRUE(drain(*b.finisher).empty());
  {
    const Sched sched = s.snapshot();
    EXPECT_EQ(sched.files[2].verified, *IndexSet::from_ranges({{0, 1}}));
    EXPECT_EQ(sched.reserved_queue.ranges().back(), (LeafRange{2, 1, 2}));
  }
  EXPECT_FALSE(s.all_done());
}

TEST(PullSched, AFileWhoseNamesKeepBeingTakenFailsAfterBoundedRefusals) {
  const auto st = all_reserved({1000, 1000});
  auto b = build({1000, 1000}, &st);
  auto& s = *b.shared;
  s.start_pull(1, 1, 1);
  s.leaf_ok(0, 0, 1000, 1000);
  s.leaf_ok(1, 0, 1000, 1000);
  s.saving_as({0, 1}, {"a", "b"});
  const auto first = s.files_moved({0, 1}, {"a", "b"}, {true, false});
  EXPECT_EQ(first.saved, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(first.retry, (std::vector<std::uint32_t>{1}));
  for (std::uint32_t k = 2; k < kNameRefusals; ++k) {
    SCOPED_TRACE(k);
    s.saving_as({1}, {"b"});
    const auto r = s.files_moved({1}, {"b"}, {false});
    EXPECT_EQ(r.retry, (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(r.failed.empty());
  }
  s.saving_as({1}, {"b"});
  const auto last = s.files_moved({1}, {"b"}, {false});
  EXPECT_TRUE(last.retry.empty());
  EXPECT_EQ(last.failed, (std::vector<std::uint32_t>{1}));
  s.finished({0});
  EXPECT_TRUE(s.all_done());
  EXPECT_EQ(s.first_failure(), ErrorCode::Internal);
  EXPECT_EQ(s.first_failure_here(), ErrorCode::Internal);
  EXPECT_EQ(s.snapshot().files[0].saved, "a");
}

TEST(PullSched, TakeWindowCutsARangeAtTheBudget) {
  auto b = build({10 * kLeaf, 1000});
  LeafQueue q = LeafQueue::from_ranges({{0, 2, 10}, {1, 0, 1}, {0, 5, 5}});
  EXPECT_EQ(q.leaves(), 9u);
  auto w = q.take_window(b.shared->files, 3 * kLeaf - 1);
  EXPECT_EQ(w, (std::vector<LeafRange>{{0, 2, 5}}));
  EXPECT_EQ(q.leaves(), 6u);
  EXPECT_EQ(q.ranges().front(), (LeafRange{0, 5, 10}));
  EXPECT_TRUE(q.take_window(b.shared->files, 0).empty());
  auto rest = q.take_window(b.shared->files, 100 * kLeaf);
  EXPECT_EQ(rest, (std::vector<LeafRange>{{0, 5, 10}, {1, 0, 1}}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.leaves(), 0u);
}

TEST(PullSched, SpaceNeededCountsUnverifiedBytesUpToTheBudget) {
  store::IncomingState st;
  st.files.resize(2);
  st.files[0].verified = *IndexSet::from_ranges({{0, 1}, {2, 3}});  // the last leaf is short
  st.files[1].failed = ErrorCode::Cancelled;
  auto b = build({2 * kLeaf + 100, 5 * kLeaf}, &st);
  EXPECT_EQ(b.shared->space_needed(), kLeaf);
}

TEST(PullSched, LeavesAreWrittenOnlyWhenTheyVerifyAndFit) {
  testing::TempDir dir;
  std::vector<std::uint8_t> leaf(1000, 0x5A);
  // One-leaf files check against their root.
  auto b = build({1000, 1000}, nullptr, dir.path(), blake3::hash(leaf));
  auto& s = *b.shared;
  ASSERT_TRUE(files::create_part(dir.path(), "n0", 1000));

  auto wrong = leaf;
  wrong[3] ^= 1;
  EXPECT_EQ(s.verify_and_write(0, 0, wrong), false);
  EXPECT_EQ(s.verify_and_write(0, 0, leaf), true);

  // No part file for file 1: a storage error, not a mismatch.
  auto missing = s.verify_and_write(1, 0, leaf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TransferError::Kind::Storage);

  s.space_budget = std::make_shared<std::atomic<std::int64_t>>(999);
  auto full = s.verify_and_write(0, 0, leaf);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), ErrorCode::StorageFull);
  EXPECT_EQ(s.space_budget->load(), 999);
  s.space_budget->store(1000);
  EXPECT_EQ(s.verify_and_write(0, 0, leaf), true);
  EXPECT_EQ(s.space_budget->load(), 0);
}

}  // namespace pull_sched_test
}  // namespace kivo::engine::receive
