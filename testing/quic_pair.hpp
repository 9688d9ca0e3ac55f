#pragma once
// Two socket-free QUIC connections joined by an in-memory path with a fixed one-way
// delay, on a fake clock, driven as the endpoint drives them: each side reads what arrived
// in batches, then runs its expired timer and its write. A pattern may lose chosen
// datagrams; every datagram put on the path is counted.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kivo-core/net/config.hpp"
#include "kivo-core/net/quic/connection.hpp"

namespace kivo::testing {

inline constexpr ngtcp2_tstamp kFakeUs = 1000;

struct PairDatagram {
  bool to_server = false;
  std::size_t index = 0;  // among the datagrams of its direction
};

// One call of a connection's host: `datagrams` of `segment` bytes (the last may be shorter).
struct PairSend {
  std::size_t datagrams = 0;
  std::size_t segment = 0;
};

// Whether the pattern loses a datagram, told what the client has been given so far.
using PairLoss = std::function<bool(const PairDatagram&, std::size_t client_got)>;

struct PairSettings {
  ngtcp2_tstamp one_way = 100 * kFakeUs;
  // Receivers read their socket this often: what arrived in between is one batch.
  ngtcp2_tstamp read_every = 50 * kFakeUs;
  net::QuicConfig config = {};
  PairLoss loss = {};
  // The client's reads come as one coalesced message each (GRO), not datagram by datagram.
  bool coalesced = false;
};

class MemoryHost;

class QuicPair {
  // First, so that it outlives the connections whose timers it serves.
  boost::asio::io_context io_;

 public:
  explicit QuicPair(PairSettings settings = {});
  ~QuicPair();
  QuicPair(const QuicPair&) = delete;
  QuicPair& operator=(const QuicPair&) = delete;

  // Runs until `done` holds or `limit` of fake time has passed; false on the limit.
  bool run_until(const std::function<bool()>& done, ngtcp2_tstamp limit);
  // Runs for `span` of fake time.
  void run_for(ngtcp2_tstamp span);
  // Runs until both connections are open (false if not within `limit`).
  bool open(ngtcp2_tstamp limit);
  void spawn(boost::asio::awaitable<void> a);

  std::uint64_t server_probe_timeouts() const { return server ? server->counters().probe_timeouts : 0; }
  // Datagrams put on the path so far, lost ones included.
  std::size_t sent_to_server() const { return sent_to_server_; }
  std::size_t sent_to_client() const { return sent_to_client_; }
  // Reads of the client's socket that found at least one datagram.
  std::size_t client_batches() const { return client_batches_; }
  // Every batch the server handed its host so far.
  const std::vector<PairSend>& server_sends() const;

  ngtcp2_tstamp now = 1'000'000'000;
  std::shared_ptr<net::quic::Connection> client;
  std::shared_ptr<net::quic::Connection> server;

 private:
  struct InFlight {
    ngtcp2_tstamp at = 0;
    bool to_server = false;
    std::vector<std::uint8_t> bytes;
  };

  net::quic::Connection::Setup setup(const std::shared_ptr<MemoryHost>& host,
                                     const std::shared_ptr<net::quic::TlsIdentity>& id, std::uint64_t n);
  void step();
  void deliver_to_server(const std::vector<std::uint8_t>& d);
  void settle();
  void collect();

  PairSettings settings_;
  std::shared_ptr<net::quic::TlsIdentity> client_id_;
  std::shared_ptr<net::quic::TlsIdentity> server_id_;
  std::shared_ptr<MemoryHost> client_host_;
  std::shared_ptr<MemoryHost> server_host_;
  std::vector<InFlight> wire_;
  std::size_t sent_to_server_ = 0;
  std::size_t sent_to_client_ = 0;
  std::size_t client_got_ = 0;
  std::size_t client_batches_ = 0;
};

// A request/reply exchange over one stream, as a pull's lane runs: the acceptor answers
// each 16-byte request with `reply` bytes until the stream ends; the dialler asks `rounds`
// times and reads each reply whole.
boost::asio::awaitable<void> serve_replies(std::shared_ptr<net::quic::Connection> s, std::size_t reply);
struct Asked {
  bool done = false;  // every reply read
  std::size_t got = 0;
};
boost::asio::awaitable<void> ask_replies(std::shared_ptr<net::quic::Connection> c, std::size_t reply, int rounds,
                                         Asked& out);

}  // namespace kivo::testing
