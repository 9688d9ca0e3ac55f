/*
 * Runs one WebSocket connection, plain or over TLS, from name lookup to close. connect() creates
 * the stream, finds the endpoints and hands over to open(), which does the TCP connect, the TLS
 * handshake and the upgrade in that order; read(), write() and close() are refused until it has
 * succeeded. All state sits in one shared Impl without locks, so everything must run on the
 * strand. abort() and the TLS keep-alive stop work by setting a flag and closing the socket, and
 * failure() later turns the resulting socket error into the real cause.
 */
#include "kivo-core/net/ws/client.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kivo-core/net/tls_context.hpp"
#include "kivo-core/net/ws/tls_stream.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"
#include "kivo-proto/openssl_util.hpp"

namespace kivo::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

namespace {

using TlsWs = websocket::stream<TlsStream>;
using PlainWs = websocket::stream<beast::tcp_stream>;

NetError aborted_error() { return NetError::lost("aborted"); }

}  // namespace

// Held by shared_ptr so that a running connect() can keep it alive, while the keep-alive's
// handlers hold weak pointers and do not prolong its life.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(const asio::any_io_executor& strand, std::shared_ptr<SSL_CTX> c)
      : ex(strand), ctx(std::move(c)), resolver(strand), keepalive(strand) {}

  // The stream in use, wss or ws; one of them once connect() began.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    // With neither stream made this would dereference an empty optional, so callers check
    // has_stream() or is_connected first. Both calls must return the same type, as decltype(auto)
    // deduces only one.
    if (wss) return f(*wss);
    return f(*ws);
  }
  template <class F>
  decltype(auto) with_ws(F&& f) const {
    if (wss) return f(*wss);
    return f(*ws);
  }
  bool has_stream() const { return wss.has_value() || ws.has_value(); }
  void close_socket() {
    if (!has_stream()) return;
    boost::system::error_code ignored;
    with_ws([&](auto& w) { beast::get_lowest_layer(w).socket().close(ignored); });
  }

  // The error of a failed read or write: the peer's close (also when the connection
  // failed after its close frame arrived), an orderly end, or a lost connection.
  NetError failure(const boost::system::error_code& ec) const {
    // The order matters: abort() and the keep-alive both close the socket, and the pending
    // operation then fails with a plain socket error that says nothing of the cause. The flags are
    // therefore looked at before the error code. Callers also come here with a successful code
    // when abort() ran during their wait.
    if (aborted) return aborted_error();
    if (silent || ec == beast::error::timeout) return NetError::lost("no traffic within the idle timeout");
    if (ec == websocket::error::closed || close_read) {
      const auto& why = with_ws([](const auto& w) -> const websocket::close_reason& { return w.reason(); });
      return NetError::closed(why.code, std::string(why.reason.data(), why.reason.size()));
    }
    if (ec == asio::error::eof) {
      NetError e = NetError::ended();
      e.detail = ec.message();
      return e;
    }
    return NetError::lost(ec.message());
  }

  // The keep-alive over TLS: a tick every quarter of the idle timeout looks whether bytes
  // came in since the last one. Half of it silent sends a ping, all of it closes the
  // socket. (Beast's own timeout re-arms a timer on every read, which costs a system call
  // each; plain ws, for local servers, uses it.)
  void start_keepalive(std::chrono::milliseconds idle) {
    // An idle time of 15000 ms gives a tick of 3750 ms. One of 3 ms would divide to zero and make
    // the timer fire without pause, hence the floor of 1 ms.
    tick = std::max<std::chrono::milliseconds>(idle / kTicks, std::chrono::milliseconds(1));
    arm(weak_from_this());
  }
  void arm(std::weak_ptr<Impl> weak) {
    keepalive.expires_after(tick);
    // The handler holds only a weak pointer, so a waiting timer does not keep a dropped connection
    // alive. A cancelled wait arrives with an error and ends the chain, since nothing arms it
    // again.
    keepalive.async_wait([weak](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->on_tick(weak);
    });
  }
  void on_tick(const std::weak_ptr<Impl>& weak) {
    if (aborted || !wss->is_open()) return;
    // The count grows only when the stream reads its socket, so a client that leaves no read
    // pending looks silent even if the peer is sending.
    const std::uint64_t in = wss->next_layer().bytes_in();
    quiet = in == seen ? quiet + 1 : 0;
    seen = in;
    // With four ticks the fifth quiet one in a row closes the socket. The flag is set first so
    // that the read failing from the close reports the idle timeout.
    if (quiet > kTicks) {
      silent = true;
      close_socket();
      return;
    }
    // Reached on the third quiet tick, so a silent spell sends one ping; the pong raises the byte
    // count and resets quiet. The pinging flag keeps a second ping from starting while an earlier
    // one is still being written, as Beast allows one at a time.
    if (quiet == kTicks / 2 + 1 && !pinging) {
      pinging = true;
      wss->async_ping({}, [weak](const boost::system::error_code&) {
        if (auto self = weak.lock()) self->pinging = false;
      });
    }
    arm(weak);
  }

  // Every step of connect() after the streams exist.
  template <class Ws>
  awaitable<NetResult<void>> open(Ws& w, const Target& target, const Options& options,
                                  const std::vector<tcp::endpoint>& endpoints);

  static constexpr int kTicks = 4;
  asio::any_io_executor ex;
  std::shared_ptr<SSL_CTX> ctx;
  std::optional<TlsWs> wss;
  std::optional<PlainWs> ws;
  tcp::resolver resolver;
  asio::steady_timer keepalive;
  beast::flat_buffer buf;
  std::function<void()> on_ping;
  std::string refused;  // the body of a refused upgrade
  std::chrono::milliseconds tick{};
  // The value of bytes_in() at the last tick.
  std::uint64_t seen = 0;
  int quiet = 0;  // ticks without a byte in
  bool pinging = false;
  bool silent = false;      // closed by the keep-alive
  bool close_read = false;  // the peer's close frame arrived
  bool started = false;
  bool is_connected = false;
  bool aborted = false;
};

