// The key vault behind the platform-keys plug-in: its channel's sign sequence over the
// vault (prompting only when there is a key to sign with, one signing per prompt), and an
// App of the real library that registers on the local test server through the plug-in and,
// started again, opens its stored items with no prompt, and keeps them through a keyring
// loaded locked. On the file vault and on a keyring of the test's own (skipped where it
// cannot run).
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

#include "app/engine/native_engine.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/platform/method_channel.hpp"
#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/platform_keys_plugin.hpp"
#include "kivo-platform-keys/vault/key_vault.hpp"
#include "kivo-platform-keys/vault_key_store.hpp"
#include "kivo_ffi.h"
#include "private_keyring.hpp"
#include "testing/qt/core_rig/ui_core_rig.hpp"

using namespace kivo::platform_keys;
using kivo::uitest::CoreRig;

namespace vault_e2e {

// The owner prompt, answered at once (later, as a real one is): granted or cancelled.
struct AnsweringAuthenticator final : Authenticator {
  bool grant = true;
  int prompts = 0;

  std::optional<QVariantMap> unavailable() override { return std::nullopt; }
  void prompt(const PromptRequest&, PromptDone done) override {
    ++prompts;
    const bool yes = grant;
    QTimer::singleShot(0, [done = std::move(done), yes] {
      if (yes) {
        done(status(QStringLiteral("unlocked")), std::make_shared<AuthContext>());
      } else {
        done(status(QStringLiteral("cancelled")), nullptr);
      }
    });
  }
  bool biometrics() const override { return false; }
};

// The plug-in over a vault of the given kind in `dir`, as one start of the shell makes it.
struct Shell {
  AnsweringAuthenticator authenticator;
  VaultKeyStore store;
  PlatformKeysPlugin plugin{store, authenticator};

  Shell(const QString& service, const QString& dir) : store(service, dir) {}

