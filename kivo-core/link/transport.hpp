#pragma once
// Connections to the server: its host resolved through a seam that tests replace, TCP to
// each address in turn, TLS with the host checked for https; and the pool that keeps idle
// connections for later requests to the same origin.
//
// Plain http to a host that only its name admits (localhost, *.localhost) connects only
// to loopback addresses, so a resolver that answers otherwise cannot send the session
// token in the clear across a network.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/link/timing.hpp"
#include "kivo-core/link/tls.hpp"
#include "kivo-core/link/url.hpp"

namespace kivo::link {

// Turns a host name into addresses to try, in order. A failure is a text for an error
// (never the URL).
class Resolver {
 public:
  virtual ~Resolver() = default;
  using Result = std::expected<std::vector<boost::asio::ip::address>, std::string>;
  virtual boost::asio::awaitable<Result> resolve(std::string host, std::uint16_t port) = 0;
};

// getaddrinfo through Asio.
std::shared_ptr<Resolver> system_resolver();

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// Where a request goes: scheme, host and port, and whether only loopback addresses may
// serve it. Requests to one origin share pooled connections.
struct Origin {
  bool tls = true;
  Url url;  // the host and port part is what counts
  bool loopback_only = false;

  std::string key() const;
};

// The origin of a request URL, or why the client cannot go there. opt_in is the
// operator's plain-http opt-in, which lifts the loopback-only rule.
std::expected<Origin, std::string> origin_of(const Url& url, bool opt_in);

// One connection: TCP, under TLS for https. Closed when destroyed.
class Connection {
 public:
  explicit Connection(TcpSocket socket);
  Connection(TcpSocket socket, TlsContext& tls);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_tls() const { return tls_.has_value(); }
  TlsStream& tls() { return *tls_; }
  TcpSocket& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  // Bytes read from the connection that the parser has not taken yet.
  boost::beast::flat_buffer& buffer() { return buffer_; }
  // Bytes that can be read at once without waiting (already read, decrypted or queued).
  bool data_ready();
  // Still open and quiet: the server neither closed it nor sent anything unasked.
  bool looks_alive();

 private:
  std::optional<TcpSocket> plain_;
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
};

// Operations here complete with their error as a value; one that was cancelled is
// rethrown, so that cancellation surfaces as it does for every wait of the core.
inline void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The addresses to try for an origin, in order: its own, or its host name resolved (only
// the loopback ones when the origin is loopback-only). The error is a text for the failure.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>> addresses_of(
    const Origin& origin, Resolver& resolver);

// Resolves, connects and (for https) runs the TLS handshake, without a time limit of its
// own; the caller bounds it. The error is a text for the failure.
boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> connect(
    boost::asio::any_io_executor ex, const Origin& origin, Resolver& resolver, std::shared_ptr<TlsContext> tls);

// Idle connections by origin, newest first out. Connections idle for longer than the
// idle limit, closed by the server or holding unasked bytes are dropped, not handed out.
class Pool {
 public:
  explicit Pool(std::chrono::steady_clock::duration idle_limit) : idle_limit_(idle_limit) {}
  std::unique_ptr<Connection> take(const std::string& key);
  void put(const std::string& key, std::unique_ptr<Connection> c);
  std::size_t idle_count() const;

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr std::size_t kMaxIdlePerOrigin = 16;

  std::chrono::steady_clock::duration idle_limit_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
};

}  // namespace kivo::link
