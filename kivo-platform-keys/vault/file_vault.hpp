#pragma once
// The private-file backend: one file per item in a folder of mode 0700, each file 0600.
// A write goes to a fresh temporary file beside the item ("<account>.tmp.XXXXXX"), is
// flushed, renamed over the item, and the folder is flushed; a process killed at any
// point leaves the old item or the new one. Temporary files left by a killed writer are
// removed when the backend is made.
//
// Account names are 1 to 64 characters of a-z, 0-9, "." and "-", not starting with ".".
//
// The items lie in the clear in files of this user: the modes keep other users out (root
// excepted), nothing keeps out a program running as this user or a reader of the disk.

#include <QString>

#include "kivo-platform-keys/vault/vault_backend.hpp"

namespace kivo::platform_keys {

class FileVault final : public VaultBackend {
 public:
  // The folder is made (with its parents) on the first write; an existing one is set to
  // 0700 then.
  explicit FileVault(QString directory);

  VaultKind kind() const override { return VaultKind::file; }
  VaultResult<std::optional<QByteArray>> read(const QString& account, Deadline by) override;
  VaultResult<void> write(const QString& account, const QByteArray& data, Deadline by) override;
  VaultResult<void> remove(const QString& account, Deadline by) override;

  const QString& directory() const { return directory_; }

 private:
  QString directory_;
};

// The atomic private write FileVault makes, for other files of the vault's folder (its
// marker): temporary file, flush, rename over `path`, flush of the folder.
VaultResult<void> writePrivateFile(const QString& path, const QByteArray& data);
// The whole file; none when it does not exist.
VaultResult<std::optional<QByteArray>> readPrivateFile(const QString& path);
// The folder and its missing parents; the folder itself set to 0700.
VaultResult<void> makePrivateDirectory(const QString& path);

}  // namespace kivo::platform_keys
