#pragma once
// The file-system steps of guest receive. A file from a browser grows under a hidden
// temporary name directly in the save folder (".kivo-guest-" + 32 hex digits +
// ".kivopart"), is flushed and hashed once complete, and after its move to the final name
// carries the quarantine mark, the extended attribute "user.kivo.quarantine". Temporary
// files an earlier run left behind are removed when a link starts. All blocking: run on
// the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/bytes.hpp"

namespace kivo::guest::files {

inline constexpr std::string_view kTempPrefix = ".kivo-guest-";
// Prefix, 32 hex digits, ".kivopart".
inline constexpr std::size_t kTempNameLen = 53;
// Bytes read at a time while a file is hashed.
inline constexpr std::size_t kHashBlock = std::size_t{1} << 20;
inline constexpr std::string_view kQuarantineAttr = "user.kivo.quarantine";

// Fills the buffer with random bytes; false when the source fails.
using RandomFn = std::function<bool(std::span<std::uint8_t>)>;

// An open temporary file, for writing chunks at their offsets and reading it back.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(int fd) : fd_(fd) {}
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes every byte at the offset, repeating interrupted writes; a write that takes
  // no byte is "failed to write whole buffer".
  IoResult<void> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
  void close();

 private:
  int fd_ = -1;
};

struct Created {
  TempFile file;
  std::filesystem::path path;
};

// A new temporary file in the folder, opened for reading and writing with exclusive
// creation, not following a link at the name. A name that is taken is drawn again, four
// attempts in all (then that already-exists error); "no randomness" when the source fails.
IoResult<Created> create_temp(const std::filesystem::path& folder, const RandomFn& random = secure_random);

struct Digest {
  std::uint64_t length = 0;
  Hash hash;
};

// Flushes the file's data and metadata to the storage device, then reads it from the
// start in 1 MiB blocks: its length and BLAKE3 hash.
IoResult<Digest> sync_and_hash(const TempFile& file);

// "0083;" + the Unix seconds in lowercase hexadecimal + ";Kivo;" (a time before the epoch
// counts as 0).
std::string quarantine_value(std::int64_t unix_seconds);
// Sets the quarantine attribute on the file to the value for the current time. A file
// system without user attributes gives an Unsupported error.
IoResult<void> quarantine(const std::filesystem::path& path);

// Whether a name has the form of a temporary file (hex digits of either case).
bool is_temp_name(std::string_view name);
// The temporary name without ".kivopart": what the part-file moves take as its name.
std::string temp_stem(const std::filesystem::path& temp);

// Removes the regular files of the folder whose names have the temporary form; entries
// that cannot be read or removed are skipped. The count removed, or the error of
// listing the folder.
IoResult<std::size_t> remove_leftovers(const std::filesystem::path& folder);

}  // namespace kivo::guest::files
