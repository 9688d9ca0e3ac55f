#pragma once
// The system calls of file work that several modules make the same way: an owned file
// descriptor, a write of every byte, a flush, a directory test. Every error is the
// system's (IoError::os). Blocking.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "kivo-core/util/io_error.hpp"

namespace kivo::posix {

// An open file descriptor, closed when released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close's own failure.
  IoResult<void> close();

 private:
  int fd_;
};

// Writes every byte from the file position, going on after short and interrupted writes.
IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);

enum class Flush { Data, Full };
// fdatasync (Data) or fsync (Full), retried while interrupted.
IoResult<void> flush(int fd, Flush what);

// Whether the path names a directory (links followed).
bool is_dir(const std::filesystem::path& p);

}  // namespace kivo::posix
