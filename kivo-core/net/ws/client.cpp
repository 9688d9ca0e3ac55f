#include "kivo-core/net/ws/client.hpp"

#include <algorithm>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kivo-core/net/tls_context.hpp"
#include "kivo-proto/openssl_util.hpp"

namespace kivo::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

namespace {

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

NetError aborted_error() { return NetError::lost("aborted"); }

}  // namespace

struct Client::Impl {
  Impl(const asio::any_io_executor& strand, std::shared_ptr<const TlsRoots> r)
      : roots(std::move(r)), ws(strand, roots->context().ssl), resolver(strand) {}

  // The error of a failed read or write: the peer's close, or a lost connection.
  NetError failure(const boost::system::error_code& ec) const {
    if (aborted) return aborted_error();
    if (ec == websocket::error::closed) {
      const auto& why = ws.reason();
      return NetError::closed(why.code, std::string(why.reason.data(), why.reason.size()));
    }
    return NetError::lost(ec.message());
  }

  std::shared_ptr<const TlsRoots> roots;
  Stream ws;
  tcp::resolver resolver;
  beast::flat_buffer buf;
  bool started = false;
  bool is_connected = false;
  bool aborted = false;
};

Client::Client(const asio::any_io_executor& strand, std::shared_ptr<const TlsRoots> roots)
    : impl_(std::make_unique<Impl>(strand, std::move(roots))) {}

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

  SSL* tls = s.ws.next_layer().native_handle();
  if (!target.host_is_ip) SSL_set_tlsext_host_name(tls, target.host.c_str());
  s.ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
  {
    crypto::ErrorMark mark;
    auto [hec] = co_await s.ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (s.aborted) co_return std::unexpected(aborted_error());
    if (hec) co_return std::unexpected(NetError::connect("TLS handshake failed: " + hec.message()));
  }
  tcp_stream.expires_never();

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = options.handshake_timeout;
  if (options.idle_timeout.count() > 0) {
    timeouts.idle_timeout = options.idle_timeout;
    timeouts.keep_alive_pings = true;
  } else {
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
  }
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
  boost::system::error_code ec;
  beast::get_lowest_layer(s.ws).socket().close(ec);
}

bool Client::aborted() const { return impl_->aborted; }

bool Client::connected() const { return impl_->is_connected && !impl_->aborted; }

bool Client::export_keying_material(std::string_view label, std::span<std::uint8_t> out) const {
  if (!impl_->is_connected) return false;
  SSL* tls = const_cast<Stream&>(impl_->ws).next_layer().native_handle();
  return SSL_export_keying_material(tls, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) == 1;
}

}  // namespace kivo::net::ws
