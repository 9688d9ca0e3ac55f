#pragma once
// Hashing a source file into its root and manifest, and checking single leaves and stored
// manifests against a file's tree. All blocking: run on the blocking pool.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kivo-core/files/file.hpp"
#include "kivo-core/files/manifest.hpp"
#include "kivo-core/tree/tree.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/chunking.hpp"

namespace kivo::files {

// A modification time exactly as the file system gives it.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const FileTime&) const = default;
};

struct HashedFile {
  LeafLayout layout;                       // the size when opened, the leaf_log2 asked for
  Hash root;
  std::vector<std::uint8_t> manifest;      // empty for fewer than two leaves
  std::optional<std::int64_t> modified_at; // whole seconds since the epoch; none before it
  std::optional<FileTime> mtime;
};

// Hashing one file on several threads of the blocking pool: the calling job and up to
// `ways - 1` helpers posted to `pool` each read and hash whole segments of leaves, so at
// most `ways` segments are in memory at once. The caller never waits for a helper that
// has not started, so a pool busy with other jobs only makes the hashing slower.
struct ParallelHash {
  boost::asio::any_io_executor pool;
  std::size_t ways = 8;
  std::uint64_t segment_bytes = std::uint64_t{1} << 20;  // rounded up to whole leaves
};

// Without `parallel`, or for a file of one segment, the file is hashed on the calling thread.
IoResult<HashedFile> hash_file(const std::filesystem::path& path, std::uint8_t leaf_log2,
                               const ParallelHash* parallel = nullptr);

// The tree of the first layout.file_size() bytes of an open file; a file that ends
// sooner is an unexpected end of file.
IoResult<tree::BuiltTree> hash_leaves(const File& file, const LeafLayout& layout, const ParallelHash* parallel = nullptr);

// Reads leaf i at its offset; the buffer ends up holding exactly the leaf.
IoResult<void> read_leaf(const File& file, const LeafLayout& layout, std::uint64_t i, std::vector<std::uint8_t>& buf);

// Whether the bytes are leaf i of the file: against the manifest's entry, or for a
// one-leaf file against the root.
IoResult<bool> leaf_matches(const LeafLayout& layout, std::uint64_t i, std::span<const std::uint8_t> bytes,
                            const ManifestRead* manifest, const Hash& root);

// Whether the stored manifest is complete and merges to the root.
bool stored_manifest_ok(const LeafLayout& layout, const ManifestRead& manifest, const Hash& root);

IoError tree_error(tree::TreeError e);

}  // namespace kivo::files
