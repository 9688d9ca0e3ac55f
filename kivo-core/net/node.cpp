#include "kivo-core/net/node.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>

#include "kivo-core/net/quic/endpoint.hpp"
#include "kivo-core/util/hop.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"

namespace kivo::net {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using quic::Connection;
using quic::Stream;

namespace {

// How long the last Node handle waits for the endpoint's thread to close it.
constexpr auto kShutdownWait = std::chrono::seconds(10);

class QuicSendHalf final : public SendHalf {
 public:
  QuicSendHalf(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~QuicSendHalf() override {
    asio::post(c_->strand(), [c = c_, s = s_] { c->release_half(s, true); });
  }

  awaitable<NetResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return co_await async::on_strand(c_->strand(), c_->write_stream(s_, bytes));
  }

  awaitable<NetResult<void>> write_shared(SharedBytes data) override {
    co_return co_await async::on_strand(c_->strand(), c_->write_stream(s_, data.bytes, std::move(data.owner)));
  }

  awaitable<NetResult<void>> write_head_shared(std::span<const std::uint8_t> head, SharedBytes data) override {
    auto both = [](std::shared_ptr<Connection> c, std::shared_ptr<Stream> s, std::span<const std::uint8_t> h,
                   SharedBytes d) -> awaitable<NetResult<void>> {
      auto w = co_await c->write_stream(s, h);
      if (!w) co_return w;
      co_return co_await c->write_stream(std::move(s), d.bytes, std::move(d.owner));
    };
    co_return co_await async::on_strand(c_->strand(), both(c_, s_, head, std::move(data)));
  }

  awaitable<NetResult<void>> write_frames_shared(std::vector<SharedFrame> frames) override {
    auto all = [](std::shared_ptr<Connection> c, std::shared_ptr<Stream> s,
                  std::vector<SharedFrame> fs) -> awaitable<NetResult<void>> {
      for (auto& f : fs) {
        auto w = co_await c->write_stream(s, f.head);
        if (!w) co_return w;
        w = co_await c->write_stream(s, f.data.bytes, std::move(f.data.owner));
        if (!w) co_return w;
      }
      co_return NetResult<void>{};
    };
    co_return co_await async::on_strand(c_->strand(), all(c_, s_, std::move(frames)));
  }

  NetResult<void> finish() override {
    if (s_->peer_stopped.load()) return std::unexpected(NetError::reset());
    if (reset_) return std::unexpected(NetError::lost("stream reset locally"));
    if (finished_) return std::unexpected(NetError::lost("stream already finished"));
    finished_ = true;
    asio::post(c_->strand(), [c = c_, s = s_] { (void)c->finish_stream(*s); });
    return {};
  }

