/*
 * Brings the leaf sets kept for each file in line with what its part file really holds.
 * `recover_files` closes the open part files, runs `recover_file` for every candidate inside one
 * blocking job, and hands the results to `Shared` only after the whole job has succeeded.
 * `recover_file` first looks for a move to the final name that had already happened, then repairs
 * the part file, then checks the doubtful leaves. A doubtful leaf that cannot be read or checked
 * stays out of `verified`.
 */
#include "kivo-core/engine/receive/recover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/files/file.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/util/private_file.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

IoResult<struct stat> file_status(const std::filesystem::path& p) {
  auto sp = files::system_path(p);
  if (!sp) return std::unexpected(sp.error());
  struct stat st{};
  if (::stat(*sp, &st) != 0) return std::unexpected(IoError::os(errno));
  return st;
}

// Takes away only this one name: when the file has a second hard link, its data stays reachable
// there. `recover_file` depends on that when both names point at one file.
IoResult<void> remove_file(const std::filesystem::path& p) {
  auto sp = files::system_path(p);
  if (!sp) return std::unexpected(sp.error());
  if (::unlink(*sp) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

// Opens without O_TRUNC, so the bytes within the new length stay; growing adds zeros and shrinking
// drops the tail. A close error is reported only when ftruncate worked, so the first error is the
// one returned.
IoResult<void> set_length(const std::filesystem::path& p, std::uint64_t size) {
  auto sp = files::system_path(p);
  if (!sp) return std::unexpected(sp.error());
  const int fd = ::open(*sp, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  IoResult<void> out;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) out = std::unexpected(IoError::os(errno));
  if (::close(fd) != 0 && out) out = std::unexpected(IoError::os(errno));
  return out;
}

// Whether the final name holds the complete file: a regular file of the offered size
// hashing to the root.
IoResult<bool> final_intact(const std::filesystem::path& final_path, const PullFile& file) {
  auto st = file_status(final_path);
  // A final name that cannot be looked up counts as not intact instead of as an error, which lets
  // `recover_file` go on with the part file.
  if (!st || !S_ISREG(st->st_mode)) return false;
  auto opened = files::File::open_read(final_path);
  if (!opened) return std::unexpected(opened.error());
  auto meta = opened->metadata();
  if (!meta) return std::unexpected(meta.error());
  // The cheap size comparison comes first, so a file of another length is turned down without
  // being hashed.
  if (static_cast<std::uint64_t>(meta->st_size) != file.layout.file_size()) return false;
  auto hashed = files::hash_file(final_path, file.layout.leaf_log2());
  if (!hashed) return std::unexpected(hashed.error());
  return hashed->layout.file_size() == file.layout.file_size() && hashed->root == file.root;
}

// The leaves of `reserved` that are not in `verified`.
IndexSet reserved_unverified(const IndexSet& verified, const IndexSet& reserved, std::uint64_t n) {
  IndexSet out;
  // Cuts each gap of `verified` with each reserved range, all half-open. With n = 10, verified
  // [0,4) and reserved [2,6), the gap [4,10) gives s = 4 and e = 6, so leaves 4 and 5 are
  // returned.
  for (const auto& [gs, ge] : verified.missing(n)) {
    for (const auto& [rs, re] : reserved.ranges()) {
      const auto s = std::max(gs, rs);
      const auto e = std::min({ge, re, n});
      if (s < e) out.insert_range(s, e);
    }
  }
  return out;
}

IndexSet joined(const IndexSet& a, const IndexSet& b) {
  IndexSet out = a;
  for (const auto& [s, e] : b.ranges()) out.insert_range(s, e);
  return out;
}

}  // namespace

IoResult<Recovered> recover_file(store::TransferStore& store, const TransferId& id, std::uint32_t index,
                                 const std::filesystem::path& save_dir, const PullFile& file, IndexSet verified,
                                 IndexSet reserved, std::optional<std::string> saving_as) {
  const std::uint64_t n = file.layout.leaf_count();
  const auto part = files::part_path(save_dir, file.name);

  // A crash during the move to the final name: the file may already lie there.
  if (saving_as) {
    const auto final_path = save_dir / *saving_as;
    // Moves `reserved` out, so it may run only once; both callers return straight after it. The
    // folder is synced before the file is reported as saved, so that the changed directory entries
    // are on disk first.
    const auto saved = [&]() -> IoResult<Recovered> {
      if (auto d = sync_dir(save_dir); !d) return std::unexpected(d.error());
      return Recovered{IndexSet::full(n), std::move(reserved), saving_as, nullptr, false};
    };
    if (!file_status(part)) {
      auto intact = final_intact(final_path, file);
      if (!intact) return std::unexpected(intact.error());
      if (*intact) return saved();
    } else {
      auto p = file_status(part);
      auto f = file_status(final_path);
      // The same device and inode under both names means the final name was linked but the part
      // name not yet removed. Dropping the part name completes the move, with no need to hash.
      if (p && f && p->st_dev == f->st_dev && p->st_ino == f->st_ino) {
        if (auto r = remove_file(part); !r) return std::unexpected(r.error());
        return saved();
      }
    }
  }

  bool part_changed = false;
  IndexSet to_check;
  auto st = file_status(part);
  if (!st) {
    // Only a part file that is really absent is made again. After any other error it may still
    // exist with its data, so recovery stops here.
    if (st.error().kind != IoKind::NotFound) return std::unexpected(st.error());
    if (auto c = files::create_part(save_dir, file.name, file.layout.file_size()); !c) return std::unexpected(c.error());
    if (auto d = sync_dir(save_dir); !d) return std::unexpected(d.error());
    // The new part file holds none of the data, so leaves recorded for the old one must not count
    // any longer.
    verified = IndexSet{};
    reserved = IndexSet{};
    part_changed = true;
  } else if (static_cast<std::uint64_t>(st->st_size) == file.layout.file_size()) {
    to_check = reserved_unverified(verified, reserved, n);
  } else {
    if (auto r = set_length(part, file.layout.file_size()); !r) return std::unexpected(r.error());
    // With the wrong length even counted leaves are in doubt, since the tail may have been cut off
    // or just filled with zeros. All recorded leaves are checked again, starting from an empty
    // `verified`.
    to_check = joined(reserved, verified);
    verified = IndexSet{};
    part_changed = true;
  }

  files::ManifestRef manifest;
  if (n >= 2) {
    auto stored = store.manifest(id, index);
    if (!stored) return std::unexpected(IoError::make(IoKind::Other, stored.error().text()));
    // A stored manifest that does not fit the layout and root is ignored, as if none were stored.
    if (*stored && files::stored_manifest_ok(file.layout, **stored, file.root)) manifest = std::move(*stored);
  }
  const auto result = [&] {
    return Recovered{std::move(verified), std::move(reserved), std::nullopt, manifest, part_changed};
  };
  // From two leaves on, single leaves cannot be checked without a manifest. The doubtful ones then
  // stay uncounted, which after a length change means that `verified` is returned empty.
  if (to_check.empty() || (n >= 2 && !manifest)) return result();

  auto opened = files::File::open_read(part);
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::uint8_t> buf;
  buf.reserve(std::size_t{1} << file.layout.leaf_log2());
  bool any = false;
  for (const auto& [s, e] : to_check.ranges()) {
    // `joined` does not cut its ranges at n, so the bound is tested here as well.
    for (std::uint64_t i = s; i < e && i < n; ++i) {
      // An unreadable leaf is skipped and stays uncounted; it does not fail the recovery of the
      // file.
      if (!files::read_leaf(*opened, file.layout, i, buf)) continue;
      auto ok = files::leaf_matches(file.layout, i, buf, manifest.get(), file.root);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) {
        verified.insert(i);
        any = true;
      }
    }
  }
  if (any) part_changed = true;
  return result();
}

