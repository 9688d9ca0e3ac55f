#pragma once
// A WebSocket client: TCP to the host (or to the caller's addresses, in turn), TLS with the
// host's name sent (SNI) and its certificate checked against the client's context and
// that name (none for plain ws), the upgrade with the caller's request headers, then
// whole binary or text messages both ways. Pings go out after half the idle timeout
// without traffic and are answered, a connection silent for all of it is closed (no
// keep-alive when the timeout is zero); the peer's close is answered. Used by the relay
// path and by the server link's event stream.
//
// Every operation and abort() run on the client's strand, given at construction. One
// read and one write may be outstanding at the same time; a close may overlap a read.
// Failures are NetError values: Connect for the steps of connect() (with the upgrade's
// HTTP status in `code` and its body in refusal_body() when the server refused it),
// Closed with the close code and reason once the peer's close arrived (also when the
// connection then failed at once), Ended (its detail the socket's text) when the
// connection ended without one, Lost for anything else (a timeout, a broken connection,
// a message over the limit, abort()).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/net/stream.hpp"
#include "kivo-core/net/tls_roots.hpp"

namespace kivo::net::ws {

// Where the client connects and what it asks for.
struct Target {
  std::string host;  // a DNS name, or an IP address (IPv6 without brackets)
  bool host_is_ip = false;
  std::uint16_t port = 443;
  std::string host_header;  // the Host header's value (with the port when it is not 443)
  std::string target = "/";  // the request target: path and query
  bool tls = true;           // wss; plain ws when false
  // Tried in turn instead of resolving `host` when not empty (the caller resolved it).
  std::vector<boost::asio::ip::address> addresses = {};
};

struct Options {
  // Set on the upgrade request (Authorization, protocol versions, a user agent...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{10000};    // TCP connect and TLS handshake
  std::chrono::milliseconds handshake_timeout{10000};  // the upgrade
  std::chrono::milliseconds idle_timeout{15000};       // none when zero
  std::size_t max_message = 1 << 20;                   // a longer message fails the read
  bool no_delay = false;                               // TCP_NODELAY: small messages go at once
  // Masked bytes handed to TLS at a time: a message up to this size goes out in one
  // write (and so in full TLS records) instead of pieces of the default.
  std::size_t write_buffer = 4096;
  // Called on the strand for every ping or pong that arrives.
  std::function<void()> on_ping;
};

enum class MessageType { Binary, Text };

// A received message; its bytes are valid until the next read.
struct Message {
  MessageType type = MessageType::Binary;
  std::span<const std::uint8_t> bytes;

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

class Client {
 public:
  // TLS trusting `roots`.
  Client(const boost::asio::any_io_executor& strand, std::shared_ptr<const TlsRoots> roots);
  // TLS with the caller's OpenSSL client context (its roots, versions and protocols),
  // kept while the client lives; without one, plain ws only.
  explicit Client(const boost::asio::any_io_executor& strand, std::shared_ptr<SSL_CTX> tls = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Resolves the host, connects, runs TLS and the upgrade. Connect with "cannot resolve
  // <host>: …", "cannot connect: …", "TLS handshake failed: …" or "WebSocket upgrade
  // failed: …" (and the HTTP status of a refused upgrade in `code`); "no TLS context" for
  // wss without one; Lost "aborted" after abort(). Once per client.
  boost::asio::awaitable<NetResult<void>> connect(const Target& target, const Options& options);

  // The next whole message (control frames are handled meanwhile).
  boost::asio::awaitable<NetResult<Message>> read();
  boost::asio::awaitable<NetResult<void>> write(std::span<const std::uint8_t> bytes,
                                                MessageType type = MessageType::Binary);
  boost::asio::awaitable<NetResult<void>> write_text(std::string_view text) {
    return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, MessageType::Text);
  }
  // Sends a close frame and waits for the peer's (bounded by the idle timeout when one
  // is set; abort() cuts it short).
  boost::asio::awaitable<NetResult<void>> close(std::uint16_t code = 1000, std::string_view reason = {});

  // Ends whatever runs at once: the resolver is cancelled and the socket closed, so every
  // pending and later operation fails. Strand only.
  void abort();
  bool aborted() const;
  bool connected() const;
  // The body of the answer that refused the upgrade (empty before such a refusal).
  const std::string& refusal_body() const;

  // RFC 5705 keying material of the TLS session once connected (for channel-bound
  // proofs); false when the TLS stack cannot give it.
  bool export_keying_material(std::string_view label, std::span<std::uint8_t> out) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::net::ws