  void reset(std::uint64_t code) override {
    if (reset_ || finished_) return;
    reset_ = true;
    asio::post(c_->strand(), [c = c_, s = s_, code] { c->reset_stream(*s, code); });
  }

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<Stream> s_;
  bool finished_ = false;
  bool reset_ = false;
};

class QuicRecvHalf final : public RecvHalf {
 public:
  QuicRecvHalf(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~QuicRecvHalf() override {
    asio::post(c_->strand(), [c = c_, s = s_] { c->release_half(s, false); });
  }

  awaitable<NetResult<std::size_t>> read_full(std::span<std::uint8_t> buf) override {
    co_return co_await async::on_strand(c_->strand(), c_->read_stream(s_, buf));
  }

  awaitable<NetResult<void>> read_head_body(std::span<std::uint8_t> head, const BodyFor& body_for) override {
    auto both = [](std::shared_ptr<Connection> c, std::shared_ptr<Stream> s, std::span<std::uint8_t> h,
                   const BodyFor* pick) -> awaitable<NetResult<void>> {
      auto n = co_await c->read_stream(s, h);
      if (!n) co_return std::unexpected(n.error());
      if (*n < h.size()) co_return std::unexpected(NetError::ended());
      const auto body = (*pick)(h);
      if (body.empty()) co_return NetResult<void>{};
      auto m = co_await c->read_stream(std::move(s), body);
      if (!m) co_return std::unexpected(m.error());
      if (*m < body.size()) co_return std::unexpected(NetError::ended());
      co_return NetResult<void>{};
    };
    co_return co_await async::on_strand(c_->strand(), both(c_, s_, head, &body_for));
  }

  awaitable<NetResult<std::size_t>> read_frames(std::span<std::uint8_t> heads, std::size_t head_size,
                                                const FrameFor& pick) override {
    auto all = [](std::shared_ptr<Connection> c, std::shared_ptr<Stream> s, std::span<std::uint8_t> hs,
                  std::size_t size, const FrameFor* p) -> awaitable<NetResult<std::size_t>> {
      const std::size_t count = size == 0 ? 0 : hs.size() / size;
      for (std::size_t k = 0; k < count; ++k) {
        const auto h = hs.subspan(k * size, size);
        auto n = co_await c->read_stream(s, h);
        if (!n) co_return std::unexpected(n.error());
        if (*n < h.size()) co_return std::unexpected(NetError::ended());
        const FramePick picked = (*p)(k, h);
        if (!picked.body.empty()) {
          auto m = co_await c->read_stream(s, picked.body);
          if (!m) co_return std::unexpected(m.error());
          if (*m < picked.body.size()) co_return std::unexpected(NetError::ended());
        }
        if (!picked.more) co_return k + 1;
      }
      co_return count;
    };
    co_return co_await async::on_strand(c_->strand(), all(c_, s_, heads, head_size, &pick));
  }

  void stop(std::uint64_t code) override {
    asio::post(c_->strand(), [c = c_, s = s_, code] { c->stop_stream(*s, code); });
  }

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<Stream> s_;
};

StreamPair halves(const std::shared_ptr<Connection>& c, const std::shared_ptr<Stream>& s) {
  return {std::make_unique<QuicSendHalf>(c, s), std::make_unique<QuicRecvHalf>(c, s)};
}

}  // namespace

// ---------------------------------------------------------------------------------------

awaitable<bool> PathChanges::next() {
  if (!c_) co_return false;
  auto inner = [](std::shared_ptr<Connection> c, std::uint64_t* seen) -> awaitable<bool> {
    co_return co_await c->path_changed(*seen);
  };
  co_return co_await async::on_strand(c_->strand(), inner(c_, &seen_));
}

const TransportKey& Conn::remote_key() const { return c_->remote_key(); }

std::string_view Conn::alpn() const { return quic::kAlpn; }

awaitable<NetResult<StreamPair>> Conn::open() const {
  auto s = co_await async::on_strand(c_->strand(), c_->open_stream());
  if (!s) co_return std::unexpected(s.error());
  co_return halves(c_, *s);
}

awaitable<NetResult<StreamPair>> Conn::accept() const {
  auto s = co_await async::on_strand(c_->strand(), c_->accept_stream());
  if (!s) co_return std::unexpected(s.error());
  co_return halves(c_, *s);
}

std::optional<PathKind> Conn::route() const { return c_->paths().route(); }

std::vector<PathInfo> Conn::paths() const { return c_->paths().snapshot(); }

PathChanges Conn::path_changes() const {
  PathChanges p;
  p.c_ = c_;
  p.seen_ = c_->paths().generation();
  return p;
}

void Conn::close(std::uint8_t code, std::string_view reason) const {
  asio::post(c_->strand(), [c = c_, code, r = std::string(reason)] { c->close(code, r); });
}

awaitable<NetError> Conn::closed() const {
  co_return co_await async::on_strand(c_->strand(), c_->closed());
}

awaitable<NetResult<Conn>> IncomingConn::finish() {
  auto r = co_await async::on_strand(c_->strand(), c_->established());
  if (!r) co_return std::unexpected(r.error());
  co_return Conn(c_);
}

asio::ip::udp::endpoint IncomingConn::remote_addr() const {
  auto paths = c_->paths().snapshot();
  for (const auto& p : paths) {
    if (p.selected) {
      if (auto ep = parse_socket_addr(p.addr)) return *ep;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------

// The handles' shared state: the last Node handle to go closes the endpoint, and the contact
// hooks it holds (the caller's, bound to the caller's executors) are let go before this
// returns. The endpoint itself ends once its loops and connections are gone.
struct Node::Owner {
  std::shared_ptr<quic::Endpoint> ep;
  ~Owner() {
    if (ep->on_own_thread()) {
      ep->shutdown_now();
      return;
    }
    // The handler lets go of its reference before it answers, so that the last one is
    // never dropped there while this thread still holds the strand in post().
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(ep->strand(), [ep = ep, done]() mutable {
      ep->shutdown_now();
      ep.reset();
      done->set_value();
    });
    if (closed.wait_for(kShutdownWait) != std::future_status::ready) {
      log::warn("the endpoint's thread did not close it in time");
    }
  }
};

NetResult<Node> Node::bind(NodeSettings settings) {
  auto ep = quic::Endpoint::bind(std::move(settings));
  if (!ep) return std::unexpected(ep.error());
  auto owner = std::make_shared<Owner>();
  owner->ep = std::move(*ep);
  return Node(std::move(owner));
}

const TransportKey& Node::key() const { return o_->ep->key(); }

awaitable<NetResult<Conn>> Node::dial(DialTarget peer) const {
  auto r = co_await async::on_strand(o_->ep->strand(), o_->ep->dial(std::move(peer)));
  if (!r) co_return std::unexpected(r.error());
  co_return Conn(std::move(*r));
}

awaitable<std::optional<IncomingConn>> Node::accept() const {
  auto c = co_await async::on_strand(o_->ep->strand(), o_->ep->accept());
  if (!c) co_return std::nullopt;
  co_return IncomingConn(std::move(c));
}

DialTarget Node::addr() const { return o_->ep->current_addr(); }

RelayState Node::relay_state() const { return o_->ep->relay_state(); }

NetChanges Node::changes() const {
  return {Changes<DialTarget>(o_->ep->addr_changes()), Changes<RelayState>(o_->ep->relay_changes())};
}

AddressLosses Node::address_losses() const {
  Changes<DialTarget> addrs(o_->ep->addr_changes());
  auto ips = AddressLosses::local_ips(addrs.current());
  return AddressLosses(std::move(ips), std::move(addrs));
}

awaitable<void> Node::network_change() const {
  co_await async::on_strand(o_->ep->strand(), o_->ep->network_change());
}

awaitable<NetResult<Node>> Node::bind_and_wait(NodeSettings settings) {
  const auto wait = settings.home_relay_wait;
  auto n = bind(std::move(settings));
  if (!n || wait <= std::chrono::nanoseconds::zero() || n->relay_state().kind == RelayState::Kind::Disabled) {
    co_return n;
  }
  auto rx = n->o_->ep->relay_changes();
  auto settled = rx.wait_for([](const RelayState& s) {
    return s.kind == RelayState::Kind::Connected || s.kind == RelayState::Kind::Refused;
  });
  co_await async::with_timeout(std::chrono::duration_cast<async::Clock::duration>(wait), std::move(settled));
  co_return n;
}

std::vector<asio::ip::udp::endpoint> Node::local_endpoints() const { return o_->ep->local_endpoints(); }

awaitable<void> Node::close(std::string_view reason) const {
  co_await async::on_strand(o_->ep->strand(), o_->ep->close(std::string(reason)));
}

}  // namespace kivo::net
