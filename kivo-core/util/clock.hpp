#pragma once
// The clocks, given to what reads them so that tests can set the time. The wall clock:
// what time it is, for times that are stored or sent (offers, settles, certificates).
// Waits never use it: they run on the steady clock (async::Clock), and the instants they
// are measured from (deadlines, spacings, refresh ticks) come from the monotonic clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kivo {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Whole seconds since the Unix epoch; 0 before it.
  std::int64_t unix_seconds() const;
  // Whole milliseconds since the Unix epoch; 0 before it.
  std::int64_t unix_millis() const;
};

// The system's clock.
const std::shared_ptr<const WallClock>& system_wall_clock();

class MonoClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonoClock() = default;
  virtual time_point now() const = 0;
};

// The system's steady clock.
const std::shared_ptr<const MonoClock>& system_mono_clock();

// A monotonic clock that moves only when it is set or advanced, from any thread (tests).
class ManualMonoClock final : public MonoClock {
 public:
  explicit ManualMonoClock(time_point start = std::chrono::steady_clock::now()) { set(start); }

  time_point now() const override { return time_point(std::chrono::steady_clock::duration(ticks_.load())); }
  void set(time_point t) { ticks_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::steady_clock::duration d) { ticks_.fetch_add(d.count()); }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

}  // namespace kivo
