/*
 * Turns boot and identity changes into the properties the view binds and the signals its navigator
 * obeys. KivoRoot::follow replaces the EngineReady when the context's scope changes. EngineReady
 * answers from the live scope and keeps its own copy of the identity only to compare before with
 * after. Pending invites and files have several triggers, which all lead to openPending; it waits
 * one turn of the event loop and checks again before it takes anything.
 */
#include "app/root/root_state.hpp"

#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/boot/engine_start.hpp"
#include "app/engine/error_text.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/platform/network_source.hpp"
#include "app/screens/setup/setup_services.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/entry_router.hpp"
#include "app/state/invites.hpp"
#include "app/state/pending_sends.hpp"
#include "app/state/shell_state.hpp"

namespace kivo::ui {

// The registration is tested first: a registered identity that cannot use the app gets
// accountStatus even if it also has a pending recovery.
FirstScreen firstScreenOf(const Identity& identity) {
  if (identity.kind == IdentityKind::registered) {
    return identity.canUseApp() ? FirstScreen::appShell : FirstScreen::accountStatus;
  }
  return identity.pendingRecovery ? FirstScreen::recoveryStatus : FirstScreen::setUp;
}

QString routeOf(FirstScreen screen) {
  switch (screen) {
    case FirstScreen::setUp: return QStringLiteral("setUp");
    case FirstScreen::recoveryStatus: return QStringLiteral("recoveryStatus");
    case FirstScreen::accountStatus: return QStringLiteral("accountStatus");
    case FirstScreen::appShell: return QStringLiteral("appShell");
  }
  // Reached only by a value outside the enum. With no default case above, compilers can warn when
  // a new screen lacks its route.
  return QStringLiteral("setUp");
}

// An exception_ptr cannot be inspected, so it is thrown again and sorted by type. Null gives an
// empty text.
QString startFailureMessage(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const MissingServerFailure&) {
    return QStringLiteral("This build has no server address. Download Kivo from your server's page.");
  } catch (const EngineStartFailure& e) {
    return e.message();
  } catch (...) {
    // Takes no argument, so it is called inside the handler, where the exception is still the
    // current one.
    return currentExceptionTypeName();
  }
}

// ---- the ready engine ----

namespace {

// The network's kind now, unless a change came meanwhile (it is newer).
QCoro::Task<void> firstNetworkKind(QPointer<TransferServices> services, QPointer<NetworkSource> source,
                                   std::shared_ptr<bool> changed) {
  // The services may be deleted during the await, so they are tested after it. Example: the source
  // is asked, a change arrives and sets the flag, then the older answer comes in and is dropped.
  const NetworkState now = co_await source->current();
  if (services && !*changed) services->setNetworkKind(now.kind);
}

}  // namespace

EngineReady::EngineReady(EngineScope& scope, PendingInvite& invite, PendingShare& share, ShellNotifier& shell,
                         const ScreenParts& parts, QObject* parent)
    : QObject(parent), scope_(scope), invite_(invite), share_(share), shell_(shell), identity_(scope.identity()) {
  drafts_ = new Drafts(this);
  TransferServices::Parts services;
  services.scope = &scope_;
  services.clock = parts.clock;
  services.fileActions = parts.fileActions;
  services.desktop = parts.desktop;
  services.drafts = drafts_;
  services.picker = parts.picker;
  services.openChat = [this](const QString& peer) { Q_EMIT chatOpened(peer); };
  services_ = new TransferServices(std::move(services), this);
  SetupServices::Parts setup;
  setup.scope = &scope_;
  setup.recoveryNotice = parts.recoveryNotice;
  setup.deviceInfo = parts.deviceInfo;
  setup.settings = parts.settings;
  setup.saveFolder = parts.saveFolder;
  setup.clock = parts.clock;
  setup.lifecycle = parts.lifecycle;
  setup.desktop = parts.desktop;
  setup_ = new SetupServices(std::move(setup), this);
  // Finds the sends if integrate ran before this object was made; otherwise this is null and
  // integrate hands them over later.
  setPendingSends(scope_.findChild<PendingSends*>(QString(), Qt::FindDirectChildrenOnly));
  if (parts.network) {
    // The listener is connected before the question is asked, so no change falls between the two.
    // The flag is shared because both the connection and the coroutine may outlive this block.
    auto changed = std::make_shared<bool>(false);
    connect(parts.network, &NetworkSource::changed, services_, [s = services_, changed](const NetworkState& state) {
      *changed = true;
      s->setNetworkKind(state.kind);
    });
    // The task starts at once and runs on although its handle is dropped.
    firstNetworkKind(services_, parts.network, changed);
  }
  // What openPending waits for can come true in any order, so each has its trigger: the first
  // snapshot, the identity, the navigator, a new invite, a new share. Whichever comes last opens
  // the entry.
  connect(&scope_, &EngineScope::readyChanged, this, [this] {
    Q_EMIT changed();
    openPending();
  });
  connect(&scope_, &EngineScope::identityChanged, this, &EngineReady::identityChanged);
  connect(&invite_, &PendingInvite::changed, this, &EngineReady::openPending);
  connect(&share_, &PendingShare::changed, this, &EngineReady::openPending);
}

