#pragma once
// What a client Initial must pass before the endpoint spends a connection on it: its
// packet must decrypt under the Initial keys its destination id gives (noise is dropped
// here, allocating nothing), and once handshakes pile up the sender proves its address
// with a stateless Retry whose token comes back in its next Initial.

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo::net::quic {

// Whether the first packet of a datagram that ngtcp2_accept took as a client Initial
// decrypts under the client's Initial keys (QUIC v1).
bool initial_decrypts(std::span<const std::uint8_t> datagram);

// When a new handshake may start (counts of server handshakes not yet open).
struct AdmissionLimits {
  std::size_t retry_above = 8;       // half-open in all: from here on, Initials without a token get a Retry
  std::size_t unproven_per_source = 4;  // half-open from one address without a token: beyond, a Retry
  std::size_t per_source = 16;       // half-open from one address in all: beyond, dropped
  std::size_t total = 128;           // half-open in all: beyond, dropped
};

// Retry tokens under a random secret of the endpoint, made at start and never shown.
class RetryTokens {
 public:
  // None when there is no randomness.
  static std::optional<RetryTokens> make();
  ~RetryTokens();
  RetryTokens(RetryTokens&& o) noexcept;
  RetryTokens& operator=(RetryTokens&& o) noexcept;
  RetryTokens(const RetryTokens&) = delete;

  // The Retry packet answering the client Initial `hd` that came from `from`; empty on failure.
  std::vector<std::uint8_t> retry(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from,
                                  ngtcp2_tstamp now) const;
  // The destination id of the client's first Initial, when the token of `hd` is a Retry
  // token of ours for this address and this destination id, and still fresh.
  std::optional<ngtcp2_cid> verify(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from,
                                   ngtcp2_tstamp now) const;

 private:
  RetryTokens() = default;
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace kivo::net::quic
