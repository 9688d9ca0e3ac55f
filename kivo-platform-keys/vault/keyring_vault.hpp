#pragma once
// The Secret Service backend, through libsecret: items with the attributes service (the
// service name) and account, stored in the default collection under the schema named after
// the service ("<app id>.platform-keys"), their values binary. Items are looked up and
// removed by those two attributes alone: a collection loaded locked from disk shows its
// items' attributes but not the schema name, so a look-up by schema would find nothing.
//
// Each call runs libsecret's asynchronous operations on the backend's own main context on
// the calling thread and cancels them when its deadline passes, so a keyring that is stuck
// or waits for an unlock prompt fails with "the keyring did not answer in time" instead of
// blocking. A keyring that stays locked is an error ("the keyring is locked", fault locked),
// never an absent item:
//   - a read asks the service to unlock what it finds, and an item whose secret stays
//     locked is the error;
//   - a read or remove that finds nothing while the default collection is locked, and a
//     write the locked collection refuses, ask the service to unlock that collection (its
//     prompt) and try once more when it opens.
// The service is reached through the session bus's current owner of its name: a daemon
// that ended and was started again is reached anew. No session bus, or no owner of the
// name and none the bus can start, is the fault absent. Other failures carry the service's
// own message.

#include <QByteArray>
#include <QString>

#include <memory>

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
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kivo::platform_keys
