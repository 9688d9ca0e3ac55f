#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/task.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace channel_test {

using async::SendStatus;
using testing::awaitable;
using testing::ready_now;
using testing::run_on;

class ChannelTest : public testing::RuntimeFixture {};

TEST_F(ChannelTest, DeliversInOrderThenReportsClosedWhenEverySenderIsGone) {
  run_on(rt, []() -> awaitable<void> {
    auto [tx, rx] = async::channel<int>();
    auto tx2 = tx;
    for (int i = 0; i < 100; ++i) EXPECT_EQ((i % 2 ? tx : tx2).send(i), SendStatus::Sent);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "one sender is left";
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(rx.is_closed());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(co_await rx.recv(), i);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST_F(ChannelTest, AReceiverWaitingWhenTheLastSenderGoesWakesClosed) {
  run_on(rt, []() -> awaitable<void> {
    auto [sender, rx] = async::channel<int>();
    std::optional<async::Sender<int>> tx(std::move(sender));
    EXPECT_FALSE(co_await ready_now(rx.recv()));
    auto r = co_await async::first_of(rx.recv(), testing::then_idle([&] { tx.reset(); }));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), std::nullopt);
    }
  }());
}

TEST_F(ChannelTest, ReceiverGoneClosesTheSendersAndDropsWhatWaited) {
  auto [tx, rx] = async::channel<std::shared_ptr<int>>();
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  EXPECT_EQ(tx.send(std::move(payload)), SendStatus::Sent);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(watch.expired()) << "the waiting message was kept";
  EXPECT_EQ(tx.send(std::make_shared<int>(2)), SendStatus::Closed);
}

TEST_F(ChannelTest, BoundedQueueTellsFullFromClosed) {
  struct Case {
    std::size_t capacity;
  };
  for (Case c : {Case{1}, Case{3}, Case{16384}}) {
    SCOPED_TRACE(c.capacity);
    auto [tx, rx] = async::bounded_channel<std::size_t>(c.capacity);
    for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(c.capacity), SendStatus::Full);
    EXPECT_EQ(rx.try_recv(), 0u);  // taking one gives its place back
    EXPECT_EQ(tx.try_send(c.capacity), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(c.capacity + 1), SendStatus::Full);
    EXPECT_EQ(rx.size(), c.capacity);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(0), SendStatus::Closed);
  }
}

// Senders on many threads, each in order; the receiver sees every message once and each
// sender's messages in the order sent.
TEST_F(ChannelTest, ManySendersOnManyThreadsKeepEachSendersOrder) {
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  auto [tx, rx] = async::channel<std::pair<int, int>>();
  auto active = async::Active::create();
  async::Watch<bool> shutdown(false);
  for (int s = 0; s < kSenders; ++s) {
    async::spawn_counted(rt.executor(), shutdown.subscribe(), active,
                         [](async::Sender<std::pair<int, int>> out, int id) -> awaitable<void> {
                           for (int i = 0; i < kEach; ++i) {
                             out.send({id, i});
                             if (i % 64 == 0) co_await testing::yield();
                           }
                         }(tx, s));
  }
  { auto gone = std::move(tx); }
  auto received = run_on(rt, [](async::Receiver<std::pair<int, int>> in) -> awaitable<std::vector<int>> {
    std::vector<int> next(kSenders, 0);
    while (auto m = co_await in.recv()) {
      EXPECT_EQ(m->second, next[m->first]) << "sender " << m->first;
      next[m->first] = m->second + 1;
    }
    co_return next;
  }(std::move(rx)));
  EXPECT_EQ(received, std::vector<int>(kSenders, kEach));
}

}  // namespace channel_test
}  // namespace kivo
