// The held download worker over the in-memory hold server: pieces cut at segment
// boundaries and fetched as one ranged request each, bodies split anywhere, a body that
// ends early, a damaged leaf counted to its fourth failure, a write that fails on a full
// disk, hold errors as the download reports them, and a window that shrinks under
// running workers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "kivo-core/engine/hold/hold_recv.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/task.hpp"
#include "testing/async_support.hpp"
#include "testing/held_pull_rig.hpp"
#include "testing/random_bytes.hpp"
#include "testing/started_engine.hpp"

namespace kivo::engine::hold_recv {
namespace hold_recv_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using peer::LeafRange;
using testing::HeldFile;
using testing::HeldPullRig;
using testing::HoldOp;

// Checks a download worker by what it leaves behind: the ranged requests logged by the server, the
// leaves recorded as verified, and the ranges and failure counts in the shared state. The first
// two tests compare plain functions with tables. The others build a rig with rig(), set up faults
// or limits, call start_pull with a window and a batch size in leaves, and then run worker
// coroutines. Faults go in before a worker runs, because the worker may ask for a whole batch with
// its first request.
constexpr std::uint64_t kLeaf = 1u << 18;
// A stored leaf is its bytes followed by a 16-byte tag, 262,160 bytes in full. Leaf k of a segment
// therefore starts at k * kStride, and a last leaf of 1000 bytes takes 1016.
constexpr std::uint64_t kStride = kLeaf + 16;

// The single file has index 0, so a range such as {0, 1, 4} in these tests means leaves 1 to 3 of
// it, with the end left out.
std::vector<HeldFile> one_file(std::uint64_t size, std::uint64_t seed = 1) {
  return {HeldFile{"f.bin", testing::random_bytes(size, seed)}};
}

class HoldRecvTest : public testing::RuntimeFixture {
 protected:
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(rt, std::move(a));
  }
  // A second call in the same test destroys the earlier rig first, so a loop gets a fresh server,
  // call log and queue for each case. Nothing taken by pointer or reference from the old rig may
  // be used after that. Start is run to its end here because tests read r.parked straight away.
  HeldPullRig& rig(std::vector<HeldFile> files) {
    rig_.emplace(rt, std::move(files));
    run(rig_->start());
    return *rig_;
  }
  std::optional<HeldPullRig> rig_;
};

