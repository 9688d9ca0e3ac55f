#include "kivo-core/link/event_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "kivo-core/link/client_state.hpp"
#include "kivo-core/net/loop.hpp"
#include "kivo-core/net/ws/client.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/hop.hpp"

namespace kivo::link {

namespace asio = boost::asio;

namespace {

using Item = ApiResult<std::optional<EventFrame>>;

// Beast's own limit on a message, which the stream always had.
constexpr std::size_t kMaxEvent = 16u << 20;

}  // namespace

ApiResult<std::string> event_stream_url(std::string_view base_url) {
  const auto at = base_url.find("://");
  const std::string_view scheme = at == std::string_view::npos ? std::string_view() : base_url.substr(0, at);
  if (scheme != "https" && scheme != "http") return std::unexpected(ApiCallError::unexpected("server URL must be http(s)"));
  return std::string(scheme == "https" ? "wss://" : "ws://") + std::string(base_url.substr(at + 3)) + "/v1/events";
}

struct EventStream::Core {
  using Strand = asio::strand<asio::any_io_executor>;

  Core(Strand s, std::shared_ptr<SSL_CTX> tls) : Core(std::move(s), std::move(tls), async::channel<Item>()) {}
  Core(Strand s, std::shared_ptr<SSL_CTX> tls, std::pair<async::Sender<Item>, async::Receiver<Item>> ch)
      : strand(std::move(s)), ws(strand, std::move(tls)), tx(std::move(ch.first)), rx(std::move(ch.second)) {}

  Strand strand;
  net::ws::Client ws;
  async::Sender<Item> tx;
  async::Receiver<Item> rx;
  bool ended = false;  // the owner saw the end or closed the stream

