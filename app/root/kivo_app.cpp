/*
 * Builds the UI's objects around one engine boot and takes them down again. The constructor makes
 * the clients, stores and notifiers, hands them to the root, and only then lets keepEngineRunning
 * start the boot; integrate then ties each booted scope to the shell. Many parts share each other
 * by raw pointer or reference, so the order of making and deleting matters. shutdown is separate
 * from destruction: it ends the engine while the objects still stand.
 */
#include "app/root/kivo_app.hpp"

#include <QDebug>
#include <QPointer>
#include <QQmlEngine>
#include <QSet>
#include <QStandardPaths>
#include <QtQml/qqmlextensionplugin.h>

#include <QCoroSignal>

#include <utility>

#include "app/boot/app_context.hpp"
#include "app/boot/compression_setting.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/lock/app_lock.hpp"
#include "app/lock/unlocker.hpp"
#include "app/platform/device_info.hpp"
#include "app/state/entry_router.hpp"
#include "app/platform/file_actions.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/root/background_texts.hpp"
#include "app/root/root_state.hpp"
#include "app/root/screen_modules.hpp"
#include "app/boot/platform_integration.hpp"
#include "app/state/pending_sends.hpp"
#include "app/state/send_sources.hpp"
#include "app/state/settings.hpp"
#include "app/state/shell_state.hpp"
#include "app/theme/theme.hpp"

namespace kivo::ui {

namespace {

// The prompts' titles and reasons, each with the text of its button.
PromptText registerPrompt(const AppLocalizations& table) {
  return {QStringLiteral("Create your Kivo identity"), QStringLiteral("create your Kivo identity"),
          table.promptCreateIdentity()};
}
PromptText rotatePrompt(const AppLocalizations& table) {
  return {QStringLiteral("Renew your Kivo keys"), QStringLiteral("renew your Kivo keys"), table.promptRenewKeys()};
}
PromptText unlockPrompt(const AppLocalizations& table) {
  return {QStringLiteral("Unlock Kivo"), QStringLiteral("unlock Kivo"), table.lockUnlock()};
}

// Prunes the send sources, keeping the records of the sends that wait for Wi-Fi.
QCoro::Task<void> pruneSources(std::shared_ptr<SendSources> sources, QPointer<PendingSends> pending,
                               TransferList transfers) {
  // The keys are gathered before the first suspension, since pending may go while prune runs. The
  // parameters are values, so the coroutine's frame keeps the sources alive across the await.
  QSet<QString> keys;
  if (pending) {
    for (const auto& send : pending->sends()) keys.insert(SendSources::pendingKey(send.at));
  }
  co_await sources->prune(std::move(transfers), std::move(keys));
}

}  // namespace

KivoApp::KivoApp(KivoChannels channels, KivoOptions options, QObject* parent)
    : QObject(parent), channels_(channels), options_(std::move(options)) {
  prefs_ = options_.start.prefs;
  if (!prefs_) {
    QString file = options_.preferencesFile;
    if (file.isEmpty()) {
      file = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/preferences.ini");
    }
    prefs_ = openPreferences(file);
    // Written back so that startEngine, which gets a copy of these options, works on the same
    // store as the settings and send sources here.
    options_.start.prefs = prefs_;
  }

  // The plug-in's keys, the shell's client and the lock.
  const auto table = lookupAppLocalizations(u"en");
  // Kept as a member because shutdown calls quit on the very object the engine was started with.
  keys_ = std::make_shared<QuittableKeys>(
      std::make_shared<ChannelPlatformKeys>(*channels_.platformKeys, registerPrompt(*table), rotatePrompt(*table)));
  platform_ = std::make_unique<ChannelKivoPlatform>(*channels_.platform);
  unlocker_ = std::make_shared<ChannelUnlocker>(*channels_.platformKeys, unlockPrompt(*table));
  auto lifecycle = options_.lifecycle ? options_.lifecycle : std::make_shared<GuiLifecycle>();
  lock_ = new AppLock(unlocker_, lifecycle, wallClockMicros, this);
  network_ = options_.network ? options_.network : std::make_shared<ConnectivityNetworkSource>();
  texts_ = std::make_unique<TableBackgroundTexts>();

  // The boot: the starter calls startEngine with the two clients.
  sources_ = SendSources::forThisBuild(prefs_, *platform_);
  // The starter captures copies instead of this. The platform is a raw pointer, though, so
  // context_, which holds the starter, has to go before platform_ does.
  auto keys = keys_;
  ChannelKivoPlatform* platform = platform_.get();
  StartOptions start = options_.start;
  EngineStarter starter = options_.starter;
  if (!starter) {
    starter = [keys, platform, start]() -> QCoro::Task<StartedEngine> { return startEngine(keys, *platform, start); };
  }
  context_ = new AppContext(std::move(starter), sources_, this);
  settings_ = new SettingsNotifier(prefs_, this);
  compression_ = new CompressionSetting(*context_, *settings_, this);
  shell_ = new ShellNotifier(this);
  share_ = new PendingShare(this);
  deviceInfo_ = new DeviceInfoSource(*channels_.platformKeys, this);
  saveFolder_ = new ChosenSaveFolder(prefs_, *platform_, this);
  ScreenParts screens;
  screens.recoveryNotice = context_->recoveryNotice();
  screens.deviceInfo = deviceInfo_;
  screens.settings = settings_;
  screens.saveFolder = saveFolder_;
  screens.lifecycle = lifecycle;
  screens.fileActions = std::make_shared<PlatformFileActions>(true, *platform_, *channels_.fileActions);
  if (options_.chooser) {
    screens.picker = filePicker(options_.chooser, std::make_shared<LocalFileAccess>());
  } else {
    screens.picker = [platform]() { return platform->pickFiles(); };
  }
  screens.network = network_.get();
  // Has to exist before keepEngineRunning is called below: integrate dereferences root_, and the
  // root follows the context's signals from its constructor on.
  root_ = new KivoRoot(*context_, *share_, *shell_, std::move(screens), this);
  entries_ = new EntryRouter(
      *platform_, [root = QPointer<KivoRoot>(root_)](const QString& link) {
        // A link that arrives when the root is gone is dropped.
        if (root) root->openInvite(link);
      },
      *share_, this);

  // Keeps the integration of each booted engine; this starts the boot.
  keepEngineRunning(*context_, [this](EngineScope& scope) { integrate(scope); });
}

// QObject deletes remaining children in its own destructor, which runs after the members of this
// class are destroyed; by then platform_ and texts_ would be gone. A child deleted by hand leaves
// its parent's list, so it is not deleted twice.
KivoApp::~KivoApp() {
  // The view reads the root and the lock; the boot's scopes and their integrations use the
  // shell's client and the texts: they all go before the members do.
  delete view_.data();
  // Users go before what they use: the router calls the root, and the root and the compression
  // setting were built on the context.
  delete entries_;
  delete root_;
  delete compression_;
  delete context_;
}

KivoPlatform& KivoApp::platform() const { return *platform_; }

// Looked up on the current scope instead of stored: integrate makes the sends as the scope's
// child, so a new engine never leaves an old pointer here.
PendingSends* KivoApp::pendingSends() const {
  EngineScope* scope = context_->scope();
  return scope ? scope->findChild<PendingSends*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void KivoApp::integrate(EngineScope& scope) {
  auto* pending = new PendingSends(prefs_, sources_, scope.transfersRepository(), scope.metered(), &scope);
  // The constructor above took the flag's value of this moment; the connection carries later
  // changes and ends with pending.
  connect(&scope, &EngineScope::meteredChanged, pending, [pending, s = &scope] { pending->setMetered(s->metered()); });
  IntegrationParts parts;
  parts.platform = platform_.get();
  parts.network = network_.get();
  parts.texts = texts_.get();
  // The sources are held strongly, the waiting sends only weakly, because the scope owns those and
  // may delete them first.
  parts.prune = [sources = sources_, p = QPointer<PendingSends>(pending)](TransferList transfers) {
    return pruneSources(sources, p, std::move(transfers));
  };
  new PlatformIntegration(scope, std::move(parts));
  // Covers both orders. If the root already made its EngineReady for this scope, that one found no
  // waiting sends and gets them here; if it makes it later, its constructor finds them among the
  // scope's children. The comparison keeps them from an EngineReady of another scope.
  if (EngineReady* ready = root_->ready(); ready && &ready->scope() == &scope) ready->setPendingSends(pending);
}

// May be called again: the old view goes first. view_ is a QPointer because another owner may have
// deleted the view, and deleting null does nothing.
bool KivoApp::loadView() {
  delete view_.data();
  view_ = new QQuickView();
  view_->setTitle(QStringLiteral("Kivo"));
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  // Has to precede setSource, which creates the root object; Main.qml gets the app while it is
  // being created.
  view_->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(this)}});
  view_->setSource(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Kivo/Root/Main.qml")));
  // A qrc file loads synchronously, so the status is already final here.
  if (view_->status() != QQuickView::Ready) {
    for (const auto& e : view_->errors()) qWarning().noquote() << "Kivo:" << e.toString();
    delete view_.data();
    return false;
  }
  // frameSwapped comes with each frame, hence the single shot. It can be emitted on the render
  // thread; lock_ as the context object brings the call to the lock's own thread.
  connect(
      view_.data(), &QQuickWindow::frameSwapped, lock_, [lock = lock_] { lock->start(); }, Qt::SingleShotConnection);
  return true;
}

