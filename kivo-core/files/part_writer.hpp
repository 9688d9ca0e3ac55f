#pragma once
// An open part file for positioned writes, shared by the lanes that write leaves of one
// file at the same time. Blocking: run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "kivo-core/util/io_error.hpp"

namespace kivo::files {

class PartWriter {
 public:
  // Opens an existing file for writing, without creating, truncating or appending.
  static IoResult<std::shared_ptr<PartWriter>> open(const std::filesystem::path& path);

  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter();

  // Writes every byte at the offset, retrying on interruption; a write that takes no
  // byte is "failed to write whole buffer".
  IoResult<void> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;

 private:
  explicit PartWriter(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kivo::files