template <class Ws>
awaitable<NetResult<void>> Client::Impl::open(Ws& w, const Target& target, const Options& options,
                                              const std::vector<tcp::endpoint>& endpoints) {
  constexpr bool kTls = std::is_same_v<Ws, TlsWs>;
  auto& tcp_stream = beast::get_lowest_layer(w);
  // One deadline for the attempts on all endpoints together. The TLS handshake gets the same
  // duration afresh, so with the defaults connecting, TLS and the upgrade may take up to 10 s
  // each.
  tcp_stream.expires_after(options.connect_timeout);
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, tuple_awaitable);
  // Checked after each wait, before the error code: abort() may run when the operation has already
  // succeeded and only its resumption is queued, and the code then shows no error.
  if (aborted) co_return std::unexpected(aborted_error());
  if (cec) co_return std::unexpected(NetError::connect("cannot connect: " + cec.message()));
  // From here the WebSocket layer's timeouts apply; Beast asks for the TCP stream's own timer to
  // be off under a WebSocket stream.
  tcp_stream.expires_never();
  {
    boost::system::error_code nec;
    // A failure to set the option is ignored, as it affects only latency.
    tcp_stream.socket().set_option(tcp::no_delay(options.no_delay), nec);
  }

  if constexpr (kTls) {
    // Must come before the handshake, which is where the certificate's name is checked. The name
    // is target.host even when the caller supplied the addresses.
    if (!w.next_layer().set_host(target.host, target.host_is_ip)) {
      co_return std::unexpected(NetError::connect("TLS handshake failed: cannot check the name " + target.host));
    }
    crypto::ErrorMark mark;
    const auto hec = co_await w.next_layer().handshake(true, options.connect_timeout);
    if (aborted) co_return std::unexpected(aborted_error());
    if (hec) co_return std::unexpected(NetError::connect("TLS handshake failed: " + hec.message()));
  }

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  if constexpr (!kTls) {
    if (options.idle_timeout.count() > 0) {
      timeouts.idle_timeout = options.idle_timeout;
      timeouts.keep_alive_pings = true;
    }
  }
  w.set_option(timeouts);
  // The headers are copied into the decorator, which Beast runs later while building the request.
  // set() replaces a field of the same name, so of two equal names in the list the last one wins.
  w.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  w.read_message_max(options.max_message);
  // Each message goes out as a single frame.
  w.auto_fragment(false);
  // Beast throws for a write buffer under 8 bytes, so a setting of 0 becomes 8.
  w.write_buffer_bytes(std::max<std::size_t>(options.write_buffer, 8));
  // Masking guards plain-text proxies; under TLS a fast generator is enough.
  w.secure_prng(!kTls);
  websocket::response_type response;
  auto [wec] = co_await w.async_handshake(response, target.host_header, target.target, tuple_awaitable);
  if (aborted) co_return std::unexpected(aborted_error());
  if (wec) {
    auto e = NetError::connect("WebSocket upgrade failed: " + wec.message());
    // The server answered with HTTP but did not switch protocols: a 401, for example, gives code
    // 401, and its body is kept for refusal_body().
    if (wec == websocket::error::upgrade_declined) {
      e.code = response.result_int();
      refused = std::move(response.body());
    }
    co_return std::unexpected(std::move(e));
  }
  // The callback runs inside a read of this stream, which the Impl owns.
  w.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      close_read = true;
    } else if (on_ping) {
      on_ping();
    }
  });
  is_connected = true;
  if constexpr (kTls) {
    if (options.idle_timeout.count() > 0) start_keepalive(options.idle_timeout);
  }
  co_return NetResult<void>{};
}

Client::Client(const asio::any_io_executor& strand, std::shared_ptr<const TlsRoots> roots)
    : Client(strand, std::shared_ptr<SSL_CTX>(roots, roots->context().ssl.native_handle())) {}

Client::Client(const asio::any_io_executor& strand, std::shared_ptr<SSL_CTX> tls)
    : impl_(std::make_shared<Impl>(strand, std::move(tls))) {}

Client::~Client() = default;

