// The engine store over a fake engine: the snapshot and the events held back around it,
// sequence numbers, resyncs (a stale snapshot answering last, the retry of a failed one,
// the bound on held-back events), what each event does to the state and the transfer
// list's rows, guest events and notices, stream errors and dispose.
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>

#include "app/engine/engine_store.hpp"
#include "testing/qt/fake_engine.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::ui::fakes::snapshotOf;
using namespace std::chrono_literals;

namespace store_test {

// Ids whose order as text differs from the order of their decoded bytes: 'a' (26) comes
// before '0' (52) in base64url, after it in ASCII.
const QString kByteFirst = QStringLiteral("aAAAAAAAAAAAAAAAAAAAAA");
const QString kTextFirst = QStringLiteral("0AAAAAAAAAAAAAAAAAAAAA");

// The letter before the last one counts up from A: idOf(1) ends in BA, idOf(7) in HA. For n from 0
// to 25 these ids sort the same way as text and as decoded bytes, so only the two constants above
// tell those orders apart.
QString idOf(int n) { return QStringLiteral("AAAAAAAAAAAAAAAAAAAA%1A").arg(QChar(u'A' + n)); }

// createdMs decides the row of a new transfer, so tests pass small numbers such as 100 and 200.
// The total is fixed at 100, which makes a done of 50 or 77 a transfer under way.
Transfer transfer(const QString& id, qint64 createdMs, qint64 done = 0) {
  Transfer t;
  t.id = id;
  t.peer = QStringLiteral("alice");
  t.created = QDateTime::fromMSecsSinceEpoch(createdMs);
  t.bytesDone = done;
  t.bytesTotal = 100;
  return t;
}

EngineEvent numbered(qint64 seq, EngineEventKind kind) { return EngineEvent{seq, std::move(kind)}; }
EngineEvent updated(qint64 seq, Transfer t) { return numbered(seq, TransferUpdated{std::move(t)}); }
EngineEvent linkOnline(qint64 seq) {
  LinkInfo link;
  link.connection = LinkConnection::online;
  return numbered(seq, LinkChanged{link});
}

QStringList idsOf(const TransferList& list) {
  QStringList out;
  for (const auto& t : list) out.append(t.id);
  return out;
}

// Scripted as a failure and compared with what comes out, so a test can tell that the very same
// error was passed on.
const EngineError kUnreachable(EngineErrorCode::serverUnreachable, QStringLiteral("the engine is busy"));

// A store over a fake engine whose retries wait on the test; every signal recorded.
struct Rig {
  // Held here as well as by the store, so a test can still answer a snapshot call after the store
  // has gone.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // Every wait the store asked for, in order. runDue empties due but leaves this list, so a whole
  // series of retries can be compared at the end.
  QList<std::chrono::milliseconds> delays;
  QList<std::function<void()>> due;
  std::unique_ptr<EngineStore> store;
  QList<EngineState> states;
  QList<TransfersChange> changes;
  QList<EngineNotice> notices;
  QList<GuestEvent> guests;
  QList<EngineError> errors;

  Rig() {
    // Takes the place of a timer: the wait is only noted and the callback kept until runDue, so
    // back-off is tested without time passing.
    store = std::make_unique<EngineStore>(engine, [this](std::chrono::milliseconds d, std::function<void()> fn) {
      delays.append(d);
      due.append(std::move(fn));
    });
    // The store is sender and context of each connection, so they all end with it. They are made
    // before start() is called, so signals from the first load are recorded too.
    auto* s = store.get();
    QObject::connect(s, &EngineStore::stateChanged, s, [this](const EngineState& st) { states.append(st); });
    QObject::connect(s, &EngineStore::transfersChanged, s, [this](const TransfersChange& c) { changes.append(c); });
    QObject::connect(s, &EngineStore::noticeReceived, s, [this](EngineNotice n) { notices.append(n); });
    QObject::connect(s, &EngineStore::guestEvent, s, [this](const GuestEvent& g) { guests.append(g); });
    QObject::connect(s, &EngineStore::errorOccurred, s, [this](const EngineError& e) { errors.append(e); });
  }
  // The scheduler and the slots hold this rig's address; a copy would go on recording into the
  // original.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    // The recording lists are declared after store and would be destroyed before it, so the store
    // is ended here while they still exist. It also goes before the waiting calls fail, so that
    // their failure finds no store to schedule a retry.
    store.reset();
    engine->failWaiting();
  }

