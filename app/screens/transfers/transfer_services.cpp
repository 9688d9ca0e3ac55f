/*
 * Carries a user's action from a screen to the transfers repository and brings failures back as
 * toasts. An action method on TransferCalls copies what it needs into a closure and passes it to
 * start, which runs it detached through run and runTransferCall; run counts it for the busy flag,
 * runTransferCall turns an engine error into a toast, and start logs other standard exceptions.
 * TransferServices supplies the shared parts and counts the holders of each LiveFigures object.
 * Coroutines here can outlast the objects that began them, so they hold QPointers and test them
 * again after a wait.
 */
#include "app/screens/transfers/transfer_services.hpp"

#include <QDebug>
#include <QQuickWindow>

#include <typeinfo>
#include <utility>

#include "app/engine/error_text.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/selections.hpp"
#include "app/screens/transfers/transfer_rules.hpp"

namespace kivo::ui {

namespace transfer_services {

// Only the sign is tested here. An index past the last file, such as 5 for a transfer of 3 files,
// goes through unchanged and is left to savedPathOf, which falls back to the first saved file.
std::optional<qsizetype> indexOf(int fileIndex) {
  if (fileIndex < 0) return std::nullopt;
  return fileIndex;
}

}  // namespace transfer_services

bool isShown(const QPointer<QObject>& context) {
  // The pointer clears itself when the object is destroyed, so a closed view counts as not shown.
  // An object that is not an item counts as shown for as long as it exists.
  if (!context) return false;
  if (auto* item = qobject_cast<QQuickItem*>(context.data())) return item->window() && item->isVisible();
  return true;
}

// The call is taken by value so that it lives in this coroutine's frame: a lambda coroutine reads
// its captures from the closure, which must stay alive until the call has ended.
QCoro::Task<void> runTransferCall(QPointer<QObject> context, std::function<QCoro::Task<void>()> call,
                                  ToastSink toast) {
  std::optional<QString> message;
  try {
    auto task = call();
    co_await task;
  } catch (const EngineError& e) {
    message = e.message();
  }
  // Visibility is judged after the wait, so a view hidden while the call ran gets no toast.
  if (message && isShown(context) && toast) toast(errorSentence(*message));
}

LiveFigures::LiveFigures(TransferSelection* transfer, std::shared_ptr<TransfersRepository> repository,
                         QObject* parent)
    : QObject(parent), id_(transfer->transferId()), repository_(std::move(repository)) {
  // The selection is needed only for its id and its signal; no pointer to it is kept.
  connect(transfer, &TransferSelection::transferChanged, this, &LiveFigures::fetch);
  fetch();
}

// At most one fetch runs at a time. Changes during a fetch collapse into one flag: three of them
// lead to a single further fetch, so fetches_ goes from 1 to 2, not to 4.
void LiveFigures::fetch() {
  if (inFlight_) {
    again_ = true;
    return;
  }
  inFlight_ = true;
  again_ = false;
  ++fetches_;
  run(QPointer<LiveFigures>(this), repository_, id_);
}

// Static, with its own copies of the repository pointer and the id, so the fetch can finish after
// the LiveFigures object has been deleted.
QCoro::Task<void> LiveFigures::run(QPointer<LiveFigures> self, std::shared_ptr<TransfersRepository> repository,
                                   QString id) {
  std::optional<TransferDetails> got;
  try {
    auto task = repository->details(id);
    TransferDetails d = co_await task;
    got = d;
  } catch (const EngineError&) {
    // The last figures stay.
  }
  if (!self) co_return;
  self->inFlight_ = false;
  // A failed fetch leaves got empty, and equal figures are dropped, so watchers hear only of real
  // differences.
  if (got && got != self->figures_) {
    self->figures_ = got;
    Q_EMIT self->changed();
  }
  // Tested again because a slot connected to changed may have deleted the object.
  if (self && self->again_) self->fetch();
}

TransferServices::TransferServices(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), table_(lookupAppLocalizations(u"en")) {
  // now() calls the clock without a test, so an empty one is replaced here.
  if (!parts_.clock) parts_.clock = systemClockNow;
}

TransferServices::~TransferServices() = default;

const std::shared_ptr<TransfersRepository>& TransferServices::repository() const {
  return parts_.scope->transfersRepository();
}

std::optional<Transfer> TransferServices::transfer(const QString& id) const {
  return parts_.scope->state().transfer(id);
}

void TransferServices::setPendingSends(PendingSends* pending) {
  if (pending_ == pending) return;
  // Drops the link to the previous object, whose changes would otherwise still be announced as
  // ours.
  disconnect(pendingConnection_);
  pending_ = pending;
  if (pending) {
    pendingConnection_ = connect(pending, &PendingSends::changed, this, &TransferServices::pendingSendsChanged);
  }
  Q_EMIT pendingSendsChanged();
}

QList<PendingSend> TransferServices::pendingSends() const { return pending_ ? pending_->sends() : QList<PendingSend>{}; }

void TransferServices::setNetworkKind(NetworkKind kind) {
  if (kind == networkKind_) return;
  networkKind_ = kind;
  Q_EMIT networkKindChanged();
}

void TransferServices::openChat(const QString& username) const {
  if (parts_.openChat) parts_.openChat(username);
}

QCoro::Task<QList<PickedFile>> TransferServices::pickFiles() {
  if (!parts_.picker) co_return QList<PickedFile>{};
  auto pick = parts_.picker();
  QList<PickedFile> files = co_await pick;
  co_return QList<PickedFile>(files);
}

QCoro::Task<void> TransferServices::pickFilesInto(QString peer) {
  QPointer<TransferServices> self(this);
  auto pick = pickFiles();
  QList<PickedFile> files = co_await pick;
  // The picker may stay open longer than the services live, so self comes first in this test.
  if (!self || files.isEmpty() || !self->parts_.drafts) co_return;
  self->parts_.drafts->of(peer)->addFiles(files);
}

// The first acquire creates the object, and its constructor starts a fetch at once. With two
// holders the count is 2; the first release brings it to 1 and keeps the object, the second brings
// it to 0 and drops it.
LiveFigures* TransferServices::acquireFigures(const QString& id) {
  Held& held = figures_[id];
  if (!held.figures) held.figures = new LiveFigures(parts_.scope->transfer(id), repository(), this);
  ++held.count;
  return held.figures;
}

void TransferServices::releaseFigures(const QString& id) {
  const auto it = figures_.find(id);
  if (it == figures_.end()) return;
  if (--it->second.count > 0) return;
  // It may be telling its watchers of a change right now.
  it->second.figures->deleteLater();
  // The entry goes at once although the object is deleted later, so a new acquire of the same id
  // gets a fresh object without figures.
  figures_.erase(it);
}

ToastSink TransferServices::toastSink() {
  // The sink may be kept by a call that outlives the services; it then does nothing.
  return [self = QPointer<TransferServices>(this)](const QString& text) {
    if (self) self->showToast(text);
  };
}

TransferCalls::TransferCalls(QObject* parent) : QObject(parent) {}

void TransferCalls::setServices(TransferServices* services) {
  if (services_ == services) return;
  services_ = services;
  Q_EMIT servicesChanged();
}

// The flag tells a context never set, where the parent stands in, from one that was set and is now
// null or destroyed, where failures show no toast.
QObject* TransferCalls::context() const { return contextSet_ ? context_.data() : parent(); }

void TransferCalls::setContext(QObject* context) {
  contextSet_ = true;
  if (context_ == context) return;
  context_ = context;
  Q_EMIT contextChanged();
}

// The signal goes out only when the count leaves or reaches 0; going from 1 to 2 overlapping calls
// is silent.
void TransferCalls::setRunning(int running) {
  const bool was = busy();
  running_ = running;
  if (busy() != was) Q_EMIT busyChanged();
}

QCoro::Task<void> TransferCalls::run(std::function<QCoro::Task<void>()> call) {
  QPointer<TransferCalls> self(this);
  if (!services_) co_return;
  ToastSink toast = services_->toastSink();
  // Fixed at the start: a later setContext does not affect a call already running.
  QPointer<QObject> shownBy(context());
  setRunning(running_ + 1);
  std::exception_ptr other;
  try {
    auto task = runTransferCall(shownBy, std::move(call), std::move(toast));
    co_await task;
  } catch (...) {
    // Kept until the count is lowered, so that busy also ends after an unexpected exception, and
    // then passed on to the caller.
    other = std::current_exception();
  }
  if (self) self->setRunning(self->running_ - 1);
  if (other) std::rethrow_exception(other);
}

// The name is kept as a bare pointer until the call ends, so pass a string literal. The lambda
// captures nothing and takes its data as parameters, which are copied into the coroutine frame and
// so outlive this statement.
void TransferCalls::start(const char* what, std::function<QCoro::Task<void>()> call) {
  [](QPointer<TransferCalls> self, const char* name, std::function<QCoro::Task<void>()> c) -> QCoro::Task<void> {
    if (!self) co_return;
    try {
      auto task = self->run(std::move(c));
      co_await task;
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("Kivo: %1 failed (%2)").arg(QLatin1String(name), QLatin1String(typeid(e).name()));
    }
  }(QPointer<TransferCalls>(this), what, std::move(call));
}

// Defines an action that takes only a transfer id; the method's name also serves as its name in
// the log. The closure shares ownership of the repository, so it does not depend on the services
// staying alive.
#define KIVO_TRANSFER_CALL(method, call)                                            \
  void TransferCalls::method(const QString& id) {                                   \
    if (!services_) return;                                                         \
    start(#method, [repo = services_->repository(), id]() -> QCoro::Task<void> {    \
      auto task = repo->call(id);                                                   \
      co_await task;                                                                \
    });                                                                             \
  }
