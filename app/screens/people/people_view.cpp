/*
 * Holds the state behind the people screens: the waiting contacts, the add form, the invite link
 * and the invite confirmation. Each object is given an EngineScope, reads its data or repositories
 * from there and announces changes by signals that QML binds to. The link block and the
 * confirmation derive their texts from a LoadState computed on each read. Calls to the server run
 * as coroutines that hold a QPointer to their object and a shared repository, so the object may go
 * while a call is under way.
 */
#include "app/screens/people/people_view.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/engine/engine_error.hpp"
#include "app/engine/repositories.hpp"
#include "app/l10n/formatters.hpp"

namespace kivo::ui::people {

WaitingModel::WaitingModel(QObject* parent) : KeyedRows(parent) {
  connect(this, &QAbstractItemModel::rowsInserted, this, &WaitingModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &WaitingModel::countChanged);
}

void WaitingModel::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  // Without this the old scope's contact changes would still rebuild the rows. On the first call
  // watch_ is empty and disconnecting it does nothing.
  disconnect(watch_);
  scope_ = scope;
  if (scope_) watch_ = connect(scope_, &EngineScope::contactsChanged, this, &WaitingModel::rebuild);
  // Runs for a null scope too, which empties the list, and comes before scopeChanged so that its
  // listeners find the new rows.
  rebuild();
  Q_EMIT scopeChanged();
}

void WaitingModel::rebuild() {
  QList<WaitingRow> next;
  if (scope_) {
    for (const auto& w : scope_->contacts().waiting) next.append({w.username});
  }
  setRows(next);
}

QVariant WaitingModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || role != UsernameRole) return {};
  return rows()[index.row()].key;
}

QHash<int, QByteArray> WaitingModel::roleNames() const { return {{UsernameRole, "username"}}; }

AddPerson::AddPerson(QObject* parent) : QObject(parent) {}

void AddPerson::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  scope_ = scope;
  Q_EMIT scopeChanged();
}

// Publishes the outcome and the error line together under one changed; the toast is a separate
// signal, left out when its text is empty.
void AddPerson::show(const AddShown& shown) {
  outcome_ = shown.outcome;
  errorText_ = shown.errorText;
  Q_EMIT changed();
  if (!shown.toast.isEmpty()) Q_EMIT toast(shown.toast);
}

void AddPerson::add(const QString& input) {
  if (!scope_) return;
  const auto check = scope_->identityRepository()->validate(input);
  const auto start = addStart(peopleTable(), busy_, input, check);
  switch (start.kind) {
    case AddStart::Kind::ignore:
      return;
    case AddStart::Kind::refuse:
      // The rule text appears as a failed add, though no call was made, so edited() clears it in
      // the same way.
      show({AddOutcome::Failed, start.text, {}});
      return;
    case AddStart::Kind::add:
      break;
  }
  // Set before the coroutine starts, so a second add meanwhile comes back from addStart as ignore.
  busy_ = true;
  Q_EMIT changed();
  (void)run(this, scope_->contactsRepository(), start.text);
}

// Takes its arguments by value, as they must live in the coroutine's frame after add has returned.
// self is tested again after the wait because the object may be gone by then.
QCoro::Task<void> AddPerson::run(QPointer<AddPerson> self, std::shared_ptr<ContactsRepository> contacts,
                                 QString name) {
  std::exception_ptr other;
  try {
    auto call = contacts->add(name);
    const AddContactResult result = co_await call;
    if (self) {
      Q_EMIT self->cleared();
      self->show(addSucceeded(peopleTable(), name, result));
    }
  } catch (const EngineError& e) {
    if (self) self->show(addRefused(peopleTable(), name, e));
  } catch (...) {
    // Kept rather than rethrown here, so that busy_ drops first and the form can be used again.
    other = std::current_exception();
  }
  if (self) {
    self->busy_ = false;
    Q_EMIT self->changed();
  }
  if (other) std::rethrow_exception(other);
}

