// The app lock over a fake plug-in on an in-process channel, a lifecycle the test drives and
// a clock it sets: the prompt's outcomes, the relock rule to the microsecond, time away
// during a prompt, one listener, and the Qt lifecycle adapter.
#include <QGuiApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <QCoroSignal>
#include <QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

#include "app/lock/app_lock.hpp"
#include "app/lock/no_screen_lock_notice.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using namespace std::chrono_literals;

namespace app_lock_test {

// The plug-in's end of the channel: records each "unlock" call and answers it with the
// preset reply, or, without one, when the test calls answer().
class Plugin : public QObject {
  Q_OBJECT
 public:
  // The handler keeps a bare this, so the plug-in has to outlive every call made through the
  // channel.
  explicit Plugin(MethodChannel& shell) {
    shell.setMethodCallHandler([this](QString method, QVariant arguments) { return handle(method, arguments); });
  }

  // The signal is not stored: emitted with no call waiting, the answer would be lost, so an early
  // answer fails the test here.
  void answer(const QString& status) {
    QVERIFY(open);
    Q_EMIT answered(QVariantMap{{QStringLiteral("status"), status}});
  }

  QList<QVariant> calls;
  std::optional<ChannelReply> preset;
  bool open = false;

 Q_SIGNALS:
  void answered(QVariant reply);

 private:
  // The parameters are taken by value because the coroutine outlives the call that started it
  // while it waits for answered.
  QCoro::Task<ChannelReply> handle(QString method, QVariant arguments) {
    if (method != QStringLiteral("unlock")) co_return ChannelNotImplemented{};
    calls.append(arguments);
    if (preset) co_return ChannelReply(*preset);  // a copy: QCoro moves from an lvalue
    // Set just before the wait with nothing else run in between on this thread, so a test that
    // sees open can answer at once and be heard.
    open = true;
    const QVariant reply = co_await qCoro(this, &Plugin::answered);
    open = false;
    co_return reply;
  }
};

// Counts the listeners made; delivers states to the live one.
class FakeLifecycle : public LifecycleSource {
 public:
  // Making the listener sets live through its constructor, and destroying it clears live. The one
  // flag serves one listener at a time.
  std::unique_ptr<LifecycleListener> listen(std::function<void(LifecycleState)> changed) override {
    ++listens;
    auto listener = std::make_unique<Listener>(*this);
    changed_ = std::move(changed);
    return listener;
  }
  void set(LifecycleState s) {
    // changed_ stays set after its listener is gone, so live is what keeps a state from reaching a
    // lock that has been deleted.
    if (live && changed_) changed_(s);
  }

  int listens = 0;
  bool live = false;

 private:
  struct Listener : LifecycleListener {
    explicit Listener(FakeLifecycle& f) : owner(f) { owner.live = true; }
    ~Listener() override { owner.live = false; }
    FakeLifecycle& owner;
  };
  std::function<void(LifecycleState)> changed_;
};

class ThrowingUnlocker : public Unlocker {
 public:
  // The co_return is never reached, but it makes this a coroutine: the exception is held in the
  // task and comes out where the task is awaited, not at the call.
  QCoro::Task<UnlockOutcome> unlock() override {
    throw std::runtime_error("no prompt");
    co_return UnlockOutcome::unlocked;
  }
};

// One lock with its plug-in, lifecycle and clock.
struct Rig {
  // The order of members matters: the lock uses all those above it, so it is built last and
  // destroyed first, and the plug-in goes before the channel that holds its handler.
  LocalChannel channel{QString(kPlatformKeysChannel)};
  Plugin plugin{channel.shell()};
  std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
  std::chrono::microseconds now = 1'000'000'000'000us;
  AppLock lock{std::make_shared<ChannelUnlocker>(channel.ui(), PromptText{"Unlock Kivo", "unlock Kivo"}), lifecycle,
               [this] { return now; }};

  // Started and unlocked through the first prompt.
  bool unlocked() {
    lock.start();
    // A prompt that never opens gives false instead of failing here, so callers wrap unlocked() in
    // QVERIFY to stop their own test. On success plugin.calls holds one call.
    if (!QTest::qWaitFor([&] { return plugin.open; })) return false;
    plugin.answer("unlocked");
    return QTest::qWaitFor([&] { return !lock.locked() && !lock.unlocking(); });
  }
};

}  // namespace app_lock_test

using app_lock_test::Rig;

