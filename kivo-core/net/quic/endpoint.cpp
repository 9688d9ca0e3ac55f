#include "kivo-core/net/quic/endpoint.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "kivo-core/net/loop.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::net::quic {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

namespace {

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxIncoming = 64;  // handshakes not yet taken by accept()
constexpr std::size_t kTxBuffer = 66 * 1500;
constexpr int kReceiveRounds = 16;
// Initials that name no connection, looked at per receive round (after every datagram of
// a known connection); the rest of a flood is dropped unread.
constexpr std::size_t kInitialsPerRound = 256;
constexpr std::size_t kMaxLearnedPaths = 8;  // direct paths a peer's probes may add
constexpr auto kRelayStopWait = std::chrono::seconds(2);

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

CidKey::CidKey(const std::uint8_t* data, std::size_t n) : len(static_cast<std::uint8_t>(std::min(n, bytes.size()))) {
  std::memcpy(bytes.data(), data, len);
}

std::size_t CidHash::operator()(const CidKey& k) const noexcept {
  // The bytes past the id's length are zero. Ids are random; the seed keeps a peer from
  // choosing ids that collide.
  const std::uint64_t a = (load64(k.bytes.data()) ^ seed[0]) * 0x9e3779b97f4a7c15ull;
  const std::uint64_t b = (load64(k.bytes.data() + 8) ^ seed[1] ^ k.len) * 0xc2b2ae3d27d4eb4full;
  const std::uint64_t h = a ^ (b >> 29) ^ (b << 35);
  return static_cast<std::size_t>(h ^ (h >> 32));
}

Endpoint::Endpoint(std::shared_ptr<async::IoThread> io, const asio::any_io_executor& strand, NodeSettings settings)
    : io_(std::move(io)), strand_(strand), settings_(std::move(settings)), tick_timer_(strand), tx_(kTxBuffer) {
  CidHash h;
  randombytes_buf(h.seed, sizeof(h.seed));
  by_cid_ = decltype(by_cid_)(16, h);
}

Endpoint::~Endpoint() = default;

NetResult<std::shared_ptr<Endpoint>> Endpoint::bind(NodeSettings settings) {
  auto io = std::make_shared<async::IoThread>("kivo-net");
  // Held until bind_on's own handles to the context (its strand) are gone, also when the
  // endpoint it made is dropped on a failure.
  const auto keep = io;
  return bind_on(std::move(io), keep->executor(), std::move(settings));
}

NetResult<std::shared_ptr<Endpoint>> Endpoint::bind(const asio::any_io_executor& ex, NodeSettings settings) {
  return bind_on(nullptr, ex, std::move(settings));
}

NetResult<std::shared_ptr<Endpoint>> Endpoint::bind_on(std::shared_ptr<async::IoThread> io,
                                                      const asio::any_io_executor& ex, NodeSettings settings) {
  std::optional<relay::RelayUrl> relay_url;
  if (settings.relay_url) {
    auto u = relay::parse_relay_url(*settings.relay_url);
    if (!u) return std::unexpected(u.error());
    relay_url = std::move(*u);
  }
  if (!settings.contacts) return std::unexpected(NetError::bind("no contact hooks"));
  if (settings.relay_only && !relay_url) return std::unexpected(NetError::bind("relay only, but no relay URL"));
  if (!settings.relay_only && settings.bind_addrs.empty()) return std::unexpected(NetError::bind("no address to bind"));
  auto id = TlsIdentity::make(settings.secret_key);
  if (!id) return std::unexpected(id.error());
  auto secret = probe::secret_from_seed(settings.secret_key);
  if (!secret) return std::unexpected(NetError::bind("the transport key has no X25519 form"));
  auto strand = asio::make_strand(ex);
  std::shared_ptr<Endpoint> ep(new Endpoint(std::move(io), strand, std::move(settings)));
  ep->identity_ = std::move(*id);
  ep->probe_secret_ = *secret;
  ep->tokens_ = RetryTokens::make();
  if (!ep->tokens_) return std::unexpected(NetError::bind("no randomness for the Retry tokens"));
  ep->relay_url_ = std::move(relay_url);
  if (!ep->settings_.relay_only) {
    for (const auto& at : ep->settings_.bind_addrs) {
      auto s = UdpSocket::open(ep->strand_, at);
      if (!s) {
        // A machine without IPv6 (or IPv4) still gets an endpoint on the other family.
        if (s.error().no_family) continue;
        return std::unexpected(s.error().error);
      }
      ep->locals_.push_back((*s)->local());
      ep->sockets_.push_back(std::move(*s));
    }
    if (ep->sockets_.empty()) return std::unexpected(NetError::bind("no UDP socket could be opened"));
  }
  ep->backlog_.resize(ep->sockets_.size());
  ep->waiting_write_.assign(ep->sockets_.size(), false);
  if (ep->relay_url_) {
    std::weak_ptr<Endpoint> weak = ep;
    auto deliver = [weak](const TransportKey& from, std::vector<std::uint8_t> frame) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand_, [self, from, f = std::move(frame)] {
        self->handle_relayed(from, f, timestamp());
        self->relay_->consumed(f.size());
      });
    };
    auto drained = [weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->relay_drained(); });
    };
    relay::ClientOptions o{*ep->relay_url_, ep->settings_.relay_roots_pem, ep->settings_.secret_key};
    // On a thread of its own: the relay's TLS and WebSocket work runs beside the
    // connections' instead of after it.
    auto client = relay::Client::create(std::move(o), std::move(deliver), std::move(drained));
    if (!client) return std::unexpected(client.error());
    ep->relay_ = std::move(*client);
    ep->relay_state_.set(RelayState::connecting());
  }
  ep->addr_watch_.set(ep->current_addr());
  ep->start();
  return ep;
}

