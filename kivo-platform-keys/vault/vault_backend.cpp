#include "kivo-platform-keys/vault/vault_backend.hpp"

#include <openssl/crypto.h>

namespace kivo::platform_keys {

QString kindName(VaultKind kind) {
  return kind == VaultKind::keyring ? QStringLiteral("keyring") : QStringLiteral("file");
}

void wipe(QByteArray& secret) {
  if (!secret.isEmpty()) OPENSSL_cleanse(secret.data(), static_cast<size_t>(secret.size()));
  secret.clear();
}

}  // namespace kivo::platform_keys
