/*
 * Checks the outbox rules in two layers, with no file behind either. The first tests call push,
 * expire, due and next_due on a bare Inner and look at its document and dirty flag. The later ones
 * put a whole ReportQueue on a scripted sink and compare the result of each step: whether a send
 * was tried, and when the next one is due. Time is passed in as an argument, so waits of hours
 * cost nothing.
 */
#include "kivo-core/link/reports/report_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivo-core/link/reports/ids.hpp"
#include "reports_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::reports::test {
namespace report_queue_test {

using testing::run_awaitable;

constexpr std::int64_t kNow = 1700000000;

std::vector<TransferId> ids_of(const Doc& d) {
  std::vector<TransferId> out;
  for (const Pending& p : d.entries) out.push_back(p.report.transfer_id);
  return out;
}

// ---- the rules of the outbox proper ----

TEST(ReportOutbox, SeenIdsAreIgnoredUntilAThousandNewerOnes) {
  Inner in;
  in.push(report_n(0), kNow);
  EXPECT_TRUE(in.dirty);
  // Emptying the entries but not the seen ids leaves the state a completed send would, so the next
  // push can be refused on the seen id alone.
  in.doc.entries.clear();  // sent meanwhile
  in.dirty = false;
  in.push(report_n(0), kNow);
  EXPECT_TRUE(in.doc.entries.empty()) << "an id accepted before is ignored, even after it left the outbox";
  EXPECT_FALSE(in.dirty);

  testing::LogCapture logs;  // more than 500 entries: the oldest are dropped on the way
  // Accepts ids 1 to 999; with id 0 the seen list now holds exactly 1000 and nothing has been
  // forgotten.
  for (std::uint32_t n = 1; n < kMaxSeen; ++n) in.push(report_n(n), kNow);
  in.doc.entries.clear();
  in.push(report_n(0), kNow);
  EXPECT_TRUE(in.doc.entries.empty()) << "999 newer acceptances are not enough";
  // The 1001st id pushes out the oldest one, id 0, so the list runs from 1 to 1000.
  in.push(report_n(kMaxSeen), kNow);
  EXPECT_EQ(in.doc.seen.size(), kMaxSeen);
  EXPECT_EQ(in.doc.seen.front(), id_n(1));
  EXPECT_EQ(in.doc.seen.back(), id_n(kMaxSeen));
  in.doc.entries.clear();
  in.push(report_n(0), kNow);
  ASSERT_EQ(in.doc.entries.size(), 1u) << "forgotten after 1000 newer acceptances";
  EXPECT_EQ(in.doc.entries[0], (Pending{report_n(0), kNow, 0, 0}));
}

TEST(ReportOutbox, TheFiveHundredAndFirstReportDropsTheOldest) {
  Inner in;
  for (std::uint32_t n = 0; n < kMaxEntries; ++n) in.push(report_n(n), kNow);
  // Begins after the outbox is filled, so the log can be compared whole with the single drop line.
  testing::LogCapture logs;
  in.push(report_n(kMaxEntries), kNow);
  ASSERT_EQ(in.doc.entries.size(), kMaxEntries);
  EXPECT_EQ(in.doc.entries.front().report.transfer_id, id_n(1));
  EXPECT_EQ(in.doc.entries.back().report.transfer_id, id_n(kMaxEntries));
  EXPECT_EQ(logs.text(), "report dropped: the outbox is full transfer=" + hex(id_n(0)) + "\n");
  // Were id 0 accepted again, the full outbox would drop id 1 and the front would be id 2.
  in.push(report_n(0), kNow);
  EXPECT_EQ(in.doc.entries.front().report.transfer_id, id_n(1)) << "the dropped id is still remembered";
}

TEST(ReportOutbox, AnEntryExactlySevenDaysOldStays) {
  Inner in;
  // Report 1 is exactly at the age limit and stays, report 2 is one second past it and goes,
  // report 3 is new.
  in.doc.entries = {Pending{report_n(1), kNow - kMaxAgeSecs, 0, 0}, Pending{report_n(2), kNow - kMaxAgeSecs - 1, 0, 0},
                    Pending{report_n(3), kNow, 0, 0}};
  testing::LogCapture logs;
  in.expire(kNow);
  EXPECT_EQ(ids_of(in.doc), (std::vector{id_n(1), id_n(3)}));
  EXPECT_TRUE(in.dirty);
  EXPECT_EQ(logs.text(), "report dropped: too old transfer=" + hex(id_n(2)) + "\n");

  in.dirty = false;
  in.expire(kNow);
  EXPECT_FALSE(in.dirty) << "nothing removed, nothing to write";
  // The age saturates rather than wrapping.
  in.doc.entries = {Pending{report_n(4), std::numeric_limits<std::int64_t>::min(), 0, 0}};
  in.expire(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(in.doc.entries.empty());
}

TEST(ReportOutbox, DueTakesTheOldestQueuedThenListOrder) {
  Inner in;
  EXPECT_EQ(in.due(kNow), std::nullopt);
  EXPECT_EQ(in.next_due(), std::nullopt);
  in.doc.entries = {Pending{report_n(1), kNow - 5, 0, kNow + 10}, Pending{report_n(2), kNow - 3, 0, 0},
                    Pending{report_n(3), kNow - 4, 0, 0}, Pending{report_n(4), kNow - 4, 0, 0}};
  // due gives an index into the entries, not a report number: 2 is report 3.
  EXPECT_EQ(in.due(kNow), 2u) << "entry 1 is older but not due yet; 3 and 4 tie, 3 is first";
  // next_at is inclusive: at exactly kNow + 10 the first entry is due, and as the oldest it goes
  // ahead of the rest.
  EXPECT_EQ(in.due(kNow + 10), 0u);
  // The smallest next_at wins, here the 0 of the last three entries, even though the oldest entry
  // has to wait.
  EXPECT_EQ(in.next_due(), 0);
  in.paused_until = kNow + 20;
  EXPECT_EQ(in.due(kNow + 19), std::nullopt);
  EXPECT_EQ(in.due(kNow + 20), 0u);
  // The pause is a lower bound: the smallest next_at is still 0, yet nothing can go before kNow +
  // 20.
  EXPECT_EQ(in.next_due(), kNow + 20);
}

// ---- steps with a scripted sink ----

struct Rig {
  // Declared above queue because the constructor hands it to the queue, and members are
  // initialised in declaration order.
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<ReportQueue> queue;

  // Without a path the queue stays in memory, which is why an empty executor is enough here.
  explicit Rig(Doc doc = {}) : queue(ReportQueue::with(std::nullopt, std::move(doc), sink, {})) {}

  ReportQueue::Step step(std::int64_t now) { return run_awaitable(queue->step(now)); }
};

TEST(ReportOutbox, TransientFailuresBackOffAndPauseTheWholeOutbox) {
  struct Row {
    std::uint32_t earlier;  // attempts before this failure
    std::optional<std::uint32_t> retry_after;
    std::optional<std::int64_t> delay;  // none: dropped
  };
  // The wait is 30 s doubled for each earlier failure, up to 3600: six earlier give 30 * 64 =
  // 1920, seven would give 3840 and are cut to 3600. A retry-after can lengthen the wait but not
  // shorten it (10 against 120 stays 120), and the same limit cuts 7200. With 39 earlier failures
  // this one is the fortieth and drops the report. The largest count must be dropped too, though
  // adding one to it in 32 bits would wrap to 0.
  const std::vector<Row> rows = {
      {0, std::nullopt, 30},   {1, std::nullopt, 60},
      {2, std::nullopt, 120},  {6, std::nullopt, 1920},
      {7, std::nullopt, 3600}, {0, 600, 600},
      {0, 7200, 3600},         {2, 10, 120},
      {0, 3600, 3600},         {38, std::nullopt, 3600},
      {38, 10, 3600},          {39, std::nullopt, std::nullopt},
      {39, 600, std::nullopt}, {std::numeric_limits<std::uint32_t>::max(), std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "after " << row.earlier << " failures, retry-after "
                                      << (row.retry_after ? std::to_string(*row.retry_after) : "none"));
    Doc doc;
    // Report 1 was queued earlier, so it is the one sent; report 2 is there to show what the
    // failure does to the others.
    doc.entries = {Pending{report_n(1), kNow - 10, row.earlier, 0}, Pending{report_n(2), kNow - 5, 0, 0}};
    Rig rig(std::move(doc));
    rig.sink->script({SinkOutcome::retry(row.retry_after)});
    testing::LogCapture logs;
    const auto s = rig.step(kNow);
    EXPECT_TRUE(s.attempted);
    const Doc after = rig.queue->document();
    if (!row.delay) {
      EXPECT_EQ(ids_of(after), std::vector{id_n(2)});
      EXPECT_EQ(rig.queue->paused_until(), 0) << "a report dropped for its attempts does not pause the outbox";
      // Report 2 is left with next_at 0 and no pause, so it can go at once.
      EXPECT_EQ(s.next_due, 0);
      EXPECT_EQ(logs.text(), "report dropped: too many attempts transfer=" + hex(id_n(1)) + "\n");
      continue;
    }
    ASSERT_EQ(after.entries.size(), 2u);
    EXPECT_EQ(after.entries[0].attempts, row.earlier + 1);
    EXPECT_EQ(after.entries[0].next_at, kNow + *row.delay);
    EXPECT_EQ(after.entries[1].next_at, 0);
    EXPECT_EQ(rig.queue->paused_until(), kNow + *row.delay);
    EXPECT_EQ(s.next_due, kNow + *row.delay) << "the other entry waits for the pause too";
    EXPECT_EQ(logs.text(), "report postponed transfer=" + hex(id_n(1)) + " attempts=" +
                               std::to_string(row.earlier + 1) + " wait=" + std::to_string(*row.delay) + "\n");
  }
}

TEST(ReportOutbox, OutcomesOfASend) {
  Rig rig;
  rig.queue->submit(reports_range(1, 4));
  rig.sink->script({SinkOutcome::sent(), SinkOutcome::refused()});

  testing::LogCapture logs;
  // A next_due of 0 means that an entry is due already; nullopt, further down, means that the
  // outbox is empty.
  EXPECT_EQ(rig.step(kNow), (ReportQueue::Step{true, 0}));
  EXPECT_EQ(ids_of(rig.queue->document()), (std::vector{id_n(2), id_n(3)}));
  EXPECT_EQ(rig.step(kNow), (ReportQueue::Step{true, 0}));
  EXPECT_EQ(ids_of(rig.queue->document()), std::vector{id_n(3)});
  // The whole log is this one line, so the successful send before it must have logged nothing.
  EXPECT_EQ(logs.text(), "report refused by the server; dropped transfer=" + hex(id_n(2)) + "\n");

  rig.sink->script({SinkOutcome::retry()});
  EXPECT_EQ(rig.step(kNow), (ReportQueue::Step{true, kNow + 30}));
  EXPECT_EQ(rig.step(kNow + 29), (ReportQueue::Step{false, kNow + 30})) << "paused: nothing is sent";
  // The script is used up, so the sink falls back to its default answer and report 3 is sent. The
  // end of the pause is inclusive.
  EXPECT_EQ(rig.step(kNow + 30), (ReportQueue::Step{true, std::nullopt}));
  EXPECT_EQ(rig.sink->sent(), (std::vector{id_n(1), id_n(2), id_n(3), id_n(3)}));
  EXPECT_TRUE(rig.queue->document().entries.empty());
  EXPECT_EQ(rig.step(kNow + 31), (ReportQueue::Step{false, std::nullopt}));

  rig.queue->submit({report_n(1), report_n(3)});
  EXPECT_EQ(rig.step(kNow + 40), (ReportQueue::Step{false, std::nullopt})) << "sent and dropped ids stay seen";
  rig.queue->submit({});
  EXPECT_EQ(rig.sink->sent().size(), 4u);
}

TEST(ReportOutbox, RetryNowMakesEveryEntryDueAndKeepsAttempts) {
  Doc doc;
  doc.entries = {Pending{report_n(1), kNow - 10, 5, kNow + 900}, Pending{report_n(2), kNow - 20, 2, kNow + 50}};
  Rig rig(std::move(doc));
  rig.sink->script({SinkOutcome::retry()});
  // Nothing is due, so no send takes place and the scripted retry is still there for the step
  // after retry_now.
  EXPECT_EQ(rig.step(kNow), (ReportQueue::Step{false, kNow + 50}));
  rig.queue->retry_now();
  EXPECT_EQ(rig.queue->paused_until(), 0);
  for (const Pending& p : rig.queue->document().entries) EXPECT_EQ(p.next_at, 0);
  // The one queued first goes; its failure counts on from its kept attempts.
  EXPECT_EQ(rig.step(kNow), (ReportQueue::Step{true, kNow + 120}));
  EXPECT_EQ(rig.sink->sent(), std::vector{id_n(2)});
  const Doc after = rig.queue->document();
  EXPECT_EQ(after.entries[0].attempts, 5u);
  EXPECT_EQ(after.entries[1].attempts, 3u);
  EXPECT_EQ(after.entries[1].next_at, kNow + 120);
}

TEST(ReportOutbox, ASendThatFailsUntilItsFortiethAttemptIsDropped) {
  Rig rig;
  rig.queue->submit({report_n(7)});
  std::int64_t now = kNow;
  // One failure for every allowed attempt: with fewer, the sink's default answer would let the
  // report through before the limit.
  std::vector<SinkOutcome> failures(kMaxAttempts, SinkOutcome::retry());
  rig.sink->script(failures);
  std::int64_t waited = 0;
  testing::LogCapture logs;
  for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const auto s = rig.step(now);
    ASSERT_TRUE(s.attempted) << attempt;
    if (attempt == kMaxAttempts) {
      // The last failure removes the one entry, so there is no next time to wait for.
      EXPECT_EQ(s.next_due, std::nullopt);
      break;
    }
    ASSERT_TRUE(s.next_due);
    waited += *s.next_due - now;
    // Jumps to the very second the step named, so each round must attempt a send and `waited` adds
    // up the exact delays.
    now = *s.next_due;
  }
  EXPECT_EQ(rig.sink->sent().size(), kMaxAttempts);
  EXPECT_TRUE(rig.queue->document().entries.empty());
  // 30 + 60 + ... + 1920, then 32 waits of an hour; within the seven days an entry may live.
  EXPECT_EQ(waited, 3810 + 32 * 3600);
  // Searches instead of comparing the whole log, which also holds the earlier postponements. The
  // two lines must be adjacent: the 39th failure still waits, the next one drops.
  EXPECT_NE(logs.text().find("report postponed transfer=" + hex(id_n(7)) +
                             " attempts=39 wait=3600\n"
                             "report dropped: too many attempts transfer=" +
                             hex(id_n(7)) + "\n"),
            std::string::npos);
}

}  // namespace report_queue_test
}  // namespace kivo::reports::test