void Endpoint::spawn_loop(std::string what, awaitable<void> loop) {
  // The endpoint cannot go on without any of its loops: it ends as a closed one does.
  std::weak_ptr<Endpoint> weak = shared_from_this();
  net::spawn_loop(strand_, std::move(what), std::move(loop), [weak] {
    if (auto self = weak.lock()) self->shutdown_now();
  });
}

void Endpoint::start() {
  for (std::size_t i = 0; i < sockets_.size(); ++i) spawn_loop("the endpoint's receive loop", receive_loop(i));
  if (!sockets_.empty()) spawn_loop("the endpoint's path loop", path_loop());
  if (relay_) {
    spawn_loop("the endpoint's relay watch", follow_relay(relay_->status()));
    relay_->start();
  }
  std::weak_ptr<Endpoint> weak = shared_from_this();
  ifwatch_ = InterfaceWatch::open(strand_, [weak] {
    if (auto self = weak.lock()) self->refresh_addr();
  });
}

std::uint64_t Endpoint::path_idle() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(settings_.transport.path_idle.count(), 1));
}

Connection::Setup Endpoint::setup() {
  return {shared_from_this(), io_, strand_, identity_, settings_.transport, next_id_++};
}

// ---------------------------------------------------------------------------------------
// Input.

awaitable<void> Endpoint::receive_loop(std::size_t i) {
  auto self = shared_from_this();
  UdpSocket& sock = *sockets_[i];
  for (;;) {
    auto [ec] = co_await sock.asio().async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || sockets_closed_) co_return;
    for (int round = 0; round < kReceiveRounds; ++round) {
      const int n = sock.receive(rx_);
      if (n <= 0) break;
      const ngtcp2_tstamp now = timestamp();
      // Established connections first: a datagram that names no connection waits until
      // the batch's others are in and their answers out.
      unknown_.clear();
      for (int m = 0; m < n; ++m) {
        const auto data = rx_.data(m);
        const std::size_t seg = rx_.segment(m);
        const udp::endpoint from = rx_.from(m);
        for (std::size_t off = 0; off < data.size(); off += seg) {
          const auto d = data.subspan(off, std::min(seg, data.size() - off));
          if (sockets_closed_ || d.empty()) continue;
          if (probe::is_probe(d)) {
            handle_probe(i, from, d, now);
          } else if (!deliver_known({i, from, nullptr, off + seg < data.size()}, d, now)) {
            unknown_.push_back({m, off, d.size()});
          }
        }
      }
      // Acknowledgements and data go out once per batch, not once per datagram.
      flush();
      if (!unknown_.empty()) {
        std::size_t looked = 0;
        for (const auto& u : unknown_) {
          if (sockets_closed_) break;
          if (++looked > kInitialsPerRound) {
            dropped_.fetch_add(unknown_.size() - kInitialsPerRound, std::memory_order_relaxed);
            break;
          }
          route({i, rx_.from(u.message), nullptr}, rx_.data(u.message).subspan(u.off, u.len), now);
        }
        flush();
      }
      if (n < RecvBatch::kMessages) break;
    }
  }
}

