#pragma once
// The one owner of a device's album book: the book behind a lock, saved whole after
// every change, usernames turned into devices through AlbumPeers, and a callback told of
// changes that peers' messages made. The engine holds it as its album hooks.
//
// Every change follows one discipline: username, lock, copy, apply, save; a failed save
// puts the copy back and answers Storage. AlbumPeers is never asked while the book's lock
// is held, and the change callback runs after it is released, under a lock of its own.
//
// The hooks save on the calling thread: the engine calls them from its session tasks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/albums/book.hpp"
#include "kivo-core/albums/file.hpp"
#include "kivo-core/albums/peers.hpp"
#include "kivo-core/engine/album_hooks.hpp"

namespace kivo::albums {

using engine::AlbumDelivery;

// One album copy of a send: a member other than this user and the addressed person.
struct AlbumTarget {
  Username user;
  DeviceKey device;
  bool operator==(const AlbumTarget&) const = default;
};

// An album after a change, with the messages for the members' devices.
struct Routed {
  Album album;
  AlbumDelivery messages;
};

class AlbumService final : public engine::AlbumHooks {
 public:
  using ChangeCallback = std::function<void(const std::vector<AlbumChange>&)>;

  // Opens the store in the directory and loads the book.
  static AlbumStoreResult<std::shared_ptr<AlbumService>> open(const std::filesystem::path& dir,
                                                              std::shared_ptr<AlbumPeers> peers);

  // Replaces the callback installed before.
  void on_change(ChangeCallback callback);

  std::optional<Album> get(const AlbumId& id) const;
  std::vector<Album> list() const;
  // A copy of the whole book.
  AlbumBook book() const;

  // Every requested user must be a connected contact (NotAllowed before the book is
  // touched).
  AlbumResult<Routed> create(std::string_view name, std::vector<Username> members);
  AlbumResult<Routed> rename(const AlbumId& id, std::string_view name);
  // Only users who are not members yet must be connected contacts.
  AlbumResult<Routed> set_members(const AlbumId& id, std::vector<Username> members);
  AlbumResult<Album> set_pinned(const AlbumId& id, bool pinned);
  AlbumResult<AlbumDelivery> leave(const AlbumId& id);
  // The members who get copies of a send to `recipient`, in member order; members
  // without a device are left out.
  AlbumResult<std::vector<AlbumTarget>> plan_send(const AlbumId& id, const Username& recipient);
  // Each message to its user's device, in order; users without one are dropped.
  AlbumDelivery route(const Messages& messages);

  std::string debug() const override { return "AlbumService"; }
  bool accepts_tag(const DeviceKey& from, const AlbumId& album) override;
  AlbumDelivery on_message(const DeviceKey& from, const AlbumMessage& message) override;
  std::vector<AlbumMessage> session_up(const DeviceKey& peer) override;

 private:
  AlbumService(AlbumStore store, std::shared_ptr<AlbumPeers> peers, AlbumBook book)
      : store_(std::move(store)), peers_(std::move(peers)), book_(std::move(book)) {}

  // The change discipline around one book operation op(book, me) -> AlbumResult<R>.
  template <class Op>
  auto change(Op&& op) -> decltype(op(std::declval<AlbumBook&>(), std::declval<const Username&>()));

  // Saves the book, which has just been changed from `before`; a failure is logged and
  // puts `before` back. Called with the book's lock held.
  bool save_or_restore(AlbumBook& before);
  void notify(const std::vector<AlbumChange>& changes);

  const AlbumStore store_;
  const std::shared_ptr<AlbumPeers> peers_;
  mutable std::mutex book_mutex_;
  AlbumBook book_;
  std::mutex callback_mutex_;
  ChangeCallback callback_;
};

}  // namespace kivo::albums
