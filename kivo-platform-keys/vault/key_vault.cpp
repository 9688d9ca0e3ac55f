/*
 * Routes each read, write and remove to one storage backend that backend() picks lazily and keeps
 * in chosen_ for the object's life. The pick comes from a marker file or, without one, from a
 * trial write on the keyring. write() alone creates the marker, tracked by recorded_, so a pick
 * made by kind(), read() or remove() lasts only as long as this object.
 */
#include "kivo-platform-keys/vault/key_vault.hpp"

#include <utility>

#include "kivo-platform-keys/vault/file_vault.hpp"
#include "kivo-platform-keys/vault/keyring_vault.hpp"
#include "kivo-platform-keys/vault/vault_log.hpp"

namespace kivo::platform_keys {

namespace key_vault {
namespace {

const QString kProbe = QStringLiteral("probe");

// Stores and removes the probe item: the keyring works when both succeed.
VaultResult<void> probe(VaultBackend& keyring, Deadline by) {
  // A failed write returns at once, so its fault reaches backend(), which decides by it between
  // the file vault and an error.
  if (auto w = keyring.write(kProbe, QByteArray(1, '\0'), by); !w) return w;
  return keyring.remove(kProbe, by);
}

}  // namespace
}  // namespace key_vault

KeyVault::KeyVault(VaultOptions options) : options_(std::move(options)) {
  // The factories capture copies of the strings, so they do not point back into options_.
  if (!options_.makeKeyring) {
    options_.makeKeyring = [name = options_.serviceName] { return std::make_unique<KeyringVault>(name); };
  }
  if (!options_.makeFile) {
    options_.makeFile = [dir = options_.directory] { return std::make_unique<FileVault>(dir); };
  }
}

KeyVault::~KeyVault() = default;

// On each error path chosen_ stays empty, so the next call goes through the whole choice again.
// The returned pointer is borrowed from chosen_.
VaultResult<VaultBackend*> KeyVault::backend(Deadline by) {
  if (chosen_) return chosen_.get();
  const QString markerPath = options_.directory + u'/' + QLatin1String(kVaultMarker);
  auto marker = readPrivateFile(markerPath);
  if (!marker) return std::unexpected(VaultError{QStringLiteral("the key vault's marker does not read (") + marker.error().reason + u')'});
  if (*marker) {
    // write() ends the name with a newline, so "keyring\n" has to be trimmed before it can equal
    // "keyring".
    const QByteArray recorded = marker->value().trimmed();
    if (recorded == "keyring") {
      chosen_ = options_.makeKeyring();
    } else if (recorded == "file") {
      chosen_ = options_.makeFile();
    } else {
      return std::unexpected(VaultError{QStringLiteral("the key vault's marker names no vault")});
    }
    // The marker exists already, so write() must not create it again.
    recorded_ = true;
    qCInfo(vaultLog).noquote() << "key vault in use:" << kindName(chosen_->kind()) << "(recorded)";
    return chosen_.get();
  }
  // Held locally until the probe succeeds; on failure this object is dropped and the next call
  // builds a new one.
  auto keyring = options_.makeKeyring();
  auto probed = key_vault::probe(*keyring, by);
  if (probed) {
    chosen_ = std::move(keyring);
    qCInfo(vaultLog).noquote() << "key vault in use: keyring";
  } else if (probed.error().fault == VaultFault::absent) {
    chosen_ = options_.makeFile();
    qCInfo(vaultLog).noquote().nospace() << "key vault in use: file (no keyring: " << probed.error().reason << ")";
  } else {
    // A keyring that is there but locked, refused or slow is asked again by the next call.
    qCWarning(vaultLog).noquote().nospace() << "the keyring probe failed: " << probed.error().reason;
    return std::unexpected(probed.error());
  }
  return chosen_.get();
}

// Not a plain getter: the first call may probe, which stores and removes an item in the keyring.
VaultResult<VaultKind> KeyVault::kind(Deadline by) {
  auto b = backend(by);
  if (!b) return std::unexpected(b.error());
  return (*b)->kind();
}

VaultResult<std::optional<QByteArray>> KeyVault::read(const QString& account, Deadline by) {
  auto b = backend(by);
  if (!b) return std::unexpected(b.error());
  return (*b)->read(account, by);
}

VaultResult<void> KeyVault::write(const QString& account, const QByteArray& data, Deadline by) {
  auto b = backend(by);
  if (!b) return std::unexpected(b.error());
  if (!recorded_) {
    if (auto dir = makePrivateDirectory(options_.directory); !dir) return dir;
    // The name must be one that backend() compares against, or the next start would refuse the
    // marker.
    const QByteArray name = kindName((*b)->kind()).toLatin1() + '\n';
    if (auto m = writePrivateFile(options_.directory + u'/' + QLatin1String(kVaultMarker), name); !m) {
      return std::unexpected(VaultError{QStringLiteral("the key vault's marker was not written (") + m.error().reason + u')'});
    }
    // Set only after the marker is on disk; after a failure the item is not stored and the next
    // write tries the marker again.
    recorded_ = true;
  }
  return (*b)->write(account, data, by);
}

VaultResult<void> KeyVault::remove(const QString& account, Deadline by) {
  auto b = backend(by);
  if (!b) return std::unexpected(b.error());
  return (*b)->remove(account, by);
}

}  // namespace kivo::platform_keys
