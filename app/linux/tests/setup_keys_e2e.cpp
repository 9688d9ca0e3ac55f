// The app from runKivo over the real library and the local test servers, with the Linux
// platform-keys plug-in on its keys channel (the private-file vault, a prompt that says
// yes and keeps each request's title): Continue raises one prompt, "Create your Kivo
// identity", then the shell; an account waiting for approval shows "Waiting for approval"
// until the server approves and Check again is pressed; a taken name is recovered through
// the recovery screen to the shell; and Reset from the You screen returns to set-up with
// no device key left in the vault's folder.
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/boot/engine_start.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/platform/method_channel.hpp"
#include "app/linux/keys_channel.hpp"
#include "app/lock/app_lock.hpp"
#include "app/root/kivo_app.hpp"
#include "app/state/settings.hpp"
#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/authenticator.hpp"
#include "kivo-platform-keys/platform_keys_plugin.hpp"
#include "kivo-platform-keys/vault_key_store.hpp"
#include "testing/qt/core_rig/ui_core_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

using namespace kivo::ui;
using kivo::uitest::CoreRig;
namespace keys = kivo::platform_keys;

namespace setup_keys_e2e {

// The owner says yes to every prompt, a moment later; each request's title is kept.
struct YesPrompt final : keys::Authenticator {
  std::optional<QVariantMap> unavailable() override { return std::nullopt; }
  void prompt(const keys::PromptRequest& request, keys::PromptDone done) override {
    titles.append(request.title);
    QTimer::singleShot(0, [done = std::move(done)] {
      done(keys::status(QStringLiteral("unlocked")), std::make_shared<keys::AuthContext>());
    });
  }
  bool biometrics() const override { return false; }
  QStringList titles;
};

// The shell's end of kivo/platform: no entries, no Downloads folder.
class Shell {
 public:
  explicit Shell(MethodChannel& end) : end_(end) {
    end.setMethodCallHandler([](QString method, QVariant) -> QCoro::Task<ChannelReply> {
      if (method == QStringLiteral("takeEntries")) co_return QVariant(QVariantList{});
      if (method == QStringLiteral("setBackground") || method == QStringLiteral("downloadsDir")) co_return QVariant();
      co_return ChannelNotImplemented{};
    });
  }
  ~Shell() { end_.setMethodCallHandler({}); }

 private:
  MethodChannel& end_;
};

class Lifecycle final : public LifecycleSource {
 public:
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)>) override {
    return std::make_unique<LifecycleListener>();
  }
};

class Network final : public NetworkSource {
 public:
  QCoro::Task<NetworkState> current() override { co_return NetworkState{NetworkKind::wifi, false}; }
};

// One app over its own folders, the plug-in on its keys channel and the rig's servers.
struct Booted {
  Booted(CoreRig& rig, const QString& name)
      : folder(QString::fromStdString((rig.tmp / name.toStdString()).string())),
        vaultDir(folder + QStringLiteral("/platform-keys")),
        keysChannel(QString(kPlatformKeysChannel)),
        platformChannel(QStringLiteral("kivo/platform")),
        fileActionsChannel(QStringLiteral("kivo/file_actions")),
        shell(platformChannel.shell()),
        store(QString(keys::kServiceName), vaultDir),
        plugin(store, prompt),
        keysShell(keysChannel.shell(), plugin) {
    const EngineConfig server = rig.config(name);
    options.start.libraryPath = CoreRig::libraryPath();
    options.start.build = BuildSettings{server.serverUrl, server.relayUrl, QString()};
    options.start.paths = StartPaths{[f = folder] { return f + QStringLiteral("/appdata"); },
                                     []() -> std::optional<QString> { return std::nullopt; }};
    options.start.prefs = openPreferences(folder + QStringLiteral("/preferences.ini"));
    options.lifecycle = std::make_shared<Lifecycle>();
    options.network = std::make_shared<Network>();
  }
  ~Booted() {
    app.reset();
    QTest::qWait(20);
  }

