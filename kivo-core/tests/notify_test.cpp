#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/task.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace notify_test {

using async::Notify;
using testing::awaitable;
using testing::ready_now;
using testing::run_on;

class NotifyTest : public testing::RuntimeFixture {};

TEST_F(NotifyTest, NotifyWaitersWakesOnlyThoseRegisteredNow) {
  run_on(rt, []() -> awaitable<void> {
    Notify n;
    n.notify_waiters();  // nobody registered: lost
    auto late = n.prepare();
    EXPECT_FALSE(co_await ready_now(late.wait()));

    auto a = n.prepare();
    auto b = n.prepare();
    n.notify_waiters();
    auto after = n.prepare();
    EXPECT_TRUE(co_await ready_now(a.wait()));
    EXPECT_TRUE(co_await ready_now(b.wait()));
    EXPECT_FALSE(co_await ready_now(after.wait()));
  }());
}

TEST_F(NotifyTest, NotifyOneStoresOnePermitWakesTheOldestWaiterAndForgetDropsThePermit) {
  run_on(rt, []() -> awaitable<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
    EXPECT_TRUE(co_await ready_now(n.wait()));
    EXPECT_FALSE(co_await ready_now(n.wait()));

    auto first = n.prepare();
    auto second = n.prepare();
    n.notify_one();
    EXPECT_FALSE(co_await ready_now(second.wait()));
    EXPECT_TRUE(co_await ready_now(first.wait()));

    // forget drops the stored permit but not a wake already handed to a waiter.
    n.notify_one();
    n.forget();
    EXPECT_FALSE(co_await ready_now(n.wait()));
    auto woken = n.prepare();
    n.notify_one();
    n.forget();
    EXPECT_TRUE(co_await ready_now(woken.wait()));
  }());
}

TEST_F(NotifyTest, RegisteringBeforeTheCheckCatchesAWakeBeforeTheWait) {
  run_on(rt, []() -> awaitable<void> {
    Notify n;
    bool condition = false;
    // The waker runs between the waiter's check and its wait.
    auto waker = [&] {
      condition = true;
      n.notify_waiters();
    };

    auto w = n.prepare();
    if (!condition) {
      waker();
      EXPECT_TRUE(co_await ready_now(w.wait()));
    }

    // Checking first and registering afterwards misses the same wake.
    condition = false;
    if (!condition) {
      waker();
      EXPECT_FALSE(co_await ready_now(n.wait()));
    }
  }());
}

TEST_F(NotifyTest, APermitTakenByARegistrationThatNeverWaitsPassesOn) {
  run_on(rt, []() -> awaitable<void> {
    Notify n;
    std::optional<Notify::Notified> first(n.prepare());
    auto second = n.prepare();
    n.notify_one();  // goes to the oldest, `first`
    first.reset();   // which is dropped without waiting
    EXPECT_TRUE(co_await ready_now(second.wait()));
  }());
}

TEST_F(NotifyTest, DestroyingTheNotifyEndsItsWaiters) {
  run_on(rt, []() -> awaitable<void> {
    auto n = std::make_unique<Notify>();
    auto w = n->prepare();
    n.reset();
    bool aborted = false;
    try {
      co_await w.wait();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == boost::asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
  }());
}

// A wake that reaches a waiter after it was cancelled, but before it ran, is not lost:
// a permit, the lock and a message each pass on.
TEST_F(NotifyTest, AWakeDueToACancelledWaiterIsNotLost) {
  run_on(rt, []() -> awaitable<void> {
    {
      Notify n;
      EXPECT_TRUE(co_await testing::cancel_right_after_wake(n.wait(), [&] { n.notify_one(); }));
      EXPECT_TRUE(co_await ready_now(n.wait())) << "the permit was lost";
    }
    {
      async::Mutex m;
      auto held = co_await m.lock();
      auto waiter = [&]() -> awaitable<void> { auto g = co_await m.lock(); };
      EXPECT_TRUE(co_await testing::cancel_right_after_wake(waiter(), [&] { held.unlock(); }));
      EXPECT_TRUE(m.try_lock().has_value()) << "the lock was lost";
    }
    {
      auto [tx, rx] = async::channel<int>();
      auto waiter = [&]() -> awaitable<void> { co_await rx.recv(); };
      EXPECT_TRUE(co_await testing::cancel_right_after_wake(waiter(), [&] { tx.send(7); }));
      EXPECT_EQ(rx.try_recv(), 7) << "the message was lost";
    }
  }());
}

// Many waiters on many threads, each using register-check-wait against a counter that
// other threads raise: a lost wake-up would hang one of them.
TEST_F(NotifyTest, NoWakeIsLostAcrossThreads) {
  constexpr int kWaiters = 16;
  constexpr int kTarget = 2000;
  Notify n;
  std::atomic<int> value{0};
  auto active = async::Active::create();
  async::Watch<bool> shutdown(false);
  auto waiter = [&]() -> awaitable<void> {  // outlives the tasks that run it
    for (;;) {
      auto w = n.prepare();
      if (value.load() >= kTarget) co_return;
      co_await w.wait();
    }
  };
  for (int i = 0; i < kWaiters; ++i) async::spawn_counted(rt.executor(), shutdown.subscribe(), active, waiter());
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&] {
      while (value.fetch_add(1) + 1 < kTarget) n.notify_waiters();
      n.notify_waiters();
    });
  }
  for (auto& t : raisers) t.join();
  EXPECT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
}

}  // namespace notify_test
}  // namespace kivo