void Endpoint::handle_datagram(std::size_t socket, const udp::endpoint& from, std::span<const std::uint8_t> datagram,
                               ngtcp2_tstamp now) {
  // An empty datagram is legal UDP, but the QUIC stack's header parser must not see one.
  if (sockets_closed_ || socket >= sockets_.size() || datagram.empty()) return;
  if (probe::is_probe(datagram)) {
    handle_probe(socket, from, datagram, now);
    return;
  }
  route({socket, from, nullptr}, datagram, now);
}

void Endpoint::handle_relayed(const TransportKey& from, std::span<const std::uint8_t> frame, ngtcp2_tstamp now) {
  if (sockets_closed_) return;
  auto parsed = relay::parse_frame(frame);
  if (!parsed) return;
  const auto* d = std::get_if<relay::Datagrams>(&*parsed);
  if (d == nullptr || d->type != relay::FrameType::Recv || d->peer != from || from == key()) return;
  relay::for_each_datagram(d->body, [&](std::span<const std::uint8_t> datagram) {
    if (!probe::is_probe(datagram)) route({0, {}, &from}, datagram, now);
  });
  flush();
}

void Endpoint::route(const Source& src, std::span<const std::uint8_t> datagram, ngtcp2_tstamp now) {
  if (deliver_known(src, datagram, now)) return;
  if (auto c = accept_initial(src, datagram, now)) deliver(std::move(c), src, datagram, now);
}

bool Endpoint::deliver_known(const Source& src, std::span<const std::uint8_t> datagram, ngtcp2_tstamp now) {
  ngtcp2_version_cid vc;
  // Not QUIC at all: nothing to do with it.
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLen) != 0) return true;
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it == by_cid_.end()) return false;
  deliver(it->second, src, datagram, now);
  return true;
}

void Endpoint::deliver(std::shared_ptr<Connection> c, const Source& src, std::span<const std::uint8_t> datagram,
                       ngtcp2_tstamp now) {
  // A datagram from an address that is none of the connection's paths is still given
  // to QUIC (which authenticates it) but moves nothing: paths are ours to choose.
  Path* path = nullptr;
  if (src.relayed_from != nullptr) {
    Path* r = c->paths().relay();
    if (r != nullptr && r->peer == *src.relayed_from) path = r;
  } else {
    path = c->paths().find(src.from, src.socket);
  }
  c->receive(path, datagram, now, src.more);
  if (!c->write_queued) {
    c->write_queued = true;
    dirty_.push_back(std::move(c));
  }
}

std::shared_ptr<Connection> Endpoint::accept_initial(const Source& src, std::span<const std::uint8_t> datagram,
                                                     ngtcp2_tstamp now) {
  if (closing_) return nullptr;
  const auto drop = [this] {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  };
  ngtcp2_pkt_hd hd;
  // Only a client Initial of full size starts a connection; anything else is dropped.
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return drop();
  std::erase_if(accept_queue_, [](const auto& q) { return q->gone(); });
  if (accept_queue_.size() >= kMaxIncoming) return drop();
  // Half-open handshakes of peers, in all and from this source.
  const std::string source = src.relayed_from != nullptr
                                 ? "relay " + std::string(reinterpret_cast<const char*>(src.relayed_from->data()), 32)
                                 : src.from.address().to_string();
  std::size_t total = 0;
  std::size_t same = 0;
  for (const auto& [ptr, e] : conns_) {
    if (!e.conn->is_server() || e.conn->phase() >= Connection::Phase::Open) continue;
    ++total;
    if (e.source == source) ++same;
  }
  if (total >= limits_.total || same >= limits_.per_source) return drop();
  // Noise that only looks like an Initial costs a decryption here, not a connection.
  if (!initial_decrypts(datagram)) return drop();
  // A Retry token proves the address; a token that is ours but fails is dropped.
  std::optional<ngtcp2_cid> retried;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (src.relayed_from == nullptr) retried = tokens_->verify(hd, src.from, now);
    if (!retried) return drop();
  }
  if (!retried && (total >= limits_.retry_above || same >= limits_.unproven_per_source)) {
    // Through the relay the peer's key is known to the relay already: no Retry there.
    if (src.relayed_from != nullptr) return drop();
    send_retry(src, hd, now);
    return nullptr;
  }
  Connection::Candidate from;
  if (src.relayed_from != nullptr) {
    from.relayed = true;
    from.peer = *src.relayed_from;
    from.relay_url = relay_url_ ? relay_url_->text : std::string();
  } else {
    from.remote = src.from;
    from.socket = src.socket;
  }
  auto c = Connection::server(setup(), hd, from, retried ? &*retried : nullptr);
  if (!c) return drop();
  adopt(*c);
  conns_[c->get()].source = source;
  accept_queue_.push_back(*c);
  accept_ready_.notify_waiters();
  admitted_.fetch_add(1, std::memory_order_relaxed);
  return *c;
}

