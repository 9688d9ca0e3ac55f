// The background status and the platform integration over a fake engine and the shell's
// end of "kivo/platform": the status table with the message table's texts, the bridge
// sending a status only when it changed, "Pause all", the network hints (a first value
// sets metered only, later changes also tell the core, unknown does neither), wake, push
// tokens, pruning only when the list's signature changes, and the integration built once
// per booted engine after its first snapshot. No mobile path is taken on the desktop.
#include <QSignalSpy>
#include <QCoroSignal>
#include <QTest>

#include <functional>
#include <memory>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/platform/kivo_platform.hpp"
#include "app/root/background_texts.hpp"
#include "app/boot/platform_integration.hpp"
#include "app/state/mobile.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::ui::fakes::snapshotOf;
using kivo::uitest::wait;

namespace background_cases {

QDateTime at(qint64 s) { return QDateTime::fromSecsSinceEpoch(s); }

// A live transfer with n files; phase sending for outgoing, receiving for incoming.
Transfer transfer(const QString& id, TransferDirection direction, int files, qint64 done, qint64 total) {
  Transfer t;
  t.id = id;
  t.peer = QStringLiteral("ana");
  t.direction = direction;
  t.status.phase = direction == TransferDirection::outgoing ? TransferPhase::sending : TransferPhase::receiving;
  // Files differ only by index, 0 to n-1. Their number is what the status lines print: four files
  // here give "Sending 4 files".
  for (int i = 0; i < files; ++i) t.files.append(TransferFile{.index = static_cast<quint32>(i)});
  t.bytesDone = done;
  t.bytesTotal = total;
  t.created = at(100);
  t.updated = at(100);
  t.live = true;
  return t;
}

// Starts from a live incoming transfer and changes only the pause fields and the route, so a test
// can alter one more field and know which one decided the result.
Transfer heldPaused(const QString& id, PauseKind kind, bool waitingForWifi = false) {
  Transfer t = transfer(id, TransferDirection::incoming, 1, 0, 10);
  t.status.phase = TransferPhase::paused;
  t.status.pauseKind = kind;
  t.status.waitingForWifi = waitingForWifi;
  t.route = TransferRoute::held;
  return t;
}

// The shell's end of "kivo/platform": records every call; answers setBackground and
// pushToken, and nothing else.
class Shell {
 public:
  explicit Shell(MethodChannel& end) : end_(end) {
    // The lambda holds this, so the Shell must stay where it is while the handler is set. The
    // parameters are taken by value because a coroutine copies them into its frame.
    end.setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<ChannelReply> {
      // Recorded before the method is looked at, so calls answered as not implemented show up in
      // methods() too.
      calls.append({method, arguments});
      if (method == QStringLiteral("setBackground")) co_return QVariant();
      // An invalid QVariant until a test sets it; pushTokens uses that as the answer of a shell
      // that has no token.
      if (method == QStringLiteral("pushToken")) co_return token;
      co_return ChannelNotImplemented{};
    });
  }
  // Drops the lambda that holds this. The end is kept by reference, so the channel has to outlive
  // the Shell.
  ~Shell() { end_.setMethodCallHandler({}); }

  QList<QVariantMap> backgrounds() const {
    QList<QVariantMap> out;
    for (const auto& [m, a] : calls)
      if (m == QStringLiteral("setBackground")) out.append(a.toMap());
    return out;
  }
  QStringList methods() const {
    QStringList out;
    for (const auto& c : calls) out.append(c.first);
    return out;
  }
  // Runs until the reply has come, then drops it. Work that the command started may still be under
  // way, so its effects are usually awaited with QTRY.
  void send(const QString& method, const QVariant& argument) { (void)wait(end_.invokeMethod(method, argument)); }

  QList<std::pair<QString, QVariant>> calls;
  QVariant token;

 private:
  MethodChannel& end_;
};

class FakeNetwork final : public NetworkSource {
 public:
  QCoro::Task<NetworkState> current() override {
    ++reads;
    co_return now;
  }
  void change(NetworkState s) {
    // Stored before the signal, so a listener that calls current() while handling it reads the
    // same state.
    now = s;
    Q_EMIT changed(s);
  }
  NetworkState now{};
  int reads = 0;
};

