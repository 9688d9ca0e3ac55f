#include "kivo-platform-keys/vault_key_store.hpp"

#include <QStandardPaths>

#include "kivo-platform-keys/vault/key_operations.hpp"
#include "kivo-platform-keys/vault/key_vault.hpp"

namespace kivo::platform_keys {

VaultKeyStore::VaultKeyStore(QString serviceName, QString directory)
    : vault_(std::make_unique<KeyVault>(VaultOptions{std::move(serviceName), std::move(directory), {}, {}})),
      ops_(std::make_unique<KeyOperations>(*vault_)) {}

VaultKeyStore::~VaultKeyStore() = default;

QVariantMap VaultKeyStore::deviceKey(bool create) { return ops_->deviceKey(create); }
QVariantMap VaultKeyStore::deleteDeviceKey() { return ops_->deleteDeviceKey(); }
QVariantMap VaultKeyStore::signCheck() { return ops_->signPrecheck(); }
QVariantMap VaultKeyStore::signAll(const QList<QByteArray>& messages, const AuthContext& context) {
  return ops_->signAll(messages, context.spend() ? SignToken::granted() : SignToken());
}
QVariantMap VaultKeyStore::wrap(const QByteArray& data) { return ops_->wrap(data); }
QVariantMap VaultKeyStore::unwrap(const QByteArray& data) { return ops_->unwrap(data); }

QString defaultVaultDirectory(const QString& serviceName) {
  QString appId = serviceName;
  if (appId.endsWith(QLatin1String(".platform-keys"))) appId.chop(QStringLiteral(".platform-keys").size());
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u'/' + appId +
         QStringLiteral("/platform-keys");
}

}  // namespace kivo::platform_keys
