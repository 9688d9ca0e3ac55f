/*
 * Runs a scripted WebSocket endpoint on a loopback port from one background thread. The
 * constructor prepares TLS, binds and listens, then starts the thread; accept_loop spawns a serve
 * coroutine for each connection, which does the TLS handshake if needed and hands the stream to
 * play for the HTTP request, the upgrade and the script. The connections share one State, whose
 * mutex guards what the test's thread reads while the server runs. Destruction stops the loop and
 * joins the thread before the sockets go.
 */
#include "testing/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "kivo-core/util/tuple_awaitable.hpp"
#include "testing/relay_server.hpp"

namespace kivo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

namespace {

using Tls = beast::ssl_stream<beast::tcp_stream>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The server's threads and sockets; destroyed before the state, since the pending
// connections it drops hold the state.
struct WsServer::Io {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

struct WsServer::State : std::enable_shared_from_this<State> {
  WsServerOptions options;
  SelfSigned cert = make_self_signed();
  ssl::context tls{ssl::context::tls_server};
  std::uint16_t port = 0;

  // Guards last and accepts, which the server thread writes while callers read. The other fields
  // are set before that thread starts and must stay unchanged afterwards.
  mutable std::mutex mu;
  WsRequest last;
  std::size_t accepts = 0;

  awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    // A member coroutine captures only a raw this, so this copy keeps the State alive while the
    // coroutine is suspended.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), tuple_awaitable);
      // Any accept error ends the loop for good; connections already spawned carry on.
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        // Counted before the TLS handshake, so a client that rejects the certificate still adds
        // one.
        ++accepts;
      }
      asio::co_spawn(sock.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket sock) {
    auto self = shared_from_this();
    if (options.plain) {
      beast::tcp_stream plain(std::move(sock));
      co_await play(std::move(plain));
      co_return;
    }
    Tls stream(std::move(sock), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (hec) co_return;
    co_await play(std::move(stream));
  }

  // A template so that TLS and plain TCP connections run the same script.
  template <class Stream>
  awaitable<void> play(Stream stream) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The request is read here, not by the WebSocket stream, so that it can be recorded and
    // refused with an ordinary HTTP response.
    auto [rec, rn] = co_await http::async_read(stream, buf, req, tuple_awaitable);
    if (rec) co_return;
    {
      WsRequest seen;
      seen.target = std::string(req.target());
      // When a header name repeats, the last value wins.
      for (const auto& field : req) seen.headers[lower(std::string(field.name_string()))] = std::string(field.value());
      std::lock_guard lock(mu);
      // Stored before any answer is sent, so a client that has its response, even a refusal, can
      // already find its request in last_request().
      last = std::move(seen);
    }
    if (options.refuse_status != 0 || !websocket::is_upgrade(req)) {
      // With refuse_status 503 the answer is 503; with 0, a request that is no upgrade gets 400.
      http::response<http::string_body> res{static_cast<http::status>(options.refuse_status ? options.refuse_status : 400),
                                            req.version()};
      res.body() = options.refuse_body;
      res.prepare_payload();
      (void)co_await http::async_write(stream, res, tuple_awaitable);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    // The request has already been consumed from the stream, so it is passed in for the handshake.
    auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    for (int i = 0; i < options.pings; ++i) {
      auto [pec] = co_await ws.async_ping({}, tuple_awaitable);
      if (pec) co_return;
    }
    for (const auto& [text, bytes] : options.greeting) {
      // The text flag stays set on the stream, so it is chosen anew for each message.
      ws.text(text);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(bytes), tuple_awaitable);
      if (wec) co_return;
    }
    switch (options.then) {
      case WsServerOptions::Then::Silent: {
        // Reads nothing: the client's pings go unanswered until it gives up.
        asio::steady_timer wait(ws.get_executor(), std::chrono::hours(1));
        (void)co_await wait.async_wait(tuple_awaitable);
        // Returning destroys the stream and drops the connection, which is why the wait above
        // holds it open.
        co_return;
      }
      case WsServerOptions::Then::Close: {
        websocket::close_reason why(static_cast<websocket::close_code>(options.close_code),
                                    beast::string_view(options.close_reason));
        (void)co_await ws.async_close(why, tuple_awaitable);
        co_return;
      }
      case WsServerOptions::Then::Echo: break;
    }
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws.async_read(msg, tuple_awaitable);
      if (ec) co_return;
      // Replies with the same message type, text or binary, as the one received.
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(msg.data(), tuple_awaitable);
      if (wec) co_return;
    }
  }
};

WsServer::WsServer(WsServerOptions options) : io_(std::make_unique<Io>()), s_(std::make_shared<State>()) {
  s_->options = std::move(options);
  s_->tls.use_certificate_chain(asio::buffer(s_->cert.cert_pem));
  s_->tls.use_private_key(asio::buffer(s_->cert.key_pem), ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back below once bound.
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  io_->acceptor.open(at.protocol());
  io_->acceptor.bind(at);
  io_->acceptor.listen();
  s_->port = io_->acceptor.local_endpoint().port();
  asio::co_spawn(io_->io, s_->accept_loop(io_->acceptor), asio::detached);
  // Started last: everything the coroutines read is in place, and the socket is already listening
  // when the constructor returns.
  io_->thread = std::thread([io = io_.get()] { io->io.run(); });
}

WsServer::~WsServer() {
  io_->io.stop();
  io_->thread.join();
  // Destroying the io_context frees the suspended coroutines; the join above ensures none is still
  // running.
  io_.reset();
}

std::uint16_t WsServer::port() const { return s_->port; }

const std::string& WsServer::certificate_pem() const { return s_->cert.cert_pem; }

WsRequest WsServer::last_request() const {
  std::lock_guard lock(s_->mu);
  return s_->last;
}

std::size_t WsServer::accepts() const {
  std::lock_guard lock(s_->mu);
  return s_->accepts;
}

}  // namespace kivo::testing
