/*
 * Builds the TLS client context once, with its trust roots and verification set, then shares it as
 * const; a failure to load roots becomes a bind error.
 */
#include "kivo-core/net/tls_roots.hpp"

#include <openssl/ssl.h>

#include "kivo-core/net/tls_context.hpp"
#include "kivo-proto/openssl_util.hpp"

namespace kivo::net {

namespace ssl = boost::asio::ssl;

TlsRoots::TlsRoots(std::unique_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

// Defined here because destroying the unique_ptr needs the complete Context.
TlsRoots::~TlsRoots() = default;

NetResult<std::shared_ptr<const TlsRoots>> TlsRoots::load(const std::optional<std::string>& pem) {
  crypto::ErrorMark mark;
  auto ctx = std::make_unique<Context>();
  SSL_CTX_set_min_proto_version(ctx->ssl.native_handle(), TLS1_2_VERSION);
  // Covers the certificate chain only; the host name needs its own check on each connection.
  ctx->ssl.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (pem) {
    ctx->ssl.add_certificate_authority(boost::asio::buffer(*pem), ec);
    if (ec) return std::unexpected(NetError::bind("trust roots: " + ec.message()));
  } else {
    ctx->ssl.set_default_verify_paths(ec);
    if (ec) return std::unexpected(NetError::bind("the system's trust roots: " + ec.message()));
  }
  return std::shared_ptr<const TlsRoots>(new TlsRoots(std::move(ctx)));
}

}  // namespace kivo::net
