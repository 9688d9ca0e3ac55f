// The back-off between attempts and its jitter.

#include "kivo-core/util/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kivo {
namespace backoff_test {

using namespace std::chrono_literals;

TEST(Backoff, GrowsToItsLimitIsSleptWithinTwentyPercentAndResets) {
  const std::vector<std::chrono::milliseconds> expected{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  Backoff b(250ms, 30s);
  for (const auto want : expected) {
    SCOPED_TRACE(want.count());
    EXPECT_EQ(b.current(), want);
    for (int i = 0; i < 20; ++i) {
      const auto slept = b.jittered();
      EXPECT_GE(slept, want * 8 / 10);
      EXPECT_LE(slept, want * 12 / 10);
    }
    b.grow();
  }
  b.reset();
  EXPECT_EQ(b.current(), 250ms);
}

// Each wait is min(2 × the last, maximum), in whatever unit the back-off counts.
TEST(Backoff, DoublesExactlyUpToItsMaximum) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds min;
    std::chrono::nanoseconds max;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const std::vector<Case> cases{
      {"odd maximum", 2ns, 5ns, {2ns, 4ns, 5ns, 5ns}},
      {"maximum at a doubling", 3ns, 12ns, {3ns, 6ns, 12ns, 12ns}},
      {"below a millisecond", 300us, 1ms, {300us, 600us, 1ms, 1ms}},
      {"minimum above the maximum", 5s, 2s, {5s, 2s, 2s}},
      {"near the type's limit", std::chrono::nanoseconds::max() / 2 + 1ns, std::chrono::nanoseconds::max(),
       {std::chrono::nanoseconds::max() / 2 + 1ns, std::chrono::nanoseconds::max()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BasicBackoff<std::chrono::nanoseconds> b(c.min, c.max);
    for (const auto want : c.waits) {
      EXPECT_EQ(b.current(), want);
      b.grow();
    }
    b.reset();
    EXPECT_EQ(b.current(), c.min);
  }
}

TEST(Backoff, JitterFromTheRandomByte) {
  const std::chrono::nanoseconds d = 1s;
  struct Case {
    std::uint8_t r;
    double factor;
  };
  for (const auto c : {Case{0, 0.8}, Case{255, 1.2}, Case{128, 0.8 + 0.4 * 128 / 255.0}}) {
    SCOPED_TRACE(int(c.r));
    EXPECT_NEAR(std::chrono::duration<double>(jittered(d, c.r)).count(), c.factor, 1e-9);
  }
}

}  // namespace backoff_test
}  // namespace kivo
