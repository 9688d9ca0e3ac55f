/*
 * Opens connections to a URL's origin and keeps idle ones for reuse. origin_of reduces a URL to
 * scheme, host and port, addresses_of turns the host into addresses, and connect tries them in
 * turn and adds TLS where the origin asks for it. Pool stores idle connections under a string key
 * and checks their age and state when they are taken out, not while they wait. Its mutex guards
 * the lists, and connections it discards are closed after the lock is released.
 */
#include "kivo-core/link/transport.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include "kivo-core/util/tuple_awaitable.hpp"

namespace kivo::link {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

class SystemResolver final : public Resolver {
 public:
  awaitable<Result> resolve(std::string host, std::uint16_t port) override {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), tuple_awaitable);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected("cannot resolve the host: " + ec.message());
    std::vector<asio::ip::address> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    co_return out;
  }
};

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

}  // namespace

std::shared_ptr<Resolver> system_resolver() { return std::make_shared<SystemResolver>(); }

std::string Origin::key() const {
  return std::string(tls ? "https://" : "http://") + url.host + ":" + std::to_string(url.port_or_default());
}

std::expected<Origin, std::string> origin_of(const Url& url, bool opt_in) {
  Origin o;
  if (url.scheme == "https") {
    o.tls = true;
  } else if (url.scheme == "http") {
    o.tls = false;
  } else {
    return std::unexpected(std::string("the request URL is not http or https"));
  }
  if (url.host_kind != HostKind::Name && url.host_kind != HostKind::Ipv4 && url.host_kind != HostKind::Ipv6) {
    return std::unexpected(std::string("the request URL has no host"));
  }
  // Copies only what identifies the endpoint; path and query stay behind.
  o.url.scheme = url.scheme;
  o.url.host_kind = url.host_kind;
  o.url.host = url.host;
  o.url.ipv4 = url.ipv4;
  o.url.ipv6 = url.ipv6;
  o.url.port = url.port;
  // A name says nothing about where it resolves, so for plain http without the opt-in the
  // addresses are filtered later, in addresses_of. Literal addresses need no lookup and are left
  // out.
  o.loopback_only = !o.tls && !opt_in && url.host_kind == HostKind::Name;
  return o;
}

// Beast reads as much as the buffer's free space (at least 512 bytes): without room, every
// read would take 512 bytes and every TLS record would cost dozens of reads.
constexpr std::size_t kReadRoom = 64u << 10;

Connection::Connection(TcpSocket socket) : plain_(std::move(socket)) { buffer_.reserve(kReadRoom); }

Connection::Connection(TcpSocket socket, TlsContext& tls) : tls_(std::in_place, std::move(socket), tls) {
  buffer_.reserve(kReadRoom);
}

// Bytes can wait in three places: already read into the buffer, decrypted inside OpenSSL, or still
// in the socket. With TLS the socket's bytes may be only part of a record, so true does not
// promise readable content.
bool Connection::data_ready() {
  if (buffer_.size() > 0) return true;
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return true;
  boost::system::error_code ec;
  // A failed query counts as no data.
  return tcp().available(ec) > 0 && !ec;
}

