// The rules of the transfers screens without a window: grouping and the title action,
// the sections, row texts and tiles, the state words, the menu's rows, the details'
// state block, figure rows, outcome and buttons, which files "Open" only reveals, and the
// list's rows with the row signals between two lists.
#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include "app/l10n/app_localizations.hpp"
#include "app/screens/transfers/transfer_list.hpp"
#include "app/screens/transfers/transfer_rules.hpp"

using namespace kivo::ui;
using namespace std::chrono_literals;

namespace {

// The expected texts in the cases are this table's English wording, so rewording a string there
// means changing it here too.
const AppLocalizationsEn table;
// Stands between the parts of a row's text. Being a QString, it also lets the cases build expected
// strings with + from plain literals.
const QString dot = QStringLiteral(" \u00b7 ");

// A local time in December 2026, the month the cases share: at(29, 9, 0) is Tuesday the 29th at
// 09:00. It has to be local time, because the grouping cuts the day at local midnight.
QDateTime at(int day, int h, int m, int s = 0) { return QDateTime(QDate(2026, 12, day), QTime(h, m, s)); }

// The base most cases start from: one 100-byte file in the same phase as the transfer, with no
// finish time, no pause kind and no saved path, not even for a saved one. Cases that need those go
// through with(), paused() or savedFiles(), or set the fields themselves.
Transfer transfer(const QString& id, TransferPhase phase, TransferDirection dir = TransferDirection::incoming) {
  Transfer t;
  t.id = id;
  t.peer = QStringLiteral("ana");
  t.direction = dir;
  t.status.phase = phase;
  t.files = {TransferFile{.index = 0, .name = QStringLiteral("photo.jpg"), .size = 100, .phase = phase}};
  t.bytesTotal = 100;
  t.created = at(29, 9, 0);
  t.updated = t.created;
  t.live = true;
  return t;
}

// Works on a copy, so one base, such as sent in figures_data, can feed several rows without one
// row's change showing in the next.
Transfer with(Transfer t, const std::function<void(Transfer&)>& change) {
  change(t);
  return t;
}

// Sets the pause kind alone. The status also has a waitingForWifi flag, which stays untouched
// here, so the cases can tell a transfer paused for Wi-Fi from a receiving one that merely carries
// the flag.
Transfer paused(const QString& id, PauseKind kind) {
  return with(transfer(id, TransferPhase::paused), [kind](Transfer& t) { t.status.pauseKind = kind; });
}

// The transfer itself is saved whatever phases its files have, and only the saved files get a
// path: {failed, saved} gives f0.txt without one and f1.txt at /save/f1.txt. bytesTotal stays at
// the base's 100 and is not the sum of the 10-byte files, so a case that reads sizes sets it
// itself.
Transfer savedFiles(QList<TransferPhase> phases) {
  Transfer t = transfer(QStringLiteral("s"), TransferPhase::saved);
  t.files.clear();
  for (int i = 0; i < phases.size(); ++i) {
    TransferFile f{.index = quint32(i), .name = QStringLiteral("f%1.txt").arg(i), .size = 10, .phase = phases[i]};
    if (phases[i] == TransferPhase::saved) f.savedPath = QStringLiteral("/save/f%1.txt").arg(i);
    t.files.append(f);
  }
  return t;
}

// A list in short: A, W, D the labels (W*, D* tight), p0:title:subtitle a waiting send,
// else a transfer's id.
QList<TransferListEntry> entries(const QString& spec) {
  QList<TransferListEntry> out;
  // Words are split at spaces, so a title or subtitle in a spec cannot hold one; listEntries
  // writes To_@ana for that reason. The first letter picks the kind of row, so a transfer id used
  // here must not start with A, W, D or p.
  for (const QString& word : spec.split(u' ', Qt::SkipEmptyParts)) {
    const bool tight = word.endsWith(u'*');
    if (word.startsWith(u'A')) {
      out.append({.kind = TransferListEntry::Kind::activeLabel, .key = "activeLabel"});
    } else if (word.startsWith(u'W')) {
      out.append({.kind = TransferListEntry::Kind::waitingLabel, .key = "waitingLabel", .tight = tight});
    } else if (word.startsWith(u'D')) {
      out.append({.kind = TransferListEntry::Kind::doneTodayLabel, .key = "doneTodayLabel", .tight = tight});
    } else if (word.startsWith(u'p')) {
      // "p0:x.jpg:To_@ana" gives the key p:0, the title x.jpg and the subtitle To_@ana. value()
      // returns an empty string for a part that is not there, so a bare "p0:x" is a send without a
      // subtitle.
      const QStringList parts = word.mid(1).split(u':');
      out.append({.kind = TransferListEntry::Kind::pending, .key = "p:" + parts[0], .title = parts.value(1),
                     .subtitle = parts.value(2)});
    } else {
      // The t: and p: prefixes keep a transfer and a waiting send with the same id apart, and both
      // apart from the label keys. The keys have to match those of transferListEntries, since
      // listEntries compares the two lists.
      out.append({.kind = TransferListEntry::Kind::transfer, .key = "t:" + word, .transferId = word});
    }
  }
  return out;
}

Transfer waitingForWifi() {
  return with(paused(QStringLiteral("w"), PauseKind::waitingForWifi), [](Transfer&) {});
}

}  // namespace

// Test columns carry their values through Qt's metatype system, which has to know these types. The
// macro specializes a Qt template, so it stands at global scope, and ahead of the addColumn and
// QFETCH calls that use the types.
Q_DECLARE_METATYPE(std::optional<kivo::ui::TransferDetails>)
Q_DECLARE_METATYPE(std::optional<std::chrono::seconds>)
Q_DECLARE_METATYPE(std::chrono::milliseconds)
Q_DECLARE_METATYPE(QList<kivo::ui::MenuRow>)
Q_DECLARE_METATYPE(kivo::ui::RowTile)
Q_DECLARE_METATYPE(kivo::ui::TitleAction)

class TransferRulesCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Done today starts at local midnight and goes by the finish time, or the last update
  // without one; active and waiting keep the list's order.
  void groups() {
    const QDateTime now = at(29, 15, 0);
    // Takes the finish and update times apart, so a case can leave out the first and show that the
    // second decides.
    auto done = [](const QString& id, std::optional<QDateTime> finished, QDateTime updated) {
      return with(transfer(id, TransferPhase::delivered, TransferDirection::outgoing), [&](Transfer& t) {
        t.finished = finished;
        t.updated = updated;
      });
    };
    // With now at 15:00 on the 29th, the day began at 29 Dec 00:00. "yesterday" ended a minute
    // before that and is left out, while "midnight" ended on the boundary itself and counts.
    // "noFinish" falls back on its update at 10:00 and counts; "oldUpdate" falls back on the 28th
    // and does not. Neither of the two left out shows up in another group.
    const QList<Transfer> list{
        done(QStringLiteral("yesterday"), at(28, 23, 59), at(28, 23, 59)),
        transfer(QStringLiteral("recv"), TransferPhase::receiving),
        done(QStringLiteral("midnight"), at(29, 0, 0), at(29, 0, 0)),
        with(transfer(QStringLiteral("wifi"), TransferPhase::receiving),
             [](Transfer& t) { t.status.waitingForWifi = true; }),
        transfer(QStringLiteral("held"), TransferPhase::held, TransferDirection::outgoing),
        done(QStringLiteral("noFinish"), std::nullopt, at(29, 10, 0)),
        done(QStringLiteral("oldUpdate"), std::nullopt, at(28, 10, 0)),
        paused(QStringLiteral("peer"), PauseKind::peerPaused),
        transfer(QStringLiteral("send"), TransferPhase::sending, TransferDirection::outgoing),
    };
    const TransferGroups g = TransferGroups::of(list, now);
    // "wifi" is still active here: the waiting flag changes the words of a receiving transfer, not
    // its group. A pause of the kind waitingForWifi is another matter, as titleAction_data shows.
    QCOMPARE(g.activeIds, (QStringList{"recv", "wifi", "send"}));
    QCOMPARE(g.waitingIds, (QStringList{"held", "peer"}));
    // The latest finish comes first: 10:00 ahead of 00:00, although the list holds them the other
    // way round.
    QCOMPARE(g.doneTodayIds, (QStringList{"noFinish", "midnight"}));
    // The one paused transfer was paused by the peer, which does not count as the user's pause.
    QVERIFY(!g.hasUserPaused);
    QCOMPARE(titleActionOf(g), TitleAction::pauseAll);
    QCOMPARE(TransferGroups::of(list, now), g);
    // Equal groups must have equal hashes, or a hashed container could hold the same grouping
    // twice.
    QCOMPARE(qHash(TransferGroups::of(list, now)), qHash(g));
  }

  // Anything active makes the action pause all, even next to transfers the user paused. Resume all
  // needs both: nothing active and at least one pause by the user.
  void titleAction_data() {
    QTest::addColumn<QList<Transfer>>("list");
    QTest::addColumn<TitleAction>("action");
    QTest::newRow("nothing") << QList<Transfer>{} << TitleAction::none;
    QTest::newRow("user paused only") << QList<Transfer>{paused("a", PauseKind::user), paused("b", PauseKind::user)}
                                      << TitleAction::resumeAll;
    QTest::newRow("active and user paused") << QList<Transfer>{paused("a", PauseKind::user),
                                                               transfer("b", TransferPhase::sending)}
                                            << TitleAction::pauseAll;
    // None of these pauses is the user's own, so there is nothing for resume all to offer. Each
    // kind gets a row named after it, so a failure tells which one broke.
    for (const auto kind : {PauseKind::offline, PauseKind::peerPaused, PauseKind::waitingForWifi,
                            PauseKind::lowStorage, PauseKind::error, PauseKind::none}) {
      QTest::addRow("paused %s", qPrintable(enumName(kind))) << QList<Transfer>{paused("a", kind)}
                                                             << TitleAction::none;
    }
    QTest::newRow("held") << QList<Transfer>{transfer("a", TransferPhase::held)} << TitleAction::none;
    QTest::newRow("finished") << QList<Transfer>{with(transfer("a", TransferPhase::cancelled), [](Transfer& t) {
      t.finished = at(29, 10, 0);
    })} << TitleAction::none;
  }
  void titleAction() {
    QFETCH(QList<Transfer>, list);
    QFETCH(TitleAction, action);
    QCOMPARE(titleActionOf(TransferGroups::of(list, at(29, 12, 0))), action);
  }

  // Which labels show, and which is marked first.
  void sections() {
    // The second argument is the number of waiting sends. Two of them are enough to show the
    // waiting label although no transfer waits, and it comes first because nothing is active.
    TransferGroups doneOnly{.doneTodayIds = {"d"}};
    auto s = TransferSections::of(doneOnly, 2);
    QVERIFY(!s.empty && !s.active && s.waiting && s.waitingFirst && s.doneToday && !s.doneTodayFirst);
    // Without sends the waiting label goes, and the mark for the first label passes on to done
    // today.
    s = TransferSections::of(doneOnly, 0);
    QVERIFY(!s.waiting && s.doneTodayFirst);
    // The active label comes ahead of the others, so waiting shows here but is not marked first.
    s = TransferSections::of(TransferGroups{.activeIds = {"a"}, .waitingIds = {"w"}}, 0);
    QVERIFY(s.active && s.waiting && !s.waitingFirst);
    s = TransferSections::of(TransferGroups{}, 0);
    QVERIFY(s.empty && !s.active && !s.waiting && !s.doneToday);
  }

  // Both results are clamped, the percent to 0 to 100 and the fraction to 0 to 1, and a total of 0
  // gives 0 instead of a division by zero.
  void percent_data() {
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");
    QTest::addColumn<double>("fraction");
    // 999 of 1000 is 99.9%, cut to 99 and not rounded, so 100% never shows while a byte is still
    // to come.
    QTest::newRow("floored") << qint64(999) << qint64(1000) << 99 << 0.999;
    QTest::newRow("third") << qint64(1) << qint64(3) << 33 << 1.0 / 3;
    QTest::newRow("over") << qint64(150) << qint64(100) << 100 << 1.0;
    QTest::newRow("negative") << qint64(-5) << qint64(100) << 0 << 0.0;
    QTest::newRow("total 0") << qint64(5) << qint64(0) << 0 << 0.0;
    // Multiplying this count by 100 would overflow a qint64, and as doubles both numbers round to
    // 2^63, so their quotient is exactly 1. The percent must still come out as 99, because one
    // byte is left; the fraction may be 1.0. A rewrite that derives the percent from the fraction
    // fails on this row.
    QTest::newRow("huge, one short") << qint64(0x7ffffffffffffffe) << qint64(0x7fffffffffffffff) << 99 << 1.0;
  }
  void percent() {
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, percent);
    QFETCH(double, fraction);
    QCOMPARE(transferPercent(done, total), percent);
    // QCOMPARE allows doubles a tiny relative difference, so a third need not match to the last
    // bit.
    QCOMPARE(transferFraction(done, total), fraction);
  }

  void stateWord_data() {
    QTest::addColumn<Transfer>("t");
    QTest::addColumn<QString>("word");
    QTest::addColumn<KivoTone>("tone");
    using P = TransferPhase;
    QTest::newRow("sending") << transfer("a", P::sending) << "Sending" << KivoTone::Motion;
    QTest::newRow("receiving") << transfer("a", P::receiving) << "Receiving" << KivoTone::Motion;
    QTest::newRow("paused") << paused("a", PauseKind::user) << "Paused" << KivoTone::Waiting;
    // The base sets no hours, and zero hours left reads as less than one, not as "0 h left".
    QTest::newRow("held 0") << transfer("a", P::held) << QString::fromUtf16(u"Held \u00b7 < 1 h left")
                            << KivoTone::Waiting;
    QTest::newRow("held 1") << with(transfer("a", P::held), [](Transfer& t) { t.status.heldHoursLeft = 1; })
                            << QString::fromUtf16(u"Held \u00b7 1 h left") << KivoTone::Waiting;
    QTest::newRow("delivered") << transfer("a", P::delivered) << "Delivered" << KivoTone::Done;
    QTest::newRow("saved") << transfer("a", P::saved) << "Saved" << KivoTone::Muted;
    QTest::newRow("expired") << transfer("a", P::expired) << "Expired" << KivoTone::Muted;
    QTest::newRow("failed") << transfer("a", P::failed) << "Failed" << KivoTone::Failed;
    QTest::newRow("cancelled") << transfer("a", P::cancelled) << "Cancelled" << KivoTone::Muted;
    QTest::newRow("wifi paused") << waitingForWifi() << "Waiting for Wi-Fi" << KivoTone::Waiting;
    // On an incoming transfer the flag alone changes both word and tone, although the phase is
    // still receiving. The outgoing row below carries the same flag and keeps its own word, since
    // the flag speaks of a download.
    QTest::newRow("wifi flag receiving")
        << with(transfer("a", P::receiving), [](Transfer& t) { t.status.waitingForWifi = true; })
        << "Waiting for Wi-Fi" << KivoTone::Waiting;
    QTest::newRow("wifi flag outgoing")
        << with(transfer("a", P::sending, TransferDirection::outgoing),
                [](Transfer& t) { t.status.waitingForWifi = true; })
        << "Sending" << KivoTone::Motion;
  }
  void stateWord() {
    QFETCH(Transfer, t);
    QFETCH(QString, word);
    QFETCH(KivoTone, tone);
    QCOMPARE(transferStateWord(table, t), (StateWord{word, tone}));
  }

  // Title, subtitle, tone and tile of a row.
  void rows_data() {
    QTest::addColumn<Transfer>("t");
    QTest::addColumn<std::optional<std::chrono::seconds>>("timeLeft");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<KivoTone>("tone");
    QTest::addColumn<RowTile>("tile");
    using P = TransferPhase;
    const std::optional<std::chrono::seconds> none;
    // 405 of 1000 is 40.5%, so the rows built with this also show that the percent is cut down to
    // 40.
    auto half = [](Transfer t) {
      t.bytesDone = 405;
      t.bytesTotal = 1000;
      return t;
    };
    // The remaining time is rounded up to whole minutes: 125 s is a little over two and reads "3
    // min left". exactDuration, tested further down, keeps the seconds instead.
    QTest::newRow("receiving") << half(transfer("a", P::receiving)) << std::optional(125s) << "photo.jpg"
                               << "From @ana" + dot + "40%" + dot + "3 min left" << KivoTone::Muted
                               << RowTile::movingRing;
    // With an unknown size the row stays at 0% even though 10 bytes have moved, and without a time
    // left the subtitle ends after the percent.
    QTest::newRow("sending, total 0")
        << with(transfer("a", P::sending, TransferDirection::outgoing), [](Transfer& t) {
             t.bytesTotal = 0;
             t.bytesDone = 10;
           }) << none << "photo.jpg" << "To @ana" + dot + "0%" << KivoTone::Muted << RowTile::movingRing;
    // Once saved, the row gives the size in place of the progress. Units are decimal: 1,500,000
    // bytes are 1.5 MB.
    QTest::newRow("saved") << with(transfer("a", P::saved), [](Transfer& t) { t.bytesTotal = 1500000; }) << none
                           << "photo.jpg" << "From @ana" + dot + "1.5 MB" << KivoTone::Muted << RowTile::check;
    QTest::newRow("failed") << transfer("a", P::failed) << none << "photo.jpg" << "From @ana" + dot + "Failed"
                            << KivoTone::Failed << RowTile::label;
    // A user's pause keeps its percent and ring, because the row still stands for progress. The
    // Wi-Fi and held rows below show the state word alone, with a clock for a tile.
    QTest::newRow("paused") << half(paused("a", PauseKind::user)) << none << "photo.jpg"
                            << "From @ana" + dot + "Paused" + dot + "40%" << KivoTone::Waiting << RowTile::pausedRing;
    QTest::newRow("wifi") << waitingForWifi() << none << "photo.jpg" << "From @ana" + dot + "Waiting for Wi-Fi"
                          << KivoTone::Waiting << RowTile::clock;
    QTest::newRow("held") << transfer("a", P::held, TransferDirection::outgoing) << none << "photo.jpg"
                          << "To @ana" + dot + QString::fromUtf16(u"Held \u00b7 < 1 h left") << KivoTone::Waiting
                          << RowTile::clock;
    QTest::newRow("no files") << with(transfer("a", P::expired), [](Transfer& t) { t.files.clear(); }) << none
                              << "0 files" << "From @ana" + dot + "Expired" << KivoTone::Muted << RowTile::label;
    // A guest has no name to show, so the peer is left out even though the base sets one. The size
    // is the transfer's bytesTotal, still 100, and not the sum over the two files.
    QTest::newRow("guest, two files")
        << with(transfer("a", P::saved), [](Transfer& t) {
             t.fromGuest = true;
             t.files.append(t.files.front());
           }) << none << "2 files" << "From a guest" + dot + "100 B" << KivoTone::Muted << RowTile::check;
  }
  void rows() {
    QFETCH(Transfer, t);
    QFETCH(std::optional<std::chrono::seconds>, timeLeft);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(KivoTone, tone);
    QFETCH(RowTile, tile);
    const TransferRowView row = transferRowOf(table, t, timeLeft);
    QCOMPARE(row.title, title);
    QCOMPARE(row.subtitle, subtitle);
    QCOMPARE(row.subtitleTone, tone);
    QCOMPARE(row.tile, tile);
    // front() on an empty list is undefined, so the row without files expects an empty name
    // instead.
    QCOMPARE(row.tileName, t.files.isEmpty() ? QString() : t.files.front().name);
  }

  // The list's rows: each shown section's label, then its rows.
  void listEntries() {
    // The underscore stands where a real subtitle has a space, because entries() splits its spec
    // there.
    const QList<TransferRowView> pending{TransferRowView{.title = "x.jpg", .subtitle = "To_@ana"}};
    TransferGroups all{.activeIds = {"a", "b"}, .waitingIds = {"w"}, .doneTodayIds = {"d"}};
    // In the waiting section the transfers come before the waiting sends, and one label covers
    // both. No label is tight here: the active label opens the list, and the other two follow
    // rows.
    QCOMPARE(transferListEntries(all, TransferSections::of(all, 1), pending),
             entries("A a b W w p0:x.jpg:To_@ana D d"));
    TransferGroups doneOnly{.doneTodayIds = {"d"}};
    // Without an active section the waiting label opens the list and is tight. In the next check,
    // with no sends, the same goes for done today, so the mark moves with whichever of the two is
    // on top.
    QCOMPARE(transferListEntries(doneOnly, TransferSections::of(doneOnly, 1), pending),
             entries("W* p0:x.jpg:To_@ana D d"));
    QCOMPARE(transferListEntries(doneOnly, TransferSections::of(doneOnly, 0), {}), entries("D* d"));
    QVERIFY(transferListEntries(TransferGroups{}, TransferSections::of(TransferGroups{}, 0), {}).isEmpty());
  }

  // From one list to the next: the rows end in the new order through removes, inserts
  // (a run at once), moves and data changes, never a reset.
  void listModelSignals_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // Counts of signals: removed, inserted, moved, changed.
    QTest::addColumn<QList<int>>("counts");
    // The numbers count signals, not rows: eight rows arrive in a single insert. A model that
    // inserted them one by one would end with the same list and fail here.
    QTest::newRow("first fill") << "" << "A a b W w p0:x D d" << QList<int>{0, 1, 0, 0};
    QTest::newRow("same") << "A a b D d" << "A a b D d" << QList<int>{0, 0, 0, 0};
    QTest::newRow("one gone") << "A a b c" << "A a c" << QList<int>{1, 0, 0, 0};
    // The label and its two transfers sit side by side and go in one removal. The waiting label
    // keeps its key but turns tight now that it is on top, which is the one data change.
    QTest::newRow("a run gone") << "A a b W w" << "W* w" << QList<int>{1, 0, 0, 1};
    // The transfer keeps its key when it finishes, so it has to travel past b and the done label
    // as a move, not vanish and come back as a new row.
    QTest::newRow("finished moves down") << "A a b D d" << "A b D a d" << QList<int>{0, 0, 1, 0};
    // a and W are not neighbours, so they take two removals and leave A b c w D d. Moving c above
    // b, inserting e between them and moving D above w gives A c e b D w d: one insert and two
    // moves. No data change is due, since no row that stays differs in anything but its place.
    QTest::newRow("moves, inserts and removes") << "A a b c W w D d" << "A c e b D w d" << QList<int>{2, 1, 2, 0};
    QTest::newRow("new run inside") << "A a D d" << "A a b c D d" << QList<int>{0, 1, 0, 0};
    // p:1 is the same key in both lists, so the new title is a change to that row and not a
    // removal and an insert.
    QTest::newRow("waiting send renamed") << "W* p0:x p1:y" << "W* p0:x p1:z" << QList<int>{0, 0, 0, 1};
    QTest::newRow("all gone") << "A a W w D d" << "" << QList<int>{1, 0, 0, 0};
    // Three moves are the fewest that can reverse four rows: one can stay where it is while the
    // others go around it.
    QTest::newRow("reversed") << "a b c d" << "d c b a" << QList<int>{0, 0, 3, 0};
  }
  void listModelSignals() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QList<int>, counts);
    TransferListModel model;
    // The first list goes in before the spies exist, so its insert does not add to the counts.
    model.setEntries(entries(from));
    // Checks on every signal that the model's rows and indexes agree with what it announced, and
    // reports a breach as a failure of this test. It catches a wrong range in a move or removal
    // that the final list alone would not show.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.setEntries(entries(to));
    QCOMPARE(model.entries(), entries(to));
    QCOMPARE((QList<int>{int(removed.size()), int(inserted.size()), int(moved.size()), int(changed.size())}), counts);
    QCOMPARE(reset.size(), 0);
    QCOMPARE(model.rowCount(), int(entries(to).size()));
    const QList<TransferListEntry> want = entries(to);
    // Reads the rows as a view does, through data() and the roles, since entries() being right
    // does not prove that the roles are.
    for (int i = 0; i < model.rowCount(); ++i) {
      const QModelIndex ix = model.index(i);
      QCOMPARE(model.data(ix, TransferListModel::KeyRole).toString(), want[i].key);
      QCOMPARE(model.data(ix, TransferListModel::TransferIdRole).toString(), want[i].transferId);
      QCOMPARE(model.data(ix, TransferListModel::TitleRole).toString(), want[i].title);
      QCOMPARE(model.data(ix, TransferListModel::TightRole).toBool(), want[i].tight);
    }
  }

  void pendingAndActiveLabel() {
    // One name is shown as it is; from two on, the title is the number of files, the same as for
    // transfers.
    PendingSend one{.peer = QStringLiteral("ana"), .paths = {"/a/x.jpg"}, .names = {"x.jpg"}};
    QCOMPARE(pendingRowOf(table, one).title, QStringLiteral("x.jpg"));
    QCOMPARE(pendingRowOf(table, one).subtitle, "To @ana" + dot + "Waiting for Wi-Fi");
    QCOMPARE(pendingRowOf(table, one).subtitleTone, KivoTone::Waiting);
    PendingSend two{.peer = QStringLiteral("ana"), .paths = {"/a/x.jpg", "/a/y.jpg"}, .names = {"x.jpg", "y.jpg"}};
    QCOMPARE(pendingRowOf(table, two).title, QStringLiteral("2 files"));

    QCOMPARE(activeSpeedText(table, {}), QStringLiteral("Active"));
    // An unknown speed and a speed of zero both count as nothing to show, so the label stays bare.
    QCOMPARE(activeSpeedText(table, {std::nullopt, 0.0}), QStringLiteral("Active"));
    // The sum is formatted, not the single speeds: 1000000.4 + 499999.7 is 1500000.1, which reads
    // 1.5 MB/s. The unknown speed is passed over and does not void the sum.
    QCOMPARE(activeSpeedText(table, {std::nullopt, 1000000.4, 499999.7}), "Active" + dot + "1.5 MB/s");
  }

  void titles() {
    Transfer three = transfer("a", TransferPhase::sending, TransferDirection::outgoing);
    three.files = {three.files[0], three.files[0], three.files[0]};
    QCOMPARE(transferTitle(table, three), QStringLiteral("3 files"));
    QCOMPARE(transferTitle(table, transfer("a", TransferPhase::sending)), QStringLiteral("photo.jpg"));
    Transfer nobody = transfer("a", TransferPhase::sending, TransferDirection::outgoing);
    // Without a peer the label still comes out, with nothing after the @.
    nobody.peer.reset();
    QCOMPARE(peerLabel(table, nobody), QStringLiteral("To @"));
    // Index 9 is past the third file, so the menu is titled for the whole transfer. A valid index,
    // as in the next check, gives that one file's name.
    QCOMPARE(transferMenuTitle(table, three, 9), QStringLiteral("3 files"));
    QCOMPARE(transferMenuTitle(table, savedFiles({TransferPhase::saved, TransferPhase::failed}), 1),
             QStringLiteral("f1.txt"));
  }

  void savedPath() {
    const Transfer t = savedFiles({TransferPhase::failed, TransferPhase::saved, TransferPhase::saved});
    // Without an index the first file that has a path answers: f0 failed, so it is f1.
    QCOMPARE(savedPathOf(t, std::nullopt), std::optional<QString>("/save/f1.txt"));
    QCOMPARE(savedPathOf(t, 2), std::optional<QString>("/save/f2.txt"));
    // A valid index is taken at its word: f0 has no path, so the answer is none and not another
    // file's path.
    QCOMPARE(savedPathOf(t, 0), std::nullopt);
    // An index outside the list, above or below, counts as no index at all and again finds f1.
    QCOMPARE(savedPathOf(t, 7), std::optional<QString>("/save/f1.txt"));
    QCOMPARE(savedPathOf(t, -1), std::optional<QString>("/save/f1.txt"));
    Transfer out = t;
    // The direction rules over the files: these still carry paths, but a sent transfer gives none.
    out.direction = TransferDirection::outgoing;
    QCOMPARE(savedPathOf(out, 1), std::nullopt);
  }

  void menu_data() {
    QTest::addColumn<Transfer>("t");
    QTest::addColumn<int>("fileIndex");  // -1: none
    QTest::addColumn<QList<MenuRow>>("rows");
    using M = MenuRow;
    using P = TransferPhase;
    const Transfer two = savedFiles({P::saved, P::saved});
    QTest::newRow("saved, two files") << two << -1 << QList<M>{M::open, M::showInFolder, M::deleteFromHistory};
    // The rows follow the picked file, not the transfer. File 1 failed and has no path, so open
    // and show in folder go, although the transfer counts as saved and file 0 could be opened.
    QTest::newRow("saved, failed file's index") << savedFiles({P::saved, P::failed}) << 1
                                                << QList<M>{M::deleteFromHistory};
    // Sending again needs the files at this end, so only the outgoing side offers it; the incoming
    // failure below is left with deletion.
    QTest::newRow("failed outgoing") << transfer("a", P::failed, TransferDirection::outgoing) << -1
                                     << QList<M>{M::sendAgain, M::deleteFromHistory};
    QTest::newRow("failed incoming") << transfer("a", P::failed) << -1 << QList<M>{M::deleteFromHistory};
    QTest::newRow("held outgoing") << transfer("a", P::held, TransferDirection::outgoing) << -1
                                   << QList<M>{M::pause, M::cancel};
    // For a transfer waiting for Wi-Fi, download now takes the place that resume has after a
    // user's pause.
    QTest::newRow("waiting for wifi") << waitingForWifi() << -1 << QList<M>{M::downloadNow, M::cancel};
    QTest::newRow("user paused") << paused("a", PauseKind::user) << -1 << QList<M>{M::resume, M::cancel};
    QTest::newRow("sending") << transfer("a", P::sending, TransferDirection::outgoing) << -1
                             << QList<M>{M::pause, M::cancel};
    // A guest's transfer keeps its full menu once saved, but while it is still arriving, as in the
    // next row, the menu is empty: neither pause nor cancel.
    QTest::newRow("guest saved") << with(two, [](Transfer& t) { t.fromGuest = true; }) << -1
                                 << QList<M>{M::open, M::showInFolder, M::deleteFromHistory};
    QTest::newRow("guest receiving") << with(transfer("a", P::receiving), [](Transfer& t) { t.fromGuest = true; })
                                     << -1 << QList<M>{};
  }
  void menu() {
    QFETCH(Transfer, t);
    QFETCH(int, fileIndex);
    QFETCH(QList<MenuRow>, rows);
    // The column is a plain int, so -1 is turned into the empty optional here. The function itself
    // never sees a negative index in these cases.
    const auto index = fileIndex < 0 ? std::nullopt : std::optional<qsizetype>(fileIndex);
    QCOMPARE(transferMenuRows(t, index, true), rows);
    // Off the desktop a saved file is shared instead of shown in its folder.
    QList<MenuRow> phone = rows;
    // Expectations without that row pass through unchanged, so those menus must be the same on
    // both kinds of device.
    std::replace(phone.begin(), phone.end(), MenuRow::showInFolder, MenuRow::share);
    QCOMPARE(transferMenuRows(t, index, false), phone);
  }

  void durations_data() {
    QTest::addColumn<std::chrono::milliseconds>("d");
    QTest::addColumn<QString>("text");
    // Half a second must not read as "0 s".
    QTest::newRow("half a second") << std::chrono::milliseconds(500) << "1 s";
    QTest::newRow("45 s") << std::chrono::milliseconds(45000) << "45 s";
    QTest::newRow("60 s") << std::chrono::milliseconds(60000) << "1 min";
    // At most two units show. 125 s is 2 min 5 s, but 3725 s is 1 h 2 min and 5 s, and the seconds
    // are dropped. A second unit of zero is left out too, so 60 s is "1 min" and 7200 s is "2 h".
    QTest::newRow("125 s") << std::chrono::milliseconds(125000) << "2 min 5 s";
    QTest::newRow("3725 s") << std::chrono::milliseconds(3725000) << "1 h 2 min";
    QTest::newRow("7200 s") << std::chrono::milliseconds(7200000) << "2 h";
  }
  void durations() {
    QFETCH(std::chrono::milliseconds, d);
    QFETCH(QString, text);
    QCOMPARE(exactDuration(table, d), text);
  }

  void compressionAndRoute() {
    // The saving is rounded, unlike the progress percent: 4 bytes less in 1000 is 0.4% and counts
    // as none, while 6 less is 0.6% and reads as 1%. Data that grew, 1000 to 1200, says the same
    // as data that did not shrink.
    QCOMPARE(compressionText(table, 1000, 996), QStringLiteral("Not compressed"));
    QCOMPARE(compressionText(table, 1000, 994), QStringLiteral("1% smaller"));
    QCOMPARE(compressionText(table, 1000, 1200), QStringLiteral("Not compressed"));
    QCOMPARE(compressionText(table, 1000, 250), QStringLiteral("75% smaller"));
    QCOMPARE(routeText(table, TransferRoute::direct, false), std::optional<QString>("Direct"));
    // Wi-Fi is named for the direct route alone. A relayed transfer leaves it out even when on
    // Wi-Fi, and an unknown route gives no text at all.
    QCOMPARE(routeText(table, TransferRoute::direct, true), std::optional<QString>("Direct" + dot + "Wi-Fi"));
    QCOMPARE(routeText(table, TransferRoute::relayed, true), std::optional<QString>("Relayed"));
    QCOMPARE(routeText(table, TransferRoute::held, false), std::optional<QString>("Held on server"));
    QCOMPARE(routeText(table, TransferRoute::unknown, true), std::nullopt);
    // Today: the time; another day: the weekday too (31 Dec 2026 is a Thursday).
    QCOMPARE(deadlineText(at(29, 18, 30), at(29, 9, 0)), QStringLiteral("18:30"));
    QCOMPARE(deadlineText(at(30, 18, 30), at(29, 9, 0)), QStringLiteral("Wed 18:30"));
    QCOMPARE(deadlineText(at(31, 8, 5), at(29, 23, 0)), QStringLiteral("Thu 08:05"));
  }

  void figures_data() {
    QTest::addColumn<Transfer>("t");
    QTest::addColumn<std::optional<TransferDetails>>("live");
    QTest::addColumn<bool>("onWifi");
    QTest::addColumn<QStringList>("rows");  // "label=value"
    using P = TransferPhase;
    // 10,000,000 bytes in 20 s of clock time, the numbers behind the averages in the rows below.
    const auto sent = with(transfer("a", P::delivered, TransferDirection::outgoing), [](Transfer& t) {
      t.bytesTotal = 10000000;
      t.created = at(29, 12, 0, 0);
      t.finished = at(29, 12, 0, 20);
    });
    TransferDetails tenSeconds;
    tenSeconds.movingTime = 10s;
    // The average goes by the time spent moving when it is known: 10 MB in 10 s is 1 MB/s. The
    // time taken stays the full 20 s from creation to finish. Without details, in the next row,
    // the average falls back on those 20 s and halves to 500 KB/s.
    QTest::newRow("took, active 10 s") << sent << std::optional(tenSeconds) << false
                                       << QStringList{"Took=20 s" + dot + "1 MB/s average"};
    QTest::newRow("took, wall only") << sent << std::optional<TransferDetails>() << false
                                     << QStringList{"Took=20 s" + dot + "500 KB/s average"};
    // No time passed between creation and finish, so there is no duration to show and nothing to
    // divide by; the row is left out.
    QTest::newRow("finished at creation") << with(sent, [](Transfer& t) { t.finished = t.created; })
                                          << std::optional<TransferDetails>() << false << QStringList{};
    // An empty transfer still took its 20 s, but has no average.
    QTest::newRow("took, empty") << with(sent, [](Transfer& t) { t.bytesTotal = 0; })
                                 << std::optional<TransferDetails>() << false << QStringList{"Took=20 s"};
    TransferDetails moving;
    moving.speed = 1500000.4;
    moving.timeLeft = 125s;
    moving.route = TransferRoute::direct;
    moving.bytesBeforeCompression = 1000;
    moving.bytesAfterCompression = 994;
    moving.partsDone = 3;
    moving.partsTotal = 8;
    moving.serverBytesDone = 500000;
    moving.serverBytesTotal = 2500000;
    // The order counts as well as the texts. Done and total share the unit of the total, so
    // 500,000 of 2,500,000 reads "0.5 of 2.5 MB", and 125 s is again rounded up to 3 min.
    const QStringList movingRows{"Speed=1.5 MB/s", "Time left=Direct" + dot + "3 min", "Route=Direct",
                                 "Compression=1% smaller", "Verified=3 of 8 parts",
                                 "Via server=Downloaded 0.5 of 2.5 MB"};
    QTest::newRow("receiving, ethernet") << transfer("a", P::receiving) << std::optional(moving) << false
                                         << movingRows;
    QStringList wifiRows = movingRows;
    // Being on Wi-Fi changes the route row alone; the route inside the time left stays a bare
    // "Direct".
    wifiRows[2] = "Route=Direct" + dot + "Wi-Fi";
    QTest::newRow("receiving, wifi") << transfer("a", P::receiving) << std::optional(moving) << true << wifiRows;
    // A speed of zero gives no speed row, though the time left still shows. With no route known,
    // that row holds the time alone, and an outgoing transfer says "Uploaded" where an incoming
    // one says "Downloaded".
    TransferDetails uploading;
    uploading.serverBytesDone = 0;
    uploading.serverBytesTotal = 999;
    uploading.timeLeft = 30s;
    uploading.speed = 0.0;
    QTest::newRow("sending, uploaded") << transfer("a", P::sending, TransferDirection::outgoing)
                                       << std::optional(uploading) << false
                                       << QStringList{"Time left=30 s", "Via server=Uploaded 0 of 999 B"};
    // The same figures as above, but the first two rows fall away, as a paused transfer has no
    // current speed. What was already counted, such as verified parts, still shows.
    QTest::newRow("paused: no speed or time left") << paused("a", PauseKind::user) << std::optional(moving) << false
                                                   << movingRows.mid(2);
    QTest::newRow("no live figures") << transfer("a", P::receiving) << std::optional<TransferDetails>() << true
                                     << QStringList{};
  }
  void figures() {
    QFETCH(Transfer, t);
    QFETCH(std::optional<TransferDetails>, live);
    QFETCH(bool, onWifi);
    QFETCH(QStringList, rows);
    QStringList got;
    for (const auto& [label, value] : detailsFigureRows(table, t, live, onWifi)) got.append(label + u'=' + value);
    QCOMPARE(got, rows);
  }

  void detailsState() {
    const QDateTime now = at(29, 9, 0);
    Transfer held = transfer("a", TransferPhase::held, TransferDirection::outgoing);
    TransferDetails live;
    // The deadline comes from the live details and falls on the same day as now, so it is written
    // without a weekday. When there are no details, as checked below, the line stays empty
    // although the transfer is held.
    live.heldUntil = at(29, 18, 30);
    auto s = detailsStateOf(table, held, live, now);
    QCOMPARE(s.kind, DetailsState::Kind::held);
    QCOMPARE(s.word, (StateWord{QString::fromUtf16(u"Held \u00b7 < 1 h left"), KivoTone::Waiting}));
    QCOMPARE(s.deadline, QStringLiteral("Deleted from the server if not received by 18:30"));
    QVERIFY(detailsStateOf(table, held, std::nullopt, now).deadline.isEmpty());

    Transfer p = paused("a", PauseKind::waitingForWifi);
    // 3.2 of 12 MB is 26.67%, cut to 26. Waiting for Wi-Fi is a kind of pause, so both flags are
    // set at once.
    p.bytesDone = 3200000;
    p.bytesTotal = 12000000;
    s = detailsStateOf(table, p, std::nullopt, now);
    QCOMPARE(s.kind, DetailsState::Kind::progress);
    QVERIFY(s.waitsForWifi && s.paused);
    QCOMPARE(s.percent, QStringLiteral("26%"));
    QCOMPARE(s.progress, QStringLiteral("3.2 of 12 MB"));

    // A failed transfer counts as finished, so it shows a size in place of progress.
    s = detailsStateOf(table, transfer("a", TransferPhase::failed), std::nullopt, now);
    QCOMPARE(s.kind, DetailsState::Kind::finished);
    QCOMPARE(s.word, (StateWord{QStringLiteral("Failed"), KivoTone::Failed}));
    QCOMPARE(s.size, QStringLiteral("100 B"));

    // One file picked: its size and progress, not the whole transfer's; an index past the
    // last file is the whole.
    Transfer two = savedFiles({TransferPhase::saved, TransferPhase::saved});
    // The total is made to fit the files: 2,500,000 + 10. Index 1 and the whole therefore both
    // read 2.5 MB, and it is index 0, at 10 B, that proves the file's own size is used.
    two.files[1].size = 2500000;
    two.bytesTotal = 2500010;
    QCOMPARE(detailsStateOf(table, two, std::nullopt, now, 1).size, QStringLiteral("2.5 MB"));
    QCOMPARE(detailsStateOf(table, two, std::nullopt, now, 0).size, QStringLiteral("10 B"));
    QCOMPARE(detailsStateOf(table, two, std::nullopt, now, 2).size, QStringLiteral("2.5 MB"));
    two.status.phase = TransferPhase::receiving;
    // The file's own count decides: 500,000 of 2,500,000 is 20%. File 0 has no bytes set, so it
    // stands at 0 of 10 B whatever the transfer as a whole has done.
    two.files[1].bytesDone = 500000;
    two.bytesDone = 500010;
    s = detailsStateOf(table, two, std::nullopt, now, 1);
    QCOMPARE(s.progress, QStringLiteral("0.5 of 2.5 MB"));
    QCOMPARE(s.percent, QStringLiteral("20%"));
    QCOMPARE(detailsStateOf(table, two, std::nullopt, now, 0).progress, QStringLiteral("0 of 10 B"));
  }

  // A received file is named as it landed, in the row, its tile, the menu and the details'
  // title; a sent one keeps its name.
  void landedNamesInTitles() {
    Transfer t = savedFiles({TransferPhase::saved});
    // The name on disk differs from the name in the transfer, so each check shows which of the two
    // is used.
    t.files[0].savedPath = QStringLiteral("/save/f0 (1).txt");
    QCOMPARE(transferTitle(table, t), QStringLiteral("f0 (1).txt"));
    QCOMPARE(transferRowOf(table, t, std::nullopt).tileName, QStringLiteral("f0 (1).txt"));
    QCOMPARE(transferMenuTitle(table, t, 0), QStringLiteral("f0 (1).txt"));
    // The path is still set, so it is the direction alone that brings the original name back.
    t.direction = TransferDirection::outgoing;
    QCOMPARE(transferTitle(table, t), QStringLiteral("f0.txt"));
  }

  void outcome() {
    Transfer failed = savedFiles({TransferPhase::failed, TransferPhase::saved});
    failed.status.phase = TransferPhase::failed;
    failed.files[0].failureText = QStringLiteral("disk full");
    // For the whole transfer the saved file is named and file 0's failure is not mentioned,
    // because that text belongs to the file. Picking file 0 turns this round: no path, but its
    // failure, written as a sentence with a capital and a full stop.
    QCOMPARE(detailsOutcomeOf(table, failed, std::nullopt),
             (DetailsOutcome{QStringLiteral("Saved to /save/f1.txt"), QString()}));
    QCOMPARE(detailsOutcomeOf(table, failed, 0), (DetailsOutcome{QString(), QStringLiteral("Disk full.")}));
    // The transfer's own failure text comes before the file's, even when that file is the one
    // picked.
    failed.status.failureText = QStringLiteral("the peer went away");
    QCOMPARE(detailsOutcomeOf(table, failed, 0).failure, QStringLiteral("The peer went away."));
    failed.status.failureText = QString();
    QCOMPARE(detailsOutcomeOf(table, failed, 0).failure, QString());

    // A transfer paused by an error says what it waits on; other pauses say nothing more.
    Transfer paused = savedFiles({TransferPhase::paused});
    paused.status.phase = TransferPhase::paused;
    paused.status.failureText = QStringLiteral("cannot write to /home/ann/Downloads/Kivo: read-only file system");
    // The failure text stays set for all three kinds, so the last two show that it is held back by
    // the kind of pause and not merely absent. The path within the message keeps its case; only
    // the first letter is raised.
    for (const auto& [kind, failure] :
         {std::pair{PauseKind::error, QStringLiteral("Cannot write to /home/ann/Downloads/Kivo: read-only file system.")},
          std::pair{PauseKind::user, QString()}, std::pair{PauseKind::offline, QString()}}) {
      paused.status.pauseKind = kind;
      QCOMPARE(detailsOutcomeOf(table, paused, std::nullopt).failure, failure);
    }
  }

  void buttons_data() {
    QTest::addColumn<Transfer>("t");
    QTest::addColumn<int>("primary");  // -1: none
    QTest::addColumn<int>("secondary");
    using A = DetailsAction;
    using P = TransferPhase;
    QTest::newRow("saved") << savedFiles({P::saved}) << int(A::open) << int(A::showInFolder);
    // After a failure the two directions differ: a sender sends again, a receiver retries. The
    // menu has no such row for the receiver.
    QTest::newRow("failed outgoing") << transfer("a", P::failed, TransferDirection::outgoing) << int(A::sendAgain)
                                     << -1;
    QTest::newRow("failed incoming") << transfer("a", P::failed) << int(A::retry) << -1;
    QTest::newRow("delivered") << transfer("a", P::delivered, TransferDirection::outgoing) << -1 << -1;
    // The primary button answers the reason for the wait: download now for Wi-Fi, resume for
    // another pause, pause while held or moving. Cancel goes beside each of them.
    QTest::newRow("wifi") << waitingForWifi() << int(A::downloadNow) << int(A::cancel);
    QTest::newRow("paused") << paused("a", PauseKind::offline) << int(A::resume) << int(A::cancel);
    QTest::newRow("held") << transfer("a", P::held) << int(A::pause) << int(A::cancel);
    QTest::newRow("receiving") << transfer("a", P::receiving) << int(A::pause) << int(A::cancel);
    QTest::newRow("guest receiving") << with(transfer("a", P::receiving), [](Transfer& t) { t.fromGuest = true; })
                                     << -1 << -1;
    // A guest's transfer gets no buttons in either phase, although the menu still offers to open a
    // saved one.
    QTest::newRow("guest saved") << with(savedFiles({P::saved}), [](Transfer& t) { t.fromGuest = true; }) << -1
                                 << -1;
  }
  void buttons() {
    QFETCH(Transfer, t);
    QFETCH(int, primary);
    QFETCH(int, secondary);
    const DetailsButtons b = detailsButtonsOf(t, std::nullopt, true);
    QCOMPARE(b.primary ? int(*b.primary) : -1, primary);
    QCOMPARE(b.secondary ? int(*b.secondary) : -1, secondary);
  }

  // Desktop entries and executables, by name or by content, are only revealed.
  void launchableFiles() {
    QTemporaryDir dir;
    // Writes a real file, because the check also looks at content. The directory and all in it go
    // when dir leaves scope.
    const auto file = [&](const QString& name, const QByteArray& content) {
      const QString path = dir.filePath(name);
      QFile f(path);
      f.open(QIODevice::WriteOnly);
      f.write(content);
      return path;
    };
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape. The length is given for the raw bytes, and the zeros fill the header up to 64 bytes.
    const QByteArray elf = QByteArray("\x7f" "ELF\x02\x01\x01", 7) + QByteArray(57, '\0');
    QVERIFY(opensOnlyInFolder(file("run.desktop", "[Desktop Entry]\nExec=sh\n")));
    // The file is empty, so the name alone decides, and in capitals as well.
    QVERIFY(opensOnlyInFolder(file("RUN.DESKTOP", "")));
    QVERIFY(opensOnlyInFolder(file("install.sh", "echo hi\n")));
    // Here the content decides against a harmless name. The same goes for a program without an
    // extension and for a text file that opens with a #! line.
    QVERIFY(opensOnlyInFolder(file("photo.jpg", elf)));
    QVERIFY(opensOnlyInFolder(file("tool", elf)));
    QVERIFY(opensOnlyInFolder(file("notes.txt", "#!/bin/sh\nrm -rf ~\n")));
    QVERIFY(opensOnlyInFolder(file("setup.exe", "MZ")));
    // Nothing can be read from a file that is not there, so the extension has to be enough.
    QVERIFY(opensOnlyInFolder(dir.filePath("missing.desktop")));
    // The other side of the rule: plain text with an odd ending, a picture and a document must
    // still open, or "Open" would be of no use for ordinary files.
    QVERIFY(!opensOnlyInFolder(file("notes.txt.2", "plain words\n")));
    QVERIFY(!opensOnlyInFolder(file("photo.png", QByteArray("\x89PNG\r\n\x1a\n", 8))));
    QVERIFY(!opensOnlyInFolder(file("report.pdf", "%PDF-1.4\n")));
  }
};

// Runs on a core application without a GUI, so these cases need no display.
QTEST_GUILESS_MAIN(TransferRulesCases)
#include "transfer_rules_cases.moc"