  // The vault's marker names the file vault, so no keyring is tried.
  bool useFileVault() const {
    if (!QDir().mkpath(vaultDir)) return false;
    QFile::setPermissions(vaultDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile marker(vaultDir + QStringLiteral("/vault-in-use"));
    if (!marker.open(QIODevice::WriteOnly)) return false;
    marker.write("file");
    return true;
  }

  // Started, past the lock (one prompt of its own), on the set-up screen.
  bool boot() {
    if (!useFileVault()) return false;
    app = runKivo(KivoChannels{&platformChannel.ui(), &fileActionsChannel.ui(), &keysChannel.ui()}, options);
    if (!app->view()) return false;
    app->view()->resize(1180, 780);
    app->view()->show();
    if (!QTest::qWaitFor([&] { return !app->lock()->locked(); }, 30000)) return false;
    return QTest::qWaitFor([&] { return shown("SetUpScreen"); }, 60000);
  }

  // Every item of the window (popups included), by object name or else by accessible name.
  QQuickItem* item(const QString& name) const {
    QList<QQuickItem*> open{app->view()->contentItem()};
    QQuickItem* byLabel = nullptr;
    while (!open.isEmpty()) {
      QQuickItem* i = open.takeFirst();
      if (i->objectName() == name) return i;
      if (!byLabel && i->isVisible()) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(i);
        if (iface && iface->text(QAccessible::Name) == name) byLabel = i;
      }
      open.append(i->childItems());
    }
    return byLabel;
  }
  bool shown(const QString& name) const {
    const QQuickItem* i = item(name);
    return i && i->isVisible();
  }
  QString text(const QString& name) const {
    const QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString();
  }
  // Clicks the item once it is shown, enabled and standing still (sheets slide in).
  bool tap(const QString& name) {
    QPointF last(-1, -1);
    return QTest::qWaitFor(
        [&] {
          QQuickItem* i = item(name);
          if (!i || !i->isVisible() || !i->isEnabled()) return false;
          const QPointF at = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
          if (at != last) {
            last = at;
            QTest::qWait(50);
            return false;
          }
          QTest::mouseClick(app->view(), Qt::LeftButton, {}, at.toPoint());
          return true;
        },
        30000);
  }
  void type(const QString& text) {
    QQuickItem* field = item(QStringLiteral("usernameField"));
    QVERIFY(field);
    auto* input = field->property("controller").value<QQuickItem*>();
    (input ? input : field)->forceActiveFocus();
    for (const QChar c : text) {
      const QString one(c);
      const QString upper = one.toUpper();
      const auto k = c.unicode() < 128 ? Qt::Key(upper.front().unicode()) : Qt::Key_unknown;
      QTest::sendKeyEvent(QTest::Press, app->view(), k, one, Qt::NoModifier);
      QTest::sendKeyEvent(QTest::Release, app->view(), k, one, Qt::NoModifier);
    }
    QCoreApplication::processEvents();
  }
  bool inShell() const { return item(QStringLiteral("AppShell")) != nullptr; }
  const Identity& identity() const { return app->context().scope()->identity(); }
  bool deviceKeyInVault() const {
    return QFile::exists(vaultDir + QStringLiteral("/device-key")) ||
           QFile::exists(vaultDir + QStringLiteral("/device-key.pkcs8"));
  }

  QString folder;
  QString vaultDir;
  LocalChannel keysChannel;
  LocalChannel platformChannel;
  LocalChannel fileActionsChannel;
  Shell shell;
  YesPrompt prompt;
  keys::VaultKeyStore store;
  keys::PlatformKeysPlugin plugin;
  kivo::shell::KeysChannel keysShell;
  KivoOptions options;
  std::unique_ptr<KivoApp> app;
};

kivo::Username user(const char* name) { return *kivo::Username::parse(name); }

}  // namespace setup_keys_e2e

using namespace setup_keys_e2e;

