#pragma once
// The relay protocol (docs/relay-protocol.md): binary WebSocket frames, each starting
// with its type byte. The relay sends a challenge; the endpoint answers with its
// transport key and an Ed25519 signature over the challenge and the TLS session's
// exported keying material; the relay welcomes it (with the public address it sees) or
// refuses it with a text. Then datagrams travel addressed by peer key: a send frame names
// the destination, the relay delivers it as a receive frame naming the source.
//
// Parsing checks every length: a frame that does not parse is refused whole.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo-proto/keys.hpp"

namespace kivo::net::relay {

inline constexpr std::uint8_t kVersion = 1;
// The largest frame either side reads; a larger one ends the connection.
inline constexpr std::size_t kMaxFrame = 256 << 10;
// Datagram bytes a writer puts into one send or receive frame (one datagram may exceed it).
inline constexpr std::size_t kBatchBytes = 64 << 10;
// The largest datagram a frame can carry (its length is a u16).
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::size_t kMaxRefusal = 1024;
inline constexpr std::size_t kNonceSize = 32;
// The TLS exporter's label and length for the key proof's channel binding.
inline constexpr std::string_view kExporterLabel = "EXPORTER-kivo-relay-v1";
inline constexpr std::size_t kBindingSize = 32;

enum class FrameType : std::uint8_t {
  Challenge = 0x01,  // relay: version, nonce
  Auth = 0x02,       // endpoint: transport key, signature
  Welcome = 0x03,    // relay: the endpoint's address as the relay sees it
  Refused = 0x04,    // relay: UTF-8 text, then it closes
  Send = 0x10,       // endpoint: destination key, datagrams
  Recv = 0x11,       // relay: source key, datagrams
};

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Binding = std::array<std::uint8_t, kBindingSize>;

struct Challenge {
  std::uint8_t version = kVersion;
  Nonce nonce{};
};
struct Auth {
  TransportKey key;
  Ed25519Signature signature;
};
struct Welcome {
  boost::asio::ip::address addr;
  std::uint16_t port = 0;
};
struct Refused {
  std::string text;  // invalid UTF-8 replaced
};
// A send or receive frame; `body` holds one or more datagrams, each a u16 big-endian
// length (at least 1) and its bytes, and points into the parsed frame.
struct Datagrams {
  FrameType type = FrameType::Send;
  TransportKey peer;
  std::span<const std::uint8_t> body;
};
struct UnknownFrame {
  std::uint8_t type = 0;
};
using Frame = std::variant<Challenge, Auth, Welcome, Refused, Datagrams, UnknownFrame>;

// The text says what is wrong with the frame.
std::expected<Frame, std::string> parse_frame(std::span<const std::uint8_t> frame);

// Calls f(span) for each datagram of a body that parse_frame accepted.
template <class F>
void for_each_datagram(std::span<const std::uint8_t> body, F&& f) {
  std::size_t pos = 0;
  while (pos + 2 <= body.size()) {
    const std::size_t n = (std::size_t{body[pos]} << 8) | body[pos + 1];
    if (n == 0 || pos + 2 + n > body.size()) return;
    f(body.subspan(pos + 2, n));
    pos += 2 + n;
  }
}

std::vector<std::uint8_t> challenge_frame(const Nonce& nonce);
std::vector<std::uint8_t> auth_frame(const TransportKey& key, const Ed25519Signature& signature);
std::vector<std::uint8_t> welcome_frame(const boost::asio::ip::address& addr, std::uint16_t port);
// The text is cut to kMaxRefusal bytes.
std::vector<std::uint8_t> refused_frame(std::string_view text);
// A send or receive frame: begin, then one append per datagram (1 to 65535 bytes).
void begin_datagrams(std::vector<std::uint8_t>& out, FrameType type, const TransportKey& peer);
void append_datagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> datagram);
// The header size of a send or receive frame.
inline constexpr std::size_t kDatagramsHeader = 1 + 32;

// What the endpoint signs: "kivo/relay/v1", 0x00, the nonce, the binding.
std::vector<std::uint8_t> auth_proof_bytes(const Nonce& nonce, const Binding& binding);

}  // namespace kivo::net::relay
