// The engine scope over a fake engine: selections notify only when their own value
// changes, the state before the first snapshot, the per-key families (conversation,
// album files, one transfer, its details) and what the repositories add to the engine's
// operations (the send observer, the guest events).
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <map>
#include <memory>

#include "app/boot/engine_scope.hpp"
#include "app/engine/engine_store.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/selections.hpp"
#include "app/engine/transfers_model.hpp"
#include "testing/qt/fake_engine.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::ui::fakes::FakeEngine;
using kivo::uitest::wait;

namespace engine_scope_test {

QDateTime at(qint64 s) { return QDateTime::fromSecsSinceEpoch(s); }

// Equal arguments give equal transfers, which the "equal" cases rely on. The update time copies
// the creation time, and the album id is set only for an album-only transfer.
Transfer transfer(const QString& id, const QString& peer, qint64 created, bool albumOnly = false) {
  return Transfer{.id = id,
                  .peer = peer,
                  .created = at(created),
                  .updated = at(created),
                  .albumId = albumOnly ? std::optional(QStringLiteral("album")) : std::nullopt,
                  .albumOnly = albumOnly};
}

// Approved unless told otherwise, so registered("me") equals the identity in baseSnapshot().
Identity registered(const QString& username, AccountStatus status = AccountStatus::approved) {
  return Identity{.kind = IdentityKind::registered, .username = username, .accountStatus = status};
}

// ana's conversation holds t1 and t4; t2 is hers but album-only; t3 is ben's.
EngineSnapshot baseSnapshot() {
  EngineSnapshot s;
  // Fixture::seq starts at the same number, so the first pushed event follows this snapshot
  // directly.
  s.seq = 10;
  s.state.identity = registered(QStringLiteral("me"));
  s.state.contacts = ContactsState{.contacts = {Contact{.username = QStringLiteral("ana")}}};
  s.state.albums = {Album{.id = QStringLiteral("album"), .name = QStringLiteral("Trip")}};
  s.state.transfers = {transfer(QStringLiteral("t1"), QStringLiteral("ana"), 1),
                       transfer(QStringLiteral("t2"), QStringLiteral("ana"), 2, true),
                       transfer(QStringLiteral("t3"), QStringLiteral("ben"), 3),
                       transfer(QStringLiteral("t4"), QStringLiteral("ana"), 4)};
  return s;
}

// Differs from a default LinkInfo in its connection only; the default is what baseSnapshot()
// leaves in place.
LinkInfo onlineLink() {
  LinkInfo l;
  l.connection = LinkConnection::online;
  return l;
}

// A scope over a fake engine. With a snapshot it is ready once constructed; with std::nullopt it
// stays in the empty state until the test calls answerSnapshot().
struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<EngineScope> scope;
  qint64 seq = 10;

  explicit Fixture(std::optional<EngineSnapshot> first = baseSnapshot(),
                   std::shared_ptr<SendObserver> observer = nullptr) {
    // Scripted before the scope exists, because building the scope starts its store, which asks
    // for the snapshot.
    if (first) engine->scriptSnapshot(*first);
    scope = std::make_unique<EngineScope>(StartedEngine{engine, QStringLiteral("/save")}, std::move(observer));
  }
  // A destructor's body runs before the members are destroyed, so the waiting calls fail while the
  // scope is still alive.
  ~Fixture() { engine->failWaiting(); }

  // Counts up before use: after the snapshot's 10 the first event carries 11, the next 12.
  void push(EngineEventKind kind) { engine->push(EngineEvent{.seq = ++seq, .kind = std::move(kind)}); }
  // Compares whole log entries, so the arguments must match too: "transferDetails t1" does not
  // count a call for t4.
  int callsOf(const QString& call) const { return static_cast<int>(engine->calls.count(call)); }
};

using Step = std::function<void(Fixture&)>;

// Spies on every selection signal of a scope, by property name.
struct SelectionSpies {
  // The map keeps its names sorted, so fired() returns them alphabetically and expected lists must
  // be written in that order.
  std::map<QString, std::unique_ptr<QSignalSpy>> spies;

