/*
 * Checks a value holder whose receivers are told that the value changed, not how often. A receiver
 * keeps track of what it has seen, so writes between two looks merge into one change that shows
 * the last of them. Destroying the holder closes its receivers, which report an unseen value first
 * and the end after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kivo-core/util/watch.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace watch_test {

using async::Watch;
using testing::awaitable;
using testing::ready_now;
using testing::run_on;

class WatchTest : public testing::RuntimeFixture {};

TEST_F(WatchTest, AReceiverSeesTheLatestValueOnce) {
  run_on(rt, []() -> awaitable<void> {
    Watch<int> w(0);
    auto rx = w.subscribe();
    EXPECT_FALSE(co_await ready_now(rx.changed())) << "a new receiver starts at the current value";
    w.set(1);
    w.set(2);
    w.modify([](int& v) { v += 1; });
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(co_await ready_now(rx.changed())) << "the skipped values do not come back";

    auto late = w.subscribe();
    EXPECT_EQ(late.borrow(), 3);
    EXPECT_FALSE(late.has_changed());
  }());
}

TEST_F(WatchTest, ClosingWakesWaitersAndUnseenValuesComeFirst) {
  run_on(rt, []() -> awaitable<void> {
    auto w = std::make_unique<Watch<std::string>>("a");
    auto waiting = w->subscribe();
    auto unseen = w->subscribe();
    w->set("b");
    // Marks "b" as seen, so that nothing but the close can wake this receiver; `unseen` skips the
    // step and still owes a change.
    EXPECT_EQ(waiting.borrow_and_update(), "b");
    auto r = co_await async::first_of(waiting.changed(), testing::then_idle([&] { w.reset(); }));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_FALSE(r.index() == 0 && std::get<0>(r)) << "a waiter woken by the close sees it closed";
    EXPECT_TRUE(waiting.is_closed());
    EXPECT_TRUE(co_await unseen.changed()) << "the value set before closing was not seen yet";
    EXPECT_EQ(unseen.borrow(), "b");
    EXPECT_FALSE(co_await unseen.changed());
  }());
}

TEST_F(WatchTest, ReceiversAreCounted) {
  Watch<bool> w(false);
  EXPECT_EQ(w.receiver_count(), 0u);
  {
    auto a = w.subscribe();
    auto b = a;
    // The copy adds a receiver and the move hands one over, so a and c make 2.
    auto c = std::move(b);
    EXPECT_EQ(w.receiver_count(), 2u);
  }
  EXPECT_EQ(w.receiver_count(), 0u);
}

TEST_F(WatchTest, WaitForChecksAtOnceThenAtEveryChange) {
  Watch<int> w(5);
  auto rx = w.subscribe();
  EXPECT_EQ(run_on(rt, rx.wait_for([](int v) { return v == 5; })), 5);

  std::thread setter([&] {
    // Values may be skipped on the way, but 50 is the last write and stays current, so the wait
    // ends in any interleaving.
    for (int i = 6; i <= 50; ++i) w.set(i);
  });
  EXPECT_EQ(run_on(rt, rx.wait_for([](int v) { return v >= 50; })), 50);
  setter.join();

  auto closed = std::make_unique<Watch<int>>(0);
  auto crx = closed->subscribe();
  std::thread closer([&] { closed.reset(); });
  EXPECT_EQ(run_on(rt, crx.wait_for([](int v) { return v > 0; })), std::nullopt);
  closer.join();
}

}  // namespace watch_test
}  // namespace kivo
