#pragma once
// How core numbers become API numbers: times in milliseconds and byte counts as i64,
// both saturating, and second counts capped to u32.

#include <concepts>
#include <cstdint>
#include <limits>

namespace kivo::app {

inline constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// Seconds (since the epoch, or a span) as milliseconds, saturating at the i64 range.
template <std::integral T>
constexpr std::int64_t ms_from_secs(T secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if constexpr (std::is_signed_v<T>) {
    const auto s = static_cast<std::int64_t>(secs);
    if (s > kMax / 1000) return kMax;
    if (s < kMin / 1000) return kMin;
    return s * 1000;
  } else {
    const auto s = static_cast<std::uint64_t>(secs);
    if (s > static_cast<std::uint64_t>(kMax / 1000)) return kMax;
    return static_cast<std::int64_t>(s) * 1000;
  }
}

// An unsigned count (bytes, or milliseconds already) as i64: above the largest i64 it is
// the largest i64.
constexpr std::int64_t clamp_i64(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return n > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
}

// A count of seconds as u32, capped at the largest u32.
constexpr std::uint32_t cap_u32(std::uint64_t n) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return n > kMax ? kMax : static_cast<std::uint32_t>(n);
}

}  // namespace kivo::app
