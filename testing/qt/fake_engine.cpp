/*
 * Plays the engine for UI tests without doing any work. Commands are written to `calls` as text
 * and answered with default values, and record() lets the test make one of them fail. Snapshots
 * are answered from a script, or left suspended until the test resolves them. Events reach
 * listeners only when the test pushes them, through slots shared between the engine and its
 * subscriptions.
 */
#include "testing/qt/fake_engine.hpp"

#include <utility>

namespace kivo::ui::fakes {

// Shares its slot with the engine, so the subscription and the engine may go in either order.
// Cancelling twice does no more than cancelling once, which lets the destructor cancel regardless.
// Dropping the listener also frees whatever its callbacks captured.
class FakeEngine::Subscription final : public EngineSubscription {
 public:
  explicit Subscription(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ~Subscription() override { cancel(); }
  void cancel() override {
    slot_->open = false;
    slot_->listener = {};
  }

 private:
  std::shared_ptr<Slot> slot_;
};

// Callers still suspended in snapshot() are resumed with a shutDown error, so none is left hanging
// when the engine goes.
FakeEngine::~FakeEngine() { failWaiting(); }

// Scripted answers, failures included, are used up in order, one for each snapshot() call. They
// serve later calls only: a call already waiting needs answerSnapshot() or failSnapshot().
void FakeEngine::scriptSnapshot(EngineSnapshot snapshot) { script_.emplace_back(std::move(snapshot)); }

void FakeEngine::scriptFailure(EngineError error) { script_.emplace_back(std::move(error)); }

// `n` counts the waiting calls from the oldest, which is 0. Answering one moves the later ones
// down: with three waiting, after answering 1 the former 2 is the new 1.
void FakeEngine::answerSnapshot(EngineSnapshot snapshot, qsizetype n) { resolve(n, std::move(snapshot)); }

void FakeEngine::failSnapshot(EngineError error, qsizetype n) { resolve(n, std::move(error)); }

void FakeEngine::failWaiting() {
  // Tests the queue afresh each time, so a snapshot asked for by a caller just resumed is failed
  // as well.
  while (!waiting_.empty())
    resolve(0, EngineError(EngineErrorCode::shutDown, QStringLiteral("the engine has shut down")));
}

void FakeEngine::resolve(qsizetype n, Answer answer) {
  Q_ASSERT(n >= 0 && n < waitingSnapshots());
  auto w = waiting_[static_cast<std::size_t>(n)];
  // The entry leaves the queue and gets its answer before the caller resumes. The caller runs
  // inside resume() and may ask for another snapshot or destroy the engine, so no member is
  // touched after that; the local pointer keeps the entry alive.
  waiting_.erase(waiting_.begin() + n);
  w->answer = std::move(answer);
  if (w->caller) w->caller.resume();
}

// Takes the next scripted answer, or queues an entry and suspends until resolve() fills it. Each
// call is counted, whichever way it is answered.
QCoro::Task<EngineSnapshot> FakeEngine::snapshot() {
  ++snapshotCalls_;
  std::optional<Answer> answer;
  if (!script_.empty()) {
    answer = std::move(script_.front());
    script_.pop_front();
  } else {
    auto w = std::make_shared<Waiting>();
    waiting_.push_back(w);
    // The awaiter gets a bare pointer; the shared pointer in this frame keeps the entry alive
    // after resolve() has taken it off the queue.
    co_await WaitFor{w.get()};
    answer = std::move(w->answer);  // the engine may be gone: only the frame is read
  }
  if (auto* e = std::get_if<EngineError>(&*answer)) throw EngineError(*e);
  co_return std::get<EngineSnapshot>(std::move(*answer));
}

std::unique_ptr<EngineSubscription> FakeEngine::events(EngineListener listener) {
  ++subscriptionsMade_;
  auto slot = std::make_shared<Slot>(Slot{std::move(listener), true});
  // Slots are never removed, only marked closed, so the open ones have to be counted by their
  // flag.
  slots_.append(slot);
  return std::make_unique<Subscription>(std::move(slot));
}

// A slot's flag is read just before its delivery, so a listener cancelled by an earlier one in the
// same push gets nothing. One that subscribes during the push gets its first event with the next.
void FakeEngine::push(const EngineEvent& event) {
  const auto open = slots_;  // a listener may subscribe or cancel meanwhile
  for (const auto& s : open)
    if (s->open && s->listener.onEvent) s->listener.onEvent(event);
}

void FakeEngine::pushError(const EngineError& error) {
  // Copied for the same reason as in push().
  const auto open = slots_;
  for (const auto& s : open)
    if (s->open && s->listener.onError) s->listener.onError(error);
}

int FakeEngine::openSubscriptions() const {
  int n = 0;
  for (const auto& s : slots_) n += s->open ? 1 : 0;
  return n;
}

// The call is noted before it can fail, so a test finds failed calls in the list too. `failNext`
// is cleared before the throw and thus fails one call only. The callers are coroutines, so the
// error reaches the UI when it awaits the task. QCoro tasks start at once, which means a call is
// recorded even if nobody awaits it.
void FakeEngine::record(QString call) {
  calls.append(std::move(call));
  if (failNext) {
    const EngineError e = *failNext;
    failNext.reset();
    throw e;
  }
}

namespace {

QString onOff(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

UsernameCheck FakeEngine::validateUsername(QString name) {
  // Appends directly instead of using record(), so a pending `failNext` is left for the next call
  // that does.
  calls.append(QStringLiteral("validateUsername ") + name);
  return UsernameCheck{};
}

QCoro::Task<Identity> FakeEngine::registerUsername(QString username, DeviceDescriptor) {
  // The device description is not recorded. The returned identity is a default one, whatever name
  // was given.
  record(QStringLiteral("registerUsername ") + username);
  co_return Identity{};
}

QCoro::Task<Identity> FakeEngine::recoverUsername(QString username, DeviceDescriptor) {
  record(QStringLiteral("recoverUsername ") + username);
  co_return Identity{};
}

QCoro::Task<RecoveryProgress> FakeEngine::recoveryStatus() {
  record(QStringLiteral("recoveryStatus"));
  co_return RecoveryProgress{};
}

QCoro::Task<RecoveryProgress> FakeEngine::cancelRecovery() {
  record(QStringLiteral("cancelRecovery"));
  co_return RecoveryProgress{};
}

QCoro::Task<Identity> FakeEngine::checkAccountStatus() {
  record(QStringLiteral("checkAccountStatus"));
  co_return Identity{};
}

QCoro::Task<IdentityWipe> FakeEngine::wipeIdentity() {
  record(QStringLiteral("wipeIdentity"));
  co_return IdentityWipe{};
}

QCoro::Task<AddContactResult> FakeEngine::addContact(QString username) {
  record(QStringLiteral("addContact ") + username);
  co_return AddContactResult{};
}

QCoro::Task<void> FakeEngine::removeContact(QString username) {
  record(QStringLiteral("removeContact ") + username);
  co_return;
}

QCoro::Task<void> FakeEngine::setMyDevice(QString username, bool myDevice) {
  // For "anna" and true this records "setMyDevice anna true". Both values are filled in with one
  // arg() call, so a "%2" inside a name is left as it is.
  record(QStringLiteral("setMyDevice %1 %2").arg(username, onOff(myDevice)));
  co_return;
}

QCoro::Task<Invite> FakeEngine::createInvite() {
  record(QStringLiteral("createInvite"));
  co_return Invite{};
}

QCoro::Task<void> FakeEngine::cancelInvite(QString identifier) {
  record(QStringLiteral("cancelInvite ") + identifier);
  co_return;
}

QCoro::Task<InvitePreview> FakeEngine::previewInvite(QString codeOrLink) {
  record(QStringLiteral("previewInvite ") + codeOrLink);
  co_return InvitePreview{};
}

QCoro::Task<Contact> FakeEngine::acceptInvite(QString codeOrLink) {
  record(QStringLiteral("acceptInvite ") + codeOrLink);
  co_return Contact{};
}

QCoro::Task<QString> FakeEngine::send(QString peer, QStringList paths, QList<std::optional<QString>>,
                                      std::optional<QString>, std::optional<QString> albumId) {
  // The two unnamed parameters are not recorded. Sending /a and /b to bruno without an album gives
  // "send bruno /a,/b " with a space at the end, which a comparison must include.
  record(QStringLiteral("send %1 %2 %3").arg(peer, paths.join(QLatin1Char(',')), albumId.value_or(QString())));
  // The number is the length of `calls` with this call included: the first call of all yields
  // "sent-1", and a send after two other calls "sent-3". Ids stay distinct as long as the test
  // does not shorten the list.
  co_return QStringLiteral("sent-") + QString::number(calls.size());
}

QCoro::Task<QString> FakeEngine::sendAgain(QString transferId) {
  record(QStringLiteral("sendAgain ") + transferId);
  // Numbered from the same list as send(), so the two do not give out the same id while the list
  // grows.
  co_return QStringLiteral("sent-") + QString::number(calls.size());
}

QCoro::Task<void> FakeEngine::accept(QString transferId) {
  // Only the request is recorded. No event follows, so a test that wants the UI to see a change
  // must push one.
  record(QStringLiteral("accept ") + transferId);
  co_return;
}

QCoro::Task<void> FakeEngine::pause(QString transferId) {
  record(QStringLiteral("pause ") + transferId);
  co_return;
}

QCoro::Task<void> FakeEngine::resume(QString transferId) {
  record(QStringLiteral("resume ") + transferId);
  co_return;
}

QCoro::Task<void> FakeEngine::cancel(QString transferId) {
  record(QStringLiteral("cancel ") + transferId);
  co_return;
}

QCoro::Task<void> FakeEngine::retry(QString transferId) {
  record(QStringLiteral("retry ") + transferId);
  co_return;
}

QCoro::Task<void> FakeEngine::pauseAll() {
  record(QStringLiteral("pauseAll"));
  co_return;
}

QCoro::Task<void> FakeEngine::resumeAll() {
  record(QStringLiteral("resumeAll"));
  co_return;
}

QCoro::Task<quint32> FakeEngine::deleteHistory(QStringList transferIds) {
  record(QStringLiteral("deleteHistory ") + transferIds.join(QLatin1Char(',')));
  // Counts the ids it was given, not transfers that exist, so an id listed twice counts twice and
  // an empty list gives 0.
  co_return static_cast<quint32>(transferIds.size());
}

QCoro::Task<TransferDetails> FakeEngine::transferDetails(QString transferId) {
  record(QStringLiteral("transferDetails ") + transferId);
  co_return TransferDetails{};
}

QCoro::Task<Album> FakeEngine::createAlbum(QString name, QStringList members) {
  // Album "Trip" with anna and bruno is recorded as "createAlbum Trip anna,bruno". The returned
  // album is a default one and carries neither the name nor the members.
  record(QStringLiteral("createAlbum %1 %2").arg(name, members.join(QLatin1Char(','))));
  co_return Album{};
}

QCoro::Task<Album> FakeEngine::renameAlbum(QString albumId, QString name) {
  record(QStringLiteral("renameAlbum %1 %2").arg(albumId, name));
  co_return Album{};
}

QCoro::Task<Album> FakeEngine::setAlbumMembers(QString albumId, QStringList members) {
  record(QStringLiteral("setAlbumMembers %1 %2").arg(albumId, members.join(QLatin1Char(','))));
  co_return Album{};
}

QCoro::Task<Album> FakeEngine::setAlbumPinned(QString albumId, bool pinned) {
  record(QStringLiteral("setAlbumPinned %1 %2").arg(albumId, onOff(pinned)));
  co_return Album{};
}

QCoro::Task<void> FakeEngine::leaveAlbum(QString albumId) {
  record(QStringLiteral("leaveAlbum ") + albumId);
  co_return;
}

QCoro::Task<GuestLink> FakeEngine::guestStart() {
  record(QStringLiteral("guestStart"));
  // Nothing is remembered, so guestStatus() answers with the same default before and after this
  // call.
  co_return GuestLink{};
}

QCoro::Task<void> FakeEngine::guestStop() {
  record(QStringLiteral("guestStop"));
  co_return;
}

QCoro::Task<GuestStatus> FakeEngine::guestStatus() {
  record(QStringLiteral("guestStatus"));
  co_return GuestStatus{};
}

QCoro::Task<void> FakeEngine::guestAllow(QString batchId) {
  record(QStringLiteral("guestAllow ") + batchId);
  co_return;
}

QCoro::Task<void> FakeEngine::guestDecline(QString batchId) {
  record(QStringLiteral("guestDecline ") + batchId);
  co_return;
}

QCoro::Task<void> FakeEngine::networkChanged() {
  record(QStringLiteral("networkChanged"));
  co_return;
}

QCoro::Task<void> FakeEngine::setMetered(bool metered) {
  record(QStringLiteral("setMetered ") + onOff(metered));
  co_return;
}

QCoro::Task<void> FakeEngine::setCompression(bool compress) {
  record(QStringLiteral("setCompression ") + onOff(compress));
  co_return;
}

QCoro::Task<void> FakeEngine::setPushToken(QString token) {
  record(QStringLiteral("setPushToken ") + token);
  co_return;
}

// Builds a snapshot for scriptSnapshot() or answerSnapshot() with just the sequence number and
// transfers set; the rest keeps its defaults.
EngineSnapshot snapshotOf(qint64 seq, QList<Transfer> transfers) {
  EngineSnapshot s;
  s.seq = seq;
  s.state.transfers = std::move(transfers);
  return s;
}

}  // namespace kivo::ui::fakes
