#pragma once
// The UI's copies of the core's records: immutable values that compare by every field
// (lists element by element) and hash over the same fields, so that a selection that
// yields an equal value rebuilds nothing. Times are local date-times, durations
// std::chrono durations, byte counts qint64. NativeEngine builds them; the engine store,
// the repositories and the screens only read them.
//
// The models QML reads are gadgets whose properties are constant (read only); fields of
// optional or list type are left to C++.

#include <QDateTime>
#include <QDebug>
#include <QHash>
#include <QList>
#include <QMetaEnum>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "app/engine/engine_error.hpp"

namespace kivo::ui {

namespace enums {
Q_NAMESPACE

enum class TransferDirection { outgoing, incoming };
Q_ENUM_NS(TransferDirection)

// sending, receiving, paused and held are unfinished; the others are final.
enum class TransferPhase { sending, receiving, paused, held, delivered, saved, expired, failed, cancelled };
Q_ENUM_NS(TransferPhase)

// Why a paused transfer waits; none unless the phase is paused.
enum class PauseKind { none, offline, user, peerPaused, waitingForWifi, lowStorage, error };
Q_ENUM_NS(PauseKind)

enum class TransferRoute { unknown, direct, relayed, held };
Q_ENUM_NS(TransferRoute)

enum class ContactStatus { connected, keyChanged, removed };
Q_ENUM_NS(ContactStatus)

enum class LinkConnection { notStarted, connecting, online, offline, unauthorised, replaced, stopped };
Q_ENUM_NS(LinkConnection)

enum class RelayConnection { unknown, disabled, connecting, connected, refused };
Q_ENUM_NS(RelayConnection)

enum class IdentityKind { unregistered, registered, keyInvalidated };
Q_ENUM_NS(IdentityKind)

enum class AccountStatus { unknown, pending, approved, rejected, disabled };
Q_ENUM_NS(AccountStatus)

enum class RecoveryState { pending, approved, rejected, closed };
Q_ENUM_NS(RecoveryState)

enum class UsernameProblem { length, character };
Q_ENUM_NS(UsernameProblem)

// What an invite screen shows for a failed preview or accept.
enum class InviteProblem { used, expired, own, notFound };
Q_ENUM_NS(InviteProblem)

}  // namespace enums

using enums::AccountStatus;
using enums::ContactStatus;
using enums::IdentityKind;
using enums::InviteProblem;
using enums::LinkConnection;
using enums::PauseKind;
using enums::RecoveryState;
using enums::RelayConnection;
using enums::TransferDirection;
using enums::TransferPhase;
using enums::TransferRoute;
using enums::UsernameProblem;

// The value's name ("peerPaused").
template <class E>
  requires std::is_enum_v<E>
QString enumName(E value) {
  return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value)));
}

// The value with that name, or none; names match exactly.
template <class E>
  requires std::is_enum_v<E>
std::optional<E> enumNamed(std::string_view name) {
  const auto meta = QMetaEnum::fromType<E>();
  const std::string key(name);
  bool ok = false;
  const int v = meta.keyToValue(key.c_str(), &ok);
  if (!ok) return std::nullopt;
  return static_cast<E>(v);
}

// The hash combination every model's qHash uses: each value's hash mixed into the seed
// in order; an optional hashes its presence, a list its length and its elements.
namespace hashing {

inline size_t combine(size_t seed, size_t h) {
  return seed ^ (h + size_t(0x9e3779b97f4a7c15ULL) + (seed << 6) + (seed >> 2));
}

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
size_t of(const T& v) {
  using ::qHash;
  if constexpr (std::is_same_v<T, bool>) {
    return qHash(int(v), 0);
  } else if constexpr (std::is_enum_v<T>) {
    return qHash(static_cast<std::underlying_type_t<T>>(v), 0);
  } else if constexpr (IsDuration<T>::value) {
    return qHash(static_cast<qint64>(v.count()), 0);
  } else {
    return qHash(v, 0);
  }
}

template <class T>
size_t of(const std::optional<T>& v) {
  return v ? combine(1, of(*v)) : 0;
}

template <class T>
size_t of(const QList<T>& v) {
  size_t h = static_cast<size_t>(v.size());
  for (const auto& x : v) h = combine(h, of(x));
  return h;
}

template <class... T>
size_t values(size_t seed, const T&... v) {
  ((seed = combine(seed, of(v))), ...);
  return seed;
}

}  // namespace hashing

