#pragma once
// The endpoint: the one place that drives sockets, the relay and timers. It routes each
// datagram to its connection by connection id (whether it came over UDP or through the
// relay), starts a connection for a new client Initial, writes every connection that has
// output due, arms their timers, probes and selects each connection's paths, follows the
// machine's addresses and screens peers through the contact hooks. Everything runs on one
// strand; the relay client runs on its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo-core/net/hooks.hpp"
#include "kivo-core/net/ifwatch.hpp"
#include "kivo-core/net/node.hpp"
#include "kivo-core/net/quic/admission.hpp"
#include "kivo-core/net/quic/connection.hpp"
#include "kivo-core/net/quic/probe.hpp"
#include "kivo-core/net/quic/udp.hpp"
#include "kivo-core/net/relay/client.hpp"
#include "kivo-core/util/io_thread.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::net::quic {

// What became of the client Initials that named no connection.
struct InitialCounts {
  std::uint64_t admitted = 0;  // started a handshake
  std::uint64_t retried = 0;   // answered with a Retry
  std::uint64_t dropped = 0;   // could not start a connection, or over a limit
};

// A connection id as the endpoint routes by.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;

  CidKey() = default;
  CidKey(const std::uint8_t* data, std::size_t n);
  bool operator==(const CidKey&) const = default;
};

// Hashes an id by its first 16 bytes under a random seed of the endpoint (a peer picks
// the ids of its first Initials).
struct CidHash {
  std::uint64_t seed[2] = {};
  std::size_t operator()(const CidKey& k) const noexcept;
};

class Endpoint final : public Host, public std::enable_shared_from_this<Endpoint> {
 public:
  // On a thread of its own ("kivo-net"): the datagrams, timers and connections of the
  // endpoint are not handed between the runtime's threads packet by packet.
  static NetResult<std::shared_ptr<Endpoint>> bind(NodeSettings settings);
  // On a strand of `ex` (a caller that runs the context itself, as the fuzz target does).
  static NetResult<std::shared_ptr<Endpoint>> bind(const boost::asio::any_io_executor& ex, NodeSettings settings);
  ~Endpoint() override;

  // Strand coroutines.
  boost::asio::awaitable<NetResult<std::shared_ptr<Connection>>> dial(DialTarget target);
  boost::asio::awaitable<std::shared_ptr<Connection>> accept();
  boost::asio::awaitable<void> close(std::string reason);
  // Reads the addresses again, probes every direct path at once and cuts the relay's
  // back-off short.
  boost::asio::awaitable<void> network_change();
  // Drops every connection (after a close packet), the relay and the sockets at once, and
  // lets go of the contact hooks.
  void shutdown_now();
  // Whether the caller runs on the endpoint's own thread.
  bool on_own_thread() const { return io_ && io_->running_here(); }

  // One datagram as it arrived on socket `socket` from `from` (strand). Public for the
  // fuzz target, which feeds it without a network.
  void handle_datagram(std::size_t socket, const boost::asio::ip::udp::endpoint& from,
                       std::span<const std::uint8_t> datagram, ngtcp2_tstamp now);
  // A receive frame from the relay: datagrams from the peer the relay names (strand).
  void handle_relayed(const TransportKey& from, std::span<const std::uint8_t> frame, ngtcp2_tstamp now);
  // Writes every connection with output due and arms the timers (strand).
  void flush();
  // Probes, expires and re-selects every connection's paths (strand).
  void tick(ngtcp2_tstamp now);
  // The connection ids datagrams are routed by (strand; for diagnostics and the fuzz target).
  std::vector<std::string> connection_ids() const;
  // When new handshakes start or get a Retry (strand).
  void set_admission(AdmissionLimits limits) { limits_ = limits; }
  // Any thread.
  InitialCounts initial_counts() const;

  // Any thread.
  const TransportKey& key() const { return identity_->key(); }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  const std::vector<boost::asio::ip::udp::endpoint>& local_endpoints() const { return locals_; }
  // This endpoint's address as Node::addr() gives it.
  DialTarget current_addr() const;
  RelayState relay_state() const { return relay_state_.get(); }
  async::WatchReceiver<DialTarget> addr_changes() const { return addr_watch_.subscribe(); }
  async::WatchReceiver<RelayState> relay_changes() const { return relay_state_.subscribe(); }

  // Host.
  bool transmit(Connection& c, std::span<const std::uint8_t> batch, std::size_t segment) override;
  std::span<std::uint8_t> tx_buffer() override { return tx_; }
  void add_cid(Connection& c, const ngtcp2_cid& cid) override;
  void remove_cid(Connection& c, const ngtcp2_cid& cid) override;
  void wants_write(Connection& c) override;
  void screen(Connection& c) override;

