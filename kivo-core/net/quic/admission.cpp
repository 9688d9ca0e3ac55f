#include "kivo-core/net/quic/admission.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <cstring>
#include <string_view>

namespace kivo::net::quic {

namespace {

// The Initial salt of QUIC v1 (RFC 9001, 5.2).
constexpr std::array<std::uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kSampleLen = 16;
constexpr ngtcp2_duration kTokenLife = 10 * NGTCP2_SECONDS;

gnutls_datum_t datum(const std::uint8_t* p, std::size_t n) {
  return {const_cast<unsigned char*>(p), static_cast<unsigned int>(n)};
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expand_label(std::span<const std::uint8_t> secret, std::string_view label, std::uint8_t* out, std::size_t len) {
  std::uint8_t info[64];
  const std::string_view prefix = "tls13 ";
  const std::size_t n = prefix.size() + label.size();
  info[0] = static_cast<std::uint8_t>(len >> 8);
  info[1] = static_cast<std::uint8_t>(len);
  info[2] = static_cast<std::uint8_t>(n);
  std::memcpy(info + 3, prefix.data(), prefix.size());
  std::memcpy(info + 3 + prefix.size(), label.data(), label.size());
  info[3 + n] = 0;
  const gnutls_datum_t key = datum(secret.data(), secret.size());
  const gnutls_datum_t in = datum(info, 4 + n);
  return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &in, out, len) == 0;
}

// A QUIC variable-length integer at `off`, which moves past it.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> d, std::size_t& off) {
  if (off >= d.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (d[off] >> 6);
  if (off + len > d.size()) return std::nullopt;
  std::uint64_t v = d[off] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d[off + i];
  off += len;
  return v;
}

}  // namespace

bool initial_decrypts(std::span<const std::uint8_t> d) {
  // Long header: flags, version, destination id, source id, token, length; then the
  // protected packet number.
  if (d.size() < 7 || (d[0] & 0x80) == 0) return false;
  std::size_t off = 5;
  const std::size_t dcidlen = d[off++];
  if (dcidlen > NGTCP2_MAX_CIDLEN || off + dcidlen >= d.size()) return false;
  const std::span<const std::uint8_t> dcid = d.subspan(off, dcidlen);
  off += dcidlen;
  const std::size_t scidlen = d[off++];
  if (scidlen > NGTCP2_MAX_CIDLEN) return false;
  off += scidlen;
  const auto tokenlen = varint(d, off);
  if (!tokenlen || *tokenlen > d.size() - std::min(off, d.size())) return false;
  off += static_cast<std::size_t>(*tokenlen);
  const auto length = varint(d, off);
  if (!length || *length < 4 + kSampleLen || *length > d.size() - std::min(off, d.size())) return false;
  const std::size_t pn_off = off;
  const std::size_t end = pn_off + static_cast<std::size_t>(*length);

  // The client's Initial keys.
  std::uint8_t initial[32];
  std::uint8_t client[32];
  std::uint8_t key[16];
  std::uint8_t iv[12];
  std::uint8_t hp[16];
  const gnutls_datum_t ikm = datum(dcid.data(), dcid.size());
  const gnutls_datum_t salt = datum(kInitialSalt.data(), kInitialSalt.size());
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial) != 0) return false;
  if (!expand_label(initial, "client in", client, sizeof client) || !expand_label(client, "quic key", key, sizeof key) ||
      !expand_label(client, "quic iv", iv, sizeof iv) || !expand_label(client, "quic hp", hp, sizeof hp)) {
    return false;
  }

  // Header protection: AES-128 of the sample (one CBC block under a zero IV is ECB).
  std::uint8_t mask[kSampleLen];
  {
    gnutls_cipher_hd_t h;
    const gnutls_datum_t k = datum(hp, sizeof hp);
    std::uint8_t zero[16] = {};
    const gnutls_datum_t z = datum(zero, sizeof zero);
    if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &z) != 0) return false;
    const int rv = gnutls_cipher_encrypt2(h, d.data() + pn_off + 4, kSampleLen, mask, sizeof mask);
    gnutls_cipher_deinit(h);
    if (rv != 0) return false;
  }
  const std::uint8_t first = d[0] ^ (mask[0] & 0x0f);
  const std::size_t pnlen = (first & 0x03) + 1;
  if (end < pn_off + pnlen + kTagLen) return false;
  // The associated data is the header as sent, protection removed; the nonce takes the
  // packet number.
  const std::size_t aadlen = pn_off + pnlen;
  std::array<std::uint8_t, 256> small_aad;
  std::vector<std::uint8_t> large_aad;
  std::uint8_t* aad = small_aad.data();
  if (aadlen > small_aad.size()) {
    large_aad.resize(aadlen);
    aad = large_aad.data();
  }
  std::memcpy(aad, d.data(), aadlen);
  aad[0] = first;
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv, sizeof iv);
  for (std::size_t i = 0; i < pnlen; ++i) {
    aad[pn_off + i] = d[pn_off + i] ^ mask[1 + i];
    nonce[sizeof nonce - pnlen + i] ^= aad[pn_off + i];
  }

  const std::size_t clen = end - aadlen;
  std::array<std::uint8_t, 2048> small_plain;
  std::vector<std::uint8_t> large_plain;
  std::uint8_t* plain = small_plain.data();
  if (clen > small_plain.size()) {
    large_plain.resize(clen);
    plain = large_plain.data();
  }
  std::size_t plen = clen;
  gnutls_aead_cipher_hd_t a;
  const gnutls_datum_t k = datum(key, sizeof key);
  if (gnutls_aead_cipher_init(&a, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) return false;
  const int rv =
      gnutls_aead_cipher_decrypt(a, nonce, sizeof nonce, aad, aadlen, kTagLen, d.data() + aadlen, clen, plain, &plen);
  gnutls_aead_cipher_deinit(a);
  return rv == 0;
}

std::optional<RetryTokens> RetryTokens::make() {
  RetryTokens t;
  if (gnutls_rnd(GNUTLS_RND_KEY, t.secret_.data(), t.secret_.size()) != 0) return std::nullopt;
  return t;
}

RetryTokens::~RetryTokens() { sodium_memzero(secret_.data(), secret_.size()); }

RetryTokens::RetryTokens(RetryTokens&& o) noexcept : secret_(o.secret_) {
  sodium_memzero(o.secret_.data(), o.secret_.size());
}

RetryTokens& RetryTokens::operator=(RetryTokens&& o) noexcept {
  secret_ = o.secret_;
  sodium_memzero(o.secret_.data(), o.secret_.size());
  return *this;
}

std::vector<std::uint8_t> RetryTokens::retry(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from,
                                             ngtcp2_tstamp now) const {
  ngtcp2_cid scid;
  scid.datalen = 16;
  if (gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen) != 0) return {};
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tn =
      ngtcp2_crypto_generate_retry_token(token, secret_.data(), secret_.size(), hd.version, from.data(),
                                         static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now);
  if (tn < 0) return {};
  std::vector<std::uint8_t> out(256);
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token, static_cast<std::size_t>(tn));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<ngtcp2_cid> RetryTokens::verify(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from,
                                              ngtcp2_tstamp now) const {
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(),
                                       hd.version, from.data(), static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                       kTokenLife, now) != 0) {
    return std::nullopt;
  }
  return odcid;
}

}  // namespace kivo::net::quic
