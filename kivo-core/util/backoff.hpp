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

class Backoff {
 public:
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max) : min_(min), max_(max), current_(min) {}

  // The wait before the next attempt.
  std::chrono::milliseconds current() const { return current_; }
  // The same with jitter.
  std::chrono::nanoseconds jittered() const { return kivo::jittered(current_); }
  // After a failed attempt: doubled, at most the maximum.
  void grow() { current_ = current_ >= max_ / 2 ? max_ : 2 * current_; }
  // After a success or an outside wake: the minimum again.
  void reset() { current_ = min_; }

  std::chrono::milliseconds min() const { return min_; }
  std::chrono::milliseconds max() const { return max_; }

 private:
  std::chrono::milliseconds min_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds current_;
};

}  // namespace kivo
