#pragma once
// One place that keeps the plug-in's items: named byte values under the plug-in's service
// name. Two backends implement it, the Secret Service (keyring_vault.hpp) and a folder of
// private files (file_vault.hpp); KeyVault (key_vault.hpp) picks one for the process.
//
//   read(account, by)         the item's bytes; none when it does not exist
//   write(account, data, by)  replaces the item as a whole: a reader sees the old or the
//                             new bytes, never a mix
//   remove(account, by)       removes the item; an absent item is success
//
// A call that cannot finish by `by` fails instead of waiting on; the file backend never
// waits. Errors carry the backend's own reason in plain words, never item bytes, and what
// kind of failure it is: a keyring that stays locked (its items may be there) and a
// session without any keyring service are told apart from every other failure.
// A backend is used by one thread at a time.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <expected>
#include <optional>

namespace kivo::platform_keys {

using Deadline = std::chrono::steady_clock::time_point;

enum class VaultFault {
  failed,  // any other failure
  locked,  // the keyring stays locked: "the keyring is locked"
  absent,  // there is no keyring service to reach at all
};

struct VaultError {
  QString reason;
  VaultFault fault = VaultFault::failed;
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

enum class VaultKind { keyring, file };

// "keyring" or "file".
QString kindName(VaultKind kind);

class VaultBackend {
 public:
  virtual ~VaultBackend() = default;

  virtual VaultKind kind() const = 0;
  virtual VaultResult<std::optional<QByteArray>> read(const QString& account, Deadline by) = 0;
  virtual VaultResult<void> write(const QString& account, const QByteArray& data, Deadline by) = 0;
  virtual VaultResult<void> remove(const QString& account, Deadline by) = 0;
};

// Overwrites the bytes of a buffer that held a secret (best effort: copies made by
// copy-on-write sharing elsewhere are not reached).
void wipe(QByteArray& secret);

}  // namespace kivo::platform_keys
