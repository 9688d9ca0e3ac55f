/*
 * Builds the TLS client context from a choice of roots and ties each connection to the host it
 * must reach. make_tls_context fills the context's certificate store from the embedded, system or
 * custom roots and turns failures into error values. expect_host then works on a single SSL object
 * and has to run before its handshake. Error texts come from OpenSSL's per-thread queue, so that
 * queue is emptied around the work to keep old errors out of new messages.
 */
#include "kivo-core/link/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "kivo-core/link/embedded_roots.hpp"

namespace kivo::link {

namespace {

struct FreeX509 {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;

// The embedded anchors, parsed once per process.
const std::vector<X509Ptr>& embedded_certs() {
  // A function-local static is initialized once even when threads race to it, and the certificates
  // are shared by later contexts.
  static const std::vector<X509Ptr> certs = [] {
    std::vector<X509Ptr> out;
    for (const std::string_view pem : embedded_roots_pem()) {
      // The BIO reads the text in place without copying it; the explicit size means no terminating
      // NUL is needed.
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (bio == nullptr) continue;
      X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
      BIO_free(bio);
      // An entry that does not parse is left out, so embedded_root_count gives the parsed
      // certificates, not the listed ones.
      if (cert) out.push_back(std::move(cert));
    }
    ERR_clear_error();
    return out;
  }();
  return certs;
}

}  // namespace

std::string TlsRoots::debug() const {
  switch (kind) {
    case Kind::Embedded: return "Embedded";
    case Kind::System: return "System";
    case Kind::Custom: return "Custom(" + std::to_string(certificates.size()) + " roots)";
  }
  return {};
}

std::string openssl_error_text(std::string_view fallback) {
  // ERR_get_error removes the oldest entry first, so the one left at the end is the newest.
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? std::string(reason) : std::string(buf);
}

std::size_t embedded_root_count() { return embedded_certs().size(); }

ApiResult<std::shared_ptr<TlsContext>> make_tls_context(const TlsRoots& roots) {
  ERR_clear_error();
  const auto setup_failed = [](std::string_view what) {
    return std::unexpected(ApiCallError::unexpected("TLS set-up: " + openssl_error_text(what)));
  };
  std::shared_ptr<TlsContext> ctx;
  // Asio's constructor reports failure by throwing, unlike the OpenSSL calls below.
  try {
    ctx = std::make_shared<TlsContext>(TlsContext::tls_client);
  } catch (const std::exception& e) {
    return std::unexpected(ApiCallError::unexpected(std::string("TLS set-up: ") + e.what()));
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return setup_failed("protocol versions");
  }
  // Each name in the list is preceded by its length: 8 for "http/1.1". The call returns 0 on
  // success, the reverse of its neighbours.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof(kAlpn)) != 0) return setup_failed("application protocols");
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

  X509_STORE* store = SSL_CTX_get_cert_store(native);
  switch (roots.kind) {
    case TlsRoots::Kind::Embedded:
      for (const auto& cert : embedded_certs()) {
        // The store takes its own reference, so the cached certificate can go into many contexts.
        if (X509_STORE_add_cert(store, cert.get()) != 1) return setup_failed("the embedded roots");
      }
      break;
    case TlsRoots::Kind::System:
      if (SSL_CTX_set_default_verify_paths(native) != 1) return setup_failed("the system's roots");
      break;
    case TlsRoots::Kind::Custom:
      for (const auto& der : roots.certificates) {
        const unsigned char* p = der.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        // d2i_X509 moves p past what it parsed. Stopping short of the end means trailing bytes,
        // which are refused too; OpenSSL may have queued no error then, hence the fallback text.
        if (!cert || p != der.data() + der.size()) {
          return std::unexpected(
              ApiCallError::unexpected("bad root certificate: " + openssl_error_text("not a DER certificate")));
        }
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
          return std::unexpected(
              ApiCallError::unexpected("bad root certificate: " + openssl_error_text("not usable as a root")));
        }
      }
      break;
  }
  ERR_clear_error();
  return ctx;
}

bool expect_host(SSL* ssl, const Url& url) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (url.host_kind == HostKind::Name) {
    // "localhost." and "localhost" name the same host, but server names and certificates carry no
    // final dot.
    std::string host = url.bare_host();
    while (!host.empty() && host.back() == '.') host.pop_back();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  }
  // An address is matched against the certificate's IP entries, and no server name is sent, as
  // that extension takes host names only.
  return X509_VERIFY_PARAM_set1_ip_asc(param, url.bare_host().c_str()) == 1;
}

}  // namespace kivo::link
