// The random source and the generator over it that remembers a failure.

#include "kivo-core/engine/hold/crypto/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kivo::hold {
namespace random_test {

// Fails its first draw, then gives 0xab bytes.
class FailsOnce final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    const bool ok = draws++ > 0;
    for (auto& b : out) b = ok ? 0xab : 0;
    return ok;
  }
  int draws = 0;
};

TEST(SystemRng, OneFailedDrawTurnsEveryLaterDrawToZeros) {
  FailsOnce source;
  SystemRng rng(source);
  std::array<std::uint8_t, 8> b{};
  b.fill(1);
  rng.fill(b);
  EXPECT_TRUE(rng.failed());
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{}));
  // The source works again; the generator does not trust it any more.
  b.fill(1);
  rng.fill(b);
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(rng.next_u32(), 0u);
  EXPECT_EQ(rng.next_u64(), 0u);
  EXPECT_TRUE(rng.failed());

  SystemRng fresh(source);
  EXPECT_EQ(fresh.next_u64(), 0xababababababababull);
  EXPECT_FALSE(fresh.failed());
}

TEST(SystemRng, SystemSourceFillsLargeBuffers) {
  // getrandom(2) hands out at most 32 MiB per call; larger draws take several.
  std::vector<std::uint8_t> a(33u << 20), b(33u << 20);
  ASSERT_TRUE(system_random().fill(a));
  ASSERT_TRUE(system_random().fill(b));
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(64, 0));
  SystemRng rng;
  EXPECT_NE(rng.next_u64(), rng.next_u64());
  EXPECT_FALSE(rng.failed());
}

}  // namespace random_test
}  // namespace kivo::hold
