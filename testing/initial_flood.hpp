#pragma once
// Floods of client Initials at an endpoint on loopback, as a hostile network sends them:
// genuine Initials (the first datagrams of fresh connections made by our own QUIC client,
// replayed as captured) or full-size datagrams with an Initial's header and random bytes
// after it. A flood runs on a thread and socket of its own at a set rate, for at most a
// set time.

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "kivo-proto/keys.hpp"

namespace kivo::testing {

using Datagram = std::vector<std::uint8_t>;

// The first datagrams of `n` fresh client connections to the endpoint named `to`, each
// with ids of its own.
std::vector<Datagram> genuine_initials(std::size_t n, const TransportKey& to);
// A 1200-byte datagram with a QUIC v1 Initial's long header (fresh random ids, no token)
// and random bytes for the packet.
Datagram random_initial(std::mt19937_64& rng);

class InitialFlood {
 public:
  // Sends `rate` datagrams a second to `to` until stopped or `limit` has passed: the given
  // ones in turn (replayed), or fresh random Initials when `replayed` is empty.
  InitialFlood(boost::asio::ip::udp::endpoint to, double rate, std::chrono::milliseconds limit,
               std::vector<Datagram> replayed = {});
  ~InitialFlood();
  InitialFlood(const InitialFlood&) = delete;
  InitialFlood& operator=(const InitialFlood&) = delete;

  void stop();
  // Datagrams sent so far; whether the flood still runs.
  std::uint64_t sent() const { return sent_.load(); }
  bool running() const { return running_.load(); }

 private:
  void run(boost::asio::ip::udp::endpoint to, double rate, std::chrono::milliseconds limit);

  std::vector<Datagram> replayed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace kivo::testing
