#pragma once
// The engine operations screens and notifiers call, grouped by subject. Each method
// forwards to the one EngineBackend operation of the same meaning with the same
// arguments and gives its result; a failure is the operation's EngineError, not caught
// here. Only sending does more: it tells the optional send observer about the new send.
//
// Every asynchronous method holds the engine for as long as its task runs, so a task
// may outlive the repository (and the engine scope that made it).

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "app/engine/engine_backend.hpp"
#include "app/engine/models.hpp"
#include "app/engine/send_observer.hpp"

namespace kivo::ui {

class EngineStore;

class TransfersRepository {
 public:
  // observer may be null: sends are then not reported.
  TransfersRepository(std::shared_ptr<EngineBackend> engine, std::shared_ptr<SendObserver> observer);

  // Sends the files at paths to peer, within the album when one is given; names has one
  // entry per path (the name to send the file under, or none to keep its own). Once the
  // engine has given the new id, the observer's sent gets that id and the same paths.
  // Gives the new id.
  QCoro::Task<QString> send(QString peer, QStringList paths, std::optional<QString> albumId,
                            QList<std::optional<QString>> names, std::optional<QString> note);
  // Sends a finished transfer again; the observer's sentAgain gets the old and the new
  // id. Gives the new id.
  QCoro::Task<QString> sendAgain(QString transferId);
  QCoro::Task<void> accept(QString transferId);
  QCoro::Task<void> pause(QString transferId);
  QCoro::Task<void> resume(QString transferId);
  QCoro::Task<void> cancel(QString transferId);
  QCoro::Task<void> retry(QString transferId);
  QCoro::Task<void> pauseAll();
  QCoro::Task<void> resumeAll();
  // Gives the number of records deleted.
  QCoro::Task<quint32> deleteHistory(QStringList transferIds);
  QCoro::Task<TransferDetails> details(QString transferId);

 private:
  std::shared_ptr<EngineBackend> engine_;
  std::shared_ptr<SendObserver> observer_;
};

class ContactsRepository {
 public:
  explicit ContactsRepository(std::shared_ptr<EngineBackend> engine);

  QCoro::Task<AddContactResult> add(QString username);
  QCoro::Task<void> remove(QString username);
  QCoro::Task<void> setMyDevice(QString username, bool myDevice);
  QCoro::Task<Invite> createInvite();
  QCoro::Task<void> cancelInvite(QString identifier);
  QCoro::Task<InvitePreview> previewInvite(QString codeOrLink);
  QCoro::Task<Contact> acceptInvite(QString codeOrLink);

 private:
  std::shared_ptr<EngineBackend> engine_;
};

class IdentityRepository {
 public:
  explicit IdentityRepository(std::shared_ptr<EngineBackend> engine);

  // Synchronous.
  UsernameCheck validate(QString name) const;
  QCoro::Task<Identity> registerUsername(QString username, DeviceDescriptor device);
  QCoro::Task<Identity> recoverUsername(QString username, DeviceDescriptor device);
  QCoro::Task<RecoveryProgress> recoveryStatus();
  QCoro::Task<RecoveryProgress> cancelRecovery();
  QCoro::Task<Identity> checkAccountStatus();
  // Wipes the identity and deletes the platform's device key; gives the identity after.
  QCoro::Task<IdentityWipe> reset();

 private:
  std::shared_ptr<EngineBackend> engine_;
};

class AlbumsRepository {
 public:
  explicit AlbumsRepository(std::shared_ptr<EngineBackend> engine);

  QCoro::Task<Album> create(QString name, QStringList members);
  QCoro::Task<Album> rename(QString albumId, QString name);
  QCoro::Task<Album> setMembers(QString albumId, QStringList members);
  QCoro::Task<Album> setPinned(QString albumId, bool pinned);
  QCoro::Task<void> leave(QString albumId);

 private:
  std::shared_ptr<EngineBackend> engine_;
};

// Guest receive's operations, and its events: the store's guest events, passed on as
// they arrive (waiting offers, offers gone, guest receive ended).
class GuestRepository : public QObject {
  Q_OBJECT

 public:
  GuestRepository(std::shared_ptr<EngineBackend> engine, EngineStore* store, QObject* parent = nullptr);

  QCoro::Task<GuestLink> start();
  QCoro::Task<void> stop();
  QCoro::Task<GuestStatus> status();
  QCoro::Task<void> allow(QString batchId);
  QCoro::Task<void> decline(QString batchId);

 Q_SIGNALS:
  void events(const kivo::ui::GuestEvent& event);

 private:
  std::shared_ptr<EngineBackend> engine_;
};

}  // namespace kivo::ui
