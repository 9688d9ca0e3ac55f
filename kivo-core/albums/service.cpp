/*
 * Runs local edits and peers' messages against one book and turns the usernames it answers with
 * into device keys. Local edits go through change, which runs one operation on the book and saves
 * the result; on_message and session_up do the same steps by hand, since their book calls return
 * no error to pass on. book_mutex_ is held through the save as well, so files are written in the
 * order the changes were made.
 */
#include "kivo-core/albums/service.hpp"

#include <utility>

#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/log.hpp"

namespace kivo::albums {

namespace {

// Merges several lambdas into one callable for std::visit, which then picks the lambda by the
// message's type. A new message type without a lambda of its own fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

AlbumStoreResult<std::shared_ptr<AlbumService>> AlbumService::open(const std::filesystem::path& dir,
                                                                   std::shared_ptr<AlbumPeers> peers) {
  auto store = AlbumStore::open(dir);
  if (!store) return std::unexpected(store.error());
  auto book = store->load();
  if (!book) return std::unexpected(book.error());
  return std::shared_ptr<AlbumService>(new AlbumService(std::move(*store), std::move(peers), std::move(*book)));
}

void AlbumService::on_change(ChangeCallback callback) {
  // Holds the replaced callback until the lock is gone: it is declared outside the block, so
  // whatever the callback captured is destroyed without callback_mutex_ held.
  ChangeCallback old;
  {
    std::lock_guard lk(callback_mutex_);
    old = std::exchange(callback_, std::move(callback));
  }
}

std::optional<Album> AlbumService::get(const AlbumId& id) const {
  std::lock_guard lk(book_mutex_);
  return book_.get(id);
}

std::vector<Album> AlbumService::list() const {
  std::lock_guard lk(book_mutex_);
  return book_.list();
}

AlbumBook AlbumService::book() const {
  std::lock_guard lk(book_mutex_);
  return book_;
}

// op must return an AlbumResult, as both error returns here convert into its type. The body sits
// in this file, so the template can only be used from here.
template <class Op>
auto AlbumService::change(Op&& op) -> decltype(op(std::declval<AlbumBook&>(), std::declval<const Username&>())) {
  const auto me = peers_->me();
  if (!me) return std::unexpected(AlbumError::NotAllowed);
  std::lock_guard lk(book_mutex_);
  AlbumBook before = book_;
  auto result = op(book_, *me);
  // A refused operation returns before the save and costs no disk write. Nothing is restored,
  // which relies on the book checking everything before it changes.
  if (!result) return result;
  if (!save_or_restore(before)) return std::unexpected(AlbumError::Storage);
  return result;
}

bool AlbumService::save_or_restore(AlbumBook& before) {
  auto saved = store_.save(book_);
  if (saved) return true;
  log::warn("{}", saved.error().text());
  // Moves the copy back, so callers must not read before once this has answered false.
  book_ = std::move(before);
  return false;
}

void AlbumService::notify(const std::vector<AlbumChange>& changes) {
  std::lock_guard lk(callback_mutex_);
  // The callback runs with callback_mutex_ held, so it must not call on_change, which takes the
  // same lock. It may call get or list, because the book's lock is free by now.
  if (callback_) callback_(changes);
}

AlbumResult<Routed> AlbumService::create(std::string_view name, std::vector<Username> members) {
  const auto me = peers_->me();
  if (!me) return std::unexpected(AlbumError::NotAllowed);
  for (const auto& m : members) {
    if (m != *me && !peers_->device_of(m)) return std::unexpected(AlbumError::NotAllowed);
  }
  const std::int64_t now = system_wall_clock()->unix_seconds();
  auto changed = change([&](AlbumBook& book, const Username& u) { return book.create(u, name, members, now); });
  if (!changed) return std::unexpected(changed.error());
  return Routed{std::move(changed->album), route(changed->messages)};
}

AlbumResult<Routed> AlbumService::rename(const AlbumId& id, std::string_view name) {
  auto changed = change([&](AlbumBook& book, const Username& u) { return book.rename(u, id, name); });
  if (!changed) return std::unexpected(changed.error());
  return Routed{std::move(changed->album), route(changed->messages)};
}

AlbumResult<Routed> AlbumService::set_members(const AlbumId& id, std::vector<Username> members) {
  const auto current = get(id);
  if (!current) return std::unexpected(AlbumError::UnknownAlbum);
  for (const auto& m : members) {
    // A member already in the album passes without a device, so the owner can edit the list while
    // that member is no longer a connected contact.
    if (!current->lists(m) && !peers_->device_of(m)) return std::unexpected(AlbumError::NotAllowed);
  }
  auto changed = change([&](AlbumBook& book, const Username& u) { return book.set_members(u, id, members); });
  if (!changed) return std::unexpected(changed.error());
  return Routed{std::move(changed->album), route(changed->messages)};
}

AlbumResult<Album> AlbumService::set_pinned(const AlbumId& id, bool pinned) {
  return change([&](AlbumBook& book, const Username&) { return book.set_pinned(id, pinned); });
}

AlbumResult<AlbumDelivery> AlbumService::leave(const AlbumId& id) {
  auto messages = change([&](AlbumBook& book, const Username& u) { return book.leave(u, id); });
  if (!messages) return std::unexpected(messages.error());
  return route(*messages);
}

AlbumResult<std::vector<AlbumTarget>> AlbumService::plan_send(const AlbumId& id, const Username& recipient) {
  const auto me = peers_->me();
  if (!me) return std::unexpected(AlbumError::NotAllowed);
  AlbumResult<std::vector<Username>> others;
  {
    std::lock_guard lk(book_mutex_);
    others = book_.fan_out(*me, id, recipient);
  }
  if (!others) return std::unexpected(others.error());
  std::vector<AlbumTarget> out;
  for (const auto& u : *others) {
    if (auto d = peers_->device_of(u)) out.push_back(AlbumTarget{u, *d});
  }
  return out;
}

AlbumDelivery AlbumService::route(const Messages& messages) {
  AlbumDelivery out;
  for (const auto& [user, message] : messages) {
    if (auto d = peers_->device_of(user)) out.emplace_back(*d, message);
  }
  return out;
}

bool AlbumService::accepts_tag(const DeviceKey& from, const AlbumId& album) {
  const auto user = peers_->username_of(from);
  if (!user) return false;
  std::lock_guard lk(book_mutex_);
  return book_.lists_member(album, *user);
}

AlbumDelivery AlbumService::on_message(const DeviceKey& from, const AlbumMessage& message) {
  const auto me = peers_->me();
  const auto sender = peers_->username_of(from);
  if (!me || !sender) return {};
  Applied applied;
  {
    std::lock_guard lk(book_mutex_);
    AlbumBook before = book_;
    applied = std::visit(Overloaded{
                             [&](const peer::AlbumSync& s) { return book_.apply_sync(*me, *sender, s); },
                             [&](const peer::AlbumLeave& l) { return book_.apply_leave(*me, *sender, l.album); },
                         },
                         message.value);
    // Comparing whole books means an ignored message causes no disk write. After a failed save the
    // changes and replies are dropped, since they describe a state the book no longer holds.
    if (book_ != before && !save_or_restore(before)) return {};
  }
  if (applied.full) {
    log::warn("an album from {} was not kept: this device keeps at most {} albums", *sender, kMaxAlbums);
  }
  if (!applied.changes.empty()) notify(applied.changes);
  return route(applied.messages);
}

std::vector<AlbumMessage> AlbumService::session_up(const DeviceKey& peer) {
  const auto me = peers_->me();
  const auto user = peers_->username_of(peer);
  if (!me || !user) return {};
  std::lock_guard lk(book_mutex_);
  AlbumBook before = book_;
  auto messages = book_.on_connect(*me, *user);
  // A failed save puts the struck deletion syncs back into owed, so they are sent again at the
  // next session. The messages go out in either case.
  if (book_ != before) (void)save_or_restore(before);
  return messages;
}

}  // namespace kivo::albums
