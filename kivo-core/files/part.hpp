#pragma once
// Part files: a received file grows under "<reserved name>.kivopart" in the destination
// folder, at its full length from the start, and is moved to its final name once it
// checks against its root, never overwriting a file. All blocking: run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kivo-core/files/manifest.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/chunking.hpp"

namespace kivo::files {

using names::kPartSuffix;

// dir / names::part_name(name).
std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view name);

// Creates the part file at its full length; an existing file of that name is the
// already-exists error and stays as it was.
IoResult<void> create_part(const std::filesystem::path& dir, std::string_view name, std::uint64_t size);

// The ascending indexes of the leaves whose content is wrong; empty when the whole file
// hashes to the root. With `parallel`, a file of several segments is hashed on several
// threads of its pool.
IoResult<std::vector<std::uint64_t>> check_part(const std::filesystem::path& path, const LeafLayout& layout,
                                                const ManifestRead* manifest, const Hash& root,
                                                const ParallelHash* parallel = nullptr);

// Flushes the part file's data to stable storage.
IoResult<void> sync_part(const std::filesystem::path& dir, std::string_view name);
// The same; a part file that does not exist is fine.
IoResult<void> sync_part_if_present(const std::filesystem::path& dir, std::string_view name);

// Moves the part file to its final name: true when it lies there now, false when that
// name is taken (nothing moved, nothing replaced).
IoResult<bool> move_part(const std::filesystem::path& dir, std::string_view name, std::string_view final_name);

// Bytes free for an unprivileged user on the path's volume.
IoResult<std::uint64_t> available_space(const std::filesystem::path& path);

namespace detail {

// The system calls move_part is made of; each returns 0, or -1 with errno set.
struct MoveCalls {
  int (*rename_noreplace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

const MoveCalls& system_move_calls();
IoResult<bool> move_part_with(const MoveCalls& calls, const std::filesystem::path& dir, std::string_view name,
                              std::string_view final_name);

}  // namespace detail

}  // namespace kivo::files
