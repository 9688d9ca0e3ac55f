#pragma once
// An EngineBackend for the UI's tests. Snapshots answer from a script, or wait until the
// test answers them; events and stream errors are pushed by the test to every open
// subscription; every other operation records its call and answers a default value.
// Everything runs on the calling thread: an answer resumes the waiting caller inside
// answerSnapshot or failSnapshot.

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "app/engine/engine_backend.hpp"

namespace kivo::ui::fakes {

class FakeEngine : public EngineBackend {
 public:
  FakeEngine() = default;
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;
  ~FakeEngine() override;

  // The next snapshot call answers with this at once; answers queue in order.
  void scriptSnapshot(EngineSnapshot snapshot);
  void scriptFailure(EngineError error);
  // Calls that found no scripted answer wait; n is the position among those still
  // waiting, oldest first.
  qsizetype waitingSnapshots() const { return static_cast<qsizetype>(waiting_.size()); }
  void answerSnapshot(EngineSnapshot snapshot, qsizetype n = 0);
  void failSnapshot(EngineError error, qsizetype n = 0);
  // Fails every waiting call with shutDown, so that no caller is left suspended; a test
  // calls it before it ends when calls may still wait.
  void failWaiting();
  int snapshotCalls() const { return snapshotCalls_; }

  // To every open subscription, in the order of subscribing.
  void push(const EngineEvent& event);
  void pushError(const EngineError& error);
  int openSubscriptions() const;
  int subscriptionsMade() const { return subscriptionsMade_; }

  // The other operations' calls, as "name arg1 arg2", in order.
  QStringList calls;
  // When set, the next of those operations fails with it instead.
  std::optional<EngineError> failNext;

  QCoro::Task<EngineSnapshot> snapshot() override;
  std::unique_ptr<EngineSubscription> events(EngineListener listener) override;

  UsernameCheck validateUsername(QString name) override;
  QCoro::Task<Identity> registerUsername(QString username, DeviceDescriptor device) override;
  QCoro::Task<Identity> recoverUsername(QString username, DeviceDescriptor device) override;
  QCoro::Task<RecoveryProgress> recoveryStatus() override;
  QCoro::Task<RecoveryProgress> cancelRecovery() override;
  QCoro::Task<Identity> checkAccountStatus() override;
  QCoro::Task<IdentityWipe> wipeIdentity() override;
  QCoro::Task<AddContactResult> addContact(QString username) override;
  QCoro::Task<void> removeContact(QString username) override;
  QCoro::Task<void> setMyDevice(QString username, bool myDevice) override;
  QCoro::Task<Invite> createInvite() override;
  QCoro::Task<void> cancelInvite(QString identifier) override;
  QCoro::Task<InvitePreview> previewInvite(QString codeOrLink) override;
  QCoro::Task<Contact> acceptInvite(QString codeOrLink) override;
  QCoro::Task<QString> send(QString peer, QStringList paths, QList<std::optional<QString>> names,
                            std::optional<QString> note, std::optional<QString> albumId) override;
  QCoro::Task<QString> sendAgain(QString transferId) override;
  QCoro::Task<void> accept(QString transferId) override;
  QCoro::Task<void> pause(QString transferId) override;
  QCoro::Task<void> resume(QString transferId) override;
  QCoro::Task<void> cancel(QString transferId) override;
  QCoro::Task<void> retry(QString transferId) override;
  QCoro::Task<void> pauseAll() override;
  QCoro::Task<void> resumeAll() override;
  QCoro::Task<quint32> deleteHistory(QStringList transferIds) override;
  QCoro::Task<TransferDetails> transferDetails(QString transferId) override;
  QCoro::Task<Album> createAlbum(QString name, QStringList members) override;
  QCoro::Task<Album> renameAlbum(QString albumId, QString name) override;
  QCoro::Task<Album> setAlbumMembers(QString albumId, QStringList members) override;
  QCoro::Task<Album> setAlbumPinned(QString albumId, bool pinned) override;
  QCoro::Task<void> leaveAlbum(QString albumId) override;
  QCoro::Task<GuestLink> guestStart() override;
  QCoro::Task<void> guestStop() override;
  QCoro::Task<GuestStatus> guestStatus() override;
  QCoro::Task<void> guestAllow(QString batchId) override;
  QCoro::Task<void> guestDecline(QString batchId) override;
  QCoro::Task<void> networkChanged() override;
  QCoro::Task<void> setMetered(bool metered) override;
  QCoro::Task<void> setCompression(bool compress) override;
  QCoro::Task<void> setPushToken(QString token) override;

 private:
  using Answer = std::variant<EngineSnapshot, EngineError>;
  struct Waiting {
    std::optional<Answer> answer;
    std::coroutine_handle<> caller;
  };
  // Holds a plain pointer: GCC 12 can destroy a co_await operand's members twice.
  struct WaitFor {
    Waiting* waiting;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiting->caller = h; }
    void await_resume() const noexcept {}
  };
  struct Slot {
    EngineListener listener;
    bool open = true;
  };
  class Subscription;

  void resolve(qsizetype n, Answer answer);
  // Records the call; fails with failNext when it is set.
  void record(QString call);

  std::deque<Answer> script_;
  std::deque<std::shared_ptr<Waiting>> waiting_;
  QList<std::shared_ptr<Slot>> slots_;
  int snapshotCalls_ = 0;
  int subscriptionsMade_ = 0;
};

// A snapshot numbered seq of an empty state with these transfers.
EngineSnapshot snapshotOf(qint64 seq, QList<Transfer> transfers = {});

}  // namespace kivo::ui::fakes
