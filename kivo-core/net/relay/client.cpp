#include "kivo-core/net/relay/client.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>

#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/openssl_util.hpp"

namespace kivo::net::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr auto kConnectTimeout = 10s;  // resolving aside: TCP and TLS
constexpr auto kHandshakeTimeout = 10s;  // the WebSocket upgrade
constexpr auto kAuthTimeout = 10s;       // challenge to welcome
constexpr auto kIdleTimeout = 15s;       // pings after half of it; closed after all of it
constexpr auto kCloseTimeout = 1s;
constexpr std::chrono::milliseconds kFirstBackoff = 250ms;
constexpr std::chrono::milliseconds kMaxBackoff = 10s;
constexpr std::chrono::milliseconds kRefusedBackoff = 30s;
// The send queue: over the high mark senders are told to hold back, at the hard limit
// datagrams are dropped.
constexpr std::size_t kHighWater = 2 << 20;
constexpr std::size_t kLowWater = 512 << 10;
constexpr std::size_t kHardLimit = 8 << 20;
// Delivered bytes the receiver has not given back yet, before the client stops reading.
constexpr std::size_t kMaxPendingIn = 4 << 20;

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  const auto d = b.cdata();
  return {static_cast<const std::uint8_t*>(d.data()), d.size()};
}

// A binary message's frame; a text message is a protocol error.
std::expected<Frame, std::string> read_frame(const Ws& ws, const beast::flat_buffer& b) {
  if (!ws.got_binary()) return std::unexpected(std::string("a text frame"));
  return parse_frame(bytes_of(b));
}

}  // namespace

struct Client::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

// One connection attempt's objects, reachable from stop() (strand only).
struct Client::Live {
  Ws* ws = nullptr;
  tcp::resolver* resolver = nullptr;
  bool over = false;         // the connection is being torn down
  bool writer_done = true;
  async::Notify writer_ended;

  void abort() {
    over = true;
    if (resolver != nullptr) resolver->cancel();
    if (ws != nullptr) {
      boost::system::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
  }
};

Client::Client(const asio::any_io_executor& ex, ClientOptions options, Deliver deliver, Drained drained)
    : strand_(asio::make_strand(ex)),
      options_(std::move(options)),
      deliver_(std::move(deliver)),
      drained_(std::move(drained)),
      tls_(std::make_unique<Tls>()) {}

Client::~Client() { sodium_memzero(signing_key_.data(), signing_key_.size()); }

NetResult<std::shared_ptr<Client>> Client::create(const asio::any_io_executor& ex, ClientOptions options,
                                                  Deliver deliver, Drained drained) {
  if (!crypto::sodium_ready()) return std::unexpected(NetError::bind("libsodium could not start"));
  std::shared_ptr<Client> c(new Client(ex, std::move(options), std::move(deliver), std::move(drained)));
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), c->signing_key_.data(), c->options_.secret_key.data());

  crypto::ErrorMark mark;
  auto& ctx = c->tls_->ctx;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (c->options_.roots_pem) {
    ctx.add_certificate_authority(asio::buffer(*c->options_.roots_pem), ec);
    if (ec) return std::unexpected(NetError::bind("relay trust roots: " + ec.message()));
  } else {
    ctx.set_default_verify_paths(ec);
    if (ec) return std::unexpected(NetError::bind("the system's trust roots: " + ec.message()));
  }
  return c;
}

void Client::start() {
  asio::co_spawn(strand_, run(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::error("relay client failed: {}", x.what());
    }
  });
}

void Client::set_state(RelayState s, std::optional<asio::ip::address> ip) {
  ClientStatus next{std::move(s), ip};
  if (status_.get() != next) status_.set(std::move(next));
}

// ---------------------------------------------------------------------------------------

