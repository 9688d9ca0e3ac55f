/*
 * Connects the set-up, account, recovery, device and code sheet screens to the engine.
 * SetupServices gathers the optional parts, passes on their change signals and gives fallback
 * values where a part is absent. The screen states read it, shape its data with the functions of
 * the setup namespace and run their actions as coroutines. Such an action typically sets a busy
 * flag, awaits a repository call, and then checks that its object still exists and its context is
 * shown before it touches its fields. A key problem met during a device reset waits in
 * SetupServices until the set-up screen appears and takes it.
 */
#include "app/screens/setup/setup_services.hpp"

#include <QDebug>

#include "app/engine/engine_error.hpp"
#include "app/engine/error_text.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/engine/repositories.hpp"
#include "app/state/invites.hpp"

namespace kivo::ui {

// Decides whether the result of an action may still be shown. A null or destroyed context counts
// as not shown, a quick item must be visible and in a window, and another kind of object only has
// to exist. A state therefore needs its context set before its results can appear.
bool contextShown(const QPointer<QObject>& context) {
  if (!context) return false;
  if (auto* item = qobject_cast<QQuickItem*>(context.data())) return item->window() && item->isVisible();
  return true;
}

// ---- services ----

SetupServices::SetupServices(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), table_(lookupAppLocalizations(u"en")) {
  // Each part may be absent, so a signal is passed on only for those that were given.
  if (parts_.scope) {
    connect(parts_.scope, &EngineScope::identityChanged, this, &SetupServices::identityChanged);
    connect(parts_.scope, &EngineScope::linkInfoChanged, this, &SetupServices::linkChanged);
  }
  if (parts_.recoveryNotice) {
    connect(parts_.recoveryNotice, &RecoveryNotice::changed, this, &SetupServices::recoveryNoticeChanged);
  }
  if (parts_.settings) connect(parts_.settings, &SettingsNotifier::changed, this, &SetupServices::settingsChanged);
  if (parts_.saveFolder) {
    connect(parts_.saveFolder, &ChosenSaveFolder::changed, this, &SetupServices::saveFolderChanged);
  }
  if (parts_.deviceInfo) {
    // Details already known are taken at once without a signal, since nobody can be connected
    // during construction. Otherwise they load in the background and deviceInfoChanged tells of
    // their arrival.
    if (parts_.deviceInfo->known()) {
      info_ = *parts_.deviceInfo->known();
    } else {
      (void)loadDeviceInfo(this, parts_.deviceInfo);
    }
  }
}

SetupServices::~SetupServices() = default;

// Takes guarded pointers because the services may be destroyed while the details load; the result
// is then dropped. The source must exist on entry, as it is used before the first wait.
QCoro::Task<void> SetupServices::loadDeviceInfo(QPointer<SetupServices> self, QPointer<DeviceInfoSource> source) {
  auto task = source->info();
  const DeviceInfo info = co_await task;
  if (!self) co_return;
  self->info_ = info;
  Q_EMIT self->deviceInfoChanged();
}

// Needs a scope, which it uses without a check.
const std::shared_ptr<IdentityRepository>& SetupServices::identityRepository() const {
  return parts_.scope->identityRepository();
}

QString SetupServices::username() const {
  return parts_.scope ? parts_.scope->identity().username.value_or(QString()) : QString();
}

// Without a scope there is nothing to validate with, so the default UsernameCheck comes back.
UsernameCheck SetupServices::validate(const QString& text) const {
  if (!parts_.scope) return {};
  return identityRepository()->validate(text);
}

bool SetupServices::recoveryNoticeShown() const { return parts_.recoveryNotice && parts_.recoveryNotice->present(); }

QString SetupServices::recoveryNoticeText() const {
  if (!recoveryNoticeShown()) return {};
  // The state may be dereferenced only because recoveryNoticeShown() has just confirmed that a
  // notice is present.
  return setup::recoveryNoticeLine(*table_, *parts_.recoveryNotice->state()).text;
}

int SetupServices::recoveryNoticeTone() const {
  if (!recoveryNoticeShown()) return static_cast<int>(KivoTone::Waiting);
  return static_cast<int>(setup::recoveryNoticeLine(*table_, *parts_.recoveryNotice->state()).tone);
}

void SetupServices::clearRecoveryNotice() {
  if (parts_.recoveryNotice) parts_.recoveryNotice->clear();
}

void SetupServices::setRecoveryNotice(RecoveryState state) {
  if (parts_.recoveryNotice) parts_.recoveryNotice->set(state);
}

QCoro::Task<DeviceDescriptor> SetupServices::deviceDescriptor() {
  // With no source of device details, the descriptor is built from empty ones, so registering or
  // recovering does not depend on them.
  if (!parts_.deviceInfo) co_return deviceDescriptorOf(DeviceInfo{});
  auto task = buildDeviceDescriptor(*parts_.deviceInfo);
  co_return co_await task;
}

QString SetupServices::deviceSubtitle() const {
  return setup::thisDeviceSubtitle(*table_, info_ ? info_->name : QString());
}

// Compression counts as on when there are no settings to ask.
bool SetupServices::compress() const { return parts_.settings ? parts_.settings->compress() : true; }

void SetupServices::setCompress(bool value) {
  if (parts_.settings) parts_.settings->setCompress(value);
}

bool SetupServices::serverOffline() const {
  return parts_.scope && parts_.scope->linkInfo().connection == LinkConnection::offline;
}

QString SetupServices::saveFolder() const {
  // A folder chosen in this run is shown ahead of the one the engine uses. saveFolderShort()
  // compares the two to decide whether to add the note about the next start.
  if (parts_.saveFolder && parts_.saveFolder->chosen()) return parts_.saveFolder->pathOrEmpty();
  return parts_.scope ? parts_.scope->saveDir() : QString();
}

QString SetupServices::saveFolderShort() const {
  return setup::saveFolderSubtitle(*table_, saveFolder(), parts_.scope ? parts_.scope->saveDir() : QString());
}

void SetupServices::chooseSaveFolder() { (void)chooseSaveFolderTask(); }

QCoro::Task<void> SetupServices::chooseSaveFolderTask() {
  QPointer<ChosenSaveFolder> folder = parts_.saveFolder;
  if (!folder) co_return;
  auto task = folder->choose();
  co_await task;
}

void SetupServices::resetDevice(QObject* context) { (void)resetDeviceTask(context); }

// The shared pointer keeps the repository alive while the reset runs, even if these services go
// away. A key problem is kept whether or not the context is still shown, because the set-up screen
// reports it later; an engine error is shown only while the context is.
QCoro::Task<void> SetupServices::resetDeviceTask(QPointer<QObject> context) {
  QPointer<SetupServices> self(this);
  if (!parts_.scope) co_return;
  std::shared_ptr<IdentityRepository> repository = identityRepository();
  try {
    auto task = repository->reset();
    const IdentityWipe wipe = co_await task;
    if (self && wipe.keyProblem) self->keepKeyProblem(*wipe.keyProblem);
  } catch (const EngineError& e) {
    if (self && contextShown(context)) self->showToast(errorSentence(e.message()));
  }
}

std::optional<QString> SetupServices::takeKeyProblem() {
  auto out = std::move(keyProblem_);
  // Moving out of an optional leaves it holding a value, so it has to be reset for the next call
  // to return nothing.
  keyProblem_.reset();
  return out;
}

// ---- set-up screen ----

SetUpScreenState::SetUpScreenState(QObject* parent) : QObject(parent) {}

void SetUpScreenState::setServices(SetupServices* services) {
  if (services_ == services) return;
  // Cuts every connection from the old services to this object, so they can no longer trigger it.
  if (services_) disconnect(services_, nullptr, this, nullptr);
  services_ = services;
  // The view is rebuilt before servicesChanged, so whoever handles that signal already reads the
  // new services' result.
  update();
  Q_EMIT servicesChanged();
}

void SetUpScreenState::setContext(QObject* context) {
  if (context_ == context) return;
  context_ = context;
  Q_EMIT contextChanged();
}

QString SetUpScreenState::continueLabel() const {
  return services_ ? services_->table().setUpContinue() : QStringLiteral("Continue");
}

void SetUpScreenState::update() {
  const UsernameCheck check = services_ ? services_->validate(input_) : UsernameCheck{};
  const auto next =
      services_ ? setup::setUpView(services_->table(), input_, check, fields_) : setup::SetUpView{};
  view_ = next;
  Q_EMIT changed();
}

// The taken name and error text belong to the old input and go with it. The key notice stays while
// typing, because noScreenLock and keyFailureDetail concern the device and not the name.
void SetUpScreenState::edit(const QString& text) {
  if (services_) services_->clearRecoveryNotice();
  input_ = text;
  fields_.takenName.reset();
  fields_.errorText.reset();
  update();
}

void SetUpScreenState::submit() { (void)run(false); }

void SetUpScreenState::recoverConfirmed() {
  // The screen may have gone away while the confirmation was open, in which case nothing is
  // recovered.
  if (!contextShown(context_)) return;
  (void)run(true);
}

void SetUpScreenState::appeared() {
  if (!services_) return;
  // Taking the problem also clears it, so coming back to the screen does not show it twice.
  if (auto detail = services_->takeKeyProblem()) services_->showToast(errorSentence(*detail));
}

// Registers or recovers a name. The engine error is stored in the try block and handled after it,
// so success and failure pass through the same check that the screen still exists and is shown.
QCoro::Task<void> SetUpScreenState::run(bool recovering) {
  QPointer<SetUpScreenState> self(this);
  QPointer<SetupServices> services = services_;
  if (!services) co_return;
  // Has to come before the fields are cleared below, since a recovery gets its name from
  // takenName.
  const auto name = setup::runName(services->validate(input_), fields_, recovering);
  if (!name) co_return;
  services->clearRecoveryNotice();
  // Set before the first wait: a second submit then gets no name from runName and ends at once.
  fields_.busy = true;
  fields_.takenName.reset();
  fields_.errorText.reset();
  update();

  // The repository and the desktop flag are fetched before waiting, because the services may be
  // gone when the call returns.
  std::shared_ptr<IdentityRepository> repository = services->identityRepository();
  const bool desktop = services->parts().desktop;
  std::optional<EngineError> failure;
  try {
    auto describe = services->deviceDescriptor();
    const DeviceDescriptor device = co_await describe;
    if (recovering) {
      auto task = repository->recoverUsername(*name, device);
      co_await task;
    } else {
      auto task = repository->registerUsername(*name, device);
      co_await task;
    }
  } catch (const EngineError& e) {
    failure = e;
  } catch (...) {
    // Anything other than an engine error goes on to the caller, but the screen is released from
    // busy first so that the user can try again.
    if (self && contextShown(self->context_)) {
      self->fields_.busy = false;
      self->update();
    }
    throw;
  }
  if (!self || !contextShown(self->context_)) co_return;
  if (failure) {
    // If the engine says the name is taken, that name lands in takenName, and the next update()
    // shows the error line with the recover button.
    self->fields_ = setup::afterFailure(self->fields_, *failure, *name, desktop);
  } else {
    // A successful run shows that the key could be used, so both key notices are dropped.
    self->fields_.noScreenLock = false;
    self->fields_.keyFailureDetail.reset();
  }
  self->fields_.busy = false;
  self->update();
}

// ---- account status ----

AccountStatusState::AccountStatusState(QObject* parent) : QObject(parent) {}

void AccountStatusState::setServices(SetupServices* services) {
  if (services_ == services) return;
  services_ = services;
  Q_EMIT servicesChanged();
}

void AccountStatusState::setContext(QObject* context) {
  if (context_ == context) return;
  context_ = context;
  Q_EMIT contextChanged();
}

QVariantMap AccountStatusState::view(int status, const QString& username) const {
  // Looks the table up itself, so the view works before any services are set. A status number that
  // is neither rejected nor disabled gives the pending view.
  const auto table = lookupAppLocalizations(u"en");
  const auto v = setup::accountStatusView(*table, static_cast<AccountStatus>(status), username);
  return {{QStringLiteral("title"), v.title},
          {QStringLiteral("body"), v.body},
          {QStringLiteral("checkAgain"), v.checkAgain},
          {QStringLiteral("reset"), v.reset}};
}

void AccountStatusState::checkAgain() { (void)checkAgainTask(); }

QCoro::Task<void> AccountStatusState::checkAgainTask() {
  QPointer<AccountStatusState> self(this);
  // The flag lets one check run at a time; further presses meanwhile do nothing.
  if (checking_ || !services_) co_return;
  QPointer<SetupServices> services = services_;
  checking_ = true;
  Q_EMIT checkingChanged();
  std::optional<QString> failure;
  try {
    auto task = services->identityRepository()->checkAccountStatus();
    co_await task;
  } catch (const EngineError& e) {
    failure = e.message();
  }
  if (!self || !contextShown(self->context_)) co_return;
  if (failure && services) services->showToast(errorSentence(*failure));
  self->checking_ = false;
  Q_EMIT self->checkingChanged();
}

// ---- recovery status ----

RecoveryStatusState::RecoveryStatusState(QObject* parent) : QObject(parent) {
  // Timer checks are quiet: a failed poll shows no toast, as the next one tries again.
  connect(&poll_, &QTimer::timeout, this, [this] { (void)checkTask(true); });
}

RecoveryStatusState::~RecoveryStatusState() = default;

void RecoveryStatusState::setServices(SetupServices* services) {
  if (services_ == services) return;
  services_ = services;
  // The timer and the lifecycle listener of the old services are dropped before new ones are set
  // up, and with null services both stay off.
  poll_.stop();
  lifecycle_.reset();
  if (services_) {
    poll_.start(services_->parts().recoveryPoll);
    if (services_->parts().lifecycle) {
      lifecycle_ = services_->parts().lifecycle->listen([this](LifecycleState state) {
        // Checks as soon as the app is resumed instead of waiting for the next tick of the timer.
        if (state == LifecycleState::resumed) (void)checkTask(true);
      });
    }
  }
  refreshCaption();
  Q_EMIT servicesChanged();
}

void RecoveryStatusState::setContext(QObject* context) {
  if (context_ == context) return;
  context_ = context;
  Q_EMIT contextChanged();
}

void RecoveryStatusState::setDeadline(const QDateTime& deadline) {
  if (deadline_ == deadline) return;
  deadline_ = deadline;
  refreshCaption();
  Q_EMIT deadlineChanged();
}

void RecoveryStatusState::refreshCaption() {
  const QString next =
      services_ ? setup::recoveryDaysCaption(services_->table(), services_->now(), deadline_) : QString();
  // Signals only when the text differs, so polling several times on the same day causes no
  // needless updates.
  if (next == daysCaption_) return;
  daysCaption_ = next;
  Q_EMIT daysCaptionChanged();
}

void RecoveryStatusState::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  Q_EMIT busyChanged();
}