  // One call through the plug-in's handler, run to its reply.
  QVariantMap call(const QString& method, const QVariantMap& arguments = {}) {
    std::optional<PluginReply> reply;
    QEventLoop loop;
    plugin.handle(method, arguments, [&](PluginReply r) {
      reply = std::move(r);
      loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return reply ? std::get<QVariantMap>(*reply) : QVariantMap{};
  }
};

// The plug-in's answer to one channel call, awaited on the UI thread. The awaiter points
// at the shared state, so that a copy of it (QCoro keeps its own) still sees the reply; a
// plain pointer, since GCC 12 destroys a co_await's temporary twice.
struct PendingReply {
  std::optional<PluginReply> reply;
  std::coroutine_handle<> waiter;
};

struct ReplyAwaiter {
  PendingReply* pending;
  bool await_ready() const noexcept { return pending->reply.has_value(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
  PluginReply await_resume() { return std::move(*pending->reply); }
};

QCoro::Task<kivo::ui::ChannelReply> forward(PlatformKeysPlugin& plugin, QString method, QVariant arguments) {
  auto pending = std::make_shared<PendingReply>();
  plugin.handle(method, arguments, [pending](PluginReply r) {
    pending->reply = std::move(r);
    if (auto h = std::exchange(pending->waiter, {})) h.resume();
  });
  PluginReply r = co_await ReplyAwaiter{pending.get()};
  if (auto* map = std::get_if<QVariantMap>(&r)) co_return QVariant(*map);
  co_return kivo::ui::ChannelNotImplemented{};
}

void writeMarker(const QString& dir, bool onKeyring) {
  QFile m(dir + u'/' + QLatin1String(kVaultMarker));
  m.open(QIODevice::WriteOnly);
  m.write(onKeyring ? "keyring\n" : "file\n");
}

QString uniqueService() {
  static int n = 0;
  return QStringLiteral("e2e%1-%2.platform-keys").arg(QCoreApplication::applicationPid()).arg(++n);
}

QString statusOf(const QVariantMap& m) { return m.value(QStringLiteral("status")).toString(); }

const kivo::ui::PromptText registerPrompt{QStringLiteral("Create your Kivo identity"),
                                          QStringLiteral("create your Kivo identity")};
const kivo::ui::PromptText rotatePrompt{QStringLiteral("Renew your Kivo keys"), QStringLiteral("renew your Kivo keys")};

}  // namespace vault_e2e

using namespace vault_e2e;

class VaultE2e : public QObject {
  Q_OBJECT

  kivo::platform_keys::testing::PrivateKeyring keyring_;
  QString why_;

  static void addVaults() {
    QTest::addColumn<bool>("onKeyring");
    QTest::newRow("file") << false;
    QTest::newRow("keyring") << true;
  }

 private Q_SLOTS:
  void initTestCase() { why_ = keyring_.start(); }

  // The channel's sign: no prompt without messages or without a key, the prompt's answer
  // when it is cancelled, and a prompt's consent spent by the signing it allowed.
  void signingThroughThePlugin_data() { addVaults(); }
  void signingThroughThePlugin() {
    QFETCH(bool, onKeyring);
    if (onKeyring && !why_.isEmpty()) QSKIP(qPrintable(QStringLiteral("no keyring here: ") + why_));
    QTemporaryDir dir;
    writeMarker(dir.path(), onKeyring);
    Shell shell(uniqueService(), dir.path());
    const QVariantList three{QByteArray("a"), QByteArray("b"), QByteArray("c")};

    const QVariantMap empty = shell.call(QStringLiteral("sign"), {{QStringLiteral("messages"), QVariantList{}}});
    QCOMPARE(statusOf(empty), QStringLiteral("signed"));
    QCOMPARE(empty.value(QStringLiteral("signatures")).toList().size(), 0);
    const QVariantMap noKey = shell.call(QStringLiteral("sign"), {{QStringLiteral("messages"), three}});
    QCOMPARE(noKey, status(QStringLiteral("invalidated"), QStringLiteral("the device key is missing")));
    QCOMPARE(shell.authenticator.prompts, 0);

    QCOMPARE(statusOf(shell.call(QStringLiteral("deviceKey"), {{QStringLiteral("create"), true}})), QStringLiteral("ready"));
    shell.authenticator.grant = false;
    QCOMPARE(shell.call(QStringLiteral("sign"), {{QStringLiteral("messages"), three}}), status(QStringLiteral("cancelled")));
    shell.authenticator.grant = true;
    const QVariantMap done = shell.call(QStringLiteral("sign"), {{QStringLiteral("messages"), three}});
    QCOMPARE(statusOf(done), QStringLiteral("signed"));
    QCOMPARE(done.value(QStringLiteral("signatures")).toList().size(), 3);
    QCOMPARE(shell.authenticator.prompts, 2);

    const AuthContext consent;
    QCOMPARE(statusOf(shell.store.signAll({QByteArray("x")}, consent)), QStringLiteral("signed"));
    QCOMPARE(shell.store.signAll({QByteArray("x")}, consent),
             status(QStringLiteral("failed"), QStringLiteral("the authentication was already used")));

    QCOMPARE(shell.call(QStringLiteral("deleteDeviceKey")), status(QStringLiteral("ok")));
    QCOMPARE(shell.call(QStringLiteral("deviceKey")), status(QStringLiteral("missing")));
  }

  // Registration through the plug-in and the vault; a later start opens the items it
  // stored without asking the owner.
  void anAppRegistersAndStartsAgainWithoutAPrompt_data() { addVaults(); }
  void anAppRegistersAndStartsAgainWithoutAPrompt() {
    QFETCH(bool, onKeyring);
    if (onKeyring && !why_.isEmpty()) QSKIP(qPrintable(QStringLiteral("no keyring here: ") + why_));
    CoreRig rig;
    QTemporaryDir dir;
    writeMarker(dir.path(), onKeyring);
    const QString service = uniqueService();
    const kivo::ui::EngineConfig config = rig.config(QStringLiteral("anna"));

    QByteArray key;
    {
      Shell shell(service, dir.path());
      kivo::ui::LocalChannel channel{QString(kivo::ui::kPlatformKeysChannel)};
      channel.shell().setMethodCallHandler(
          [&shell](QString method, QVariant arguments) { return forward(shell.plugin, std::move(method), std::move(arguments)); });
      auto keys = std::make_shared<kivo::ui::ChannelPlatformKeys>(channel.ui(), registerPrompt, rotatePrompt);
      auto engine = CoreRig::wait(kivo::ui::NativeEngine::start(CoreRig::libraryPath(), config, keys));
      kivo::ui::DeviceDescriptor device;
      device.platform = QStringLiteral("linux");
      const kivo::ui::Identity id = CoreRig::wait(engine->registerUsername(QStringLiteral("anna"), device));
      QCOMPARE(id.kind, kivo::ui::IdentityKind::registered);
      QCOMPARE(shell.authenticator.prompts, 1);
      key = shell.call(QStringLiteral("deviceKey")).value(QStringLiteral("publicKey")).toByteArray();
      QCOMPARE(key.size(), 65);
      QVERIFY(rig.callRaw(KIVO_FN_SHUTDOWN, *engine));
      channel.shell().setMethodCallHandler({});
    }
    // The items the core stored are the vault's wrapped items, nothing in the clear.
    const QStringList items = QDir(config.dataDir + QStringLiteral("/keys-wrapped")).entryList(QDir::Files);
    QVERIFY(!items.isEmpty());
    for (const QString& name : items) {
      QFile f(config.dataDir + QStringLiteral("/keys-wrapped/") + name);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.read(1), QByteArray("\x01"));
    }

    Shell again(service, dir.path());
    kivo::ui::LocalChannel channel{QString(kivo::ui::kPlatformKeysChannel)};
    channel.shell().setMethodCallHandler(
        [&again](QString method, QVariant arguments) { return forward(again.plugin, std::move(method), std::move(arguments)); });
    auto keys = std::make_shared<kivo::ui::ChannelPlatformKeys>(channel.ui(), registerPrompt, rotatePrompt);
    auto engine = CoreRig::wait(kivo::ui::NativeEngine::start(CoreRig::libraryPath(), config, keys));
    const kivo::ui::EngineSnapshot snap = CoreRig::wait(engine->snapshot());
    QCOMPARE(snap.state.identity.kind, kivo::ui::IdentityKind::registered);
    QCOMPARE(snap.state.identity.username, std::optional(QStringLiteral("anna")));
    QCOMPARE(again.authenticator.prompts, 0);
    QCOMPARE(again.call(QStringLiteral("deviceKey")).value(QStringLiteral("publicKey")).toByteArray(), key);
    QVERIFY(rig.callRaw(KIVO_FN_SHUTDOWN, *engine));
    channel.shell().setMethodCallHandler({});
  }

  // Registered, then the keyring daemon started again without the password, so that it
  // loads the keyring locked from disk: the App's start fails with the locked keyring and
  // keeps every wrapped item; once the keyring is unlocked, the next start has the same
  // account and key. Restarts the daemon: the last keyring test.
  void anAppOnAKeyringLoadedLockedKeepsItsIdentity() {
    if (!why_.isEmpty()) QSKIP(qPrintable(QStringLiteral("no keyring here: ") + why_));
    CoreRig rig;
    QTemporaryDir dir;
    writeMarker(dir.path(), true);
    const QString service = uniqueService();
    const kivo::ui::EngineConfig config = rig.config(QStringLiteral("anna"));
    const QString wrapped = config.dataDir + QStringLiteral("/keys-wrapped");

    // One start of the shell and the App over the vault: the engine, or the start's error.
    struct Started {
      std::shared_ptr<kivo::ui::NativeEngine> engine;
      QString error;
    };
    Shell* current = nullptr;
    kivo::ui::LocalChannel channel{QString(kivo::ui::kPlatformKeysChannel)};
    channel.shell().setMethodCallHandler([&current](QString method, QVariant arguments) {
      return forward(current->plugin, std::move(method), std::move(arguments));
    });
    auto keys = std::make_shared<kivo::ui::ChannelPlatformKeys>(channel.ui(), registerPrompt, rotatePrompt);
    auto start = [&]() -> Started {
      try {
        return {CoreRig::wait(kivo::ui::NativeEngine::start(CoreRig::libraryPath(), config, keys)), {}};
      } catch (const kivo::ui::EngineError& e) {
        return {nullptr, e.message()};
      }
    };

    QByteArray key;
    QStringList items;
    {
      Shell shell(service, dir.path());
      current = &shell;
      Started s = start();
      QVERIFY2(s.engine, qPrintable(s.error));
      kivo::ui::DeviceDescriptor device;
      device.platform = QStringLiteral("linux");
      QCOMPARE(CoreRig::wait(s.engine->registerUsername(QStringLiteral("anna"), device)).kind,
               kivo::ui::IdentityKind::registered);
      key = shell.call(QStringLiteral("deviceKey")).value(QStringLiteral("publicKey")).toByteArray();
      QVERIFY(rig.callRaw(KIVO_FN_SHUTDOWN, *s.engine));
      items = QDir(wrapped).entryList(QDir::Files);
      QVERIFY(!items.isEmpty());
    }
    const QString restarted = keyring_.restartLocked();
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));

    {
      Shell shell(service, dir.path());
      current = &shell;
      const Started locked = start();
      QVERIFY(!locked.engine);
      QVERIFY2(locked.error.contains(QLatin1String("the keyring is locked")), qPrintable(locked.error));
      QCOMPARE(QDir(wrapped).entryList(QDir::Files), items);
      // Try again, still locked: the same.
      QVERIFY(!start().engine);
      QCOMPARE(QDir(wrapped).entryList(QDir::Files), items);

      const QString unlocking = keyring_.unlock();
      QVERIFY2(unlocking.isEmpty(), qPrintable(unlocking));
      const Started open = start();
      QVERIFY2(open.engine, qPrintable(open.error));
      const kivo::ui::EngineSnapshot snap = CoreRig::wait(open.engine->snapshot());
      QCOMPARE(snap.state.identity.kind, kivo::ui::IdentityKind::registered);
      QCOMPARE(snap.state.identity.username, std::optional(QStringLiteral("anna")));
      QCOMPARE(shell.call(QStringLiteral("deviceKey")).value(QStringLiteral("publicKey")).toByteArray(), key);
      QVERIFY(rig.callRaw(KIVO_FN_SHUTDOWN, *open.engine));
    }
    channel.shell().setMethodCallHandler({});
  }
};

QTEST_GUILESS_MAIN(VaultE2e)
#include "vault_e2e.moc"
