#include "kivo-core/albums/book.hpp"

#include <algorithm>
#include <set>

#include "kivo-proto/utf8.hpp"

namespace kivo::albums {

namespace {

bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

AlbumMessage sync_message(const Album& a, bool deleted) { return AlbumMessage{AlbumBook::sync_of(a, deleted)}; }

// Built in place: GCC 12 takes a moved temporary of the variant for an uninitialised sync.
void add_leave(std::vector<AlbumMessage>& out, const AlbumId& id) {
  out.emplace_back().value.emplace<peer::AlbumLeave>(peer::AlbumLeave{id});
}

bool contains(const std::vector<Username>& list, const Username& u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

Album from_sync(const peer::AlbumSync& s, bool pinned) {
  return Album{s.album, s.name, s.owner, s.members, s.created_at, s.version, pinned};
}

// A sync that this system could have sent: a name already trimmed and valid, at most 100
// members without repeats, the owner among them.
bool well_formed(const peer::AlbumSync& s) {
  auto name = checked_name(s.name);
  if (!name || *name != s.name) return false;
  if (s.members.size() > kMaxMembers) return false;
  if (std::set<Username>(s.members.begin(), s.members.end()).size() != s.members.size()) return false;
  return contains(s.members, s.owner);
}

}  // namespace

AlbumResult<std::string> checked_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto c = next_utf8(trimmed, i);
    if (!c.valid || control_char(c.value)) return std::unexpected(AlbumError::InvalidName);
    i += c.size;
    ++chars;
  }
  if (chars < 1 || chars > kMaxNameChars) return std::unexpected(AlbumError::InvalidName);
  return std::string(trimmed);
}

AlbumResult<std::vector<Username>> AlbumBook::clean_members(const Username& me, std::vector<Username> requested) {
  std::sort(requested.begin(), requested.end());
  requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
  std::erase(requested, me);
  if (requested.size() >= kMaxMembers) return std::unexpected(AlbumError::NotAllowed);
  requested.insert(requested.begin(), me);
  return requested;
}

AlbumResult<Changed> AlbumBook::create(const Username& me, std::string_view name, std::vector<Username> members,
                                       std::int64_t created_at) {
  auto checked = checked_name(name);
  if (!checked) return std::unexpected(checked.error());
  auto cleaned = clean_members(me, std::move(members));
  if (!cleaned) return std::unexpected(cleaned.error());
  auto id = AlbumId::random();
  if (!id) return std::unexpected(AlbumError::Storage);
  Album a{*id, std::move(*checked), me, std::move(*cleaned), created_at, 1, false};
  auto messages = to_members(a, me);
  albums.insert_or_assign(a.id, a);
  return Changed{std::move(a), std::move(messages)};
}

AlbumResult<Changed> AlbumBook::rename(const Username& me, const AlbumId& id, std::string_view name) {
  auto checked = checked_name(name);
  if (!checked) return std::unexpected(checked.error());
  auto it = albums.find(id);
  if (it == albums.end()) return std::unexpected(AlbumError::UnknownAlbum);
  if (it->second.owner != me) return std::unexpected(AlbumError::NotAllowed);
  it->second.name = std::move(*checked);
  ++it->second.version;
  return Changed{it->second, to_members(it->second, me)};
}

AlbumResult<Changed> AlbumBook::set_members(const Username& me, const AlbumId& id, std::vector<Username> members) {
  auto it = albums.find(id);
  if (it == albums.end()) return std::unexpected(AlbumError::UnknownAlbum);
  if (it->second.owner != me) return std::unexpected(AlbumError::NotAllowed);
  auto cleaned = clean_members(me, std::move(members));
  if (!cleaned) return std::unexpected(cleaned.error());

  Album& a = it->second;
  std::vector<Username> removed;
  for (const auto& m : a.members) {
    if (!contains(*cleaned, m)) removed.push_back(m);
  }
  a.members = std::move(*cleaned);
  ++a.version;

  auto messages = to_members(a, me);
  for (const auto& r : removed) {
    messages.emplace_back(r, sync_message(a, true));
    owed[id].push_back(r);
  }
  if (auto o = owed.find(id); o != owed.end()) {
    std::erase_if(o->second, [&](const Username& u) { return a.lists(u); });
  }
  return Changed{a, std::move(messages)};
}

AlbumResult<Album> AlbumBook::set_pinned(const AlbumId& id, bool pinned) {
  auto it = albums.find(id);
  if (it == albums.end()) return std::unexpected(AlbumError::UnknownAlbum);
  if (pinned && !it->second.pinned) {
    const auto count = std::count_if(albums.begin(), albums.end(), [](const auto& kv) { return kv.second.pinned; });
    if (static_cast<std::size_t>(count) >= kMaxPinned) return std::unexpected(AlbumError::PinLimit);
  }
  it->second.pinned = pinned;
  return it->second;
}

AlbumResult<Messages> AlbumBook::leave(const Username& me, const AlbumId& id) {
  auto it = albums.find(id);
  if (it == albums.end()) return std::unexpected(AlbumError::UnknownAlbum);
  Album a = std::move(it->second);
  albums.erase(it);

  Messages messages;
  if (a.owner != me) {
    leaving.insert_or_assign(id, a.owner);
    messages.emplace_back(a.owner, AlbumMessage{peer::AlbumLeave{id}});
    return messages;
  }
  ++a.version;
  const auto deletion = sync_message(a, true);
  for (const auto& m : a.members) {
    if (m == me) continue;
    messages.emplace_back(m, deletion);
    owed[id].push_back(m);
  }
  deleted.insert_or_assign(id, std::move(a));
  return messages;
}