awaitable<TransferResult<void>> recover_files(std::shared_ptr<Inner> engine, std::shared_ptr<Shared> shared) {
  struct Candidate {
    RecoveryStart start;
    files::ManifestRef seen;
  };
  std::vector<Candidate> candidates;
  for (auto& start : shared->recovery_starts()) candidates.push_back(Candidate{std::move(start), nullptr});
  if (candidates.empty()) co_return TransferResult<void>{};
  // Done before the job starts, because the job may remove, recreate or resize the part files.
  shared->close_all_parts();
  for (auto& c : candidates) c.seen = shared->files[c.start.index].manifest();

  using Results = std::vector<std::pair<std::uint32_t, Recovered>>;
  // `candidates` is captured by copy: the job moves the leaf sets out of its own copy, while the
  // outer one keeps `seen` for the loop after the job.
  auto job = [engine, store = engine->config.seams.store, shared, candidates]() mutable -> IoResult<Results> {
    // The folder is made again where it is gone, and must take files.
    if (auto ready = landing_check(engine->config, shared->save_dir); !ready) return std::unexpected(ready.error());
    Results out;
    for (auto& c : candidates) {
      const std::uint32_t i = c.start.index;
      auto r = recover_file(*store, shared->transfer_id, i, shared->save_dir, shared->files[i],
                            std::move(c.start.verified), std::move(c.start.reserved), std::move(c.start.saving_as));
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace_back(i, std::move(*r));
    }
    return out;
  };
  auto done = co_await engine->blocking(std::move(job));
  if (!done) co_return std::unexpected(join_error(done.error()));
  if (!*done) co_return std::unexpected(TransferError::storage(std::move(done->error())));

  // The job adds one result per candidate in the same order and gives up at the first error, so
  // position k means the same file in both lists.
  for (std::size_t k = 0; k < (*done)->size(); ++k) {
    auto& [i, rec] = (**done)[k];
    shared->recovered(i, candidates[k].seen, std::move(rec));
  }
  co_return TransferResult<void>{};
}

}  // namespace kivo::engine::receive