// A piece reads segment, file, first leaf, end leaf, with 16 leaves to a segment. Leaves 14 to 18
// cross the boundary at 16, so they become 14-16 in segment 0 and 16-18 in segment 1.
TEST(HoldRecvPieces, RangesAreCutAtSegmentBoundariesInOrder) {
  struct Case {
    std::vector<LeafRange> ranges;
    std::vector<Piece> pieces;
  };
  // Leaves 30 to 50 touch three segments, as 30 / 16 = 1 and 49 / 16 = 3. The fourth case lists
  // file 1 before file 0 and expects that order back, so the ranges must not be sorted by file.
  const std::vector<Case> cases = {
      {{{0, 14, 18}}, {{0, 0, 14, 16}, {1, 0, 16, 18}}},
      {{{2, 0, 16}}, {{0, 2, 0, 16}}},
      {{{1, 30, 50}}, {{1, 1, 30, 32}, {2, 1, 32, 48}, {3, 1, 48, 50}}},
      {{{1, 5, 6}, {0, 15, 17}}, {{0, 1, 5, 6}, {0, 0, 15, 16}, {1, 0, 16, 17}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_pieces(c.ranges), c.pieces);
}

TEST(HoldRecvErrors, HoldErrorsBecomeTheDownloadsErrors) {
  struct Case {
    HoldError error;
    TransferError::Kind kind;
    std::string text;
  };
  // Five different errors end as HoldGone with one fixed text, and the details "busy" and "no" are
  // dropped. An unreachable server keeps its detail, because it is reported as a connection error
  // instead.
  const std::vector<Case> cases = {
      {HoldError::unreachable("the download ended early"), TransferError::Kind::Net,
       "connection: connection lost: the download ended early"},
      {HoldError::expired(), TransferError::Kind::HoldExpired, "the held copy expired"},
      {HoldError::gone(), TransferError::Kind::HoldGone, "the held copy is gone"},
      {HoldError::quota_exceeded(), TransferError::Kind::HoldGone, "the held copy is gone"},
      {HoldError::not_contact(), TransferError::Kind::HoldGone, "the held copy is gone"},
      {HoldError::conflict("busy"), TransferError::Kind::HoldGone, "the held copy is gone"},
      {HoldError::refused("no"), TransferError::Kind::HoldGone, "the held copy is gone"},
  };
  for (const auto& c : cases) {
    const auto e = from_hold(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST_F(HoldRecvTest, EachPieceIsOneRangedRequestAndEveryLeafIsVerifiedAndWritten) {
  // 18 leaves (the last short), one short leaf, and an empty file.
  auto& r = rig({{"a.bin", testing::random_bytes(18 * kLeaf - 100, 1)},
                 {"b.bin", testing::random_bytes(1000, 2)},
                 {"c.bin", {}}});
  r.start_pull(1, 6);
  auto ended = run(r.worker(0));
  ASSERT_TRUE(ended) << ended.error().text();
  // A worker that runs out of work returns its own lane number, which the window test uses as
  // well.
  EXPECT_EQ(*ended, 0u);
  EXPECT_EQ(r.verified_counts(), (std::vector<std::uint64_t>{18, 1, 0}));
  EXPECT_TRUE(r.verified_leaves_match());
  // Polled, so that the test does not depend on all_done turning true before the worker returns.
  run(testing::eventually([&] { return r.shared->all_done(); }));

  // Batches of 6 leaves: 0-6, 6-12, 12-18 (two pieces: 12-16, 16-18), then file b.
  struct Want {
    std::uint64_t segment, start, end;
  };
  // The batch 12-18 crosses leaf 16 and so needs two requests, the second starting at offset 0 of
  // segment 1. That one ends after a full leaf and the last leaf of kLeaf - 100 bytes with its
  // tag. The empty file has no leaves and causes no request.
  const std::vector<Want> want = {{0, 0, 6 * kStride},
                                  {0, 6 * kStride, 12 * kStride},
                                  {0, 12 * kStride, 16 * kStride},
                                  {1, 0, kStride + (kLeaf - 100) + 16},
                                  {0, 0, 1016}};
  const auto calls = r.server->calls(HoldOp::GetSegment);
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].index, want[i].segment) << i;
    EXPECT_EQ(calls[i].start, want[i].start) << i;
    EXPECT_EQ(calls[i].end, want[i].end) << i;
    EXPECT_EQ(*calls[i].hold, r.parked[i < 4 ? 0 : 1].hold) << i;
  }
  const auto s = r.sample->take();
  // Four batches are counted although five requests were made, since the two pieces of batch 12-18
  // belong together. The bytes are file bytes without tags: 4,718,592 - 100 + 1000 = 4,719,492.
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.bytes, 18 * kLeaf - 100 + 1000);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.slow, 0u);
  EXPECT_EQ(r.shared->snapshot().held_bytes, 18 * kLeaf - 100 + 1000);
}

TEST_F(HoldRecvTest, BodiesSplitAnywhereYieldTheSameLeaves) {
  // A first piece of 1,048,576 bytes holds three stored leaves and all but the last 64 bytes of
  // the fourth, so even large pieces leave a remainder to carry over. An empty piece must not be
  // taken for the end of the body.
  const std::vector<std::vector<std::size_t>> patterns = {
      {1 << 20},               // whole leaves and more per piece
      {7, 0, 262160},          // a leaf's bytes and a tag split, empty pieces between
      {0, 100000, 3, 0, 0},    // tiny and empty pieces
      {kStride, kStride / 2},  // pieces that end on and between leaves
  };
  for (const auto& p : patterns) {
    // The patterns have different lengths (1, 3, 5 and 2), so the length is enough to tell which
    // one failed.
    SCOPED_TRACE(p.size());
    auto& r = rig(one_file(5 * kLeaf - 9, 5));
    r.server->set_piece_sizes(p);
    // A batch of 16 covers the five leaves, which is why a single request is expected below
    // whatever the split.
    r.start_pull(1, 16);
    auto ended = run(r.worker(0));
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(r.verified_counts(), (std::vector<std::uint64_t>{5}));
    EXPECT_TRUE(r.verified_leaves_match());
    EXPECT_EQ(r.server->count(HoldOp::GetSegment), 1u);
  }
}