void Endpoint::send_retry(const Source& src, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now) {
  if (src.socket >= sockets_.size()) return;
  const auto packet = tokens_->retry(hd, src.from, now);
  if (packet.empty()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Smaller than the Initial it answers; a full socket loses it like any datagram.
  (void)sockets_[src.socket]->send(src.from, packet, packet.size());
  retried_.fetch_add(1, std::memory_order_relaxed);
}

InitialCounts Endpoint::initial_counts() const {
  return {admitted_.load(std::memory_order_relaxed), retried_.load(std::memory_order_relaxed),
          dropped_.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------------------------------
// Path probes and selection.

const probe::PairKey* Endpoint::probe_key(Connection& c) {
  if (!c.probe_key) c.probe_key = probe::pair_key(probe_secret_, key(), c.remote_key());
  return c.probe_key ? &*c.probe_key : nullptr;
}

void Endpoint::send_probe(const Path& p, probe::Kind kind, std::uint64_t id, const probe::PairKey& k) {
  if (p.kind != PathKind::Direct || p.socket >= sockets_.size() || sockets_closed_) return;
  const auto bytes = probe::make(kind, key(), id, k);
  // A probe that finds the socket full is lost like any datagram.
  (void)sockets_[p.socket]->send(p.remote, bytes, bytes.size());
}

void Endpoint::ping(Connection& c, Path& p, ngtcp2_tstamp now) {
  const auto* k = probe_key(c);
  if (k == nullptr || p.kind != PathKind::Direct) return;
  const std::uint64_t id = probe::random_id();
  c.paths().ping_sent(p, id, now);
  send_probe(p, probe::Kind::Ping, id, *k);
}

void Endpoint::handle_probe(std::size_t socket, const udp::endpoint& from, std::span<const std::uint8_t> datagram,
                            ngtcp2_tstamp now) {
  const auto h = probe::parse(datagram);
  if (!h || h->sender == key()) return;
  bool verified = false;
  bool answered = false;
  for (auto& c : connections()) {
    if (c->phase() != Connection::Phase::Open || c->remote_key() != h->sender) continue;
    const auto* k = probe_key(*c);
    if (k == nullptr) continue;
    // Every connection with this peer shares the key: one check serves them all.
    if (!verified) {
      if (!probe::verify(datagram, *k)) return;
      verified = true;
    }
    PeerPaths& ps = c->paths();
    Path* p = ps.find(from, socket);
    if (h->kind == probe::Kind::Ping) {
      if (!answered) {
        Path reply;
        reply.remote = from;
        reply.socket = socket;
        send_probe(reply, probe::Kind::Pong, h->id, *k);
        answered = true;
      }
      // The peer reaches us from here: a path to try back.
      if (p == nullptr && ps.learned_direct() < kMaxLearnedPaths) {
        p = &ps.add_direct(from, socket, false);
        p->heard_at = now;
        ping(*c, *p, now);
      }
      if (p != nullptr) p->heard_at = std::max(p->heard_at, now);
    } else if (p != nullptr && ps.pong(*p, h->id, now, path_idle())) {
      if (ps.reselect(now, relay_up_)) paths_moved(*c);
    }
  }
}

void Endpoint::paths_moved(Connection& c) {
  const auto route = c.paths().route();
  log::debug("connection to {} now goes {}", c.remote_key().debug(),
             route == PathKind::Relayed ? "through the relay" : "direct");
  // Whatever waited for the old path goes out over the new one.
  wants_write(c);
}

void Endpoint::opened(const std::shared_ptr<Connection>& c) {
  // Every connection can fall back to the home relay, whichever way it began.
  if (relay_url_ && c->paths().relay() == nullptr) c->paths().add_relay(c->remote_key(), relay_url_->text);
  const ngtcp2_tstamp now = timestamp();
  c->paths().for_each([&](Path& p) { ping(*c, p, now); });
  if (c->paths().reselect(now, relay_up_)) paths_moved(*c);
}

void Endpoint::tick(ngtcp2_tstamp now) {
  for (auto& c : connections()) {
    if (c->phase() != Connection::Phase::Open) continue;
    PeerPaths& ps = c->paths();
    const bool dropped = ps.expire(now, path_idle());
    ps.for_each([&](Path& p) { ping(*c, p, now); });
    if (ps.reselect(now, relay_up_) || dropped) paths_moved(*c);
  }
}

awaitable<void> Endpoint::path_loop() {
  auto self = shared_from_this();
  while (!sockets_closed_) {
    tick_timer_.expires_after(settings_.transport.path_keep_alive);
    auto [ec] = co_await tick_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || sockets_closed_) co_return;
    tick(timestamp());
  }
}

awaitable<void> Endpoint::follow_relay(async::WatchReceiver<relay::ClientStatus> rx) {
  auto self = shared_from_this();
  for (;;) {
    const relay::ClientStatus st = rx.borrow_and_update();
    if (sockets_closed_) co_return;
    relay_up_ = st.state.kind == RelayState::Kind::Connected;
    {
      std::lock_guard lock(public_mu_);
      public_ip_ = st.public_ip;
    }
    if (relay_state_.get() != st.state) relay_state_.set(st.state);
    refresh_addr();
    const ngtcp2_tstamp now = timestamp();
    for (auto& c : connections()) {
      if (c->phase() != Connection::Phase::Open) continue;
      if (c->paths().reselect(now, relay_up_)) paths_moved(*c);
    }
    const bool more = co_await rx.changed();
    if (!more) co_return;
  }
}

void Endpoint::refresh_addr() {
  if (sockets_closed_) return;
  auto a = current_addr();
  if (addr_watch_.get() == a) return;
  addr_watch_.set(std::move(a));
  // The machine's network changed: find out at once which paths still carry.
  const ngtcp2_tstamp now = timestamp();
  for (auto& c : connections()) {
    if (c->phase() == Connection::Phase::Open) c->paths().for_each([&](Path& p) { ping(*c, p, now); });
  }
}

DialTarget Endpoint::current_addr() const {
  DialTarget out;
  out.transport_key = key();
  if (relay_url_) out.relay_url = relay_url_->text;
  std::vector<udp::endpoint> eps;
  const auto add = [&](const udp::endpoint& e) {
    if (std::find(eps.begin(), eps.end(), e) == eps.end()) eps.push_back(e);
  };
  const auto ifaces = interface_addrs();
  for (const auto& l : locals_) {
    if (!l.address().is_unspecified()) {
      add(l);
      continue;
    }
    for (const auto& a : ifaces) {
      if (a.is_v6() == l.address().is_v6()) add({a, l.port()});
    }
  }
  // The address the relay sees us at, with our ports: right behind a NAT that keeps them.
  std::optional<asio::ip::address> pub;
  {
    std::lock_guard lock(public_mu_);
    pub = public_ip_;
  }
  if (pub && !pub->is_loopback() && !pub->is_unspecified() && !(pub->is_v6() && pub->to_v6().is_link_local())) {
    for (const auto& l : locals_) {
      if (l.address().is_v6() == pub->is_v6()) add({*pub, l.port()});
    }
  }
  // Sockets on the unspecified address also answer on loopback.
  for (const auto& l : locals_) {
    if (!l.address().is_unspecified()) continue;
    if (l.address().is_v6()) {
      add({asio::ip::address_v6::loopback(), l.port()});
    } else {
      add({asio::ip::address_v4::loopback(), l.port()});
    }
  }
  for (const auto& e : eps) out.direct_addrs.push_back(socket_addr_text(e));
  return out;
}

std::vector<std::shared_ptr<Connection>> Endpoint::connections() const {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [ptr, e] : conns_) out.push_back(e.conn);
  return out;
}

std::vector<std::string> Endpoint::connection_ids() const {
  std::vector<std::string> out;
  for (const auto& [key, c] : by_cid_) out.emplace_back(reinterpret_cast<const char*>(key.bytes.data()), key.len);
  return out;
}

void Endpoint::adopt(const std::shared_ptr<Connection>& c) {
  Entry& e = conns_[c.get()];
  e.conn = c;
  for (const auto& cid : c->initial_cids()) {
    const CidKey key(cid.data, cid.datalen);
    by_cid_[key] = c;
    e.cids.push_back(key);
  }
}

void Endpoint::add_cid(Connection& c, const ngtcp2_cid& cid) {
  auto it = conns_.find(&c);
  if (it == conns_.end()) return;
  const CidKey key(cid.data, cid.datalen);
  by_cid_[key] = it->second.conn;
  it->second.cids.push_back(key);
}

void Endpoint::remove_cid(Connection& c, const ngtcp2_cid& cid) {
  auto it = conns_.find(&c);
  if (it == conns_.end()) return;
  const CidKey key(cid.data, cid.datalen);
  if (auto b = by_cid_.find(key); b != by_cid_.end() && b->second.get() == &c) by_cid_.erase(b);
  std::erase(it->second.cids, key);
}

// ---------------------------------------------------------------------------------------
// Output and timers.

bool Endpoint::transmit(Connection& c, std::span<const std::uint8_t> batch, std::size_t segment) {
  if (sockets_closed_ || batch.empty()) return true;
  bool ok = true;
  const std::uint64_t packets = (batch.size() + segment - 1) / segment;
  c.paths().for_each_sender([&](Path& p) {
    if (p.kind == PathKind::Relayed) {
      if (!relay_) return;
      p.packets_sent.fetch_add(packets, std::memory_order_relaxed);
      // Queued but over the relay's mark: hold the connection until the queue drains.
      if (relay_->send(p.peer, batch, segment) == relay::Client::Queued::Full) {
        ok = false;
        relay_blocked_.push_back(c.weak_from_this());
      }
      return;
    }
    if (p.socket >= sockets_.size()) return;
    p.packets_sent.fetch_add(packets, std::memory_order_relaxed);
    auto& queue = backlog_[p.socket];
    if (queue.empty()) {
      const auto r = sockets_[p.socket]->send(p.remote, batch, segment);
      if (r != UdpSocket::Sent::Blocked) return;
    }
    // The socket is full: keep the batch for when it drains, and hold the connection.
    queue.push_back({p.remote, std::vector<std::uint8_t>(batch.begin(), batch.end()), segment});
    ok = false;
    blocked_.push_back(c.weak_from_this());
    if (!waiting_write_[p.socket]) {
      waiting_write_[p.socket] = true;
      spawn_loop("the endpoint's write wait", write_wait(p.socket));
    }
  });
  return ok;
}

awaitable<void> Endpoint::write_wait(std::size_t i) {
  auto self = shared_from_this();
  UdpSocket& sock = *sockets_[i];
  auto& queue = backlog_[i];
  while (!queue.empty() && !sockets_closed_) {
    auto [ec] = co_await sock.asio().async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec || sockets_closed_) break;
    while (!queue.empty()) {
      Pending& p = queue.front();
      if (sock.send(p.to, p.data, p.segment) == UdpSocket::Sent::Blocked) break;
      queue.pop_front();
    }
  }
  waiting_write_[i] = false;
  if (sockets_closed_) co_return;
  // Everyone held back writes again.
  auto held = std::move(blocked_);
  blocked_.clear();
  for (auto& w : held) {
    if (auto c = w.lock()) wants_write(*c);
  }
}

