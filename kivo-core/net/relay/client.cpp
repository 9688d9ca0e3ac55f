#include "kivo-core/net/relay/client.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kivo-core/net/loop.hpp"
#include "kivo-core/net/ws/client.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/openssl_util.hpp"

namespace kivo::net::relay {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 10s;    // resolving aside: TCP and TLS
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
// Written frames kept to be filled again.
constexpr std::size_t kSpareFrames = 4;
// Delivered bytes the receiver has not given back yet, before the client stops reading.
constexpr std::size_t kMaxPendingIn = 4 << 20;

// A binary message's frame; a text message is a protocol error.
std::expected<Frame, std::string> read_frame(const ws::Message& m) {
  if (m.type != ws::MessageType::Binary) return std::unexpected(std::string("a text frame"));
  return parse_frame(m.bytes);
}

}  // namespace

// One connection attempt's WebSocket, reachable from stop() (strand only).
struct Client::Live {
  std::shared_ptr<ws::Client> ws;
  bool over = false;  // the connection is being torn down
  bool writer_done = true;
  async::Notify writer_ended;

  void abort() {
    over = true;
    if (ws) ws->abort();
  }
};

Client::Client(ClientOptions options, std::shared_ptr<const TlsRoots> roots, Deliver deliver, Drained drained)
    : io_(std::make_unique<async::IoThread>("kivo-relay")),
      strand_(asio::make_strand(io_->executor())),
      options_(std::move(options)),
      deliver_(std::move(deliver)),
      drained_(std::move(drained)),
      roots_(std::move(roots)) {}

Client::~Client() {
  // No handler runs any more. What is bound to the context goes before it; what was still
  // queued on it goes with it, while the members it may touch remain.
  io_->stop();
  live_.reset();
  strand_ = boost::asio::any_io_executor();
  io_.reset();
  sodium_memzero(signing_key_.data(), signing_key_.size());
}

NetResult<std::shared_ptr<Client>> Client::create(ClientOptions options, Deliver deliver, Drained drained) {
  if (!crypto::sodium_ready()) return std::unexpected(NetError::bind("libsodium could not start"));
  auto roots = TlsRoots::load(options.roots_pem);
  if (!roots) {
    auto e = std::move(roots.error());
    if (options.roots_pem) e.detail = "relay " + e.detail;
    return std::unexpected(std::move(e));
  }
  std::shared_ptr<Client> c(
      new Client(std::move(options), std::move(*roots), std::move(deliver), std::move(drained)));
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), c->signing_key_.data(), c->options_.secret_key.data());
  return c;
}

void Client::start() {
  // A client whose loop failed ends as a stopped one does.
  std::weak_ptr<Client> weak = shared_from_this();
  spawn_loop(strand_, "the relay client", run(), [weak] {
    if (auto self = weak.lock()) self->end();
  });
}

void Client::set_state(RelayState s, std::optional<asio::ip::address> ip) {
  ClientStatus next{std::move(s), ip};
  if (status_.get() != next) status_.set(std::move(next));
}

void Client::end() {
  stopping_ = true;
  clear_queue();
  ended_ = true;
  ended_notify_.notify_waiters();
  status_.close();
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
  end();
}

