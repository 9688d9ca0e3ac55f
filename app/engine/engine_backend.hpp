#pragma once
// The UI's engine: one method per engine operation the UI uses. NativeEngine implements
// it over the core library; the engine store and the repositories hold only this
// interface, and tests give them a fake.
//
// Contract:
// - Threads: every method is called on the UI thread, and every task completes, and
//   every listener callback runs, on the UI thread.
// - Failures: an asynchronous operation's task throws EngineError (code, the core's
//   message, an optional retry delay) when the operation fails; nothing else is thrown
//   for a failure of the core. validateUsername and events never throw.
// - Arguments are taken by value: a task may outlive the caller's values. Any number of
//   calls may be in flight; their order is the core's.
// - Identifiers (transfer, album, guest batch, invite) are the core's texts; usernames
//   have no leading "@".

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "app/engine/engine_error.hpp"
#include "app/engine/engine_state.hpp"
#include "app/engine/models.hpp"

namespace kivo::ui {

// What a subscription to the event stream calls, on the UI thread. onEvent gets each
// event in the core's order; onError gets each stream error (a failure of the stream, or
// a record that could not be read, as EngineError internal), after which the
// subscription stays open.
struct EngineListener {
  std::function<void(const EngineEvent&)> onEvent;
  std::function<void(const EngineError&)> onError;
};

// An open subscription to the event stream. It ends at cancel() or when destroyed,
// whichever comes first; no callback runs after either returns. cancel() may be called
// more than once.
class EngineSubscription {
 public:
  virtual ~EngineSubscription() = default;
  virtual void cancel() = 0;
};

// What wipeIdentity gives: the identity after the wipe, and why the platform's device key
// is still there when deleting it failed (the wipe itself succeeded).
struct IdentityWipe {
  Identity identity;
  std::optional<QString> keyProblem;

  bool operator==(const IdentityWipe&) const = default;
};

class EngineBackend {
 public:
  virtual ~EngineBackend() = default;

  // State
  virtual QCoro::Task<EngineSnapshot> snapshot() = 0;
  // Subscribing discards what the core queued before; take a snapshot after it and
  // apply the events numbered above the snapshot's.
  virtual std::unique_ptr<EngineSubscription> events(EngineListener listener) = 0;

  // Account
  virtual UsernameCheck validateUsername(QString name) = 0;  // synchronous
  virtual QCoro::Task<Identity> registerUsername(QString username, DeviceDescriptor device) = 0;
  virtual QCoro::Task<Identity> recoverUsername(QString username, DeviceDescriptor device) = 0;
  virtual QCoro::Task<RecoveryProgress> recoveryStatus() = 0;
  virtual QCoro::Task<RecoveryProgress> cancelRecovery() = 0;
  virtual QCoro::Task<Identity> checkAccountStatus() = 0;
  // Wipes the identity, then deletes the platform's device key; a failure of that does not
  // fail the call but is kept in the answer for the caller to show. When the wipe itself
  // fails the platform is not asked.
  virtual QCoro::Task<IdentityWipe> wipeIdentity() = 0;

  // Contacts and invites
  virtual QCoro::Task<AddContactResult> addContact(QString username) = 0;
  virtual QCoro::Task<void> removeContact(QString username) = 0;
  virtual QCoro::Task<void> setMyDevice(QString username, bool myDevice) = 0;
  virtual QCoro::Task<Invite> createInvite() = 0;
  virtual QCoro::Task<void> cancelInvite(QString identifier) = 0;
  virtual QCoro::Task<InvitePreview> previewInvite(QString codeOrLink) = 0;
  virtual QCoro::Task<Contact> acceptInvite(QString codeOrLink) = 0;

  // Transfers
  // names has one entry per path: the name to send the file under, or none to keep its
  // own. Gives the new transfer's id.
  virtual QCoro::Task<QString> send(QString peer, QStringList paths, QList<std::optional<QString>> names,
                                    std::optional<QString> note, std::optional<QString> albumId) = 0;
  virtual QCoro::Task<QString> sendAgain(QString transferId) = 0;  // the new transfer's id
  virtual QCoro::Task<void> accept(QString transferId) = 0;
  virtual QCoro::Task<void> pause(QString transferId) = 0;
  virtual QCoro::Task<void> resume(QString transferId) = 0;
  virtual QCoro::Task<void> cancel(QString transferId) = 0;  // also declines an offer
  virtual QCoro::Task<void> retry(QString transferId) = 0;
  virtual QCoro::Task<void> pauseAll() = 0;
  virtual QCoro::Task<void> resumeAll() = 0;
  virtual QCoro::Task<quint32> deleteHistory(QStringList transferIds) = 0;  // how many were deleted
  virtual QCoro::Task<TransferDetails> transferDetails(QString transferId) = 0;

  // Albums
  virtual QCoro::Task<Album> createAlbum(QString name, QStringList members) = 0;
  virtual QCoro::Task<Album> renameAlbum(QString albumId, QString name) = 0;
  virtual QCoro::Task<Album> setAlbumMembers(QString albumId, QStringList members) = 0;
  virtual QCoro::Task<Album> setAlbumPinned(QString albumId, bool pinned) = 0;
  virtual QCoro::Task<void> leaveAlbum(QString albumId) = 0;

  // Guest receive
  virtual QCoro::Task<GuestLink> guestStart() = 0;
  virtual QCoro::Task<void> guestStop() = 0;
  virtual QCoro::Task<GuestStatus> guestStatus() = 0;
  virtual QCoro::Task<void> guestAllow(QString batchId) = 0;
  virtual QCoro::Task<void> guestDecline(QString batchId) = 0;

  // Device and network
  virtual QCoro::Task<void> networkChanged() = 0;
  virtual QCoro::Task<void> setMetered(bool metered) = 0;
  virtual QCoro::Task<void> setCompression(bool compress) = 0;
  // Sent for the platform "android_fcm".
  virtual QCoro::Task<void> setPushToken(QString token) = 0;
};

}  // namespace kivo::ui