  // Started and live on this snapshot.
  void live(EngineSnapshot snapshot) {
    // Scripted before start(), so the load is answered inside it and the store is live on return.
    // The states and changes of that first load are then cleared, so tests count only what
    // follows; notices, guest events and errors are not cleared.
    engine->scriptSnapshot(std::move(snapshot));
    store->start();
    states.clear();
    changes.clear();
  }
  void runDue() {
    // A callback that fails again appends a new retry to due. Running from a separate list keeps
    // the loop from iterating over a list that grows, and leaves that new retry for the next call.
    const auto now = std::move(due);
    due.clear();
    for (const auto& fn : now) fn();
  }
};

}  // namespace store_test

using namespace store_test;

// Each test has its own Rig, so sequence numbers and recorded signals start afresh. None runs an
// event loop: the fake is driven by hand, and the checks right after a push rely on the store
// folding it within that call.
class EngineStoreTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void eventsHeldBackDuringTheLoadFoldAboveItsNumber() {
    Rig rig;
    const auto started = rig.store->start();
    // The subscription is open while the snapshot is still awaited, so events sent in between are
    // held and not lost.
    QCOMPARE(rig.engine->openSubscriptions(), 1);
    QCOMPARE(rig.engine->waitingSnapshots(), 1);
    for (int seq : {5, 6, 7}) rig.engine->push(updated(seq, transfer(idOf(seq), seq)));
    QVERIFY(rig.states.isEmpty());
    QCOMPARE(rig.store->heldEvents(), 3);
    QVERIFY(!started.isFinished());

    rig.engine->answerSnapshot(snapshotOf(6, {transfer(idOf(1), 1)}));
    QCOMPARE(rig.states.size(), 1);
    // The snapshot is numbered 6, so events 5 and 6 count as already in it and are skipped, even
    // though it lacks their transfers. Only 7 folds on top, which leaves transfers 1 and 7 and the
    // last number 7. Snapshot and held event together give one state.
    QCOMPARE(idsOf(rig.store->state().transfers), (QStringList{idOf(1), idOf(7)}));
    QCOMPARE(rig.states.last(), rig.store->state());
    QCOMPARE(rig.store->lastSequence(), 7);
    // A reset concerns the whole list, so its row is -1. The insert of transfer 7 is not reported
    // separately.
    QCOMPARE(rig.changes, (QList<TransfersChange>{{TransfersChange::Kind::reset, -1}}));
    QVERIFY(started.isFinished());
    QVERIFY(rig.store->start().isFinished());  // the same start; nothing runs again
    QCOMPARE(rig.engine->subscriptionsMade(), 1);
    QCOMPARE(rig.engine->snapshotCalls(), 1);