Applied AlbumBook::apply_sync(const Username& me, const Username& from, const peer::AlbumSync& sync) {
  Applied out;
  if (sync.owner != from || sync.owner == me || sync.version == 0) return out;
  const AlbumId& id = sync.album;

  if (auto l = leaving.find(id); l != leaving.end() && l->second == from) {
    if (sync.deleted || !contains(sync.members, me)) leaving.erase(l);
    return out;
  }

  auto it = albums.find(id);
  if (sync.deleted) {
    if (it != albums.end() && it->second.owner == from) {
      albums.erase(it);
      out.changes.push_back({AlbumChange::Kind::Removed, id});
    }
    return out;
  }
  if (!well_formed(sync)) return out;

  const bool listed = contains(sync.members, me);
  if (it == albums.end()) {
    if (!listed) return out;
    if (albums.size() >= kMaxAlbums) {
      out.full = true;
      return out;
    }
    albums.emplace(id, from_sync(sync, false));
    out.changes.push_back({AlbumChange::Kind::Updated, id});
    return out;
  }
  Album& local = it->second;
  if (local.owner != sync.owner || local.version >= sync.version) return out;
  if (listed) {
    local = from_sync(sync, local.pinned);
    out.changes.push_back({AlbumChange::Kind::Updated, id});
  } else {
    albums.erase(it);
    out.changes.push_back({AlbumChange::Kind::Removed, id});
  }
  return out;
}

Applied AlbumBook::apply_leave(const Username& me, const Username& from, const AlbumId& id) {
  Applied out;
  if (auto it = albums.find(id); it != albums.end()) {
    Album& a = it->second;
    if (a.owner != me || from == me || !a.lists(from)) return out;
    std::erase(a.members, from);
    ++a.version;
    out.messages = to_members(a, me);
    out.messages.emplace_back(from, sync_message(a, true));
    owed[id].push_back(from);
    out.changes.push_back({AlbumChange::Kind::Updated, id});
    return out;
  }
  auto o = owed.find(id);
  auto tomb = deleted.find(id);
  if (o != owed.end() && tomb != deleted.end() && contains(o->second, from)) {
    out.messages.emplace_back(from, sync_message(tomb->second, true));
  }
  return out;
}

std::vector<AlbumMessage> AlbumBook::on_connect(const Username& me, const Username& peer) {
  std::vector<AlbumMessage> out;
  if (peer != me) {
    for (const auto& [id, a] : albums) {
      if (a.owner == me && a.lists(peer)) out.push_back(sync_message(a, false));
    }
  }

  std::vector<AlbumId> ids;
  for (const auto& [id, list] : owed) ids.push_back(id);
  for (const auto& id : ids) {
    auto o = owed.find(id);
    auto& list = o->second;
    if (list.empty()) {
      owed.erase(o);
      deleted.erase(id);
      continue;
    }
    auto who = std::find(list.begin(), list.end(), peer);
    if (who == list.end()) continue;
    const Album* a = nullptr;
    if (auto t = deleted.find(id); t != deleted.end()) {
      a = &t->second;
    } else if (auto l = albums.find(id); l != albums.end()) {
      a = &l->second;
    }
    if (!a) continue;
    out.push_back(sync_message(*a, true));
    list.erase(who);
    if (list.empty()) {
      owed.erase(o);
      deleted.erase(id);
    }
  }

  for (const auto& [id, owner] : leaving) {
    if (owner == peer) add_leave(out, id);
  }
  return out;
}

AlbumResult<std::vector<Username>> AlbumBook::fan_out(const Username& me, const AlbumId& id,
                                                      const Username& recipient) const {
  auto it = albums.find(id);
  if (it == albums.end()) return std::unexpected(AlbumError::UnknownAlbum);
  const Album& a = it->second;
  if (!a.lists(me) || !a.lists(recipient) || recipient == me) return std::unexpected(AlbumError::NotAllowed);
  std::vector<Username> out;
  for (const auto& m : a.members) {
    if (m != me && m != recipient) out.push_back(m);
  }
  return out;
}

Messages AlbumBook::to_members(const Album& album, const Username& me) {
  Messages out;
  const auto sync = sync_message(album, false);
  for (const auto& m : album.members) {
    if (m != me) out.emplace_back(m, sync);
  }
  return out;
}

peer::AlbumSync AlbumBook::sync_of(const Album& album, bool deleted) {
  return peer::AlbumSync{album.id, album.version, album.name, album.owner, album.members, album.created_at, deleted};
}

std::optional<Album> AlbumBook::get(const AlbumId& id) const {
  auto it = albums.find(id);
  if (it == albums.end()) return std::nullopt;
  return it->second;
}

std::vector<Album> AlbumBook::list() const {
  std::vector<Album> out;
  out.reserve(albums.size());
  for (const auto& [id, a] : albums) out.push_back(a);
  return out;
}

bool AlbumBook::lists_member(const AlbumId& id, const Username& u) const {
  auto it = albums.find(id);
  return it != albums.end() && it->second.lists(u);
}

}  // namespace kivo::albums
