#pragma once
// The limits of a transfer that both ends hold to: the sender builds its offers and
// answers within them, the receiver refuses what passes them and asks within them.

#include <cstddef>
#include <cstdint>

namespace kivo::peer {

// An offer names 1 to kMaxOfferFiles files.
inline constexpr std::size_t kMaxOfferFiles = 10000;
// Every offered file is cut into leaves of 2^kOfferLeafLog2 bytes (256 KiB).
inline constexpr std::uint8_t kOfferLeafLog2 = 18;

// A leaves request holds at most kMaxLeafItems ranges and kMaxLeavesPerRequest leaves;
// a manifest request at most kMaxManifestLeaves leaves.
inline constexpr std::size_t kMaxLeafItems = 1024;
inline constexpr std::uint64_t kMaxLeavesPerRequest = 64;
inline constexpr std::uint64_t kMaxManifestLeaves = 65536;

// The largest error-frame payload a receiver reads.
inline constexpr std::uint32_t kMaxErrorPayload = 4096;

}  // namespace kivo::peer
