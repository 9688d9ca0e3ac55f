// The conversation's rules without a window: the day pills' texts at month and year
// boundaries, the reachability and header table, the timeline's entries from transfers
// and the model's row signals, the bubbles' actions, the metered threshold and the send
// queued for Wi-Fi.
#include <QSignalSpy>
#include <QTest>

#include "app/screens/conversation/conversation_rules.hpp"
#include "app/screens/conversation/conversation_view.hpp"

using namespace kivo::ui;
using namespace kivo::ui::conversation;

namespace {

// The labels the tests expect are literal English, so each rule that makes text is handed this
// table rather than one picked by the machine's locale.
const AppLocalizationsEn table;

// Builds a live transfer from ana whose files share its phase. File i gets index i, the name
// f<i>.txt and 10 bytes, so the expected entry keys follow from the id and count: id b with 3
// files gives b/0, b/1 and b/2. Direction, route and guest flag keep their defaults, and a test
// that depends on one sets it afterwards.
Transfer transfer(const QString& id, QDateTime created, int files = 1, TransferPhase phase = TransferPhase::saved) {
  Transfer t;
  t.id = id;
  t.peer = QStringLiteral("ana");
  t.status.phase = phase;
  for (int i = 0; i < files; ++i) t.files.append(TransferFile{quint32(i), QStringLiteral("f%1.txt").arg(i), 10, phase});
  t.created = created;
  t.live = true;
  return t;
}

// Local time, noon unless an hour is given, because the timeline groups by local day.
QDateTime local(int y, int m, int d, int h = 12) { return QDateTime(QDate(y, m, d), QTime(h, 0)); }

}  // namespace

