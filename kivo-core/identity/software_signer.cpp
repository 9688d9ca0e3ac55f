#include "kivo-core/identity/software_signer.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <cstring>
#include <string_view>

#include "kivo-proto/openssl_util.hpp"

namespace kivo {

namespace {

using crypto::ErrorMark;

struct FreeEncoder {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct FreeDecoder {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

bool is_p256(EVP_PKEY* key) {
  char group[32] = {};
  std::size_t n = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &n) != 1) return false;
  const std::string_view g(group, n);
  return g == "prime256v1" || g == "P-256";
}

// The key's public point, SEC1 uncompressed.
bool public_point(EVP_PKEY* key, DeviceKey& out) {
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1) {
    return false;
  }
  std::size_t n = 0;
  return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.bytes.data(), out.bytes.size(),
                                         &n) == 1 &&
         n == DeviceKey::kSize && out.bytes[0] == 0x04;
}

// The private and the public half belong together.
bool pair_matches(EVP_PKEY* key) {
  crypto::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

boost::asio::awaitable<SignResult> ready(SignResult r) { co_return r; }

}  // namespace

void SoftwareDeviceSigner::FreeKey::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

SoftwareDeviceSigner::~SoftwareDeviceSigner() = default;

std::expected<SoftwareDeviceSigner, IdentityError> SoftwareDeviceSigner::generate() {
  const ErrorMark mark;
  crypto::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(IdentityError::random_failed());
  std::unique_ptr<OSSL_ENCODER_CTX, FreeEncoder> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1 || data == nullptr) {
    return std::unexpected(IdentityError::invalid_key());
  }
  const SecretBytes doc = SecretBytes::copy_of({data, len});
  OPENSSL_clear_free(data, len);
  return from_pkcs8(doc.span());
}

std::expected<SoftwareDeviceSigner, IdentityError> SoftwareDeviceSigner::from_pkcs8(
    std::span<const std::uint8_t> document) {
  const ErrorMark mark;
  const auto bad = std::unexpected(IdentityError::invalid_key());
  if (document.empty()) return bad;
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, FreeDecoder> dec(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "PrivateKeyInfo", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dec) return bad;
  const unsigned char* p = document.data();
  std::size_t left = document.size();
  const bool decoded = OSSL_DECODER_from_data(dec.get(), &p, &left) == 1;
  crypto::Pkey key(raw);
  // One whole document, nothing after it.
  if (!decoded || !key || left != 0) return bad;
  DeviceKey pub;
  if (!is_p256(key.get()) || !public_point(key.get(), pub) || !pair_matches(key.get())) return bad;
  return SoftwareDeviceSigner(SecretBytes::copy_of(document), std::unique_ptr<evp_pkey_st, FreeKey>(key.release()),
                              pub);
}

std::expected<EcdsaSignature, IdentityError> SoftwareDeviceSigner::sign_now(
    std::span<const std::uint8_t> message) const {
  const ErrorMark mark;
  static const std::uint8_t kNothing = 0;
  crypto::MdCtx md(EVP_MD_CTX_new());
  std::vector<std::uint8_t> der(EcdsaSignature::kMaxSize);
  std::size_t n = der.size();
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key_pair_.get(), nullptr) != 1 ||
      EVP_DigestSign(md.get(), der.data(), &n, message.empty() ? &kNothing : message.data(), message.size()) != 1) {
    return std::unexpected(IdentityError::signer("signing failed"));
  }
  der.resize(n);
  auto sig = EcdsaSignature::from_der(std::move(der));
  if (!sig) return std::unexpected(IdentityError::signer("bad signature length"));
  return std::move(*sig);
}

boost::asio::awaitable<SignResult> SoftwareDeviceSigner::sign(SignPurpose, SignMessages messages) {
  std::vector<EcdsaSignature> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    auto s = sign_now(m);
    if (!s) return ready(std::unexpected(SignError::failed(s.error().text())));
    out.push_back(std::move(*s));
  }
  return ready(std::move(out));
}

}  // namespace kivo
