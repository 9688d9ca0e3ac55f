/*
 * Tests racing coroutines against each other and against a deadline: whose result comes back, when
 * the losers end, where exceptions go, and that cancelled channel receives drop no message. The
 * usual loser is a coroutine that sleeps for an hour and sets a shared flag as it is torn down, so
 * a test can tell whether it had ended by the time the race returned. Two tests reach beyond one
 * coroutine: one aborts a spawned race from outside, the other feeds a race from several sender
 * tasks and a plain thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/async_support.hpp"

namespace kivo {
namespace select_test {

using async::first_of;
using testing::awaitable;
using testing::run_on;

class SelectTest : public testing::RuntimeFixture {};

awaitable<int> value(int v) { co_return v; }
awaitable<void> forever(std::shared_ptr<std::atomic<bool>> ended, std::atomic<int>* started = nullptr) {
  // The destructor sets the flag however the coroutine ends, cancellation included. If the body
  // never starts, this object is never built and the flag stays false.
  struct OnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnExit() { *flag = true; }
  } on_exit{std::move(ended)};
  if (started) ++*started;
  co_await async::sleep_for(std::chrono::hours(1));
  ADD_FAILURE() << "a cancelled branch ran past its wait";
}

awaitable<std::string> text_after_a_turn(std::string t) {
  // Suspending once lets the other branches start before this one wins.
  co_await testing::yield();
  co_return t;
}

TEST_F(SelectTest, ReturnsTheFirstToFinishAfterTheLosersHaveEnded) {
  run_on(rt, []() -> awaitable<void> {
    auto a = std::make_shared<std::atomic<bool>>(false);
    auto b = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> started{0};
    auto r = co_await first_of(forever(a, &started), text_after_a_turn("fast"), forever(b, &started));
    EXPECT_EQ(r.index(), 1u);
    // std::get would throw on the wrong alternative, so a failed index check is not followed by a
    // second, misleading failure.
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r), "fast");
    }
    EXPECT_EQ(started, 2) << "a loser did not get to start";
    EXPECT_TRUE(*a && *b) << "first_of returned while a loser was still running";

    // A branch that loses before it starts never runs.
    auto c = std::make_shared<std::atomic<bool>>(false);
    auto immediate = co_await first_of(value(5), forever(c, &started));
    EXPECT_EQ(immediate.index(), 0u);
    // Either outcome is valid. If c's branch ran, started went from 2 to 3 and its flag must be
    // set; if it never ran, started is still 2 and the flag is false.
    EXPECT_EQ(*c, started == 3);
  }());
}

TEST_F(SelectTest, TheWinnersExceptionIsRethrownALosersIsNot) {
  run_on(rt, []() -> awaitable<void> {
    auto thrower = []() -> awaitable<int> {
      throw std::runtime_error("lost");
      // Unreachable, but it makes the lambda a coroutine, so the exception surfaces when the
      // branch is awaited and not when thrower() is called.
      co_return 0;
    };
    bool thrown = false;
    try {
      co_await first_of(thrower(), forever(std::make_shared<std::atomic<bool>>()));
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "lost";
    }
    EXPECT_TRUE(thrown);

    auto late_thrower = []() -> awaitable<int> {
      // Three turns leave value(1) ample time to win, so this exception belongs to a loser and
      // must not reach the caller.
      co_await testing::yield();
      co_await testing::yield();
      co_await testing::yield();
      throw std::runtime_error("too late");
    };
    auto r = co_await first_of(late_thrower(), value(1));
    EXPECT_EQ(r.index(), 1u);
  }());
}

// Branches that are ready at once win in about equal shares.
TEST_F(SelectTest, NoBranchIsFavouredByItsPosition) {
  int wins[2] = {0, 0};
  run_on(rt, [](int* w) -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto r = co_await first_of(value(0), value(1));
      ++w[r.index()];
    }
  }(wins));
  // Deliberately loose: one win each in 200 rounds passes, so chance does not fail the test, while
  // a fixed preference does.
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST_F(SelectTest, CancellingFirstOfCancelsEveryBranch) {
  auto active = async::Active::create();
  async::Watch<bool> shutdown(false);
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> started{0};
  std::atomic<bool> after{false};
  auto task = [&]() -> awaitable<void> {  // outlives the task that runs it
    co_await first_of(forever(a, &started), forever(b, &started));
    after = true;
  };
  auto handle = async::spawn_abortable(rt.executor(), shutdown.subscribe(), active, task());
  while (started < 2) std::this_thread::yield();
  // The loop above waits until both branches run. Aborting earlier could leave a flag false simply
  // because its branch had never started.
  handle.abort();
  EXPECT_TRUE(run_on(rt, active->wait_drained(testing::kWatchdog)));
  EXPECT_TRUE(*a && *b);
  EXPECT_FALSE(after);
}

TEST_F(SelectTest, TimeoutsGiveTheValueOrNothing) {
  run_on(rt, []() -> awaitable<void> {
    // With a value the result is the value or nothing; for a void awaitable, as on the next line,
    // it is just true or false.
    EXPECT_EQ(co_await async::with_timeout(testing::kWatchdog, value(3)), 3);
    EXPECT_TRUE(co_await async::with_timeout(testing::kWatchdog, testing::yield()));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(co_await async::with_timeout(std::chrono::milliseconds(1), forever(ended)));
    EXPECT_TRUE(*ended);
  }());
}

// Receives raced against a stream of notifications from another thread: many losing
// receives are cancelled, and still no message goes missing or comes twice. The senders
// send short bursts into an empty channel, so that receives do wait.
TEST_F(SelectTest, LosingReceivesLoseNoMessage) {
  constexpr int kSenders = 4;
  constexpr int kEach = 1500;
  auto [tx, rx] = async::channel<int>();
  async::Notify poke;
  std::atomic<bool> done{false};
  auto active = async::Active::create();
  async::Watch<bool> shutdown(false);
  std::thread poker([&] {
    while (!done) poke.notify_one();
  });
  for (int s = 0; s < kSenders; ++s) {
    async::spawn_counted(rt.executor(), shutdown.subscribe(), active,
                         [](async::Sender<int> out, const async::Receiver<int>& in, int base) -> awaitable<void> {
                           for (int i = 0; i < kEach; ++i) {
                             if (i % 4 == 0) {
                               while (in.size() > 0) co_await async::sleep_for(std::chrono::milliseconds(1));
                             }
                             // Each message is a distinct number from 0 to 5999: sender 2 at i = 3
                             // sends 2 * 1500 + 3 = 3003. That number is also its slot in the
                             // receiver's count.
                             out.send(base + i);
                           }
                         }(tx, rx, s * kEach));
  }
  { auto gone = std::move(tx); }
  auto seen = run_on(rt, [](async::Receiver<int>& in, async::Notify& p) -> awaitable<std::vector<int>> {
    std::vector<int> count(kSenders * kEach, 0);
    int pokes = 0;
    for (;;) {
      // Whenever the poke wins, the pending receive is cancelled. A message taken by that receive
      // and then dropped would leave its slot at 0.
      auto r = co_await first_of(in.recv(), p.wait());
      if (r.index() == 1) {
        ++pokes;
      } else if (auto m = std::get<0>(r)) {
        ++count[*m];
      } else {
        // An empty receive means that the senders are gone and the queue is drained. The test gave
        // up its own sender above, or this point would never be reached.
        break;
      }
    }
    EXPECT_GT(pokes, 0);
    co_return count;
  }(rx, poke));
  done = true;
  // A std::thread must be joined before it is destroyed, and the poker loops until done is set.
  poker.join();
  EXPECT_EQ(seen, std::vector<int>(kSenders * kEach, 1));
}

}  // namespace select_test
}  // namespace kivo