void AddPerson::edited() {
  const AddOutcome next = afterEdit(outcome_);
  // Only a failed outcome changes on an edit, so typing with nothing to clear emits no signal.
  if (next == outcome_) return;
  outcome_ = next;
  Q_EMIT changed();
}

// Works apart from busy_, so a withdrawal can run beside an add. Success emits nothing here; the
// waiting rows follow the scope's contactsChanged.
void AddPerson::cancelWaiting(const QString& username) {
  if (scope_) (void)withdraw(this, scope_->contactsRepository(), username);
}

QCoro::Task<void> AddPerson::withdraw(QPointer<AddPerson> self, std::shared_ptr<ContactsRepository> contacts,
                                      QString username) {
  try {
    auto call = contacts->remove(username);
    co_await call;
  } catch (const EngineError& e) {
    if (self) Q_EMIT self->toast(failureSentence(peopleTable(), e));
  }
}

InviteLinkBlock::InviteLinkBlock(QObject* parent) : QObject(parent) {}

void InviteLinkBlock::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  disconnect(watch_);
  scope_ = scope;
  if (auto* active = invite()) watch_ = connect(active, &AsyncValue::changed, this, &InviteLinkBlock::changed);
  Q_EMIT scopeChanged();
  Q_EMIT changed();
}

void InviteLinkBlock::setClock(Clock clock) {
  clock_ = std::move(clock);
  Q_EMIT changed();
}

ActiveInvite* InviteLinkBlock::invite() const { return scope_ ? scope_->activeInvite() : nullptr; }

LoadState InviteLinkBlock::state() const {
  auto* active = invite();
  // Loading is tested before the error, so a retry shows as loading even if the earlier error is
  // still held. A missing scope, or a value with neither data nor error, also counts as loading.
  if (!active || active->loading()) return LoadState::Loading;
  if (active->hasError()) return LoadState::Failed;
  return active->hasData() ? LoadState::Loaded : LoadState::Loading;
}

QString InviteLinkBlock::link() const {
  auto* active = invite();
  return state() == LoadState::Loaded ? active->data()->shownLink() : QString();
}

QString InviteLinkBlock::note() const {
  if (state() != LoadState::Loaded) return {};
  // Computed on each read from the clock, so an expiry 25 hours ahead passes 2 to the sentence.
  // The Loaded test above is what makes invite() and its data() usable here.
  return peopleTable().inviteNote(inviteDays(clock_(), invite()->data()->expires));
}

QString InviteLinkBlock::failureText() const {
  if (state() != LoadState::Failed) return {};
  const auto error = invite()->engineError();
  // An error that is not an EngineError has no sentence of its own and gets the general one.
  return error ? failureSentence(peopleTable(), *error) : peopleTable().peopleCouldNotStart();
}

void InviteLinkBlock::tryAgain() {
  // Nothing has loaded after a failure, so this only creates.
  if (auto* active = invite(); active && state() == LoadState::Failed) active->cancelLink();
}

void InviteLinkBlock::cancelLink() {
  if (auto* active = invite()) active->cancelLink();
}

InviteConfirmation::InviteConfirmation(QObject* parent) : QObject(parent) {}

void InviteConfirmation::setScope(EngineScope* scope) {
  if (scope_ == scope) return;
  scope_ = scope;
  watch();
  Q_EMIT scopeChanged();
}

void InviteConfirmation::setLink(const QString& link) {
  // Trimmed before the comparison, so the same link with other spaces around it does not start the
  // preview again.
  const QString trimmed = link.trimmed();
  if (link_ == trimmed) return;
  link_ = trimmed;
  watch();
  Q_EMIT scopeChanged();
}

void InviteConfirmation::watch() {
  disconnect(watch_);
  // With no scope or a blank link there is no preview, and state() stays Loading.
  preview_ = scope_ && !link_.isEmpty() ? scope_->invitePreview(link_) : nullptr;
  if (preview_) watch_ = connect(preview_, &AsyncValue::changed, this, &InviteConfirmation::changed);
  Q_EMIT changed();
}

