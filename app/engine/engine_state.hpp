#pragma once
// The UI's mirror of the core's state, the snapshot it starts from and the numbered
// events folded into it. All are immutable values with value equality; lists are
// implicitly shared, so a copy that changes one part shares the others.

#include <QList>
#include <QString>

#include <cstddef>
#include <optional>
#include <variant>

#include "app/engine/models.hpp"
#include "app/engine/transfer_list.hpp"

namespace kivo::ui {

// The parts copyWith replaces; an absent part is kept.
struct EngineStateChange {
  std::optional<Identity> identity{};
  std::optional<LinkInfo> link{};
  std::optional<ContactsState> contacts{};
  std::optional<TransferList> transfers{};
  std::optional<QList<Album>> albums{};
};

struct EngineState {
  Identity identity{};
  LinkInfo link{};
  ContactsState contacts{};
  TransferList transfers{};  // by created time, ties by id (transferOrderLess)
  QList<Album> albums{};     // in the core's order; new ones at the end
  bool metered = false;    // as of the last snapshot; no event changes it

  // The state before anything has loaded: unregistered, link not started, nothing
  // listed, not metered. Equal to a default-constructed state.
  static EngineState empty() { return {}; }

  // A new state with the given parts replaced; metered is always kept.
  EngineState copyWith(EngineStateChange change) const;

  // The first transfer with that id.
  std::optional<Transfer> transfer(const QString& id) const;
  // The album's files, one entry per sender, name and size, in file-name order.
  QList<AlbumFile> albumFiles(const QString& albumId) const;

  bool operator==(const EngineState&) const = default;
};
size_t qHash(const EngineState& v, size_t seed = 0);

struct EngineSnapshot {
  qint64 seq = 0;
  EngineState state{};

  bool operator==(const EngineSnapshot&) const = default;
};

enum class EngineNotice { contactOnline, contactOffline, keyChanged, identityInvalidated };

// The kinds of EngineEvent, each with its payload.
struct TransferUpdated {
  Transfer transfer{};
  bool operator==(const TransferUpdated&) const = default;
};
struct TransferRemoved {
  QString transferId{};
  bool operator==(const TransferRemoved&) const = default;
};
struct ContactsChanged {
  ContactsState contacts{};
  bool operator==(const ContactsChanged&) const = default;
};
struct NoticeEvent {
  EngineNotice notice = EngineNotice::contactOnline;
  std::optional<Identity> identity{};  // only with identityInvalidated, when the core sent one
  bool operator==(const NoticeEvent&) const = default;
};
struct LinkChanged {
  LinkInfo link{};
  bool operator==(const LinkChanged&) const = default;
};
struct IdentityChanged {
  Identity identity{};
  bool operator==(const IdentityChanged&) const = default;
};
struct ResyncNeeded {
  bool operator==(const ResyncNeeded&) const = default;
};
struct GuestWaiting {
  GuestOffer offer{};
  bool operator==(const GuestWaiting&) const = default;
};
struct GuestGone {
  QString batchId{};
  bool operator==(const GuestGone&) const = default;
};
struct GuestEnded {
  bool operator==(const GuestEnded&) const = default;
};
struct AlbumUpdated {
  Album album{};
  bool operator==(const AlbumUpdated&) const = default;
};
struct AlbumRemoved {
  QString albumId{};
  bool operator==(const AlbumRemoved&) const = default;
};

using EngineEventKind = std::variant<TransferUpdated, TransferRemoved, ContactsChanged, NoticeEvent, LinkChanged,
                                     IdentityChanged, ResyncNeeded, GuestWaiting, GuestGone, GuestEnded, AlbumUpdated,
                                     AlbumRemoved>;

// The guest events, which are not state: the store passes them on.
using GuestEvent = std::variant<GuestWaiting, GuestGone, GuestEnded>;

struct EngineEvent {
  qint64 seq = 0;  // the core event's sequence number
  EngineEventKind kind{};

  bool operator==(const EngineEvent&) const = default;
};

}  // namespace kivo::ui