// An idle connection must be open and silent. Leftover bytes would be taken for the start of the
// next response, so their presence rules it out.
bool Connection::looks_alive() {
  if (buffer_.size() > 0) return false;
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
  if (!tcp().is_open()) return false;
  char c = 0;
  // Peeks without blocking or consuming. 0 means the peer closed, 1 means unexpected bytes, and
  // only "would block" means open and quiet.
  const auto n = ::recv(tcp().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Success carries at least one address: an empty lookup, or one emptied by the loopback filter, is
// an error.
awaitable<std::expected<std::vector<asio::ip::address>, std::string>> addresses_of(const Origin& origin,
                                                                                  Resolver& resolver) {
  std::vector<asio::ip::address> addrs;
  if (origin.url.host_kind == HostKind::Name) {
    auto found = co_await resolver.resolve(origin.url.bare_host(), origin.url.port_or_default());
    if (!found) co_return std::unexpected(std::move(found.error()));
    addrs = std::move(*found);
    if (origin.loopback_only) {
      std::erase_if(addrs, [](const asio::ip::address& a) { return !is_loopback(a); });
      if (addrs.empty()) co_return std::unexpected(std::string("the host name resolves to no loopback address"));
    }
    if (addrs.empty()) co_return std::unexpected(std::string("the host name resolves to no address"));
  } else {
    boost::system::error_code ec;
    addrs.push_back(asio::ip::make_address(origin.url.bare_host(), ec));
    // On failure the element just added is meaningless, but the list is dropped here before anyone
    // uses it.
    if (ec) co_return std::unexpected(std::string("bad host address"));
  }
  co_return addrs;
}

// Only a failed TCP connect moves on to the next address; a TLS failure ends the attempt. The
// context is dereferenced only for a TLS origin, and the by-value pointer keeps it alive while the
// coroutine is suspended.
awaitable<std::expected<std::unique_ptr<Connection>, std::string>> connect(asio::any_io_executor ex,
                                                                           const Origin& origin, Resolver& resolver,
                                                                           std::shared_ptr<TlsContext> tls) {
  const std::uint16_t port = origin.url.port_or_default();
  auto found = co_await addresses_of(origin, resolver);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::vector<asio::ip::address> addrs = std::move(*found);

  std::string last = "no address to try";
  for (const auto& addr : addrs) {
    TcpSocket sock(ex);
    auto [ec] = co_await sock.async_connect(tcp::endpoint(addr, port), tuple_awaitable);
    // Has to come before the branch below, which would treat an aborted connect as one more bad
    // address and go on.
    throw_if_aborted(ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    boost::system::error_code nec;
    // Turns off the delaying of small writes. The error is ignored because the connection works
    // without the option.
    sock.set_option(tcp::no_delay(true), nec);
    if (!origin.tls) co_return std::make_unique<Connection>(std::move(sock));

    auto c = std::make_unique<Connection>(std::move(sock), *tls);
    SSL* ssl = c->tls().native_handle();
    // Must precede the handshake: the server name travels in its first message, and the expected
    // host is read while the certificate is verified.
    if (!expect_host(ssl, origin.url)) {
      co_return std::unexpected("TLS set-up: " + openssl_error_text("the host cannot be checked"));
    }
    auto [hec] = co_await c->tls().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    throw_if_aborted(hec);
    if (hec) {
      std::string text = "TLS handshake: " + hec.message();
      // The handshake error is general; the verify result adds the reason when the certificate was
      // refused.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      ERR_clear_error();
      co_return std::unexpected(std::move(text));
    }
    co_return c;
  }
  co_return std::unexpected("connect: " + last);
}

// Hands out the newest usable connection, which leaves the pool and belongs to the caller, or null
// when none is fit.
std::unique_ptr<Connection> Pool::take(const std::string& key) {
  std::vector<std::unique_ptr<Connection>> dropped;  // closed after the lock
  std::unique_ptr<Connection> out;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    // Entries are tried from the back, where the newest are. With a 90 s limit and ages of 100 s
    // and 10 s, the 10 s one is returned if alive and the older stays; if it is dead, both are
    // dropped.
    while (!list.empty() && !out) {
      Idle idle = std::move(list.back());
      list.pop_back();
      if (now - idle.since <= idle_limit_ && idle.conn->looks_alive()) {
        out = std::move(idle.conn);
      } else {
        dropped.push_back(std::move(idle.conn));
      }
    }
    // Removes the empty list so unused keys do not pile up; the reference is invalid afterwards.
    if (list.empty()) idle_.erase(it);
  }
  return out;
}

void Pool::put(const std::string& key, std::unique_ptr<Connection> c) {
  // Declared before the lock, so it is destroyed after it and the evicted connection closes with
  // the mutex free.
  std::unique_ptr<Connection> dropped;
  std::lock_guard lock(mu_);
  auto& list = idle_[key];
  if (list.size() >= kMaxIdlePerOrigin) {
    // New entries go to the back, so the front is the one idle the longest.
    dropped = std::move(list.front().conn);
    list.erase(list.begin());
  }
  list.push_back({std::move(c), std::chrono::steady_clock::now()});
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Entries past the idle limit still count, as their age is not checked here.
  for (const auto& [k, list] : idle_) n += list.size();
  return n;
}

}  // namespace kivo::link
