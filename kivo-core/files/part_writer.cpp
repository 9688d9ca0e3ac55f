#include "kivo-core/files/part_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kivo-core/files/file.hpp"

namespace kivo::files {

IoResult<std::shared_ptr<PartWriter>> PartWriter::open(const std::filesystem::path& path) {
  auto c = system_path(path);
  if (!c) return std::unexpected(c.error());
  const int fd = ::open(*c, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return std::shared_ptr<PartWriter>(new PartWriter(fd));
}

PartWriter::~PartWriter() { ::close(fd_); }

IoResult<void> PartWriter::write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) return std::unexpected(IoError::make(IoKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace kivo::files
