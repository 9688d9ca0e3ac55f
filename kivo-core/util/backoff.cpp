#include "kivo-core/util/backoff.hpp"

#include <array>

#include "kivo-proto/bytes.hpp"

namespace kivo {

std::chrono::nanoseconds jittered(std::chrono::nanoseconds d, std::uint8_t r) {
  const double seconds = std::chrono::duration<double>(d).count() * (0.8 + 0.4 * static_cast<double>(r) / 255.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds d) {
  std::array<std::uint8_t, 1> r{};
  if (!secure_random(r)) r[0] = 128;
  return jittered(d, r[0]);
}

}  // namespace kivo
