#pragma once
// A monotonic clock that moves only when a test tells it to; its function may be copied
// into the code under test and stays tied to the clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kivo::testing {

class FakeClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  std::function<Instant()> fn() const {
    return [ns = ns_, base = base_] { return base + std::chrono::nanoseconds(ns->load()); };
  }
  Instant now() const { return base_ + std::chrono::nanoseconds(ns_->load()); }
  void advance(std::chrono::nanoseconds d) { *ns_ += d.count(); }

 private:
  Instant base_ = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> ns_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace kivo::testing
