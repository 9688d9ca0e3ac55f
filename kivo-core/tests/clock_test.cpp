// The wall clock's readings in whole seconds and milliseconds since the epoch.

#include "kivo-core/util/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kivo {
namespace clock_test {

using namespace std::chrono_literals;

class SetClock final : public WallClock {
 public:
  explicit SetClock(std::chrono::system_clock::duration since) : since_(since) {}
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::time_point(since_); }

 private:
  std::chrono::system_clock::duration since_;
};

TEST(WallClock, WholeUnitsSinceTheEpochAndZeroBeforeIt) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration since;
    std::int64_t seconds;
    std::int64_t millis;
  };
  const std::vector<Case> cases{
      {"the epoch", 0s, 0, 0},
      {"fractions dropped", 1700000000s + 999ms + 999us, 1700000000, 1700000000999},
      {"just after the epoch", 1us, 0, 0},
      {"just before the epoch", -1us, 0, 0},
      {"a year before the epoch", -86400s * 365, 0, 0},
      {"far after the epoch", std::chrono::system_clock::duration::max(),
       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count(),
       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SetClock clock(c.since);
    EXPECT_EQ(clock.unix_seconds(), c.seconds);
    EXPECT_EQ(clock.unix_millis(), c.millis);
  }
}

TEST(WallClock, TheSystemClockReadsTheSystemTime) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t read = system_wall_clock()->unix_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
}

}  // namespace clock_test
}  // namespace kivo
