/*
 * Derives the keys of one HPKE context from an X25519 agreement and uses them to seal, open and
 * export. The sender goes through derive_key_pair, encap and key_schedule, the receiver through
 * decap and key_schedule; with the same info both arrive at equal keys. The HKDF steps are built
 * on labeled_extract and labeled_expand, which end in run_hkdf, and a failure travels up as false
 * or an empty optional. A Context counts its messages, so the receiver must open them in the order
 * in which they were sealed.
 */
#include "kivo-core/engine/hold/crypto/hpke.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "kivo-proto/openssl_util.hpp"

namespace kivo::hold::hpke {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// ---- HKDF-SHA256 (RFC 5869) through OpenSSL ----

struct FreeKdf {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once, on first use, and kept for the life of the process; initialising the static is
// thread-safe. If the fetch fails, the null is kept too, and later calls of run_hkdf return false.
EVP_KDF* hkdf() {
  static EVP_KDF* const k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}

bool run_hkdf(int mode, Bytes key, Bytes salt_or_info, std::span<std::uint8_t> out) {
  if (hkdf() == nullptr) return false;
  crypto::ErrorMark mark;
  std::unique_ptr<EVP_KDF_CTX, FreeKdf> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Five entries are the fullest case: mode, digest, key, salt or info, and the end marker. They
  // point at mode, digest and the caller's buffers without copying them, so those must live until
  // EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (!salt_or_info.empty()) {
    const char* name = mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO;
    params[n++] =
        OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(salt_or_info.data()), salt_or_info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// An absent salt is HashLen zero bytes (RFC 5869 2.2), which is also what HMAC makes of an
// empty key; it is passed as such rather than as an empty parameter.
bool extract(Bytes salt, Bytes ikm, std::span<std::uint8_t, kSecretSize> prk) {
  static constexpr std::uint8_t kZeroSalt[kSecretSize] = {};
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt.empty() ? Bytes(kZeroSalt) : salt, prk);
}

bool expand(Bytes prk, Bytes info, std::span<std::uint8_t> out) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info, out);
}

void append(SecretBuffer& buf, Bytes b) { buf.bytes().insert(buf.bytes().end(), b.begin(), b.end()); }

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm).
bool labeled_extract(Bytes suite, Bytes salt, std::string_view label, Bytes ikm,
                     std::span<std::uint8_t, kSecretSize> out) {
  SecretBuffer labeled;
  // Reserves the exact total, so the appends below do not move the keying material to a new
  // buffer.
  labeled.bytes().reserve(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  append(labeled, text(kVersionLabel));
  append(labeled, suite);
  append(labeled, text(label));
  append(labeled, ikm);
  return extract(salt, labeled.span(), out);
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id
// || label || info, L).
bool labeled_expand(Bytes suite, Bytes prk, std::string_view label, Bytes info, std::span<std::uint8_t> out) {
  // HKDF-SHA256 gives at most 255 blocks of 32 bytes, 8160 in all. The bound also keeps the length
  // within its two-byte prefix: 32 bytes of output are announced as 0x00 0x20, 12 bytes as 0x00
  // 0x0c.
  if (out.size() > 255 * kSecretSize) return false;
  SecretBuffer labeled;
  labeled.bytes().reserve(2 + kVersionLabel.size() + suite.size() + label.size() + info.size());
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
  append(labeled, len);
  append(labeled, text(kVersionLabel));
  append(labeled, suite);
  append(labeled, text(label));
  append(labeled, info);
  return expand(prk, labeled.span(), out);
}

// DH(sk, pk): false for the all-zero value, which libsodium refuses.
bool dh(std::span<const std::uint8_t, kKeySize> sk, std::span<const std::uint8_t, kKeySize> pk,
        SecretBytes<kSecretSize>& out) {
  return crypto::sodium_ready() && crypto_scalarmult(out.data(), sk.data(), pk.data()) == 0;
}

bool public_of(std::span<const std::uint8_t, kKeySize> sk, PublicKey& out) {
  return crypto::sodium_ready() && crypto_scalarmult_base(out.data(), sk.data()) == 0;
}

// ExtractAndExpand(dh, enc || pkR).
bool extract_and_expand(const SecretBytes<kSecretSize>& dh_value, std::span<const std::uint8_t, kEncSize> enc,
                        std::span<const std::uint8_t, kKeySize> pk_r, SecretBytes<kSecretSize>& shared) {
  // Puts both public keys into the derivation, so the shared secret depends on them as well as on
  // the X25519 value.
  std::uint8_t kem_context[kEncSize + kKeySize];
  std::memcpy(kem_context, enc.data(), kEncSize);
  std::memcpy(kem_context + kEncSize, pk_r.data(), kKeySize);
  SecretBytes<kSecretSize> eae_prk;
  return labeled_extract(kKemSuite, {}, "eae_prk", dh_value.span(), eae_prk.span()) &&
         labeled_expand(kKemSuite, eae_prk.span(), "shared_secret", kem_context, shared.span());
}

}  // namespace

std::optional<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm) {
  SecretBytes<kSecretSize> dkp_prk;
  KeyPair kp;
  if (!labeled_extract(kKemSuite, {}, "dkp_prk", ikm, dkp_prk.span()) ||
      !labeled_expand(kKemSuite, dkp_prk.span(), "sk", {}, kp.sk.span()) || !public_of(kp.sk.span(), kp.pk)) {
    return std::nullopt;
  }
  return kp;
}

