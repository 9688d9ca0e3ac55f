#pragma once
// The plug-in's key store on Linux: the device key, signing and wrapping of the key vault
// (vault/key_operations.hpp), kept in the Secret Service when it works, else in private
// files. The context a successful prompt leaves authorises one signing: signAll spends it
// first, so a context that signed before authorises nothing.

#include <QString>

#include <memory>

#include "kivo-platform-keys/key_store.hpp"

namespace kivo::platform_keys {

class KeyVault;
class KeyOperations;

class VaultKeyStore final : public KeyStore {
 public:
  // directory: the file vault's folder, where the vault in use is recorded too.
  VaultKeyStore(QString serviceName, QString directory);
  ~VaultKeyStore() override;

  QVariantMap deviceKey(bool create) override;
  QVariantMap deleteDeviceKey() override;
  QVariantMap signCheck() override;
  QVariantMap signAll(const QList<QByteArray>& messages, const AuthContext& context) override;
  QVariantMap wrap(const QByteArray& data) override;
  QVariantMap unwrap(const QByteArray& data) override;

 private:
  std::unique_ptr<KeyVault> vault_;
  std::unique_ptr<KeyOperations> ops_;
};

// The user's folder for the file vault: <data home>/<app id>/platform-keys, where the app
// id is the service name without its ".platform-keys".
QString defaultVaultDirectory(const QString& serviceName);

}  // namespace kivo::platform_keys
