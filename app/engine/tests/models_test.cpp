// The UI models: value equality and hashes over every field, the rules they carry
// (canUseApp, the contact lists, the guest link's text), the engine state's copies and
// the constant properties QML reads.
#include <QMetaProperty>
#include <QTest>

#include <functional>
#include <vector>

#include "app/engine/engine_state.hpp"
#include "app/engine/models.hpp"

using namespace kivo::ui;
using namespace std::chrono_literals;

namespace models_test {

// Checks the UI's model types as plain values: equality, hashes, derived answers, text output, and
// what QML sees of them. file() and transfer() build fully populated samples, and at() turns
// milliseconds into the instants they use. checkSensitivity takes such a sample and a list of
// named single changes, and demands that each one shows in both operator== and qHash. The
// remaining slots test rules directly, with small values built on the spot. The last ones go
// through the enum names and the Qt meta-objects instead of the C++ members.
QDateTime at(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

// The values need only differ from the defaults, not make sense together: this file is held, has a
// failure and also a saved path.
TransferFile file() {
  return TransferFile{.index = 1,
                      .name = QStringLiteral("a.jpg"),
                      .size = 10,
                      .phase = TransferPhase::held,
                      .heldHoursLeft = 3,
                      .failureCode = QStringLiteral("busy"),
                      .failureText = QStringLiteral("busy now"),
                      .bytesDone = 4,
                      .savedPath = QStringLiteral("/save/a.jpg")};
}

// Every field set away from its default, so that each change below is a real one.
Transfer transfer() {
  // Both files are equal, so swapping them alone would be no change. The order row therefore first
  // gives the second one index 2, which turns the indexes 1, 1 into 2, 1.
  return Transfer{.id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"),
                  .peer = QStringLiteral("alice"),
                  .direction = TransferDirection::incoming,
                  .status = TransferStatus{.phase = TransferPhase::paused,
                                           .pauseKind = PauseKind::user,
                                           .failureCode = QStringLiteral("busy"),
                                           .failureText = QStringLiteral("busy now"),
                                           .byPeer = true,
                                           .heldHoursLeft = 2,
                                           .waitingForWifi = true,
                                           .contactProblem = true},
                  .files = {file(), file()},
                  .note = QStringLiteral("hi"),
                  .route = TransferRoute::relayed,
                  .bytesDone = 8,
                  .bytesTotal = 20,
                  .created = at(1000),
                  .updated = at(2000),
                  .finished = at(3000),
                  .live = true,
                  .canSendAgain = true,
                  .fromGuest = true,
                  .albumId = QStringLiteral("album"),
                  .albumOnly = true};
}

// A label for the failure message and a function that edits the value in place.
template <class T>
using Change = std::pair<const char*, std::function<void(T&)>>;

// Each change makes the value unequal to the base and changes its hash; a copy stays
// equal with the same hash.
template <class T>
void checkSensitivity(const T& base, const std::vector<Change<T>>& changes) {
  // The unchanged copy comes first: without it, an operator== that is always false or a hash that
  // varies between equal values would pass every change below.
  const T copy = base;
  QVERIFY(copy == base);
  QCOMPARE(qHash(copy), qHash(base));
  for (const auto& [name, change] : changes) {
    // A fresh copy for each change, so that changes do not add up and a failure points to one
    // field.
    T changed = base;
    change(changed);
    // QFAIL returns from this helper, not from the slot that called it. The failure is recorded,
    // the remaining changes of this call are skipped, and the slot goes on with its next
    // statement.
    if (changed == base) QFAIL(qPrintable(QStringLiteral("equal after changing %1").arg(QLatin1String(name))));
    // Unequal values may share a hash in general. These chosen pairs must not, because that is how
    // a field left out of qHash shows up.
    if (qHash(changed) == qHash(base))
      QFAIL(qPrintable(QStringLiteral("same hash after changing %1").arg(QLatin1String(name))));
  }
}

}  // namespace models_test

using namespace models_test;

// The slots share no members, so each can run alone and in any order.
class ModelsTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The list is kept by hand: a new field of Transfer needs a non-default value in transfer() and
  // a row here.
  void transferEqualityCoversEveryField() {
    // Many changes are as small as the type allows: one letter's case in the note, one byte in the
    // counters, one millisecond in created (1000 to 1001). A comparison that folds case or rounds
    // to seconds would fail.
    checkSensitivity<Transfer>(
        transfer(),
        {
            {"id", [](Transfer& t) { t.id = QStringLiteral("BAAAAAAAAAAAAAAAAAAAAA"); }},
            {"peer", [](Transfer& t) { t.peer = std::nullopt; }},
            {"direction", [](Transfer& t) { t.direction = TransferDirection::outgoing; }},
            {"status", [](Transfer& t) { t.status.phase = TransferPhase::held; }},
            {"files (one element)", [](Transfer& t) { t.files[1].bytesDone = 5; }},
            {"files (order)", [](Transfer& t) { t.files[1].index = 2; std::swap(t.files[0], t.files[1]); }},
            {"files (length)", [](Transfer& t) { t.files.removeLast(); }},
            {"note", [](Transfer& t) { t.note = QStringLiteral("Hi"); }},
            {"route", [](Transfer& t) { t.route = TransferRoute::held; }},
            {"bytesDone", [](Transfer& t) { t.bytesDone = 9; }},
            {"bytesTotal", [](Transfer& t) { t.bytesTotal = 21; }},
            {"created", [](Transfer& t) { t.created = at(1001); }},
            {"updated", [](Transfer& t) { t.updated = at(2001); }},
            {"finished", [](Transfer& t) { t.finished = std::nullopt; }},
            {"live", [](Transfer& t) { t.live = false; }},
            {"canSendAgain", [](Transfer& t) { t.canSendAgain = false; }},
            {"fromGuest", [](Transfer& t) { t.fromGuest = false; }},
            {"albumId", [](Transfer& t) { t.albumId = std::nullopt; }},
            {"albumOnly", [](Transfer& t) { t.albumOnly = false; }},
        });
  }