void Endpoint::wants_write(Connection& c) {
  if (!c.write_queued) {
    c.write_queued = true;
    dirty_.push_back(c.shared_from_this());
  }
  if (!flush_posted_) {
    flush_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }
}

bool Endpoint::held_back(Connection& c) const {
  const Path* p = c.paths().selected();
  if (p != nullptr && p->kind == PathKind::Relayed) return relay_ && relay_->congested();
  return std::any_of(backlog_.begin(), backlog_.end(), [](const auto& q) { return !q.empty(); });
}

void Endpoint::flush() {
  auto batch = std::move(dirty_);
  dirty_.clear();
  const ngtcp2_tstamp now = timestamp();
  for (auto& c : batch) {
    c->write_queued = false;
    if (held_back(*c)) {
      // Held back until the sockets or the relay's queue drain; write_wait or
      // relay_drained brings it back.
      const Path* p = c->paths().selected();
      (p != nullptr && p->kind == PathKind::Relayed ? relay_blocked_ : blocked_).push_back(c);
    } else {
      c->write(now);
    }
    after(c);
  }
}

void Endpoint::relay_drained() {
  auto held = std::move(relay_blocked_);
  relay_blocked_.clear();
  for (auto& w : held) {
    if (auto c = w.lock()) wants_write(*c);
  }
}

