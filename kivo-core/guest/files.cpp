#include "kivo-core/guest/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-core/files/file.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/clock.hpp"

namespace kivo::guest::files {

namespace {

constexpr int kCreateAttempts = 4;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

TempFile::TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void TempFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

IoResult<void> TempFile::write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) return std::unexpected(IoError::make(IoKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<Created> create_temp(const std::filesystem::path& folder, const RandomFn& random) {
  IoError taken;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::array<std::uint8_t, 16> r{};
    if (!random(r)) return std::unexpected(IoError::make(IoKind::Other, "no randomness"));
    std::string name(kTempPrefix);
    name += hex_prefix(r, r.size());
    name += kivo::files::kPartSuffix;
    auto path = folder / name;
    auto c = kivo::files::system_path(path);
    if (!c) return std::unexpected(c.error());
    const int fd = ::open(*c, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Created{TempFile(fd), std::move(path)};
    const int err = errno;
    if (err != EEXIST) return std::unexpected(IoError::os(err));
    taken = IoError::os(err);
  }
  return std::unexpected(taken);
}

IoResult<Digest> sync_and_hash(const TempFile& file) {
  for (;;) {
    if (::fsync(file.fd()) == 0) break;
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
  blake3::Hasher hasher;
  std::vector<std::uint8_t> block(kHashBlock);
  std::uint64_t length = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd(), block.data(), block.size(), static_cast<off_t>(length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    length += static_cast<std::uint64_t>(n);
  }
  return Digest{length, hasher.finalize()};
}

std::string quarantine_value(std::int64_t unix_seconds) {
  return fmt::format("0083;{:x};Kivo;", unix_seconds < 0 ? 0 : unix_seconds);
}

IoResult<void> quarantine(const std::filesystem::path& path) {
  const std::string value = quarantine_value(system_wall_clock()->unix_seconds());
  auto c = kivo::files::system_path(path);
  if (!c) return std::unexpected(c.error());
  const std::string attr(kQuarantineAttr);
  // Never through a link: the mark belongs to the file that was just moved there.
  if (::lsetxattr(*c, attr.c_str(), value.data(), value.size(), 0) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempNameLen || !name.starts_with(kTempPrefix) || !name.ends_with(kivo::files::kPartSuffix)) {
    return false;
  }
  const auto digits = name.substr(kTempPrefix.size(), kTempNameLen - kTempPrefix.size() - kivo::files::kPartSuffix.size());
  for (const char c : digits) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::string temp_stem(const std::filesystem::path& temp) {
  std::string name = temp.filename().string();
  if (name.ends_with(kivo::files::kPartSuffix)) name.resize(name.size() - kivo::files::kPartSuffix.size());
  return name;
}

IoResult<std::size_t> remove_leftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  std::size_t removed = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!is_temp_name(entry.path().filename().native())) continue;
    std::error_code st;
    const auto type = entry.symlink_status(st).type();
    if (st || type != std::filesystem::file_type::regular) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace kivo::guest::files
