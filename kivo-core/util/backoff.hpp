#pragma once
// Waits between attempts: a back-off that doubles from its minimum up to its maximum and
// falls back to the minimum, and the jitter that keeps many waiters from retrying in step.

#include <chrono>
#include <cstdint>

namespace kivo {

// d × (0.8 + 0.4 × r / 255) for a byte r from the secure random source (128 when the
// source fails): 80% to 120% of the wait.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds d);
std::chrono::nanoseconds jittered(std::chrono::nanoseconds d, std::uint8_t r);

// Over any duration type; Backoff counts in milliseconds.
template <class Duration>
class BasicBackoff {
 public:
  BasicBackoff(Duration min, Duration max) : min_(min), max_(max), current_(min) {}

  // The wait before the next attempt.
  Duration current() const { return current_; }
  // The same with jitter.
  std::chrono::nanoseconds jittered() const { return kivo::jittered(current_); }
  // After a failed attempt: min(2 × current, maximum), never overflowing.
  void grow() { current_ = current_ > max_ / 2 ? max_ : 2 * current_; }
  // After a success or an outside wake: the minimum again.
  void reset() { current_ = min_; }

  Duration min() const { return min_; }
  Duration max() const { return max_; }

 private:
  Duration min_;
  Duration max_;
  Duration current_;
};

using Backoff = BasicBackoff<std::chrono::milliseconds>;

}  // namespace kivo
