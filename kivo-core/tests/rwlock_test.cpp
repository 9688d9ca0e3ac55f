/*
 * Exercises a reader-writer lock that owns the int it guards: shared reads, exclusive writes, a
 * queued writer that holds back newer readers, and a write that is abandoned. The first three
 * tests are each driven by one coroutine on the fixture's runtime, which polls or spawns attempts
 * and inspects the lock between them. The last one starts many counted tasks, waits for them to
 * drain, and only then checks for overlaps and lost increments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "kivo-core/util/rwlock.hpp"
#include "kivo-core/util/task.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace rwlock_test {

using async::RwLock;
using testing::awaitable;
using testing::ready_now;
using testing::run_on;

class RwLockTest : public testing::RuntimeFixture {};

TEST_F(RwLockTest, ReadersShareAndAWriterWaitsForThemAll) {
  run_on(rt, []() -> awaitable<void> {
    RwLock<int> lock(7);
    auto a = co_await lock.read();
    auto b = co_await lock.read();
    EXPECT_EQ(*a + *b, 14);
    EXPECT_EQ(lock.readers(), 2u);
    // An attempt that ready_now finds pending is given up, so it leaves no waiter behind that
    // could block the later lock.write().
    EXPECT_FALSE(co_await ready_now(lock.write())) << "a writer waits while readers are inside";
    a.release();
    EXPECT_FALSE(co_await ready_now(lock.write())) << "one reader is still inside";
    b.release();
    auto w = co_await lock.write();
    *w = 8;
    EXPECT_FALSE(co_await ready_now(lock.read())) << "a reader waits for the writer";
    EXPECT_FALSE(lock.try_read().has_value());
    w.release();
    auto r = co_await lock.read();
    EXPECT_EQ(*r, 8);
  }());
}

// A reader that comes after a waiting writer gets in only once that writer is done, so
// readers that keep coming cannot starve it.
TEST_F(RwLockTest, AWaitingWriterHoldsBackLaterReaders) {
  run_on(rt, []() -> awaitable<void> {
    RwLock<int> lock(0);
    auto ex = co_await boost::asio::this_coro::executor;
    // Held in an optional so that reset() can drop this guard at a chosen point while the
    // coroutine carries on.
    std::optional<RwLock<int>::ReadGuard> first(co_await lock.read());
    std::atomic<int> order{0};
    int writer_at = 0;
    int reader_at = 0;
    async::Notify done;
    auto writer = [](RwLock<int>& l, std::atomic<int>& o, int& at, async::Notify& d) -> awaitable<void> {
      auto w = co_await l.write();
      at = ++o;
      *w = 1;
      co_await testing::yield();
      d.notify_one();
    };
    auto reader = [](RwLock<int>& l, std::atomic<int>& o, int& at, async::Notify& d) -> awaitable<void> {
      auto r = co_await l.read();
      EXPECT_EQ(*r, 1) << "the reader saw the writer's value";
      at = ++o;
      d.notify_one();
    };
    async::spawn(ex, writer(lock, order, writer_at, done));
    co_await testing::yield();
    co_await testing::yield();
    // Only a read guard is out here, which alone would admit another reader. The refusal therefore
    // comes from the writer, which had two turns to start waiting.
    EXPECT_FALSE(lock.try_read().has_value()) << "the writer waits at the gate";
    async::spawn(ex, reader(lock, order, reader_at, done));
    co_await testing::yield();
    co_await testing::yield();
    EXPECT_EQ(order.load(), 0) << "neither got in while the first reader stays";
    first.reset();
    co_await done.wait();
    co_await done.wait();
    EXPECT_EQ(writer_at, 1);
    EXPECT_EQ(reader_at, 2);
  }());
}

// A write that is given up while it waits for the readers leaves the gate open again.
TEST_F(RwLockTest, ACancelledWriteTakesNothing) {
  run_on(rt, []() -> awaitable<void> {
    RwLock<int> lock(0);
    auto r = co_await lock.read();
    EXPECT_FALSE(co_await ready_now(lock.write()));
    EXPECT_TRUE(co_await ready_now(lock.read())) << "the abandoned writer no longer holds readers back";
    r.release();
    // Besides r, the check above briefly obtained a read guard. It must have gone with its result,
    // or this write would still have to wait.
    EXPECT_TRUE(co_await ready_now(lock.write()));
  }());
}

// Writers exclude each other and every reader across suspensions.
TEST_F(RwLockTest, WritersAreExclusiveUnderContention) {
  constexpr int kTasks = 32;
  RwLock<int> lock(0);
  std::atomic<int> writers_in{0};
  std::atomic<int> readers_in{0};
  std::atomic<int> overlaps{0};
  auto active = async::Active::create();
  async::Watch<bool> shutdown(false);
  auto write_task = [&]() -> awaitable<void> {  // outlives the tasks that run it
    for (int i = 0; i < 20; ++i) {
      auto w = co_await lock.write();
      if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) overlaps.fetch_add(1);
      // The value is kept across a suspension and then written back. If two writers were inside
      // together, both could store the same seen + 1, and the final total would come out short.
      int seen = *w;
      co_await testing::yield();
      *w = seen + 1;
      // The count drops while the guard is still held, so the next holder cannot see a stale
      // writer and report a false overlap.
      writers_in.fetch_sub(1);
    }
  };
  auto read_task = [&]() -> awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto r = co_await lock.read();
      readers_in.fetch_add(1);
      if (writers_in.load() != 0) overlaps.fetch_add(1);
      co_await testing::yield();
      readers_in.fetch_sub(1);
    }
  };
  for (int t = 0; t < kTasks; ++t) {
    async::spawn_counted(rt.executor(), shutdown.subscribe(), active, t % 2 ? write_task() : read_task());
  }
  ASSERT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
  EXPECT_EQ(overlaps.load(), 0);
  auto total = run_on(rt, [&]() -> awaitable<int> {
    auto r = co_await lock.read();
    co_return *r;
  }());
  // Odd t writes and even t reads, so 16 writers add 20 each: 320.
  EXPECT_EQ(total, kTasks / 2 * 20);
}

}  // namespace rwlock_test
}  // namespace kivo
