#include "kivo-core/net/ws/client.hpp"

#include <algorithm>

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

using Stream = websocket::stream<TlsStream>;

NetError aborted_error() { return NetError::lost("aborted"); }

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(const asio::any_io_executor& strand, std::shared_ptr<const TlsRoots> r)
      : roots(std::move(r)), ws(strand, roots->context().ssl.native_handle()), resolver(strand), keepalive(strand) {}

  // The error of a failed read or write: the peer's close, or a lost connection.
  NetError failure(const boost::system::error_code& ec) const {
    if (aborted) return aborted_error();
    if (silent) return NetError::lost("no traffic within the idle timeout");
    if (ec == websocket::error::closed) {
      const auto& why = ws.reason();
      return NetError::closed(why.code, std::string(why.reason.data(), why.reason.size()));
    }
    return NetError::lost(ec.message());
  }

  // The keep-alive: a tick every quarter of the idle timeout looks whether bytes came
  // in since the last one. Half of it silent sends a ping, all of it closes the socket.
  // (Beast's own timeout re-arms a timer on every read, which costs a system call each.)
  void start_keepalive(std::chrono::milliseconds idle) {
    tick = std::max<std::chrono::milliseconds>(idle / kTicks, std::chrono::milliseconds(1));
    arm(weak_from_this());
  }
  void arm(std::weak_ptr<Impl> weak) {
    keepalive.expires_after(tick);
    keepalive.async_wait([weak](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->on_tick(weak);
    });
  }
  void on_tick(const std::weak_ptr<Impl>& weak) {
    if (aborted || !ws.is_open()) return;
    const std::uint64_t in = ws.next_layer().bytes_in();
    quiet = in == seen ? quiet + 1 : 0;
    seen = in;
    if (quiet > kTicks) {
      silent = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      return;
    }
    if (quiet == kTicks / 2 + 1 && !pinging) {
      pinging = true;
      ws.async_ping({}, [weak](const boost::system::error_code&) {
        if (auto self = weak.lock()) self->pinging = false;
      });
    }
    arm(weak);
  }

  static constexpr int kTicks = 4;
  std::shared_ptr<const TlsRoots> roots;
  Stream ws;
  tcp::resolver resolver;
  asio::steady_timer keepalive;
  beast::flat_buffer buf;
  std::chrono::milliseconds tick{};
  std::uint64_t seen = 0;
  int quiet = 0;  // ticks without a byte in
  bool pinging = false;
  bool silent = false;  // closed by the keep-alive
  bool started = false;
  bool is_connected = false;
  bool aborted = false;
};

Client::Client(const asio::any_io_executor& strand, std::shared_ptr<const TlsRoots> roots)
    : impl_(std::make_shared<Impl>(strand, std::move(roots))) {}

Client::~Client() = default;

awaitable<NetResult<void>> Client::connect(const Target& target, const Options& options) {
  Impl& s = *impl_;
  if (s.started) co_return std::unexpected(NetError::connect("already connected once"));
  s.started = true;

  auto [rec, results] = co_await s.resolver.async_resolve(target.host, std::to_string(target.port), tuple_awaitable);
  if (s.aborted) co_return std::unexpected(aborted_error());
  if (rec) co_return std::unexpected(NetError::connect("cannot resolve " + target.host + ": " + rec.message()));

  auto& tcp_stream = beast::get_lowest_layer(s.ws);
  tcp_stream.expires_after(options.connect_timeout);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, tuple_awaitable);
  if (s.aborted) co_return std::unexpected(aborted_error());
  if (cec) co_return std::unexpected(NetError::connect("cannot connect: " + cec.message()));
  if (options.no_delay) {
    boost::system::error_code nec;
    tcp_stream.socket().set_option(tcp::no_delay(true), nec);
  }

  if (!s.ws.next_layer().set_host(target.host, target.host_is_ip)) {
    co_return std::unexpected(NetError::connect("TLS handshake failed: cannot check the name " + target.host));
  }
  tcp_stream.expires_never();
  {
    crypto::ErrorMark mark;
    const auto hec = co_await s.ws.next_layer().handshake(true, options.connect_timeout);
    if (s.aborted) co_return std::unexpected(aborted_error());
    if (hec) co_return std::unexpected(NetError::connect("TLS handshake failed: " + hec.message()));
  }

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s.ws.set_option(timeouts);
  s.ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  s.ws.read_message_max(options.max_message);
  s.ws.auto_fragment(false);
  s.ws.write_buffer_bytes(std::max<std::size_t>(options.write_buffer, 8));
  // Masking guards plain-text proxies; under TLS a fast generator is enough.
  s.ws.secure_prng(false);
  websocket::response_type response;
  auto [wec] = co_await s.ws.async_handshake(response, target.host_header, target.target, tuple_awaitable);
  if (s.aborted) co_return std::unexpected(aborted_error());
  if (wec) {
    auto e = NetError::connect("WebSocket upgrade failed: " + wec.message());
    if (wec == websocket::error::upgrade_declined) e.code = response.result_int();
    co_return std::unexpected(std::move(e));
  }
  s.is_connected = true;
  if (options.idle_timeout.count() > 0) s.start_keepalive(options.idle_timeout);
  co_return NetResult<void>{};
}

awaitable<NetResult<Message>> Client::read() {
  Impl& s = *impl_;
  if (!s.is_connected || s.aborted) co_return std::unexpected(s.aborted ? aborted_error() : NetError::lost("not connected"));
  s.buf.consume(s.buf.size());
  auto [ec, n] = co_await s.ws.async_read(s.buf, tuple_awaitable);
  if (ec || s.aborted) co_return std::unexpected(s.failure(ec));
  const auto d = s.buf.cdata();
  co_return Message{s.ws.got_binary() ? MessageType::Binary : MessageType::Text,
                    {static_cast<const std::uint8_t*>(d.data()), d.size()}};
}

awaitable<NetResult<void>> Client::write(std::span<const std::uint8_t> bytes, MessageType type) {
  Impl& s = *impl_;
  if (!s.is_connected || s.aborted) co_return std::unexpected(s.aborted ? aborted_error() : NetError::lost("not connected"));
  s.ws.binary(type == MessageType::Binary);
  auto [ec, n] = co_await s.ws.async_write(asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  if (ec || s.aborted) co_return std::unexpected(s.failure(ec));
  co_return NetResult<void>{};
}

awaitable<NetResult<void>> Client::close(std::uint16_t code, std::string_view reason) {
  Impl& s = *impl_;
  if (!s.is_connected || s.aborted) co_return std::unexpected(s.aborted ? aborted_error() : NetError::lost("not connected"));
  // A close frame has room for 123 bytes of reason.
  reason = reason.substr(0, 123);
  websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
  auto [ec] = co_await s.ws.async_close(why, tuple_awaitable);
  if (ec || s.aborted) co_return std::unexpected(s.failure(ec));
  co_return NetResult<void>{};
}

void Client::abort() {
  Impl& s = *impl_;
  s.aborted = true;
  s.resolver.cancel();
  s.keepalive.cancel();
  boost::system::error_code ec;
  beast::get_lowest_layer(s.ws).socket().close(ec);
}

bool Client::aborted() const { return impl_->aborted; }

bool Client::connected() const { return impl_->is_connected && !impl_->aborted; }

bool Client::export_keying_material(std::string_view label, std::span<std::uint8_t> out) const {
  if (!impl_->is_connected) return false;
  SSL* tls = impl_->ws.next_layer().native_handle();
  return SSL_export_keying_material(tls, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) == 1;
}

}  // namespace kivo::net::ws