 private:
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::vector<CidKey> cids;
    std::string source;  // a peer's handshake: where its first Initial came from
  };
  struct Pending {
    boost::asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
  };
  // Where a datagram came from: a socket and address, or the relay and a peer key.
  struct Source {
    std::size_t socket = 0;
    boost::asio::ip::udp::endpoint from;
    const TransportKey* relayed_from = nullptr;
    bool more = false;  // coalesced with datagrams that follow it
  };

  Endpoint(std::shared_ptr<async::IoThread> io, const boost::asio::any_io_executor& strand, NodeSettings settings);
  static NetResult<std::shared_ptr<Endpoint>> bind_on(std::shared_ptr<async::IoThread> io,
                                                      const boost::asio::any_io_executor& ex, NodeSettings settings);
  void start();
  // Starts a loop of the endpoint; one that fails ends the endpoint.
  void spawn_loop(std::string what, boost::asio::awaitable<void> loop);
  boost::asio::awaitable<void> receive_loop(std::size_t socket);
  boost::asio::awaitable<void> write_wait(std::size_t socket);
  boost::asio::awaitable<void> path_loop();
  boost::asio::awaitable<void> follow_relay(async::WatchReceiver<relay::ClientStatus> rx);
  boost::asio::awaitable<bool> check_contact(const TransportKey& key);
  boost::asio::awaitable<void> screen_peer(std::shared_ptr<Connection> c);
  void route(const Source& src, std::span<const std::uint8_t> datagram, ngtcp2_tstamp now);
  // Gives a datagram to the connection it names; false when it names none.
  bool deliver_known(const Source& src, std::span<const std::uint8_t> datagram, ngtcp2_tstamp now);
  void deliver(std::shared_ptr<Connection> c, const Source& src, std::span<const std::uint8_t> datagram,
               ngtcp2_tstamp now);
  std::shared_ptr<Connection> accept_initial(const Source& src, std::span<const std::uint8_t> datagram,
                                             ngtcp2_tstamp now);
  void send_retry(const Source& src, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now);
  void handle_probe(std::size_t socket, const boost::asio::ip::udp::endpoint& from,
                    std::span<const std::uint8_t> datagram, ngtcp2_tstamp now);
  void send_probe(const Path& p, probe::Kind kind, std::uint64_t id, const probe::PairKey& key);
  void ping(Connection& c, Path& p, ngtcp2_tstamp now);
  const probe::PairKey* probe_key(Connection& c);
  void opened(const std::shared_ptr<Connection>& c);
  void paths_moved(Connection& c);
  void relay_drained();
  bool held_back(Connection& c) const;
  void refresh_addr();
  void adopt(const std::shared_ptr<Connection>& c);
  void after(const std::shared_ptr<Connection>& c, ngtcp2_tstamp not_before = 0);
  void arm(const std::shared_ptr<Connection>& c, ngtcp2_tstamp not_before);
  void remove(Connection& c);
  Connection::Setup setup();
  std::vector<std::shared_ptr<Connection>> connections() const;
  std::uint64_t path_idle() const;

  // First: it outlives every member bound to its context. Each connection holds it too,
  // so the thread runs until the endpoint and the last of them are gone (none when bound
  // on a strand of the caller's).
  std::shared_ptr<async::IoThread> io_;
  boost::asio::any_io_executor strand_;
  NodeSettings settings_;
  std::shared_ptr<TlsIdentity> identity_;
  probe::Secret probe_secret_{};
  std::optional<RetryTokens> tokens_;
  AdmissionLimits limits_;
  std::atomic<std::uint64_t> admitted_{0};
  std::atomic<std::uint64_t> retried_{0};
  std::atomic<std::uint64_t> dropped_{0};
  // Datagrams of a receive batch that named no connection: (message, offset, length).
  struct Unknown {
    int message;
    std::size_t off;
    std::size_t len;
  };
  std::vector<Unknown> unknown_;
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  std::vector<boost::asio::ip::udp::endpoint> locals_;
  std::vector<std::deque<Pending>> backlog_;
  std::vector<bool> waiting_write_;
  std::vector<std::weak_ptr<Connection>> blocked_;

  // The home relay, when one is configured.
  std::optional<relay::RelayUrl> relay_url_;
  std::shared_ptr<relay::Client> relay_;
  bool relay_up_ = false;  // strand
  std::vector<std::weak_ptr<Connection>> relay_blocked_;

  // What the engine observes; the address is recomputed on every interface or relay change.
  async::Watch<DialTarget> addr_watch_{DialTarget{}};
  async::Watch<RelayState> relay_state_{RelayState::disabled()};
  mutable std::mutex public_mu_;
  std::optional<boost::asio::ip::address> public_ip_;
  std::shared_ptr<InterfaceWatch> ifwatch_;
  boost::asio::steady_timer tick_timer_;

  // Looked up for every datagram.
  std::unordered_map<CidKey, std::shared_ptr<Connection>, CidHash> by_cid_;
  std::unordered_map<Connection*, Entry> conns_;
  std::deque<std::shared_ptr<Connection>> accept_queue_;
  std::vector<std::shared_ptr<Connection>> dirty_;
  bool flush_posted_ = false;
  bool closing_ = false;
  bool sockets_closed_ = false;
  std::uint64_t next_id_ = 1;
  std::vector<std::uint8_t> tx_;
  RecvBatch rx_;
  async::Notify accept_ready_;
};

}  // namespace kivo::net::quic