awaitable<void> Client::run() {
  auto self = shared_from_this();
  Backoff backoff(kFirstBackoff, kMaxBackoff);
  while (!stopping_) {
    const Outcome o = co_await session();
    if (stopping_) break;
    std::chrono::nanoseconds wait{};
    if (o.refused) {
      log::warn("relay {} refused this device: {}", options_.url.text, o.text);
      set_state(RelayState::refused(o.text), std::nullopt);
      wait = kRefusedBackoff;
    } else {
      log::info("relay {}: {}", options_.url.text, o.text);
      if (o.was_connected) backoff.reset();
      // A refusal stands until the relay answers otherwise.
      if (o.was_connected || status_.get().state.kind != RelayState::Kind::Refused) {
        set_state(RelayState::connecting(), std::nullopt);
      }
      wait = backoff.jittered();
      backoff.grow();
    }
    if (stopping_) break;
    auto pause = async::sleep_for(wait);
    auto woken = wake_.wait();
    co_await async::first_of(std::move(pause), std::move(woken));
  }
  clear_queue();
  ended_ = true;
  ended_notify_.notify_waiters();
  status_.close();
}

awaitable<Client::Outcome> Client::session() {
  const RelayUrl& url = options_.url;
  const auto lost = [](std::string text) { return Outcome{false, false, std::move(text)}; };

  Ws ws(strand_, tls_->ctx);
  tcp::resolver resolver(strand_);
  auto live = std::make_shared<Live>();
  live->ws = &ws;
  live->resolver = &resolver;
  live_ = live;
  struct Clear {
    Client* c;
    std::shared_ptr<Live> l;
    ~Clear() {
      l->ws = nullptr;
      l->resolver = nullptr;
      if (c->live_ == l) c->live_.reset();
    }
  } clear{this, live};

  auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), tuple_awaitable);
  live->resolver = nullptr;
  if (live->over) co_return lost("stopped");
  if (rec) co_return lost("cannot resolve " + url.host + ": " + rec.message());

  auto& tcp_stream = beast::get_lowest_layer(ws);
  tcp_stream.expires_after(kConnectTimeout);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, tuple_awaitable);
  if (live->over) co_return lost("stopped");
  if (cec) co_return lost("cannot connect: " + cec.message());
  // Datagrams must not wait for more to fill a segment.
  boost::system::error_code nec;
  tcp_stream.socket().set_option(tcp::no_delay(true), nec);

  SSL* tls = ws.next_layer().native_handle();
  if (!url.host_is_ip) SSL_set_tlsext_host_name(tls, url.host.c_str());
  ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
  {
    crypto::ErrorMark mark;
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (live->over) co_return lost("stopped");
    if (hec) co_return lost("TLS handshake failed: " + hec.message());
  }
  tcp_stream.expires_never();

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = kHandshakeTimeout;
  timeouts.idle_timeout = kIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "kivo-relay-client/1"); }));
  ws.read_message_max(kMaxFrame);
  ws.auto_fragment(false);
  ws.binary(true);
  // Masking guards plain-text proxies; under TLS a fast generator is enough.
  ws.secure_prng(false);
  auto [wec] = co_await ws.async_handshake(url.host_header(), url.target, tuple_awaitable);
  if (live->over) co_return lost("stopped");
  if (wec) co_return lost("WebSocket upgrade failed: " + wec.message());

  // The key proof, bounded in time: a relay that never answers is left.
  auto alive = std::make_shared<bool>(true);
  asio::steady_timer guard(strand_, kAuthTimeout);
  guard.async_wait([alive, live](const boost::system::error_code& ec) {
    if (!ec && *alive) live->abort();
  });
  struct Disarm {
    std::shared_ptr<bool> a;
    asio::steady_timer& t;
    ~Disarm() {
      *a = false;
      t.cancel();
    }
  } disarm{alive, guard};

  beast::flat_buffer buf;
  auto [r1, n1] = co_await ws.async_read(buf, tuple_awaitable);
  if (live->over) co_return lost("stopped or no challenge in time");
  if (r1) co_return lost("closed before its challenge: " + r1.message());
  auto greeting = read_frame(ws, buf);
  if (!greeting || !std::holds_alternative<Challenge>(*greeting)) {
    co_return lost("sent no challenge (" + (greeting ? std::string("another frame") : greeting.error()) + ")");
  }
  const Challenge challenge = std::get<Challenge>(*greeting);
  if (challenge.version != kVersion) {
    co_return lost("speaks relay protocol version " + std::to_string(challenge.version));
  }
  Binding binding{};
  if (SSL_export_keying_material(tls, binding.data(), binding.size(), kExporterLabel.data(), kExporterLabel.size(),
                                 nullptr, 0, 0) != 1) {
    co_return lost("no TLS keying material for the key proof");
  }
  const auto proof = auth_proof_bytes(challenge.nonce, binding);
  Ed25519Signature sig;
  TransportKey key;
  crypto_sign_detached(sig.bytes.data(), nullptr, proof.data(), proof.size(), signing_key_.data());
  std::memcpy(key.bytes.data(), signing_key_.data() + 32, 32);
  const auto auth = auth_frame(key, sig);
  auto [w1, wn1] = co_await ws.async_write(asio::buffer(auth), tuple_awaitable);
  if (live->over) co_return lost("stopped");
  if (w1) co_return lost("cannot send the key proof: " + w1.message());

  buf.consume(buf.size());
  auto [r2, n2] = co_await ws.async_read(buf, tuple_awaitable);
  if (live->over) co_return lost("stopped or no answer in time");
  if (r2) co_return lost("closed after the key proof: " + r2.message());
  auto answer = read_frame(ws, buf);
  if (answer && std::holds_alternative<Refused>(*answer)) {
    co_return Outcome{true, false, std::get<Refused>(*answer).text};
  }
  if (!answer || !std::holds_alternative<Welcome>(*answer)) {
    co_return lost("unexpected answer to the key proof (" + (answer ? std::string("another frame") : answer.error()) +
                   ")");
  }
  *alive = false;
  guard.cancel();
  buf.consume(buf.size());

  // Connected: the writer drains the queue while this reads.
  connected_ = true;
  set_state(RelayState::connected(), std::get<Welcome>(*answer).addr);
  log::info("relay {}: connected", url.text);
  live->writer_done = false;
  asio::co_spawn(strand_, writer(live), asio::detached);

  Outcome out{false, true, "connection lost"};
  while (!live->over) {
    auto [rec2, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (live->over) break;
    if (rec2) {
      out.text = rec2 == websocket::error::closed ? "closed by the relay" : "connection lost: " + rec2.message();
      break;
    }
    auto frame = read_frame(ws, buf);
    if (!frame) {
      out.text = "protocol error: " + frame.error();
      break;
    }
    if (auto* d = std::get_if<Datagrams>(&*frame); d != nullptr && d->type == FrameType::Recv) {
      const auto bytes = bytes_of(buf);
      pending_in_.fetch_add(bytes.size(), std::memory_order_acq_rel);
      deliver_(d->peer, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } else if (auto* r = std::get_if<Refused>(&*frame)) {
      out = Outcome{true, true, r->text};
      break;
    } else if (!std::holds_alternative<UnknownFrame>(*frame)) {
      out.text = "protocol error: unexpected frame";
      break;
    }
    buf.consume(buf.size());
    // Read on only once the receiver has caught up.
    const auto behind = [&] { return pending_in_.load(std::memory_order_acquire) > kMaxPendingIn && !live->over && !stopping_; };
    while (behind()) {
      auto w = in_space_.prepare();
      if (behind()) co_await w.wait();
    }
  }
  connected_ = false;
  live->abort();
  clear_queue();
  out_ready_.notify_one();
  while (!live->writer_done) {
    auto w = live->writer_ended.prepare();
    if (!live->writer_done) co_await w.wait();
  }
  co_return out;
}

awaitable<void> Client::writer(std::shared_ptr<Live> live) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> frame;
  frame.reserve(kDatagramsHeader + kBatchBytes + 4096);
  while (!live->over && live->ws != nullptr) {
    if (!take_frame(frame)) {
      if (stopping_) {
        // What was queued (the connections' close packets) went first. A clean close,
        // bounded: the timer set by stop() cuts a stuck one.
        auto [ec] = co_await live->ws->async_close(websocket::close_code::normal, tuple_awaitable);
        (void)ec;
        break;
      }
      co_await out_ready_.wait();
      continue;
    }
    auto [ec, n] = co_await live->ws->async_write(asio::buffer(frame), tuple_awaitable);
    if (ec) {
      live->abort();
      break;
    }
  }
  live->writer_done = true;
  live->writer_ended.notify_one();
}