void RecoveryStatusState::outcome(const RecoveryProgress& progress) {
  if (!services_) return;
  // Only a recovery that has ended leaves a notice; other states change nothing here.
  if (progress.state == RecoveryState::rejected || progress.state == RecoveryState::closed) {
    services_->setRecoveryNotice(progress.state);
  }
}

// Asks the engine how the recovery stands. The caption is refreshed even when the check itself is
// skipped, so the days left keep counting down with the poll.
QCoro::Task<void> RecoveryStatusState::checkTask(bool quiet) {
  QPointer<RecoveryStatusState> self(this);
  refreshCaption();
  if (busy_ || !services_) co_return;
  QPointer<SetupServices> services = services_;
  ++checks_;
  setBusy(true);
  std::optional<EngineError> failure;
  std::optional<RecoveryProgress> progress;
  try {
    auto task = services->identityRepository()->recoveryStatus();
    progress = co_await task;
  } catch (const EngineError& e) {
    failure = e;
  }
  if (!self) co_return;
  // Handled before the context check, so the notice of an ended recovery is kept even when this
  // screen is no longer shown.
  if (progress) self->outcome(*progress);
  if (!contextShown(self->context_)) co_return;
  // Having no recovery is not reported as an error, and quiet checks report none at all.
  if (failure && !quiet && failure->code() != EngineErrorCode::noRecovery && services) {
    services->showToast(errorSentence(failure->message()));
  }
  self->setBusy(false);
  self->refreshCaption();
}

