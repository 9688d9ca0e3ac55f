#include "kivo-core/util/clock.hpp"

namespace kivo {

namespace {

class SystemClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

class SystemMonoClock final : public MonoClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::int64_t WallClock::unix_seconds() const {
  const auto since = now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t WallClock::unix_millis() const {
  const auto since = now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

const std::shared_ptr<const WallClock>& system_wall_clock() {
  static const std::shared_ptr<const WallClock> clock = std::make_shared<SystemClock>();
  return clock;
}

const std::shared_ptr<const MonoClock>& system_mono_clock() {
  static const std::shared_ptr<const MonoClock> clock = std::make_shared<SystemMonoClock>();
  return clock;
}

}  // namespace kivo