TEST_F(HoldRecvTest, ABodyEndingAfterALeafAndAHalfKeepsTheFirstAndPutsTheRestBack) {
  auto& r = rig(one_file(4 * kLeaf, 6));
  // The body stops after 393,240 bytes. Leaf 0 is complete with its tag, while half of leaf 1
  // cannot be verified and has to be fetched again from its start.
  r.server->cut_next_body(kStride + kStride / 2);
  r.start_pull(1, 16);
  auto ended = run(r.worker(0));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "connection: connection lost: the download ended early");
  EXPECT_EQ(r.verified_counts(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(r.verified_leaves_match());
  const auto sched = r.shared->snapshot();
  ASSERT_EQ(sched.reserved_queue.ranges().size(), 1u);
  EXPECT_EQ(sched.reserved_queue.ranges()[0], (LeafRange{0, 1, 4}));
  // A lost connection is not a verification failure, so it does not bring leaf 1 nearer to the
  // limit of four.
  EXPECT_TRUE(sched.failures.empty());
  EXPECT_EQ(sched.windows, 0u);
  EXPECT_EQ(r.sample->take().count, 0u);  // the batch did not complete

  // Another worker takes the rest.
  auto again = run(r.worker(0));
  // The cut applied to one body, so this request for leaves 1 to 3 is served in full. It also
  // shows that the failed worker no longer holds the single place in the window.
  ASSERT_TRUE(again);
  EXPECT_EQ(r.verified_counts(), (std::vector<std::uint64_t>{4}));
}

TEST_F(HoldRecvTest, ADamagedLeafIsRequeuedUntilItsFourthFailureEndsTheWorker) {
  auto& r = rig(one_file(3 * kLeaf - 5, 7));
  auto segment = *r.server->segment_of(r.parked[0].hold, 0);
  // Flips one bit of the local copy. The server serves the damage once replace_segment has stored
  // the copy, and then on each later fetch too, so asking again cannot help.
  segment[kStride + 9] ^= 0x40;  // in leaf 1
  r.server->replace_segment(r.parked[0].hold, 0, std::move(segment));
  r.start_pull(1, 16);
  auto ended = run(r.worker(0));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, TransferError::Kind::VerificationFailed);
  EXPECT_EQ(ended.error().text(), "data failed verification repeatedly");
  // Leaves 0 and 2 came with the first request; leaf 1 was asked for three times more.
  EXPECT_EQ(r.verified_counts(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(r.verified_leaves_match());
  const auto calls = r.server->calls(HoldOp::GetSegment);
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    // The retries ask for leaf 1 alone, bytes 262,160 to 524,320. Leaf 2 arrived behind the
    // damaged leaf in the first body and was kept.
    EXPECT_EQ(calls[i].start, kStride);
    EXPECT_EQ(calls[i].end, 2 * kStride);
  }
}

TEST_F(HoldRecvTest, AWriteThatFailsPutsItsLeafAndTheRestBackWhileTheLeavesBeforeItCount) {
  // Leaf 1 of five is damaged; the space left (two leaves and a half) takes leaves 0 and
  // 2, and leaf 3 finds the disk full.
  auto& r = rig(one_file(5 * kLeaf, 10));
  auto segment = *r.server->segment_of(r.parked[0].hold, 0);
  segment[kStride + 3] ^= 0x01;
  r.server->replace_segment(r.parked[0].hold, 0, std::move(segment));
  // The budget is 655,360 bytes. Leaves 0 and 2 use 524,288 of it, and the 131,072 left are too
  // few for leaf 3. Damaged leaf 1 must not use up space, or leaf 2 would not fit.
  r.shared->space_budget = std::make_shared<std::atomic<std::int64_t>>(static_cast<std::int64_t>(5 * kLeaf / 2));
  r.start_pull(1, 16);
  auto ended = run(r.worker(0));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, TransferError::Kind::Storage);
  EXPECT_EQ(ended.error().text(), "local storage: no space left on device");
  const auto sched = r.shared->snapshot();
  EXPECT_EQ(sched.files[0].verified.ranges(), (std::vector<IndexSet::Range>{{0, 1}, {2, 3}}));
  EXPECT_TRUE(r.verified_leaves_match());
  // The leaves from the one not written come first, then the damaged leaf, counted once.
  EXPECT_EQ(sched.reserved_queue.ranges(), (std::deque<LeafRange>{{0, 3, 5}, {0, 1, 2}}));
  // The one entry is leaf 1 of file 0. Leaves 3 and 4 go back without a count, because a full disk
  // says nothing about their data.
  EXPECT_EQ(sched.failures, (std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t>{{{0, 1}, 1}}));
  // The refused write of leaf 3 leaves the budget as it was, at half a leaf.
  EXPECT_EQ(r.shared->space_budget->load(), static_cast<std::int64_t>(kLeaf / 2));
  EXPECT_EQ(r.sample->take().count, 0u);
}

