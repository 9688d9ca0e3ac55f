#pragma once
// Whose certificates the server client trusts, and the TLS client configuration built
// from that: TLS 1.2 and 1.3 with the library's default suites and groups, no client
// certificate, the application protocol list exactly ["http/1.1"]. The server's name (or
// address) is checked on every connection.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kivo-core/link/errors.hpp"
#include "kivo-core/link/url.hpp"

namespace kivo::link {

struct TlsRoots {
  enum class Kind {
    Embedded,  // the compiled-in public web trust anchors
    System,    // the platform's verifier: OpenSSL's default certificate paths
    Custom,    // only these DER certificates
  };
  Kind kind = Kind::Embedded;
  std::vector<std::vector<std::uint8_t>> certificates;  // Custom only

  static TlsRoots embedded() { return {Kind::Embedded, {}}; }
  static TlsRoots system() { return {Kind::System, {}}; }
  static TlsRoots custom(std::vector<std::vector<std::uint8_t>> der) { return {Kind::Custom, std::move(der)}; }

  // "Embedded", "System", "Custom(<n> roots)".
  std::string debug() const;
  bool operator==(const TlsRoots&) const = default;
};

using TlsContext = boost::asio::ssl::context;

// Unexpected "bad root certificate: <detail>" for a Custom entry that is not a
// certificate, "TLS set-up: <detail>" for any other failure.
ApiResult<std::shared_ptr<TlsContext>> make_tls_context(const TlsRoots& roots);

// How many anchors Embedded trusts.
std::size_t embedded_root_count();

// Sets the server name (for a host name) and the name or address the certificate must
// carry on one connection; false when OpenSSL refuses them.
bool expect_host(SSL* ssl, const Url& url);

// The text of the newest OpenSSL error on this thread's queue (emptied), or `fallback`.
std::string openssl_error_text(std::string_view fallback);

}  // namespace kivo::link
