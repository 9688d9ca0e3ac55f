/*
 * Checks async::on_strand, which runs a coroutine on a strand other than the caller's and brings
 * its outcome back to the awaiting caller. The tests start a coroutine on the fixture's runtime
 * and pass it a fresh strand as the place to hop to. They cover the return of a value or an
 * exception, a cancellation that must wait for the coroutine to unwind, and one that races the
 * coroutine's own end.
 */
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "kivo-core/util/hop.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace hop_test {

namespace asio = boost::asio;
using testing::awaitable;
using testing::run_on;

class HopTest : public testing::RuntimeFixture {};

TEST_F(HopTest, RunsOnTheStrandAndGivesBackItsValueOrException) {
  run_on(rt, [](asio::strand<asio::io_context::executor_type> strand) -> awaitable<void> {
    auto on = [strand]() -> awaitable<std::string> {
      EXPECT_TRUE(strand.running_in_this_thread());
      co_return "there";
    };
    EXPECT_EQ(co_await async::on_strand(strand, on()), "there");

    auto fails = []() -> awaitable<void> {
      // The co_return below is never reached, but it makes this lambda a coroutine. Without it the
      // throw would leave from the call fails() itself, before on_strand had anything to carry
      // back.
      throw std::runtime_error("inner failure");
      co_return;
    };
    try {
      co_await async::on_strand(strand, fails());
      ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "inner failure");
    }
  }(asio::make_strand(rt.executor())));
}

TEST_F(HopTest, TheCallersCancellationReachesTheCoroutine) {
  run_on(rt, [](asio::any_io_executor strand) -> awaitable<void> {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto forever = [](std::shared_ptr<std::atomic<bool>> flag) -> awaitable<int> {
      // Destroyed as the coroutine's frame unwinds, so the flag turns true only once the coroutine
      // has really ended, by cancellation too.
      struct OnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~OnExit() { *flag = true; }
      } on_exit{std::move(flag)};
      co_await async::sleep_for(std::chrono::hours(1));
      co_return 1;
    };
    const auto r =
        co_await async::with_timeout(std::chrono::milliseconds(20), async::on_strand(strand, forever(ended)));
    EXPECT_FALSE(r);
    EXPECT_TRUE(*ended) << "the timeout returned while the coroutine still waited";
  }(asio::make_strand(rt.executor())));
}

// The caller is cancelled just as the coroutine on the other strand ends, again and again
// on a runtime of several workers: a cancellation forwarded after the end must find
// nothing to do (the address sanitizer reports it otherwise).
TEST_F(HopTest, ACancellationRacingTheEndIsHarmless) {
  run_on(rt, [](asio::any_io_executor strand) -> awaitable<void> {
    for (int round = 0; round < 2000; ++round) {
      // A new Notify for each round; both branches refer to it, so neither may outlive the round.
      async::Notify go;
      auto waits = [&go]() -> awaitable<void> { co_await go.wait(); };
      auto wakes = [&go]() -> awaitable<void> {
        co_await testing::yield();
        go.notify_one();
      };
      // Either branch may win a round.
      (void)co_await async::first_of(async::on_strand(strand, waits()), wakes());
    }
  }(asio::make_strand(rt.executor())));
}

}  // namespace hop_test
}  // namespace kivo