TEST_F(HoldRecvTest, AFailedRequestOrBodyPutsTheLeavesBackAndEndsWithTheHoldsError) {
  struct Case {
    std::optional<HoldError> request;  // else the body fails after 100 bytes
    HoldError body = HoldError::unreachable("");
    std::string text;
  };
  // Where a request error is given, the body error is not read, so {} stands in its place.
  const std::vector<Case> cases = {
      {HoldError::expired(), {}, "the held copy expired"},
      {HoldError::gone(), {}, "the held copy is gone"},
      {HoldError::unreachable("timed out"), {}, "connection: connection lost: timed out"},
      {std::nullopt, HoldError::unreachable("stalled"), "connection: connection lost: stalled"},
      {std::nullopt, HoldError::refused("no"), "the held copy is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto& r = rig(one_file(20 * kLeaf, 8));
    if (c.request) {
      r.server->fail_next(HoldOp::GetSegment, *c.request);
    } else {
      // 100 bytes are less than one stored leaf, so the body fails before anything can be
      // verified.
      r.server->cut_next_body(100, c.body);
    }
    r.start_pull(1, 16);
    auto ended = run(r.worker(0));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), c.text);
    EXPECT_EQ(r.verified_counts(), (std::vector<std::uint64_t>{0}));
    const auto q = r.shared->snapshot().reserved_queue;
    EXPECT_EQ(q.leaves(), 20u);
    // The batch took 16 of the 20 leaves. They return to the front of the queue, ahead of the four
    // that were not handed out.
    EXPECT_EQ(q.ranges().front(), (LeafRange{0, 0, 16}));
  }
}

// Wraps a worker so that its result arrives together with its lane. The parameters are taken by
// value because the coroutine is spawned and runs on after the loop step that made it.
awaitable<void> report(awaitable<TransferResult<std::uint64_t>> w, std::uint64_t lane,
                       async::Sender<std::pair<std::uint64_t, TransferResult<std::uint64_t>>> to) {
  auto r = co_await std::move(w);
  (void)to.send({lane, std::move(r)});
}

TEST_F(HoldRecvTest, AWindowShrinkingFromFourToTwoEndsLanesTwoAndThreeWithoutLosingALeaf) {
  auto& r = rig(one_file(40 * kLeaf - 3, 9));
  // The delay keeps the lanes busy long enough for the plan to change while leaves are still
  // waiting. With four lanes and one leaf per request, 40 leaves take about ten rounds.
  r.server->delay(HoldOp::GetSegment, 10ms);
  r.start_pull(4, 1);
  auto [tx, rx] = async::channel<std::pair<std::uint64_t, TransferResult<std::uint64_t>>>();
  for (std::uint64_t lane = 0; lane < 4; ++lane) async::spawn(rt.executor(), report(r.worker(lane), lane, tx));
  run(testing::eventually([&] { return r.verified_counts()[0] >= 6; }));
  // The first argument is the new window. Lanes 2 and 3 now lie outside it, but they finish the
  // leaf they hold before they stop.
  r.shared->set_plan(2, 1, 1);

  std::vector<std::uint64_t> order;
  for (int i = 0; i < 4; ++i) {
    auto got = run(rx.recv());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->second) << got->second.error().text();
    EXPECT_EQ(*got->second, got->first);
    order.push_back(got->first);
  }
  // The upper lanes end first, at their next batch; the lower two take every leaf left.
  EXPECT_TRUE((order[0] >= 2 && order[1] >= 2)) << order[0] << " " << order[1];
  EXPECT_EQ(r.verified_counts(), (std::vector<std::uint64_t>{40}));
  EXPECT_TRUE(r.verified_leaves_match());
  // One request per leaf: no leaf was dropped by a lane that stopped, and none was fetched twice.
  EXPECT_EQ(r.server->count(HoldOp::GetSegment), 40u);
  EXPECT_LE(r.server->max_in_flight(HoldOp::GetSegment), 4u);
}

}  // namespace hold_recv_test
}  // namespace kivo::engine::hold_recv