  // The Transfer test changes one field of the status and one of a file; here the nested types are
  // covered field by field.
  void statusAndFileEqualityCoverEveryField() {
    checkSensitivity<TransferStatus>(
        transfer().status,
        {
            {"phase", [](TransferStatus& s) { s.phase = TransferPhase::sending; }},
            {"pauseKind", [](TransferStatus& s) { s.pauseKind = PauseKind::waitingForWifi; }},
            {"failureCode", [](TransferStatus& s) { s.failureCode = std::nullopt; }},
            {"failureText", [](TransferStatus& s) { s.failureText = QStringLiteral("other"); }},
            {"byPeer", [](TransferStatus& s) { s.byPeer = false; }},
            {"heldHoursLeft", [](TransferStatus& s) { s.heldHoursLeft = std::nullopt; }},
            {"waitingForWifi", [](TransferStatus& s) { s.waitingForWifi = false; }},
            {"contactProblem", [](TransferStatus& s) { s.contactProblem = false; }},
        });
    // heldHoursLeft goes from 3 to 0 and stays set, so comparing only whether a value is present
    // would not be enough.
    checkSensitivity<TransferFile>(
        file(),
        {
            {"index", [](TransferFile& f) { f.index = 2; }},
            {"name", [](TransferFile& f) { f.name = QStringLiteral("A.jpg"); }},
            {"size", [](TransferFile& f) { f.size = 11; }},
            {"phase", [](TransferFile& f) { f.phase = TransferPhase::saved; }},
            {"heldHoursLeft", [](TransferFile& f) { f.heldHoursLeft = 0; }},
            {"failureCode", [](TransferFile& f) { f.failureCode = std::nullopt; }},
            {"failureText", [](TransferFile& f) { f.failureText = std::nullopt; }},
            {"bytesDone", [](TransferFile& f) { f.bytesDone = 5; }},
            {"savedPath", [](TransferFile& f) { f.savedPath = std::nullopt; }},
        });
  }

