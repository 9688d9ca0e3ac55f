#include "kivo-core/link/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kivo-core/link/client_state.hpp"
#include "kivo-core/net/loop.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/hop.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"

namespace kivo::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Item = ApiResult<std::optional<EventFrame>>;

}  // namespace

ApiResult<std::string> event_stream_url(std::string_view base_url) {
  const auto at = base_url.find("://");
  const std::string_view scheme = at == std::string_view::npos ? std::string_view() : base_url.substr(0, at);
  if (scheme != "https" && scheme != "http") return std::unexpected(ApiCallError::unexpected("server URL must be http(s)"));
  return std::string(scheme == "https" ? "wss://" : "ws://") + std::string(base_url.substr(at + 3)) + "/v1/events";
}

struct EventStream::Core {
  using Strand = asio::strand<asio::any_io_executor>;

  explicit Core(Strand s) : Core(std::move(s), async::channel<Item>()) {}
  Core(Strand s, std::pair<async::Sender<Item>, async::Receiver<Item>> ch)
      : strand(std::move(s)), tx(std::move(ch.first)), rx(std::move(ch.second)) {}

  Strand strand;
  std::unique_ptr<Connection> conn;
  std::optional<websocket::stream<TlsStream&>> wss;
  std::optional<websocket::stream<TcpSocket&>> ws;
  async::Sender<Item> tx;
  async::Receiver<Item> rx;
  bool ended = false;  // the owner saw the end or closed the stream
  bool close_read = false;  // the server's close frame arrived (its code is in the stream's reason)

  template <class F>
  auto with_ws(F&& f) {
    if (wss) return f(*wss);
    return f(*ws);
  }
  // Strand only.
  void drop_socket() {
    if (!conn) return;
    boost::system::error_code ec;
    conn->tcp().close(ec);
  }
};

namespace {

template <class Ws>
asio::awaitable<void> read_frames(std::shared_ptr<EventStream::Core> c, Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    (void)n;
    // The answer to a close and the teardown after it may fail against a server that
    // ended the connection at once; the close it sent still stands.
    if (ec == websocket::error::closed || (ec && c->close_read)) {
      const auto& reason = ws.reason();
      c->tx.send(Item(EventFrame{EventFrame::Closed{static_cast<std::uint16_t>(reason.code),
                                                    std::string(reason.reason.data(), reason.reason.size())}}));
      c->tx.send(Item(std::nullopt));
      co_return;
    }
    if (ec == asio::error::eof) {
      c->tx.send(Item(std::nullopt));
      co_return;
    }
    if (ec) {
      c->tx.send(Item(std::unexpected(ApiCallError::unreachable(ec.message()))));
      co_return;
    }
    if (!ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buf.data());
    auto event = api::read_event(text);
    if (!event) {
      c->tx.send(Item(std::unexpected(ApiCallError::unexpected("bad event: " + event.error().message))));
    } else {
      c->tx.send(Item(EventFrame{EventFrame::Event{std::move(*event)}}));
    }
  }
}

// The upgrade on an open connection, on the stream's strand.
template <class Ws>
asio::awaitable<ApiResult<void>> upgrade(Ws& ws, const Url& url, std::string bearer) {
  ws.set_option(websocket::stream_base::decorator([bearer = std::move(bearer)](websocket::request_type& req) {
    req.set("authorization", bearer);
    req.set("kivo-protocol", std::to_string(kProtocolVersion));
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.host_header(), url.target(), tuple_awaitable);
  if (ec == websocket::error::upgrade_declined) {
    const auto status = static_cast<std::uint16_t>(res.result_int());
    auto record = api::read_api_error(res.body());
    if (record) co_return std::unexpected(ApiCallError::from_api_error(status, std::move(*record)));
    co_return std::unexpected(ApiCallError::from_bare_status(status));
  }
  if (ec) co_return std::unexpected(ApiCallError::unreachable(ec.message()));
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> connect_core(std::shared_ptr<EventStream::Core> c, const ServerClient::State& s,
                                              Origin origin, Url url, std::string bearer) {
  const auto deadline = detail::deadline_after(s.options.request_timeout);
  const auto timed_out = [] { return std::unexpected(ApiCallError::unreachable("event connection timed out")); };
  auto resolver = s.resolver ? s.resolver : system_resolver();
  auto connecting = connect(c->strand, origin, *resolver, s.tls);
  auto conn = co_await detail::before(deadline, std::move(connecting));
  if (!conn) co_return timed_out();
  if (!*conn) co_return std::unexpected(ApiCallError::unreachable(std::move(conn->error())));
  c->conn = std::move(**conn);
  boost::system::error_code ec;
  c->conn->tcp().set_option(asio::ip::tcp::no_delay(false), ec);
  if (c->conn->is_tls()) {
    c->wss.emplace(c->conn->tls());
  } else {
    c->ws.emplace(c->conn->tcp());
  }

  // The upgrade is bounded by closing the socket at the deadline.
  bool late = false;
  asio::steady_timer timer(c->strand, deadline);
  timer.async_wait([c, &late](const boost::system::error_code& e) {
    if (e) return;
    late = true;
    c->drop_socket();
  });
  auto upgrading = c->with_ws([&](auto& ws) { return upgrade(ws, url, bearer); });
  auto answer = co_await std::move(upgrading);
  timer.cancel();
  if (late) co_return timed_out();
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  c->with_ws([&](auto& ws) {
    ws.control_callback([core = c.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        core->close_read = true;
      } else {
        core->tx.send(Item(EventFrame{EventFrame::Alive{}}));
      }
    });
    // A reader that fails ends the stream as a lost connection does.
    net::spawn_loop(c->strand, "the event stream's reader", read_frames(c, ws), [c] {
      c->tx.send(Item(std::unexpected(ApiCallError::unreachable("event stream reader failed"))));
    });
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

  auto core = std::make_shared<EventStream::Core>(asio::make_strand(s_->ex));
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
  auto closing = c->with_ws([](auto& ws) { return ws.async_close(websocket::close_code::none, tuple_awaitable); });
  auto [ec] = co_await std::move(closing);
  (void)ec;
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
