#pragma once
// Sleeping on the steady clock. Cancellable: a cancelled sleep throws operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

namespace kivo::async {

using Clock = std::chrono::steady_clock;

inline boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The duration counts from when the sleep starts.
inline boost::asio::awaitable<void> sleep_for(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A component's sleeps, given to it so that a test can run them on a fake clock; the
// defaults are the two above.
using SleepUntil = std::function<boost::asio::awaitable<void>(Clock::time_point)>;
using SleepFor = std::function<boost::asio::awaitable<void>(Clock::duration)>;

}  // namespace kivo::async