// Both parameters are references used across waits, so the caller keeps them alive until the
// result is in. A failed attempt counts as the one allowed: started is set before the other
// checks, and a retry needs a new client.
awaitable<NetResult<void>> Client::connect(const Target& target, const Options& options) {
  Impl& s = *impl_;
  if (s.started) co_return std::unexpected(NetError::connect("already connected once"));
  s.started = true;
  if (s.aborted) co_return std::unexpected(aborted_error());
  if (target.tls && !s.ctx) co_return std::unexpected(NetError::connect("no TLS context"));
  // Made before the first wait, so that abort() finds the socket to close.
  if (target.tls) {
    s.wss.emplace(s.ex, s.ctx.get());
  } else {
    s.ws.emplace(s.ex);
  }
  s.on_ping = options.on_ping;

  std::vector<tcp::endpoint> endpoints;
  if (target.addresses.empty()) {
    auto [rec, results] = co_await s.resolver.async_resolve(target.host, std::to_string(target.port), tuple_awaitable);
    if (s.aborted) co_return std::unexpected(aborted_error());
    if (rec) co_return std::unexpected(NetError::connect("cannot resolve " + target.host + ": " + rec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  } else {
    for (const auto& a : target.addresses) endpoints.emplace_back(a, target.port);
  }
  auto impl = impl_;  // the Impl outlives the steps even if the client goes
  // The lambda only creates the awaitable. The endpoints that open() refers to live in this frame,
  // which stays until open() has finished.
  co_return co_await s.with_ws([&](auto& w) { return impl->open(w, target, options, endpoints); });
}

awaitable<NetResult<Message>> Client::read() {
  Impl& s = *impl_;
  if (!s.is_connected || s.aborted) co_return std::unexpected(s.aborted ? aborted_error() : NetError::lost("not connected"));
  // Beast appends to the buffer, so the previous message is dropped first; this is what ends the
  // validity of the bytes returned last time.
  s.buf.consume(s.buf.size());
  auto [ec, n] = co_await s.with_ws([&](auto& w) { return w.async_read(s.buf, tuple_awaitable); });
  if (ec || s.aborted) co_return std::unexpected(s.failure(ec));
  // A flat buffer is contiguous, so one span covers the whole message without a copy.
  const auto d = s.buf.cdata();
  const bool binary = s.with_ws([](auto& w) { return w.got_binary(); });
  co_return Message{binary ? MessageType::Binary : MessageType::Text,
                    {static_cast<const std::uint8_t*>(d.data()), d.size()}};
}

// The bytes are not copied here and must stay valid until the write completes.
awaitable<NetResult<void>> Client::write(std::span<const std::uint8_t> bytes, MessageType type) {
  Impl& s = *impl_;
  if (!s.is_connected || s.aborted) co_return std::unexpected(s.aborted ? aborted_error() : NetError::lost("not connected"));
  auto [ec, n] = co_await s.with_ws([&](auto& w) {
    // The type is a setting of the stream, not an argument of the write, so it is set just before
    // each one; overlapping writes could change each other's.
    w.binary(type == MessageType::Binary);
    return w.async_write(asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  });
  if (ec || s.aborted) co_return std::unexpected(s.failure(ec));
  co_return NetResult<void>{};
}

awaitable<NetResult<void>> Client::close(std::uint16_t code, std::string_view reason) {
  Impl& s = *impl_;
  if (!s.is_connected || s.aborted) co_return std::unexpected(s.aborted ? aborted_error() : NetError::lost("not connected"));
  // A close frame has room for 123 bytes of reason.
  reason = reason.substr(0, 123);
  // A control frame carries at most 125 bytes, two of them the code. The reason is cut beforehand
  // because the fixed-size string it is copied into holds no more than 123.
  websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
  auto [ec] = co_await s.with_ws([&](auto& w) { return w.async_close(why, tuple_awaitable); });
  if (ec || s.aborted) co_return std::unexpected(s.failure(ec));
  co_return NetResult<void>{};
}

// Sends no close frame. The flag goes up before anything is cancelled, so whatever resumes
// afterwards reports the abort. The stream object stays, as pending operations still refer to it.
void Client::abort() {
  Impl& s = *impl_;
  s.aborted = true;
  s.resolver.cancel();
  s.keepalive.cancel();
  s.close_socket();
}

bool Client::aborted() const { return impl_->aborted; }

// Stays true after the peer's close or an idle timeout, since only abort() turns it false again;
// those endings show as errors of read() or write().
bool Client::connected() const { return impl_->is_connected && !impl_->aborted; }

const std::string& Client::refusal_body() const { return impl_->refused; }

bool Client::export_keying_material(std::string_view label, std::span<std::uint8_t> out) const {
  if (!impl_->is_connected || !impl_->wss) return false;
  SSL* tls = impl_->wss->next_layer().native_handle();
  // The last three arguments say that no context value is used, so the peer must derive its bytes
  // with the same label and length and also without a context.
  return SSL_export_keying_material(tls, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) == 1;
}

}  // namespace kivo::net::ws
