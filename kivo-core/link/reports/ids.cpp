/*
 * Derives a file's report id by hashing the transfer id together with the file's index, prints ids
 * as text and reads the clock, all without keeping state.
 */
#include "kivo-core/link/reports/ids.hpp"

#include <array>
#include <cstring>

#include "kivo-core/tree/blake3.hpp"

namespace kivo::reports {

TransferId file_transfer_id(const TransferId& transfer, std::uint32_t index) {
  std::array<std::uint8_t, TransferId::kSize + 4> material{};
  std::memcpy(material.data(), transfer.data(), TransferId::kSize);
  for (std::size_t i = 0; i < 4; ++i) {
    // Most significant byte first, done with shifts so that the host's byte order cannot change
    // the id: index 258 gives 00 00 01 02.
    material[TransferId::kSize + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  }
  const auto derived = blake3::derive_key(kFileIdContext, material);
  TransferId out;
  std::memcpy(out.bytes.data(), derived.data(), TransferId::kSize);
  return out;
}

std::string hex(const TransferId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * TransferId::kSize);
  for (const std::uint8_t b : id.bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::int64_t unix_now(const WallClock& clock) { return clock.unix_seconds(); }

std::int64_t unix_now() { return unix_now(*system_wall_clock()); }

}  // namespace kivo::reports