// Each private slot is a test, run once per row if it has a _data partner. The class holds no
// state, so the tests do not depend on their order.
class AppLockTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void startsLockedAndThePromptUnlocks() {
    Rig r;
    QSignalSpy changed(&r.lock, &AppLock::changed);
    QVERIFY(r.lock.locked());
    QVERIFY(!r.lock.unlocking());
    r.lock.start();
    // Checked with no event loop run since start(): the lock has to show the open prompt before
    // the plug-in answers.
    QVERIFY(r.lock.unlocking());
    QTRY_VERIFY(r.plugin.open);
    QCOMPARE(r.plugin.calls, (QList<QVariant>{QVariantMap{{"title", "Unlock Kivo"}, {"reason", "unlock Kivo"}}}));
    r.plugin.answer("unlocked");
    QTRY_VERIFY(!r.lock.locked());
    QVERIFY(!r.lock.unlocking());
    QCOMPARE(r.lock.lastOutcome(), std::optional(UnlockOutcome::unlocked));
    // One signal for the prompt's start and one for its end, so the changes to locked, unlocking
    // and the last outcome at the end share a single signal.
    QCOMPARE(changed.count(), 2);

    // Unlocked: nothing to do, and no one is told.
    QCOMPARE(kivo::uitest::wait(r.lock.unlock()), std::nullopt);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(r.plugin.calls.size(), 1);
  }

  void relocksAfterThreeHundredSeconds_data() {
    // QFETCH needs the same type as the column, and an hour, 3'600'000'000 microseconds, does not
    // fit in 32 bits.
    QTest::addColumn<qint64>("awayMicros");
    QTest::addColumn<bool>("relocks");
    // The limit is inclusive: one microsecond short of 300'000'000 stays unlocked, and exactly
    // that many relocks.
    QTest::newRow("299.999999 s") << qint64(299'999'999) << false;
    QTest::newRow("300 s") << qint64(300'000'000) << true;
    QTest::newRow("an hour") << qint64(3'600'000'000) << true;
  }
  void relocksAfterThreeHundredSeconds() {
    QFETCH(qint64, awayMicros);
    QFETCH(bool, relocks);
    Rig r;
    QVERIFY(r.unlocked());
    // A copy, since r.now moves on below and the time away is measured from this moment.
    const auto left = r.now;
    r.lifecycle->set(LifecycleState::inactive);
    QCOMPARE(r.lock.awaySince(), std::optional(left));
    // Later away states do not move the time.
    r.now += 10s;
    // This comes 10 s after leaving. If it restarted the count, the 300 s row would measure only
    // 290 s and wrongly stay unlocked.
    r.lifecycle->set(LifecycleState::hidden);
    r.lifecycle->set(LifecycleState::paused);
    QCOMPARE(r.lock.awaySince(), std::optional(left));

    // Set from left and not added to r.now, so the 10 s above are part of the time away and not on
    // top of it.
    r.now = left + std::chrono::microseconds(awayMicros);
    r.lifecycle->set(LifecycleState::resumed);
    QCOMPARE(r.lock.awaySince(), std::nullopt);
    // Read straight after the state is delivered: the relock happens during resumed itself, so the
    // content is not left open until a later event.
    QCOMPARE(r.lock.locked(), relocks);
    if (!relocks) {
      QCOMPARE(r.plugin.calls.size(), 1);
      return;
    }
    // Coming back late also opens the prompt, with no startUnlock() from the test.
    QVERIFY(r.lock.unlocking());
    QTRY_VERIFY(r.plugin.open);
    QCOMPARE(r.plugin.calls.size(), 2);
    r.plugin.answer("unlocked");
    QTRY_VERIFY(!r.lock.locked());
  }

  void timeAwayDuringAPromptDoesNotCount() {
    Rig r;
    QVERIFY(r.unlocked());
    r.lifecycle->set(LifecycleState::hidden);
    // 400 s is past the 300 s limit, so the return relocks and opens the second prompt.
    r.now += 400s;
    r.lifecycle->set(LifecycleState::resumed);
    QTRY_VERIFY(r.plugin.open);
    // The prompt itself takes the focus away, and the user may leave while it is open.
    r.lifecycle->set(LifecycleState::inactive);
    QCOMPARE(r.lock.awaySince(), std::nullopt);
    r.now += 1000s;
    r.lifecycle->set(LifecycleState::resumed);
    r.plugin.answer("unlocked");
    QTRY_VERIFY(!r.lock.locked());
    r.now += 1000s;
    // No away state came before this one, so the 1000 s since the unlock count for nothing.
    r.lifecycle->set(LifecycleState::resumed);
    QVERIFY(!r.lock.locked());
    // One call from unlocked() and one from the relock; the resumed states during and after the
    // prompt added none.
    QCOMPARE(r.plugin.calls.size(), 2);
  }

  void thePromptsEndForgetsTheTimeAway() {
    Rig r;
    r.lock.start();
    QTRY_VERIFY(r.plugin.open);
    r.plugin.answer("cancelled");
    QTRY_VERIFY(!r.lock.unlocking());
    // Locked with no prompt open: leaving counts, coming back changes nothing.
    r.lifecycle->set(LifecycleState::hidden);
    QCOMPARE(r.lock.awaySince(), std::optional(r.now));
    r.now += 1000s;
    r.lifecycle->set(LifecycleState::resumed);
    // 1000 s away would relock an open app, but this one is already locked, and a return does not
    // ask again after the user cancelled.
    QVERIFY(r.lock.locked());
    QVERIFY(!r.lock.unlocking());
    QCOMPARE(r.plugin.calls.size(), 1);
    // Left again, then the user unlocks: the prompt's end forgets when they left.
    r.lifecycle->set(LifecycleState::hidden);
    r.lock.startUnlock();
    QTRY_VERIFY(r.plugin.open);
    r.plugin.answer("unlocked");
    QTRY_VERIFY(!r.lock.locked());
    // Had the time of leaving been kept, the resumed below would find 1000 s away and lock again
    // the app the user has just unlocked.
    QCOMPARE(r.lock.awaySince(), std::nullopt);
    r.now += 1000s;
    r.lifecycle->set(LifecycleState::resumed);
    QVERIFY(!r.lock.locked());
  }

  void startTwiceMakesOneListenerAndOnePrompt() {
    Rig r;
    r.lock.start();
    r.lock.start();
    QCOMPARE(r.lifecycle->listens, 1);
    QTRY_VERIFY(r.plugin.open);
    // Asking while a prompt is open is ignored, not queued.
    r.lock.startUnlock();
    // Runs the pending events, so that a second call, if one had been made, would be counted
    // below.
    QTest::qWait(0);
    QCOMPARE(r.plugin.calls.size(), 1);
    r.plugin.answer("unlocked");
    QTRY_VERIFY(!r.lock.locked());
    // Still the same listener once unlocked, and no new prompt.
    r.lock.start();
    QCOMPARE(r.lifecycle->listens, 1);
    QCOMPARE(r.plugin.calls.size(), 1);
  }

  void outcomesThatKeepItLocked_data() {
    QTest::addColumn<int>("kind");  // 0: the reply value, 1: no plug-in, 2: a platform error
    QTest::addColumn<QVariant>("reply");
    QTest::addColumn<UnlockOutcome>("outcome");
    auto status = [](const char* s) { return QVariant(QVariantMap{{QStringLiteral("status"), QString::fromLatin1(s)}}); };
    QTest::newRow("failed") << 0 << status("failed") << UnlockOutcome::failed;
    // A status that unlockOutcomeOf does not know counts as failed, so new plug-in statuses keep
    // the app locked.
    QTest::newRow("another status") << 0 << status("locked out") << UnlockOutcome::failed;
    QTest::newRow("no status") << 0 << QVariant(QVariantMap{}) << UnlockOutcome::failed;
    // The right word in the wrong shape: only a status inside a map can unlock.
    QTest::newRow("not a map") << 0 << QVariant(QStringLiteral("unlocked")) << UnlockOutcome::failed;
    // For kinds 1 and 2 the reply column is not used.
    QTest::newRow("no plug-in") << 1 << QVariant() << UnlockOutcome::failed;
    QTest::newRow("platform error") << 2 << QVariant() << UnlockOutcome::failed;
    QTest::newRow("cancelled") << 0 << status("cancelled") << UnlockOutcome::cancelled;
    QTest::newRow("unavailable") << 0 << status("unavailable") << UnlockOutcome::unavailable;
  }
  void outcomesThatKeepItLocked() {
    QFETCH(int, kind);
    QFETCH(QVariant, reply);
    QFETCH(UnlockOutcome, outcome);
    Rig r;
    // Taking the handler away stands for a platform without the plug-in.
    if (kind == 1) r.channel.shell().setMethodCallHandler({});
    if (kind == 2) r.plugin.preset = ChannelPlatformError{"E", "m", {}};
    if (kind == 0) r.plugin.preset = reply;
    // The reply is preset or there is no handler, so unlock() ends without answer() and can be
    // waited for directly.
    QCOMPARE(kivo::uitest::wait(r.lock.unlock()), std::optional(outcome));
    QVERIFY(r.lock.locked());
    QVERIFY(!r.lock.unlocking());
    QCOMPARE(r.lock.lastOutcome(), std::optional(outcome));
    QCOMPARE(r.lock.unavailable(), outcome == UnlockOutcome::unavailable);

    // Asking again can still unlock, and the notice goes.
    app_lock_test::Plugin again(r.channel.shell());
    // The new plug-in has replaced the channel's handler, so this works in the row that had none
    // too.
    again.preset = QVariant(QVariantMap{{QStringLiteral("status"), QStringLiteral("unlocked")}});
    QCOMPARE(kivo::uitest::wait(r.lock.unlock()), std::optional(UnlockOutcome::unlocked));
    QVERIFY(!r.lock.locked());
    // Matters for the unavailable row, where the flag was set: it follows the latest outcome.
    QVERIFY(!r.lock.unavailable());
  }

  void anUnlockerThatThrowsIsFailed() {
    auto lifecycle = std::make_shared<app_lock_test::FakeLifecycle>();
    AppLock lock(std::make_shared<app_lock_test::ThrowingUnlocker>(), lifecycle);
    QCOMPARE(kivo::uitest::wait(lock.unlock()), std::optional(UnlockOutcome::failed));
    QVERIFY(lock.locked());
    // Cleared after an exception as well; left set, it would make the lock ignore each later
    // request for a prompt.
    QVERIFY(!lock.unlocking());
    QCOMPARE(lock.lastOutcome(), std::optional(UnlockOutcome::failed));
  }

  void aLockGoneDuringItsPromptIsLeftAlone() {
    LocalChannel channel{QString(kPlatformKeysChannel)};
    app_lock_test::Plugin plugin(channel.shell());
    auto lifecycle = std::make_shared<app_lock_test::FakeLifecycle>();
    // On the heap, so that it can be deleted while its prompt is still open.
    auto* lock = new AppLock(std::make_shared<ChannelUnlocker>(channel.ui(), PromptText{"t", "r"}), lifecycle);
    lock->start();
    QTRY_VERIFY(plugin.open);
    delete lock;
    // Deleting the lock drops its listener, though the test still holds the lifecycle.
    QVERIFY(!lifecycle->live);
    // Resumes the call whose lock is gone; the code after the wait must not touch it.
    plugin.answer("unlocked");
    // Lets the handler finish before the plug-in and the channel it uses go out of scope.
    QTRY_VERIFY(!plugin.open);
  }

  void qtStatesAsLifecycleStates() {
    QCOMPARE(lifecycleStateOf(Qt::ApplicationActive), LifecycleState::resumed);
    QCOMPARE(lifecycleStateOf(Qt::ApplicationInactive), LifecycleState::inactive);
    QCOMPARE(lifecycleStateOf(Qt::ApplicationHidden), LifecycleState::hidden);
    QCOMPARE(lifecycleStateOf(Qt::ApplicationSuspended), LifecycleState::paused);

    GuiLifecycle gui;
    QList<LifecycleState> seen;
    auto listener = gui.listen([&](LifecycleState s) { seen.append(s); });
    // Emitted by hand, so the application's real state does not change; the listener has to use
    // the signal's argument.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    // Ends the subscription, so the inactive state emitted next must not appear in seen.
    listener.reset();
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    QCOMPARE(seen, (QList<LifecycleState>{LifecycleState::hidden, LifecycleState::resumed}));
  }

  void theNoScreenLockNotice() {
    // The comparison covers text and caption together, so a caption on the wrong platform fails
    // too.
    QCOMPARE(noScreenLockNotice(true, false),
             (NoScreenLockNotice{"Set a login password in System Settings to use Kivo.", ""}));
    QCOMPARE(noScreenLockNotice(false, true), (NoScreenLockNotice{"Set a screen lock to use Kivo.", ""}));
    QCOMPARE(noScreenLockNotice(false, false),
             (NoScreenLockNotice{"Set a screen lock to use Kivo.",
                                 "Kivo uses your PIN, pattern or fingerprint to protect your key."}));
  }
};

// Creates the application object that qGuiApp and the waits rely on. The moc include below is
// needed because the Q_OBJECT classes are defined in this .cpp.
QTEST_MAIN(AppLockTest)
#include "app_lock_test.moc"
