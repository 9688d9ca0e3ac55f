#pragma once
// Path probes: the small authenticated pings our layer sends over each direct path to
// learn whether it carries datagrams both ways, on the same sockets as QUIC. A probe
// begins with a zero byte (a QUIC packet always has its fixed bit set, so none is
// mistaken for one) and "kvp".
//
//   0   0x00 'k' 'v' 'p'
//   4   kind: 1 ping, 2 pong
//   5   the sender's transport key (32 bytes)
//   37  a random probe id (8 bytes); a pong repeats its ping's
//   45  tag (16 bytes): keyed BLAKE2b of bytes 0 to 44 under the pair key
//
// The pair key comes from an X25519 exchange of the two endpoints' Ed25519 keys (both
// converted to X25519), hashed with both public keys: only the two endpoints know it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kivo-proto/keys.hpp"

namespace kivo::net::quic::probe {

inline constexpr std::size_t kSize = 61;

enum class Kind : std::uint8_t { Ping = 1, Pong = 2 };

using PairKey = std::array<std::uint8_t, 32>;
using Secret = std::array<std::uint8_t, 32>;  // our X25519 secret

struct Header {
  Kind kind = Kind::Ping;
  TransportKey sender;
  std::uint64_t id = 0;
};

// Whether the datagram is meant as a probe (it is then never QUIC).
inline bool is_probe(std::span<const std::uint8_t> d) {
  return d.size() >= 4 && d[0] == 0 && d[1] == 'k' && d[2] == 'v' && d[3] == 'p';
}

// The X25519 secret of our Ed25519 seed; none when libsodium refuses it.
std::optional<Secret> secret_from_seed(std::span<const std::uint8_t, 32> seed);
// None when the peer's key is no usable point.
std::optional<PairKey> pair_key(const Secret& ours, const TransportKey& our_key, const TransportKey& their_key);

// The layout only; the tag is checked by verify().
std::optional<Header> parse(std::span<const std::uint8_t> d);
bool verify(std::span<const std::uint8_t> d, const PairKey& key);
std::array<std::uint8_t, kSize> make(Kind kind, const TransportKey& sender, std::uint64_t id, const PairKey& key);

std::uint64_t random_id();

}  // namespace kivo::net::quic::probe
