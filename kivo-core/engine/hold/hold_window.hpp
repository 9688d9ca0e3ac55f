#pragma once
// The adaptive concurrency window of held transfers: Window grows by one per measured
// period while the periods are fast and every increase pays for itself, steps back by
// one after a slow period or one that did not gain enough, and halves at once on a
// failure. Sample is one measurement (or the sum of several); is_slow judges one unit.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kivo::hold {

struct Sample {
  std::uint64_t count = 0;   // completed units
  std::uint64_t bytes = 0;   // bytes moved by them
  std::uint64_t failed = 0;  // failed units; any makes the window halve
  std::uint64_t slow = 0;    // units judged slow
  std::chrono::nanoseconds elapsed{0};

  void add(const Sample& o);
  bool operator==(const Sample&) const = default;
};

class Window {
 public:
  // max taken as 1 when 0 and at most 16; min as 1 when 0 and at most max; start
  // clamped into [min, max].
  static Window make(std::uint64_t start, std::uint64_t min, std::uint64_t max);

  // Feeds one sample; the new current.
  std::uint64_t observe(const Sample& s);

  std::uint64_t current() const { return current_; }
  std::uint64_t min() const { return min_; }
  std::uint64_t max() const { return max_; }
  std::uint32_t cooldown() const { return cooldown_; }
  std::optional<double> last_rate() const { return last_rate_; }

 private:
  std::uint64_t min_ = 1;
  std::uint64_t max_ = 1;
  std::uint64_t current_ = 1;
  std::uint32_t cooldown_ = 0;
  std::optional<double> last_rate_;
  Sample sums_;
};

inline constexpr std::uint64_t kWindowCap = 16;

// Whether a unit of `bytes` took too long: more than bytes / 65536 + 5 whole seconds.
bool is_slow(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace kivo::hold
