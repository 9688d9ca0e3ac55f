#include "kivo-core/engine/hold/hold_window.hpp"

#include <algorithm>

namespace kivo::hold {

void Sample::add(const Sample& o) {
  count += o.count;
  bytes += o.bytes;
  failed += o.failed;
  slow += o.slow;
  elapsed += o.elapsed;
}

Window Window::make(std::uint64_t start, std::uint64_t min, std::uint64_t max) {
  Window w;
  w.max_ = max == 0 ? 1 : std::min(max, kWindowCap);
  w.min_ = min == 0 ? 1 : std::min(min, w.max_);
  w.current_ = start < w.min_ ? w.min_ : std::min(start, w.max_);
  return w;
}

std::uint64_t Window::observe(const Sample& s) {
  if (s.failed != 0) {
    current_ = std::max(current_ / 2, min_);
    last_rate_.reset();
    cooldown_ = 2;
    sums_ = {};
    return current_;
  }
  sums_.count += s.count;
  sums_.bytes += s.bytes;
  sums_.slow += s.slow;
  sums_.elapsed += s.elapsed;
  if (sums_.count < current_) return current_;

  const double secs = std::max(std::chrono::duration<double>(sums_.elapsed).count(), 0.001);
  const double rate = static_cast<double>(sums_.bytes) / secs;
  const double n = static_cast<double>(std::max<std::uint64_t>(current_ - 1, 1));
  const bool fell_short = last_rate_ && *last_rate_ * (1.0 + 0.5 / n) > rate;
  if (sums_.slow != 0 || fell_short) {
    current_ = std::max(current_ - 1, min_);
    last_rate_.reset();
    cooldown_ = 2;
  } else if (cooldown_ > 0) {
    --cooldown_;
    last_rate_.reset();
  } else if (current_ < max_) {
    ++current_;
    last_rate_ = rate;
  } else {
    last_rate_.reset();
  }
  sums_ = {};
  return current_;
}

bool is_slow(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const std::chrono::seconds limit(static_cast<std::int64_t>(bytes / 65536 + 5));
  return elapsed > limit;
}

}  // namespace kivo::hold
