#pragma once
// The wall clock: what time it is, for times that are stored or sent (offers, settles,
// certificates). Waits never use it: they run on the steady clock (async::Clock). Given
// to what needs it, so that tests can set the time.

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

}  // namespace kivo