KIVO_TRANSFER_CALL(accept, accept)
KIVO_TRANSFER_CALL(pause, pause)
KIVO_TRANSFER_CALL(resume, resume)
KIVO_TRANSFER_CALL(cancel, cancel)
KIVO_TRANSFER_CALL(retry, retry)
#undef KIVO_TRANSFER_CALL

void TransferCalls::pauseAll() {
  if (!services_) return;
  start("pauseAll", [repo = services_->repository()]() -> QCoro::Task<void> {
    auto task = repo->pauseAll();
    co_await task;
  });
}

void TransferCalls::resumeAll() {
  if (!services_) return;
  start("resumeAll", [repo = services_->repository()]() -> QCoro::Task<void> {
    auto task = repo->resumeAll();
    co_await task;
  });
}

void TransferCalls::deleteHistory(const QString& id) {
  if (!services_) return;
  start("deleteHistory", [repo = services_->repository(), id]() -> QCoro::Task<void> {
    auto task = repo->deleteHistory({id});
    co_await task;
  });
}

// A path is returned only when services_ is set, which is why open, reveal and share use services_
// without testing it once they have one.
std::optional<QString> TransferCalls::savedPath(const QString& id, int fileIndex) const {
  if (!services_) return std::nullopt;
  const auto t = services_->transfer(id);
  if (!t) return std::nullopt;
  return savedPathOf(*t, transfer_services::indexOf(fileIndex));
}