bool Client::take_frame(std::vector<std::uint8_t>& frame) {
  bool drained = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    const TransportKey to = queue_.front().to;
    begin_datagrams(frame, FrameType::Send, to);
    while (!queue_.empty() && queue_.front().to == to &&
           (frame.size() == kDatagramsHeader || frame.size() + queue_.front().bytes.size() <= kDatagramsHeader + kBatchBytes)) {
      auto& o = queue_.front();
      frame.insert(frame.end(), o.bytes.begin(), o.bytes.end());
      queued_bytes_ -= o.bytes.size();
      queue_.pop_front();
    }
    if (congested_.load(std::memory_order_relaxed) && queued_bytes_ <= kLowWater) {
      congested_.store(false, std::memory_order_release);
      drained = true;
    }
  }
  if (drained && drained_) drained_();
  return true;
}

void Client::clear_queue() {
  bool drained = false;
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    queued_bytes_ = 0;
    drained = congested_.exchange(false, std::memory_order_acq_rel);
  }
  if (drained && drained_) drained_();
}

Client::Queued Client::send(const TransportKey& to, std::span<const std::uint8_t> batch, std::size_t segment) {
  if (!connected_.load(std::memory_order_acquire) || batch.empty() || segment == 0) return Queued::Dropped;
  Out o;
  o.to = to;
  o.bytes.reserve(batch.size() + 2 * (batch.size() / segment + 1));
  for (std::size_t off = 0; off < batch.size(); off += segment) {
    append_datagram(o.bytes, batch.subspan(off, std::min(segment, batch.size() - off)));
  }
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (queued_bytes_ + o.bytes.size() > kHardLimit) return Queued::Dropped;
    queued_bytes_ += o.bytes.size();
    queue_.push_back(std::move(o));
    if (queued_bytes_ >= kHighWater) {
      congested_.store(true, std::memory_order_release);
      full = true;
    }
  }
  out_ready_.notify_one();
  return full ? Queued::Full : Queued::Ok;
}

void Client::consumed(std::size_t bytes) {
  const std::size_t before = pending_in_.fetch_sub(bytes, std::memory_order_acq_rel);
  if (before > kMaxPendingIn && before - bytes <= kMaxPendingIn) in_space_.notify_waiters();
}

void Client::retry_now() { wake_.notify_one(); }

void Client::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->stopping_) return;
    self->stopping_ = true;
    self->wake_.notify_one();
    self->out_ready_.notify_one();
    self->in_space_.notify_waiters();
    auto live = self->live_;
    if (!live) return;
    if (!self->connected_) {
      live->abort();
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(self->strand_, kCloseTimeout);
    timer->async_wait([timer, live](const boost::system::error_code&) { live->abort(); });
  });
}

awaitable<void> Client::stopped() {
  while (!ended_.load(std::memory_order_acquire)) {
    auto w = ended_notify_.prepare();
    if (!ended_.load(std::memory_order_acquire)) co_await w.wait();
  }
}

}  // namespace kivo::net::relay