  void linkIdentityAndDetailsEqualityCoverEveryField() {
    // The last change keeps the error's code and alters only "disk" to "Disk", so the message has
    // to take part in equality and hash as well.
    checkSensitivity<LinkInfo>(
        LinkInfo{.connection = LinkConnection::online,
                 .relay = RelayConnection::refused,
                 .relayDetail = QStringLiteral("full"),
                 .engineRunning = true,
                 .error = EngineError(EngineErrorCode::storage, QStringLiteral("disk"))},
        {
            {"connection", [](LinkInfo& l) { l.connection = LinkConnection::offline; }},
            {"relay", [](LinkInfo& l) { l.relay = RelayConnection::connected; }},
            {"relayDetail", [](LinkInfo& l) { l.relayDetail = std::nullopt; }},
            {"engineRunning", [](LinkInfo& l) { l.engineRunning = false; }},
            {"error", [](LinkInfo& l) { l.error = EngineError(EngineErrorCode::storage, QStringLiteral("Disk")); }},
        });
    // The pendingRecovery change reaches through the optional, which is valid only because the
    // base sets it. Just the deadline moves, by one millisecond.
    checkSensitivity<Identity>(
        Identity{.kind = IdentityKind::registered,
                 .username = QStringLiteral("bob"),
                 .accountStatus = AccountStatus::approved,
                 .pendingRecovery = PendingRecovery{QStringLiteral("bob"), at(5000)}},
        {
            {"kind", [](Identity& i) { i.kind = IdentityKind::keyInvalidated; }},
            {"username", [](Identity& i) { i.username = std::nullopt; }},
            {"accountStatus", [](Identity& i) { i.accountStatus = AccountStatus::unknown; }},
            {"pendingRecovery", [](Identity& i) { i.pendingRecovery->deadline = at(5001); }},
        });
    // Durations move by one unit of their own: 30 s to 31 s, 250 ms to 251 ms. serverBytesDone
    // drops from 1 to 0, which must still count as a different value. The speeds 1.5 and 2.5 are
    // exact in binary, so no rounding blurs the comparison.
    checkSensitivity<TransferDetails>(
        TransferDetails{.speed = 1.5,
                        .timeLeft = 30s,
                        .route = TransferRoute::direct,
                        .bytesBeforeCompression = 100,
                        .bytesAfterCompression = 60,
                        .serverBytesDone = 1,
                        .serverBytesTotal = 2,
                        .heldUntil = at(9000),
                        .partsDone = 3,
                        .partsTotal = 4,
                        .movingTime = 250ms},
        {
            {"speed", [](TransferDetails& d) { d.speed = 2.5; }},
            {"timeLeft", [](TransferDetails& d) { d.timeLeft = 31s; }},
            {"route", [](TransferDetails& d) { d.route = TransferRoute::relayed; }},
            {"bytesBeforeCompression", [](TransferDetails& d) { d.bytesBeforeCompression = std::nullopt; }},
            {"bytesAfterCompression", [](TransferDetails& d) { d.bytesAfterCompression = 61; }},
            {"serverBytesDone", [](TransferDetails& d) { d.serverBytesDone = 0; }},
            {"serverBytesTotal", [](TransferDetails& d) { d.serverBytesTotal = std::nullopt; }},
            {"heldUntil", [](TransferDetails& d) { d.heldUntil = std::nullopt; }},
            {"partsDone", [](TransferDetails& d) { d.partsDone = 4; }},
            {"partsTotal", [](TransferDetails& d) { d.partsTotal = 5; }},
            {"movingTime", [](TransferDetails& d) { d.movingTime = 251ms; }},
        });
  }

  void listModelsCompareElementByElement() {
    // Two different members are the least that makes a swap visible.
    const Album album{.id = QStringLiteral("a1"),
                      .name = QStringLiteral("Trip"),
                      .owner = QStringLiteral("alice"),
                      .members = {QStringLiteral("alice"), QStringLiteral("bob")},
                      .pinned = true,
                      .created = at(1)};
    // Members are a list, not a set: alice, bob and bob, alice are different albums, even though
    // the same people belong to both.
    checkSensitivity<Album>(album, {
                                       {"members (order)", [](Album& a) { a.members.swapItemsAt(0, 1); }},
                                       {"members (length)", [](Album& a) { a.members.removeLast(); }},
                                       {"pinned", [](Album& a) { a.pinned = false; }},
                                   });
    const GuestOffer offer{.batchId = QStringLiteral("b1"),
                           .name = QStringLiteral("Firefox"),
                           .address = QStringLiteral("10.0.0.2"),
                           .files = {GuestFile{QStringLiteral("x"), 1}, GuestFile{QStringLiteral("y"), 2}},
                           .totalBytes = 3};
    // Changing the first file's size from 1 to 7 leaves totalBytes at 3, so the difference is
    // found only by comparing the files themselves.
    checkSensitivity<GuestOffer>(offer, {
                                            {"file name", [](GuestOffer& o) { o.files[1].name = QStringLiteral("z"); }},
                                            {"file size", [](GuestOffer& o) { o.files[0].size = 7; }},
                                            {"address", [](GuestOffer& o) { o.address = QStringLiteral("10.0.0.3"); }},
                                        });
    const ContactsState contacts{
        .contacts = {Contact{QStringLiteral("alice"), true, false, ContactStatus::connected, at(1)}},
        .waiting = {WaitingContact{QStringLiteral("carol"), at(2)}}};
    // One change edits an element in place and the other empties the second list, so neither list
    // can stand in for the other.
    checkSensitivity<ContactsState>(
        contacts, {
                      {"contact", [](ContactsState& c) { c.contacts[0].status = ContactStatus::keyChanged; }},
                      {"waiting", [](ContactsState& c) { c.waiting.clear(); }},
                  });
  }

