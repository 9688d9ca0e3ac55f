#include "kivo-core/files/part.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "kivo-core/files/file.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/tree/blake3.hpp"

namespace kivo::files {

namespace {

IoError invalid_data(std::string m) { return IoError::make(IoKind::InvalidData, std::move(m)); }

// Manifest entries fetched per read while a part file is checked.
constexpr std::uint64_t kManifestBatch = 4096;

int sys_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int sys_link(const char* from, const char* to) { return ::link(from, to); }
int sys_unlink(const char* path) { return ::unlink(path); }

}  // namespace

std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / names::part_name(name);
}

IoResult<void> create_part(const std::filesystem::path& dir, std::string_view name, std::uint64_t size) {
  const auto path = part_path(dir, name);
  auto c = system_path(path);
  if (!c) return std::unexpected(c.error());
  const int fd = ::open(*c, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  const int err = errno;
  ::close(fd);
  if (!sized) {
    // Ours alone (created just now): leave no short part file behind to block a retry.
    ::unlink(*c);
    return std::unexpected(IoError::os(err));
  }
  return {};
}

IoResult<std::vector<std::uint64_t>> check_part(const std::filesystem::path& path, const LeafLayout& layout,
                                                const ManifestRead* manifest, const Hash& root,
                                                const ParallelHash* parallel) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  auto st = file->metadata();
  if (!st) return std::unexpected(st.error());
  if (static_cast<std::uint64_t>(st->st_size) != layout.file_size()) {
    return std::unexpected(invalid_data("partial file has the wrong size"));
  }

  const std::uint64_t n = layout.leaf_count();
  if (n <= 1) {
    std::vector<std::uint8_t> content;
    if (n == 1) {
      if (auto r = read_leaf(*file, layout, 0, content); !r) return std::unexpected(r.error());
    }
    if (blake3::hash(content) == root) return std::vector<std::uint64_t>{};
    if (n == 1) return std::vector<std::uint64_t>{0};
    return std::unexpected(invalid_data("whole-file hash mismatch"));
  }
  if (manifest == nullptr) return std::unexpected(IoError::make(IoKind::InvalidInput, "no manifest for the file"));

  std::vector<std::uint8_t> computed;
  if (parallel != nullptr) {
    auto built = hash_leaves(*file, layout, parallel);
    if (!built) return std::unexpected(built.error());
    computed = std::move(built->manifest);
  } else {
    computed.reserve(static_cast<std::size_t>(n * 32));
    LeafStream leaves(*file, layout);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto leaf = leaves.next();
      if (!leaf) return std::unexpected(leaf.error());
      auto cv = tree::leaf_cv(layout, i, *leaf);
      if (!cv) return std::unexpected(tree_error(cv.error()));
      computed.insert(computed.end(), cv->begin(), cv->end());
    }
  }
  if (computed.size() != n * 32) return std::unexpected(IoError::make(IoKind::Other, "leaf hashes missing"));

  std::vector<std::uint64_t> bad;
  std::vector<std::uint8_t> stored;
  for (std::uint64_t from = 0; from < n; from += kManifestBatch) {
    const std::uint64_t end = std::min(n, from + kManifestBatch);
    if (auto r = manifest->read(from, end, stored); !r) return std::unexpected(r.error());
    if (stored.size() != (end - from) * 32) return std::unexpected(IoError::make(IoKind::UnexpectedEof, "short manifest"));
    for (std::uint64_t i = from; i < end; ++i) {
      const auto at = static_cast<std::ptrdiff_t>(32 * i);
      const auto in_batch = static_cast<std::ptrdiff_t>(32 * (i - from));
      if (!std::equal(computed.begin() + at, computed.begin() + at + 32, stored.begin() + in_batch)) bad.push_back(i);
    }
  }
  auto got = tree::root_from_manifest(layout, computed);
  if (!got) return std::unexpected(tree_error(got.error()));
  if (*got == root) return std::vector<std::uint64_t>{};
  if (!bad.empty()) return bad;
  return std::unexpected(invalid_data("whole-file hash mismatch"));
}

IoResult<void> sync_part(const std::filesystem::path& dir, std::string_view name) {
  auto file = File::open_read(part_path(dir, name));
  if (!file) return std::unexpected(file.error());
  return file->sync_data();
}

IoResult<void> sync_part_if_present(const std::filesystem::path& dir, std::string_view name) {
  auto r = sync_part(dir, name);
  if (!r && r.error().kind == IoKind::NotFound) return {};
  return r;
}

IoResult<bool> move_part(const std::filesystem::path& dir, std::string_view name, std::string_view final_name) {
  return detail::move_part_with(detail::system_move_calls(), dir, name, final_name);
}

IoResult<std::uint64_t> available_space(const std::filesystem::path& path) {
  auto c = system_path(path);
  if (!c) return std::unexpected(c.error());
  struct statvfs vs {};
  if (::statvfs(*c, &vs) != 0) return std::unexpected(IoError::os(errno));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vs.f_bavail), static_cast<std::uint64_t>(vs.f_frsize), &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

namespace detail {

const MoveCalls& system_move_calls() {
  static const MoveCalls calls{sys_rename_noreplace, sys_link, sys_unlink};
  return calls;
}

IoResult<bool> move_part_with(const MoveCalls& calls, const std::filesystem::path& dir, std::string_view name,
                              std::string_view final_name) {
  const auto from_path = part_path(dir, name);
  const auto to_path = dir / std::string(final_name);
  auto from = system_path(from_path);
  if (!from) return std::unexpected(from.error());
  auto to = system_path(to_path);
  if (!to) return std::unexpected(to.error());

  // One atomic step that refuses to replace an existing file.
  if (calls.rename_noreplace(*from, *to) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) return std::unexpected(IoError::os(err));

  // The volume has no such rename: a hard link cannot replace a file either. Where links
  // fail too the error stands; testing the name first and renaming after could overwrite
  // a file created in between.
  if (calls.link(*from, *to) != 0) {
    err = errno;
    if (err == EEXIST) return false;
    return std::unexpected(IoError::os(err));
  }
  if (calls.unlink(*from) != 0) return std::unexpected(IoError::os(errno));
  return true;
}

}  // namespace detail

}  // namespace kivo::files