void RecoveryStatusState::cancelConfirmed() { (void)cancelTask(); }

QCoro::Task<void> RecoveryStatusState::cancelTask() {
  QPointer<RecoveryStatusState> self(this);
  // Shares busy_ with checkTask(), so a cancel and a check do not overlap. The context is tested
  // here as well, since the confirmation may outlive the screen.
  if (busy_ || !services_ || !contextShown(context_)) co_return;
  QPointer<SetupServices> services = services_;
  setBusy(true);
  std::optional<EngineError> failure;
  try {
    auto task = services->identityRepository()->cancelRecovery();
    co_await task;
  } catch (const EngineError& e) {
    failure = e;
  }
  if (!self || !contextShown(self->context_)) co_return;
  if (failure && failure->code() != EngineErrorCode::noRecovery && services) {
    services->showToast(errorSentence(failure->message()));
  }
  self->setBusy(false);
}

// ---- my devices ----

MyDevicesModel::MyDevicesModel(QObject* parent) : QAbstractListModel(parent) {}

void MyDevicesModel::setServices(SetupServices* services) {
  if (services_ == services) return;
  // The old connections are cut through their stored handles, because follow() must answer only to
  // the current scope.
  disconnect(contacts_);
  disconnect(link_);
  services_ = services;
  if (services_ && services_->scope()) {
    contacts_ = connect(services_->scope(), &EngineScope::contactsChanged, this, &MyDevicesModel::follow);
  }
  if (services_) {
    link_ = connect(services_, &SetupServices::linkChanged, this, [this] {
      // The link affects only these two roles, so the rows themselves stay. An empty list is left
      // out because it has no last row to name.
      if (!rows_.isEmpty()) Q_EMIT dataChanged(index(0), index(int(rows_.size()) - 1), {OnlineRole, StatusRole});
    });
  }
  follow();
  Q_EMIT servicesChanged();
}

int MyDevicesModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant MyDevicesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const Contact& c = rows_[index.row()];
  if (role == UsernameRole) return c.username;
  const bool serverOffline = services_ && services_->serverOffline();
  // With the server offline nobody's presence is known, so every device reads as not online,
  // whatever the contact last said.
  if (role == OnlineRole) return c.online && !serverOffline;
  if (role == StatusRole && services_) return setup::deviceStatus(services_->table(), c.online, serverOffline);
  return {};
}

QHash<int, QByteArray> MyDevicesModel::roleNames() const {
  return {{UsernameRole, "username"}, {OnlineRole, "online"}, {StatusRole, "status"}};
}

// Row changes keyed by username: removed, inserted, moved and changed rows.
void MyDevicesModel::follow() {
  // Without services or a scope the target list is empty, which removes all rows.
  const QList<Contact> next = services_ && services_->scope() ? services_->scope()->contacts().myDevices()
                                                             : QList<Contact>{};
  const int before = int(rows_.size());
  // Runs from the end so that removing a row does not shift those still to be visited.
  for (int i = int(rows_.size()) - 1; i >= 0; --i) {
    const bool kept = std::any_of(next.begin(), next.end(), [&](const Contact& c) { return c.username == rows_[i].username; });
    if (kept) continue;
    beginRemoveRows({}, i, i);
    rows_.removeAt(i);
    endRemoveRows();
  }
  for (int i = 0; i < int(next.size()); ++i) {
    int at = -1;
    // Rows before i already match the target, so the search starts at i. From a, b, c to c, a, d:
    // b is removed, c moves to the front, a is in place and d is inserted at the end.
    for (int j = i; j < int(rows_.size()); ++j) {
      if (rows_[j].username == next[i].username) {
        at = j;
        break;
      }
    }
    if (at < 0) {
      beginInsertRows({}, i, i);
      rows_.insert(i, next[i]);
      endInsertRows();
      continue;
    }
    if (at != i) {
      // The row found always lies below i, so it moves up and i is a valid destination in the
      // numbering before the move.
      beginMoveRows({}, at, at, {}, i);
      rows_.move(at, i);
      endMoveRows();
    }
    if (!(rows_[i] == next[i])) {
      rows_[i] = next[i];
      Q_EMIT dataChanged(index(i), index(i));
    }
  }
  // Compares the totals only: one row removed and another inserted leave the count as it was, and
  // no signal is sent.
  if (int(rows_.size()) != before) Q_EMIT countChanged();
}

