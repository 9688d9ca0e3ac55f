// Guest receive state: the state's copy and expiry, the notifier's start, stop, allow and
// decline over a fake engine whose guest calls can wait and fail, the guest events as the
// store passes them on, the restore of an open link by a rebuilt notifier, and the guest
// transfers shown.
#include <QSignalSpy>
#include <QTest>

#include <coroutine>
#include <map>
#include <memory>
#include <vector>

#include "app/boot/engine_scope.hpp"
#include "app/engine/repositories.hpp"
#include "app/state/guest_receive.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::wait;

namespace kivo::ui {
// For QCOMPARE's failure messages.
char* toString(const GuestReceiveState& s) {
  // Only the batch ids of the offers are printed. Two states that differ just in an offer's name
  // or files give the same text when a compare fails.
  QStringList offers;
  for (const auto& o : s.offers) offers.append(o.batchId);
  // The eight values go in through one call of arg(), which fills the markers in a single pass. A
  // percent sign followed by a digit in a problem text or an address is therefore printed as it
  // is, where chained calls would replace it.
  const QString text =
      QStringLiteral("{link %1, endsAt %2, offers [%3], starting %4, problem %5 %6, ended %7, declined %8}")
          .arg(s.link ? s.link->toString() : QStringLiteral("none"),
               s.endsAt ? s.endsAt->toString(Qt::ISODate) : QStringLiteral("none"), offers.join(u','),
               s.starting ? QStringLiteral("yes") : QStringLiteral("no"),
               s.problem ? QString::number(int(*s.problem)) : QStringLiteral("none"), s.problemText.value_or(QString()),
               s.ended ? QStringLiteral("yes") : QStringLiteral("no"),
               s.declined ? s.declined->batchId : QStringLiteral("none"));
  // Qt Test frees the returned text with delete[], so it has to be a qstrdup copy and not a
  // pointer into the temporary byte array.
  return qstrdup(text.toUtf8().constData());
}
}  // namespace kivo::ui

namespace guest_receive_test {

// The fake engine's guest calls: each is recorded, can be held until released, and
// answers the scripted link and status or fails with the error set for it.
class GuestEngine : public fakes::FakeEngine {
 public:
  // The key for holding, counting and failing calls. The destructor names each value in its own
  // list, so a value added here must be added there too.
  enum Op { Start, Stop, Status, Allow, Decline };

  GuestLink link{.address = QStringLiteral("http://10.77.0.1:5000/g/t#k=key"), .lifetime = std::chrono::seconds(900)};
  GuestStatus status;
  // pass() removes an entry as it takes it, so one entry fails one call and the call after it
  // succeeds. Tests add entries with emplace, which leaves an entry already there unchanged.
  std::map<Op, EngineError> fail;  // each taken by its next call

  // Holds the calls of op made from now on, until release(op). A call that has already gone
  // through is not affected.
  void hold(Op op) { held_[op] = true; }
  // Lets the held calls of op go on, oldest first.
  void release(Op op) {
    // Cleared before anything is resumed, so that a call of the same op made by resumed code goes
    // straight through and does not wait again.
    held_[op] = false;
    // The list is moved out first because resume() runs coroutine code on this stack, and that
    // code may come back to waiting_ while the loop is still going over the handles.
    auto waiting = std::exchange(waiting_[op], {});
    for (auto& w : waiting) w->resume();
  }
  // Uses find, since operator[] would insert an entry and cannot be called on a const map. An op
  // that was never held counts as 0.
  qsizetype waiting(Op op) const {
    auto it = waiting_.find(op);
    return it == waiting_.end() ? 0 : static_cast<qsizetype>(it->second.size());
  }
  // Resumes calls still held, so their coroutines can finish instead of staying suspended. This
  // has to happen in the destructor's body, while link, status and the maps are still there for
  // the resumed code to read.
  ~GuestEngine() override {
    for (Op op : {Start, Stop, Status, Allow, Decline}) release(op);
  }

