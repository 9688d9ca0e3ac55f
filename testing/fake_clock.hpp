#pragma once
// A monotonic clock that moves only when a test tells it to; its MonoClock (`mono`) may be
// handed to the code under test and stays tied to the clock. Its sleeps end only when the
// clock is moved past their instant, and the test can see which are waiting.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::testing {

class FakeClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  std::shared_ptr<const MonoClock> mono() const { return {state_, &state_->clock}; }
  // Sleeps until the clock reads `t` or later; cancellable.
  async::SleepUntil sleep_fn() const {
    return [s = state_](Instant t) { return sleep(s, t); };
  }
  // Sleeps for `d` from when the sleep is made.
  async::SleepFor sleep_for_fn() const {
    return [s = state_](std::chrono::steady_clock::duration d) { return sleep(s, s->now() + d); };
  }
  // The instants of the sleeps waiting now, earliest first.
  std::vector<Instant> sleeps() const {
    std::lock_guard lk(state_->mutex);
    return {state_->sleeps.begin(), state_->sleeps.end()};
  }
  Instant now() const { return state_->now(); }
  void advance(std::chrono::nanoseconds d) {
    state_->clock.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    state_->moved.notify_waiters();
  }

 private:
  struct State {
    ManualMonoClock clock;
    async::Notify moved;
    std::mutex mutex;
    std::multiset<Instant> sleeps;
    Instant now() const { return clock.now(); }
  };
  // Lists a sleep while it waits.
  class Listed {
   public:
    Listed(State& s, Instant t) : s_(s), at_(s.sleeps.end()) {
      std::lock_guard lk(s_.mutex);
      at_ = s_.sleeps.insert(t);
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() {
      std::lock_guard lk(s_.mutex);
      s_.sleeps.erase(at_);
    }

   private:
    State& s_;
    std::multiset<Instant>::iterator at_;
  };

  static boost::asio::awaitable<void> sleep(std::shared_ptr<State> s, Instant t) {
    const Listed listed(*s, t);
    for (;;) {
      auto w = s->moved.prepare();
      if (s->now() >= t) co_return;
      co_await w.wait();
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kivo::testing
