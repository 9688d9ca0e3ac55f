#pragma once
// One QUIC connection: the ngtcp2 state machine, its TLS session and its streams. It
// never touches a socket: datagrams come in through receive(), go out through the
// Host, and the Host arms its timer from deadline(). Every member runs on the
// endpoint's strand; the application reaches it through Conn and the stream halves,
// which hop onto the strand first.

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo-core/net/config.hpp"
#include "kivo-core/net/error.hpp"
#include "kivo-core/net/quic/paths.hpp"
#include "kivo-core/net/quic/probe.hpp"
#include "kivo-core/net/quic/tls.hpp"
#include "kivo-core/net/stream.hpp"
#include "kivo-core/util/notify.hpp"

namespace kivo::net::quic {

// The QUIC stack's clock: steady nanoseconds.
ngtcp2_tstamp timestamp();

class Connection;

// Bytes of a stream waiting for the peer's acknowledgement: copied from small writes into
// a buffer of our own (filled up to its capacity, never reallocated), or the
// application's own bytes, kept alive by their owner.
struct SendChunk {
  std::vector<std::uint8_t> own;
  std::shared_ptr<const void> held;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  bool appendable() const { return held == nullptr && own.size() < own.capacity(); }
};

// Bytes that arrived while no read was waiting, in blocks filled one after another.
struct RecvBlock {
  std::vector<std::uint8_t> bytes;
  std::size_t taken = 0;
};

// One bidirectional stream's buffers.
struct Stream {
  Stream(std::int64_t stream_id, bool by_peer) : id(stream_id), remote(by_peer) {}

  std::int64_t id;
  bool remote;  // opened by the peer

  // Sending: bytes stay here until the peer acknowledges them (the QUIC stack only
  // points at them). chunks.front() begins at stream offset `base`; the cursor marks
  // the first byte not yet handed to the stack.
  std::deque<SendChunk> chunks;
  std::uint64_t base = 0;
  std::size_t cursor_chunk = 0;
  std::size_t cursor_off = 0;
  std::uint64_t written = 0;   // bytes taken from the application
  std::uint64_t sent = 0;      // bytes handed to the stack
  std::uint64_t released = 0;  // bytes given back to the connection's send budget
  bool fin_wanted = false;
  bool fin_sent = false;
  bool write_shut = false;                // reset here, or stopped by the peer
  std::atomic<bool> peer_stopped{false};  // also read by the send half's finish()
  bool data_blocked = false;  // the peer's stream window is full
  bool queued = false;        // in the connection's ready list

  // Receiving: bytes that arrived while no read was waiting for them.
  std::deque<RecvBlock> inbox;
  std::uint64_t inbox_bytes = 0;
  std::uint8_t* read_dst = nullptr;  // a waiting read's free space, filled directly
  std::size_t read_cap = 0;
  std::size_t read_got = 0;
  bool fin_received = false;
  bool reset_received = false;
  bool read_shut = false;  // stopped here
  async::Notify readable;

  bool closed = false;     // the stack is done with the stream
  bool send_held = false;  // the application holds the send half
  bool recv_held = false;  // the application holds the receive half
};

// What a connection needs from the endpoint that drives it.
class Host {
 public:
  virtual ~Host() = default;
  // Carries a batch of datagrams of `segment` bytes (the last may be shorter) over the
  // connection's paths. The batch is always taken; false when a socket is full, and the
  // connection stops writing until the host calls write() again.
  virtual bool transmit(Connection& c, std::span<const std::uint8_t> batch, std::size_t segment) = 0;
  virtual std::span<std::uint8_t> tx_buffer() = 0;
  virtual void add_cid(Connection& c, const ngtcp2_cid& cid) = 0;
  virtual void remove_cid(Connection& c, const ngtcp2_cid& cid) = 0;
  // Output is due (data, window updates, a close): write soon.
  virtual void wants_write(Connection& c) = 0;
  // The handshake is done and the peer's key is known: screen it, then call screened().
  virtual void screen(Connection& c) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Handshake, Screening, Open, Closing, Draining, Gone };

