/*
 * Builds the network a link serves from a private IPv4 address and decides whether a peer belongs
 * to it.
 */
#include "kivo-core/guest/settings.hpp"

#include <fmt/format.h>

namespace kivo::guest {

std::expected<GuestInterface, GuestError> GuestInterface::make(Address ip, std::uint8_t prefix) {
  const auto b = ip.to_bytes();
  const bool private_net = b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  if (!private_net || prefix < 1 || prefix > 32) return std::unexpected(GuestError::of(GuestError::Kind::InvalidInterface));
  return GuestInterface(ip, prefix);
}

bool GuestInterface::contains(Address peer) const {
  const std::uint32_t mask = prefix_ >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix_);
  return (peer.to_uint() & mask) == (ip_.to_uint() & mask);
}

std::string GuestInterface::debug() const { return fmt::format("{}/{}", ip_.to_string(), prefix_); }

}  // namespace kivo::guest
