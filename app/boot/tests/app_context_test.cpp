// The app context's boot: loading until the starter answers, a scope per successful
// boot, the failed state and its retry, a retried boot that replaces the scope and
// disposes the old store, and the state that outlives scopes.
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/boot/app_context.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/engine/engine_store.hpp"
#include "app/state/invites.hpp"
#include "app/state/recovery.hpp"
#include "testing/qt/fake_engine.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using Boot = AppContext::BootState;

namespace app_context_test {

// A starter whose boots wait until the test answers them, each with an engine or a
// failure.
class Starter {
 public:
  // Goes up when a boot begins, not when it is answered, so a test can count boots that still
  // wait.
  int calls = 0;

  // The function keeps a bare pointer to this starter, so the tests declare the starter before the
  // context and it is destroyed after it.
  EngineStarter function() {
    return [this]() { return start(this); };
  }
  qsizetype waiting() const { return static_cast<qsizetype>(waiting_.size()); }

  // Answers the oldest waiting boot.
  void succeed(std::shared_ptr<EngineBackend> engine) { answer(std::move(engine), nullptr); }
  void fail(const std::string& why) { answer(nullptr, std::make_exception_ptr(std::runtime_error(why))); }

 private:
  // One boot's answer slot, shared by the queue and the suspended coroutine, so it survives being
  // taken off the queue.
  struct Waiting {
    std::shared_ptr<EngineBackend> engine;
    std::exception_ptr error;
    std::coroutine_handle<> caller;
  };
  // Suspends without exception and leaves the handle in the slot; answer() is what resumes it.
  struct WaitFor {
    std::shared_ptr<Waiting> w;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { w->caller = h; }
    void await_resume() const noexcept {}
  };

  // A QCoro task runs at once up to its first suspension, so by the time boot() returns the call
  // is counted and the slot is queued.
  static QCoro::Task<StartedEngine> start(Starter* self) {
    ++self->calls;
    auto w = std::make_shared<Waiting>();
    self->waiting_.push_back(w);
    WaitFor answered{w};  // named: GCC 12 destroys a temporary of a co_await expression twice
    co_await answered;
    // Thrown inside the coroutine, so the context meets the failure where it awaits the task.
    if (w->error) std::rethrow_exception(w->error);
    co_return StartedEngine{w->engine, QStringLiteral("/save")};
  }

  // Needs a waiting boot, since front() on an empty vector is undefined. The slot leaves the queue
  // and is filled before the resume, because the resumed code runs right here, reads the slot and
  // may start another boot that queues its own.
  void answer(std::shared_ptr<EngineBackend> engine, std::exception_ptr error) {
    auto w = waiting_.front();
    waiting_.erase(waiting_.begin());
    w->engine = std::move(engine);
    w->error = std::move(error);
    w->caller.resume();
  }

  std::vector<std::shared_ptr<Waiting>> waiting_;
};

// With the snapshot scripted beforehand, a scope over this engine is ready as soon as it exists,
// without an event loop.
std::shared_ptr<FakeEngine> readyEngine() {
  auto e = std::make_shared<FakeEngine>();
  e->scriptSnapshot(fakes::snapshotOf(1));
  return e;
}

}  // namespace app_context_test

using namespace app_context_test;

class AppContextTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void theFirstBootStartsTheEngineOnce() {
    Starter starter;
    AppContext context(starter.function());
    QCOMPARE(context.bootState(), Boot::loading);
    QCOMPARE(starter.calls, 0);
    context.boot();
    // A second boot while the first still loads must not reach the starter, so the count stays at
    // 1.
    context.boot();
    QCOMPARE(starter.calls, 1);
    QCOMPARE(context.bootState(), Boot::loading);
    QVERIFY(!context.scope());