// The caller must bring a fresh pair for each context: the same pair, receiver and info would give
// the same key and base nonce again, with the counter back at 0.
std::optional<Encapsulation> encap(const KeyPair& ephemeral, std::span<const std::uint8_t, kKeySize> pk_r) {
  SecretBytes<kSecretSize> dh_value;
  if (!dh(ephemeral.sk.span(), pk_r, dh_value)) return std::nullopt;
  Encapsulation out;
  out.enc = ephemeral.pk;
  if (!extract_and_expand(dh_value, out.enc, pk_r, out.shared_secret)) return std::nullopt;
  return out;
}

std::optional<SecretBytes<kSecretSize>> decap(std::span<const std::uint8_t, kEncSize> enc,
                                              std::span<const std::uint8_t, kKeySize> sk_r) {
  SecretBytes<kSecretSize> dh_value;
  PublicKey pk_r;
  // The receiver's public key is recomputed from sk_r because encap mixed it into the shared
  // secret.
  if (!dh(sk_r, enc, dh_value) || !public_of(sk_r, pk_r)) return std::nullopt;
  SecretBytes<kSecretSize> shared;
  if (!extract_and_expand(dh_value, enc, pk_r, shared)) return std::nullopt;
  return shared;
}

std::optional<Context> key_schedule(std::span<const std::uint8_t, kSecretSize> shared_secret, Bytes info) {
  // key_schedule_context = mode || psk_id_hash || info_hash; secret from the empty PSK.
  std::uint8_t context[1 + 2 * kSecretSize];
  context[0] = kModeBase;
  std::span<std::uint8_t, kSecretSize> psk_id_hash(context + 1, kSecretSize);
  std::span<std::uint8_t, kSecretSize> info_hash(context + 1 + kSecretSize, kSecretSize);
  SecretBytes<kSecretSize> secret;
  Context c;
  // The chain also fixes the order: both hashes must stand in context, 1 + 32 + 32 = 65 bytes,
  // before the three expands read it. In the third extract the shared secret is the salt and the
  // empty PSK the input. A different info changes info_hash, and with it the key, base nonce and
  // exporter secret.
  if (!labeled_extract(kHpkeSuite, {}, "psk_id_hash", {}, psk_id_hash) ||
      !labeled_extract(kHpkeSuite, {}, "info_hash", info, info_hash) ||
      !labeled_extract(kHpkeSuite, shared_secret, "secret", {}, secret.span()) ||
      !labeled_expand(kHpkeSuite, secret.span(), "key", context, c.key_.span()) ||
      !labeled_expand(kHpkeSuite, secret.span(), "base_nonce", context, c.base_nonce_.span()) ||
      !labeled_expand(kHpkeSuite, secret.span(), "exp", context, c.exporter_secret_.span())) {
    return std::nullopt;
  }
  return c;
}

SecretBytes<kNonceSize> Context::nonce() const {
  // base_nonce XOR I2OSP(seq, Nn).
  SecretBytes<kNonceSize> n = base_nonce_;
  // The counter goes big-endian into the last 8 of the 12 bytes, and the first 4 stay as they are.
  // With seq_ 0 the result is base_nonce_ itself; with 258, which is 0x0102, byte 11 is XORed with
  // 0x02 and byte 10 with 0x01.
  for (std::size_t i = 0; i < 8; ++i) n.b[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

bool Context::seal(Bytes aad, std::span<std::uint8_t> data, std::span<std::uint8_t, aead::kTagSize> tag) {
  // Stops before the counter could wrap to 0 and repeat a nonce under the same key.
  if (seq_ == UINT64_MAX) return false;
  const auto n = nonce();
  if (!aead::seal(key_.span(), n.span(), aad, data, data, tag)) return false;
  ++seq_;
  return true;
}

bool Context::open(Bytes aad, Bytes in, std::span<const std::uint8_t, aead::kTagSize> tag,
                   std::span<std::uint8_t> out) {
  if (seq_ == UINT64_MAX) return false;
  const auto n = nonce();
  if (!aead::open(key_.span(), n.span(), aad, in, tag, out)) return false;
  ++seq_;
  return true;
}

// Leaves the counter alone, so the result is the same before and after messages are sealed or
// opened.
bool Context::export_secret(Bytes exporter_context, std::span<std::uint8_t> out) const {
  return labeled_expand(kHpkeSuite, exporter_secret_.span(), "sec", exporter_context, out);
}

}  // namespace kivo::hold::hpke