    // An event numbered like the last one folded is ignored; the next one folds.
    rig.engine->push(linkOnline(7));
    QCOMPARE(rig.states.size(), 1);
    rig.engine->push(linkOnline(8));
    QCOMPARE(rig.states.size(), 2);
    QCOMPARE(rig.store->state().link.connection, LinkConnection::online);
    QCOMPARE(rig.store->lastSequence(), 8);
  }

  void resyncNeededEmitsOnlyWithTheNewSnapshot() {
    Rig rig;
    rig.live(snapshotOf(1, {transfer(idOf(1), 1)}));
    rig.engine->push(numbered(2, ResyncNeeded{}));
    // The request to resync emits nothing by itself: listeners keep the old state until the new
    // one is complete.
    QVERIFY(rig.states.isEmpty());
    QCOMPARE(rig.engine->waitingSnapshots(), 1);
    rig.engine->push(linkOnline(4));  // held back for the new snapshot
    QVERIFY(rig.states.isEmpty());

    rig.engine->answerSnapshot(snapshotOf(3, {transfer(idOf(2), 2)}));
    QCOMPARE(rig.states.size(), 1);
    QCOMPARE(idsOf(rig.states.last().transfers), QStringList{idOf(2)});
    // Event 4 is above snapshot 3 and was folded before the signal, so the single state has both
    // the new transfer and the online link.
    QCOMPARE(rig.states.last().link.connection, LinkConnection::online);
    QCOMPARE(rig.changes, (QList<TransfersChange>{{TransfersChange::Kind::reset, -1}}));

    // A snapshot that answers at once, inside the event's fold, is folded the same way.
    rig.engine->scriptSnapshot(snapshotOf(5, {}));
    // The snapshot has the same number as the event that asked for it and is still taken. Nothing
    // may stay held afterwards; event 6 then folding at once shows that the store is live again.
    rig.engine->push(numbered(5, ResyncNeeded{}));
    QCOMPARE(rig.states.size(), 2);
    QVERIFY(rig.states.last().transfers.isEmpty());
    QCOMPARE(rig.store->heldEvents(), 0);
    rig.engine->push(linkOnline(6));
    QCOMPARE(rig.states.size(), 3);
  }

  void guestEventsAndNoticesLeaveTheState() {
    Rig rig;
    rig.live(snapshotOf(0, {transfer(idOf(1), 1)}));
    GuestOffer offer;
    offer.batchId = QStringLiteral("batch");
    rig.engine->push(numbered(1, GuestWaiting{offer}));
    rig.engine->push(numbered(2, GuestGone{QStringLiteral("batch")}));
    rig.engine->push(numbered(3, GuestEnded{}));
    rig.engine->push(numbered(4, NoticeEvent{EngineNotice::contactOnline, std::nullopt}));
    // Neither guest events nor a notice without an identity emit a state, yet each moves the last
    // sequence number on, here to 4.
    QVERIFY(rig.states.isEmpty());
    QCOMPARE(rig.guests, (QList<GuestEvent>{GuestWaiting{offer}, GuestGone{QStringLiteral("batch")}, GuestEnded{}}));
    QCOMPARE(rig.notices, QList<EngineNotice>{EngineNotice::contactOnline});
    QCOMPARE(rig.store->lastSequence(), 4);

    // A notice with an identity replaces the state's identity.
    Identity invalid;
    invalid.kind = IdentityKind::keyInvalidated;
    // One event, two effects: the notice is signalled and the state is emitted with the new
    // identity.
    rig.engine->push(numbered(5, NoticeEvent{EngineNotice::identityInvalidated, invalid}));
    QCOMPARE(rig.states.size(), 1);
    QCOMPARE(rig.states.last().identity, invalid);
    QCOMPARE(rig.notices.last(), EngineNotice::identityInvalidated);
    QCOMPARE(rig.states.last().transfers, rig.store->state().transfers);
  }

  void albumsUpdateInPlaceAndNewOnesGoLast() {
    Rig rig;
    auto album = [](const QString& id, const QString& name) {
      Album a;
      a.id = id;
      a.name = name;
      return a;
    };
    auto snapshot = snapshotOf(0);
    snapshot.state.albums = {album(QStringLiteral("m"), QStringLiteral("M")),
                             album(QStringLiteral("x"), QStringLiteral("X"))};
    rig.live(snapshot);
    // An unknown album is appended, not sorted in: "a" lands after "x". The next event finds "m"
    // by id and replaces it at the front, so the order is m, x, a.
    rig.engine->push(numbered(1, AlbumUpdated{album(QStringLiteral("a"), QStringLiteral("A"))}));
    rig.engine->push(numbered(2, AlbumUpdated{album(QStringLiteral("m"), QStringLiteral("M2"))}));
    QCOMPARE(rig.store->state().albums, (QList<Album>{album(QStringLiteral("m"), QStringLiteral("M2")),
                                                      album(QStringLiteral("x"), QStringLiteral("X")),
                                                      album(QStringLiteral("a"), QStringLiteral("A"))}));
    rig.engine->push(numbered(3, AlbumRemoved{QStringLiteral("x")}));
    QCOMPARE(rig.store->state().albums, (QList<Album>{album(QStringLiteral("m"), QStringLiteral("M2")),
                                                      album(QStringLiteral("a"), QStringLiteral("A"))}));
    QCOMPARE(rig.states.size(), 3);
  }

  // Each row gives an ordered list, one event numbered 1 (above the snapshot's 0), the ids
  // expected after it and the one change expected. The change's row is the place after an insert,
  // but the place before a removal.
  void transferRows_data() {
    QTest::addColumn<QList<Transfer>>("before");
    QTest::addColumn<EngineEvent>("pushed");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<TransfersChange>("change");
    // Created times and ids rise together here, so a row that is to tell the two apart has to
    // bring its own transfer.
    const auto a = transfer(idOf(1), 100);
    const auto b = transfer(idOf(2), 200);
    const auto c = transfer(idOf(3), 300);
    using K = TransfersChange::Kind;
    // A created time of 999 would put a new transfer last. This one is known, so it stays at row 0
    // and views need not move it.
    QTest::newRow("known keeps its row though created moved")
        << QList{a, b, c} << updated(1, transfer(idOf(1), 999, 50)) << QStringList{idOf(1), idOf(2), idOf(3)}
        << TransfersChange{K::updated, 0};
    QTest::newRow("new goes by created time")
        << QList{a, c} << updated(1, b) << QStringList{idOf(1), idOf(2), idOf(3)} << TransfersChange{K::inserted, 1};
    // idOf(9) is the highest id in the list but has the earliest time, 50, so time decides before
    // the id does.
    QTest::newRow("new and oldest goes first")
        << QList{b, c} << updated(1, transfer(idOf(9), 50)) << QStringList{idOf(9), idOf(2), idOf(3)}
        << TransfersChange{K::inserted, 0};
    QTest::newRow("new and newest goes last")
        << QList{a, b} << updated(1, c) << QStringList{idOf(1), idOf(2), idOf(3)} << TransfersChange{K::inserted, 2};
    // Both have the time 200, so the id decides. As text '0' comes before 'a', but by decoded
    // bytes 'a' (26) comes before '0' (52), so the new one goes in at row 1, ahead of the other.
    QTest::newRow("same created time: byte order, not text order")
        << QList{a, transfer(kTextFirst, 200), c} << updated(1, transfer(kByteFirst, 200))
        << QStringList{idOf(1), kByteFirst, kTextFirst, idOf(3)} << TransfersChange{K::inserted, 1};
    QTest::newRow("same created time, the other way round")
        << QList{a, transfer(kByteFirst, 200), c} << updated(1, transfer(kTextFirst, 200))
        << QStringList{idOf(1), kByteFirst, kTextFirst, idOf(3)} << TransfersChange{K::inserted, 2};
    QTest::newRow("into an empty list") << QList<Transfer>{} << updated(1, a) << QStringList{idOf(1)}
                                        << TransfersChange{K::inserted, 0};
    QTest::newRow("removed") << QList{a, b, c} << numbered(1, TransferRemoved{idOf(2)}) << QStringList{idOf(1), idOf(3)}
                             << TransfersChange{K::removed, 1};
  }
  void transferRows() {
    QFETCH(QList<Transfer>, before);
    QFETCH(EngineEvent, pushed);
    QFETCH(QStringList, after);
    QFETCH(TransfersChange, change);
    Rig rig;
    rig.live(snapshotOf(0, before));
    rig.engine->push(pushed);
    QCOMPARE(idsOf(rig.store->state().transfers), after);
    // live() cleared the reset of the first load, so exactly one change is left to compare.
    QCOMPARE(rig.changes, QList{change});
    QCOMPARE(rig.states.size(), 1);
    // An update replaces the whole transfer, its created time included, even where the row stays
    // the same.
    if (const auto* u = std::get_if<TransferUpdated>(&pushed.kind))
      QCOMPARE(*rig.store->state().transfer(u->transfer.id), u->transfer);
    // The rows stay right for the next events: update each transfer and find it in place.
    qint64 seq = 2;
    // After an insert or a removal the later rows have shifted. Updating every transfer in turn
    // would show a row remembered from before the shift, as a wrong row in the change or a wrong
    // entry in the list. Numbers go on from 2, since 1 was the pushed event.
    for (const auto& id : after) {
      const auto row = after.indexOf(id);
      auto t = rig.store->state().transfers.at(row);
      t.bytesDone = 77;
      rig.engine->push(updated(seq++, t));
      QCOMPARE(rig.changes.last(), (TransfersChange{TransfersChange::Kind::updated, row}));
      QCOMPARE(rig.store->state().transfers.at(row), t);
    }
  }

  void aRemovalOfAnUnknownTransferChangesNoRow() {
    Rig rig;
    rig.live(snapshotOf(0, {transfer(idOf(1), 1)}));
    // With no row to take out, no change is signalled; a made-up row would have a view remove a
    // line it still needs.
    rig.engine->push(numbered(1, TransferRemoved{idOf(5)}));
    QVERIFY(rig.changes.isEmpty());
    QCOMPARE(idsOf(rig.store->state().transfers), QStringList{idOf(1)});
  }

  void aStaleSnapshotAnsweringLastIsDropped() {
    Rig rig;
    rig.live(snapshotOf(3, {transfer(idOf(1), 1)}));
    auto first = rig.store->resync();
    auto second = rig.store->resync();
    QCOMPARE(rig.engine->waitingSnapshots(), 2);
    // The 1 picks the second of the two waiting calls, so the later load is answered first and the
    // earlier one is left over.
    rig.engine->answerSnapshot(snapshotOf(10, {transfer(idOf(2), 2)}), 1);
    QCOMPARE(rig.states.size(), 1);
    rig.engine->push(updated(11, transfer(idOf(3), 3)));
    QCOMPARE(rig.states.size(), 2);

    // The older load answers last: its state misses event 11.
    rig.engine->answerSnapshot(snapshotOf(8, {transfer(idOf(1), 1)}));
    // Snapshot 8 is below the last folded event, 11, so it is dropped without a signal. Taking it
    // would bring back transfer 1 and lose transfer 3.
    QCOMPARE(rig.states.size(), 2);
    QCOMPARE(idsOf(rig.store->state().transfers), (QStringList{idOf(2), idOf(3)}));
    QCOMPARE(rig.store->lastSequence(), 11);
    // The task whose snapshot was dropped finishes as well; its caller is not left waiting.
    QVERIFY(first.isReady() && second.isReady());

    // One numbered like the last event carries what no event does (the metered flag).
    auto same = snapshotOf(11, {transfer(idOf(2), 2), transfer(idOf(3), 3)});
    same.state.metered = true;
    // Number 11 equals the last event and is accepted: only a lower number makes a snapshot stale.
    rig.engine->scriptSnapshot(same);
    auto third = rig.store->resync();
    QCOMPARE(rig.states.size(), 3);
    QVERIFY(rig.store->state().metered);
    // A dropped snapshot is not a failed load, so no retry was asked for.
    QVERIFY(rig.delays.isEmpty());
  }

  void aFailedLoadIsRetriedWithBackOff() {
    Rig rig;
    for (int i = 0; i < 7; ++i) {
      rig.engine->scriptFailure(kUnreachable);
      // One expected warning per failure; Qt Test fails the test if an announced message does not
      // appear. The text carries the error's type but not its message.
      QTest::ignoreMessage(QtWarningMsg, "Kivo: loading the engine state failed (EngineError)");
    }
    const auto started = rig.store->start();
    rig.engine->push(linkOnline(4));
    while (!rig.due.isEmpty()) {
      QVERIFY(rig.states.isEmpty());
      QVERIFY(!started.isFinished());
      // start() and the first six retries use up the seven failures. The snapshot is scripted only
      // now, so the seventh retry is the one that succeeds.
      if (rig.delays.size() == 7) rig.engine->scriptSnapshot(snapshotOf(3));
      rig.runDue();
    }
    // The wait doubles from 500 ms up to 8 s; the next doubling would be 16 s and is capped at 10
    // s. Seven failures and one success make the eight calls below.
    QCOMPARE(rig.delays, (QList<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 10s, 10s}));
    QCOMPARE(rig.engine->snapshotCalls(), 8);
    QCOMPARE(rig.states.size(), 1);
    QCOMPARE(rig.states.last().link.connection, LinkConnection::online);  // the held event folded
    QVERIFY(started.isFinished());
    // Retries load again on the same subscription, which is why event 4, pushed after the first
    // failure, was still held to fold onto snapshot 3.
    QCOMPARE(rig.engine->subscriptionsMade(), 1);

    // A failed resync is retried too, from the first delay again; its task reports it.
    rig.delays.clear();
    rig.engine->scriptFailure(kUnreachable);
    QTest::ignoreMessage(QtWarningMsg, "Kivo: loading the engine state failed (EngineError)");
    bool threw = false;
    // The closure is a temporary that its coroutine refers to, so the coroutine has to end within
    // this statement. It does, because the scripted failure is answered at once, and threw can be
    // checked on the next line.
    [&]() -> QCoro::Task<> {
      try {
        co_await rig.store->resync();
      } catch (const EngineError& e) {
        threw = e == kUnreachable;
      }
    }();
    QVERIFY(threw);
    // The successful load reset the back-off: 500 ms again, not the 10 s reached before.
    QCOMPARE(rig.delays, QList<std::chrono::milliseconds>{500ms});
    rig.engine->scriptSnapshot(snapshotOf(5));
    rig.runDue();
    QCOMPARE(rig.states.size(), 2);
    QVERIFY(rig.due.isEmpty());
  }

  void tooManyHeldEventsAreDroppedForANewSnapshot() {
    Rig rig;
    rig.store->start();
    // Fills the store exactly to its bound, which is still allowed: all are held and no second
    // load starts.
    for (qint64 seq = 1; seq <= EngineStore::kMaxHeldEvents; ++seq) rig.engine->push(linkOnline(seq));
    QCOMPARE(rig.store->heldEvents(), EngineStore::kMaxHeldEvents);
    QCOMPARE(rig.engine->waitingSnapshots(), 1);
    // One more drops everything held, this event included, and starts a second load while the
    // first still waits.
    rig.engine->push(linkOnline(EngineStore::kMaxHeldEvents + 1));
    QCOMPARE(rig.store->heldEvents(), 0);
    QCOMPARE(rig.engine->waitingSnapshots(), 2);

    // The first load's snapshot predates the dropped events: it cannot stand in for them.
    rig.engine->answerSnapshot(snapshotOf(0));
    // Applying snapshot 0 would skip events 1 to kMaxHeldEvents + 1 for good, so it is ignored and
    // the last number stays at -1, its value before any snapshot.
    QVERIFY(rig.states.isEmpty());
    QCOMPARE(rig.store->lastSequence(), -1);
    rig.engine->push(linkOnline(EngineStore::kMaxHeldEvents + 2));
    // This number is that of the last dropped event, so the snapshot covers them all. The event
    // held since, one higher, then folds on top.
    rig.engine->answerSnapshot(snapshotOf(EngineStore::kMaxHeldEvents + 1));
    QCOMPARE(rig.states.size(), 1);
    QCOMPARE(rig.store->lastSequence(), EngineStore::kMaxHeldEvents + 2);
    QCOMPARE(rig.states.last().link.connection, LinkConnection::online);
    QVERIFY(rig.delays.isEmpty());
  }

  void afterDisposeNothingIsEmitted() {
    Rig rig;
    const auto started = rig.store->start();
    rig.engine->push(linkOnline(1));
    rig.store->dispose();
    QCOMPARE(rig.engine->openSubscriptions(), 0);
    // Dispose finishes the start that was still waiting for a snapshot, so nobody awaits it for
    // ever.
    QVERIFY(started.isFinished());
    rig.engine->answerSnapshot(snapshotOf(0, {transfer(idOf(1), 1)}));
    rig.engine->push(linkOnline(2));
    auto again = rig.store->resync();
    QVERIFY(again.isReady());
    // The resync after dispose finishes without calling the engine: the one call counted is that
    // of start(). The late snapshot and event 2 leave the state empty and the number at -1.
    QCOMPARE(rig.engine->snapshotCalls(), 1);
    QVERIFY(rig.states.isEmpty() && rig.changes.isEmpty());
    QCOMPARE(rig.store->state(), EngineState::empty());
    QCOMPARE(rig.store->lastSequence(), -1);
    QVERIFY(rig.delays.isEmpty());
  }

  void aSnapshotAnsweringAfterTheStoreWentIsHarmless() {
    Rig rig;
    rig.store->start();
    // The load is still waiting when the store is destroyed, so its continuation runs with no
    // store left and must not touch it.
    rig.store.reset();
    rig.engine->answerSnapshot(snapshotOf(0));
    QCOMPARE(rig.engine->openSubscriptions(), 0);
  }

  void aStreamErrorIsSignalledAndLaterEventsFold() {
    Rig rig;
    rig.live(snapshotOf(0));
    const EngineError broken(EngineErrorCode::internal, QStringLiteral("bad record"));
    rig.engine->pushError(broken);
    QCOMPARE(rig.errors, QList{broken});
    // The error is passed on but does not end the subscription, so event 1 still arrives and
    // folds.
    QCOMPARE(rig.engine->openSubscriptions(), 1);
    rig.engine->push(linkOnline(1));
    QCOMPARE(rig.states.size(), 1);
  }

  void watchGivesTheCurrentStateFirst() {
    Rig rig;
    rig.live(snapshotOf(0, {transfer(idOf(1), 1)}));
    QObject context;
    QList<EngineState> seen;
    QList<EngineError> errors;
    rig.store->watch(
        &context, [&](const EngineState& s) { seen.append(s); }, [&](const EngineError& e) { errors.append(e); });
    // Nothing has been pushed yet: the first value came from within watch itself, so a watcher
    // need not read the state separately.
    QCOMPARE(seen, QList{rig.store->state()});
    rig.engine->push(linkOnline(1));
    rig.engine->pushError(kUnreachable);
    // One for the current state and one for event 1; the error goes only to the second callback
    // and adds no state.
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.last(), rig.store->state());
    QCOMPARE(errors, QList{kUnreachable});
  }
};

// The guiless main sets up a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(EngineStoreTest)
#include "engine_store_test.moc"
