/*
 * Wraps an OpenSSL EVP_PKEY behind a unique_ptr and converts it to and from byte arrays. Keys
 * enter through generate() or fromPkcs8(), and the const methods export or sign with them.
 * Failures come back as text built from OpenSSL's per-thread error queue, which is emptied on the
 * way so that an old entry does not explain a later failure.
 */
#include "kivo-platform-keys/vault/p256_key.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kivo::platform_keys {

namespace p256_key {
namespace {

QString opensslError(const char* what) {
  // Takes the oldest queued error, usually the nearest to the cause, and drops the rest. With an
  // empty queue the message is `what` alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return QString::fromLatin1(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return QStringLiteral("%1 (%2)").arg(QLatin1String(what), QLatin1String(text));
}

// The key type is checked first because other types have no group name. "prime256v1" is OpenSSL's
// name for the curve also called P-256.
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return QByteArray(group, static_cast<qsizetype>(len)) == "prime256v1";
}

}  // namespace
}  // namespace p256_key

void P256Key::Free::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

std::expected<P256Key, QString> P256Key::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return std::unexpected(p256_key::opensslError("P-256 key generation failed"));
  return P256Key(key);
}

std::expected<P256Key, QString> P256Key::fromPkcs8(const QByteArray& der) {
  // The decoder advances the pointer it is given, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.size());
  if (!info) return std::unexpected(p256_key::opensslError("the stored private key does not parse"));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return std::unexpected(p256_key::opensslError("the stored private key does not parse"));
  if (!p256_key::isP256(key)) {
    // The key is not yet owned by a P256Key, so it is freed by hand on this path.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return std::unexpected(QStringLiteral("the stored private key is not a P-256 key"));
  }
  return P256Key(key);
}

std::expected<QByteArray, QString> P256Key::pkcs8() const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return std::unexpected(p256_key::opensslError("the private key does not encode"));
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return std::unexpected(p256_key::opensslError("the private key does not encode"));
  QByteArray out(reinterpret_cast<const char*>(der), len);
  // This buffer held the private key in clear, so it is wiped as it is freed; the returned copy is
  // the caller's to wipe.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

QByteArray P256Key::publicPoint() const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  unsigned char* point = nullptr;
  const size_t len = EVP_PKEY_get1_encoded_public_key(key, &point);
  QByteArray out;
  // 65 bytes are the 0x04 prefix plus two 32-byte coordinates. Any other length or prefix, such as
  // a 33-byte compressed point, gives an empty array.
  if (len == 65 && point && point[0] == 0x04) out = QByteArray(reinterpret_cast<const char*>(point), 65);
  OPENSSL_free(point);
  ERR_clear_error();
  return out;
}

std::expected<QByteArray, QString> P256Key::sign(const QByteArray& message) const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return std::unexpected(p256_key::opensslError("signing failed"));
  size_t len = 0;
  QByteArray out;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.constData());
  // The call with a null output only asks for the largest signature size, for P-256 up to 72
  // bytes.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, msg, static_cast<size_t>(message.size())) == 1;
  if (ok) {
    out.resize(static_cast<qsizetype>(len));
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, msg,
                        static_cast<size_t>(message.size())) == 1;
    // A DER signature varies in length because its integers do: with 72 bytes reserved and 71
    // written, the array is cut to 71 so no stray byte follows.
    out.resize(static_cast<qsizetype>(len));
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(p256_key::opensslError("signing failed"));
  return out;
}

}  // namespace kivo::platform_keys