// Its first read answers cellular when released.
class SlowNetwork final : public NetworkSource {
  Q_OBJECT
 public:
  QCoro::Task<NetworkState> current() override {
    // Holds the read open until release() is emitted. Only an emission after the read has begun
    // counts, so a test can put a change in between. The fixed cellular answer then shows which of
    // the two was taken.
    co_await qCoro(this, &SlowNetwork::release);
    co_return NetworkState{NetworkKind::cellular, false};
  }
 Q_SIGNALS:
  void release();
};

// One booted engine over the fake, its scope ready, and the shell.
struct Rig {
  Rig() : channel(QString(kPlatformChannel)), platform(channel.ui()), shell(channel.shell()) {}
  // The integration's last calls reach the shell before the channel goes.
  ~Rig() {
    scope.reset();
    // Runs the event loop so that those calls are delivered; destroying the members one after
    // another would not run it.
    QTest::qWait(20);
  }

  // The snapshot is scripted before the scope is built, because the scope asks for it while
  // starting. The transfers are kept in list, which update() edits and expectResync() replays, so
  // later snapshots agree with the events sent so far.
  void boot(QList<Transfer> transfers = {}) {
    list = transfers;
    engine->scriptSnapshot(snapshotOf(seq++, transfers));
    scope = std::make_unique<EngineScope>(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
    QTRY_VERIFY(scope->ready());
  }
  // The integration ends with the scope, so callers need not delete the pointer. They may do so
  // earlier, as the pruning test does to replace it.
  PlatformIntegration* integrate() {
    IntegrationParts parts;
    parts.platform = &platform;
    parts.network = &network;
    parts.texts = &texts;
    // Never suspends, so the list is recorded within the call itself. Tests rely on this when they
    // compare pruned.size() straight after an update, without waiting.
    parts.prune = [this](TransferList l) -> QCoro::Task<void> {
      pruned.append(l.toList());
      co_return;
    };
    return new PlatformIntegration(*scope, parts);
  }
  // The next resync answers with the current list.
  void expectResync() { engine->scriptSnapshot(snapshotOf(seq++, list)); }
  // Replaces the transfer that has the same id or appends a new one, then pushes the event.
  // Updating "s" twice leaves one entry; updating "t" after it makes two.
  void update(const Transfer& t) {
    bool known = false;
    for (auto& x : list)
      if (x.id == t.id) known = (x = t, true);
    // The loop's comma expression assigns the new value and yields true, so known stays false only
    // if no id matched.
    if (!known) list.append(t);
    engine->push(EngineEvent{seq++, TransferUpdated{t}});
  }
  // Keeps only the three hint calls, in call order, so other calls recorded by the fake cannot
  // upset a comparison. Two are matched by prefix because their argument follows the name, as in
  // "setMetered true"; "networkChanged" has none and is matched whole.
  QStringList hints() const {
    QStringList out;
    for (const auto& c : engine->calls)
      if (c.startsWith(QStringLiteral("setMetered")) || c == QStringLiteral("networkChanged") ||
          c.startsWith(QStringLiteral("setPushToken")))
        out.append(c);
    return out;
  }

  // Declared before platform and shell, which are built on its two ends. Members are destroyed in
  // reverse order, so the channel also outlives both.
  LocalChannel channel;
  ChannelKivoPlatform platform;
  Shell shell;
  FakeNetwork network;
  TableBackgroundTexts texts;
  // Shared with the scope, so the recorded calls can still be read after the scope is gone.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<EngineScope> scope;
  QList<Transfer> list;
  QList<QList<Transfer>> pruned;
  // Goes up by one for each snapshot and each event, so both share one rising sequence: the boot
  // snapshot is 1, the next event or snapshot 2.
  qint64 seq = 1;
};

}  // namespace background_cases

using namespace background_cases;

