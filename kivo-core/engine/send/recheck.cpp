/*
 * Decides whether a source still holds the offered content, trying cheap tests before reading the
 * file. check_source compares type and size, then the stored manifest and the modification time,
 * and answers Unchanged without hashing when all agree. Otherwise rehash reads the whole file, and
 * its root decides between Changed and Refreshed. Failures that do not show a change come back as
 * Unavailable.
 */
#include "kivo-core/engine/send/recheck.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kivo-core/files/file.hpp"
#include "kivo-core/files/source.hpp"

namespace kivo::engine::send {

namespace {

std::optional<store::FileTime> time_of(const struct stat& st) {
  const struct timespec t = st.st_mtim;
  if (t.tv_nsec < 0 || static_cast<std::uint64_t>(t.tv_nsec) > UINT32_MAX) return std::nullopt;
  return store::FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

Checked rehash(store::TransferStore& store, const TransferId& id, std::uint32_t index, const peer::FileEntry& entry,
               const std::filesystem::path& path, std::uint64_t seen_size) {
  // The entry's own leaf size is used, since a root built from other leaves could not be compared
  // with the offered one.
  auto hashed = files::hash_file(path, entry.leaf_log2);
  if (!hashed) {
    const auto kind = hashed.error().kind;
    if (kind == IoKind::NotFound || kind == IoKind::UnexpectedEof) return {Checked::Changed{}};
    return {Checked::Unavailable{}};
  }
  // Comparing with the size stat reported also catches a file that grew or shrank between that
  // call and the hashing.
  if (!(hashed->root == entry.root) || hashed->layout.file_size() != seen_size) return {Checked::Changed{}};
  std::optional<store::FileTime> mtime;
  if (hashed->mtime) mtime = store::FileTime{hashed->mtime->seconds, hashed->mtime->nanos};
  files::ManifestRef manifest;
  if (!hashed->manifest.empty()) {
    if (!store.save_manifest(id, index, hashed->manifest)) return {Checked::Unavailable{}};
    auto stored = store.manifest(id, index);
    if (!stored) return {Checked::Unavailable{}};
    manifest = std::move(*stored);
  }
  return {Checked::Refreshed{mtime, std::move(manifest)}};
}

}  // namespace

Checked check_source(store::TransferStore& store, const TransferId& id, std::uint32_t index,
                     const peer::FileEntry& entry, const LeafLayout& layout,
                     const std::optional<store::SourceFile>& source) {
  if (!source) return {Checked::Changed{}};
  if (!source->reference.path) return {Checked::Unavailable{}};
  const auto& path = *source->reference.path;
  auto sp = files::system_path(path);
  if (!sp) return {Checked::Unavailable{}};
  struct stat st{};
  if (::stat(*sp, &st) != 0) {
    if (IoError::os(errno).kind == IoKind::NotFound) return {Checked::Changed{}};
    return {Checked::Unavailable{}};
  }
  if (!S_ISREG(st.st_mode)) return {Checked::Changed{}};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != entry.size) return {Checked::Changed{}};

  files::ManifestRef manifest;
  bool manifest_ok = true;
  if (layout.leaf_count() >= 2) {
    auto stored = store.manifest(id, index);
    if (!stored) return {Checked::Unavailable{}};
    // A missing or mismatching manifest is no failure here: it leads to the rehash, which stores a
    // new one.
    manifest_ok = *stored && files::stored_manifest_ok(layout, **stored, entry.root);
    if (manifest_ok) manifest = std::move(*stored);
  }
  // A file touched one second later but otherwise identical fails this test, is rehashed to the
  // same root and comes back as Refreshed with the new time.
  if (manifest_ok && time_of(st) == source->mtime) return {Checked::Unchanged{std::move(manifest)}};
  return rehash(store, id, index, entry, path, size);
}

}  // namespace kivo::engine::send
