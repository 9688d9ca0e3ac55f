#pragma once
// The device's QUIC endpoint. A Node is named by its Ed25519 transport key and reaches
// peers by theirs: TLS 1.3 authenticates both ends by key, ALPN is "kivo/1", and every
// peer is screened by the ContactHooks before a dial and after each handshake.
//
// Node, Conn and IncomingConn are cheap shared handles, safe to use from any thread;
// a stream half is used by one task at a time. One strand of the given executor drives
// the sockets, timers and QUIC state. Every awaitable here can be cancelled (Asio
// per-operation cancellation); like the core's async primitives, a cancelled co_await
// throws operation_aborted. A read cancelled midway loses its place in the stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo-core/net/address.hpp"
#include "kivo-core/net/config.hpp"
#include "kivo-core/net/hooks.hpp"
#include "kivo-core/net/observe.hpp"
#include "kivo-core/net/path.hpp"
#include "kivo-core/net/stream.hpp"

namespace kivo::net {

namespace quic {
class Endpoint;
class Connection;
}  // namespace quic

struct NodeSettings {
  // The transport secret: the Ed25519 seed whose public key names this endpoint.
  std::array<std::uint8_t, 32> secret_key{};
  QuicConfig transport;
  std::shared_ptr<ContactHooks> contacts;  // required
  // One UDP socket per address; an address family the system lacks is skipped.
  std::vector<boost::asio::ip::udp::endpoint> bind_addrs = {
      {boost::asio::ip::udp::v4(), 0},
      {boost::asio::ip::udp::v6(), 0},
  };
  // The home relay (https or wss); every connection can fall back to it. None: no relay.
  std::optional<std::string> relay_url;
  // PEM certificates the relay's TLS certificate must chain to; none: the system's roots.
  std::optional<std::string> relay_roots_pem;
  // No direct paths: no UDP sockets; every connection goes through the relay.
  bool relay_only = false;
  // How long bind_and_wait waits for the home relay to connect or refuse; zero: no wait.
  std::chrono::nanoseconds home_relay_wait{0};
};

// Yields whenever the connection's paths (or the selected one) change.
class PathChanges {
 public:
  // True at the next change; false once the connection is closed.
  boost::asio::awaitable<bool> next();

 private:
  friend class Conn;
  std::shared_ptr<quic::Connection> c_;
  std::uint64_t seen_ = 0;
};

// One connection to a peer, established and screened.
class Conn {
 public:
  Conn() = default;
  explicit operator bool() const { return c_ != nullptr; }

  // The peer's key, proved in the handshake.
  const TransportKey& remote_key() const;
  std::string_view alpn() const;

  // Opens a bidirectional stream (waits while the peer's stream limit is reached).
  boost::asio::awaitable<NetResult<StreamPair>> open() const;
  // Waits for the peer's next bidirectional stream.
  boost::asio::awaitable<NetResult<StreamPair>> accept() const;

  // The kind of the selected path; none before one is selected.
  std::optional<PathKind> route() const;
  std::vector<PathInfo> paths() const;
  PathChanges path_changes() const;

  // Closes with an application code (0 to 255) and reason; never fails.
  void close(std::uint8_t code, std::string_view reason) const;
  // Waits until the connection is closed: Closed with the peer's code and reason when
  // the peer closed it, Lost otherwise ("closed locally" after close()).
  boost::asio::awaitable<NetError> closed() const;

  bool operator==(const Conn&) const = default;

 private:
  friend class Node;
  friend class IncomingConn;
  explicit Conn(std::shared_ptr<quic::Connection> c) : c_(std::move(c)) {}
  std::shared_ptr<quic::Connection> c_;
};

// A connection a peer started; its handshake may still be running.
class IncomingConn {
 public:
  // Waits for the handshake and the screening of the peer.
  boost::asio::awaitable<NetResult<Conn>> finish();
  // The address the peer's first packet came from.
  boost::asio::ip::udp::endpoint remote_addr() const;

 private:
  friend class Node;
  explicit IncomingConn(std::shared_ptr<quic::Connection> c) : c_(std::move(c)) {}
  std::shared_ptr<quic::Connection> c_;
};

class Node {
 public:
  // Binds the sockets and starts connecting to the home relay; the endpoint runs on a
  // thread of its own. BadAddress when the relay URL does not parse; Bind with the
  // system's text on failure.
  static NetResult<Node> bind(NodeSettings settings);
  // bind, then waits at most settings.home_relay_wait until the home relay is connected
  // or has refused this device (the wait itself never fails).
  static boost::asio::awaitable<NetResult<Node>> bind_and_wait(NodeSettings settings);

  const TransportKey& key() const;
  // Dials the peer by key over its direct addresses and, when the peer's relay URL names
  // our home relay, through the relay; the caller bounds it in time.
  boost::asio::awaitable<NetResult<Conn>> dial(DialTarget peer) const;
  // The next connection a peer started; none once the node is closed.
  boost::asio::awaitable<std::optional<IncomingConn>> accept() const;
  // This endpoint's address for presence records: interface addresses, the public address
  // the relay sees (with our ports), then loopback for sockets bound to the unspecified
  // address; and the home relay's URL.
  DialTarget addr() const;
  // The home relay: Disabled without one, else Connecting, Connected or Refused.
  RelayState relay_state() const;
  // Fresh streams of the endpoint's address and of the home relay's state.
  NetChanges changes() const;
  // The endpoint's current local addresses and the stream that tells of their loss.
  AddressLosses address_losses() const;
  // The machine's network changed: re-reads the addresses, probes every path at once and
  // retries the relay without waiting for its back-off.
  boost::asio::awaitable<void> network_change() const;
  // The sockets' bound addresses (none when relay only).
  std::vector<boost::asio::ip::udp::endpoint> local_endpoints() const;
  // Closes every connection with code 0 and the reason, waits (briefly) until they are
  // gone, then closes the relay connection and the sockets; the streams above end.
  boost::asio::awaitable<void> close(std::string_view reason = "endpoint closed") const;

 private:
  struct Owner;
  explicit Node(std::shared_ptr<Owner> o) : o_(std::move(o)) {}
  std::shared_ptr<Owner> o_;
};

}  // namespace kivo::net
