#pragma once
// Test fixtures for the QUIC layer: contact hooks with an allow list, deterministic keys
// and data, nodes on loopback (with or without the test relay), waits for relay states
// and routes.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "kivo-core/net/node.hpp"
#include "testing/relay_server.hpp"
#include "testing/temp_dir.hpp"  // pattern(): deterministic stream bytes

namespace kivo::testing {

// Contact hooks that allow the keys on a list (or everyone) and count their calls.
class AllowList : public net::ContactHooks {
 public:
  static std::shared_ptr<AllowList> everyone();
  static std::shared_ptr<AllowList> only(std::vector<TransportKey> keys);
  boost::asio::awaitable<bool> check_transport(const TransportKey& key) override;
  void allow(const TransportKey& key);
  void refuse(const TransportKey& key);
  int calls() const { return calls_.load(); }
  std::vector<TransportKey> asked() const;

 private:
  mutable std::mutex mu_;
  bool everyone_ = false;
  std::set<TransportKey> allowed_;
  std::vector<TransportKey> asked_;
  std::atomic<int> calls_{0};
};

// A fixed Ed25519 seed per number, and its public key.
std::array<std::uint8_t, 32> test_seed(std::uint8_t n);
TransportKey test_key(std::uint8_t n);

// Settings for a node on 127.0.0.1 with a random port.
net::NodeSettings loopback_settings(std::uint8_t key_number, std::shared_ptr<net::ContactHooks> hooks);
// The same with the test relay as its home relay, trusting the relay's certificate.
net::NodeSettings relay_settings(std::uint8_t key_number, std::shared_ptr<net::ContactHooks> hooks,
                                 const RelayServer& relay);
// Probes every 100 ms and paths given up after 500 ms, so that path changes come soon.
void quick_paths(net::NodeSettings& s);
// How to dial a node bound on loopback.
net::DialTarget target_of(const net::Node& node);

// Waits until the node's home relay reaches a state of this kind, and gives the state.
boost::asio::awaitable<net::RelayState> wait_relay(const net::Node& node, net::RelayState::Kind kind);
// Waits until the connection's route is `kind` (an error once the connection closes).
boost::asio::awaitable<void> wait_route(const net::Conn& c, net::PathKind kind);

}  // namespace kivo::testing
