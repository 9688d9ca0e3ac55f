#pragma once
// The Secret Service backend, through libsecret: items of the schema named after the
// service ("<app id>.platform-keys") with the attributes service (the service name) and
// account, in the default collection, their values binary.
//
// Each call runs libsecret's asynchronous operation on a main context of its own on the
// calling thread and cancels it when its deadline passes, so a keyring that is stuck or
// waits for an unlock prompt fails with "the keyring did not answer in time" instead of
// blocking. A read asks the service to unlock what it finds; an item that stays locked
// is an error ("the keyring is locked"), never an absent item. Other failures carry the
// service's own message (for example no session bus).

#include <QString>

#include "kivo-platform-keys/vault/vault_backend.hpp"

namespace kivo::platform_keys {

class KeyringVault final : public VaultBackend {
 public:
  explicit KeyringVault(QString serviceName);
  ~KeyringVault() override;
  KeyringVault(const KeyringVault&) = delete;
  KeyringVault& operator=(const KeyringVault&) = delete;

  VaultKind kind() const override { return VaultKind::keyring; }
  VaultResult<std::optional<QByteArray>> read(const QString& account, Deadline by) override;
  VaultResult<void> write(const QString& account, const QByteArray& data, Deadline by) override;
  VaultResult<void> remove(const QString& account, Deadline by) override;

 private:
  struct Schema;
  QByteArray service_;
  Schema* schema_;
};

}  // namespace kivo::platform_keys
