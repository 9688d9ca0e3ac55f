#pragma once
// The machine's network interfaces as guest receive sees them, and the choice of the one
// a link serves: up and running, not loopback or point-to-point, a physical Ethernet or
// Wi-Fi interface whose name no virtual or tunnel interface uses, with a private IPv4
// address; the default-route interface first, then by name.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "kivo-core/guest/settings.hpp"
#include "kivo-core/util/io_error.hpp"

namespace kivo::guest {

// The interface types that matter, with the codes the platforms' interface tables give
// them; every other type is Other.
enum class InterfaceKind : std::uint8_t {
  Other = 0,
  Ethernet = 1,
  FastEthernetT = 13,
  FastEthernetFx = 15,
  Wireless80211 = 16,
  GigabitEthernet = 22,
};

struct Candidate {
  std::string name;
  // In the order the system lists them.
  std::vector<std::pair<boost::asio::ip::address_v4, std::uint8_t>> ipv4;
  InterfaceKind kind = InterfaceKind::Other;
  bool up = false;  // up and running, both
  bool loopback = false;
  bool point_to_point = false;
  bool physical = false;       // hardware behind it, not a virtual or tunnel interface
  bool default_route = false;  // carries the default route (false for all without one)

  bool operator==(const Candidate&) const = default;
};

// The names no guest link serves, as prefixes of the ASCII-lower-cased name.
inline constexpr std::string_view kExcludedPrefixes[] = {
    "utun", "tun",     "tap",  "ppp",    "ipsec",  "gif",    "stf",   "bridge", "br-",   "awdl",
    "llw",  "ap",      "vmenet", "vmnet", "vnic",  "vboxnet", "veth", "docker", "virbr", "anpi",
    "wg",   "tailscale", "zt", "pdp_ip", "rmnet",  "ccmni",  "p2p",   "wifi-aware", "lo"};

// The interfaces a link may serve, best first; each candidate gives at most one (its
// first private address).
std::vector<GuestInterface> usable(std::span<const Candidate> candidates);
// The first of usable(), or none.
std::optional<GuestInterface> choose(std::span<const Candidate> candidates);
// Whether the address is that of one of usable(); the prefix length is not compared.
bool still_usable(std::span<const Candidate> candidates, boost::asio::ip::address_v4 address);

// Every interface of the machine in the system's order. Blocking: run it on the blocking
// pool. Fails only when the interfaces cannot be listed at all; a default route that
// cannot be read marks no candidate.
IoResult<std::vector<Candidate>> local_candidates();

// Where the candidates come from: local_candidates, unless a test gives another.
using CandidateSource = std::function<IoResult<std::vector<Candidate>>()>;

}  // namespace kivo::guest
