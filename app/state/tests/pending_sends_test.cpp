// Sends waiting for Wi-Fi: which engine errors keep a send and which drop it (with the
// signal), a flush of two sends, sends added during a flush, one flush at a time, what
// starts a flush, the stored form and what loading drops, and failures of add and of a
// flush.
#include <QJsonObject>
#include <QTest>

#include <QCoroTask>

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/engine/repositories.hpp"
#include "app/state/pending_sends.hpp"
#include "app/state/send_sources.hpp"
#include "app/state/settings.hpp"
#include "fake_shell.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::uitest::FakeShell;
using kivo::uitest::TempPrefs;
using kivo::uitest::TestClock;
using kivo::uitest::wait;

namespace pending_sends_test {

// Holds every sent() until released; a hold that is already released passes.
class GateObserver : public SendObserver {
 public:
  // The call is counted before it waits, so a test can watch entered to learn that a flush has got
  // this far. throwOn is compared after the hold, which matches this call's number as long as
  // calls come one at a time.
  QCoro::Task<void> sent(QString, QStringList) override {
    ++entered;
    Hold hold{this};
    co_await hold;
    if (throwOn == entered) throw std::runtime_error("observer broke");
  }
  QCoro::Task<void> sentAgain(QString, QString) override { co_return; }

  void release() {
    // Opened before resuming, so later calls pass without stopping. With nothing held, this is all
    // that release() does.
    open = true;
    // The handle is taken out before it is resumed, so a second release() cannot resume the same
    // coroutine again.
    if (auto h = std::exchange(waiter, {})) h.resume();
  }

  int entered = 0;
  int throwOn = 0;  // the call that throws (counting from 1); 0 for none
  bool open = true;

 private:
  struct Hold {
    GateObserver* gate;
    bool await_ready() const noexcept { return gate->open; }
    // There is one slot for the handle, so at most one sent() may be held at a time. A flush that
    // awaits its sends in turn keeps to that.
    void await_suspend(std::coroutine_handle<> h) noexcept { gate->waiter = h; }
    void await_resume() const noexcept {}
  };
  std::coroutine_handle<> waiter;
};

// Preferences, a shell that makes bookmarks, the clock, the fake engine and a
// repository over it that reports to `observer` (the send sources unless given).
struct Rig {
  TempPrefs p;
  TestClock c;
  FakeShell shell;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // The initialiser uses the preferences, the shell and the clock, so this member must stay below
  // them. The first flag turns bookmarks on.
  std::shared_ptr<SendSources> sources =
      std::make_shared<SendSources>(p.prefs, shell.platform(), true, false, c.clock());
  std::shared_ptr<TransfersRepository> transfers;
  // Filled by the objects that pending() makes, in the order their signals arrive.
  QList<std::pair<PendingSend, EngineError>> dropped;

  explicit Rig(std::shared_ptr<SendObserver> observer = nullptr) {
    shell.on(QStringLiteral("bookmark"), [](const QVariant& a) {
      return ChannelReply(QVariant(QStringLiteral("bm:") + a.toMap().value(QStringLiteral("path")).toString()));
    });
    // With an observer given, the transfers report to it instead, and the send sources then hold
    // no records under transfer ids, only the pending ones.
    transfers = std::make_shared<TransfersRepository>(engine, observer ? std::move(observer) : sources);
  }
  // Called in the destructor body, so the engine, the sources and the repository all still exist
  // while it runs.
  ~Rig() { engine->failWaiting(); }