  struct Setup {
    std::shared_ptr<Host> host;
    // What keeps the strand's context running (the endpoint's own thread), if anything.
    std::shared_ptr<void> context;
    boost::asio::any_io_executor strand;
    std::shared_ptr<const TlsIdentity> identity;
    QuicConfig config;
    std::uint64_t id = 0;  // names the connection's mapped peer address
    // The clock of the stack's own readings (timestamp() unless a test sets one).
    std::function<ngtcp2_tstamp()> clock = {};
  };
  // A path to try: a direct address over one of the endpoint's sockets, or the peer's
  // key at the home relay.
  struct Candidate {
    boost::asio::ip::udp::endpoint remote;
    std::size_t socket = 0;
    bool relayed = false;
    TransportKey peer;  // relayed
    std::string relay_url;  // relayed
  };

  // Dials the endpoint named `expected` over the candidate paths.
  static NetResult<std::shared_ptr<Connection>> client(Setup setup, const TransportKey& expected,
                                                       const std::vector<Candidate>& candidates);
  // Answers the client's first Initial packet, which arrived from `from`. `retried` is
  // the destination id of the client's Initial before our Retry, when `hd` carries the
  // Retry's token (checked by the endpoint).
  static NetResult<std::shared_ptr<Connection>> server(Setup setup, const ngtcp2_pkt_hd& hd, const Candidate& from,
                                                       const ngtcp2_cid* retried = nullptr);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- driven by the endpoint ----
  // `path` is null for a datagram from an address that is none of the connection's paths;
  // `more` when the kernel coalesced it with datagrams that follow it (GRO).
  void receive(Path* path, std::span<const std::uint8_t> datagram, ngtcp2_tstamp now, bool more = false);
  void write(ngtcp2_tstamp now);
  void on_timer(ngtcp2_tstamp now);
  ngtcp2_tstamp deadline() const;
  void screened(bool allowed);
  // The endpoint is going away: send a close and drop everything at once.
  void abort(std::uint64_t code, std::string_view reason);
  Phase phase() const { return phase_; }
  bool gone() const { return phase_ == Phase::Gone; }
  bool is_server() const { return server_; }
  const std::vector<ngtcp2_cid>& initial_cids() const { return initial_cids_; }

  // What the connection did to recover from loss, for tests and benchmarks.
  struct Counters {
    std::uint64_t probe_timeouts = 0;  // the stack's probe time-outs that fired
    std::uint64_t early_acks = 0;      // acknowledgements written while a batch was read
    std::uint64_t gap_acks = 0;        // of those, after a gap in the peer's packet numbers
    std::uint64_t tail_probes = 0;     // empty stream frames that asked for an acknowledgement
  };
  const Counters& counters() const { return counters_; }

  // The probe key shared with the peer, once the endpoint worked it out.
  std::optional<probe::PairKey> probe_key;

  // For the stack's decryption callback: the header of a packet it decrypted.
  void decrypted_header(std::span<const std::uint8_t> header);

 private:
  // Before every member bound to the strand's context (the timer first): keeps that
  // context running until they are gone, also once the endpoint is.
  std::shared_ptr<void> context_;

 public:
  // Timer state, armed by the endpoint.
  boost::asio::steady_timer timer;
  ngtcp2_tstamp armed_at = 0;
  std::uint64_t timer_gen = 0;
  bool write_queued = false;

  // ---- for Conn and the stream halves ----
  boost::asio::awaitable<NetResult<void>> established();
  boost::asio::awaitable<NetResult<std::shared_ptr<Stream>>> open_stream();
  boost::asio::awaitable<NetResult<std::shared_ptr<Stream>>> accept_stream();
  // Copies the bytes, or, with an owner and enough of them, keeps them where they are.
  boost::asio::awaitable<NetResult<void>> write_stream(std::shared_ptr<Stream> s, std::span<const std::uint8_t> data,
                                                       std::shared_ptr<const void> owner = nullptr);
  NetResult<void> finish_stream(Stream& s);
  void reset_stream(Stream& s, std::uint64_t code);
  boost::asio::awaitable<NetResult<std::size_t>> read_stream(std::shared_ptr<Stream> s, std::span<std::uint8_t> buf);
  void stop_stream(Stream& s, std::uint64_t code);
  void release_half(const std::shared_ptr<Stream>& s, bool send_half);
  void close(std::uint64_t code, std::string_view reason);
  boost::asio::awaitable<NetError> closed();
  // Waits until the paths change after generation `seen` (updated); false once closed.
  boost::asio::awaitable<bool> path_changed(std::uint64_t& seen);