struct TransferStatus {
  Q_GADGET
  Q_PROPERTY(kivo::ui::TransferPhase phase MEMBER phase CONSTANT)
  Q_PROPERTY(kivo::ui::PauseKind pauseKind MEMBER pauseKind CONSTANT)
  Q_PROPERTY(bool waitingForWifi MEMBER waitingForWifi CONSTANT)

 public:
  TransferPhase phase = TransferPhase::sending;
  PauseKind pauseKind = PauseKind::none;
  std::optional<QString> failureCode{};  // a peer code's name, "interrupted" or "unknown"
  std::optional<QString> failureText{};
  bool byPeer = false;
  std::optional<quint32> heldHoursLeft{};  // held: whole hours until the server deletes it
  bool waitingForWifi = false;           // the core's metered wait
  bool contactProblem = false;

  bool operator==(const TransferStatus&) const = default;
};
size_t qHash(const TransferStatus& v, size_t seed = 0);

struct TransferFile {
  Q_GADGET
  Q_PROPERTY(quint32 index MEMBER index CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(qint64 size MEMBER size CONSTANT)
  Q_PROPERTY(kivo::ui::TransferPhase phase MEMBER phase CONSTANT)
  Q_PROPERTY(qint64 bytesDone MEMBER bytesDone CONSTANT)

 public:
  quint32 index = 0;
  QString name{};
  qint64 size = 0;
  TransferPhase phase = TransferPhase::sending;
  std::optional<quint32> heldHoursLeft{};
  std::optional<QString> failureCode{};
  std::optional<QString> failureText{};
  qint64 bytesDone = 0;
  std::optional<QString> savedPath{};  // once the file is saved

  bool operator==(const TransferFile&) const = default;
};
size_t qHash(const TransferFile& v, size_t seed = 0);

struct Transfer {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id CONSTANT)
  Q_PROPERTY(kivo::ui::TransferDirection direction MEMBER direction CONSTANT)
  Q_PROPERTY(kivo::ui::TransferStatus status MEMBER status CONSTANT)
  Q_PROPERTY(kivo::ui::TransferRoute route MEMBER route CONSTANT)
  Q_PROPERTY(qint64 bytesDone MEMBER bytesDone CONSTANT)
  Q_PROPERTY(qint64 bytesTotal MEMBER bytesTotal CONSTANT)
  Q_PROPERTY(QDateTime created MEMBER created CONSTANT)
  Q_PROPERTY(QDateTime updated MEMBER updated CONSTANT)
  Q_PROPERTY(bool live MEMBER live CONSTANT)
  Q_PROPERTY(bool canSendAgain MEMBER canSendAgain CONSTANT)
  Q_PROPERTY(bool fromGuest MEMBER fromGuest CONSTANT)
  Q_PROPERTY(bool albumOnly MEMBER albumOnly CONSTANT)

 public:
  QString id{};                  // TransferId, unpadded base64url
  std::optional<QString> peer{};  // username of the other side
  TransferDirection direction = TransferDirection::outgoing;
  TransferStatus status{};
  QList<TransferFile> files{};
  std::optional<QString> note{};
  TransferRoute route = TransferRoute::unknown;
  qint64 bytesDone = 0;
  qint64 bytesTotal = 0;
  QDateTime created{};
  QDateTime updated{};
  std::optional<QDateTime> finished{};
  bool live = false;          // the running engine reports on it in this run
  bool canSendAgain = false;  // the core can send it again from its recorded sources
  bool fromGuest = false;     // received from a browser through guest receive
  std::optional<QString> albumId{};
  bool albumOnly = false;  // belongs to its album, not to the conversation with the peer

  bool operator==(const Transfer&) const = default;
};
size_t qHash(const Transfer& v, size_t seed = 0);

// What the details sheet of one transfer shows.
struct TransferDetails {
  std::optional<double> speed{};  // bytes per second
  std::optional<std::chrono::seconds> timeLeft{};
  TransferRoute route = TransferRoute::unknown;
  std::optional<qint64> bytesBeforeCompression{};
  std::optional<qint64> bytesAfterCompression{};
  std::optional<qint64> serverBytesDone{};
  std::optional<qint64> serverBytesTotal{};
  std::optional<QDateTime> heldUntil{};  // when the server deletes the held data
  qint64 partsDone = 0;
  qint64 partsTotal = 0;
  std::optional<std::chrono::milliseconds> movingTime{};  // first new byte to all bytes done

  bool operator==(const TransferDetails&) const = default;
};
size_t qHash(const TransferDetails& v, size_t seed = 0);