// Qt Test runs the private slots and feeds each one from the _data slot of the same name, once per
// row. Each test builds its own values, so none depends on another having run.
class ConversationRules : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Today and Yesterday are tried before any date text. Otherwise the year appears when it differs
  // from today's year, however near the day is: 30 Dec 2025 seen on 1 Jan 2026 is two days back
  // and still carries 2025, while 5 Mar 2026 seen in late December does not.
  void dayPills_data() {
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("label");
    QTest::newRow("today") << QDate(2026, 12, 29) << QDate(2026, 12, 29) << "Today";
    QTest::newRow("yesterday") << QDate(2026, 12, 28) << QDate(2026, 12, 29) << "Yesterday";
    // 2026 is not a leap year, so 28 February is the day just before 1 March. Subtracting
    // day-of-month numbers would miss it.
    QTest::newRow("yesterday across a month") << QDate(2026, 2, 28) << QDate(2026, 3, 1) << "Yesterday";
    QTest::newRow("yesterday across a year") << QDate(2025, 12, 31) << QDate(2026, 1, 1) << "Yesterday";
    QTest::newRow("two days back") << QDate(2026, 12, 27) << QDate(2026, 12, 29) << "Sun 27 Dec";
    QTest::newRow("this year") << QDate(2026, 3, 5) << QDate(2026, 12, 29) << "Thu 5 Mar";
    QTest::newRow("last year") << QDate(2025, 12, 30) << QDate(2026, 1, 1) << "Tue 30 Dec 2025";
    // Same day and month as today but another year, so a comparison without the year would wrongly
    // give Today.
    QTest::newRow("a year old") << QDate(2025, 12, 29) << QDate(2026, 12, 29) << "Mon 29 Dec 2025";
    // A day ahead of today has no word of its own and gets the plain date.
    QTest::newRow("tomorrow") << QDate(2026, 12, 30) << QDate(2026, 12, 29) << "Wed 30 Dec";
  }
  void dayPills() {
    QFETCH(QDate, day);
    QFETCH(QDate, today);
    QFETCH(QString, label);
    QCOMPARE(dayLabel(day, today, table), label);
  }

  // The first six columns are input and the rest are expected. For a contact, a down server link
  // decides the status first, then whether the contact is online, and then the route of the
  // transfers. Connected and keyChanged come from the contact's status instead, which is why they
  // can disagree with the dot.
  void reachabilityAndHeader_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("contact");  // -1 none, else a ContactStatus
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("linkOffline");
    QTest::addColumn<int>("route");     // of the newest transfer
    QTest::addColumn<bool>("finished");  // the newest transfer is finished
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("keyChanged");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("dot");
    const int relayed = int(TransferRoute::relayed), direct = int(TransferRoute::direct);
    const int on = int(HeaderDot::online), relay = int(HeaderDot::relayed), off = int(HeaderDot::offline);
    const int connected = int(ContactStatus::connected);
    QTest::newRow("no contact") << "ana" << -1 << false << false << direct << false << false << false << "@ana"
                                << "Offline" << off;
    // Not connected, yet shown as Direct: the header line follows presence and route, not the
    // contact's status.
    QTest::newRow("removed") << "ana" << int(ContactStatus::removed) << true << false << direct << false << false
                             << false << "@ana" << "Direct" << on;
    QTest::newRow("key changed") << "ana" << int(ContactStatus::keyChanged) << false << false << direct << false
                                 << false << true << "@ana" << "Offline" << off;
    QTest::newRow("offline contact") << "ana" << connected << false << false << direct << false << true << false
                                     << "@ana" << "Offline" << off;
    // A down server link is said as such: the person may well be reachable directly.
    QTest::newRow("link offline, contact online") << "ana" << connected << true << true << relayed << false << true
                                                  << false << "@ana" << "No server connection" << off;
    QTest::newRow("link offline, contact offline") << "ana" << connected << false << true << direct << false << true
                                                   << false << "@ana" << "No server connection" << off;
    QTest::newRow("relayed") << "ana" << connected << true << false << relayed << false << true << false << "@ana"
                             << "Relayed" << relay;
    // Differs from the row above only in the newest transfer being delivered. Its relayed route
    // then stops counting and the older transfer, still sending over a direct route, decides.
    QTest::newRow("relayed, finished") << "ana" << connected << true << false << relayed << true << true << false
                                       << "@ana" << "Direct" << on;
    QTest::newRow("direct") << "ana" << connected << true << false << direct << false << true << false << "@ana"
                            << "Direct" << on;
    // Held is not relayed, so an online contact still reads Direct.
    QTest::newRow("held") << "ana" << connected << true << false << int(TransferRoute::held) << false << true << false
                          << "@ana" << "Direct" << on;
    // A guest has no contact and no presence, so neither may pull the header down to Offline. The
    // title is also a word rather than the peer with an @.
    QTest::newRow("guest") << "#guest" << -1 << false << false << direct << false << false << false << "Guest"
                           << QStringLiteral("Not verified \u00b7 Direct") << on;
  }
  void reachabilityAndHeader() {
    QFETCH(QString, peer);
    QFETCH(int, contact);
    QFETCH(bool, online);
    QFETCH(bool, linkOffline);
    QFETCH(int, route);
    QFETCH(bool, finished);
    // Stays empty for -1, which is how a peer without a contact reaches reachabilityOf.
    std::optional<Contact> c;
    if (contact >= 0) c = Contact{peer, online, false, ContactStatus(contact), {}};
    LinkInfo link;
    link.connection = linkOffline ? LinkConnection::offline : LinkConnection::online;
    // An older live relayed transfer and the newest one with the row's route.
    Transfer older = transfer(QStringLiteral("a"), local(2026, 12, 1), 1, TransferPhase::sending);
    // Direct, so the relayed row also proves that the newer transfer wins, and the finished row
    // has a live route to fall back to.
    older.route = TransferRoute::direct;
    Transfer newest = transfer(QStringLiteral("b"), local(2026, 12, 2), 1,
                               finished ? TransferPhase::delivered : TransferPhase::sending);
    newest.route = TransferRoute(route);
    const Reachability reach = reachabilityOf(c, link, {older, newest});
    // QTEST compares with the named column of the current row, so the expected columns need no
    // QFETCH.
    QTEST(reach.connected, "connected");
    QTEST(reach.keyChanged, "keyChanged");
    const Header header = headerOf(peer, reach, table);
    QTEST(header.title, "title");
    QTEST(header.status, "status");
    QTEST(int(header.dot), "dot");
  }

  // The two newer transfers are both direct and drop out for different reasons: one is still
  // sending but no longer live, the other is live but failed. Taking simply the newest would give
  // direct instead of relayed. With no candidate left the answer is unknown.
  void liveRouteSkipsFinishedAndGone() {
    Transfer relayed = transfer(QStringLiteral("a"), local(2026, 12, 1), 1, TransferPhase::sending);
    relayed.route = TransferRoute::relayed;
    Transfer gone = transfer(QStringLiteral("b"), local(2026, 12, 2), 1, TransferPhase::sending);
    gone.live = false;
    gone.route = TransferRoute::direct;
    Transfer done = transfer(QStringLiteral("c"), local(2026, 12, 3), 1, TransferPhase::failed);
    done.route = TransferRoute::direct;
    QCOMPARE(liveRouteOf({relayed, gone, done}), TransferRoute::relayed);
    QCOMPARE(liveRouteOf({gone, done}), TransferRoute::unknown);
  }

  // Entries run oldest first, with one day entry ahead of the first file of each day that has
  // transfers. 2 January has none and so gets no pill, and midnight exactly already belongs to the
  // new day.
  void entriesGroupByLocalDay() {
    const QList<Transfer> list = {
        transfer(QStringLiteral("a"), local(2025, 12, 31, 9)),
        transfer(QStringLiteral("b"), local(2025, 12, 31, 23), 3),
        transfer(QStringLiteral("c"), local(2026, 1, 1, 0)),
        transfer(QStringLiteral("d"), local(2026, 1, 3, 8)),
    };
    QStringList keys;
    for (const auto& e : entriesOf(list)) keys.append(e.key());
    QCOMPARE(keys, (QStringList{"day:2025-12-31", "a/0", "b/0", "b/1", "b/2", "day:2026-01-01", "c/0",
                                "day:2026-01-03", "d/0"}));
    // The local day decides, not the UTC one.
    const QDateTime late = QDateTime(QDate(2026, 1, 1), QTime(23, 30)).toUTC();
    // In a zone five hours behind UTC, 23:30 on 1 January is 04:30 on 2 January in UTC, so
    // grouping by the stored UTC date would put the entry a day late.
    QCOMPARE(entriesOf({transfer(QStringLiteral("e"), late)}).first().day, QDate(2026, 1, 1));
    QVERIFY(entriesOf({}).isEmpty());
  }

  // Rows run newest first; a new transfer inserts at row 0; a change that keeps the entries
  // signals nothing; a transfer that leaves removes its rows only.
  void timelineRowSignals() {
    TimelineModel model;
    // Today is pinned so the pill texts do not depend on the machine's clock.
    model.setToday(QDate(2026, 1, 3), &table);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QList<Transfer> list = {transfer(QStringLiteral("a"), local(2026, 1, 2)), transfer(QStringLiteral("b"), local(2026, 1, 3), 2)};
    // The entries are day 2, a/0, day 3, b/0, b/1. The model turns them round, so b/1 is row 0,
    // the pill of the 3rd is row 2 and the pill of the 2nd is row 4.
    model.setEntries(entriesOf(list));
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.index(0).data(TimelineModel::KeyRole).toString(), "b/1");
    QCOMPARE(model.index(2).data(TimelineModel::DayTextRole).toString(), "Today");
    QCOMPARE(model.index(4).data(TimelineModel::DayTextRole).toString(), "Yesterday");
    QCOMPARE(model.index(4).data(TimelineModel::KindRole).toInt(), int(TimelineKind::Day));
    QCOMPARE(model.index(3).data(TimelineModel::KindRole).toInt(), int(TimelineKind::File));

    // Drops the signals of the first fill, so the counts below belong to the next setEntries
    // alone.
    inserted.clear();
    list[1].files[0].bytesDone = 5;  // progress: the same entries
    model.setEntries(entriesOf(list));
    QCOMPARE(inserted.size(), 0);
    QCOMPARE(removed.size(), 0);

    // 3 January already has its pill, so only the file's row is new.
    list.append(transfer(QStringLiteral("c"), local(2026, 1, 3, 13)));
    model.setEntries(entriesOf(list));
    QCOMPARE(inserted.size(), 1);
    // The signal's arguments are parent, first row and last row, so 1 and 2 give the range.
    QCOMPARE(inserted.first().at(1).toInt(), 0);
    QCOMPARE(inserted.first().at(2).toInt(), 0);
    QCOMPARE(model.index(0).data(TimelineModel::KeyRole).toString(), "c/0");

    // Of the six rows now, a/0 is row 4 and its pill row 5. They leave as one range in a single
    // signal, and the four newer rows keep their positions.
    list.removeAt(0);  // "a" and its day pill go
    model.setEntries(entriesOf(list));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(1).toInt(), 4);
    QCOMPARE(removed.first().at(2).toInt(), 5);
    QCOMPARE(model.rowCount(), 4);
    // This spy is never cleared, so it covers the first fill too. A reset would make a view
    // rebuild all its rows.
    QCOMPARE(reset.size(), 0);

    // The day pills follow today.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The rows are now c/0, b/1, b/0 and the pill of the 3rd. Moving today on by one day changes
    // that pill's text without inserting or removing anything.
    model.setToday(QDate(2026, 1, 4), &table);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(model.index(3).data(TimelineModel::DayTextRole).toString(), "Yesterday");
  }

  // Pause and resume are offered on a single file's bubble, here the first. Send again and
  // download now concern the whole transfer, so they appear on the last bubble, index 2 of 3, and
  // not on the first. The guest rows expect no action.
  void bubbleActions_data() {
    QTest::addColumn<int>("direction");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("guest");
    QTest::addColumn<bool>("wifi");
    QTest::addColumn<int>("file");  // of 3
    QTest::addColumn<QString>("given");
    const int out = int(TransferDirection::outgoing), in = int(TransferDirection::incoming);
    QTest::newRow("sending") << out << int(TransferPhase::sending) << false << false << 0 << "pause";
    QTest::newRow("receiving from a guest") << in << int(TransferPhase::receiving) << true << false << 2 << "";
    QTest::newRow("paused") << in << int(TransferPhase::paused) << false << false << 0 << "resume";
    // Waiting for Wi-Fi replaces resume with downloadNow, so the first bubble of the same
    // transfer, in the next row, offers nothing.
    QTest::newRow("paused for Wi-Fi, last") << in << int(TransferPhase::paused) << false << true << 2 << "downloadNow";
    QTest::newRow("paused for Wi-Fi, first") << in << int(TransferPhase::paused) << false << true << 0 << "";
    QTest::newRow("failed outgoing, last") << out << int(TransferPhase::failed) << false << false << 2 << "sendAgain";
    QTest::newRow("failed outgoing, first") << out << int(TransferPhase::failed) << false << false << 0 << "";
    QTest::newRow("cancelled outgoing") << out << int(TransferPhase::cancelled) << false << false << 2 << "sendAgain";
    // The direction picks the action for a failure: incoming is retried, outgoing is sent again.
    QTest::newRow("failed incoming") << in << int(TransferPhase::failed) << false << false << 2 << "retry";
    QTest::newRow("failed from a guest") << in << int(TransferPhase::failed) << true << false << 2 << "";
    // An expired transfer can only be started anew by its sender, so the incoming side gets no
    // action.
    QTest::newRow("expired incoming") << in << int(TransferPhase::expired) << false << false << 2 << "";
    QTest::newRow("expired outgoing") << out << int(TransferPhase::expired) << false << false << 2 << "sendAgain";
  }
  void bubbleActions() {
    QFETCH(int, direction);
    QFETCH(int, phase);
    QFETCH(bool, guest);
    QFETCH(bool, wifi);
    QFETCH(int, file);
    Transfer t = transfer(QStringLiteral("a"), local(2026, 1, 1), 3, TransferPhase(phase));
    t.direction = TransferDirection(direction);
    t.fromGuest = guest;
    t.status.waitingForWifi = wifi;
    // The wait is recorded both as a flag and as the kind of pause, and the two are kept in step
    // here.
    if (wifi) t.status.pauseKind = PauseKind::waitingForWifi;
    const TileActions a = tileActionsOf(t, file);
    // Collected in a fixed order and joined, so an unexpected extra action fails the row too, for
    // example as "resume,downloadNow".
    QStringList given;
    if (a.pause) given << "pause";
    if (a.resume) given << "resume";
    if (a.sendAgain) given << "sendAgain";
    if (a.retry) given << "retry";
    if (a.downloadNow) given << "downloadNow";
    QTEST(given.join(QLatin1Char(',')), "given");
    QCOMPARE(a.last, file == 2);
  }

  // The limit itself passes without a question: exactly 100,000,000 bytes is sent and one byte
  // more asks. With the first argument false the size does not matter.
  void meteredThreshold() {
    QVERIFY(!asksBeforeSending(true, 100'000'000));
    QVERIFY(asksBeforeSending(true, 100'000'001));
    QVERIFY(!asksBeforeSending(false, 100'000'001));
  }

  // The three files cover a new title, a title equal to the file's own name, and no title. Paths,
  // names and sendAs stay parallel, one element per file in draft order.
  void pendingSendOfDraft() {
    Draft d;
    d.files = {PickedFile{"/d/report.pdf", "report.pdf", 7, QStringLiteral(" summary ")},
               PickedFile{"/d/notes", "notes", 3, QStringLiteral("notes")}, PickedFile{"/d/a.txt", "a.txt", 5}};
    d.note = QStringLiteral("  hi  ");
    d.album = QStringLiteral("al");
    const QDateTime at = local(2026, 1, 1);
    const PendingSend s = pendingSendOf(QStringLiteral("ana"), d, at);
    QCOMPARE(s.peer, "ana");
    QCOMPARE(s.paths, (QStringList{"/d/report.pdf", "/d/notes", "/d/a.txt"}));
    // The title " summary " is trimmed and takes the extension of report.pdf.
    QCOMPARE(s.names, (QStringList{"summary.pdf", "notes", "a.txt"}));
    // Only a real change of name is recorded, so retyping "notes" leaves nullopt just as having no
    // title does.
    QCOMPARE(s.sendAs, (QList<std::optional<QString>>{QStringLiteral("summary.pdf"), std::nullopt, std::nullopt}));
    // The sum of the sizes, 7 + 3 + 5.
    QCOMPARE(s.total, 15);
    QCOMPARE(s.note, std::optional<QString>(QStringLiteral("hi")));
    QCOMPARE(s.album, std::optional<QString>(QStringLiteral("al")));
    QCOMPARE(s.at, at);
  }

  // Filtering comes before the cut to ten. Without 3, not from a guest, and 5, not live, 12 of the
  // 14 remain and the oldest two, 0 and 1, fall off. Cutting first would keep 4 to 13 and then
  // lose 5, leaving nine. The order stays oldest first.
  void guestConversationKeepsTheLastTenLive() {
    QList<Transfer> list;
    for (int i = 0; i < 14; ++i) {
      Transfer t = transfer(QString::number(i), local(2026, 1, 1, i));
      t.fromGuest = i != 3;
      t.live = i != 5;
      list.append(t);
    }
    QStringList ids;
    for (const auto& t : guestTransfersOf(list)) ids.append(t.id);
    QCOMPARE(ids, (QStringList{"2", "4", "6", "7", "8", "9", "10", "11", "12", "13"}));
  }
};

// Runs on a QCoreApplication, so the rules and the model are tested without a display.
QTEST_GUILESS_MAIN(ConversationRules)
#include "conversation_rules_cases.moc"