void InviteConfirmation::setStartMine(bool mine) {
  // The start value counts once, and only if setMine has not come first: after setMine(false),
  // setStartMine(true) changes nothing.
  if (mineTaken_) return;
  mineTaken_ = true;
  setMine(mine);
}

void InviteConfirmation::setMine(bool mine) {
  // Marked before the equality test, so choosing the value already set still blocks a later start
  // value.
  mineTaken_ = true;
  if (mine_ == mine) return;
  mine_ = mine;
  Q_EMIT changed();
}

LoadState InviteConfirmation::state() const {
  if (!preview_ || preview_->loading()) return LoadState::Loading;
  if (preview_->hasError()) return LoadState::Failed;
  return preview_->hasData() ? LoadState::Loaded : LoadState::Loading;
}

QString InviteConfirmation::username() const {
  return state() == LoadState::Loaded ? preview_->data()->username : QString();
}

QString InviteConfirmation::title() const {
  return state() == LoadState::Loaded ? peopleTable().connectTitle(username()) : QString();
}

QString InviteConfirmation::explanation() const {
  if (state() != LoadState::Loaded) return {};
  return preview_->data()->alreadyConnected ? peopleTable().inviteAlreadyConnected() : peopleTable().inviteWillConnect();
}

QString InviteConfirmation::failureText() const {
  if (state() != LoadState::Failed) return {};
  const auto error = preview_->engineError();
  return error ? inviteErrorText(peopleTable(), *error) : peopleTable().inviteDoesNotWork();
}

void InviteConfirmation::connectInvite() {
  // Loaded is required, so an invite cannot be accepted before its preview has arrived. The link
  // and the mine flag are then copied into the call, and later changes to them do not affect it.
  if (!scope_ || busy_ || state() != LoadState::Loaded) return;
  busy_ = true;
  errorText_.clear();
  Q_EMIT changed();
  (void)run(this, scope_->contactsRepository(), link_, mine_);
}

QCoro::Task<void> InviteConfirmation::run(QPointer<InviteConfirmation> self,
                                          std::shared_ptr<ContactsRepository> contacts, QString link, bool mine) {
  std::exception_ptr other;
  try {
    auto accept = contacts->acceptInvite(link);
    const Contact contact = co_await accept;
    if (mine) {
      // Has to follow the acceptance, whose answer supplies the username to mark.
      auto mark = contacts->setMyDevice(contact.username, true);
      co_await mark;
    }
    if (self) {
      // busy_ drops before connected is emitted, so its handlers find the object idle. The
      // co_return then skips the shared ending below, which would emit changed a second time.
      self->busy_ = false;
      Q_EMIT self->changed();
      Q_EMIT self->connected(peopleTable().connectedWith(contact.username));
    }
    co_return;
  } catch (const EngineError& e) {
    // No signal here: the changed after the catch blocks announces the text and the cleared busy_
    // together.
    if (self) self->errorText_ = inviteErrorText(peopleTable(), e);
  } catch (...) {
    other = std::current_exception();
  }
  if (self) {
    self->busy_ = false;
    Q_EMIT self->changed();
  }
  if (other) std::rethrow_exception(other);
}

void InviteLinks::shareInviteLink(QQuickItem* context, EngineScope*, const QString& link) {
  copyInviteLink(context, link);
}

void InviteLinks::copyInviteLink(QQuickItem* context, const QString& link) {
  QGuiApplication::clipboard()->setText(link);
  // The link is already on the clipboard by now; context is needed just to find the overlays of
  // its QML engine for the toast.
  if (!context) return;
  if (auto* overlays = KivoOverlays::of(qmlEngine(context))) overlays->showKivoToast(peopleTable().peopleLinkCopied());
}

}  // namespace kivo::ui::people
