/*
 * Checks how spawned tasks end, whether by shutdown, an abort, an exception or running through,
 * and that the Active count falls back to zero afterwards. The tests spawn with a shutdown
 * subscription and a shared count, trigger the end and wait for the count to drain. wait_drained
 * returns false if its time runs out, so a stuck task shows as a failed check instead of a hang.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace task_test {

using async::Active;
using async::Notify;
using async::Watch;
using testing::awaitable;
using testing::run_on;

class TaskTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<Active> active = Active::create();
  Watch<bool> shutdown{false};
};

// Records whether the frame that holds it was destroyed.
struct FrameMark {
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  FrameMark() = default;
  FrameMark(FrameMark&&) = default;
  ~FrameMark() {
    // Moving a mark empties its pointer, so the destructors of moved-from marks do nothing and the
    // flag is set when the last holder dies. For the same reason a test copies the pointer before
    // it moves the mark into a task.
    if (gone) *gone = true;
  }
};

TEST_F(TaskTest, ShutdownCancelsASleepingTaskAtItsSuspensionPointAndTheCountDrains) {
  Notify started;
  std::atomic<bool> woke{false};
  FrameMark mark;
  auto gone = mark.gone;
  // The lambda takes its state as parameters, because the closure is a temporary and its captures
  // would be gone when the coroutine resumes.
  async::spawn_counted(rt.executor(), shutdown.subscribe(), active,
                       [](Notify& s, std::atomic<bool>& w, FrameMark) -> awaitable<void> {
                         s.notify_one();
                         co_await async::sleep_for(std::chrono::hours(1));
                         w = true;
                       }(started, woke, std::move(mark)));
  run_on(rt, started.wait());
  EXPECT_EQ(active->count(), 1u);
  shutdown.set(true);
  EXPECT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
  EXPECT_EQ(active->count(), 0u);
  EXPECT_FALSE(woke) << "the task ran past its suspension point";
  EXPECT_TRUE(*gone) << "the task's frame was not released";
}

// On an io_context that is not running yet: the task is counted before it is scheduled,
// and a task whose start comes after shutdown never runs its body.
TEST_F(TaskTest, CountedBeforeSchedulingAndNeverRunAfterShutdown) {
  struct Case {
    const char* name;
    bool shutdown_before_spawn;
  };
  for (Case c : {Case{"spawned after shutdown", true}, Case{"started after shutdown", false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ioc;
    Watch<bool> down(false);
    auto count = Active::create();
    bool ran = false;
    if (c.shutdown_before_spawn) down.set(true);
    async::spawn_counted(ioc.get_executor(), down.subscribe(), count, [](bool& r) -> awaitable<void> {
      r = true;
      co_return;
    }(ran));
    // The context has not run yet, so the count of 1 comes from the spawn call itself.
    EXPECT_EQ(count->count(), 1u);
    down.set(true);
    ioc.run();
    EXPECT_FALSE(ran);
    EXPECT_EQ(count->count(), 0u);
  }
}

TEST_F(TaskTest, AnAbortedTaskEndsAndOthersRunOn) {
  Notify never;
  Notify go;
  std::atomic<bool> other_done{false};
  auto handle = async::spawn_abortable(rt.executor(), shutdown.subscribe(), active,
                                       [](Notify& n) -> awaitable<void> { co_await n.wait(); }(never));
  async::spawn_counted(rt.executor(), shutdown.subscribe(), active, [](Notify& g, std::atomic<bool>& d) -> awaitable<void> {
    co_await g.wait();
    d = true;
  }(go, other_done));
  EXPECT_FALSE(handle.is_finished());
  // Abort ends just this task; the other still has to receive go and set its flag before the count
  // can drain.
  handle.abort();
  go.notify_one();
  EXPECT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(other_done);
}

TEST_F(TaskTest, WaitDrainedGivesUpWhenATaskNeverEnds) {
  Notify never;
  async::spawn_counted(rt.executor(), shutdown.subscribe(), active,
                       [](Notify& n) -> awaitable<void> { co_await n.wait(); }(never));
  EXPECT_FALSE(run_on(rt, active->wait_drained(std::chrono::milliseconds(20))));
  EXPECT_EQ(active->count(), 1u);
  shutdown.set(true);
  EXPECT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
}

TEST_F(TaskTest, AnExceptionEscapingATaskIsLoggedAndReleasesTheCount) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%v");
  log::set_sink(sink);
  async::spawn_counted(rt.executor(), shutdown.subscribe(), active, []() -> awaitable<void> {
    throw std::runtime_error("boom");
    // Not reached, but without a co_return the lambda would not be a coroutine and would throw in
    // the call itself.
    co_return;
  }());
  EXPECT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
  log::logger()->flush();
  // Replaces the sink before out goes out of scope, as the old one holds a reference to that
  // stream.
  log::set_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  EXPECT_EQ(out.str(), "task failed: boom\n");
}

TEST_F(TaskTest, GuardsCountBlockingJobsToo) {
  std::atomic<bool> release{false};
  // The guard is taken before the job is made, so the count is 1 even if no thread has picked the
  // job up yet, and it stays up while the job holds the guard.
  auto guard = active->guard();
  auto job = rt.blocking([g = std::move(guard), &release]() mutable {
    while (!release) std::this_thread::yield();
  });
  EXPECT_EQ(active->count(), 1u);
  std::thread releaser([&] { release = true; });
  EXPECT_TRUE(run_on(rt, std::move(job)).has_value());
  releaser.join();
  EXPECT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
}

}  // namespace task_test
}  // namespace kivo
