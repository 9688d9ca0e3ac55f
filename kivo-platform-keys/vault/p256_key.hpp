#pragma once
// An ECDSA P-256 private key in OpenSSL: made from the system's random source or read
// from its PKCS#8 form, it gives its public key as the 65-byte uncompressed point
// (0x04 || X || Y) and DER signatures over the SHA-256 digest of a message.

#include <QByteArray>
#include <QString>

#include <expected>
#include <memory>

namespace kivo::platform_keys {

class P256Key {
 public:
  static std::expected<P256Key, QString> generate();
  // Refuses anything that is not a P-256 private key.
  static std::expected<P256Key, QString> fromPkcs8(const QByteArray& der);

  // The private key as PKCS#8 DER: a secret, wiped by whoever holds it.
  std::expected<QByteArray, QString> pkcs8() const;
  // 65 bytes starting 0x04; empty when the key gives none.
  QByteArray publicPoint() const;
  std::expected<QByteArray, QString> sign(const QByteArray& message) const;

 private:
  struct Free {
    void operator()(void* key) const;
  };
  explicit P256Key(void* key) : key_(key) {}
  std::unique_ptr<void, Free> key_;
};

}  // namespace kivo::platform_keys
