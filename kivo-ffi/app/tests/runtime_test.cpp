#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "kivo-core/util/timer.hpp"
#include "kivo-ffi/app/runtime.hpp"

namespace kivo::app::runtime {
namespace runtime_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Counts the frames of the work that have ended.
struct Ends {
  explicit Ends(std::atomic<int>& count) : n(count) {}
  ~Ends() { ++n; }
  std::atomic<int>& n;
};

awaitable<int> answer_after(std::chrono::milliseconds d, int v, std::atomic<int>& ended) {
  Ends e(ended);
  co_await async::sleep_for(d);
  co_return v;
}

awaitable<int> forever(std::atomic<int>& started, std::atomic<int>& ended) {
  Ends e(ended);
  ++started;
  co_await async::sleep_for(1h);
  co_return 0;
}

awaitable<int> throws() {
  co_await async::sleep_for(1ms);
  throw std::runtime_error("no");
}

TEST(BlockOnEngine, TheValueOrNothingWhenTheBoundPasses) {
  KeyThread keys;
  std::atomic<int> ended{0};
  EXPECT_EQ(block_on_engine(keys, 5s, answer_after(10ms, 7, ended)), 7);
  // The bound passes: nothing, and the work has been ended by the time the wait returns.
  EXPECT_EQ(block_on_engine(keys, 30ms, answer_after(1h, 8, ended)), std::nullopt);
  EXPECT_EQ(ended.load(), 2);
  // Work that fails gives nothing.
  EXPECT_EQ(block_on_engine(keys, 5s, throws()), std::nullopt);
}

TEST(BlockOnEngine, OnTheKeyThreadItselfNothingAtOnce) {
  KeyThread keys;
  std::atomic<int> ended{0};
  std::promise<std::optional<int>> inner;
  boost::asio::post(keys.executor(), [&] {
    inner.set_value(block_on_engine(keys, 5s, answer_after(1ms, 1, ended)));
  });
  auto f = inner.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the key thread waited for itself";
  EXPECT_EQ(f.get(), std::nullopt);
}

// A key thread that goes away while a caller waits wakes the caller with nothing.
TEST(BlockOnEngine, AKeyThreadThatStopsWakesItsWaiter) {
  auto keys = std::make_unique<KeyThread>();
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
    auto waiter = std::async(std::launch::async, [&] { return block_on_engine(*keys, 1h, forever(started, ended)); });
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  keys.reset();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::nullopt);
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace runtime_test
}  // namespace kivo::app::runtime