  // Each call's pass is made before it is awaited: no temporary with a destructor in the
  // co_await. Answers are copies in locals: GCC 12 moves from a member named in co_return.
  QCoro::Task<GuestLink> guestStart() override {
    auto p = pass(Start, QStringLiteral("guestStart"));
    // A scripted failure is thrown out of this await, so the call ends with that error and gives
    // no link.
    co_await p;
    GuestLink out = link;
    co_return out;
  }
  QCoro::Task<void> guestStop() override {
    auto p = pass(Stop, QStringLiteral("guestStop"));
    co_await p;
  }
  QCoro::Task<GuestStatus> guestStatus() override {
    auto p = pass(Status, QStringLiteral("guestStatus"));
    co_await p;
    // Copied only after the pass, so a held call answers with the status as it is when released,
    // not as it was when the call was made.
    GuestStatus out = status;
    co_return out;
  }
  QCoro::Task<void> guestAllow(QString batchId) override {
    // The batch id is part of the recorded text, which lets a test check which batch was meant, as
    // with "guestDecline a".
    auto p = pass(Allow, QStringLiteral("guestAllow ") + batchId);
    co_await p;
  }
  QCoro::Task<void> guestDecline(QString batchId) override {
    auto p = pass(Decline, QStringLiteral("guestDecline ") + batchId);
    co_await p;
  }

 private:
  // Awaiting this stops the coroutine every time and leaves its handle in the slot, which waiting_
  // shares. The handle does not own the coroutine; release() uses it once to go on.
  struct Suspend {
    std::shared_ptr<std::coroutine_handle<>> slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { *slot = h; }
    void await_resume() const noexcept {}
  };

  // The path shared by the guest calls: record, take the failure, wait if held, then throw or
  // return. QCoro tasks start running when they are called, so the first steps are done before the
  // caller awaits anything.
  QCoro::Task<> pass(Op op, QString call) {
    calls.append(call);
    std::optional<EngineError> failure;
    // The failure is taken when the call is made, not when it is released. One set while a call is
    // held is therefore left for the next call of that op.
    if (auto it = fail.find(op); it != fail.end()) {
      failure = it->second;
      fail.erase(it);
    }
    if (held_[op]) {
      auto w = std::make_shared<std::coroutine_handle<>>();
      // The slot is listed while still empty and is filled by the co_await below. Nothing can run
      // between the two steps, so release() does not meet an empty handle.
      waiting_[op].push_back(w);
      Suspend suspend{w};
      co_await suspend;
    }
    // Thrown after the wait, so a held call that is set to fail shows its error only once it is
    // released.
    if (failure) throw *failure;
  }

  std::map<Op, bool> held_;
  std::map<Op, std::vector<std::shared_ptr<std::coroutine_handle<>>>> waiting_;
};

// Two offers made from the same arguments compare equal, so tests build a fresh one to name or
// expect an offer instead of keeping the first. The total is the size of the single file.
GuestOffer offer(const QString& id, const QString& name = QStringLiteral("Sam's laptop")) {
  return GuestOffer{.batchId = id,
                    .name = name,
                    .address = QStringLiteral("10.77.0.2"),
                    .files = {GuestFile{.name = QStringLiteral("notes.txt"), .size = 5}},
                    .totalBytes = 5};
}

EngineError err(EngineErrorCode code, const char* message) { return EngineError(code, QString::fromUtf8(message)); }

// A scope over the guest engine (its store started from an empty snapshot), the clock the
// notifier reads and the toasts it showed. notifier() makes one and lets its restore run.
struct Fixture {
  // The snapshot has to be scripted before the scope is made, because the scope's store starts
  // from it.
  Fixture() {
    engine->scriptSnapshot(fakes::snapshotOf(1));
    scope = std::make_unique<EngineScope>(StartedEngine{engine, QStringLiteral("/save")}, nullptr);
  }

  // The result refers to this fixture through its clock and toast functions, so it must be
  // destroyed before the fixture. Declaring the fixture first in a test gives that order.
  std::unique_ptr<GuestReceiveNotifier> notifier() {
    auto n = std::make_unique<GuestReceiveNotifier>(
        scope->guestRepository(), [this] { return now; }, [this](const QString& t) { toasts.append(t); });
    // Counted after the constructor and compared after one round of the event loop: the restore
    // has to be a queued step that asks for the status exactly once. The difference is used
    // because earlier notifiers leave their calls in the same list.
    const qsizetype statusCalls = engine->calls.count(QStringLiteral("guestStatus"));
    QCoreApplication::processEvents();
    if (engine->calls.count(QStringLiteral("guestStatus")) != statusCalls + 1) qFatal("the notifier did not restore");
    return n;
  }