    QSignalSpy scopeChanged(&context, &AppContext::scopeChanged);
    QList<bool> scopeWhenReady;
    // Records whether the scope is already there when the state signal arrives; a handler that
    // sees ready may use it at once.
    connect(&context, &AppContext::bootStateChanged, this, [&] { scopeWhenReady.append(context.scope() != nullptr); });
    auto engine = readyEngine();
    starter.succeed(engine);
    QCOMPARE(context.bootState(), Boot::ready);
    QCOMPARE(scopeWhenReady, QList<bool>{true});
    QCOMPARE(scopeChanged.count(), 1);
    QVERIFY(context.scope());
    QVERIFY(context.scope()->backend() == engine);
    QCOMPARE(context.scope()->saveDir(), QStringLiteral("/save"));
    QVERIFY(context.scope()->ready());  // the store was started with the scope
    QVERIFY(!context.bootError());
  }

  void aFailedBootIsRetriedOnlyWhenAsked() {
    Starter starter;
    AppContext context(starter.function());
    context.boot();
    starter.fail("no server");
    QCOMPARE(context.bootState(), Boot::failed);
    QVERIFY(!context.scope());
    QVERIFY(context.bootError());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, std::rethrow_exception(context.bootError()));
    QCOMPARE(starter.calls, 1);

    // Connected after the failure, so the list holds only what the retry does.
    QList<Boot> states;
    connect(&context, &AppContext::bootStateChanged, this, [&] { states.append(context.bootState()); });
    context.retry();
    QCOMPARE(starter.calls, 2);
    QVERIFY(!context.bootError());
    context.retry();  // a boot runs: ignored
    QCOMPARE(starter.calls, 2);
    starter.succeed(readyEngine());
    QCOMPARE(states, (QList<Boot>{Boot::loading, Boot::ready}));
    QVERIFY(context.scope());
  }

  void aRetriedBootReplacesTheScopeAndDisposesTheOldStore() {
    Starter starter;
    AppContext context(starter.function());
    context.boot();
    auto firstEngine = readyEngine();
    starter.succeed(firstEngine);
    // Guarded pointers, because the test later checks that both objects really were deleted.
    QPointer<EngineScope> first = context.scope();
    QPointer<EngineStore> firstStore = first->store();
    QCOMPARE(firstEngine->openSubscriptions(), 1);

    context.retry();
    QCOMPARE(context.bootState(), Boot::loading);
    // The old scope goes when the retry starts, not when the new engine answers: its store is
    // disposed and its one subscription closed while the second boot still waits.
    QVERIFY(!context.scope());
    QVERIFY(firstStore->isDisposed());
    QCOMPARE(firstEngine->openSubscriptions(), 0);

    auto secondEngine = readyEngine();
    starter.succeed(secondEngine);
    QCOMPARE(context.bootState(), Boot::ready);
    // The old scope is no longer current but not yet deleted, as the event loop has not run since
    // the retry.
    QVERIFY(context.scope() != first);
    QVERIFY(context.scope()->backend() == secondEngine);
    QCOMPARE(secondEngine->openSubscriptions(), 1);
    QTRY_VERIFY(first.isNull());  // deleted once the loop runs
    QVERIFY(firstStore.isNull());
  }

  void aFailedRetryLeavesNoScope() {
    Starter starter;
    AppContext context(starter.function());
    context.boot();
    starter.succeed(readyEngine());
    // Drops the working scope at once, so the failure that follows has nothing to fall back to.
    context.retry();
    starter.fail("gone");
    QCOMPARE(context.bootState(), Boot::failed);
    QVERIFY(!context.scope());
  }

  void aStarterThatGivesNoEngineFails() {
    Starter starter;
    AppContext context(starter.function());
    context.boot();
    starter.succeed(nullptr);
    QCOMPARE(context.bootState(), Boot::failed);
    // The starter itself did not throw here; the context makes the logic_error for the null
    // engine.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, std::rethrow_exception(context.bootError()));
  }

  void aStarterThatThrowsAtOnceFails() {
    // Without a co_ keyword this lambda is no coroutine, so it throws out of the call itself and
    // not out of an awaited task. Both ways must end in the failed state.
    AppContext context([]() -> QCoro::Task<StartedEngine> { throw std::runtime_error("not set"); });
    context.boot();
    QCOMPARE(context.bootState(), Boot::failed);
  }

  void aBootThatEndsAfterTheContextIsDropped() {
    Starter starter;
    {
      AppContext context(starter.function());
      context.boot();
    }
    // Resumes a coroutine whose awaiting context is already destroyed; the test passes if that
    // touches nothing of it.
    starter.succeed(readyEngine());  // nothing left to tell
    QCOMPARE(starter.calls, 1);
  }

  void pendingInviteAndRecoveryNoticeOutliveScopes() {
    Starter starter;
    AppContext context(starter.function());
    context.boot();
    starter.succeed(readyEngine());
    // Both belong to the context, so the same pointers and the values set through them must still
    // be there after the second boot.
    auto* invite = context.pendingInvite();
    auto* notice = context.recoveryNotice();
    invite->open(QStringLiteral("kivo://invite/abc"));
    notice->set(RecoveryState::rejected);
    context.retry();
    starter.succeed(readyEngine());
    QCOMPARE(context.pendingInvite(), invite);
    QCOMPARE(context.recoveryNotice(), notice);
    QCOMPARE(invite->link(), std::optional(QStringLiteral("kivo://invite/abc")));
    QCOMPARE(notice->state(), std::optional(RecoveryState::rejected));
    QCOMPARE(context.property("recoveryPollInterval").toInt(), 30000);
  }
};

// Runs on a QCoreApplication, without a GUI but with the event loop that the deferred deletion
// needs.
QTEST_GUILESS_MAIN(AppContextTest)
#include "app_context_test.moc"
