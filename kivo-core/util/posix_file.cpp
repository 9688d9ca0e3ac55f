#include "kivo-core/util/posix_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::posix {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> Fd::close() {
  const int r = ::close(std::exchange(fd_, -1));
  if (r != 0) return std::unexpected(IoError::os(errno));
  return {};
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> flush(int fd, Flush what) {
  for (;;) {
    const int r = what == Flush::Data ? ::fdatasync(fd) : ::fsync(fd);
    if (r == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kivo::posix
