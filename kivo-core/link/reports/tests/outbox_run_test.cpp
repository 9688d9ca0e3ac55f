/*
 * Runs the outbox loop on the runtime's executor while the test thread submits reports, moves time
 * and signals shutdown. Three kinds of time are kept apart: a fixed clock gives the queue its
 * current time, a fake steady clock governs the loop's sleeps, and real time merely bounds how
 * long a test waits. The sink's gate can hold a send open, which lets a test act in the middle of
 * a step. A promise reports the end of the loop, after which the file shows what the final flush
 * wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kivo-core/link/reports/report_queue.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/watch.hpp"
#include "reports_fixture.hpp"
#include "testing/async_support.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fixed_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::reports::test {
namespace outbox_run_test {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1700000000;

std::vector<TransferId> ids_of(const Doc& d) {
  std::vector<TransferId> out;
  for (const Pending& p : d.entries) out.push_back(p.report.transfer_id);
  return out;
}

// The promise is set after run has returned, so a ready future means the final flush is over too.
// The shared pointers are taken by value and live in the coroutine frame, beyond the call that
// spawned it.
boost::asio::awaitable<void> run_then(std::shared_ptr<ReportQueue> q, async::WatchReceiver<bool> shutdown,
                                      async::SleepFor sleep, std::shared_ptr<std::promise<void>> ended) {
  co_await ReportQueue::run(std::move(q), std::move(shutdown), std::move(sleep));
  ended->set_value();
}

boost::asio::awaitable<void> flush_then(std::shared_ptr<ReportQueue> q, std::shared_ptr<std::promise<void>> done) {
  co_await q->flush(kNow);
  done->set_value();
}

class OutboxLoop : public testing::RuntimeFixture {
 protected:
  testing::TempDir dir;
  std::filesystem::path path = dir / "outbox.cbor";
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<testing::FixedClock> clock = std::make_shared<testing::FixedClock>(kNow);
  // Members are initialised in declaration order, so path, sink and clock must stay above this
  // line.
  std::shared_ptr<ReportQueue> queue = ReportQueue::with(path, Doc{}, sink, rt.blocking_executor(), clock);
  async::Watch<bool> shutdown{false};
  testing::FakeClock steady;  // the loop's waits
  std::future<void> ended;

  // Has to come before stop(), which waits on the future obtained here. The subscription is made
  // at this point, so a shutdown set earlier is already true for the loop.
  void start() {
    auto p = std::make_shared<std::promise<void>>();
    ended = p->get_future();
    async::spawn(rt.executor(), run_then(queue, shutdown.subscribe(), steady.sleep_for_fn(), p));
  }
  // Waits until the loop sleeps, for `d` from now, and for nothing else.
  bool sleeping_for(std::chrono::steady_clock::duration d) const {
    const std::vector<testing::FakeClock::Instant> want{steady.now() + d};
    for (int i = 0; i < 30000; ++i) {
      // The whole list of sleeps must equal one instant: for 30 s that is exactly {now + 30 s}. A
      // second sleeper or another deadline keeps the polling going, for at least 30 s of real time
      // in all.
      if (steady.sleeps() == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void stop() {
    // An ASSERT in a helper returns from the helper alone; the calling test goes on to its next
    // line.
    shutdown.set(true);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  }
  Doc on_disk() {
    auto d = decode_doc(testing::read_file(path));
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : Doc{};
  }
};

TEST_F(OutboxLoop, ADueBacklogDrainsOneReportPer700Ms) {
  start();
  queue->submit(reports_range(1, 5));
  // After a send the loop sleeps out the pacing before the next. (A submit's wake-up that
  // comes during a pass starts the next one at once: at most one send goes unpaced.)
  std::size_t paced = 0;
  for (const auto until = std::chrono::steady_clock::now() + 30s;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the backlog did not drain";
    const auto sent = sink->sent().size();
    if (sent == 4) break;
    // Time may move only once the loop is asleep. Advanced sooner, the clock would already stand
    // later when the sleep began, and its deadline would still lie ahead.
    if (steady.sleeps() != std::vector{steady.now() + kPacing}) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    steady.advance(kPacing);
    ++paced;
    ASSERT_TRUE(sink->wait_sends(sent + 1));
  }
  // Four sends leave three gaps, and at most one of them goes unpaced, so at least two are left.
  EXPECT_GE(paced, 2u);
  stop();
  EXPECT_EQ(sink->sent(), (std::vector{id_n(1), id_n(2), id_n(3), id_n(4)}));
  EXPECT_TRUE(on_disk().entries.empty());
}

TEST_F(OutboxLoop, WithShutdownAlreadyTrueNothingIsSentAndTheFinalFlushWrites) {
  shutdown.set(true);
  queue->submit(reports_range(1, 3));
  start();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sink->sent().empty());
  // The reports were still waiting to be taken in when the loop began, so the final flush must
  // both accept and write them.
  EXPECT_EQ(ids_of(on_disk()), (std::vector{id_n(1), id_n(2)}));
}

TEST_F(OutboxLoop, TheLoopEndsWhenTheShutdownSenderGoes) {
  start();
  queue->submit({report_n(1)});
  ASSERT_TRUE(sink->wait_sends(1));
  // The sink reads the hold flag in the same locked section that records a send. Report 1 is
  // already recorded, so the hold catches report 2 alone.
  sink->hold();
  queue->submit({report_n(2)});
  ASSERT_TRUE(sink->wait_sends(2));
  // Replaced while report 2 is held at the gate: the loop must finish that step and record its
  // outcome before it ends, though it never sees the value true.
  shutdown = async::Watch<bool>(false);  // the old sender is closed
  sink->release();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(on_disk().entries.empty());
  EXPECT_EQ(on_disk().seen, (std::vector{id_n(1), id_n(2)}));
}

TEST_F(OutboxLoop, AnEmptyOutboxSleepsUntilASubmitAndAPauseUntilRetryNow) {
  start();
  // With no entries there is no deadline to reach, so an hour passes without a send.
  steady.advance(1h);
  EXPECT_TRUE(sink->sent().empty());
  sink->script({SinkOutcome::retry()});
  queue->submit({report_n(1)});
  ASSERT_TRUE(sink->wait_sends(1, 10s)) << "a submit wakes the loop";
  // The failure pauses the outbox for 30 s; retry_now ends the pause at once.
  ASSERT_TRUE(sleeping_for(30s));
  EXPECT_EQ(sink->sent().size(), 1u);
  queue->retry_now();
  // The fake clock has not moved since the failure, so this second send cannot come from the 30 s
  // running out.
  ASSERT_TRUE(sink->wait_sends(2, 10s));
  EXPECT_EQ(queue->document().seen, std::vector{id_n(1)});
  stop();
  EXPECT_TRUE(on_disk().entries.empty());
}

TEST_F(OutboxLoop, AFlushDuringASendWaitsForThatStepThenWrites) {
  sink->hold();
  queue->submit({report_n(1)});
  start();
  ASSERT_TRUE(sink->wait_sends(1));

  queue->submit({report_n(2)});
  auto p = std::make_shared<std::promise<void>>();
  auto flushed = p->get_future();
  async::spawn(rt.executor(), flush_then(queue, p));
  EXPECT_EQ(flushed.wait_for(200ms), std::future_status::timeout) << "the step in progress holds the outbox";
  // The held step has not written yet either, so there is no file at all.
  EXPECT_FALSE(std::filesystem::exists(path));

  sink->release();
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  // Report 1 was sent by the step; the flush (or the loop's next step) took report 2.
  const Doc written = on_disk();
  // Holds whichever of the two took report 2, as an id counts as seen on acceptance, not on
  // sending.
  EXPECT_EQ(written.seen, (std::vector{id_n(1), id_n(2)}));
  EXPECT_EQ(sink->sent().front(), id_n(1));
  stop();
}

TEST_F(OutboxLoop, TheOutcomeOfASendOutlastsARetryNowDuringIt) {
  queue->submit({report_n(1), report_n(2)});
  sink->hold();
  sink->script({SinkOutcome::retry()});
  auto p = std::make_shared<std::promise<void>>();
  auto stepped = p->get_future();
  // The lambda captures nothing and gets its state as parameters, which are copied into the
  // coroutine frame. Captures would live in the temporary lambda object, gone before the coroutine
  // finishes.
  async::spawn(
      rt.executor(),
      [](std::shared_ptr<ReportQueue> q, std::shared_ptr<std::promise<void>> done) -> boost::asio::awaitable<void> {
        co_await q->step(kNow);
        done->set_value();
      }(queue, p));
  ASSERT_TRUE(sink->wait_sends(1));
  queue->retry_now();
  sink->release();
  ASSERT_EQ(stepped.wait_for(30s), std::future_status::ready);
  // retry_now came while the send was held, but the outcome is applied afterwards, so the pause
  // and next_at both end up at kNow + 30 rather than 0.
  EXPECT_EQ(queue->paused_until(), kNow + 30);
  const Doc after = queue->document();
  EXPECT_EQ(after.entries.at(0).attempts, 1u);
  EXPECT_EQ(after.entries.at(0).next_at, kNow + 30);
  EXPECT_EQ(on_disk(), after);
}

}  // namespace outbox_run_test
}  // namespace kivo::reports::test