// Each test builds its own fixture, so nothing carries over between them. Results that arrive
// through the event loop are awaited with QTRY; where nothing must be sent, the test lets the loop
// run for 20 ms and then checks that the count or list is unchanged.
class BackgroundCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void whatKeepsTheAppBusy() {
    Transfer notLive = transfer("a", TransferDirection::outgoing, 1, 0, 1);
    notLive.live = false;
    Transfer delivered = transfer("b", TransferDirection::outgoing, 1, 1, 1);
    delivered.status.phase = TransferPhase::delivered;
    // This and pausedDirect each differ from the busy row "h" by one field besides the id.
    // Together with "u" and "w" they show that a paused transfer counts only if it is incoming,
    // held, paused as offline and not waiting for Wi-Fi.
    Transfer pausedOutgoing = heldPaused("c", PauseKind::offline);
    pausedOutgoing.direction = TransferDirection::outgoing;
    Transfer pausedDirect = heldPaused("d", PauseKind::offline);
    pausedDirect.route = TransferRoute::direct;
    const std::pair<Transfer, bool> cases[] = {
        {transfer("s", TransferDirection::outgoing, 1, 0, 1), true},
        {transfer("r", TransferDirection::incoming, 1, 0, 1), true},
        {notLive, false},
        {delivered, false},
        {heldPaused("h", PauseKind::offline), true},
        {heldPaused("u", PauseKind::user), false},
        {heldPaused("w", PauseKind::offline, true), false},
        {pausedOutgoing, false},
        {pausedDirect, false},
    };
    for (const auto& [t, busy] : cases) {
      // The id is the failure message, so each row needs its own.
      QVERIFY2(keepsBackgroundAlive(t) == busy, qPrintable(t.id));
    }
  }

  void theStatusTable() {
    TableBackgroundTexts texts;
    const BackgroundLabels labels{"Transfers", "Pause all", "Open Kivo", "Quit"};
    struct Case {
      const char* name;
      QList<Transfer> transfers;
      // Bytes per second for all transfers together. 0.6 adds nothing to the menu title, while
      // 1500.4 adds "1.5 KB/s".
      std::optional<double> speed;
      // In order: active, the title, a second line that is filled only when both directions are
      // busy, the percentage, the menu title and the labels.
      BackgroundStatus status;
    };
    // With both directions each line has its own percentage, 100 of 400 = 25 and 300 of 400 = 75,
    // while the progress is taken over the sums: 400 of 800 = 50. Percentages round down, so 1 of
    // 3 gives 33. With a total of 0 the title still says 0% but the progress has no value. A
    // transfer paused by the user leaves the status inactive even when a speed is given.
    const Case cases[] = {
        {"one send", {transfer("s", TransferDirection::outgoing, 4, 250, 1000)}, std::nullopt,
         {true, "Sending 4 files · 25%", "", 25, "1 active", labels}},
        {"both ways",
         {transfer("s", TransferDirection::outgoing, 2, 100, 400), transfer("r", TransferDirection::incoming, 1, 300, 400)},
         std::nullopt,
         {true, "Sending 2 files · 25%", "Receiving 1 file · 75%", 50, "2 active", labels}},
        {"only receiving", {transfer("r", TransferDirection::incoming, 1, 1, 3)}, std::nullopt,
         {true, "Receiving 1 file · 33%", "", 33, "1 active", labels}},
        {"a held transfer waits", {heldPaused("h", PauseKind::offline)}, std::nullopt,
         {true, "Receiving 1 file · 0%", "", 0, "1 waiting", labels}},
        {"no bytes in total", {transfer("s", TransferDirection::outgoing, 1, 0, 0)}, std::nullopt,
         {true, "Sending 1 file · 0%", "", std::nullopt, "1 active", labels}},
        {"a slow speed", {transfer("s", TransferDirection::outgoing, 1, 0, 10)}, 0.6,
         {true, "Sending 1 file · 0%", "", 0, "1 active", labels}},
        {"a speed", {transfer("s", TransferDirection::outgoing, 1, 0, 10)}, 1500.4,
         {true, "Sending 1 file · 0%", "", 0, "1 active · 1.5 KB/s", labels}},
        {"nothing busy", {heldPaused("u", PauseKind::user)}, 2000.0, BackgroundStatus::inactive()},
        {"nothing", {}, std::nullopt, BackgroundStatus::inactive()},
    };
    for (const auto& c : cases) {
      const BackgroundStatus got = backgroundStatusOf(texts, c.transfers, c.speed);
      // QVERIFY2 prints only the case's name, so the status that was computed is written first; -1
      // stands for no progress.
      if (got != c.status) qWarning() << c.name << got << "progress" << got.progress.value_or(-1);
      QVERIFY2(got == c.status, c.name);
    }
    // Done beyond the total is held at 100; a huge total does not overflow.
    QCOMPARE(backgroundPercent(150, 100), 100);
    // A negative count is held at 0.
    QCOMPARE(backgroundPercent(-5, 100), 0);
    // The maximum is odd, so halving it drops a half and the ratio is just under 50%, which rounds
    // down to 49. Multiplying such a count by 100 in 64 bits would overflow.
    QCOMPARE(backgroundPercent(std::numeric_limits<qint64>::max() / 2, std::numeric_limits<qint64>::max()), 49);

    const QVariantMap map = backgroundStatusOf(texts, {transfer("s", TransferDirection::outgoing, 4, 250, 1000)}, {}).toMap();
    QCOMPARE(map.value("active"), QVariant(true));
    QCOMPARE(map.value("progress"), QVariant(25));
    QCOMPARE(map.value("menuTitle"), QVariant("1 active"));
    QCOMPARE(map.value("quitLabel"), QVariant("Quit"));
    QVERIFY(BackgroundStatus::inactive().toMap().value("progress").isNull());
    // Five status values and four labels. The count includes "progress", whose value is null when
    // there is none.
    QCOMPARE(map.keys().size(), 9);
  }

  void theBridgeSendsAStatusOnlyWhenItChanged() {
    LocalChannel channel{QString(kPlatformChannel)};
    ChannelKivoPlatform platform(channel.ui());
    Shell shell(channel.shell());
    TableBackgroundTexts texts;
    int pauses = 0;
    QHash<QString, std::optional<double>> speeds{{"s", 1000.0}, {"r", std::nullopt}};
    SpeedLookup lookup = [&](QString id) -> QCoro::Task<std::optional<double>> {
      // Thrown inside a coroutine, so it reaches the bridge when the task is awaited. The transfer
      // must still count as active and only its speed be left out.
      if (id == QStringLiteral("bad")) throw std::runtime_error("no details");
      co_return speeds.value(id);
    };
    // An interval of one hour keeps the timer from firing during the test, so the ticks are the
    // ones asked for by hand. The pointer lets the test destroy the bridge while the channel and
    // the shell still stand.
    auto bridge = std::make_unique<BackgroundBridge>(
        texts, [&]() -> QCoro::Task<void> {
          ++pauses;
          co_return;
        },
        platform, lookup, std::chrono::hours(1));

    const QList<Transfer> busy{transfer("s", TransferDirection::outgoing, 1, 0, 10),
                               transfer("r", TransferDirection::incoming, 1, 0, 10),
                               transfer("bad", TransferDirection::incoming, 1, 0, 10)};
    bridge->update(busy);
    QTRY_COMPARE(shell.backgrounds().size(), 1);
    // "s" gives 1000, "r" has no speed and "bad" fails, so the sum is 1000 and the title reads 1
    // KB/s, yet all three are counted.
    QCOMPARE(shell.backgrounds()[0].value("menuTitle"), QVariant("3 active · 1 KB/s"));
    QVERIFY(bridge->ticking());
    // Busy still, with the same status: no second send, neither at once nor at a tick.
    bridge->update(busy);
    wait(bridge->tick());
    QTest::qWait(20);
    QCOMPARE(shell.backgrounds().size(), 1);
    // A new value is picked up by the next tick.
    speeds["r"] = 500.0;
    wait(bridge->tick());
    QTRY_COMPARE(shell.backgrounds().size(), 2);
    // 1000 + 500 = 1500 bytes per second.
    QCOMPARE(shell.backgrounds()[1].value("menuTitle"), QVariant("3 active · 1.5 KB/s"));

    // Nothing busy: the inactive status at once, once; the timer stops.
    bridge->update({});
    QTRY_COMPARE(shell.backgrounds().size(), 3);
    QCOMPARE(shell.backgrounds()[2], BackgroundStatus::inactive().toMap());
    QVERIFY(!bridge->ticking());
    bridge->update({});
    QTest::qWait(20);
    QCOMPARE(shell.backgrounds().size(), 3);

    // The menu's "Pause all".
    shell.send("command", "pauseAll");
    QTRY_COMPARE(pauses, 1);
    // A known command, but not one for the bridge: only "pauseAll" may run the callback.
    shell.send("command", "wake");
    QCOMPARE(pauses, 1);

    // Disposed: the inactive status goes out once more; no tick pushes, no command runs.
    bridge->update(busy);
    // The same list was sent before, but the last status sent was the inactive one, and that is
    // what a new status is compared with.
    QTRY_COMPARE(shell.backgrounds().size(), 4);
    bridge->dispose();
    QTRY_COMPARE(shell.backgrounds().size(), 5);
    QCOMPARE(shell.backgrounds()[4], BackgroundStatus::inactive().toMap());
    QVERIFY(!bridge->ticking());
    // Changes the speed so that a tick still at work would have a different status to send.
    speeds["s"] = 9000.0;
    wait(bridge->tick());
    shell.send("command", "pauseAll");
    // Destroying a bridge that is already disposed must not send the inactive status again, so the
    // count stays at 5.
    bridge.reset();
    QTest::qWait(20);
    QCOMPARE(shell.backgrounds().size(), 5);
    QCOMPARE(pauses, 1);
  }

  void aFailedPauseAllIsOnlyWritten() {
    LocalChannel channel{QString(kPlatformChannel)};
    ChannelKivoPlatform platform(channel.ui());
    Shell shell(channel.shell());
    TableBackgroundTexts texts;
    auto bridge = std::make_unique<BackgroundBridge>(
        texts, []() -> QCoro::Task<void> {
          throw EngineError(EngineErrorCode::engineNotRunning, QStringLiteral("the engine is not running"));
          // Never reached, but it makes the lambda a coroutine. The error is then kept in the task
          // instead of leaving the call itself.
          co_return;
        },
        platform, SpeedLookup{});
    // This is the check as well as the filter: Qt Test fails a test whose expected message never
    // comes. It has to be set before the command is sent.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: pause all failed (kivo::ui::EngineError)");
    shell.send("command", "pauseAll");
    bridge.reset();
    QTest::qWait(20);
  }

  void networkHints() {
    Rig rig;
    rig.boot();
    // Set before the integration is built, since its first read takes this value. Cellular counts
    // as metered even though the flag is false.
    rig.network.now = NetworkState{NetworkKind::cellular, false};
    rig.expectResync();
    // Taken before the integration exists, so the reload caused by the first hint shows as exactly
    // one more.
    const int snapshots = rig.engine->snapshotCalls();
    rig.integrate();
    // The first value: metered only, then the snapshot is loaded again for the flag.
    QTRY_COMPARE(rig.hints(), QStringList{"setMetered true"});
    QTRY_COMPARE(rig.engine->snapshotCalls(), snapshots + 1);

    struct Step {
      NetworkState state;
      QStringList hints;
    };
    const Step steps[] = {
        {{NetworkKind::wifi, false}, {"setMetered false", "networkChanged"}},
        {{NetworkKind::unknown, false}, {}},
        // From unknown, which counts as a value before.
        {{NetworkKind::ethernet, true}, {"setMetered true", "networkChanged"}},
        {{NetworkKind::none, false}, {"setMetered false", "networkChanged"}},
    };
    for (const auto& s : steps) {
      rig.engine->calls.clear();
      // Each step with hints changes the metered flag and so loads the snapshot again, which needs
      // an answer ready. The unknown step asks for none, and an answer scripted for it would be
      // left over.
      if (!s.hints.isEmpty()) rig.expectResync();
      rig.network.change(s.state);
      QTRY_COMPARE(rig.hints(), s.hints);
    }
    // The same state again is no change.
    rig.engine->calls.clear();
    rig.network.change(NetworkState{NetworkKind::none, false});
    QTest::qWait(20);
    QCOMPARE(rig.hints(), QStringList{});

    // Wake: the network changed, whatever the kind.
    rig.shell.send("command", "wake");
    QTRY_COMPARE(rig.hints(), QStringList{"networkChanged"});

    // A failed hint is only written.
    rig.engine->calls.clear();
    // Fails one engine call. The fake still records it, so the hint appears in the list although
    // it failed.
    rig.engine->failNext = EngineError(EngineErrorCode::shutDown, QStringLiteral("the engine has shut down"));
    QTest::ignoreMessage(QtWarningMsg, "Kivo: platform hint failed (kivo::ui::EngineError)");
    rig.shell.send("command", "wake");
    QTRY_COMPARE(rig.hints(), QStringList{"networkChanged"});
    rig.shell.send("command", "wake");
    // The second wake goes through, so one failed hint does not stop later ones.
    QTRY_COMPARE(rig.hints(), (QStringList{"networkChanged", "networkChanged"}));
  }

  void aChangeBeforeTheFirstReadWins() {
    Rig rig;
    rig.boot();
    SlowNetwork slow;
    IntegrationParts parts{&rig.platform, &slow, &rig.texts};
    // The integration's first read is now waiting for release().
    auto* integration = new PlatformIntegration(*rig.scope, parts);
    rig.expectResync();
    Q_EMIT slow.changed(NetworkState{NetworkKind::wifi, false});
    // The change takes the place of the first value, so it sets metered only and sends no
    // "networkChanged".
    QTRY_COMPARE(rig.hints(), QStringList{"setMetered false"});
    Q_EMIT slow.release();
    QTest::qWait(20);
    // Had the late cellular answer been used, "setMetered true" would follow here.
    QCOMPARE(rig.hints(), QStringList{"setMetered false"});
    QCOMPARE(integration->network(), (NetworkState{NetworkKind::wifi, false}));
  }

  void pushTokens() {
    Rig rig;
    rig.boot();
    // Set before the integration is built, because it asks the shell for a token as it starts.
    rig.shell.token = QStringLiteral("first");
    rig.integrate();
    QTRY_COMPARE(rig.hints(), QStringList{"setPushToken first"});
    rig.shell.send("pushToken", "second");
    // An empty token is passed over: the list below ends with "second".
    rig.shell.send("pushToken", "");
    QTRY_COMPARE(rig.hints(), (QStringList{"setPushToken first", "setPushToken second"}));

    // The desktop shell has none: nothing is sent.
    Rig desktop;
    desktop.boot();
    desktop.integrate();
    // Waits until the question has been asked; before that an empty list of hints would prove
    // nothing.
    QTRY_VERIFY(desktop.shell.methods().contains("pushToken"));
    QTest::qWait(20);
    QCOMPARE(desktop.hints(), QStringList{});
  }

  void theIntegrationRunsTheBridgeAndPrunesOnSignatureChanges() {
    Rig rig;
    rig.boot({transfer("s", TransferDirection::outgoing, 2, 0, 100)});
    auto* integration = rig.integrate();
    QTRY_COMPARE(rig.shell.backgrounds().size(), 1);
    QCOMPARE(rig.shell.backgrounds()[0].value("title"), QVariant("Sending 2 files · 0%"));
    // Building the integration already prunes once, so the later counts start from 1.
    QCOMPARE(rig.pruned.size(), 1);
    QVERIFY(integration->bridge()->ticking());

    // Progress only: no pruning; the status is picked up at the next tick.
    rig.update(transfer("s", TransferDirection::outgoing, 2, 50, 100));
    // Progress is not part of the signature, so going from 0 to 50 bytes leaves the count alone.
    QCOMPARE(rig.pruned.size(), 1);
    wait(integration->bridge()->tick());
    QTRY_COMPARE(rig.shell.backgrounds().size(), 2);
    QCOMPARE(rig.shell.backgrounds()[1].value("title"), QVariant("Sending 2 files · 50%"));

    // The transfer finishes: pruning, and the app is no longer busy.
    Transfer done = transfer("s", TransferDirection::outgoing, 2, 100, 100);
    done.status.phase = TransferPhase::delivered;
    rig.update(done);
    // Compared without waiting, since the pruning starts while the event is being pushed.
    QCOMPARE(rig.pruned.size(), 2);
    QCOMPARE(rig.pruned.last().first().status.phase, TransferPhase::delivered);
    QTRY_COMPARE(rig.shell.backgrounds().size(), 3);
    QCOMPARE(rig.shell.backgrounds()[2], BackgroundStatus::inactive().toMap());
    // Its resend flag changes: pruning again.
    done.canSendAgain = true;
    rig.update(done);
    QCOMPARE(rig.pruned.size(), 3);
    // A new transfer: pruning again.
    Transfer second = transfer("t", TransferDirection::incoming, 1, 0, 5);
    second.created = at(200);
    rig.update(second);
    QCOMPARE(rig.pruned.size(), 4);
    // An entry is the id and two flags. "s" is delivered and can be sent again, so both are true;
    // "t" is still receiving and has neither.
    QCOMPARE(pruneSignature(TransferList{rig.list}), QStringLiteral("s:true:true,t:false:false"));

    // A failed pruning is only written.
    rig.pruned.clear();
    IntegrationParts failing{&rig.platform, &rig.network, &rig.texts};
    failing.prune = [](TransferList) -> QCoro::Task<void> {
      throw std::logic_error("no store");
      co_return;
    };
    // Registered before the new integration is built, because building it prunes at once.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: pruning send sources failed (std::logic_error)");
    // Removed first, so that only one integration at a time works on the scope and the shell's
    // channel.
    delete integration;
    new PlatformIntegration(*rig.scope, failing);

    // No mobile path on the desktop: none of the shell's mobile methods was asked.
    QCOMPARE(MobilePaths::of(PlatformInfo::current()), MobilePaths{});
    QVERIFY(!mobileHooksFor(PlatformInfo::current()));
    for (const char* m : {"pickFiles", "pickMedia", "publishDownload", "pruneCopies", "freeSpace"}) {
      QVERIFY2(!rig.shell.methods().contains(QString::fromLatin1(m)), m);
    }
    // The paths follow from the PlatformInfo passed in, not from the machine, so the mobile
    // combinations can be checked on a desktop too.
    const MobilePaths ios = MobilePaths::of(PlatformInfo::of(false, true));
    QVERIFY(ios.iosAppChannel && ios.transferGuard && ios.publishDownloads);
    const MobilePaths other = MobilePaths::of(PlatformInfo::of(false, false));
    QVERIFY(!other.transferGuard && other.publishDownloads && other.releaseCopies);
  }

  void theIntegrationGoesWithItsScope() {
    Rig rig;
    rig.boot({transfer("s", TransferDirection::outgoing, 1, 0, 100)});
    rig.integrate();
    QTRY_COMPARE(rig.shell.backgrounds().size(), 1);
    // Nothing disposes of the integration by hand. Dropping the scope is enough to end it and to
    // send the inactive status.
    rig.scope.reset();
    QTRY_COMPARE(rig.shell.backgrounds().size(), 2);
    QCOMPARE(rig.shell.backgrounds()[1], BackgroundStatus::inactive().toMap());
  }

  void keepEngineRunningBuildsOnceAfterTheFirstSnapshot() {
    auto engine = std::make_shared<FakeEngine>();
    int starts = 0;
    AppContext context([&]() -> QCoro::Task<StartedEngine> {
      ++starts;
      co_return StartedEngine{engine, QStringLiteral("/save")};
    });
    QList<EngineScope*> built;
    keepEngineRunning(context, [&](EngineScope& scope) { built.append(&scope); });
    // Following the boot starts the engine.
    QTRY_COMPARE(context.bootState(), AppContext::BootState::ready);
    QCOMPARE(starts, 1);
    // No snapshot was scripted, so the request waits in the fake. This opens the gap in which the
    // boot is ready but the callback must not have run yet.
    QTRY_COMPARE(engine->waitingSnapshots(), 1);
    QCOMPARE(built.size(), 0);
    engine->answerSnapshot(snapshotOf(1));
    QTRY_COMPARE(built.size(), 1);
    QCOMPARE(built[0], context.scope());
    // The resync brings a second snapshot to the same scope, which must not count as a first one
    // again.
    engine->push(EngineEvent{2, ResyncNeeded{}});
    QTRY_COMPARE(engine->waitingSnapshots(), 1);
    engine->answerSnapshot(snapshotOf(3));
    QTest::qWait(20);
    QCOMPARE(built.size(), 1);

    // A retried boot gets its own, once it is ready.
    context.retry();
    QTRY_COMPARE(context.bootState(), AppContext::BootState::ready);
    QTRY_COMPARE(engine->waitingSnapshots(), 1);
    engine->answerSnapshot(snapshotOf(4));
    QTRY_COMPARE(built.size(), 2);
    // The callback received the scope made by the retry, the one the context now holds.
    QCOMPARE(built[1], context.scope());
    engine->failWaiting();
  }
};

// Runs without a GUI application but with an event loop, which the QTRY checks need. The moc
// include that follows is required because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(BackgroundCases)
#include "background_cases.moc"