void Endpoint::after(const std::shared_ptr<Connection>& c, ngtcp2_tstamp not_before) {
  if (c->gone()) {
    remove(*c);
    return;
  }
  arm(c, not_before);
}

void Endpoint::arm(const std::shared_ptr<Connection>& c, ngtcp2_tstamp not_before) {
  ngtcp2_tstamp at = c->deadline();
  if (at == UINT64_MAX) return;
  at = std::max(at, not_before);
  // An earlier wake-up already set covers this one: it re-arms when it runs.
  if (c->armed_at != 0 && c->armed_at <= at) return;
  c->armed_at = at;
  const std::uint64_t gen = ++c->timer_gen;
  c->timer.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(at))));
  c->timer.async_wait([self = shared_from_this(), c, gen](const boost::system::error_code& ec) {
    if (ec || gen != c->timer_gen) return;
    c->armed_at = 0;
    const ngtcp2_tstamp now = timestamp();
    c->on_timer(now);
    // A deadline still in the past after its work ran would spin: look again in 1 ms.
    // A later one (pacing, loss detection, a delayed acknowledgement) is kept as it is.
    self->after(c, c->deadline() <= now ? now + 1'000'000 : 0);
  });
}

void Endpoint::remove(Connection& c) {
  auto it = conns_.find(&c);
  if (it == conns_.end()) return;
  auto keep = it->second.conn;
  for (const auto& key : it->second.cids) {
    if (auto b = by_cid_.find(key); b != by_cid_.end() && b->second.get() == &c) by_cid_.erase(b);
  }
  conns_.erase(it);
  std::erase(accept_queue_, keep);
  keep->timer.cancel();
  ++keep->timer_gen;
}