struct Contact {
  Q_GADGET
  Q_PROPERTY(QString username MEMBER username CONSTANT)
  Q_PROPERTY(bool online MEMBER online CONSTANT)
  Q_PROPERTY(bool myDevice MEMBER myDevice CONSTANT)
  Q_PROPERTY(kivo::ui::ContactStatus status MEMBER status CONSTANT)
  Q_PROPERTY(QDateTime since MEMBER since CONSTANT)

 public:
  QString username{};
  bool online = false;
  bool myDevice = false;
  ContactStatus status = ContactStatus::connected;
  QDateTime since{};

  bool operator==(const Contact&) const = default;
};
size_t qHash(const Contact& v, size_t seed = 0);

// Someone this user added who has not added back yet.
struct WaitingContact {
  Q_GADGET
  Q_PROPERTY(QString username MEMBER username CONSTANT)
  Q_PROPERTY(QDateTime since MEMBER since CONSTANT)

 public:
  QString username{};
  QDateTime since{};

  bool operator==(const WaitingContact&) const = default;
};
size_t qHash(const WaitingContact& v, size_t seed = 0);

struct ContactsState {
  QList<Contact> contacts{};  // in the core's order
  QList<WaitingContact> waiting{};

  // The contacts not marked as my device, in list order.
  QList<Contact> people() const;
  // The contacts marked as my device, in list order.
  QList<Contact> myDevices() const;
  // The first contact with exactly that username.
  std::optional<Contact> byUsername(const QString& username) const;

  bool operator==(const ContactsState&) const = default;
};
size_t qHash(const ContactsState& v, size_t seed = 0);

struct LinkInfo {
  Q_GADGET
  Q_PROPERTY(kivo::ui::LinkConnection connection MEMBER connection CONSTANT)
  Q_PROPERTY(kivo::ui::RelayConnection relay MEMBER relay CONSTANT)

 public:
  LinkConnection connection = LinkConnection::notStarted;
  RelayConnection relay = RelayConnection::unknown;
  std::optional<QString> relayDetail;  // the reason a refusing relay gave
  bool engineRunning = false;
  std::optional<EngineError> error{};  // why the engine last failed to start

  bool operator==(const LinkInfo&) const = default;
};
size_t qHash(const LinkInfo& v, size_t seed = 0);

// An open request of this device to take over a username.
struct PendingRecovery {
  Q_GADGET
  Q_PROPERTY(QString username MEMBER username CONSTANT)
  Q_PROPERTY(QDateTime deadline MEMBER deadline CONSTANT)

 public:
  QString username{};
  QDateTime deadline{};  // when the request lapses

  bool operator==(const PendingRecovery&) const = default;
};
size_t qHash(const PendingRecovery& v, size_t seed = 0);

struct Identity {
  Q_GADGET
  Q_PROPERTY(kivo::ui::IdentityKind kind MEMBER kind CONSTANT)
  Q_PROPERTY(kivo::ui::AccountStatus accountStatus MEMBER accountStatus CONSTANT)
  Q_PROPERTY(bool canUseApp READ canUseApp CONSTANT)

 public:
  IdentityKind kind = IdentityKind::unregistered;
  std::optional<QString> username{};  // only when registered
  AccountStatus accountStatus = AccountStatus::unknown;
  std::optional<PendingRecovery> pendingRecovery{};

  // Registered, and the account is approved or its status is not known yet.
  bool canUseApp() const;

  bool operator==(const Identity&) const = default;
};
size_t qHash(const Identity& v, size_t seed = 0);

struct RecoveryProgress {
  Q_GADGET
  Q_PROPERTY(kivo::ui::RecoveryState state MEMBER state CONSTANT)
  Q_PROPERTY(QString username MEMBER username CONSTANT)

 public:
  RecoveryState state = RecoveryState::pending;
  QString username{};  // without the leading "@"

  bool operator==(const RecoveryProgress&) const = default;
};
size_t qHash(const RecoveryProgress& v, size_t seed = 0);

struct UsernameCheck {
  Q_GADGET
  Q_PROPERTY(bool ok MEMBER ok CONSTANT)

 public:
  bool ok = false;
  std::optional<QString> normalised{};  // the name as it would be registered, when ok
  std::optional<UsernameProblem> problem{};

  bool operator==(const UsernameCheck&) const = default;
};
size_t qHash(const UsernameCheck& v, size_t seed = 0);

