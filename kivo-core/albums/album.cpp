#include "kivo-core/albums/album.hpp"

#include <algorithm>

#include "kivo-proto/codec/frame.hpp"

namespace kivo::albums {

bool Album::lists(const Username& u) const { return std::find(members.begin(), members.end(), u) != members.end(); }

std::string Album::debug() const {
  return "Album { id: " + id.debug() + ", name: " + codec::quoted(name) + ", owner: " + owner.debug() +
         ", members: " + std::to_string(members.size()) + ", version: " + std::to_string(version) +
         (pinned ? ", pinned" : "") + " }";
}

std::string_view to_text(AlbumError e) {
  switch (e) {
    case AlbumError::InvalidName:
      return "an album name has 1 to 40 characters";
    case AlbumError::UnknownAlbum:
      return "unknown album";
    case AlbumError::NotAllowed:
      return "not allowed in this album";
    case AlbumError::PinLimit:
      return "at most 2 albums can be pinned";
    case AlbumError::Storage:
      return "storage";
  }
  return "storage";
}

}  // namespace kivo::albums
