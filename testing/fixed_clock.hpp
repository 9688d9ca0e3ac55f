/*
 * Keeps whole Unix seconds in one atomic, so a test thread can set or advance the time while other
 * threads read it through now().
 */
#pragma once
// A wall clock that shows the time a test sets.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kivo-core/util/clock.hpp"

namespace kivo::testing {

class FixedClock final : public WallClock {
 public:
  explicit FixedClock(std::int64_t unix_seconds) { set(unix_seconds); }

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  void set(std::int64_t unix_seconds) { seconds_.store(unix_seconds); }
  // A negative step moves the clock back.
  void advance(std::chrono::seconds by) { seconds_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> seconds_{0};
};

}  // namespace kivo::testing
