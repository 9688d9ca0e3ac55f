#pragma once
// Incompressible test contents from a seed.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// A file of `bytes` incompressible bytes from a seed (xorshift, written in 512 KiB blocks).
inline void write_random_file(const std::filesystem::path& p, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream f(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    const auto n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

}  // namespace kivo::testing