void EngineReady::setPendingSends(PendingSends* pending) {
  if (pending) services_->setPendingSends(pending);
}

bool EngineReady::loaded() const { return scope_.ready(); }
// These getters read the scope, not identity_, which may still hold the earlier state until
// identityChanged has run.
FirstScreen EngineReady::firstScreen() const { return firstScreenOf(scope_.identity()); }
AccountStatus EngineReady::accountStatus() const { return scope_.identity().accountStatus; }
QString EngineReady::username() const { return scope_.identity().username.value_or(QString()); }
PendingRecovery EngineReady::pendingRecovery() const {
  return scope_.identity().pendingRecovery.value_or(PendingRecovery{});
}

void EngineReady::attachNavigator() {
  navigator_ = true;
  openPending();
}

// An opening already scheduled finds no navigator and leaves its entries pending.
void EngineReady::detachNavigator() { navigator_ = false; }

bool EngineReady::canShowInvite() const { return loaded() && navigator_ && scope_.identity().canUseApp(); }

void EngineReady::showInvite(const QString& link) { Q_EMIT inviteOpened(link); }

// The exchange stores the new identity and returns the old one. From usable to unregistered: pop
// and shell reset. From usable to registered but not usable: pop only. From waiting for approval
// to approved: no pop, and changed() alone moves firstScreen from accountStatus to appShell.
void EngineReady::identityChanged() {
  const Identity before = std::exchange(identity_, scope_.identity());
  const bool wasRegistered = before.kind == IdentityKind::registered;
  const bool registered = identity_.kind == IdentityKind::registered;
  if (wasRegistered && !registered) {
    Q_EMIT popToFirst();
    shell_.reset();
  } else if (before.canUseApp() && !identity_.canUseApp()) {
    Q_EMIT popToFirst();
  }
  Q_EMIT changed();
  openPending();
}

void EngineReady::openPending() {
  // The flag folds several triggers in one turn into a single opening.
  if (openScheduled_ || !canShowInvite() || !(invite_.pending() || share_.pending())) return;
  openScheduled_ = true;
  // With this as the context, the timer's call is dropped if the object is deleted first.
  QTimer::singleShot(0, this, [this] {
    // Cleared first, so that an entry arriving while the signals below run can schedule its own
    // turn.
    openScheduled_ = false;
    // The identity or the navigator may have gone since scheduling; returning before take() leaves
    // the entries pending for a later trigger.
    if (!canShowInvite()) return;
    if (const auto link = invite_.take()) Q_EMIT inviteOpened(*link);
    if (const auto files = share_.take()) {
      QVariantList list;
      for (const auto& f : *files) {
        list.append(QVariantMap{{QStringLiteral("path"), f.path},
                                {QStringLiteral("name"), f.name},
                                {QStringLiteral("size"), f.size}});
      }
      Q_EMIT shareOpened(list);
    }
  });
}

// ---- the root ----

KivoRoot::KivoRoot(AppContext& context, PendingShare& share, ShellNotifier& shell, ScreenParts parts,
                   QObject* parent)
    : QObject(parent), context_(context), share_(share), shell_(shell), parts_(std::move(parts)) {
  connect(&context_, &AppContext::bootStateChanged, this, &KivoRoot::follow);
  connect(&context_, &AppContext::scopeChanged, this, &KivoRoot::follow);
  // Run once by hand, since the context may have left its first state before the signals were
  // connected.
  follow();
}

BootScreen KivoRoot::screen() const {
  switch (context_.bootState()) {
    case AppContext::BootState::loading: return BootScreen::splash;
    case AppContext::BootState::failed: return BootScreen::startFailed;
    // Without an EngineReady there is nothing to show yet, so the splash stays.
    case AppContext::BootState::ready: return ready_ ? BootScreen::ready : BootScreen::splash;
  }
  return BootScreen::splash;
}

QString KivoRoot::failure() const {
  if (context_.bootState() != AppContext::BootState::failed) return {};
  return errorSentence(startFailureMessage(context_.bootError()));
}

void KivoRoot::retry() { context_.retry(); }

void KivoRoot::openInvite(const QString& link) {
  // The qualifier is needed because this method hides the free function of the same name. The
  // second callback dereferences ready_ untested, so it may be called only right after the first
  // returned true.
  ui::openInvite(
      link, *context_.pendingInvite(), [this] { return ready_ && ready_->canShowInvite(); },
      [this](const QString& l) { ready_->showInvite(l); });
}

void KivoRoot::follow() {
  EngineScope* scope = context_.bootState() == AppContext::BootState::ready ? context_.scope() : nullptr;
  // Both signals lead here, often for the same scope; without this test the second would replace
  // the EngineReady and lose its drafts.
  if (scope != scope_) {
    scope_ = scope;
    if (ready_) {
      // Deleted later because QML bindings may still read the object until screenChanged below
      // lets them fetch the new value.
      ready_->deleteLater();
      ready_ = nullptr;
    }
    if (scope) ready_ = new EngineReady(*scope, *context_.pendingInvite(), share_, shell_, parts_, this);
  }
  // Emitted even when the scope is the same: going from loading to failed changes the screen while
  // the scope stays null.
  Q_EMIT screenChanged();
}

}  // namespace kivo::ui
