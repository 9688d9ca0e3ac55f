// The app from runKivo over the real library and the local test servers, in its root view
// on the offscreen platform: a refused start and "Try again" (the bridge initialised once);
// locked at start until the plug-in's prompt answers, the splash, then the set-up screen;
// an invite link that came during set-up opens after registration, over the app shell;
// losing the identity pops back to set-up; no mobile method is asked of the shell; and
// quitting while a signature waits ends within seconds with the core shut down.
//
// The slots run in order and share one process: the last one ends the library.
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <span>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/boot/engine_start.hpp"
#include "app/engine/native_engine.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/wire/codec.hpp"
#include "app/lock/app_lock.hpp"
#include "app/root/kivo_app.hpp"
#include "app/root/root_state.hpp"
#include "app/state/invites.hpp"
#include "app/state/settings.hpp"
#include "app/state/shell_state.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "root_shell.hpp"
#include "testing/qt/core_rig/ui_core_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_RootPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

using namespace kivo::ui;
using kivo::uitest::CoreRig;
using root_shell::Plugin;
using root_shell::Shell;
using root_shell::status;

namespace boot_e2e {

QByteArray qbytes(std::span<const std::uint8_t> b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

std::span<const std::uint8_t> span(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

// A software device key and a reversible wrap, as the plug-in's keys.
struct SoftwareKeys {
  std::shared_ptr<kivo::SoftwareDeviceSigner> signer =
      std::make_shared<kivo::SoftwareDeviceSigner>(kivo::SoftwareDeviceSigner::generate().value());

  QVariantMap operator()(const QString& method, const QVariantMap& arguments) const {
    if (method == QStringLiteral("deviceKey")) {
      QVariantMap m = status("ready");
      m.insert("publicKey", qbytes(signer->device_key().bytes));
      return m;
    }
    if (method == QStringLiteral("sign")) {
      QVariantList signatures;
      for (const QVariant& m : arguments.value("messages").toList())
        signatures.append(qbytes(signer->sign_now(span(m.toByteArray())).value().bytes()));
      QVariantMap m = status("signed");
      m.insert("signatures", signatures);
      return m;
    }
    if (method == QStringLiteral("wrap") || method == QStringLiteral("unwrap")) {
      QByteArray out;
      for (char c : arguments.value("data").toByteArray()) out.append(char(c ^ 0x5c));
      QVariantMap m = status("ok");
      m.insert("bytes", out);
      return m;
    }
    if (method == QStringLiteral("deleteDeviceKey")) return status("ok");
    return status("failed");
  }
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

// One app over its own folders, its channels' far ends and the rig's servers.
struct Booted {
  Booted(CoreRig& rig, const QString& name)
      : keysChannel(QString(kPlatformKeysChannel)),
        platformChannel(QStringLiteral("kivo/platform")),
        fileActionsChannel(QStringLiteral("kivo/file_actions")),
        shell(platformChannel.shell()),
        plugin(keysChannel.shell(), SoftwareKeys{}) {
    folder = QString::fromStdString((rig.tmp / name.toStdString()).string());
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

  void run() {
    app = runKivo(KivoChannels{&platformChannel.ui(), &fileActionsChannel.ui(), &keysChannel.ui()}, options);
    QVERIFY(app->view());
    app->view()->resize(1180, 780);
    app->view()->show();
  }
  // By object name, over the visual tree (a Repeater's items have no QObject parent).
  QQuickItem* item(const char* name, QQuickItem* from = nullptr) const {
    QList<QQuickItem*> open{from ? from : app->view()->rootObject()};
    while (!open.isEmpty()) {
      QQuickItem* i = open.takeFirst();
      if (i->objectName() == QLatin1String(name)) return i;
      open.append(i->childItems());
    }
    return nullptr;
  }
  // Shown: visible itself and under every ancestor.
  bool shown(const char* name) const {
    const QQuickItem* i = item(name);
    return i && i->isVisible();
  }
  bool unlock() {
    if (!QTest::qWaitFor([&] { return plugin.unlockOpen(); }, 20000)) return false;
    plugin.answerUnlock("unlocked");
    return QTest::qWaitFor([&] { return !app->lock()->locked(); });
  }
  EngineScope* scope() const { return app->context().scope(); }
  Identity registerAs(const QString& username) {
    DeviceDescriptor device;
    device.platform = QStringLiteral("linux");
    return CoreRig::wait(scope()->identityRepository()->registerUsername(username, device));
  }

  LocalChannel keysChannel;
  LocalChannel platformChannel;
  LocalChannel fileActionsChannel;
  Shell shell;
  Plugin plugin;
  QString folder;
  KivoOptions options;
  std::unique_ptr<KivoApp> app;
};

}  // namespace boot_e2e

using namespace boot_e2e;

class BootE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { rig = std::make_unique<CoreRig>(); }
  void cleanupTestCase() { rig.reset(); }

  void aRefusedStartIsTriedAgain() {
    Booted b(*rig, QStringLiteral("refused"));
    // The save folder's place holds a file: the start fails after the bridge is set up.
    QVERIFY(QDir().mkpath(b.folder + "/appdata"));
    QFile blocker(b.folder + "/appdata/Kivo");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::ignoreMessage(QtWarningMsg, "Kivo: the engine did not start (std::runtime_error)");
    b.run();
    QVERIFY(b.unlock());
    QTRY_VERIFY(b.shown("startFailedScreen"));
    QVERIFY(bridgeInitialised());
    QCOMPARE(b.item("startFailedTitle")->property("text").toString(), QStringLiteral("Kivo couldn't start."));
    QCOMPARE(b.item("startFailedMessage")->property("text").toString(), QStringLiteral("Std::runtime_error."));

    // "Try again" once the folder can be made: set-up, init_app not run again.
    QVERIFY(QFile::remove(b.folder + "/appdata/Kivo"));
    // The lock page has a "Try again" of its own, hidden while the keyring answers.
    QQuickItem* button = b.item("tryAgainButton", b.item("startFailedScreen"));
    QTest::mouseClick(b.app->view(), Qt::LeftButton, {},
                      button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    QTRY_VERIFY_WITH_TIMEOUT(b.shown("SetUpScreen"), 60000);
    QVERIFY(!b.shown("startFailedScreen"));
    QVERIFY(QFileInfo(b.folder + "/appdata/Kivo").isDir());
    QVERIFY(QFileInfo(b.folder + "/appdata/engine").isDir());
  }

  void bootToTheShellAndBack() {
    Booted b(*rig, QStringLiteral("anna"));
    // With a Downloads folder (and no stored one, no shell's), the engine saves into it.
    const QString downloads = b.folder + QStringLiteral("/Downloads");
    QVERIFY(QDir().mkpath(downloads));
    b.options.start.paths.downloads = [downloads]() -> std::optional<QString> { return downloads; };
    QList<BootScreen> screens;
    b.run();
    QCOMPARE(b.app->root()->screen(), BootScreen::splash);
    connect(b.app->root(), &KivoRoot::screenChanged, this, [&] { screens.append(b.app->root()->screen()); });

    // Locked at start: the lock screen over everything until the prompt answers.
    QTRY_VERIFY(b.plugin.unlockOpen());
    QVERIFY(b.shown("lockScreen"));
    QVERIFY(!b.shown("lockedContent"));
    QVERIFY(b.unlock());
    QVERIFY(!b.shown("lockScreen"));

    // The splash, then the set-up screen once the first snapshot is in.
    QTRY_VERIFY_WITH_TIMEOUT(b.shown("SetUpScreen"), 60000);
    QVERIFY(!b.shown("splashScreen"));
    QCOMPARE(screens.last(), BootScreen::ready);
    QCOMPARE(b.scope()->saveDir(), downloads + QStringLiteral("/Kivo"));
    QVERIFY(QFileInfo(downloads + QStringLiteral("/Kivo")).isDir());

    // An invite link during set-up waits.
    b.shell.send("entry", QVariantMap{{"type", "invite"}, {"link", "kivo://i/abc123"}});
    QTRY_VERIFY(b.app->context().pendingInvite()->pending());
    QVERIFY(!b.item("InviteConfirmationScreen"));

    // Registered: the app shell, and the invite opens over it.
    b.app->shell().selectTab(KivoTab::you);
    const Identity anna = b.registerAs("anna");
    QCOMPARE(anna.kind, IdentityKind::registered);
    QVERIFY(anna.canUseApp());
    QTRY_VERIFY(b.shown("InviteConfirmationScreen"));
    QCOMPARE(b.item("InviteConfirmationScreen")->property("link").toString(), QStringLiteral("kivo://i/abc123"));
    QVERIFY(b.item("AppShell"));
    QVERIFY(!b.app->context().pendingInvite()->pending());

    // The identity is wiped: back to the first route, the shell at its start.
    const Identity wiped = CoreRig::wait(b.scope()->identityRepository()->reset()).identity;
    QCOMPARE(wiped.kind, IdentityKind::unregistered);
    QTRY_VERIFY(b.shown("SetUpScreen"));
    QTRY_VERIFY(!b.item("InviteConfirmationScreen"));
    QTRY_VERIFY(!b.item("AppShell"));
    QCOMPARE(b.app->shell().state(), ShellState{});

    // None of the shell's mobile methods was asked.
    for (const char* m : {"pickFiles", "pickMedia", "publishDownload", "pruneCopies", "freeSpace"})
      QVERIFY2(!b.shell.methods().contains(QString::fromLatin1(m)), m);
    QVERIFY(b.shell.methods().contains("takeEntries"));
  }

  // Last: it ends the library for the process.
  void quittingWhileASignatureWaits() {
    Booted b(*rig, QStringLiteral("bruno"));
    b.run();
    QVERIFY(b.unlock());
    QTRY_VERIFY_WITH_TIMEOUT(b.shown("SetUpScreen"), 60000);
    const auto native = std::dynamic_pointer_cast<NativeEngine>(b.scope()->backend());
    QVERIFY(native);

    b.plugin.holdSign = true;
    DeviceDescriptor device;
    device.platform = QStringLiteral("linux");
    bool registrationEnded = false;
    std::optional<EngineError> refused;
    auto registering = [](std::shared_ptr<IdentityRepository> ids, DeviceDescriptor d, bool& ended,
                          std::optional<EngineError>& error) -> QCoro::Task<void> {
      try {
        co_await ids->registerUsername(QStringLiteral("bruno"), d);
      } catch (const EngineError& e) {
        error = e;
      }
      ended = true;
    };
    auto task = registering(b.scope()->identityRepository(), device, registrationEnded, refused);
    QTRY_VERIFY_WITH_TIMEOUT(b.plugin.signOpen(), 30000);

    // The prompt stays open; quitting answers for it and ends the core within seconds.
    CoreRig::wait(b.app->shutdown(), 15000);
    QVERIFY(b.app->isShutDown());
    QTRY_VERIFY(registrationEnded);
    // Answered for by the quit, not by the core's wait running out.
    QVERIFY(refused);
    QCOMPARE(refused->code(), EngineErrorCode::unlockCancelled);
    // The handle is gone with the library's end: a call on it is refused at once.
    CoreLibrary& lib = CoreLibrary::load(CoreRig::libraryPath());
    const CoreBytes answer = lib.callSync(KIVO_FN_INFO, wire::encode_call<KIVO_FN_INFO>(kivo::schema::Handle{native->handle()}));
    QVERIFY(answer.size() >= 2 && answer[0] == 0x82 && answer[1] == 0x01);

    b.plugin.answerSign(status("cancelled"));
    QTest::qWait(20);
  }

 private:
  std::unique_ptr<CoreRig> rig;
};

QTEST_MAIN(BootE2e)
#include "boot_e2e.moc"
