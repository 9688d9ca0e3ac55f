#pragma once
// An album: a named group of people that one user owns and every member's device keeps
// a copy of; the notices and errors of album operations.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/engine/album_hooks.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/username.hpp"

namespace kivo::albums {

using engine::AlbumMessage;

// At most 100 members, the owner included.
inline constexpr std::size_t kMaxMembers = 100;
// A name has 1 to 40 characters.
inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::size_t kMaxPinned = 2;
// The live albums one device keeps: a sync that would add one more is not kept.
inline constexpr std::size_t kMaxAlbums = 1000;

struct Album {
  AlbumId id;
  std::string name;
  Username owner;
  std::vector<Username> members;  // the owner included
  std::int64_t created_at = 0;    // seconds since the Unix epoch
  std::uint64_t version = 0;      // 1 at creation, raised by every change of the owner
  bool pinned = false;            // this device's own choice, never sent

  bool lists(const Username& u) const;
  bool operator==(const Album&) const = default;
  std::string debug() const;
};

constexpr auto describe_record(std::type_identity<Album>) {
  return codec::record("Album", codec::field("id", &Album::id), codec::field("name", &Album::name),
                       codec::field("owner", &Album::owner), codec::field("members", &Album::members),
                       codec::field("created_at", &Album::created_at), codec::field("version", &Album::version),
                       codec::field_or("pinned", &Album::pinned));
}

enum class AlbumError : std::uint8_t {
  InvalidName = 0,
  UnknownAlbum = 1,
  NotAllowed = 2,
  PinLimit = 3,
  Storage = 4,
};

// "an album name has 1 to 40 characters", "unknown album", "not allowed in this album",
// "at most 2 albums can be pinned", "storage"
std::string_view to_text(AlbumError e);

template <class T>
using AlbumResult = std::expected<T, AlbumError>;

// A notice for the user interface: the album was added or replaced, or it went away.
struct AlbumChange {
  enum class Kind : std::uint8_t { Updated, Removed };
  Kind kind = Kind::Updated;
  AlbumId album;
  bool operator==(const AlbumChange&) const = default;
};

// Album messages addressed by username, in the order they are to be sent.
using Messages = std::vector<std::pair<Username, AlbumMessage>>;

}  // namespace kivo::albums