  void push(EngineEventKind kind) { engine->push(EngineEvent{.seq = ++seq, .kind = std::move(kind)}); }

  // An open link with these offers, through start and the events.
  std::unique_ptr<GuestReceiveNotifier> open(QList<GuestOffer> offers) {
    // The start is waited for first, so the link is open before the offers arrive. A test that
    // scripts a status or a failure for a later call must do so after open(), or the restore or
    // the start in here would take it.
    auto n = notifier();
    wait(n->start());
    for (const auto& o : offers) push(GuestWaiting{o});
    return n;
  }

  // Declared before the scope and so destroyed after it: the fixture keeps the engine alive until
  // the scope is gone.
  std::shared_ptr<GuestEngine> engine = std::make_shared<GuestEngine>();
  std::unique_ptr<EngineScope> scope;
  // Moves only when a test moves it, so end times can be compared exactly.
  QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
  QStringList toasts;
  // push() raises it before use, so the first event carries 2 and later ones keep rising.
  qint64 seq = 1;
};

// Keeps the order of the state, so comparing the result checks the order of the offers as well as
// which ones are there.
QStringList batches(const GuestReceiveState& s) {
  QStringList out;
  for (const auto& o : s.offers) out.append(o.batchId);
  return out;
}

}  // namespace guest_receive_test

using namespace guest_receive_test;

// Makes the type known to the meta-type system through which addColumn and QFETCH pass values. The
// macro specialises a template, so it has to stand at global scope.
Q_DECLARE_METATYPE(std::optional<QDateTime>)

class GuestReceiveTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void expiredAt_data() {
    QTest::addColumn<bool>("ended");
    QTest::addColumn<std::optional<QDateTime>>("endsAt");
    QTest::addColumn<qint64>("nowAfterEnd");  // seconds after endsAt (or after the base time)
    QTest::addColumn<bool>("expired");
    const QDateTime end(QDate(2026, 5, 1), QTime(12, 15), Qt::UTC);
    QTest::newRow("no end") << false << std::optional<QDateTime>() << qint64(0) << false;
    QTest::newRow("ended without an end") << true << std::optional<QDateTime>() << qint64(0) << true;
    // The ended flag decides before the time does: with an end at 12:15, the state already counts
    // as expired at 12:14.
    QTest::newRow("ended before its end") << true << std::optional(end) << qint64(-60) << true;
    QTest::newRow("a second before") << false << std::optional(end) << qint64(-1) << false;
    // The end itself is already expired, so the link's time runs up to endsAt but does not include
    // it.
    QTest::newRow("exactly at the end") << false << std::optional(end) << qint64(0) << true;
    QTest::newRow("after") << false << std::optional(end) << qint64(1) << true;
  }
  void expiredAt() {
    QFETCH(bool, ended);
    QFETCH(std::optional<QDateTime>, endsAt);
    QFETCH(qint64, nowAfterEnd);
    QFETCH(bool, expired);
    const QDateTime base = endsAt.value_or(QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC));
    GuestReceiveState s;
    s.ended = ended;
    s.endsAt = endsAt;
    QCOMPARE(s.expiredAt(base.addSecs(nowAfterEnd)), expired);
  }

  void copyWithKeepsWhatIsNotGivenAndClearsInPairs() {
    GuestReceiveState s;
    s.link = GuestLink{.address = QStringLiteral("http://a"), .lifetime = std::chrono::seconds(60)};
    s.endsAt = QDateTime(QDate(2026, 5, 1), QTime(12, 1), Qt::UTC);
    s.offers = {offer(QStringLiteral("b1"))};
    s.problem = GuestProblem::failed;
    s.problemText = QStringLiteral("boom");
    s.declined = offer(QStringLiteral("b0"));
    QCOMPARE(s.copyWith({}), s);

    const auto started = s.copyWith({.starting = true});
    QVERIFY(started.starting);
    // A false that is given is applied, not taken as left out, and the other fields come through
    // both copies unchanged.
    QCOMPARE(started.copyWith({.starting = false}), s);

    // Three flags empty five fields: clearLink takes endsAt with it and clearProblem takes
    // problemText. Only the offers are left to expect.
    const auto cleared = s.copyWith({.clearLink = true, .clearProblem = true, .clearDeclined = true});
    GuestReceiveState want;
    want.offers = s.offers;
    QCOMPARE(cleared, want);
    // A clear wins over a value given with it.
    QCOMPARE(s.copyWith({.link = GuestLink{}, .clearLink = true}).link, std::nullopt);
  }

  void startingTwiceStartsOnce() {
    Fixture f;
    auto n = f.notifier();
    f.engine->hold(GuestEngine::Start);
    // Runs up to the held guestStart and returns there, so starting can be seen while the call is
    // open.
    auto first = n->start();
    QVERIFY(n->state().starting);
    wait(n->start());  // returns at once
    QCOMPARE(f.engine->calls.count(QStringLiteral("guestStart")), 1);
    f.now = f.now.addSecs(5);  // the answer comes later: endsAt counts from then
    f.engine->release(GuestEngine::Start);
    wait(std::move(first));
    GuestReceiveState want;
    want.link = f.engine->link;
    // The start was asked for at 12:00:00 and answered at 12:00:05, so the end is 900 seconds
    // after the answer, at 12:15:05.
    want.endsAt = f.now.addSecs(900);
    QCOMPARE(n->state(), want);
    QVERIFY(!n->state().expiredAt(f.now.addSecs(899)));
    QVERIFY(n->state().expiredAt(f.now.addSecs(900)));
  }

  void aFailedStartShowsTheProblem_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("problem");
    // In these rows only noLocalNetwork becomes noNetwork; the other codes become failed. The
    // message is kept as it came in each case.
    QTest::newRow("no local network") << int(EngineErrorCode::noLocalNetwork) << QStringLiteral("no local network")
                                      << int(GuestProblem::noNetwork);
    QTest::newRow("engine not running") << int(EngineErrorCode::engineNotRunning)
                                        << QStringLiteral("the engine is not running") << int(GuestProblem::failed);
    QTest::newRow("internal") << int(EngineErrorCode::internal) << QStringLiteral("could not list the network")
                              << int(GuestProblem::failed);
  }
  void aFailedStartShowsTheProblem() {
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, problem);
    Fixture f;
    auto n = f.notifier();
    f.engine->fail.emplace(GuestEngine::Start, EngineError(EngineErrorCode(code), message));
    wait(n->start());
    GuestReceiveState want;
    want.problem = GuestProblem(problem);
    want.problemText = message;
    QCOMPARE(n->state(), want);
    // A failed start is told through the state alone. A failed stop, by contrast, shows a toast.
    QVERIFY(f.toasts.isEmpty());

    // The next start clears the problem while it runs and opens the link.
    f.engine->hold(GuestEngine::Start);
    auto again = n->start();
    // Compares the whole state, so the old problem and its text must both be gone before the
    // engine has answered.
    QCOMPARE(n->state(), GuestReceiveState{}.copyWith({.starting = true}));
    f.engine->release(GuestEngine::Start);
    wait(std::move(again));
    QCOMPARE(n->state().link, std::optional(f.engine->link));
    QVERIFY(!n->state().hasProblem());
  }

  void aRepeatedOfferLeavesOneEntryAtTheEnd() {
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    const auto renamed = offer(QStringLiteral("a"), QStringLiteral("<b>Sam</b> again"));
    // The offers are a, b before this. The old a is dropped and the new one added at the end,
    // giving b, a with the new name.
    f.push(GuestWaiting{renamed});
    QCOMPARE(batches(n->state()), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    QCOMPARE(n->state().offers.last(), renamed);  // the browser's text as it came
    f.push(GuestGone{QStringLiteral("b")});
    // An id that is not in the list changes nothing.
    f.push(GuestGone{QStringLiteral("nope")});
    QCOMPARE(n->state().offers, QList<GuestOffer>{renamed});
  }

  void aDeclineSetsDeclinedEvenWhenTheCallFails() {
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    f.engine->fail.emplace(GuestEngine::Decline, err(EngineErrorCode::notAllowed, "the batch is not waiting"));
    // Has to come before the call that logs. Qt Test also fails the test if this exact message
    // does not appear.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: declining a guest batch failed (EngineError)");
    wait(n->decline(offer(QStringLiteral("a"))));
    QVERIFY(f.engine->calls.contains(QStringLiteral("guestDecline a")));
    QCOMPARE(batches(n->state()), QStringList{QStringLiteral("b")});
    QCOMPARE(n->state().declined, std::optional(offer(QStringLiteral("a"))));
    QVERIFY(f.toasts.isEmpty());

    // The next offer to arrive clears declined, so the note about the last refusal lasts only
    // until then.
    f.push(GuestWaiting{offer(QStringLiteral("c"))});
    QCOMPARE(n->state().declined, std::nullopt);
    QCOMPARE(batches(n->state()), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
  }

  void allowRemovesTheOfferUnlessItMayStillBeAllowed_data() {
    QTest::addColumn<std::optional<EngineError>>("failure");
    QTest::addColumn<bool>("removed");
    QTest::newRow("allowed") << std::optional<EngineError>() << true;
    // The offer goes when the batch can no longer be allowed (notAllowed, unknownTransfer). It
    // stays on storageFull and shutDown, so that the user can try again.
    QTest::newRow("no longer allowed") << std::optional(err(EngineErrorCode::notAllowed, "the link has ended"))
                                       << true;
    QTest::newRow("gone") << std::optional(err(EngineErrorCode::unknownTransfer, "no such batch")) << true;
    QTest::newRow("no room") << std::optional(err(EngineErrorCode::storageFull, "not enough free space")) << false;
    QTest::newRow("engine stopped") << std::optional(err(EngineErrorCode::shutDown, "the engine stopped")) << false;
  }
  void allowRemovesTheOfferUnlessItMayStillBeAllowed() {
    QFETCH(std::optional<EngineError>, failure);
    QFETCH(bool, removed);
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    if (failure) f.engine->fail.emplace(GuestEngine::Allow, *failure);
    // The error is the result of allow(), with no value meaning success, so the caller decides how
    // to show it.
    QCOMPARE(wait(n->allow(offer(QStringLiteral("a")))), failure);
    QCOMPARE(batches(n->state()), removed ? QStringList{QStringLiteral("b")}
                                          : (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    QCOMPARE(n->state().declined, std::nullopt);
  }

  // Events folded while a call waits stay in the state it writes.
  void eventsDuringACallAreKept() {
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a"))});
    f.engine->hold(GuestEngine::Allow);
    auto allowing = n->allow(offer(QStringLiteral("a")));
    // Arrives while allow() waits. If allow() wrote back a list it had copied before the wait, b
    // would be lost and the result would be empty instead of b.
    f.push(GuestWaiting{offer(QStringLiteral("b"))});
    f.engine->release(GuestEngine::Allow);
    QCOMPARE(wait(std::move(allowing)), std::nullopt);
    QCOMPARE(batches(n->state()), QStringList{QStringLiteral("b")});
  }

  void theCoreEndingTheLinkClearsIt() {
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a"))});
    f.push(GuestEnded{});
    GuestReceiveState want;
    want.ended = true;
    QCOMPARE(n->state(), want);
    // An hour before the present is still expired, because the flag alone decides once the core
    // has ended the link.
    QVERIFY(n->state().expiredAt(f.now.addSecs(-3600)));
    wait(n->start());
    QVERIFY(!n->state().ended);
    QVERIFY(n->state().open());
  }

  void stopClearsAtOnce() {
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a"))});
    f.engine->hold(GuestEngine::Stop);
    auto stopping = n->stop();
    // guestStop is still held here, so the state was emptied before the engine answered.
    QCOMPARE(n->state(), GuestReceiveState{});
    f.engine->release(GuestEngine::Stop);
    wait(std::move(stopping));
    QCOMPARE(n->state(), GuestReceiveState{});
    QCOMPARE(f.engine->calls.count(QStringLiteral("guestStop")), 1);
    QVERIFY(f.toasts.isEmpty());
  }

  // A stop that fails may leave the link open: the error is shown, and the core's status
  // (or, without one, what was there) comes back.
  void aFailedStopDoesNotLookLikeSuccess_data() {
    QTest::addColumn<EngineError>("failure");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<int>("statusAnswer");  // 0: the link is open, 1: no link, 2: fails
    QTest::addColumn<QStringList>("offers");
    const auto stale = err(EngineErrorCode::invalidArgument, "bad call: unknown handle");
    const auto stopped = err(EngineErrorCode::shutDown, "the engine stopped");
    // The status replaces what was shown: offer a was there before the stop, and b, which only the
    // status knows, is there afterwards. The toast is the engine's message with a capital letter
    // and a full stop.
    QTest::newRow("stale handle, link open") << stale << QStringLiteral("Bad call: unknown handle.") << 0
                                             << QStringList{QStringLiteral("b")};
    QTest::newRow("engine stopped, link closed") << stopped << QStringLiteral("The engine stopped.") << 1
                                                 << QStringList{};
    QTest::newRow("engine stopped, no status") << stopped << QStringLiteral("The engine stopped.") << 2
                                               << QStringList{QStringLiteral("a")};
  }
  void aFailedStopDoesNotLookLikeSuccess() {
    QFETCH(EngineError, failure);
    QFETCH(QString, toast);
    QFETCH(int, statusAnswer);
    QFETCH(QStringList, offers);
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a"))});
    // Copied now because stop() empties the state at once; the row without a status expects
    // exactly this back, including the old endsAt.
    const GuestReceiveState before = n->state();
    const GuestLink open{.address = f.engine->link.address, .lifetime = std::chrono::seconds(600)};
    if (statusAnswer == 0) f.engine->status = GuestStatus{.link = open, .offers = {offer(QStringLiteral("b"))}};
    if (statusAnswer == 2) {
      f.engine->fail.emplace(GuestEngine::Status, failure);
      QTest::ignoreMessage(QtWarningMsg, "Kivo: reading the guest receive status failed (EngineError)");
    }
    f.engine->fail.emplace(GuestEngine::Stop, failure);
    // The lifetime in a status is the time left, counted from when it is read: 12:05 plus 600
    // seconds is 12:15, the same end as 12:00 plus the first 900.
    f.now = f.now.addSecs(300);
    wait(n->stop());
    QCOMPARE(f.toasts, QStringList{toast});
    QCOMPARE(batches(n->state()), offers);
    if (statusAnswer == 0) {
      QCOMPARE(n->state().link, std::optional(open));
      QCOMPARE(n->state().endsAt, std::optional(f.now.addSecs(600)));
    } else if (statusAnswer == 1) {
      QCOMPARE(n->state(), GuestReceiveState{});
    } else {
      QCOMPARE(n->state(), before);
    }
  }

  void aRebuiltNotifierRestoresAnOpenLink() {
    Fixture f;
    const GuestLink open{.address = f.engine->link.address, .lifetime = std::chrono::seconds(420)};
    f.engine->status = GuestStatus{.link = open, .offers = {offer(QStringLiteral("a")), offer(QStringLiteral("b"))}};
    auto first = f.notifier();
    QCOMPARE(first->state().link, std::optional(open));
    // Destroyed before the second is made, as on a rebuild, so only one notifier receives the
    // event pushed below.
    first.reset();

    f.now = f.now.addSecs(20);
    // Twenty seconds later there are twenty fewer left. 12:00:20 plus 400 seconds is 12:07:00, the
    // same end as 12:00:00 plus 420.
    f.engine->status.link->lifetime = std::chrono::seconds(400);
    auto rebuilt = f.notifier();
    GuestReceiveState want;
    want.link = f.engine->status.link;
    want.endsAt = f.now.addSecs(400);
    want.offers = f.engine->status.offers;
    QCOMPARE(rebuilt->state(), want);
    // Events reach the rebuilt one only.
    f.push(GuestGone{QStringLiteral("a")});
    QCOMPARE(batches(rebuilt->state()), QStringList{QStringLiteral("b")});
  }

  void aRestoreLeavesALinkAlreadyThereAndAFailureAlone() {
    Fixture f;
    f.engine->status = GuestStatus{.link = GuestLink{.address = QStringLiteral("http://old")}, .offers = {}};
    f.engine->hold(GuestEngine::Status);
    auto n = std::make_unique<GuestReceiveNotifier>(
        f.scope->guestRepository(), [&f] { return f.now; }, [](const QString&) {});
    QCoreApplication::processEvents();
    // Proves that the restore has asked and is waiting, so the start below really does overtake
    // it.
    QCOMPARE(f.engine->waiting(GuestEngine::Status), 1);
    wait(n->start());
    // The late answer still carries the old link. The restore must see that a link is already
    // there and drop its answer.
    f.engine->release(GuestEngine::Status);
    QCOMPARE(n->state().link, std::optional(f.engine->link));

    // Status is no longer held after the release, so the next notifier's restore takes this
    // failure at once. It is logged and leaves the state empty, with no problem set.
    f.engine->fail.emplace(GuestEngine::Status, err(EngineErrorCode::shutDown, "the engine has shut down"));
    QTest::ignoreMessage(QtWarningMsg, "Kivo: reading the guest receive status failed (EngineError)");
    auto failed = f.notifier();
    QCOMPARE(failed->state(), GuestReceiveState{});
  }

  // A notifier that goes while its calls wait is left alone when they answer.
  void callsOutliveTheNotifier() {
    Fixture f;
    auto n = f.open({offer(QStringLiteral("a"))});
    f.engine->hold(GuestEngine::Allow);
    f.engine->hold(GuestEngine::Decline);
    // A failed stop normally shows a toast, so the empty list at the end proves that the code
    // after the wait noticed the notifier was gone.
    f.engine->fail.emplace(GuestEngine::Stop, err(EngineErrorCode::shutDown, "the engine stopped"));
    f.engine->hold(GuestEngine::Stop);
    auto allowing = n->allow(offer(QStringLiteral("a")));
    auto declining = n->decline(offer(QStringLiteral("a")));
    auto stopping = n->stop();
    // Three calls are suspended at this point. Their tasks are locals of the test, so the
    // coroutines live on and must not touch the notifier when they are released.
    n.reset();
    f.engine->release(GuestEngine::Allow);
    f.engine->release(GuestEngine::Decline);
    f.engine->release(GuestEngine::Stop);
    // The engine's answer still reaches the caller, even though there is no state left to change.
    QCOMPARE(wait(std::move(allowing)), std::nullopt);
    wait(std::move(declining));
    wait(std::move(stopping));
    QVERIFY(f.toasts.isEmpty());
  }

  void guestTransfersAreTheLastTenLiveOnes() {
    QList<Transfer> all;
    QStringList want;
    // Eleven rounds give g0 to g10 as live guest transfers, one more than is shown, so g0 drops
    // out and g1 to g10 stay in list order. The p entries are not from guests and the old ones are
    // not live; neither may use up one of the ten places.
    for (int i = 0; i < 11; ++i) {
      const QString id = QStringLiteral("g%1").arg(i);
      all.append(Transfer{.id = id, .direction = TransferDirection::incoming, .live = true, .fromGuest = true});
      if (i > 0) want.append(id);
      all.append(Transfer{.id = QStringLiteral("p%1").arg(i), .live = true});
      all.append(Transfer{.id = QStringLiteral("old%1").arg(i), .live = false, .fromGuest = true});
    }
    QStringList got;
    for (const auto& t : guestTransfers(TransferList(all))) got.append(t.id);
    QCOMPARE(got, want);
    QVERIFY(guestTransfers(TransferList()).isEmpty());
  }
};

// Runs the tests under a QCoreApplication, which gives the event loop the queued restore needs,
// without any display.
QTEST_GUILESS_MAIN(GuestReceiveTest)
#include "guest_receive_test.moc"