struct Album {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(QString owner MEMBER owner CONSTANT)
  Q_PROPERTY(QStringList members MEMBER members CONSTANT)
  Q_PROPERTY(bool pinned MEMBER pinned CONSTANT)
  Q_PROPERTY(QDateTime created MEMBER created CONSTANT)

 public:
  QString id{};  // AlbumId, unpadded base64url
  QString name{};
  QString owner{};        // username
  QStringList members{};  // usernames, in the album's order
  bool pinned = false;
  QDateTime created{};

  bool operator==(const Album&) const = default;
};
size_t qHash(const Album& v, size_t seed = 0);

struct AlbumFile {
  std::optional<QString> sender{};  // the peer of a received file; none for one this user sent
  TransferFile file{};

  bool operator==(const AlbumFile&) const = default;
};
size_t qHash(const AlbumFile& v, size_t seed = 0);

struct Invite {
  Q_GADGET
  Q_PROPERTY(QString identifier MEMBER identifier CONSTANT)
  Q_PROPERTY(QString appLink MEMBER appLink CONSTANT)
  Q_PROPERTY(QString shownLink READ shownLink CONSTANT)
  Q_PROPERTY(QDateTime expires MEMBER expires CONSTANT)

 public:
  QString identifier{};  // what cancelInvite takes
  std::optional<QString> webLink{};
  QString appLink{};  // the link in the app's own scheme
  QDateTime expires{};

  // The link screens show: the web link when there is one, else the app link.
  QString shownLink() const { return webLink.value_or(appLink); }

  bool operator==(const Invite&) const = default;
};
size_t qHash(const Invite& v, size_t seed = 0);

struct InvitePreview {
  Q_GADGET
  Q_PROPERTY(QString username MEMBER username CONSTANT)
  Q_PROPERTY(bool alreadyConnected MEMBER alreadyConnected CONSTANT)

 public:
  QString username{};  // the inviter
  bool alreadyConnected = false;

  bool operator==(const InvitePreview&) const = default;
};
size_t qHash(const InvitePreview& v, size_t seed = 0);

struct AddContactResult {
  bool connected = false;  // a contact now; false while the request waits for them to add back

  bool operator==(const AddContactResult&) const = default;
};
size_t qHash(const AddContactResult& v, size_t seed = 0);

// The open guest receive link. The address carries the page's key: the text form and
// the debug stream never show it.
struct GuestLink {
  QString address{};
  std::chrono::seconds lifetime{0};

  // "GuestLink(<hidden>, 300s)"
  QString toString() const;

  bool operator==(const GuestLink&) const = default;
};
size_t qHash(const GuestLink& v, size_t seed = 0);
QDebug operator<<(QDebug d, const GuestLink& v);

struct GuestFile {
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(qint64 size MEMBER size CONSTANT)

 public:
  QString name{};
  qint64 size = 0;

  bool operator==(const GuestFile&) const = default;
};
size_t qHash(const GuestFile& v, size_t seed = 0);

// A browser's batch waiting for the user's answer.
struct GuestOffer {
  Q_GADGET
  Q_PROPERTY(QString batchId MEMBER batchId CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(QString address MEMBER address CONSTANT)
  Q_PROPERTY(qint64 totalBytes MEMBER totalBytes CONSTANT)

 public:
  QString batchId{};
  QString name{};     // what the browser calls itself
  QString address{};  // the browser's IP address
  QList<GuestFile> files{};
  qint64 totalBytes = 0;

  bool operator==(const GuestOffer&) const = default;
};
size_t qHash(const GuestOffer& v, size_t seed = 0);

struct GuestStatus {
  std::optional<GuestLink> link{};  // none while guest receive is off
  QList<GuestOffer> offers{};

  bool operator==(const GuestStatus&) const = default;
};
size_t qHash(const GuestStatus& v, size_t seed = 0);

struct TransferCounts {
  QStringList moving{};  // ids of the moving transfers, in list order
  int waiting = 0;     // unfinished transfers that are not moving
  int finished = 0;    // finished transfers

  // One walk over the list.
  static TransferCounts of(const QList<Transfer>& transfers);

  bool operator==(const TransferCounts&) const = default;
};
size_t qHash(const TransferCounts& v, size_t seed = 0);

// This machine as registration and recovery describe it to the core.
struct DeviceDescriptor {
  QString platform{};  // "other" when not known
  QString stableId{};  // empty when not known
  QString model{};
  QString osVersion{};
  QString name{};

  bool operator==(const DeviceDescriptor&) const = default;
};
size_t qHash(const DeviceDescriptor& v, size_t seed = 0);

}  // namespace kivo::ui
