#pragma once
// Incompressible test contents from a seed.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace kivo::testing {

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = g();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

}  // namespace kivo::testing
