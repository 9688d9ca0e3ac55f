#pragma once
// The paths under one connection. The QUIC state machine talks to a fixed per-peer
// address of our own (so it never sees a path change); this layer carries each datagram
// over a concrete path to that peer and keeps per-path statistics.
//
// A path is direct (a UDP socket address, over one of the endpoint's sockets) or relayed
// (the peer's key at the home relay). Direct paths prove themselves with probes: one that
// answered a ping within the path idle time is usable, and a usable direct path is
// preferred; without one the connection goes over the relay. A direct path learned from
// the peer (not one of the dialled addresses) is dropped once silent for the idle time;
// a dialled one stays and is probed on, so the connection returns to it when it answers.

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/net/path.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::net::quic {

struct Path {
  PathKind kind = PathKind::Direct;
  boost::asio::ip::udp::endpoint remote;  // direct
  std::size_t socket = 0;                 // direct: which of the endpoint's sockets carries it
  TransportKey peer;                      // relayed: whom the relay delivers to
  std::string label;                      // relayed: the relay URL
  bool dialled = false;                   // direct: one of the dial's addresses

  // Liveness (strand only; timestamps of the QUIC clock).
  std::uint64_t usable_until = 0;  // direct: a ping was answered (or the handshake ran) lately
  std::uint64_t heard_at = 0;      // direct: the last probe from or answered over it
  struct Sent {
    std::uint64_t id = 0;
    std::uint64_t at = 0;
  };
  std::array<Sent, 4> pings{};  // pings awaiting their pong
  std::size_t next_ping = 0;

  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_lost{0};
  std::atomic<std::int64_t> rtt_ns{0};
};

class PeerPaths {
 public:
  // `id` makes the per-peer address unique among the endpoint's connections.
  explicit PeerPaths(std::uint64_t id);
  PeerPaths(const PeerPaths&) = delete;
  PeerPaths& operator=(const PeerPaths&) = delete;

  // The addresses the QUIC state machine sees for every packet of this connection.
  const ngtcp2_path& mapped() const { return mapped_; }

  // Strand only: the set changes and the choice of path.
  Path& add_direct(const boost::asio::ip::udp::endpoint& remote, std::size_t socket, bool dialled);
  Path& add_relay(const TransportKey& peer, std::string url);
  Path* find(const boost::asio::ip::udp::endpoint& remote, std::size_t socket);
  Path* relay();
  void select(Path& p);
  Path* selected() const { return selected_; }
  // The handshake's path answered: it carries the connection until probes take over.
  void handshake_answered(Path& p, std::uint64_t now, std::uint64_t idle);
  // A pong for one of the path's pings: true when it matched (and was taken).
  bool pong(Path& p, std::uint64_t id, std::uint64_t now, std::uint64_t idle);
  // Records a ping sent over the path.
  void ping_sent(Path& p, std::uint64_t id, std::uint64_t now);
  // Drops learned direct paths silent for `idle`; true when the set changed.
  bool expire(std::uint64_t now, std::uint64_t idle);
  // Applies the selection rule: the current direct path while usable, else the usable
  // direct path with the shortest probe round trip, else the relay while it is up, else
  // no change. True when the selection changed.
  bool reselect(std::uint64_t now, bool relay_up);
  // The relay path's peer once the handshake proved who the peer is.
  void set_relay_peer(const TransportKey& peer);

  // Where outgoing datagrams go: the selected path, or every candidate before one is.
  template <class F>
  void for_each_sender(F&& f) {
    if (selected_ != nullptr) {
      f(*selected_);
    } else {
      for (auto& p : paths_) f(p);
    }
  }
  template <class F>
  void for_each(F&& f) {
    for (auto& p : paths_) f(p);
  }
  bool empty() const { return paths_.empty(); }
  std::size_t learned_direct() const;
  // Bumped on every change of the set or the selection.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Woken (notify_waiters) at every change and when the connection ends.
  async::Notify& changed() { return changed_; }

  // Any thread.
  std::vector<PathInfo> snapshot() const;
  std::optional<PathKind> route() const;

 private:
  void bump();

  sockaddr_in6 local_{};
  sockaddr_in6 remote_{};
  ngtcp2_path mapped_{};
  mutable std::mutex mu_;  // guards paths_ and selected_ against readers off the strand
  std::list<Path> paths_;
  Path* selected_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};
  async::Notify changed_;
};

}  // namespace kivo::net::quic
