/*
 * Offers the UI the engine's operations, grouped by transfers, contacts, identity, albums and
 * guests. A method hands its arguments to the shared EngineBackend, awaits the task it gets and
 * returns the result unchanged, so an exception from the engine reaches whoever awaits the
 * repository. No results are cached here. send and sendAgain do more, telling an observer about
 * the new id; validate answers directly without a task; and GuestRepository also passes on the
 * store's guest events.
 */
#include "app/engine/repositories.hpp"

#include <utility>

#include "app/engine/engine_store.hpp"

namespace kivo::ui {

// Each coroutine copies the engine before its first wait, so the engine outlives the
// call even when the repository goes first. Calls are made into named tasks before they
// are awaited: GCC 12 destroys some temporaries of a co_await expression twice.

TransfersRepository::TransfersRepository(std::shared_ptr<EngineBackend> engine, std::shared_ptr<SendObserver> observer)
    : engine_(std::move(engine)), observer_(std::move(observer)) {}

// The arguments are taken by value so that they live in the coroutine's frame. A reference
// parameter could dangle once the caller has moved on while the engine is still working.
QCoro::Task<QString> TransfersRepository::send(QString peer, QStringList paths, std::optional<QString> albumId,
                                               QList<std::optional<QString>> names, std::optional<QString> note) {
  const auto engine = engine_;
  const auto observer = observer_;
  // paths is copied while the other arguments are moved, because the observer needs the list after
  // the engine has answered. Moving it here would hand the observer a moved-from list.
  auto call = engine->send(std::move(peer), paths, std::move(names), std::move(note), std::move(albumId));
  QString id = co_await call;
  // The observer may be null. It is told only once the engine has returned an id, so a send that
  // throws is not reported to it. The id is copied, since it is still to be returned, and the
  // caller gets it only after the observer's task has finished.
  if (observer) {
    auto told = observer->sent(id, std::move(paths));
    co_await told;
  }
  co_return id;
}

QCoro::Task<QString> TransfersRepository::sendAgain(QString transferId) {
  const auto engine = engine_;
  const auto observer = observer_;
  // The old id is passed as a copy because the observer gets it below, together with the id the
  // engine returns for the new attempt.
  auto call = engine->sendAgain(transferId);
  QString id = co_await call;
  if (observer) {
    auto told = observer->sentAgain(std::move(transferId), id);
    co_await told;
  }
  co_return id;
}

QCoro::Task<void> TransfersRepository::accept(QString transferId) {
  const auto engine = engine_;
  auto call = engine->accept(std::move(transferId));
  co_await call;
}

QCoro::Task<void> TransfersRepository::pause(QString transferId) {
  const auto engine = engine_;
  auto call = engine->pause(std::move(transferId));
  co_await call;
}

QCoro::Task<void> TransfersRepository::resume(QString transferId) {
  const auto engine = engine_;
  auto call = engine->resume(std::move(transferId));
  co_await call;
}

QCoro::Task<void> TransfersRepository::cancel(QString transferId) {
  const auto engine = engine_;
  auto call = engine->cancel(std::move(transferId));
  co_await call;
}

QCoro::Task<void> TransfersRepository::retry(QString transferId) {
  const auto engine = engine_;
  auto call = engine->retry(std::move(transferId));
  co_await call;
}

// A single engine call covers all transfers; there is no loop over them here, so which ones are
// affected is decided by the engine.
QCoro::Task<void> TransfersRepository::pauseAll() {
  const auto engine = engine_;
  auto call = engine->pauseAll();
  co_await call;
}

QCoro::Task<void> TransfersRepository::resumeAll() {
  const auto engine = engine_;
  auto call = engine->resumeAll();
  co_await call;
}

// The number returned is the engine's answer and is not compared with the length of the list.
QCoro::Task<quint32> TransfersRepository::deleteHistory(QStringList transferIds) {
  const auto engine = engine_;
  auto call = engine->deleteHistory(std::move(transferIds));
  co_return co_await call;
}

QCoro::Task<TransferDetails> TransfersRepository::details(QString transferId) {
  const auto engine = engine_;
  auto call = engine->transferDetails(std::move(transferId));
  co_return co_await call;
}

ContactsRepository::ContactsRepository(std::shared_ptr<EngineBackend> engine) : engine_(std::move(engine)) {}

// No contact list is changed here; the caller gets only the engine's result for this one request.
QCoro::Task<AddContactResult> ContactsRepository::add(QString username) {
  const auto engine = engine_;
  auto call = engine->addContact(std::move(username));
  co_return co_await call;
}

QCoro::Task<void> ContactsRepository::remove(QString username) {
  const auto engine = engine_;
  auto call = engine->removeContact(std::move(username));
  co_await call;
}

QCoro::Task<void> ContactsRepository::setMyDevice(QString username, bool myDevice) {
  const auto engine = engine_;
  auto call = engine->setMyDevice(std::move(username), myDevice);
  co_await call;
}

QCoro::Task<Invite> ContactsRepository::createInvite() {
  const auto engine = engine_;
  auto call = engine->createInvite();
  co_return co_await call;
}

QCoro::Task<void> ContactsRepository::cancelInvite(QString identifier) {
  const auto engine = engine_;
  auto call = engine->cancelInvite(std::move(identifier));
  co_await call;
}

// The text is handed over as typed, whether code or link. Telling the two apart is left to the
// engine, and the same goes for acceptInvite.
QCoro::Task<InvitePreview> ContactsRepository::previewInvite(QString codeOrLink) {
  const auto engine = engine_;
  auto call = engine->previewInvite(std::move(codeOrLink));
  co_return co_await call;
}

QCoro::Task<Contact> ContactsRepository::acceptInvite(QString codeOrLink) {
  const auto engine = engine_;
  auto call = engine->acceptInvite(std::move(codeOrLink));
  co_return co_await call;
}

IdentityRepository::IdentityRepository(std::shared_ptr<EngineBackend> engine) : engine_(std::move(engine)) {}

// Runs to its end within the call, so there is no wait during which the repository could go, and
// the member is used without a copy. The engine must not be null.
UsernameCheck IdentityRepository::validate(QString name) const { return engine_->validateUsername(std::move(name)); }

QCoro::Task<Identity> IdentityRepository::registerUsername(QString username, DeviceDescriptor device) {
  const auto engine = engine_;
  auto call = engine->registerUsername(std::move(username), std::move(device));
  co_return co_await call;
}

QCoro::Task<Identity> IdentityRepository::recoverUsername(QString username, DeviceDescriptor device) {
  const auto engine = engine_;
  auto call = engine->recoverUsername(std::move(username), std::move(device));
  co_return co_await call;
}

QCoro::Task<RecoveryProgress> IdentityRepository::recoveryStatus() {
  const auto engine = engine_;
  auto call = engine->recoveryStatus();
  co_return co_await call;
}

QCoro::Task<RecoveryProgress> IdentityRepository::cancelRecovery() {
  const auto engine = engine_;
  auto call = engine->cancelRecovery();
  co_return co_await call;
}

QCoro::Task<Identity> IdentityRepository::checkAccountStatus() {
  const auto engine = engine_;
  auto call = engine->checkAccountStatus();
  co_return co_await call;
}

// Known to the engine as wipeIdentity. The IdentityWipe it gives is passed back without being
// looked at, so the caller has to read it to learn how the wipe went.
QCoro::Task<IdentityWipe> IdentityRepository::reset() {
  const auto engine = engine_;
  auto call = engine->wipeIdentity();
  co_return co_await call;
}

AlbumsRepository::AlbumsRepository(std::shared_ptr<EngineBackend> engine) : engine_(std::move(engine)) {}

QCoro::Task<Album> AlbumsRepository::create(QString name, QStringList members) {
  const auto engine = engine_;
  auto call = engine->createAlbum(std::move(name), std::move(members));
  co_return co_await call;
}

QCoro::Task<Album> AlbumsRepository::rename(QString albumId, QString name) {
  const auto engine = engine_;
  auto call = engine->renameAlbum(std::move(albumId), std::move(name));
  co_return co_await call;
}

// The list is passed on whole and is not merged with the album's present members here.
QCoro::Task<Album> AlbumsRepository::setMembers(QString albumId, QStringList members) {
  const auto engine = engine_;
  auto call = engine->setAlbumMembers(std::move(albumId), std::move(members));
  co_return co_await call;
}

QCoro::Task<Album> AlbumsRepository::setPinned(QString albumId, bool pinned) {
  const auto engine = engine_;
  auto call = engine->setAlbumPinned(std::move(albumId), pinned);
  co_return co_await call;
}

QCoro::Task<void> AlbumsRepository::leave(QString albumId) {
  const auto engine = engine_;
  auto call = engine->leaveAlbum(std::move(albumId));
  co_await call;
}

GuestRepository::GuestRepository(std::shared_ptr<EngineBackend> engine, EngineStore* store, QObject* parent)
    : QObject(parent), engine_(std::move(engine)) {
  // The store is needed only for this connection and is not kept, but it must exist at this point.
  // Qt drops the connection when either object is destroyed, so neither has to outlive the other.
  connect(store, &EngineStore::guestEvent, this, &GuestRepository::events);
}

QCoro::Task<GuestLink> GuestRepository::start() {
  const auto engine = engine_;
  auto call = engine->guestStart();
  co_return co_await call;
}

QCoro::Task<void> GuestRepository::stop() {
  const auto engine = engine_;
  auto call = engine->guestStop();
  co_await call;
}

// Asks the engine anew on each call; the events passed on from the store are not gathered into a
// status here.
QCoro::Task<GuestStatus> GuestRepository::status() {
  const auto engine = engine_;
  auto call = engine->guestStatus();
  co_return co_await call;
}

// The batch id is the one a GuestOffer carries, and it names the whole offer, not a single file;
// decline takes the same id.
QCoro::Task<void> GuestRepository::allow(QString batchId) {
  const auto engine = engine_;
  auto call = engine->guestAllow(std::move(batchId));
  co_await call;
}

QCoro::Task<void> GuestRepository::decline(QString batchId) {
  const auto engine = engine_;
  auto call = engine->guestDecline(std::move(batchId));
  co_await call;
}

}  // namespace kivo::ui