awaitable<Client::Outcome> Client::session() {
  const RelayUrl& url = options_.url;
  const auto lost = [](std::string text) { return Outcome{false, false, std::move(text)}; };

  auto live = std::make_shared<Live>();
  live->ws = std::make_shared<ws::Client>(strand_, roots_);
  live_ = live;
  struct Clear {
    Client* c;
    std::shared_ptr<Live> l;
    ~Clear() {
      if (c->live_ == l) c->live_.reset();
    }
  } clear{this, live};
  ws::Client& socket = *live->ws;

  ws::Options options;
  options.headers = {{"User-Agent", "kivo-relay-client/1"}};
  options.connect_timeout = kConnectTimeout;
  options.handshake_timeout = kHandshakeTimeout;
  options.idle_timeout = kIdleTimeout;
  options.max_message = kMaxFrame;
  // Datagrams must not wait for more to fill a segment.
  options.no_delay = true;
  options.write_buffer = kMaxFrame;
  const ws::Target target{url.host, url.host_is_ip, url.port, url.host_header(), url.target};
  auto connected = co_await socket.connect(target, options);
  if (live->over) co_return lost("stopped");
  if (!connected) co_return lost(connected.error().detail);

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

  auto r1 = co_await socket.read();
  if (live->over) co_return lost("stopped or no challenge in time");
  if (!r1) co_return lost("closed before its challenge: " + r1.error().detail);
  auto greeting = read_frame(*r1);
  if (!greeting || !std::holds_alternative<Challenge>(*greeting)) {
    co_return lost("sent no challenge (" + (greeting ? std::string("another frame") : greeting.error()) + ")");
  }
  const Challenge challenge = std::get<Challenge>(*greeting);
  if (challenge.version != kVersion) {
    co_return lost("speaks relay protocol version " + std::to_string(challenge.version));
  }
  Binding binding{};
  if (!socket.export_keying_material(kExporterLabel, binding)) {
    co_return lost("no TLS keying material for the key proof");
  }
  const auto proof = auth_proof_bytes(challenge.nonce, binding);
  Ed25519Signature sig;
  TransportKey key;
  crypto_sign_detached(sig.bytes.data(), nullptr, proof.data(), proof.size(), signing_key_.data());
  std::memcpy(key.bytes.data(), signing_key_.data() + 32, 32);
  const auto auth = auth_frame(key, sig);
  auto w1 = co_await socket.write(auth);
  if (live->over) co_return lost("stopped");
  if (!w1) co_return lost("cannot send the key proof: " + w1.error().detail);

  auto r2 = co_await socket.read();
  if (live->over) co_return lost("stopped or no answer in time");
  if (!r2) co_return lost("closed after the key proof: " + r2.error().detail);
  auto answer = read_frame(*r2);
  if (answer && std::holds_alternative<Refused>(*answer)) {
    co_return Outcome{true, false, std::get<Refused>(*answer).text};
  }
  if (!answer || !std::holds_alternative<Welcome>(*answer)) {
    co_return lost("unexpected answer to the key proof (" + (answer ? std::string("another frame") : answer.error()) +
                   ")");
  }
  *alive = false;
  guard.cancel();

  // Connected: the writer drains the queue while this reads.
  connected_ = true;
  set_state(RelayState::connected(), std::get<Welcome>(*answer).addr);
  log::info("relay {}: connected", url.text);
  live->writer_done = false;
  // A writer that fails ends the connection like a lost one.
  spawn_loop(strand_, "the relay writer", writer(live), [live] {
    live->abort();
    live->writer_done = true;
    live->writer_ended.notify_one();
  });

  Outcome out{false, true, "connection lost"};
  try {
    while (!live->over) {
      auto message = co_await socket.read();
      if (live->over) break;
      if (!message) {
        const NetError& e = message.error();
        out.text = e.kind == NetError::Kind::Closed ? "closed by the relay" : "connection lost: " + e.detail;
        break;
      }
      auto frame = read_frame(*message);
      if (!frame) {
        out.text = "protocol error: " + frame.error();
        break;
      }
      if (auto* d = std::get_if<Datagrams>(&*frame); d != nullptr && d->type == FrameType::Recv) {
        const auto bytes = message->bytes;
        pending_in_.fetch_add(bytes.size(), std::memory_order_acq_rel);
        try {
          deliver_(d->peer, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        } catch (...) {
          pending_in_.fetch_sub(bytes.size(), std::memory_order_acq_rel);
          throw;
        }
      } else if (auto* r = std::get_if<Refused>(&*frame)) {
        out = Outcome{true, true, r->text};
        break;
      } else if (!std::holds_alternative<UnknownFrame>(*frame)) {
        out.text = "protocol error: unexpected frame";
        break;
      }
      // Read on only once the receiver has caught up.
      const auto behind = [&] {
        return pending_in_.load(std::memory_order_acquire) > kMaxPendingIn && !live->over && !stopping_;
      };
      while (behind()) {
        auto w = in_space_.prepare();
        if (behind()) co_await w.wait();
      }
    }
  } catch (const std::exception& e) {
    // Whatever failed here ends this connection; the writer is still waited for below.
    log::error("relay {}: reading failed: {}", url.text, e.what());
    out.text = std::string("reading failed: ") + e.what();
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
  while (!live->over) {
    if (!take_frame(frame)) {
      if (stopping_) {
        // What was queued (the connections' close packets) went first. A clean close,
        // bounded: the timer set by stop() cuts a stuck one.
        (void)co_await live->ws->close();
        break;
      }
      co_await out_ready_.wait();
      continue;
    }
    auto w = co_await live->ws->write(frame);
    if (!w) {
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
    Out& o = queue_.front();
    queued_bytes_ -= o.frame.size() - kDatagramsHeader;
    // The frame written last goes back to be filled again.
    frame.swap(o.frame);
    if (spare_.size() < kSpareFrames) spare_.push_back(std::move(o.frame));
    queue_.pop_front();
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
  // A datagram's length must fit its u16 prefix.
  if (std::min(segment, batch.size()) > kMaxDatagram) return Queued::Dropped;
  const std::size_t count = (batch.size() + segment - 1) / segment;
  const std::size_t bytes = batch.size() + 2 * count;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (queued_bytes_ + bytes > kHardLimit) return Queued::Dropped;
    // Straight into the last frame queued for this peer while the whole batch fits (a
    // batch is cut only where it alone is larger than a frame): one copy on the way out.
    constexpr std::size_t limit = kDatagramsHeader + kBatchBytes;
    bool fresh = queue_.empty() || queue_.back().to != to || queue_.back().frame.size() + bytes > limit;
    for (std::size_t off = 0; off < batch.size(); off += segment) {
      const auto d = batch.subspan(off, std::min(segment, batch.size() - off));
      if (fresh || queue_.back().frame.size() + 2 + d.size() > limit) {
        fresh = false;
        Out& o = queue_.emplace_back();
        o.to = to;
        if (!spare_.empty()) {
          o.frame = std::move(spare_.back());
          spare_.pop_back();
        }
        o.frame.reserve(kDatagramsHeader + kBatchBytes);
        begin_datagrams(o.frame, FrameType::Send, to);
      }
      append_datagram(queue_.back().frame, d);
    }
    queued_bytes_ += bytes;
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