class SetupKeysE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { rig = std::make_unique<CoreRig>(); }
  void cleanupTestCase() { rig.reset(); }

  void continueCreatesTheIdentityThenWaitsForApproval() {
    Booted b(*rig, QStringLiteral("blue"));
    QVERIFY(b.boot());
    QVERIFY(!b.deviceKeyInVault());
    const qsizetype before = b.prompt.titles.size();
    b.type(QStringLiteral("Blue_Fox"));
    QVERIFY(b.tap(QStringLiteral("continueButton")));
    QTRY_VERIFY_WITH_TIMEOUT(b.inShell(), 60000);
    QCOMPARE(b.prompt.titles.mid(before), QStringList{QStringLiteral("Create your Kivo identity")});
    QCOMPARE(b.identity().username, std::optional<QString>(QStringLiteral("blue_fox")));
    QVERIFY(b.deviceKeyInVault());

    // The account waits for approval: the status screen until the server approves and
    // Check again is pressed.
    rig->accounts.set_status(user("blue_fox"), kivo::api::AccountStatus::Pending);
    QTRY_VERIFY_WITH_TIMEOUT(b.shown(QStringLiteral("AccountStatusScreen")), 60000);
    QVERIFY(!b.inShell());
    QCOMPARE(b.text(QStringLiteral("statusTitle")), QStringLiteral("Waiting for approval"));
    // Checked while the server still waits: it keeps waiting.
    QVERIFY(b.tap(QStringLiteral("checkAgain")));
    QTRY_VERIFY(b.item(QStringLiteral("checkAgain"))->isEnabled());
    QTRY_VERIFY(b.item(QStringLiteral("checkAgain"))->property("actionable").toBool());
    QVERIFY(b.shown(QStringLiteral("AccountStatusScreen")));
    QCOMPARE(b.text(QStringLiteral("statusTitle")), QStringLiteral("Waiting for approval"));
    rig->accounts.set_status(user("blue_fox"), kivo::api::AccountStatus::Approved);
    // The server's event stream may tell the core first; then there is nothing to press.
    // Check again is pressed at most once.
    if (QQuickItem* again = b.item(QStringLiteral("checkAgain")); again && again->isVisible())
      (void)b.tap(QStringLiteral("checkAgain"));
    QTRY_VERIFY_WITH_TIMEOUT(b.inShell(), 60000);
    QVERIFY(b.identity().canUseApp());
    QVERIFY(!b.shown(QStringLiteral("AccountStatusScreen")));
    QCOMPARE(b.prompt.titles.size(), before + 1);
  }

  void aTakenNameIsRecoveredToTheShell() {
    rig->device(QStringLiteral("anna"));
    Booted b(*rig, QStringLiteral("annas_laptop"));
    QVERIFY(b.boot());
    b.type(QStringLiteral("anna"));
    QVERIFY(b.tap(QStringLiteral("continueButton")));
    QTRY_VERIFY_WITH_TIMEOUT(b.shown(QStringLiteral("recoverButton")), 60000);
    QCOMPARE(b.text(QStringLiteral("errorLine")), QStringLiteral("@anna is taken."));
    QVERIFY(b.tap(QStringLiteral("recoverButton")));
    QVERIFY(b.tap(QStringLiteral("Send request")));
    QTRY_VERIFY_WITH_TIMEOUT(b.shown(QStringLiteral("RecoveryStatusScreen")), 60000);
    QVERIFY(b.text(QStringLiteral("statusBody")).contains(QStringLiteral("@anna")));
    QVERIFY(!b.inShell());

    QVERIFY(!rig->accounts.recoveries().empty());
    rig->accounts.decide_recovery(rig->accounts.recoveries().back().id, kivo::api::RecoveryStatus::Approved);
    if (QQuickItem* again = b.item(QStringLiteral("checkAgain")); again && again->isVisible())
      (void)b.tap(QStringLiteral("checkAgain"));
    QTRY_VERIFY_WITH_TIMEOUT(b.inShell(), 60000);
    QCOMPARE(b.identity().username, std::optional<QString>(QStringLiteral("anna")));
    QVERIFY(b.deviceKeyInVault());
  }

  void resetReturnsToSetUpWithNoDeviceKey() {
    Booted b(*rig, QStringLiteral("carla"));
    QVERIFY(b.boot());
    b.type(QStringLiteral("carla"));
    QVERIFY(b.tap(QStringLiteral("continueButton")));
    QTRY_VERIFY_WITH_TIMEOUT(b.inShell(), 60000);
    QVERIFY(b.deviceKeyInVault());

    QVERIFY(b.tap(QStringLiteral("_YouRow")));
    QTRY_VERIFY(b.shown(QStringLiteral("YouScreen")));
    QVERIFY(b.tap(QStringLiteral("resetRow")));
    QVERIFY(b.tap(QStringLiteral("resetConfirm")));
    QTRY_VERIFY_WITH_TIMEOUT(b.shown(QStringLiteral("SetUpScreen")), 60000);
    QVERIFY(!b.inShell());
    QCOMPARE(b.identity().kind, IdentityKind::unregistered);
    QTRY_VERIFY(!b.deviceKeyInVault());
    QVERIFY(QFile::exists(b.vaultDir + QStringLiteral("/vault-in-use")));
  }

 private:
  std::unique_ptr<CoreRig> rig;
};

QTEST_MAIN(SetupKeysE2e)
#include "setup_keys_e2e.moc"