  // Runs all 3 x 5 pairs of kind and status; exactly two of them may use the app.
  void canUseAppOnlyForRegisteredAndApprovedOrUnknown() {
    const IdentityKind kinds[] = {IdentityKind::unregistered, IdentityKind::registered, IdentityKind::keyInvalidated};
    const AccountStatus statuses[] = {AccountStatus::unknown, AccountStatus::pending, AccountStatus::approved,
                                      AccountStatus::rejected, AccountStatus::disabled};
    for (const auto kind : kinds) {
      for (const auto status : statuses) {
        const Identity id{.kind = kind, .username = QStringLiteral("bob"), .accountStatus = status};
        // An unknown status counts as usable for a registered device; pending, rejected and
        // disabled do not. The other two kinds are refused whatever the status.
        const bool expected = kind == IdentityKind::registered &&
                              (status == AccountStatus::approved || status == AccountStatus::unknown);
        // A plain comparison would report only true against false; this message names the kind and
        // status that failed.
        if (id.canUseApp() != expected)
          QFAIL(qPrintable(QStringLiteral("%1 %2").arg(enumName(kind), enumName(status))));
      }
    }
  }

  void contactListsKeepOrderAndMatchExactly() {
    const auto c = [](const char* name, bool mine) {
      return Contact{.username = QString::fromLatin1(name), .myDevice = mine, .since = at(1)};
    };
    // People and own devices alternate and the names are out of alphabetical order, so a sorted
    // result would differ: people() must give zed, amy and not amy, zed.
    ContactsState s{.contacts = {c("zed", false), c("laptop", true), c("amy", false), c("phone", true)}};
    QCOMPARE(s.people(), (QList<Contact>{c("zed", false), c("amy", false)}));
    QCOMPARE(s.myDevices(), (QList<Contact>{c("laptop", true), c("phone", true)}));
    QCOMPARE(s.byUsername(QStringLiteral("amy")), std::optional(c("amy", false)));
    // The lookup does not fold case, so Amy is not found although amy is there.
    QCOMPARE(s.byUsername(QStringLiteral("Amy")), std::nullopt);
    // A second amy that differs in online, myDevice's default and a missing since: the lookup must
    // still return the earlier entry.
    s.contacts.append(Contact{.username = QStringLiteral("amy"), .online = true});
    QCOMPARE(s.byUsername(QStringLiteral("amy")), std::optional(c("amy", false)));  // the first one
  }

  void guestLinkTextHidesTheAddress() {
    const GuestLink link{QStringLiteral("http://192.168.1.5:8080/g#secretkey"), 300s};
    // Only the 300 seconds may show; host, path and the part after # are all replaced.
    QCOMPARE(link.toString(), QStringLiteral("GuestLink(<hidden>, 300s)"));
    QString logged;
    // The temporary QDebug is destroyed at the end of this statement, so the string is complete
    // when the next one reads it.
    QDebug(&logged) << link;
    QVERIFY2(!logged.contains(QStringLiteral("secretkey")) && !logged.contains(QStringLiteral("192.168")),
             qPrintable(logged));
    QVERIFY(logged.contains(QStringLiteral("<hidden>")));
    // Hiding is for text output only: two links that print the same are still unequal when their
    // addresses differ.
    QVERIFY(!(link == GuestLink{QStringLiteral("http://192.168.1.5:8080/g#otherkey"), 300s}));
  }

