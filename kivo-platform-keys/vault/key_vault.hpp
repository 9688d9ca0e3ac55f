#pragma once
// The plug-in's key vault: the backend the process keeps its items in, chosen once.
//
// The first call picks the backend:
//   1. The marker file "vault-in-use" in the vault's folder names the backend a start
//      used before ("keyring" or "file"): that one, whether it works today or not, so a
//      locked or absent keyring fails every call instead of reading as empty.
//   2. Without a marker, the keyring is probed (store and remove the item "probe", one
//      byte 0x00): the keyring when both work; the file vault only when there is no
//      keyring service at all (no session bus, no Secret Service on it). A keyring that
//      is there but fails the probe (locked, its unlock prompt cancelled, no answer in
//      time) fails the call with its reason, picks nothing, and is probed again by the
//      next call. The choice is logged.
// The marker is written (0600, atomically) before the first item is stored, so a start
// that only looked finds nothing recorded. A marker that cannot be read, or that names
// neither backend, fails every call ("the key vault's marker ...").
//
// Not thread-safe: the plug-in's worker uses it one job at a time.

#include <QString>

#include <functional>
#include <memory>

#include "kivo-platform-keys/vault/vault_backend.hpp"

namespace kivo::platform_keys {

struct VaultOptions {
  // "<app id>.platform-keys": the keyring schema and the service attribute.
  QString serviceName;
  // The file vault's folder; the marker lives there too.
  QString directory;
  // The two backends; empty means KeyringVault(serviceName) and FileVault(directory).
  std::function<std::unique_ptr<VaultBackend>()> makeKeyring;
  std::function<std::unique_ptr<VaultBackend>()> makeFile;
};

class KeyVault {
 public:
  explicit KeyVault(VaultOptions options);
  ~KeyVault();
  KeyVault(const KeyVault&) = delete;
  KeyVault& operator=(const KeyVault&) = delete;

  // The backend in use (picking it on first use).
  VaultResult<VaultKind> kind(Deadline by);
  VaultResult<std::optional<QByteArray>> read(const QString& account, Deadline by);
  VaultResult<void> write(const QString& account, const QByteArray& data, Deadline by);
  VaultResult<void> remove(const QString& account, Deadline by);

 private:
  VaultResult<VaultBackend*> backend(Deadline by);

  VaultOptions options_;
  std::unique_ptr<VaultBackend> chosen_;
  bool recorded_ = false;
};

// The marker's file name in the vault's folder.
inline constexpr const char* kVaultMarker = "vault-in-use";

}  // namespace kivo::platform_keys