void TransferCalls::open(const QString& id, int fileIndex) {
  const auto path = savedPath(id, fileIndex);
  if (!path || !services_->fileActions()) return;
  std::shared_ptr<FileActions> actions = services_->fileActions();
  // Settled before the call starts; off the desktop the file is always opened directly.
  const bool reveal = services_->desktop() && opensOnlyInFolder(*path);
  start("open", [actions, p = *path, reveal]() -> QCoro::Task<void> {
    if (reveal) {
      auto task = actions->reveal(p);
      co_await task;
    } else {
      auto task = actions->open(p);
      co_await task;
    }
  });
}

void TransferCalls::reveal(const QString& id, int fileIndex) {
  const auto path = savedPath(id, fileIndex);
  if (!path || !services_->fileActions()) return;
  std::shared_ptr<FileActions> actions = services_->fileActions();
  start("reveal", [actions, p = *path]() -> QCoro::Task<void> {
    auto task = actions->reveal(p);
    co_await task;
  });
}

void TransferCalls::share(const QString& id, int fileIndex) {
  const auto path = savedPath(id, fileIndex);
  if (!path || !services_->fileActions()) return;
  std::shared_ptr<FileActions> actions = services_->fileActions();
  start("share", [actions, p = *path]() -> QCoro::Task<void> {
    auto task = actions->share(p);
    co_await task;
  });
}

// Only the resend goes through run, so busy is on during it but not while the picker is open. A
// transfer with neither recorded sources nor a peer does nothing.
QCoro::Task<void> TransferCalls::sendAgainOrPickTask(QString id, bool openConversation) {
  QPointer<TransferCalls> self(this);
  if (!services_) co_return;
  const auto t = services_->transfer(id);
  if (!t) co_return;
  if (t->canSendAgain) {
    auto task = run([repo = services_->repository(), id]() -> QCoro::Task<void> {
      auto again = repo->sendAgain(id);
      co_await again;
    });
    co_await task;
    co_return;
  }
  if (!t->peer) co_return;
  QPointer<TransferServices> services(services_);
  services->showToast(services->table().transferPickAgain());
  if (openConversation) services->openChat(*t->peer);
  auto pick = services->pickFilesInto(*t->peer);
  co_await pick;
}

void TransferCalls::attachInto(const QString& peer) {
  if (!services_) return;
  // Holds the services rather than this object, so files picked after the view has closed still
  // reach the draft.
  [](QPointer<TransferServices> services, QString person) -> QCoro::Task<void> {
    if (!services) co_return;
    try {
      auto task = services->pickFilesInto(person);
      co_await task;
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("Kivo: picking files failed (%1)").arg(QLatin1String(typeid(e).name()));
    }
  }(QPointer<TransferServices>(services_), peer);
}

void TransferCalls::sendAgainOrPick(const QString& id, bool openConversation) {
  [](QPointer<TransferCalls> self, QString transferId, bool openChat) -> QCoro::Task<void> {
    if (!self) co_return;
    try {
      auto task = self->sendAgainOrPickTask(transferId, openChat);
      co_await task;
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("Kivo: send again failed (%1)").arg(QLatin1String(typeid(e).name()));
    }
  }(QPointer<TransferCalls>(this), id, openConversation);
}

}  // namespace kivo::ui
