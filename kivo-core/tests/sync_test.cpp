/*
 * Checks the coroutine mutex and its keyed form: exclusion while tasks suspend, release by the
 * guard, and independent locks for different keys. The contention test spawns its tasks on the
 * runtime and waits for their count to drain before it reads the results. The others run one
 * coroutine that uses ready_now to see whether a lock can be had at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/task.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace sync_test {

using async::Mutex;
using testing::awaitable;
using testing::ready_now;
using testing::run_on;

class MutexTest : public testing::RuntimeFixture {};

// Tasks on many threads hold the lock across suspensions; a plain counter updated in
// two steps around a suspension comes out exact only if they never overlap.
TEST_F(MutexTest, ExcludesUnderContentionAcrossSuspensions) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  Mutex m;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto active = async::Active::create();
  async::Watch<bool> shutdown(false);
  auto task = [&]() -> awaitable<void> {  // outlives the tasks that run it
    for (int r = 0; r < kRounds; ++r) {
      auto g = co_await m.lock();
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      int seen = counter;
      // Suspending between the read and the write lets other tasks run; one that got in would read
      // the same value and an update would be lost, leaving the total under 64 * 50 = 3200.
      co_await testing::yield();
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  for (int t = 0; t < kTasks; ++t) async::spawn_counted(rt.executor(), shutdown.subscribe(), active, task());
  ASSERT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST_F(MutexTest, GuardReleasesAndACancelledLockTakesNothing) {
  run_on(rt, []() -> awaitable<void> {
    Mutex m;
    {
      auto g = co_await m.lock();
      EXPECT_FALSE(m.try_lock().has_value());
      EXPECT_FALSE(co_await ready_now(m.lock())) << "a second lock waits";
    }
    EXPECT_TRUE(co_await ready_now(m.lock())) << "the guard released it, and the cancelled lock took nothing";
    auto g = m.try_lock();
    EXPECT_TRUE(g.has_value());
    // Unlocks before g goes out of scope, so the next try_lock succeeds while the guard object
    // still exists.
    if (g) g->unlock();
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST_F(MutexTest, KeyedLocksAreOnePerKey) {
  run_on(rt, []() -> awaitable<void> {
    async::KeyedMutex<std::string> locks;
    EXPECT_EQ(locks.get("a"), locks.get("a"));
    EXPECT_NE(locks.get("a"), locks.get("b"));
    auto a = co_await locks.lock("a");
    EXPECT_FALSE(co_await ready_now(locks.lock("a")));
    EXPECT_TRUE(co_await ready_now(locks.lock("b")));
  }());
}

}  // namespace sync_test
}  // namespace kivo
