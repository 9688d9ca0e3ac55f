#pragma once
// Leaf contents for compression tests and benchmarks: text-like bytes that compress about
// as prose does, and random bytes that do not compress. Both depend only on the seed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace kivo::testing {

inline std::vector<std::uint8_t> text_leaf(std::size_t size, std::uint64_t seed = 1) {
  static constexpr std::array<std::string_view, 32> kWords = {
      "the",   "transfer", "of",      "files",  "between", "devices", "is",     "verified", "leaf",    "by",
      "and",   "resumes",  "after",   "an",     "outage",  "while",   "lanes",  "carry",    "data",    "from",
      "sender", "to",      "receiver", "who",   "saves",   "them",    "under",  "unique",   "names",   "in",
      "a",     "folder",
  };
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out;
  out.reserve(size + 16);
  std::size_t words = 0;
  while (out.size() < size) {
    const auto w = kWords[rng() % kWords.size()];
    out.insert(out.end(), w.begin(), w.end());
    ++words;
    out.push_back(words % 14 == 0 ? '\n' : (words % 9 == 0 ? ',' : ' '));
  }
  out.resize(size);
  return out;
}

inline std::vector<std::uint8_t> random_leaf(std::size_t size, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace kivo::testing