// ---- code sheet ----

InviteCodeSheetState::InviteCodeSheetState(QObject* parent) : QObject(parent) {}

InviteCodeSheetState::~InviteCodeSheetState() = default;

void InviteCodeSheetState::setServices(SetupServices* services) {
  if (services_ == services) return;
  services_ = services;
  // Has to come before the watch is reset, because the connected lambda uses the watch without
  // testing for it.
  disconnect(contacts_);
  delete invite_;
  invite_ = nullptr;
  watch_.reset();
  if (services_ && services_->scope()) {
    EngineScope* scope = services_->scope();
    invite_ = scope->codeInvite(this);
    connect(invite_, &CodeInvite::changed, this, &InviteCodeSheetState::inviteChanged);
    // Everyone in the contacts at this moment counts as known. The watch is filled before the
    // connection is made, so the first change already finds it.
    watch_.emplace(scope->contacts().contacts);
    contacts_ = connect(scope, &EngineScope::contactsChanged, this, [this, scope] {
      // The pending device is read before and after the check, so the signal goes out only when a
      // new one turns up.
      const QString before = pendingDevice();
      watch_->check(scope->contacts().contacts);
      if (pendingDevice() != before) Q_EMIT pendingDeviceChanged();
    });
  }
  Q_EMIT inviteChanged();
  Q_EMIT pendingDeviceChanged();
  Q_EMIT servicesChanged();
}