  // Any thread once established.
  const TransportKey& remote_key() const { return remote_key_; }
  PeerPaths& paths() { return paths_; }
  const boost::asio::any_io_executor& strand() const { return strand_; }

 private:
  explicit Connection(Setup setup);
  NetResult<void> start(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* initial,
                        const ngtcp2_cid* retried, std::uint32_t version);

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                      void* stream_user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void* stream_user);
  static int on_extend_streams(ngtcp2_conn*, std::uint64_t max, void* user);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* user, void* stream_user);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  std::size_t write_round(ngtcp2_tstamp now);
  void acknowledge(ngtcp2_tstamp now);
  void probe_stops(ngtcp2_tstamp now, std::uint8_t* buf, std::size_t max_udp);
  void peer_stopped(Stream& s);
  std::shared_ptr<Stream> next_ready();
  void queue_stream(const std::shared_ptr<Stream>& s);
  std::size_t stream_vecs(const Stream& s, ngtcp2_vec* v, std::size_t max, std::uint64_t& total) const;
  void consume(Stream& s, std::size_t n);
  void append(Stream& s, std::span<const std::uint8_t> data);
  void hold(Stream& s, std::span<const std::uint8_t> data, const std::shared_ptr<const void>& owner);
  SendChunk& push_chunk(Stream& s);
  void keep_inbox(Stream& s, const std::uint8_t* data, std::size_t len);
  void release_budget(Stream& s, std::uint64_t upto);
  void recycle(SendChunk&& chunk);
  std::size_t take_inbox(Stream& s, std::span<std::uint8_t> buf);
  void consumed(Stream& s, std::size_t n);
  void drop_inbox(Stream& s);
  void maybe_forget(std::shared_ptr<Stream> s);
  void refresh_stats(ngtcp2_tstamp now);

  void on_read_error(int rv, ngtcp2_tstamp now);
  void close_with(const ngtcp2_connection_close_error& cc, ngtcp2_tstamp now);
  void enter_end(Phase phase, NetError error, ngtcp2_tstamp now);
  void finish_gone();
  NetError failure(std::string text) const;
  NetError peer_close_error() const;
  void wake_all();
  bool live() const { return conn_ != nullptr && phase_ < Phase::Closing; }
  NetError current_error() const;

  std::shared_ptr<Host> host_;
  std::function<ngtcp2_tstamp()> clock_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<const TlsIdentity> identity_;
  QuicConfig config_;
  bool server_ = false;
  PeerPaths paths_;
  TlsLink link_;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  std::vector<ngtcp2_cid> initial_cids_;  // ids the endpoint routes by before the stack issues more

  Phase phase_ = Phase::Handshake;
  std::optional<NetError> error_;
  TransportKey remote_key_;
  ngtcp2_tstamp end_deadline_ = 0;
  std::vector<std::uint8_t> close_packet_;
  std::uint64_t packets_while_closing_ = 0;

  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> ready_;
  std::vector<std::vector<std::uint8_t>> spare_chunks_;
  std::vector<std::vector<std::uint8_t>> spare_blocks_;
  std::deque<std::shared_ptr<Stream>> incoming_;
  std::uint64_t buffered_ = 0;  // unacknowledged bytes of all streams
  bool blocked_ = false;        // a socket is full
  bool heard_from_peer_ = false;
  bool probe_stops_ = false;  // input arrived: a peer may have stopped a stream
  ngtcp2_tstamp last_tail_probe_ = 0;
  std::uint64_t lost_in_closed_streams_ = 0;
  ngtcp2_tstamp stats_at_ = 0;
  std::uint32_t acks_in_batch_ = 0;  // written by acknowledge() since the last write()
  std::int64_t largest_rx_pn_ = -1;  // of the peer's 1-RTT packets
  bool gap_in_batch_ = false;        // a packet number was skipped since the last write()
  Counters counters_;

  async::Notify state_changed_;
  async::Notify send_space_;
  async::Notify stream_credit_;
  async::Notify incoming_changed_;
};

}  // namespace kivo::net::quic
