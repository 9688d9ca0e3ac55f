#pragma once
// The album book: every album this device knows and what keeps the members' copies in
// step. Only the owner changes an album, and every change raises its version; a member
// takes the owner's state only when it is newer. Nothing is queued: what a peer must
// still learn is derived again from the book at each session with it (on_connect).
//
// The book does no I/O and holds no lock. Every check of an operation runs before the
// book changes, so an operation that fails leaves it as it was.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/albums/album.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::albums {

// The trimmed name, or InvalidName: 1 to 40 characters of UTF-8 once white space is
// trimmed from both ends, none of them a control character.
AlbumResult<std::string> checked_name(std::string_view name);

// An album and the messages its change sends.
struct Changed {
  Album album;
  Messages messages;
};

// What applying a peer's message did.
struct Applied {
  std::vector<AlbumChange> changes;
  Messages messages;
  // A new album was not kept: the book already holds kMaxAlbums.
  bool full = false;
};

struct AlbumBook {
  std::map<AlbumId, Album> albums;                // live albums
  std::map<AlbumId, std::vector<Username>> owed;  // people still owed a deletion sync (owner only)
  std::map<AlbumId, Album> deleted;               // tombstones kept while someone is owed
  std::map<AlbumId, Username> leaving;            // albums left, with the owner told

  // `me` first, then the others sorted by bytes without repeats; NotAllowed with 100 or
  // more others.
  static AlbumResult<std::vector<Username>> clean_members(const Username& me, std::vector<Username> requested);

  AlbumResult<Changed> create(const Username& me, std::string_view name, std::vector<Username> members,
                              std::int64_t created_at);
  AlbumResult<Changed> rename(const Username& me, const AlbumId& id, std::string_view name);
  AlbumResult<Changed> set_members(const Username& me, const AlbumId& id, std::vector<Username> members);
  AlbumResult<Album> set_pinned(const AlbumId& id, bool pinned);
  // A member leaves (album_leave to the owner); the owner deletes (deletion syncs).
  AlbumResult<Messages> leave(const Username& me, const AlbumId& id);

  Applied apply_sync(const Username& me, const Username& from, const peer::AlbumSync& sync);
  Applied apply_leave(const Username& me, const Username& from, const AlbumId& id);
  // What a peer whose session came up is to receive, in order: the syncs of the albums
  // this user owns and it is in, the deletion syncs it is owed (striking it from owed),
  // and the leaves of albums it owns that this user left.
  std::vector<AlbumMessage> on_connect(const Username& me, const Username& peer);

  // The members who get album copies of a send to `recipient`: every member but `me`
  // and the recipient, in member order.
  AlbumResult<std::vector<Username>> fan_out(const Username& me, const AlbumId& id, const Username& recipient) const;

  static Messages to_members(const Album& album, const Username& me);
  static peer::AlbumSync sync_of(const Album& album, bool deleted);

  std::optional<Album> get(const AlbumId& id) const;
  std::vector<Album> list() const;
  bool lists_member(const AlbumId& id, const Username& u) const;

  bool operator==(const AlbumBook&) const = default;
};

}  // namespace kivo::albums