void InviteCodeSheetState::setContext(QObject* context) {
  if (context_ == context) return;
  context_ = context;
  Q_EMIT contextChanged();
}

// Loading means that neither data nor an error has arrived; without an invite it is false.
bool InviteCodeSheetState::loading() const { return invite_ && !invite_->hasData() && !invite_->hasError(); }

bool InviteCodeSheetState::loaded() const { return invite_ && invite_->hasData(); }

QString InviteCodeSheetState::failure() const {
  if (!invite_ || !invite_->hasError()) return {};
  if (auto e = invite_->engineError()) return errorSentence(e->message());
  try {
    // An error that is not an engine error has no message to show. It is thrown again so that its
    // type name can be read while it is being handled.
    std::rethrow_exception(invite_->error());
  } catch (...) {
    return currentExceptionTypeName();
  }
}

QString InviteCodeSheetState::link() const { return loaded() ? invite_->data()->shownLink() : QString(); }

QString InviteCodeSheetState::note() const {
  if (!loaded() || !services_) return {};
  // Seven days less a minute are 167 whole hours, and (167 + 23) / 24 still gives 7 days in the
  // note.
  return services_->table().inviteNote(setup::inviteDays(services_->now(), invite_->data()->expires));
}

void InviteCodeSheetState::mine() { (void)mineTask(); }

// Marks the pending device as mine. The username is copied first, so the call keeps its own value
// while it waits.
QCoro::Task<void> InviteCodeSheetState::mineTask() {
  QPointer<InviteCodeSheetState> self(this);
  const QString username = pendingDevice();
  if (busy_ || username.isEmpty() || !services_ || !services_->scope()) co_return;
  QPointer<SetupServices> services = services_;
  busy_ = true;
  Q_EMIT busyChanged();
  std::optional<QString> failure;
  try {
    auto task = services->scope()->contactsRepository()->setMyDevice(username, true);
    co_await task;
  } catch (const EngineError& e) {
    failure = e.message();
  }
  if (!self || !contextShown(self->context_)) co_return;
  // A failure is shown as a toast, and the sheet is then asked to close just as after success.
  if (failure && services) services->showToast(errorSentence(*failure));
  self->busy_ = false;
  Q_EMIT self->busyChanged();
  Q_EMIT self->closeRequested();
}

}  // namespace kivo::ui
