// The root over a fake engine: the first screen of each identity, the start-failed
// screen's messages, the boot's screens through a failed start and "Try again", and the
// ready engine's routes: a pending invite or shared files open once the identity can use
// the app, losing the registration pops to the first route and resets the shell, losing
// canUseApp pops too.
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <stdexcept>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/boot/engine_start.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/root/root_state.hpp"
#include "app/state/entry_router.hpp"
#include "app/state/invites.hpp"
#include "app/state/shell_state.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::ui::fakes::snapshotOf;

namespace root_cases {

Identity registered(AccountStatus status) {
  return Identity{.kind = IdentityKind::registered, .username = QStringLiteral("anna"), .accountStatus = status};
}

Identity recovering(IdentityKind kind) {
  return Identity{.kind = kind,
                  .pendingRecovery = PendingRecovery{QStringLiteral("anna"), QDateTime::fromSecsSinceEpoch(1000)}};
}

EngineSnapshot snapshotWith(qint64 seq, Identity identity) {
  EngineSnapshot s = snapshotOf(seq);
  s.state.identity = std::move(identity);
  return s;
}

// The app context over a fake engine whose first start fails when asked to.
struct Rig {
  Rig() {
    context = std::make_unique<AppContext>([this]() -> QCoro::Task<StartedEngine> {
      ++starts;
      if (failNext) {
        failNext = false;
        throw EngineStartFailure(QStringLiteral("no room left on the device"));
      }
      co_return StartedEngine{engine, QStringLiteral("/save")};
    });
    root = std::make_unique<KivoRoot>(*context, share, shell);
  }
  ~Rig() {
    root.reset();
    engine->failWaiting();
  }

  // Booted, the first snapshot in with that identity, a navigator attached.
  EngineReady* ready(Identity identity) {
    engine->scriptSnapshot(snapshotWith(seq++, std::move(identity)));
    context->boot();
    if (!QTest::qWaitFor([&] { return root->ready() && root->ready()->loaded(); })) return nullptr;
    root->ready()->attachNavigator();
    return root->ready();
  }
  void identity(Identity identity) { engine->push(EngineEvent{seq++, IdentityChanged{std::move(identity)}}); }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  PendingShare share;
  ShellNotifier shell;
  std::unique_ptr<AppContext> context;
  std::unique_ptr<KivoRoot> root;
  bool failNext = false;
  int starts = 0;
  qint64 seq = 1;
};

}  // namespace root_cases

using namespace root_cases;

class RootCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theFirstScreen() {
    const std::pair<Identity, FirstScreen> cases[] = {
        {registered(AccountStatus::approved), FirstScreen::appShell},
        {registered(AccountStatus::unknown), FirstScreen::appShell},
        {registered(AccountStatus::pending), FirstScreen::accountStatus},
        {registered(AccountStatus::rejected), FirstScreen::accountStatus},
        {registered(AccountStatus::disabled), FirstScreen::accountStatus},
        {recovering(IdentityKind::unregistered), FirstScreen::recoveryStatus},
        {recovering(IdentityKind::keyInvalidated), FirstScreen::recoveryStatus},
        {Identity{}, FirstScreen::setUp},
        {Identity{.kind = IdentityKind::keyInvalidated}, FirstScreen::setUp},
    };
    for (const auto& [identity, screen] : cases) QCOMPARE(firstScreenOf(identity), screen);
    QCOMPARE((QStringList{routeOf(FirstScreen::setUp), routeOf(FirstScreen::recoveryStatus),
                          routeOf(FirstScreen::accountStatus), routeOf(FirstScreen::appShell)}),
             (QStringList{"setUp", "recoveryStatus", "accountStatus", "appShell"}));
  }

  void theStartFailedMessages() {
    QCOMPARE(startFailureMessage(std::make_exception_ptr(MissingServerFailure())),
             QStringLiteral("This build has no server address. Download Kivo from your server's page."));
    QCOMPARE(startFailureMessage(std::make_exception_ptr(EngineStartFailure("invalid server url"))),
             QStringLiteral("invalid server url"));
    QCOMPARE(startFailureMessage(std::make_exception_ptr(std::logic_error("x"))), QStringLiteral("std::logic_error"));
    QCOMPARE(startFailureMessage(nullptr), QString());
    QCOMPARE(EngineStartFailure("gone").toString(), QStringLiteral("EngineStartFailure(gone)"));

    // A build without a server address fails at once: nothing is asked of the shell.
    LocalChannel channel{QString(kPlatformChannel)};
    int shellCalls = 0;
    channel.shell().setMethodCallHandler([&](QString, QVariant) -> QCoro::Task<ChannelReply> {
      ++shellCalls;
      co_return QVariant();
    });
    ChannelKivoPlatform platform(channel.ui());
    StartOptions options;
    options.build = BuildSettings{QString(), QStringLiteral("https://relay.example"), QString()};
    QVERIFY_THROWS_EXCEPTION(MissingServerFailure, kivo::uitest::wait(startEngine(nullptr, platform, options)));
    QCOMPARE(shellCalls, 0);
    QVERIFY(!bridgeInitialised());
  }

  void theBootsScreensThroughTryAgain() {
    Rig rig;
    rig.failNext = true;
    QCOMPARE(rig.root->screen(), BootScreen::splash);
    rig.context->boot();
    QTRY_COMPARE(rig.root->screen(), BootScreen::startFailed);
    QCOMPARE(rig.root->failure(), QStringLiteral("No room left on the device."));
    QVERIFY(!rig.root->ready());

    // Try again: the splash while it starts, then the splash of the ready engine until the
    // first snapshot, then the set-up screen.
    QList<BootScreen> screens;
    connect(rig.root.get(), &KivoRoot::screenChanged, this, [&] { screens.append(rig.root->screen()); });
    rig.root->retry();
    QTRY_COMPARE(rig.root->screen(), BootScreen::ready);
    QCOMPARE(screens.first(), BootScreen::splash);
    QCOMPARE(rig.starts, 2);
    QCOMPARE(rig.root->failure(), QString());
    EngineReady* ready = rig.root->ready();
    QVERIFY(ready && !ready->loaded());
    QTRY_COMPARE(rig.engine->waitingSnapshots(), 1);
    rig.engine->answerSnapshot(snapshotWith(1, Identity{}));
    QTRY_VERIFY(ready->loaded());
    QCOMPARE(ready->firstRoute(), QStringLiteral("setUp"));
  }

  void anInviteFromSetUpOpensAfterRegistration() {
    Rig rig;
    EngineReady* ready = rig.ready(Identity{});
    QVERIFY(ready);
    QSignalSpy invites(ready, &EngineReady::inviteOpened);
    rig.root->openInvite(QStringLiteral("  kivo://i/abc  "));
    QTest::qWait(20);
    QCOMPARE(invites.size(), 0);
    QCOMPARE(rig.context->pendingInvite()->link(), std::optional<QString>("kivo://i/abc"));

    // Registered, approval not known yet: it can use the app, and the link opens once.
    rig.identity(registered(AccountStatus::unknown));
    QTRY_COMPARE(invites.size(), 1);
    QCOMPARE(invites[0][0].toString(), QStringLiteral("kivo://i/abc"));
    QVERIFY(!rig.context->pendingInvite()->pending());
    QCOMPARE(ready->firstRoute(), QStringLiteral("appShell"));

    // Now a link opens at once.
    rig.root->openInvite(QStringLiteral("kivo://i/def"));
    QCOMPARE(invites.size(), 2);
    QVERIFY(!rig.context->pendingInvite()->pending());
  }

  void aPendingInviteWaitsForTheNavigatorAndAnApprovedAccount() {
    Rig rig;
    rig.engine->scriptSnapshot(snapshotWith(rig.seq++, registered(AccountStatus::pending)));
    rig.context->boot();
    QTRY_VERIFY(rig.root->ready() && rig.root->ready()->loaded());
    EngineReady* ready = rig.root->ready();
    QCOMPARE(ready->firstRoute(), QStringLiteral("accountStatus"));
    QCOMPARE(ready->username(), QStringLiteral("anna"));
    QSignalSpy invites(ready, &EngineReady::inviteOpened);
    QSignalSpy shares(ready, &EngineReady::shareOpened);
    rig.context->pendingInvite()->open(QStringLiteral("kivo://i/abc"));
    rig.share.open({PickedFile{QStringLiteral("/f/a.txt"), QStringLiteral("a.txt"), 3}});
    rig.identity(registered(AccountStatus::approved));
    QTest::qWait(20);
    QCOMPARE(invites.size(), 0);  // no navigator yet
    ready->attachNavigator();
    QTRY_COMPARE(invites.size(), 1);
    QTRY_COMPARE(shares.size(), 1);
    QCOMPARE(shares[0][0].toList()[0].toMap().value("name").toString(), QStringLiteral("a.txt"));
    QVERIFY(!rig.share.pending());
  }

  void losingTheIdentityPopsToTheFirstRoute() {
    Rig rig;
    EngineReady* ready = rig.ready(registered(AccountStatus::approved));
    QVERIFY(ready);
    QCOMPARE(ready->firstRoute(), QStringLiteral("appShell"));
    QSignalSpy pops(ready, &EngineReady::popToFirst);
    rig.shell.selectTab(KivoTab::you);

    // Disabled: it can no longer use the app; the shell stays.
    rig.identity(registered(AccountStatus::disabled));
    QTRY_COMPARE(pops.size(), 1);
    QCOMPARE(ready->firstRoute(), QStringLiteral("accountStatus"));
    QCOMPARE(rig.shell.tab(), KivoTab::you);

    // Reset: no registration; popped again and the shell back to its first state.
    rig.identity(Identity{});
    QTRY_COMPARE(pops.size(), 2);
    QCOMPARE(ready->firstRoute(), QStringLiteral("setUp"));
    QCOMPARE(rig.shell.state(), ShellState{});

    // An unrelated change pops nothing.
    rig.identity(recovering(IdentityKind::unregistered));
    QTRY_COMPARE(ready->firstRoute(), QStringLiteral("recoveryStatus"));
    QCOMPARE(pops.size(), 2);
  }
};

QTEST_GUILESS_MAIN(RootCases)
#include "root_cases.moc"