// ---------------------------------------------------------------------------------------
// Dialling, accepting, screening and closing.

awaitable<NetResult<std::shared_ptr<Connection>>> Endpoint::dial(DialTarget target) {
  auto self = shared_from_this();
  if (crypto_core_ed25519_is_valid_point(target.transport_key.data()) != 1) {
    co_return std::unexpected(NetError::bad_address("the transport key is not a valid Ed25519 public key"));
  }
  std::vector<udp::endpoint> addrs;
  for (const auto& text : target.direct_addrs) {
    auto a = parse_socket_addr(text);
    if (!a) co_return std::unexpected(a.error());
    addrs.push_back(*a);
  }
  std::optional<relay::RelayUrl> peer_relay;
  if (target.relay_url) {
    auto u = relay::parse_relay_url(*target.relay_url);
    if (!u) co_return std::unexpected(u.error());
    peer_relay = std::move(*u);
  }
  if (closing_) co_return std::unexpected(NetError::connect("the endpoint is closed"));

  // Before any packet: may we talk to this key at all?
  const bool allowed = co_await check_contact(target.transport_key);
  if (!allowed) co_return std::unexpected(NetError::connect("the contact hooks refused the peer"));
  if (closing_) co_return std::unexpected(NetError::connect("the endpoint is closed"));

  std::vector<Connection::Candidate> candidates;
  bool family_missing = false;
  for (const auto& a : addrs) {
    if (settings_.relay_only) break;
    bool found = false;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i]->is_v6() == a.address().is_v6()) {
        Connection::Candidate d;
        d.remote = a;
        d.socket = i;
        candidates.push_back(std::move(d));
        found = true;
        break;
      }
    }
    family_missing = family_missing || !found;
  }
  // The relay reaches the peer when the peer is at our relay.
  if (peer_relay && relay_url_ && peer_relay->same_relay(*relay_url_)) {
    Connection::Candidate r;
    r.relayed = true;
    r.peer = target.transport_key;
    r.relay_url = relay_url_->text;
    candidates.push_back(std::move(r));
  }
  if (candidates.empty()) {
    std::string why;
    if (peer_relay && !relay_url_) {
      why = "the peer is only at a relay and this endpoint has none";
    } else if (peer_relay) {
      why = "the peer's relay is not this endpoint's relay";
    } else if (settings_.relay_only) {
      why = "the peer has no relay URL and this endpoint is relay only";
    } else if (family_missing) {
      why = "no socket for the peer's address family";
    } else {
      why = "the peer has no direct address";
    }
    co_return std::unexpected(NetError::connect(std::move(why)));
  }
  auto c = Connection::client(setup(), target.transport_key, candidates);
  if (!c) co_return std::unexpected(c.error());
  std::shared_ptr<Connection> conn = std::move(*c);
  adopt(conn);
  conn->write(timestamp());
  after(conn);

  NetResult<void> r;
  try {
    r = co_await conn->established();
  } catch (...) {
    // Cancelled: the half-open connection goes too.
    conn->close(0, "dial abandoned");
    after(conn);
    throw;
  }
  if (!r) {
    conn->close(0, "dial abandoned");
    after(conn);
    co_return std::unexpected(r.error());
  }
  co_return conn;
}