  // The connection captures this Rig, so the returned object must be destroyed before it; the
  // tests declare it after the rig for that. Connecting after construction misses nothing, because
  // a stored list is not flushed inside the constructor.
  std::unique_ptr<PendingSends> pending(bool metered) {
    auto n = std::make_unique<PendingSends>(p.prefs, sources, transfers, metered);
    QObject::connect(n.get(), &PendingSends::dropped, [this](const PendingSend& s, const EngineError& e) {
      dropped.append({s, e});
    });
    return n;
  }
  // A send to peer of one file, made now; the clock moves on a millisecond.
  PendingSend send(const QString& peer, const QString& path) {
    // Paths, names and sendAs have one entry each, at matching positions. The name is the last
    // part of the path: "/a.mov" gives "a.mov".
    PendingSend s{peer,         {path}, {path.section(QLatin1Char('/'), -1)}, {std::nullopt}, 10, std::nullopt,
                  std::nullopt, c.now};
    // The pending record's key is made from this time, so two sends with the same time would share
    // one record.
    c.advanceMs(1);
    return s;
  }
  bool hasPendingRecord(const PendingSend& s) { return sources->recordOf(SendSources::pendingKey(s.at)).has_value(); }
  QStringList sends() const { return engine->calls.filter(QStringLiteral("send ")); }
};

EngineError errorOf(EngineErrorCode code) { return EngineError(code, QStringLiteral("refused")); }

}  // namespace pending_sends_test

using namespace pending_sends_test;

class PendingSendsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void engineErrorsKeepOrDropASend_data() {
    QTest::addColumn<EngineErrorCode>("code");
    QTest::addColumn<bool>("kept");
    using C = EngineErrorCode;
    // These codes leave the send in the list and its sources recorded, so a later flush can try it
    // again.
    for (C c : {C::engineNotRunning, C::networkUnavailable, C::shutDown, C::serverUnreachable, C::rateLimited,
                C::serverError, C::internal, C::keyUnavailable, C::unlockCancelled})
      QTest::newRow(qPrintable(codeName(c))) << c << true;
    // These codes take the send off the list together with its record, and report it once through
    // dropped().
    for (C c : {C::notAContact, C::fileUnreadable, C::noFiles, C::unknownAlbum, C::keyChanged})
      QTest::newRow(qPrintable(codeName(c))) << c << false;
  }
  void engineErrorsKeepOrDropASend() {
    QFETCH(EngineErrorCode, code);
    QFETCH(bool, kept);
    Rig rig;
    // Built as metered, so that add() only queues and the flush starts when the test chooses.
    auto pending = rig.pending(true);
    const PendingSend a = rig.send(QStringLiteral("bruno"), QStringLiteral("/a.mov"));
    wait(pending->add(a));
    QVERIFY(rig.hasPendingRecord(a));

    // Set after add() has finished, so the failure is left for the send itself.
    rig.engine->failNext = errorOf(code);
    // Leaving the metered network is what starts the flush. It runs on from here, so the test
    // waits for flushing() to end.
    pending->setMetered(false);
    QTRY_VERIFY(!pending->flushing());
    // Exactly one attempt: a kept send is not tried again within the same flush.
    QCOMPARE(rig.sends().size(), 1);
    QCOMPARE(pending->sends(), kept ? QList<PendingSend>{a} : QList<PendingSend>{});
    QCOMPARE(rig.hasPendingRecord(a), kept);
    if (kept) {
      QVERIFY(rig.dropped.isEmpty());
    } else {
      QCOMPARE(rig.dropped.size(), 1);
      QCOMPARE(rig.dropped.first().first, a);
      QCOMPARE(rig.dropped.first().second, errorOf(code));
    }
    // Read back from storage. When the list becomes empty the key is removed, not left behind
    // holding "[]".
    QCOMPARE(rig.p.reopen()->contains(kPendingSendsKey), kept);
  }

  void aFlushKeepsTheUnsentAndSendsTheRest() {
    Rig rig;
    auto pending = rig.pending(true);
    const PendingSend first = rig.send(QStringLiteral("bruno"), QStringLiteral("/first"));
    const PendingSend second = rig.send(QStringLiteral("carla"), QStringLiteral("/second"));
    wait(pending->add(first));
    wait(pending->add(second));

    // The first send uses this up. Even an unavailable network does not end the flush, so the
    // second send is still tried and goes through.
    rig.engine->failNext = errorOf(EngineErrorCode::networkUnavailable);
    pending->setMetered(false);
    QTRY_VERIFY(!pending->flushing());
    QCOMPARE(rig.sends(), (QStringList{QStringLiteral("send bruno /first "), QStringLiteral("send carla /second ")}));
    QCOMPARE(pending->sends(), QList<PendingSend>{first});
    QVERIFY(rig.hasPendingRecord(first));
    QVERIFY(!rig.hasPendingRecord(second));
    // The second went as a transfer, whose sources are now recorded under its id.
    QVERIFY(rig.sources->recordOf(QStringLiteral("sent-2")).has_value());
    QVERIFY(rig.dropped.isEmpty());

    rig.p.reopen();
    const QString stored = rig.p.text(kPendingSendsKey);
    // The stored text is compared whole, so a leftover entry for the second send would show up
    // here.
    QCOMPARE(stored, QLatin1Char('[') + first.toJson() + QLatin1Char(']'));
  }

  // Returning to the metered network during a flush does not stop it, a second flush
  // meanwhile returns at once, and a send added meanwhile stays for the next one.
  void aSendAddedDuringAFlushSurvives() {
    auto gate = std::make_shared<GateObserver>();
    Rig rig(gate);
    auto pending = rig.pending(true);
    const PendingSend a = rig.send(QStringLiteral("bruno"), QStringLiteral("/a"));
    const PendingSend b = rig.send(QStringLiteral("bruno"), QStringLiteral("/b"));
    wait(pending->add(a));

    gate->open = false;
    pending->setMetered(false);
    // One entry means the engine has taken "/a" and the flush is now held in the observer, before
    // it could take the send off the list.
    QTRY_COMPARE(gate->entered, 1);
    QVERIFY(pending->flushing());
    pending->setMetered(true);
    // If this call waited for the running flush it would never return, since the gate opens only
    // further down.
    wait(pending->flush());
    wait(pending->add(b));
    // "/a" is still listed although the engine has accepted it: an entry leaves the list only once
    // its observer call is over.
    QCOMPARE(pending->sends(), (QList<PendingSend>{a, b}));
    gate->release();
    QTRY_VERIFY(!pending->flushing());

    QCOMPARE(rig.sends(), QStringList{QStringLiteral("send bruno /a ")});
    // The flush has to remove its own entry from the current list. Writing back the list as it
    // stood at the start would lose "/b".
    QCOMPARE(pending->sends(), QList<PendingSend>{b});
    QVERIFY(!rig.hasPendingRecord(a));
    QVERIFY(rig.hasPendingRecord(b));
    QCOMPARE(rig.p.text(kPendingSendsKey), QLatin1Char('[') + b.toJson() + QLatin1Char(']'));
  }

  void aStoredListIsFlushedAfterTheBuildUnlessMetered() {
    Rig rig;
    const PendingSend a = rig.send(QStringLiteral("bruno"), QStringLiteral("/a"));
    // Written straight into the preferences, so the constructor finds it as a list left by an
    // earlier run.
    writePreference(*rig.p.prefs, kPendingSendsKey, QLatin1Char('[') + a.toJson() + QLatin1Char(']'));

    {
      auto metered = rig.pending(true);
      QCOMPARE(metered->sends(), QList<PendingSend>{a});
      // Lets queued events run, so a flush that had been scheduled by mistake would have happened
      // before the next check.
      QTest::qWait(0);
      QVERIFY(rig.sends().isEmpty());
    }
    auto pending = rig.pending(false);
    // The delay gives the owner time to connect to dropped() before the first send can fail.
    QVERIFY(rig.sends().isEmpty());  // not inside the build
    QTRY_COMPARE(rig.sends(), QStringList{QStringLiteral("send bruno /a ")});
    QTRY_VERIFY(pending->sends().isEmpty());
    QVERIFY(!rig.p.prefs->contains(kPendingSendsKey));

    // Leaving the metered network with nothing waiting sends nothing.
    pending->setMetered(true);
    pending->setMetered(false);
    QTRY_VERIFY(!pending->flushing());
    QCOMPARE(rig.sends().size(), 1);
  }

  void theStoredFormKeepsItsKeysInOrder() {
    // The values are chosen for their edge cases: a space in a path, a name that differs from its
    // path, a missing sendAs entry, a total too large for 32 bits and quotes inside the note.
    PendingSend s{QStringLiteral("bruno"),
                  {QStringLiteral("/a b.mov"), QStringLiteral("/c")},
                  {QStringLiteral("holiday.mov"), QStringLiteral("c")},
                  {QStringLiteral("holiday.mov"), std::nullopt},
                  123456789012,
                  QStringLiteral("for \"you\""),
                  QStringLiteral("album1"),
                  QDateTime::fromMSecsSinceEpoch(1'700'000'000'123)};
    // A missing sendAs entry is written as null and not left out, so that positions still line up
    // with the paths.
    QCOMPARE(s.toJson(), QStringLiteral("{\"peer\":\"bruno\",\"paths\":[\"/a b.mov\",\"/c\"],"
                                        "\"names\":[\"holiday.mov\",\"c\"],\"sendAs\":[\"holiday.mov\",null],"
                                        "\"total\":123456789012,\"note\":\"for \\\"you\\\"\",\"album\":\"album1\","
                                        "\"at\":1700000000123}"));
    const auto read = PendingSend::fromJson(json_text::parse(s.toJson())->toObject());
    QVERIFY(read);
    QCOMPARE(read->peer, s.peer);
    QCOMPARE(read->paths, s.paths);
    QCOMPARE(read->names, s.names);
    QCOMPARE(read->sendAs, s.sendAs);
    QCOMPARE(read->total, s.total);
    QCOMPARE(read->note, s.note);
    QCOMPARE(read->album, s.album);
    QCOMPARE(read->at, s.at);
    // Comparing two QDateTime values compares the moment and not how it is expressed, so the local
    // time spec needs its own check.
    QCOMPARE(read->at.timeSpec(), Qt::LocalTime);
    QCOMPARE(qHash(*read), qHash(s));
  }

  void loadingDropsWhatIsNotASend_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("peers");
    QTest::newRow("not JSON") << "[{" << QStringList{};
    QTest::newRow("an object") << "{\"peer\":\"a\",\"paths\":[\"/x\"]}" << QStringList{};
    // A bad element is dropped without harming its neighbours: an empty path list, no peer, a peer
    // or paths of the wrong type, a bare number. The last one shows that peer and paths alone are
    // enough.
    QTest::newRow("each element")
        << "[{\"peer\":\"empty\",\"paths\":[]},{\"paths\":[\"/x\"]},{\"peer\":5,\"paths\":[\"/x\"]},"
           "{\"peer\":\"no list\",\"paths\":\"/x\"},7,{\"peer\":\"ok\",\"paths\":[\"/x\"]}]"
        << QStringList{QStringLiteral("ok")};
  }
  void loadingDropsWhatIsNotASend() {
    QFETCH(QString, stored);
    QFETCH(QStringList, peers);
    Rig rig;
    writePreference(*rig.p.prefs, kPendingSendsKey, stored);
    auto pending = rig.pending(true);
    QStringList got;
    for (const auto& s : pending->sends()) got.append(s.peer);
    QCOMPARE(got, peers);
  }

  void loadingReadsEachFieldLeniently() {
    Rig rig;
    // A wrong type costs the field and not the send. The path 5 becomes the text "5", the sendAs
    // entries null and 3 stay as empty places so "y" keeps the third position, and a total of
    // "big" becomes 0. The time 1.5 is read as 0, not rounded.
    writePreference(
        *rig.p.prefs, kPendingSendsKey,
        QStringLiteral("[{\"peer\":\"bruno\",\"paths\":[5,\"/b\"],\"names\":\"x\",\"sendAs\":[null,3,\"y\"],"
                       "\"total\":\"big\",\"note\":5,\"album\":\"al\",\"at\":1.5}]"));
    auto pending = rig.pending(true);
    QCOMPARE(pending->sends().size(), 1);
    const PendingSend& s = pending->sends().first();
    QCOMPARE(s.paths, (QStringList{QStringLiteral("5"), QStringLiteral("/b")}));
    QVERIFY(s.names.isEmpty());
    QCOMPARE(s.sendAs, (QList<std::optional<QString>>{std::nullopt, std::nullopt, QStringLiteral("y")}));
    QCOMPARE(s.total, qint64(0));
    QCOMPARE(s.note, std::nullopt);
    QCOMPARE(s.album, QStringLiteral("al"));
    QCOMPARE(s.at, QDateTime::fromMSecsSinceEpoch(0));
  }

  void aSendWhoseSourcesCannotBeRecordedIsNotQueued() {
    Rig rig;
    // Replaces the handler set up by the Rig. A number is neither a bookmark nor the null that
    // means there is none, so it raises UnexpectedAnswer.
    rig.shell.reply(QStringLiteral("bookmark"), QVariant(5));  // not a text
    auto pending = rig.pending(true);
    QVERIFY_THROWS_EXCEPTION(UnexpectedAnswer,
                             wait(pending->add(rig.send(QStringLiteral("bruno"), QStringLiteral("/a")))));
    // The sources are recorded before the send is queued, so a failure there leaves nothing in the
    // list or in storage.
    QVERIFY(pending->sends().isEmpty());
    QVERIFY(!rig.p.prefs->contains(kPendingSendsKey));
  }

  // A failure that is not the engine's ends the flush; what went before it does not go
  // again.
  void aFlushEndsAtAFailureOutsideTheEngine() {
    auto gate = std::make_shared<GateObserver>();
    // "/a" is the first call and passes. "/b" is the second: the engine takes it, then the
    // observer throws, so "/c" is never tried in this flush.
    gate->throwOn = 2;
    Rig rig(gate);
    auto pending = rig.pending(true);
    const PendingSend a = rig.send(QStringLiteral("bruno"), QStringLiteral("/a"));
    const PendingSend b = rig.send(QStringLiteral("bruno"), QStringLiteral("/b"));
    const PendingSend c = rig.send(QStringLiteral("bruno"), QStringLiteral("/c"));
    wait(pending->add(a));
    wait(pending->add(b));
    wait(pending->add(c));
    // Has to be announced before the flush runs. The test also fails if the warning does not
    // appear.
    QTest::ignoreMessage(QtWarningMsg, "Kivo: sending the waiting sends failed (std::runtime_error)");
    pending->setMetered(false);
    QTRY_VERIFY(!pending->flushing());
    QCOMPARE(rig.sends().size(), 2);
    // "/a" was removed as soon as it was done, so the failure that followed does not bring it
    // back.
    QCOMPARE(pending->sends(), (QList<PendingSend>{b, c}));
    QVERIFY(!rig.hasPendingRecord(a));
    QVERIFY(rig.hasPendingRecord(b));

    // Called directly, the flush passes the failure on.
    gate->throwOn = 3;
    // Two calls have been counted already, so the new attempt at "/b" is the third. No warning is
    // expected, because the exception reaches the caller.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(pending->flush()));
    QCOMPARE(rig.sends(), (QStringList{QStringLiteral("send bruno /a "), QStringLiteral("send bruno /b "),
                                       QStringLiteral("send bruno /b ")}));
    QCOMPARE(pending->sends(), (QList<PendingSend>{b, c}));
    // The flag must be cleared on the way out of an exception too; if it stayed set, later flushes
    // would return at once and nothing would be sent again.
    QVERIFY(!pending->flushing());
  }
};

QTEST_GUILESS_MAIN(PendingSendsTest)
#include "pending_sends_test.moc"
