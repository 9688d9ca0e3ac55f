// The fan-out of one stream to several subscribers: one order for all of them, a
// subscriber that falls behind told to resynchronise without holding anyone back,
// unsubscribing, closing.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kivo-core/util/broadcast.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace broadcast_test {

using async::Delivery;
using async::Resync;
using testing::awaitable;
using testing::run_on;

class BroadcastTest : public testing::RuntimeFixture {};

// Everything queued now, as it would be received.
template <class T>
std::vector<Delivery<T>> drain(async::Subscriber<T>& s) {
  std::vector<Delivery<T>> out;
  while (auto d = s.try_recv()) out.push_back(std::move(*d));
  return out;
}

TEST_F(BroadcastTest, SubscribersSeeOneOrderAndOnlyWhatCameAfterThey) {
  async::Broadcast<int> b;
  b.publish(-1);  // nobody listens yet
  auto first = b.subscribe(100000);
  auto second = b.subscribe(100000);
  // Two publishers at once: both subscribers see the same interleaving.
  std::thread t1([&] {
    for (int i = 0; i < 5000; ++i) b.publish(i);
  });
  std::thread t2([&] {
    for (int i = 0; i < 5000; ++i) b.publish(10000 + i);
  });
  t1.join();
  t2.join();
  auto late = b.subscribe(10);
  b.publish(99999);
  const auto a = drain(first);
  ASSERT_EQ(a.size(), 10001u);
  EXPECT_EQ(a, drain(second));
  EXPECT_EQ(drain(late), (std::vector<Delivery<int>>{99999}));
  // Each publisher's values keep their own order.
  int last_low = -1, last_high = 9999;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    const int v = std::get<int>(a[i]);
    int& last = v < 10000 ? last_low : last_high;
    EXPECT_EQ(v, last + 1);
    last = v;
  }
}

TEST_F(BroadcastTest, ASubscriberThatFallsBehindIsToldToResyncAndGoesOnWithNewerValues) {
  async::Broadcast<int> b;
  auto slow = b.subscribe(4);
  auto fast = b.subscribe(64);
  for (int i = 1; i <= 6; ++i) b.publish(i);  // never waits
  // 1..4 filled the slow queue; 5 found it full: all five are gone, 6 came after.
  EXPECT_EQ(drain(slow), (std::vector<Delivery<int>>{Resync{5}, 6}));
  EXPECT_EQ(drain(fast), (std::vector<Delivery<int>>{1, 2, 3, 4, 5, 6}));
  b.publish(7);
  EXPECT_EQ(drain(slow), (std::vector<Delivery<int>>{7}));
  // Falling behind twice before reading counts every value lost.
  for (int i = 8; i <= 17; ++i) b.publish(i);
  EXPECT_EQ(drain(slow), (std::vector<Delivery<int>>{Resync{10}}));
}

TEST_F(BroadcastTest, AWaitingSubscriberWakesForAValueAndAtTheClose) {
  async::Broadcast<int> b;
  auto s = b.subscribe(8);
  run_on(rt, [&]() -> awaitable<void> {
    // A turn of the strand before each step, so that the reader waits when it comes.
    auto publish = [&]() -> awaitable<void> {
      co_await testing::yield();
      b.publish(1);
      b.publish(2);
      co_await testing::yield();
      b.close();
    };
    auto read = [&]() -> awaitable<std::vector<Delivery<int>>> {
      std::vector<Delivery<int>> got;
      while (auto d = co_await s.recv()) got.push_back(*d);
      co_return got;
    };
    auto then_idle = [&]() -> awaitable<void> {
      co_await publish();
      co_await async::sleep_for(std::chrono::hours(1));
    };
    auto reading = read();
    auto publishing = then_idle();
    auto r = co_await async::first_of(std::move(reading), std::move(publishing));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), (std::vector<Delivery<int>>{1, 2}));
    }
  }());
  EXPECT_TRUE(s.is_closed());
  auto after = b.subscribe(8);
  EXPECT_TRUE(after.is_closed());
  b.publish(3);  // dropped
  EXPECT_TRUE(drain(after).empty());
}

TEST_F(BroadcastTest, AnUnsubscribedOrDroppedSubscriberTakesNothingMore) {
  async::Broadcast<int> b;
  auto kept = b.subscribe(8);
  auto left = b.subscribe(8);
  {
    auto dropped = b.subscribe(8);
    EXPECT_EQ(b.subscribers(), 3u);
  }
  EXPECT_EQ(b.subscribers(), 2u);
  b.publish(1);
  left.unsubscribe();
  b.publish(2);
  EXPECT_EQ(b.subscribers(), 1u);
  EXPECT_EQ(drain(kept), (std::vector<Delivery<int>>{1, 2}));
  // A cancelled receive loses nothing.
  run_on(rt, [&]() -> awaitable<void> {
    EXPECT_FALSE(co_await testing::ready_now(kept.recv()));
  }());
  b.publish(3);
  EXPECT_EQ(drain(kept), (std::vector<Delivery<int>>{3}));
}

}  // namespace broadcast_test
}  // namespace kivo