  void emptyStateAndCopies() {
    const EngineState empty = EngineState::empty();
    QCOMPARE(empty.identity.kind, IdentityKind::unregistered);
    QCOMPARE(empty.identity.username, std::nullopt);
    QCOMPARE(empty.identity.accountStatus, AccountStatus::unknown);
    QCOMPARE(empty.identity.pendingRecovery, std::nullopt);
    // A full value is compared, so a default that changes in any field of LinkInfo is noticed
    // here.
    QCOMPARE(empty.link, (LinkInfo{LinkConnection::notStarted, RelayConnection::unknown, std::nullopt, false,
                                   std::nullopt}));
    QVERIFY(empty.contacts.contacts.isEmpty() && empty.contacts.waiting.isEmpty());
    QVERIFY(empty.transfers.isEmpty() && empty.albums.isEmpty());
    QVERIFY(!empty.metered);

    // metered is set to true, away from its default, so that the copies below show whether it was
    // carried over or reset.
    EngineState metered = empty;
    metered.metered = true;
    const Identity bob{.kind = IdentityKind::registered, .username = QStringLiteral("bob")};
    // Only the named field is replaced: identity becomes bob, while metered stays true and the
    // link stays as it was.
    const EngineState a = metered.copyWith({.identity = bob});
    QCOMPARE(a.identity, bob);
    QVERIFY(a.metered);
    QCOMPARE(a.link, empty.link);

    // A second copy on top of the first: bob came from the earlier step and must survive a change
    // of the transfers.
    const EngineState b = a.copyWith({.transfers = QList<Transfer>{transfer()}});
    QCOMPARE(b.identity, bob);
    QVERIFY(b.metered);
    QCOMPARE(b.transfers.size(), 1);
    QVERIFY(!(b == a));
    // Both sides build their own list and transfer, so equality and hash must rest on contents,
    // not on shared data.
    QVERIFY(b == a.copyWith({.transfers = QList<Transfer>{transfer()}}));
    QCOMPARE(qHash(b), qHash(a.copyWith({.transfers = QList<Transfer>{transfer()}})));
    QCOMPARE(b.transfer(transfer().id), std::optional(transfer()));
    // An unknown id gives no value rather than a default Transfer.
    QCOMPARE(b.transfer(QStringLiteral("missing")), std::nullopt);

    // An event is equal only if both parts are: the next checks change seq from 7 to 8, then keep
    // 7 and the same id but switch the kind to TransferRemoved.
    const EngineEvent e1{7, TransferUpdated{transfer()}};
    QVERIFY(e1 == (EngineEvent{7, TransferUpdated{transfer()}}));
    QVERIFY(!(e1 == EngineEvent{8, TransferUpdated{transfer()}}));
    QVERIFY(!(e1 == EngineEvent{7, TransferRemoved{transfer().id}}));
  }

  // Checks both directions, value to name and name to value. A name must match in case too:
  // "Refused" gives nothing.
  void enumNamesMatchExactly() {
    QCOMPARE(enumName(PauseKind::waitingForWifi), QStringLiteral("waitingForWifi"));
    QCOMPARE(enumNamed<RelayConnection>("refused"), std::optional(RelayConnection::refused));
    QCOMPARE(enumNamed<RelayConnection>("Refused"), std::nullopt);
    QCOMPARE(enumNamed<InviteProblem>("notFound"), std::optional(InviteProblem::notFound));
  }

  // QML reads these; none of their properties can be written.
  void gadgetPropertiesAreReadOnly() {
    // A model newly exposed to QML has to be added to this list to be checked.
    const QMetaObject* metas[] = {&Transfer::staticMetaObject, &TransferStatus::staticMetaObject,
                                  &TransferFile::staticMetaObject, &Contact::staticMetaObject,
                                  &Identity::staticMetaObject,     &Album::staticMetaObject,
                                  &Invite::staticMetaObject,       &GuestOffer::staticMetaObject,
                                  &LinkInfo::staticMetaObject};
    for (const auto* meta : metas) {
      // Without this, a type with no properties would pass, since the loop below would have
      // nothing to look at.
      QVERIFY(meta->propertyCount() > 0);
      for (int i = 0; i < meta->propertyCount(); ++i) {
        const auto p = meta->property(i);
        if (!p.isReadable() || p.isWritable())
          QFAIL(qPrintable(QStringLiteral("%1.%2").arg(QLatin1String(meta->className()), QLatin1String(p.name()))));
      }
    }
    const Transfer t = transfer();
    const auto meta = Transfer::staticMetaObject;
    // Reads by name through the meta-object, as QML does. A missing name gives index -1 and an
    // invalid property, whose empty text would not equal the id.
    QCOMPARE(meta.property(meta.indexOfProperty("id")).readOnGadget(&t).toString(), t.id);
    // Registered but still pending, so the derived canUseApp property has to read as false.
    const Identity id{.kind = IdentityKind::registered, .accountStatus = AccountStatus::pending};
    const auto imeta = Identity::staticMetaObject;
    QCOMPARE(imeta.property(imeta.indexOfProperty("canUseApp")).readOnGadget(&id).toBool(), false);
    // With no web link, shownLink falls back to the app link; the next check sets both, and the
    // web link wins.
    const Invite inv{.identifier = QStringLiteral("i"), .webLink = std::nullopt, .appLink = QStringLiteral("kivo://i/x")};
    QCOMPARE(inv.shownLink(), QStringLiteral("kivo://i/x"));
    QCOMPARE((Invite{.webLink = QStringLiteral("https://k/i/x"), .appLink = QStringLiteral("kivo://i/x")}.shownLink()),
             QStringLiteral("https://k/i/x"));
  }
};

// Runs the slots under a QCoreApplication, without a GUI. The moc include must follow because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ModelsTest)
#include "models_test.moc"