void Endpoint::screen(Connection& c) {
  // Called from inside the QUIC stack: start the check only after it has returned.
  asio::post(strand_, [self = shared_from_this(), c = c.shared_from_this()] {
    // A screening that fails refuses the peer, or closes a connection already let in.
    std::weak_ptr<Endpoint> weak = self;
    std::weak_ptr<Connection> conn = c;
    net::spawn_loop(self->strand_, "screening a peer", self->screen_peer(c), [weak, conn] {
      auto ep = weak.lock();
      auto failed = conn.lock();
      if (!ep || !failed) return;
      failed->screened(false);
      failed->close(0, "screening failed");
      ep->after(failed);
    });
  });
}

// The contact hooks' answer; a hook that fails refuses. Cancellation passes through.
awaitable<bool> Endpoint::check_contact(const TransportKey& key) {
  // Held while it answers: the shutdown lets go of the endpoint's own reference.
  const std::shared_ptr<ContactHooks> hooks = settings_.contacts;
  if (!hooks) co_return false;
  try {
    co_return co_await hooks->check_transport(key);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return false;
}

awaitable<void> Endpoint::screen_peer(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  bool allowed = false;
  try {
    allowed = co_await check_contact(c->remote_key());
  } catch (...) {
    allowed = false;
  }
  c->screened(allowed && !closing_);
  if (c->phase() == Connection::Phase::Open) opened(c);
  after(c);
}

awaitable<std::shared_ptr<Connection>> Endpoint::accept() {
  auto self = shared_from_this();
  for (;;) {
    while (!accept_queue_.empty()) {
      auto c = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      if (!c->gone()) co_return c;
    }
    if (closing_) co_return nullptr;
    co_await accept_ready_.wait();
  }
}

awaitable<void> Endpoint::close(std::string reason) {
  auto self = shared_from_this();
  if (!closing_) {
    closing_ = true;
    accept_ready_.notify_waiters();
    for (auto& c : connections()) {
      c->close(0, reason);
      after(c);
    }
  }
  // Give the close packets a moment to be answered, then drop what remains.
  for (int i = 0; i < 25 && !conns_.empty(); ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
  shutdown_now();
  if (relay_) {
    auto stopped = relay_->stopped();
    co_await async::with_timeout(kRelayStopWait, std::move(stopped));
  }
}

awaitable<void> Endpoint::network_change() {
  auto self = shared_from_this();
  if (sockets_closed_) co_return;
  const ngtcp2_tstamp now = timestamp();
  for (auto& c : connections()) {
    if (c->phase() == Connection::Phase::Open) c->paths().for_each([&](Path& p) { ping(*c, p, now); });
  }
  refresh_addr();
  if (relay_) relay_->retry_now();
  co_return;
}

void Endpoint::shutdown_now() {
  closing_ = true;
  accept_ready_.notify_waiters();
  for (auto& c : connections()) {
    c->abort(0, "endpoint closed");
    remove(*c);
  }
  accept_queue_.clear();
  dirty_.clear();
  blocked_.clear();
  relay_blocked_.clear();
  settings_.contacts.reset();
  if (sockets_closed_) return;
  sockets_closed_ = true;
  for (auto& q : backlog_) q.clear();
  for (auto& s : sockets_) s->close();
  tick_timer_.cancel();
  if (ifwatch_) ifwatch_->close();
  if (relay_) relay_->stop();
  // The engine's observers see the end.
  addr_watch_.close();
  relay_state_.close();
}

}  // namespace kivo::net::quic
