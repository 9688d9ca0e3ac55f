#pragma once
// The endpoint's connection to its home relay: one WebSocket over TLS (net/ws) at the
// relay URL, kept up for the endpoint's life (re-established with back-off after a
// failure, also after a failure of its own reading), that proves the endpoint's key and
// then carries datagrams addressed by peer key (docs/relay-protocol.md). The relay's certificate is checked against the configured
// trust roots or the system's, and its name against the URL's host.
//
// The client runs on a thread of its own ("kivo-relay"): a message's TLS records, read
// one at a time, are not handed between the runtime's threads. send() may be called from
// any thread. Frames from the relay go to the Deliver callback on the client's strand;
// the receiver gives their bytes back with consumed(), and the client reads nothing more
// while too many are outstanding. Everything it holds is bounded: frames by kMaxFrame, the
// send queue by bytes, delivered frames by the receiver's pace. A failure of the client's
// own loop is logged and ends it as stop() does.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/net/observe.hpp"
#include "kivo-core/net/relay/protocol.hpp"
#include "kivo-core/net/relay/url.hpp"
#include "kivo-core/net/stream.hpp"
#include "kivo-core/net/tls_roots.hpp"
#include "kivo-core/util/io_thread.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::net::relay {

struct ClientOptions {
  RelayUrl url;
  // PEM certificates the relay's certificate must chain to; none: the system's roots.
  std::optional<std::string> roots_pem;
  // The transport secret (Ed25519 seed) whose key the client proves to the relay.
  std::array<std::uint8_t, 32> secret_key{};
};

struct ClientStatus {
  RelayState state = RelayState::connecting();  // Connecting, Connected or Refused
  // The address the relay sees this endpoint at, while connected.
  std::optional<boost::asio::ip::address> public_ip;

  bool operator==(const ClientStatus&) const = default;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Deliver = std::function<void(const TransportKey& from, std::vector<std::uint8_t> frame)>;
  using Drained = std::function<void()>;

  // Bind when the trust roots cannot be loaded.
  static NetResult<std::shared_ptr<Client>> create(ClientOptions options, Deliver deliver, Drained drained);
  // Starts connecting (once).
  void start();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  enum class Queued { Ok, Full, Dropped };
  // Queues datagrams of `segment` bytes each (the last may be shorter) for the peer.
  // Full: queued, but the queue is over its mark; Drained is called once it is below it
  // again. Dropped: not connected, the queue is at its limit, or a datagram is longer
  // than a frame can carry (lost like any datagram).
  Queued send(const TransportKey& to, std::span<const std::uint8_t> batch, std::size_t segment);
  bool congested() const { return congested_.load(std::memory_order_acquire); }
  // The receiver is done with `bytes` of delivered frames.
  void consumed(std::size_t bytes);

  async::WatchReceiver<ClientStatus> status() const { return status_.subscribe(); }
  ClientStatus current() const { return status_.get(); }
  const RelayUrl& url() const { return options_.url; }

  // Cuts a back-off wait short (the network changed).
  void retry_now();
  // Closes the connection (a WebSocket close, bounded in time) and ends the client; the
  // status watch closes once it has ended.
  void stop();
  boost::asio::awaitable<void> stopped();

 private:
  struct Live;
  struct Outcome {
    bool refused = false;
    bool was_connected = false;
    std::string text;
  };
  // A send frame being filled: datagrams to one peer, up to kBatchBytes of them.
  struct Out {
    TransportKey to;
    std::vector<std::uint8_t> frame;
  };

  Client(ClientOptions options, std::shared_ptr<const TlsRoots> roots, Deliver deliver, Drained drained);
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<Outcome> session();
  boost::asio::awaitable<void> writer(std::shared_ptr<Live> live);
  bool take_frame(std::vector<std::uint8_t>& frame);
  void clear_queue();
  void set_state(RelayState s, std::optional<boost::asio::ip::address> ip);
  // The client's end: nothing more is sent, stopped() returns, the status watch closes.
  void end();

  std::unique_ptr<async::IoThread> io_;
  boost::asio::any_io_executor strand_;
  ClientOptions options_;
  Deliver deliver_;
  Drained drained_;
  std::shared_ptr<const TlsRoots> roots_;
  std::array<std::uint8_t, 64> signing_key_{};

  async::Watch<ClientStatus> status_{ClientStatus{}};
  std::atomic<bool> connected_{false};
  std::atomic<bool> congested_{false};
  std::atomic<std::size_t> pending_in_{0};
  std::atomic<bool> ended_{false};

  mutable std::mutex mu_;  // guards the send queue
  std::deque<Out> queue_;
  std::size_t queued_bytes_ = 0;  // datagrams and their prefixes
  std::vector<std::vector<std::uint8_t>> spare_;

  // Strand only.
  bool stopping_ = false;
  std::shared_ptr<Live> live_;

  async::Notify wake_;       // back-off cut short (permit)
  async::Notify out_ready_;  // the writer has work (permit)
  async::Notify in_space_;   // delivered bytes were given back
  async::Notify ended_notify_;
};

}  // namespace kivo::net::relay
