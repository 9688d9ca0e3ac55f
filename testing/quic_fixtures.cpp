/*
 * Builds what tests of network nodes start from: contact hooks, keys and settings that repeat on
 * each run, and waits on a node's or connection's state. One small number drives the keys:
 * test_seed turns it into a seed, loopback_settings uses that seed as the node's secret key, and
 * test_key derives the matching public key, so a test can name a peer before its node exists. The
 * hooks keep their lists under one mutex, so a test may change them while nodes ask.
 */
#include "testing/quic_fixtures.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace kivo::testing {

std::shared_ptr<AllowList> AllowList::everyone() {
  auto a = std::make_shared<AllowList>();
  a->everyone_ = true;
  return a;
}

std::shared_ptr<AllowList> AllowList::only(std::vector<TransportKey> keys) {
  auto a = std::make_shared<AllowList>();
  a->allowed_.insert(keys.begin(), keys.end());
  return a;
}

boost::asio::awaitable<bool> AllowList::check_transport(const TransportKey& key) {
  ++calls_;
  // No co_await follows, so the lock is never held across a suspension.
  std::lock_guard lock(mu_);
  asked_.push_back(key);
  co_return everyone_ || allowed_.contains(key);
}

void AllowList::allow(const TransportKey& key) {
  std::lock_guard lock(mu_);
  allowed_.insert(key);
}

// Also ends the everyone mode: after everyone() and refuse(a), key b is refused too unless
// allow(b) put it on the list.
void AllowList::refuse(const TransportKey& key) {
  std::lock_guard lock(mu_);
  everyone_ = false;
  allowed_.erase(key);
}

std::vector<TransportKey> AllowList::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::array<std::uint8_t, 32> test_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  // The cast wraps modulo 256: n = 1 gives 31, 32, 33 and so on, and n = 9 starts at 279 - 256 =
  // 23.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(n * 31 + i);
  return s;
}

TransportKey test_key(std::uint8_t n) {
  const auto seed = test_seed(n);
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  TransportKey k;
  // sodium_init gives 1 when the library is already set up, so just a negative result is a
  // failure.
  if (sodium_init() < 0 || crypto_sign_seed_keypair(k.bytes.data(), sk, seed.data()) != 0) std::abort();
  return k;
}

net::NodeSettings loopback_settings(std::uint8_t key_number, std::shared_ptr<net::ContactHooks> hooks) {
  net::NodeSettings s;
  s.secret_key = test_seed(key_number);
  s.contacts = std::move(hooks);
  s.bind_addrs = {{boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  return s;
}

net::NodeSettings relay_settings(std::uint8_t key_number, std::shared_ptr<net::ContactHooks> hooks,
                                 const RelayServer& relay) {
  auto s = loopback_settings(key_number, std::move(hooks));
  s.relay_url = relay.url();
  s.relay_roots_pem = relay.certificate_pem();
  return s;
}

void quick_paths(net::NodeSettings& s) {
  s.transport.path_keep_alive = std::chrono::milliseconds(100);
  s.transport.path_idle = std::chrono::milliseconds(500);
}

boost::asio::awaitable<net::RelayState> wait_relay(const net::Node& node, net::RelayState::Kind kind) {
  auto changes = node.changes();
  for (;;) {
    auto st = changes.relay.current();
    if (st.kind == kind) co_return st;
    auto next = co_await changes.relay.next();
    if (!next) throw std::runtime_error("the node closed before its relay was " + st.debug());
  }
}

boost::asio::awaitable<void> wait_route(const net::Conn& c, net::PathKind kind) {
  // Subscribing comes before the first look at the route; the other way round, a change between
  // the two could go unseen.
  auto changes = c.path_changes();
  while (c.route() != kind) {
    const bool more = co_await changes.next();
    if (!more) throw std::runtime_error("the connection closed before its route changed");
  }
}

net::DialTarget target_of(const net::Node& node) {
  net::DialTarget t;
  t.transport_key = node.key();
  for (const auto& ep : node.local_endpoints()) t.direct_addrs.push_back(net::socket_addr_text(ep));
  return t;
}

}  // namespace kivo::testing