QCoro::Task<void> KivoApp::shutdown() {
  QPointer<KivoApp> self(this);
  // A call after the end returns at once, one during it waits for ended, and the first does the
  // work. ending_ is set before any suspension, so a second call cannot start a second shutdown.
  if (shutDown_) co_return;
  if (ending_) {
    co_await qCoro(this, &KivoApp::ended);
    co_return;
  }
  ending_ = true;
  keys_->quit();
  EngineScope* scope = context_->scope();
  // The local pointer keeps the backend alive even if the scope goes during the await. Without a
  // scope it is null, and shutdownEngine still runs.
  std::shared_ptr<EngineBackend> engine = scope ? scope->backend() : nullptr;
  co_await shutdownEngine(options_.start.libraryPath, std::move(engine));
  // The app may have been deleted during the await; no member may be touched then.
  if (!self) co_return;
  // Set before the signal, so that whoever ended wakes already sees isShutDown() true.
  shutDown_ = true;
  Q_EMIT ended();
}

std::unique_ptr<KivoApp> runKivo(KivoChannels channels, KivoOptions options) {
  // Comes first so that the fonts and palette are in place before any window is made.
  installKivoTheme();
  auto app = std::make_unique<KivoApp>(channels, std::move(options));
  // The app is returned even when the view does not load, so a caller tests view() before hosting
  // it.
  app->loadView();
  return app;
}

}  // namespace kivo::ui
