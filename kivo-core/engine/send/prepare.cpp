/*
 * Turns the paths of a new send into a stored offer and a list that lanes can serve from. Hash
 * jobs run side by side on the blocking pool, but prepare takes their results in source order, so
 * index i means the same file in the offer, the stored sources, the manifests and the serving
 * list. Manifests are stored first, then the record, then the state. The serving list is set last,
 * so lanes are answered Busy until everything is stored. The first error ends the work.
 */
#include "kivo-core/engine/send/prepare.hpp"

#include <chrono>
#include <deque>
#include <system_error>

#include "kivo-core/engine/send/names.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-proto/peer/limits.hpp"

namespace kivo::engine::send {

using boost::asio::awaitable;

TransferError source_error(IoError e) {
  if (e.kind == IoKind::NotFound || e.kind == IoKind::UnexpectedEof) return TransferError::source_changed();
  return TransferError::source_unavailable(std::move(e));
}

std::filesystem::path absolute_path(const std::filesystem::path& p) {
  if (p.empty()) return p;
  std::error_code ec;
  auto out = std::filesystem::absolute(p, ec);
  return ec ? p : out;
}

namespace {

// Threads of the blocking pool hashing one large source.
constexpr std::size_t kHashWays = 8;
// Sources hashed at once (ahead of the one being recorded): many small files are not
// hashed one pool round trip after the other.
constexpr std::size_t kHashAhead = 8;

struct StoredManifest {
  files::ManifestRef handle;
};

}  // namespace

awaitable<TransferResult<Prepared>> prepare(std::shared_ptr<Inner> engine, std::shared_ptr<OutgoingTransfer> transfer,
                                            Start::New start) {
  const auto id = transfer->id;
  std::vector<peer::FileEntry> entries;
  std::vector<store::SourceFile> sources;
  auto serving = std::make_shared<ServingList>();
  // Only indexes present in both lists are used, so names[i] below stays in range; a surplus on
  // either side is ignored.
  const auto n = std::min(start.sources.size(), start.names.size());
  std::vector<std::filesystem::path> paths;
  paths.reserve(n);
  for (std::size_t i = 0; i < n; ++i) paths.push_back(absolute_path(start.sources[i]));
  // Hashes started and not yet taken, in source order; an early return drops the rest.
  std::deque<async::Pending<IoResult<files::HashedFile>>> ahead;
  std::size_t started = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // With n = 10 the first pass starts sources 0 to 7; once source 0 is taken, the second pass
    // starts 8 and the third 9. The front of the queue is therefore the result of source i.
    for (; started < n && ahead.size() < kHashAhead; ++started) {
      // The job holds its own copy of the path, so it does not depend on this coroutine's locals
      // after an early return.
      ahead.push_back(engine->start_blocking([path = paths[started], pool = engine->executors.blocking]() {
        const files::ParallelHash parallel{pool, kHashWays};
        return files::hash_file(path, peer::kOfferLeafLog2, &parallel);
      }));
    }
    const auto& path = paths[i];
    const auto& name = start.names[i].name;
    auto hashed = co_await ahead.front().result();
    ahead.pop_front();
    // Two results are nested: a failure of the outer one is reported as a storage error, while the
    // inner one is hash_file's own and goes through source_error.
    if (!hashed) co_return std::unexpected(TransferError::storage(std::move(hashed.error())));
    if (!*hashed) co_return std::unexpected(source_error(std::move(hashed->error())));
    auto h = std::move(**hashed);

    files::ManifestRef manifest;
    // A file below two leaves has no manifest and keeps an empty handle.
    if (!h.manifest.empty()) {
      const auto index = static_cast<std::uint32_t>(i);
      auto bytes = std::move(h.manifest);
      auto store_job = [id, index, bytes = std::move(bytes)](store::TransferStore& st) -> store::StoreResult<StoredManifest> {
        if (auto w = st.save_manifest(id, index, bytes); !w) return std::unexpected(std::move(w.error()));
        auto m = st.manifest(id, index);
        if (!m) return std::unexpected(std::move(m.error()));
        return StoredManifest{std::move(*m)};
      };
      auto stored = co_await engine->store_op(std::move(store_job));
      if (!stored) co_return std::unexpected(TransferError::from_store(std::move(stored.error())));
      manifest = std::move(stored->handle);
    }

    entries.push_back(peer::FileEntry{name, h.layout.file_size(), h.root, peer::kOfferLeafLog2, h.modified_at});
    store::SourceRef ref;
    ref.path = path;
    // The name is stored only when it differs from the default derived from the path.
    if (name != offered_name(path)) ref.name = name;
    std::optional<store::FileTime> mtime;
    if (h.mtime) mtime = store::FileTime{h.mtime->seconds, h.mtime->nanos};
    sources.push_back(store::SourceFile{std::move(ref), h.layout.file_size(), mtime});
    serving->push_back(std::make_shared<OutFile>(path, h.layout.file_size(), peer::kOfferLeafLog2, h.root, std::move(manifest), name));
  }

  peer::Offer offer{id, engine->config.test.clock->unix_seconds(), std::move(entries), std::move(start.note), start.album};
  Prepared out{store::OutgoingRecord{std::move(offer), transfer->peer, std::move(sources)},
               store::OutgoingState::make(n)};
  // A pause set on the handle during hashing is picked up here, so the first stored state carries
  // it.
  out.state.paused = transfer->paused.load();

  // The job works on copies because out is still returned after the save. A failed record write
  // skips the state.
  auto save_job = [id, record = out.record, state = out.state](store::TransferStore& st) -> store::StoreResult<void> {
    if (auto w = st.save_outgoing(id, record); !w) return w;
    return st.save_outgoing_state(id, state);
  };
  if (auto saved = co_await engine->store_op(std::move(save_job)); !saved) {
    co_return std::unexpected(TransferError::from_store(std::move(saved.error())));
  }
  (void)transfer->set_files(std::move(serving));
  co_return out;
}

}  // namespace kivo::engine::send
