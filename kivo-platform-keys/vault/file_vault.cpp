/*
 * Stores each item as one file in a private folder, and offers the same read, write and folder
 * steps as free functions. FileVault checks the account name before it builds a path from it, then
 * passes reads and writes to readPrivateFile and writePrivateFile. A write runs in a fixed order
 * (create, set mode, write, flush, close, rename, flush the folder), which keeps a half-written
 * item from appearing under its real name. Failures come back as VaultError values, while an
 * absent item is a normal result for read and remove.
 */
#include "kivo-platform-keys/vault/file_vault.hpp"

#include <QDir>
#include <QFileInfo>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform_keys {

namespace file_vault {
namespace {

VaultError ioError(const char* what, const QString& path, int err) {
  // One arg() call with three strings fills the places in a single pass, so a path that itself
  // holds "%1" or "%3" is not substituted again.
  return VaultError{QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(err)))};
}

bool validAccount(const QString& account) {
  // The name becomes the last part of a path. Refusing a leading dot rules out "." and "..", and
  // the loop refuses "/", so the path stays directly inside the folder.
  if (account.isEmpty() || account.size() > 64 || account.front() == u'.') return false;
  for (const QChar c : account) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-';
    if (!ok) return false;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor the caller has taken over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

VaultResult<void> syncDirectory(const QString& dir) {
  Fd fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ioError("could not open", dir, errno));
  // Flushing a file does not cover its directory entry; a rename or an unlink lasts through a
  // power loss once the folder itself is flushed.
  if (::fsync(fd.get()) != 0) return std::unexpected(ioError("could not flush", dir, errno));
  return {};
}

VaultResult<void> writeAll(int fd, const QByteArray& data, const QString& path) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    // write may take fewer bytes than asked: with 10 left and 6 taken, p moves on 6 and the loop
    // tries again with 4.
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ioError("could not write", path, errno));
    }
    p += n;
    left -= n;
  }
  return {};
}

// Temporary files a killed writer left behind.
void removeStaleTemporaries(const QString& dir) {
  DIR* d = ::opendir(QFile::encodeName(dir).constData());
  // The folder may not exist before the first write, and then there is nothing to remove.
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const QString name = QFile::decodeName(e->d_name);
    if (name.contains(QLatin1String(".tmp."))) ::unlink(QFile::encodeName(dir + u'/' + name).constData());
  }
  ::closedir(d);
}

}  // namespace
}  // namespace file_vault

VaultResult<void> makePrivateDirectory(const QString& path) {
  if (!QDir().mkpath(path)) return std::unexpected(VaultError{QStringLiteral("could not make the folder ") + path});
  // mkpath leaves an existing folder's mode alone, so the mode is set here each time.
  if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
    return std::unexpected(file_vault::ioError("could not set the mode of", path, errno));
  }
  return {};
}

VaultResult<std::optional<QByteArray>> readPrivateFile(const QString& path) {
  using namespace file_vault;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // An absent file is a success holding no value; an empty file gives a value of zero bytes.
    if (errno == ENOENT) return std::optional<QByteArray>{};
    return std::unexpected(ioError("could not open", path, errno));
  }
  QByteArray out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the clean-up calls below may change errno.
      const int err = errno;
      wipe(out);
      OPENSSL_cleanse(buf, sizeof buf);
      return std::unexpected(ioError("could not read", path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return std::optional<QByteArray>(std::move(out));
}

VaultResult<void> writePrivateFile(const QString& path, const QByteArray& data) {
  using namespace file_vault;
  const QString dir = QFileInfo(path).path();
  // The temporary file shares the item's folder because rename cannot move a file between file
  // systems.
  QByteArray pattern = QFile::encodeName(path + QLatin1String(".tmp.XXXXXX"));
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  // mkostemp fills in the X's inside pattern, so the name is decoded after the call.
  const QString temp = QFile::decodeName(pattern);
  if (fd.get() < 0) return std::unexpected(ioError("could not create", temp, errno));
  // The error is built before fail runs, so the unlink cannot disturb the reported errno.
  auto fail = [&](VaultError e) -> VaultResult<void> {
    ::unlink(pattern.constData());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(ioError("could not set the mode of", temp, errno));
  if (auto w = writeAll(fd.get(), data, temp); !w) return fail(w.error());
  // Must come before the rename; otherwise a power loss could leave the item's name on a file
  // whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(ioError("could not flush", temp, errno));
  // The descriptor is released first, so it is not closed a second time even when close reports an
  // error.
  if (::close(fd.release()) != 0) return fail(ioError("could not close", temp, errno));
  if (::rename(pattern.constData(), QFile::encodeName(path).constData()) != 0) {
    return fail(ioError("could not rename", temp, errno));
  }
  // An error from here comes after the rename, so the item's name already leads to the new bytes.
  return syncDirectory(dir);
}

FileVault::FileVault(QString directory) : directory_(std::move(directory)) {
  file_vault::removeStaleTemporaries(directory_);
}

VaultResult<std::optional<QByteArray>> FileVault::read(const QString& account, Deadline) {
  if (!file_vault::validAccount(account)) return std::unexpected(VaultError{QStringLiteral("bad item name")});
  return readPrivateFile(directory_ + u'/' + account);
}

VaultResult<void> FileVault::write(const QString& account, const QByteArray& data, Deadline) {
  if (!file_vault::validAccount(account)) return std::unexpected(VaultError{QStringLiteral("bad item name")});
  // Runs on every write, so a folder removed since the last one is made again.
  if (auto made = makePrivateDirectory(directory_); !made) return made;
  return writePrivateFile(directory_ + u'/' + account, data);
}

VaultResult<void> FileVault::remove(const QString& account, Deadline) {
  if (!file_vault::validAccount(account)) return std::unexpected(VaultError{QStringLiteral("bad item name")});
  const QString path = directory_ + u'/' + account;
  if (::unlink(QFile::encodeName(path).constData()) != 0) {
    // Removing an absent item succeeds, and with no entry changed the folder needs no flush.
    if (errno == ENOENT) return {};
    return std::unexpected(file_vault::ioError("could not remove", path, errno));
  }
  return file_vault::syncDirectory(directory_);
}

}  // namespace kivo::platform_keys
