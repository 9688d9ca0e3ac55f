#include "kivo-core/net/quic/tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace kivo::net::quic {
namespace {

// TLS 1.3 only, Ed25519 signatures, raw public keys on both sides. AES-GCM before
// ChaCha20 (AES-NI makes it several times cheaper), unless this machine has no AES
// instructions: the server follows the client's order, so a dialler without them gets
// ChaCha20.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
constexpr const char* kPrioritySoftAes =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+CHACHA20-POLY1305:+AES-128-GCM:+AES-256-GCM:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

bool aes_in_hardware() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#elif defined(__aarch64__)
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_AES) != 0 && (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
  return has;
#else
  return true;
#endif
}

TlsLink* link_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<TlsLink*>(ref->user_data) : nullptr;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsLink*>(ref->user_data)->conn; }

// The peer's raw public key must be one Ed25519 key; the dialler also needs it to be
// the dialled key.
int verify_peer(gnutls_session_t s) {
  TlsLink* link = link_of(s);
  if (link == nullptr) return -1;
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    link->failure = "the peer presented no raw public key";
    return -1;
  }
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &count);
  if (certs == nullptr || count != 1) {
    link->failure = "the peer presented no key";
    return -1;
  }
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return -1;
  TransportKey key;
  bool ok = gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
            gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519;
  if (ok) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    ok = gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) == 0;
    if (ok) {
      ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == key.bytes.size();
      if (ok) std::memcpy(key.bytes.data(), x.data, x.size);
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  if (!ok) {
    link->failure = "the peer's key is not an Ed25519 key";
    return -1;
  }
  if (link->expected && *link->expected != key) {
    link->failure = "the peer's transport key is not the dialled key";
    return -1;
  }
  link->peer = key;
  return 0;
}

// GnuTLS accepts a client hello without ALPN even when ALPN is mandatory; refuse it.
int require_alpn(gnutls_session_t s, unsigned int, unsigned int, unsigned int, const gnutls_datum_t*) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) != 0 || proto.size != kAlpn.size() ||
      std::memcmp(proto.data, kAlpn.data(), kAlpn.size()) != 0) {
    if (TlsLink* link = link_of(s)) link->failure = "the peer offered no kivo/1 protocol";
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

NetResult<std::shared_ptr<TlsIdentity>> TlsIdentity::make(std::span<const std::uint8_t, 32> seed) {
  const auto fail = [](std::string what) { return std::unexpected(NetError::bind("transport key: " + what)); };
  if (sodium_init() < 0) return fail("libsodium failed to start");
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0) return fail("bad seed");
  sodium_memzero(sk.data(), sk.size());

  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  std::memcpy(id->key_.bytes.data(), pk.data(), pk.size());

  gnutls_datum_t x{pk.data(), static_cast<unsigned>(pk.size())};
  gnutls_datum_t k{const_cast<std::uint8_t*>(seed.data()), static_cast<unsigned>(seed.size())};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  int rv = gnutls_privkey_init(&priv);
  if (rv == 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv == 0) rv = gnutls_pubkey_init(&pub);
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  gnutls_pcert_st pcert{};
  bool pcert_made = false;
  if (rv == 0) {
    rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
    pcert_made = rv == 0;
    if (pcert_made) pub = nullptr;  // owned by the pcert now
  }
  if (rv == 0) rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv == 0) {
    rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, &pcert, 1, priv);
    if (rv == 0) {
      priv = nullptr;  // the credentials own the key and the pcert's contents now
      pcert_made = false;
    }
  }
  if (pcert_made) gnutls_pcert_deinit(&pcert);
  if (pub) gnutls_pubkey_deinit(pub);
  if (priv) gnutls_privkey_deinit(priv);
  if (rv != 0) return fail(gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(id->cred_, verify_peer);
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

TlsSession make_tls_session(const TlsIdentity& id, bool server, TlsLink& link) {
  TlsSession out;
  gnutls_session_t s = nullptr;
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_AUTO_SEND_TICKET;
  int rv = gnutls_init(&s, flags);
  if (rv != 0) {
    out.error = gnutls_strerror(rv);
    return out;
  }
  const auto fail = [&](int code) {
    gnutls_deinit(s);
    out.error = gnutls_strerror(code);
    return out;
  };
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) {
    gnutls_deinit(s);
    out.error = "QUIC TLS set-up failed";
    return out;
  }
  const char* priority = aes_in_hardware() ? kPriority : kPrioritySoftAes;
  if ((rv = gnutls_priority_set_direct(s, priority, nullptr)) != 0) return fail(rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials())) != 0) return fail(rv);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if ((rv = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY)) != 0) return fail(rv);
  if (server) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  }
  link.ref.get_conn = get_conn;
  link.ref.user_data = &link;
  gnutls_session_set_ptr(s, &link.ref);
  out.session = s;
  return out;
}

std::string tls_alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : "alert " + std::to_string(alert);
}

}  // namespace kivo::net::quic
