#include "kivo-core/files/source.hpp"

#include <fcntl.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace kivo::files {

namespace {

IoError invalid_input(std::string m) { return IoError::make(IoKind::InvalidInput, std::move(m)); }

IoResult<tree::BuiltTree> hash_in_order(const File& file, const LeafLayout& layout) {
  tree::TreeBuilder builder(layout);
  LeafStream leaves(file, layout);
  for (;;) {
    auto leaf = leaves.next();
    if (!leaf) return std::unexpected(leaf.error());
    if (leaf->empty()) break;
    if (auto ok = builder.push_leaf(*leaf); !ok) return std::unexpected(tree_error(ok.error()));
  }
  auto built = std::move(builder).finish();
  if (!built) return std::unexpected(tree_error(built.error()));
  return std::move(*built);
}

// The state the caller and its helpers share. The file and the values are the caller's;
// a helper touches them only while counted in `active`, and the caller returns only
// once it has closed the state and no helper is active.
struct Segments {
  Segments(const File& f, const LeafLayout& l) : file(&f), layout(l) {}

  const File* file;
  LeafLayout layout;
  std::uint64_t per_segment = 1;  // leaves
  std::uint64_t count = 0;        // segments
  std::uint8_t* cvs = nullptr;
  std::size_t buffer = 0;

  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;
  bool closed = false;
  std::optional<IoError> error;  // of the earliest failed segment
  std::uint64_t error_at = 0;

  void fail(std::uint64_t segment, IoError e) {
    std::lock_guard lk(mutex);
    if (!error || segment < error_at) {
      error = std::move(e);
      error_at = segment;
    }
    failed.store(true, std::memory_order_relaxed);
  }

  // Takes segments until none is left or one has failed.
  void work() {
    try {
      std::vector<std::uint8_t> buf;
      buf.reserve(buffer);
      const std::uint8_t log2 = layout.leaf_log2();
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) return;
        const std::uint64_t first = k * per_segment;
        const std::uint64_t last = std::min(first + per_segment, layout.leaf_count());
        const std::uint64_t from = first << log2;
        const std::uint64_t to = std::min(last << log2, layout.file_size());
        buf.resize(static_cast<std::size_t>(to - from));
        if (auto r = file->read_exact_at(buf, from); !r) return fail(k, std::move(r.error()));
        for (std::uint64_t i = first; i < last; ++i) {
          const std::uint64_t at = (i << log2) - from;
          const std::uint64_t len = std::min<std::uint64_t>(std::uint64_t{1} << log2, to - from - at);
          const auto cv = blake3::subtree_cv(std::span(buf).subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(len)),
                                             i << log2);
          std::memcpy(cvs + 32 * i, cv.data(), 32);
        }
      }
    } catch (const std::exception& e) {
      fail(0, IoError::make(IoKind::Other, e.what()));
    }
  }
};

}  // namespace

IoError tree_error(tree::TreeError e) { return IoError::make(IoKind::Other, std::string(tree::to_text(e))); }

IoResult<HashedFile> hash_file(const std::filesystem::path& path, std::uint8_t leaf_log2,
                               const ParallelHash* parallel) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  auto st = file->metadata();
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(invalid_input("not a file"));
  auto layout = LeafLayout::make(static_cast<std::uint64_t>(st->st_size), leaf_log2);
  if (!layout) return std::unexpected(invalid_input(to_text(layout.error())));

  ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto built = hash_leaves(*file, *layout, parallel);
  if (!built) return std::unexpected(std::move(built.error()));

  const struct timespec t = st->st_mtim;
  HashedFile out{*layout, built->root, std::move(built->manifest), std::nullopt, std::nullopt};
  if (t.tv_sec >= 0) out.modified_at = static_cast<std::int64_t>(t.tv_sec);
  if (t.tv_nsec >= 0 && static_cast<std::uint64_t>(t.tv_nsec) <= UINT32_MAX) {
    out.mtime = FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
  }
  return out;
}

IoResult<tree::BuiltTree> hash_leaves(const File& file, const LeafLayout& layout, const ParallelHash* parallel) {
  const std::uint64_t leaves = layout.leaf_count();
  const std::uint64_t per_segment =
      parallel == nullptr ? leaves : std::max<std::uint64_t>(1, (parallel->segment_bytes + layout.leaf_size() - 1) >> layout.leaf_log2());
  const std::uint64_t count = leaves < 2 ? 1 : (leaves + per_segment - 1) / per_segment;
  if (parallel == nullptr || parallel->ways < 2 || count < 2) return hash_in_order(file, layout);

  std::vector<std::uint8_t> cvs(static_cast<std::size_t>(leaves * 32));
  auto s = std::make_shared<Segments>(file, layout);
  s->per_segment = per_segment;
  s->count = count;
  s->cvs = cvs.data();
  s->buffer = static_cast<std::size_t>(std::min(per_segment << layout.leaf_log2(), layout.file_size()));

  const std::uint64_t helpers = std::min<std::uint64_t>(parallel->ways - 1, count - 1);
  for (std::uint64_t h = 0; h < helpers; ++h) {
    boost::asio::post(parallel->pool, [s] {
      {
        std::lock_guard lk(s->mutex);
        if (s->closed) return;
        ++s->active;
      }
      s->work();
      {
        std::lock_guard lk(s->mutex);
        --s->active;
      }
      s->idle.notify_all();
    });
  }
  s->work();
  std::unique_lock lk(s->mutex);
  s->closed = true;
  s->idle.wait(lk, [&] { return s->active == 0; });
  if (s->error) return std::unexpected(std::move(*s->error));
  Hash root;
  root.bytes = tree::merge(cvs, layout.file_size(), layout.leaf_log2(), true);
  return tree::BuiltTree{root, std::move(cvs)};
}

IoResult<void> read_leaf(const File& file, const LeafLayout& layout, std::uint64_t i, std::vector<std::uint8_t>& buf) {
  auto len = layout.leaf_len(i);
  if (!len) return std::unexpected(invalid_input("leaf out of range"));
  buf.resize(static_cast<std::size_t>(*len));
  return file.read_exact_at(buf, i << layout.leaf_log2());
}

IoResult<bool> leaf_matches(const LeafLayout& layout, std::uint64_t i, std::span<const std::uint8_t> bytes,
                            const ManifestRead* manifest, const Hash& root) {
  if (layout.leaf_count() == 1) {
    if (i != 0 || bytes.size() != layout.file_size()) return std::unexpected(invalid_input("leaf out of range"));
    return blake3::hash(bytes) == root;
  }
  if (manifest == nullptr) return std::unexpected(invalid_input("no manifest for the file"));
  auto want = manifest->cv(i);
  if (!want) return std::unexpected(want.error());
  auto got = tree::leaf_cv(layout, i, bytes);
  if (!got) return std::unexpected(tree_error(got.error()));
  return *got == *want;
}

bool stored_manifest_ok(const LeafLayout& layout, const ManifestRead& manifest, const Hash& root) {
  const std::uint64_t n = layout.leaf_count();
  std::vector<std::uint8_t> cvs;
  if (!manifest.read(0, n, cvs)) return false;
  if (cvs.size() != n * 32) return false;
  if (n < 2) return cvs.empty();
  Hash got;
  got.bytes = tree::merge(cvs, layout.file_size(), layout.leaf_log2(), true);
  return got == root;
}

}  // namespace kivo::files