  // Counts from its construction on; made after the fixture, it does not see what the first
  // snapshot notified.
  explicit SelectionSpies(EngineScope* scope) {
    spies[QStringLiteral("identity")] = std::make_unique<QSignalSpy>(scope, &EngineScope::identityChanged);
    spies[QStringLiteral("contacts")] = std::make_unique<QSignalSpy>(scope, &EngineScope::contactsChanged);
    spies[QStringLiteral("albums")] = std::make_unique<QSignalSpy>(scope, &EngineScope::albumsChanged);
    spies[QStringLiteral("transfers")] = std::make_unique<QSignalSpy>(scope, &EngineScope::transfersChanged);
    spies[QStringLiteral("metered")] = std::make_unique<QSignalSpy>(scope, &EngineScope::meteredChanged);
    spies[QStringLiteral("linkInfo")] = std::make_unique<QSignalSpy>(scope, &EngineScope::linkInfoChanged);
    spies[QStringLiteral("ready")] = std::make_unique<QSignalSpy>(scope, &EngineScope::readyChanged);
  }

  // The selections that notified, each once at most.
  QStringList fired() const {
    QStringList out;
    for (const auto& [name, spy] : spies) {
      // Returns a text in place of the names, so a double notification fails the comparison and
      // names the selection at fault.
      if (spy->count() > 1) return {name + QStringLiteral(" more than once")};
      if (spy->count() == 1) out.append(name);
    }
    return out;
  }
};

// A send observer that records what it was told.
class RecordingObserver : public SendObserver {
 public:
  // One entry for each call, in order, such as "sent t7 /a,/b" or "sentAgain t7 t8".
  QStringList told;
  QCoro::Task<void> sent(QString transferId, QStringList paths) override {
    told.append(QStringLiteral("sent %1 %2").arg(transferId, paths.join(QLatin1Char(','))));
    co_return;
  }
  QCoro::Task<void> sentAgain(QString oldId, QString newId) override {
    told.append(QStringLiteral("sentAgain %1 %2").arg(oldId, newId));
    co_return;
  }
};

}  // namespace engine_scope_test

using namespace engine_scope_test;
// Lets the test's data table store a Step as a column value; the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(engine_scope_test::Step)

class EngineScopeTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Each row names a step and the selections that may notify because of it. The silent rows matter
  // as much as the others: an event that leaves a value equal must not wake the views bound to it.
  void selectionsNotifyOnARealChangeOnly_data() {
    QTest::addColumn<Step>("step");
    QTest::addColumn<QStringList>("fired");
    QTest::newRow("a transfer update leaves the rest silent")
        << Step([](Fixture& f) {
             // Starts from t1 as the snapshot has it, so the byte count is the only difference.
             auto t = baseSnapshot().state.transfers.at(0);
             t.bytesDone = 5;
             f.push(TransferUpdated{t});
           })
        << QStringList{QStringLiteral("transfers")};
    QTest::newRow("an equal transfer") << Step([](Fixture& f) {
      // Repeats t3 unchanged: the event is new, the value is not.
      f.push(TransferUpdated{baseSnapshot().state.transfers.at(2)});
    }) << QStringList{};
    // The user name stays "me", so the status alone has to count as a change of identity.
    QTest::newRow("another account status")
        << Step([](Fixture& f) { f.push(IdentityChanged{registered(QStringLiteral("me"), AccountStatus::pending)}); })
        << QStringList{QStringLiteral("identity")};
    QTest::newRow("an equal identity") << Step([](Fixture& f) {
      f.push(IdentityChanged{registered(QStringLiteral("me"))});
    }) << QStringList{};
    QTest::newRow("an invalidated identity")
        << Step([](Fixture& f) {
             // A notice that carries an identity replaces the current one, just as IdentityChanged
             // does.
             f.push(NoticeEvent{.notice = EngineNotice::identityInvalidated,
                                .identity = Identity{.kind = IdentityKind::keyInvalidated}});
           })
        << QStringList{QStringLiteral("identity")};
    QTest::newRow("a notice without identity") << Step([](Fixture& f) {
      // Carries no identity, so the one in the state must be kept and not reset to a default.
      f.push(NoticeEvent{.notice = EngineNotice::contactOnline});
    }) << QStringList{};
    QTest::newRow("contacts") << Step([](Fixture& f) {
      f.push(ContactsChanged{ContactsState{.contacts = {Contact{.username = QStringLiteral("ana"), .online = true}}}});
    }) << QStringList{QStringLiteral("contacts")};
    QTest::newRow("equal contacts") << Step([](Fixture& f) {
      f.push(ContactsChanged{baseSnapshot().state.contacts});
    }) << QStringList{};
    QTest::newRow("the link") << Step([](Fixture& f) {
      f.push(LinkChanged{onlineLink()});
    }) << QStringList{QStringLiteral("linkInfo")};
    // Equal to the state because the snapshot never set a link.
    QTest::newRow("an equal link") << Step([](Fixture& f) { f.push(LinkChanged{LinkInfo{}}); }) << QStringList{};
    QTest::newRow("an album") << Step([](Fixture& f) {
      f.push(AlbumUpdated{Album{.id = QStringLiteral("album"), .name = QStringLiteral("Trip 2")}});
    }) << QStringList{QStringLiteral("albums")};
    QTest::newRow("an equal album") << Step([](Fixture& f) {
      f.push(AlbumUpdated{baseSnapshot().state.albums.at(0)});
    }) << QStringList{};
    // Guest events belong to no selection; they come out through the guest repository instead.
    QTest::newRow("a guest event") << Step([](Fixture& f) { f.push(GuestEnded{}); }) << QStringList{};
    QTest::newRow("a resync to a metered snapshot")
        << Step([](Fixture& f) {
             auto s = baseSnapshot();
             s.seq = 50;
             s.state.metered = true;
             // The new snapshot is scripted before the resync event, because the store asks for it
             // as soon as that event arrives. Only metered differs from the first snapshot, so
             // only metered notifies.
             f.engine->scriptSnapshot(s);
             f.push(ResyncNeeded{});
           })
        << QStringList{QStringLiteral("metered")};
    QTest::newRow("a resync to an equal snapshot")
        << Step([](Fixture& f) {
             auto s = baseSnapshot();
             // A higher sequence number alone is no change: the selections compare their values,
             // not the snapshot they came from.
             s.seq = 50;
             f.engine->scriptSnapshot(s);
             f.push(ResyncNeeded{});
           })
        << QStringList{};
  }
  void selectionsNotifyOnARealChangeOnly() {
    QFETCH(Step, step);
    QFETCH(QStringList, fired);
    Fixture f;
    // Checked before the spies are made, so that the ready signal of the first snapshot is not
    // counted in the row's result.
    QVERIFY(f.scope->ready());
    SelectionSpies spies(f.scope.get());
    step(f);
    QCOMPARE(spies.fired(), fired);
  }

  void selectionsReadTheNewState() {
    Fixture f;
    std::optional<Identity> seen;
    // Reads the scope from inside the signal handler, which shows that the new state is in place
    // before anyone is told.
    connect(f.scope.get(), &EngineScope::identityChanged, this, [&] { seen = f.scope->identity(); });
    f.push(IdentityChanged{registered(QStringLiteral("you"))});
    QVERIFY(seen == registered(QStringLiteral("you")));
    QCOMPARE(f.scope->property("identity").value<Identity>(), registered(QStringLiteral("you")));
    QCOMPARE(f.scope->saveDir(), QStringLiteral("/save"));
    // The model holds the whole list, so the album-only t2 is counted here although a conversation
    // leaves it out.
    QCOMPARE(f.scope->transfersModel()->rowCount(), 4);
  }

  void beforeTheFirstSnapshotTheEmptyStateShows() {
    // Nothing is scripted, so the store's request for a snapshot stays open until
    // answerSnapshot().
    Fixture f(std::nullopt);
    QVERIFY(!f.scope->ready());
    QCOMPARE(f.scope->identity(), Identity{});
    QCOMPARE(f.scope->identity().kind, IdentityKind::unregistered);
    QVERIFY(f.scope->transfers().isEmpty());
    QCOMPARE(f.scope->state(), EngineState::empty());
    SelectionSpies spies(f.scope.get());
    f.push(IdentityChanged{registered(QStringLiteral("held"))});  // held back while the snapshot loads
    QCOMPARE(spies.fired(), QStringList{});
    QCOMPARE(f.scope->identity(), Identity{});

    // The snapshot has number 10 and the held event 11, so the event is applied on top: the
    // identity becomes "held", not the snapshot's "me".
    f.engine->answerSnapshot(baseSnapshot());
    QVERIFY(f.scope->ready());
    QCOMPARE(f.scope->identity(), registered(QStringLiteral("held")));
    // Identity notifies once, though both the snapshot and the held event set it. Metered and the
    // link are absent because the snapshot leaves them at their defaults.
    QCOMPARE(spies.fired(), (QStringList{QStringLiteral("albums"), QStringLiteral("contacts"),
                                         QStringLiteral("identity"), QStringLiteral("ready"),
                                         QStringLiteral("transfers")}));
  }

  void aSnapshotOfTheEmptyStateIsReadyWithoutOtherChanges() {
    Fixture f(std::nullopt);
    SelectionSpies spies(f.scope.get());
    f.engine->answerSnapshot(fakes::snapshotOf(0));
    QVERIFY(f.scope->ready());
    // Ready is more than a comparison of states: it notifies even when the snapshot brings nothing
    // new.
    QCOMPARE(spies.fired(), QStringList{QStringLiteral("ready")});
  }

  void theConversationLeavesOutAlbumOnlyTransfersAndKeepsStateOrder() {
    Fixture f;
    auto* ana = f.scope->conversation(QStringLiteral("ana"));
    // Asking twice for one key gives the same object, so all its users share one selection.
    QCOMPARE(f.scope->conversation(QStringLiteral("ana")), ana);
    const auto ids = [&] {
      QStringList out;
      for (const auto& t : ana->transfers()) out.append(t.id);
      return out;
    };
    QCOMPARE(ids(), (QStringList{QStringLiteral("t1"), QStringLiteral("t4")}));
    QSignalSpy changed(ana, &ConversationSelection::transfersChanged);

    // Three updates that must stay silent for ana: progress in ben's t3, progress in her
    // album-only t2, and a new album-only t5.
    auto ben = transfer(QStringLiteral("t3"), QStringLiteral("ben"), 3);
    ben.bytesDone = 9;
    f.push(TransferUpdated{ben});
    auto albumOnly = transfer(QStringLiteral("t2"), QStringLiteral("ana"), 2, true);
    albumOnly.bytesDone = 9;
    f.push(TransferUpdated{albumOnly});
    f.push(TransferUpdated{transfer(QStringLiteral("t5"), QStringLiteral("ana"), 5, true)});
    QCOMPARE(changed.count(), 0);

    // Created at 3, so it lands between t1 (1) and t4 (4) and not at the end where it arrived.
    f.push(TransferUpdated{transfer(QStringLiteral("t6"), QStringLiteral("ana"), 3)});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(ids(), (QStringList{QStringLiteral("t1"), QStringLiteral("t6"), QStringLiteral("t4")}));
    f.push(TransferRemoved{QStringLiteral("t1")});
    QCOMPARE(changed.count(), 2);
    QCOMPARE(ids(), (QStringList{QStringLiteral("t6"), QStringLiteral("t4")}));
    // An unknown peer gives an empty selection, not a null pointer.
    QVERIFY(f.scope->conversation(QStringLiteral("nobody"))->transfers().isEmpty());
  }

  void oneTransferAndAlbumFilesNotifyOnTheirOwnChanges() {
    auto first = baseSnapshot();
    // Replaces t2 by one that has a file, so that the album has something to show.
    auto inAlbum = transfer(QStringLiteral("t2"), QStringLiteral("ana"), 2, true);
    inAlbum.files = {TransferFile{.name = QStringLiteral("a.jpg"), .size = 3}};
    first.state.transfers = {first.state.transfers.at(0), inAlbum, first.state.transfers.at(2),
                             first.state.transfers.at(3)};
    Fixture f(first);
    auto* t1 = f.scope->transfer(QStringLiteral("t1"));
    // A selection can be asked for before its transfer exists; it reports present() as false until
    // then.
    auto* missing = f.scope->transfer(QStringLiteral("t9"));
    auto* files = f.scope->albumFiles(QStringLiteral("album"));
    QCOMPARE(f.scope->transfer(QStringLiteral("t1")), t1);
    QCOMPARE(f.scope->albumFiles(QStringLiteral("album")), files);
    QCOMPARE(t1->transfer()->id, QStringLiteral("t1"));
    QVERIFY(!missing->present());
    QCOMPARE(files->files().size(), 1);
    QSignalSpy t1Changed(t1, &TransferSelection::transferChanged);
    QSignalSpy missingChanged(missing, &TransferSelection::transferChanged);
    QSignalSpy filesChanged(files, &AlbumFilesSelection::filesChanged);

    // t4 is neither the watched transfer nor in the album, so none of the three selections may
    // notify.
    auto other = transfer(QStringLiteral("t4"), QStringLiteral("ana"), 4);
    other.bytesDone = 1;
    f.push(TransferUpdated{other});
    QCOMPARE(t1Changed.count(), 0);
    QCOMPARE(missingChanged.count(), 0);
    QCOMPARE(filesChanged.count(), 0);

    auto t = transfer(QStringLiteral("t1"), QStringLiteral("ana"), 1);
    t.bytesDone = 2;
    f.push(TransferUpdated{t});
    QCOMPARE(t1Changed.count(), 1);
    QVERIFY(t1->transfer() == t);

    // Progress inside one file has to reach the album's list, although the number of files stays
    // the same.
    inAlbum.files[0].bytesDone = 2;
    f.push(TransferUpdated{inAlbum});
    QCOMPARE(filesChanged.count(), 1);
    QCOMPARE(files->files().at(0).file.bytesDone, 2);

    // The transfer the selection was waiting for appears: one notification, and the same object
    // now has a value.
    f.push(TransferUpdated{transfer(QStringLiteral("t9"), QStringLiteral("ben"), 9)});
    QCOMPARE(missingChanged.count(), 1);
    QVERIFY(missing->present());
  }

  void detailsFetchAgainOnlyWhenTheirTransferChanges() {
    Fixture f;
    QObject owner;
    // The caller names the parent, so the details live as long as their owner and not as long as
    // the scope.
    auto* details = f.scope->transferDetails(QStringLiteral("t1"), &owner);
    QCOMPARE(details->parent(), &owner);
    const QString call = QStringLiteral("transferDetails t1");
    // The first fetch starts with the creation, and the fake answers at once, so the data is there
    // without waiting.
    QCOMPARE(f.callsOf(call), 1);
    QVERIFY(!details->loading());
    QVERIFY(details->hasData());

    auto other = transfer(QStringLiteral("t4"), QStringLiteral("ana"), 4);
    other.bytesDone = 1;
    f.push(TransferUpdated{other});
    f.push(TransferUpdated{transfer(QStringLiteral("t1"), QStringLiteral("ana"), 1)});  // equal
    QCOMPARE(f.callsOf(call), 1);

    auto t = transfer(QStringLiteral("t1"), QStringLiteral("ana"), 1);
    for (int i = 1; i <= 3; ++i) {
      t.bytesDone = i;
      f.push(TransferUpdated{t});
      // One fetch for each real change: the calls go 2, 3, 4.
      QCOMPARE(f.callsOf(call), 1 + i);
    }

    // Each asker has its own; one going leaves the other following.
    auto* second = f.scope->transferDetails(QStringLiteral("t1"), nullptr);
    // The second asker does not share the first one's data but fetches its own, which makes 5.
    QCOMPARE(f.callsOf(call), 5);
    // With the first gone, the next change costs one fetch, giving 6; were it still following,
    // there would be 7.
    delete details;
    t.bytesDone = 10;
    f.push(TransferUpdated{t});
    QCOMPARE(f.callsOf(call), 6);
    // Created without a parent, so the test deletes it. After that nobody follows t1 and the count
    // stays at 6.
    delete second;
    t.bytesDone = 11;
    f.push(TransferUpdated{t});
    QCOMPARE(f.callsOf(call), 6);
  }

  void detailsShowAFailedFetchAndKeepTheirLastData() {
    Fixture f;
    QObject owner;
    auto* details = f.scope->transferDetails(QStringLiteral("t1"), &owner);
    QVERIFY(details->hasData());
    // Set after the first fetch has succeeded, so it hits the fetch that the next change starts.
    f.engine->failNext = EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("unknown transfer"));
    auto t = transfer(QStringLiteral("t1"), QStringLiteral("ana"), 1);
    t.bytesDone = 1;
    f.push(TransferUpdated{t});
    QVERIFY(details->hasError());
    QCOMPARE(details->engineError()->code(), EngineErrorCode::unknownTransfer);
    QCOMPARE(details->errorMessage(), QStringLiteral("unknown transfer"));
    // Error and data stand side by side: a view can show the failure and keep the last known
    // details.
    QVERIFY(details->hasData());
    t.bytesDone = 2;
    f.push(TransferUpdated{t});
    // The error lasts until the next fetch that succeeds, here the one started by the second
    // change.
    QVERIFY(!details->hasError());
  }

  void detailsOutliveTheirScope() {
    // Declared outside the block, so the owner and its details remain when the fixture and its
    // scope are destroyed.
    QObject owner;
    TransferDetailsValue* details = nullptr;
    {
      Fixture f;
      details = f.scope->transferDetails(QStringLiteral("t1"), &owner);
    }
    QVERIFY(details->hasData());
  }

  void sendTellsTheObserverTheNewIdAndThePaths() {
    auto observer = std::make_shared<RecordingObserver>();
    Fixture f(baseSnapshot(), observer);
    auto& repo = *f.scope->transfersRepository();
    const QStringList paths{QStringLiteral("/a"), QStringLiteral("/b")};
    // The engine's log keeps only the peer, the paths and the album, so the check below says
    // nothing about the last two arguments.
    const auto id = wait(repo.send(QStringLiteral("ana"), paths, QStringLiteral("album"),
                                   {std::nullopt, QStringLiteral("b2")}, QStringLiteral("hi")));
    QCOMPARE(f.engine->calls, QStringList{QStringLiteral("send ana /a,/b album")});
    // The observer gets the id the engine returned, so it can only be told after the send has
    // succeeded.
    QCOMPARE(observer->told, QStringList{QStringLiteral("sent %1 /a,/b").arg(id)});

    const auto again = wait(repo.sendAgain(id));
    QVERIFY(again != id);
    // Gets both ids, so that an observer can carry what it recorded for the old transfer over to
    // the new one.
    QCOMPARE(observer->told.last(), QStringLiteral("sentAgain %1 %2").arg(id, again));

    f.engine->failNext = EngineError(EngineErrorCode::noFiles, QStringLiteral("no files"));
    QVERIFY_THROWS_EXCEPTION(EngineError, wait(repo.send(QStringLiteral("ana"), paths, {}, {}, {})));
    f.engine->failNext = EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("unknown transfer"));
    QVERIFY_THROWS_EXCEPTION(EngineError, wait(repo.sendAgain(id)));
    // Still the two entries from before: a failed send or resend throws to the caller and tells
    // the observer nothing.
    QCOMPARE(observer->told.size(), 2);
  }

  void sendWithoutAnObserverOnlySends() {
    // The fixture's observer is null by default, and both operations must work without one.
    Fixture f;
    const auto id = wait(f.scope->transfersRepository()->send(QStringLiteral("ana"), {QStringLiteral("/a")},
                                                               std::nullopt, {std::nullopt}, std::nullopt));
    QVERIFY(!id.isEmpty());
    QVERIFY(!wait(f.scope->transfersRepository()->sendAgain(id)).isEmpty());
    QCOMPARE(f.engine->calls.size(), 2);
  }

  void repositoriesReachTheirOperations() {
    Fixture f;
    const QString ana = QStringLiteral("ana");
    wait(f.scope->transfersRepository()->pause(QStringLiteral("t1")));
    // The count comes back from the engine: two ids were given and two were deleted.
    QCOMPARE(wait(f.scope->transfersRepository()->deleteHistory({QStringLiteral("t1"), QStringLiteral("t3")})), 2u);
    wait(f.scope->contactsRepository()->setMyDevice(ana, true));
    // Named differently on the two sides: the repository's reset() is the engine's wipeIdentity.
    wait(f.scope->identityRepository()->reset());
    wait(f.scope->albumsRepository()->setMembers(QStringLiteral("album"), {ana}));
    wait(f.scope->albumsRepository()->setPinned(QStringLiteral("album"), true));
    wait(f.scope->guestRepository()->decline(QStringLiteral("b1")));
    // Compares the whole log in order, so an extra or a swapped call fails as well as a missing
    // one.
    QCOMPARE(f.engine->calls, (QStringList{QStringLiteral("pause t1"), QStringLiteral("deleteHistory t1,t3"),
                                           QStringLiteral("setMyDevice ana true"), QStringLiteral("wipeIdentity"),
                                           QStringLiteral("setAlbumMembers album ana"),
                                           QStringLiteral("setAlbumPinned album true"),
                                           QStringLiteral("guestDecline b1")}));
    // An engine error passes through the repository unchanged and reaches whoever awaits the task.
    f.engine->failNext = EngineError(EngineErrorCode::notAContact, QStringLiteral("not a contact"));
    QVERIFY_THROWS_EXCEPTION(EngineError, wait(f.scope->contactsRepository()->remove(ana)));
  }

  void guestEventsComeThroughTheRepository() {
    Fixture f;
    QList<GuestEvent> seen;
    connect(f.scope->guestRepository(), &GuestRepository::events, this,
            [&](const GuestEvent& e) { seen.append(e); });
    const GuestOffer offer{.batchId = QStringLiteral("b1"), .name = QStringLiteral("Firefox")};
    f.push(GuestWaiting{offer});
    f.push(GuestGone{QStringLiteral("b1")});
    // Not a guest event, so it must not appear in the list although it came through the same
    // engine stream.
    f.push(IdentityChanged{registered(QStringLiteral("other"))});
    QCOMPARE(seen, (QList<GuestEvent>{GuestWaiting{offer}, GuestGone{QStringLiteral("b1")}}));
  }

  void disposingStopsTheStoreAndFreezesTheSelections() {
    Fixture f;
    QCOMPARE(f.engine->openSubscriptions(), 1);
    // Made before the dispose, so the test also shows that disposing itself notifies nobody.
    SelectionSpies spies(f.scope.get());
    f.scope->dispose();
    QVERIFY(f.scope->store()->isDisposed());
    QCOMPARE(f.engine->openSubscriptions(), 0);
    // Comes after the subscription was closed, so the event reaches no one and the identity stays
    // the last one known, "me".
    f.push(IdentityChanged{registered(QStringLiteral("late"))});
    QCOMPARE(spies.fired(), QStringList{});
    QCOMPARE(f.scope->identity(), registered(QStringLiteral("me")));
  }
};

// Needs no display: the scope, its selections and its model are tested without any GUI class.
QTEST_GUILESS_MAIN(EngineScopeTest)
#include "engine_scope_test.moc"
