/*
 * Derives new EngineState values and answers lookups on one; the album and hash work is left to
 * shared helpers.
 */
#include "app/engine/engine_state.hpp"

#include "app/engine/ui_mapping.hpp"

namespace kivo::ui {

// Starts from a full copy and moves in just the parts present in change, so an empty change gives
// an equal state. The source object stays as it was.
EngineState EngineState::copyWith(EngineStateChange change) const {
  EngineState next = *this;
  if (change.identity) next.identity = std::move(*change.identity);
  if (change.link) next.link = std::move(*change.link);
  if (change.contacts) next.contacts = std::move(*change.contacts);
  if (change.transfers) next.transfers = std::move(*change.transfers);
  if (change.albums) next.albums = std::move(*change.albums);
  return next;
}

std::optional<Transfer> EngineState::transfer(const QString& id) const {
  for (const auto& t : transfers)
    if (t.id == id) return t;
  return std::nullopt;
}

QList<AlbumFile> EngineState::albumFiles(const QString& albumId) const { return albumFilesOf(transfers, albumId); }

size_t qHash(const EngineState& v, size_t seed) {
  return hashing::values(seed, v.identity, v.link, v.contacts, v.transfers, v.albums, v.metered);
}

}  // namespace kivo::ui