  // Strand only.
  void drop_socket() { ws.abort(); }
};

namespace {

asio::awaitable<void> read_frames(std::shared_ptr<EventStream::Core> c) {
  for (;;) {
    auto message = co_await c->ws.read();
    if (!message) {
      const net::NetError& e = message.error();
      // A close frame stands even when its answer failed against a server that ended
      // the connection at once.
      if (e.kind == net::NetError::Kind::Closed) {
        c->tx.send(Item(EventFrame{EventFrame::Closed{static_cast<std::uint16_t>(e.code), e.detail}}));
        c->tx.send(Item(std::nullopt));
      } else if (e.kind == net::NetError::Kind::Ended) {
        c->tx.send(Item(std::nullopt));
      } else {
        c->tx.send(Item(std::unexpected(ApiCallError::unreachable(e.detail))));
      }
      co_return;
    }
    if (message->type != net::ws::MessageType::Text) continue;
    auto event = api::read_event(message->text());
    if (!event) {
      c->tx.send(Item(std::unexpected(ApiCallError::unexpected("bad event: " + event.error().message))));
    } else {
      c->tx.send(Item(EventFrame{EventFrame::Event{std::move(*event)}}));
    }
  }
}

// What the client connects to: the URL's host (its name checked in TLS without the
// trailing dots), the addresses found for it, and the request's target.
net::ws::Target target_of(const Origin& origin, const Url& url, std::vector<asio::ip::address> addresses) {
  net::ws::Target t;
  t.host = url.bare_host();
  t.host_is_ip = url.host_kind != HostKind::Name;
  if (!t.host_is_ip) {
    while (!t.host.empty() && t.host.back() == '.') t.host.pop_back();
  }
  t.port = url.port_or_default();
  t.host_header = url.host_header();
  t.target = url.target();
  t.tls = origin.tls;
  t.addresses = std::move(addresses);
  return t;
}

asio::awaitable<ApiResult<void>> connect_core(std::shared_ptr<EventStream::Core> c, const ServerClient::State& s,
                                              Origin origin, Url url, std::string bearer) {
  const auto deadline = detail::deadline_after(s.options.request_timeout);
  const auto timed_out = [] { return std::unexpected(ApiCallError::unreachable("event connection timed out")); };
  auto resolver = s.resolver ? s.resolver : system_resolver();
  auto resolving = addresses_of(origin, *resolver);
  auto found = co_await detail::before(deadline, std::move(resolving));
  if (!found) co_return timed_out();
  if (!*found) co_return std::unexpected(ApiCallError::unreachable(std::move(found->error())));

  net::ws::Options options;
  options.headers = {{"authorization", std::move(bearer)}, {"kivo-protocol", std::to_string(kProtocolVersion)}};
  // The deadline below bounds the steps; the client's own bounds only back it up.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Duration>(s.options.request_timeout, std::chrono::hours(1)));
  options.connect_timeout = bound;
  options.handshake_timeout = bound;
  options.idle_timeout = std::chrono::milliseconds(0);  // the link's liveness watches the stream
  options.max_message = kMaxEvent;
  options.on_ping = [core = c.get()] { core->tx.send(Item(EventFrame{EventFrame::Alive{}})); };

  // The connection and the upgrade are bounded by aborting the client at the deadline.
  auto late = std::make_shared<bool>(false);
  asio::steady_timer timer(c->strand, deadline);
  timer.async_wait([c, late](const boost::system::error_code& e) {
    if (e) return;
    *late = true;
    c->drop_socket();
  });
  const auto target = target_of(origin, url, std::move(**found));
  auto answer = co_await c->ws.connect(target, options);
  timer.cancel();
  if (*late) co_return timed_out();
  if (!answer) {
    const net::NetError& e = answer.error();
    if (e.kind == net::NetError::Kind::Connect && e.code != 0) {
      const auto status = static_cast<std::uint16_t>(e.code);
      auto record = api::read_api_error(c->ws.refusal_body());
      if (record) co_return std::unexpected(ApiCallError::from_api_error(status, std::move(*record)));
      co_return std::unexpected(ApiCallError::from_bare_status(status));
    }
    co_return std::unexpected(ApiCallError::unreachable(e.detail));
  }

  // A reader that fails ends the stream as a lost connection does.
  net::spawn_loop(c->strand, "the event stream's reader", read_frames(c), [c] {
    c->tx.send(Item(std::unexpected(ApiCallError::unreachable("event stream reader failed"))));
  });
  co_return ApiResult<void>{};
}

}  // namespace

asio::awaitable<ApiResult<EventStream>> ServerClient::events(SessionToken token) const {
  auto url_text = event_stream_url(s_->base_url);
  if (!url_text) co_return std::unexpected(std::move(url_text.error()));
  // The connection is made as for the base URL's scheme; only the upgrade speaks ws.
  const std::string http_url = (url_text->starts_with("wss://") ? "https://" : "http://") +
                               url_text->substr(url_text->find("://") + 3);
  auto url = parse_url(http_url);
  if (!url) co_return std::unexpected(ApiCallError::unexpected(std::move(url.error())));
  auto origin = origin_of(*url, s_->opt_in);
  if (!origin) co_return std::unexpected(ApiCallError::unreachable(std::move(origin.error())));

  auto tls = origin->tls && s_->tls ? std::shared_ptr<SSL_CTX>(s_->tls, s_->tls->native_handle()) : nullptr;
  auto core = std::make_shared<EventStream::Core>(asio::make_strand(s_->ex), std::move(tls));
  auto connecting = connect_core(core, *s_, std::move(*origin), std::move(*url), "Bearer " + token.to_base64());
  // The caller may be cancelled (a stop, a wipe) just as the connection ends.
  auto opened = co_await async::on_strand(core->strand, std::move(connecting));
  if (!opened) {
    asio::post(core->strand, [core] { core->drop_socket(); });
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return EventStream(std::move(core));
}

EventStream::EventStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&& o) noexcept {
  if (this != &o) {
    EventStream gone(std::move(*this));
    core_ = std::move(o.core_);
  }
  return *this;
}

EventStream::~EventStream() {
  if (!core_) return;
  asio::post(core_->strand, [c = core_] { c->drop_socket(); });
}

asio::awaitable<ApiResult<std::optional<EventFrame>>> EventStream::next() {
  if (!core_ || core_->ended) co_return std::optional<EventFrame>();
  auto item = co_await core_->rx.recv();
  if (!item) co_return std::optional<EventFrame>();
  if (*item && !**item) core_->ended = true;
  co_return std::move(*item);
}

namespace {

asio::awaitable<void> close_core(std::shared_ptr<EventStream::Core> c) {
  // The server's answering close is not waited for beyond a moment.
  asio::steady_timer timer(c->strand, std::chrono::seconds(2));
  timer.async_wait([c](const boost::system::error_code& e) {
    if (!e) c->drop_socket();
  });
  (void)co_await c->ws.close(0);
  timer.cancel();
  c->drop_socket();
}

}  // namespace

asio::awaitable<void> EventStream::close() {
  if (!core_) co_return;
  auto c = std::exchange(core_, nullptr);
  c->ended = true;
  net::spawn_loop(c->strand, "closing the event stream", close_core(c), [c] { c->drop_socket(); });
}

}  // namespace kivo::link
