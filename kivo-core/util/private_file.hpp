#pragma once
// Private files of the data directory, written so that a reader sees either the old or
// the new content and nobody else can read them.
//
//   write_private_atomic(path, bytes)   "<name>.tmp" beside the target (opened without
//                                       following links, mode forced to 0600), all bytes,
//                                       data flush, close, rename over the target, then
//                                       a flush of the directory
//   create_private_dir(path)            the directory and its missing parents, 0700
//   sync_dir(path)                      a directory's entries to stable storage
//
// On failure the temporary file is left in place, and the target keeps its old content
// unless the rename succeeded. Writers of the same target share its temporary file, so
// within the process they take turns; the last to finish leaves its content.
//
// Tests make any stage fail with a ScopedFileFault, since running as root they cannot
// rely on permissions to refuse a write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "kivo-core/util/io_error.hpp"

namespace kivo {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

IoResult<void> write_private_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
IoResult<void> write_private_atomic(const std::filesystem::path& path, std::string_view text);

// Creates the directory and every missing parent with mode 0700. A directory that
// already exists is success, and its mode is left alone.
IoResult<void> create_private_dir(const std::filesystem::path& path);

// Flushes a directory. A file system that cannot flush directories (EINVAL, ENOTSUP,
// EOPNOTSUPP, ENOSYS) counts as flushed.
IoResult<void> sync_dir(const std::filesystem::path& path);

// The temporary file that write_private_atomic uses for a target.
std::filesystem::path private_temp_path(const std::filesystem::path& path);

// ---- fault injection for tests ----

enum class FileStage {
  CreateDir,  // mkdir of one directory level (path: that level)
  OpenTemp,   // opening the temporary file (path: the target)
  Write,      // writing the bytes (path: the target; for a guest chunk, its temporary file)
  Flush,      // the data flush of the temporary file (path: the target)
  Rename,     // the rename over the target (path: the target)
  SyncDir,    // the directory flush (path: the directory)
};

// Returns the error that the stage's system call should report, or no error to let the
// call run. An injected error takes the place of the call and is handled as its own
// failure would be (a directory flush refused with EINVAL still counts as done).
using FileFault = std::function<std::error_code(FileStage stage, const std::filesystem::path& path)>;

// The error the installed hook gives for a stage of a file, none without a hook. File
// work outside private files (a guest link's chunk writes) asks it too.
std::error_code injected_file_fault(FileStage stage, const std::filesystem::path& path);

// Installs a process-wide fault hook for its lifetime; the previous hook comes back
// when it ends.
class ScopedFileFault {
 public:
  explicit ScopedFileFault(FileFault fault);
  // Fails every call of one stage with the given error.
  ScopedFileFault(FileStage stage, std::errc error);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;

 private:
  std::shared_ptr<const FileFault> previous_;
};

}  // namespace kivo
