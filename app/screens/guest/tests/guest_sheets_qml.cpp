// The guest receive sheet, the approval sheet and GuestPromptHost in the screen rig, over
// the real QML and the scope's guest services: the sheet's cases (starting, live with a
// code that scans back to the link, the countdown, ended with New link, no network,
// failed), reopening while live, Stop, the declined line; the approval's rows and files,
// its failed Allow, a withdrawn batch, the gestures that must not close it, markup shown
// as text; and the host's gating by the engine and the lock.
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/components/overlays/live_region.hpp"
#include "guest_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_GuestPlugin)

using namespace guest_rig;
using namespace std::chrono_literals;

namespace guest_sheets_qml {

const QString dot = QStringLiteral(" \u00b7 ");

// The names of the items announced as live regions.
QStringList announced;
void recordAlert(QAccessibleEvent* event) {
  if (event->type() == QAccessible::Alert && event->object()) announced.append(event->object()->objectName());
}

}  // namespace guest_sheets_qml

using namespace guest_sheets_qml;

class GuestSheetsQml : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Starting is a 200-px blank; the link arrives: its code scans back to it, its text,
  // the countdown from 15:00 down to 0:00, the warning, Copy link and Stop.
  void startingThenLive() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadPage());
    g.engine->hold(GuestEngine::Start);
    OverlayRoute* route = g.openSheet();
    QVERIFY(route);
    QTRY_VERIFY(g.shown(QStringLiteral("guestStarting")));
    QCOMPARE(g.all(QStringLiteral("guestStarting")).first()->height(), 200.0);
    QCOMPARE(g.engine->calls.count(QStringLiteral("guestStart")), 1);
    QVERIFY(!g.shown(QStringLiteral("guestCode")));

    g.engine->release(GuestEngine::Start);
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    QCOMPARE(g.text(QStringLiteral("guestLink")), g.engine->link.address);
    QCOMPARE(g.text(QStringLiteral("guestCountdown")), QStringLiteral("15:00 left"));
    QVERIFY(g.shown(QStringLiteral("guestTrustWarning")));
    QVERIFY(g.action(QStringLiteral("Copy link")));
    QVERIFY(g.action(QStringLiteral("Stop")));
    QCOMPARE(ScreenRig::accessibleName(g.all(QStringLiteral("guestCode")).first()), QStringLiteral("Code for the receive link"));
    QVERIFY(g.rig->popupsOpened());
    QVERIFY2(g.rig->layoutProblems().isEmpty(), qPrintable(g.rig->layoutProblems().join(u'\n')));

    // The code as drawn, read by an independent decoder.
    QQuickItem* code = g.all(QStringLiteral("guestCode")).first();
    const QImage shot = g.rig->grab(QStringLiteral("live"));
    const QRectF box = code->mapRectToScene(QRectF(0, 0, code->width(), code->height())).adjusted(-16, -16, 16, 16);
    QCOMPARE(scanCode(shot.copy(box.toRect()), QStringLiteral(KIVO_TEST_OUTPUT "/guest_code.png")), g.engine->link.address);

    // Each tick reads the clock again.
    const std::pair<int, const char*> ticks[] = {{900 - 61, "1:01 left"}, {900 - 9, "0:09 left"}, {905, "0:00 left"}};
    QQuickItem* countdown = g.all(QStringLiteral("guestCountdown")).first();
    for (const auto& [after, shown] : ticks) {
      g.rig->clock.set(QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC).addSecs(after));
      countdown->setProperty("tick", countdown->property("tick").toInt() + 1);
      QCOMPARE(g.text(QStringLiteral("guestCountdown")), QString::fromUtf8(shown));
    }
  }

  // The no-network title and the approval's title are announced when they appear.
  void liveRegions() {
    announced.clear();
    const AlertSink before = installAlertSink(recordAlert);
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true));
    QVERIFY(g.unlock());
    g.engine->fail.insert_or_assign(GuestEngine::Start,
                                    EngineError(EngineErrorCode::noLocalNetwork, QStringLiteral("no local network")));
    QVERIFY(g.openSheet());
    QTRY_VERIFY(announced.contains(QStringLiteral("guestNoNetwork")));
    g.wait(batch(QStringLiteral("b1"), 1));
    QTRY_VERIFY(announced.contains(QStringLiteral("guestAllowTitle")));
    installAlertSink(before);
  }

  // A link of 90 minutes counts in minutes only.
  void ninetyMinutes() {
    GuestRig g;
    g.engine->link.lifetime = 90min;
    QVERIFY(g.start());
    QVERIFY(g.loadPage());
    QVERIFY(g.openSheet());
    QTRY_COMPARE(g.text(QStringLiteral("guestCountdown")), QStringLiteral("90:00 left"));
  }

  // Closing the sheet keeps receiving; reopening shows the same link without a second
  // start; Stop clears it and closes the sheet, and opening again starts a new link.
  void reopenAndStop() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadPage());
    OverlayRoute* first = g.openSheet();
    QVERIFY(first);
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    QSignalSpy firstDone(first, &OverlayRoute::finished);
    g.rig->key(Qt::Key_Escape);  // dismissible
    QTRY_COMPARE(firstDone.size(), 1);
    QVERIFY(g.services->state().open());

    QVERIFY(g.openSheet());
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    QCOMPARE(g.engine->calls.count(QStringLiteral("guestStart")), 1);
    QCOMPARE(g.text(QStringLiteral("guestLink")), g.engine->link.address);

    QVERIFY(g.rig->click(g.settledAction(QStringLiteral("Stop"))));
    QTRY_VERIFY(!g.shown(QStringLiteral("guestReceiveSheet")));
    QVERIFY(!g.services->state().open());
    QCOMPARE(g.engine->calls.count(QStringLiteral("guestStop")), 1);

    QVERIFY(g.openSheet());
    QTRY_COMPARE(g.engine->calls.count(QStringLiteral("guestStart")), 2);
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
  }

  // Copy link puts the link on the clipboard and toasts.
  void copyLink() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadPage());
    QVERIFY(g.openSheet());
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    QVERIFY(g.rig->click(g.settledAction(QStringLiteral("Copy link"))));
    QTRY_COMPARE(g.toast(), QStringLiteral("Link copied"));
    QCOMPARE(QGuiApplication::clipboard()->text(), g.engine->link.address);
  }

  // The link's end (by time or by the core): "This link has expired", its caption and
  // New link, which stops the old link before it starts a new one.
  void endedAndNewLink_data() {
    QTest::addColumn<bool>("byTime");
    QTest::newRow("the time ran out") << true;
    QTest::newRow("the core ended it") << false;
  }
  void endedAndNewLink() {
    QFETCH(bool, byTime);
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadPage());
    QVERIFY(g.openSheet());
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    if (byTime) {
      g.rig->clock.advance(900s);
      g.wait(batch(QStringLiteral("b0"), 1));  // any change of the state rebuilds the sheet
    } else {
      g.push(GuestEnded{});
    }
    QTRY_VERIFY(g.shown(QStringLiteral("guestExpired")));
    QCOMPARE(g.text(QStringLiteral("guestExpired")), QStringLiteral("This link has expired"));
    QCOMPARE(g.text(QStringLiteral("guestExpiredCaption")), QStringLiteral("Make a new link to receive again."));
    QVERIFY(!g.shown(QStringLiteral("guestCode")));

    g.engine->calls.clear();
    g.rig->clock.set(QDateTime(QDate(2026, 5, 1), QTime(13, 0), Qt::UTC));
    QVERIFY(g.rig->click(g.settledAction(QStringLiteral("New link"))));
    const QStringList expected = byTime ? QStringList{QStringLiteral("guestStop"), QStringLiteral("guestStart")}
                                        : QStringList{QStringLiteral("guestStart")};
    QTRY_COMPARE(g.engine->calls, expected);
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    QCOMPARE(g.text(QStringLiteral("guestCountdown")), QStringLiteral("15:00 left"));
  }

  // A failed start: no network, or the core's message as a sentence; Try again starts.
  void problems_data() {
    QTest::addColumn<EngineError>("error");
    QTest::addColumn<QString>("shownName");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no network") << EngineError(EngineErrorCode::noLocalNetwork, QStringLiteral("no local network"))
                                << QStringLiteral("guestNoNetwork")
                                << QStringLiteral("Connect to a local network to receive from anyone");
    QTest::newRow("failed") << EngineError(EngineErrorCode::internal, QStringLiteral("port in use"))
                            << QStringLiteral("guestFailed") << QStringLiteral("Port in use.");
  }
  void problems() {
    QFETCH(EngineError, error);
    QFETCH(QString, shownName);
    QFETCH(QString, shown);
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadPage());
    g.engine->fail.insert_or_assign(GuestEngine::Start, error);
    QVERIFY(g.openSheet());
    QTRY_VERIFY(g.shown(shownName));
    QCOMPARE(g.text(shownName), shown);
    QVERIFY(!g.shown(QStringLiteral("guestStarting")));
    QVERIFY(g.rig->click(g.settledAction(QStringLiteral("Try again"))));
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    QCOMPARE(g.engine->calls.count(QStringLiteral("guestStart")), 2);
  }

  // Declining from the prompt with the receive sheet open shows the declined line until
  // the next batch arrives.
  void declinedLineUntilTheNextBatch() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true));
    QVERIFY(g.unlock());
    QVERIFY(g.openSheet());
    QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
    g.wait(batch(QStringLiteral("b1"), 3, QStringLiteral("Sam's laptop")));
    QTRY_COMPARE(g.approvals(), 1);
    QVERIFY(g.rig->click(g.settledAction(QStringLiteral("Decline"))));
    QTRY_COMPARE(g.approvals(), 0);
    QTRY_COMPARE(g.text(QStringLiteral("guestDeclined")), QStringLiteral("Declined 3 files from Sam's laptop."));
    QVERIFY(g.engine->calls.contains(QStringLiteral("guestDecline b1")));

    g.wait(batch(QStringLiteral("b2"), 1));
    QTRY_VERIFY(!g.shown(QStringLiteral("guestDeclined")));
  }

  // 7 files from an unnamed browser: the rows, five names with sizes, "and 2 more";
  // exactly 5: no such line; 1 file reads "1 file".
  void approvalContent_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("filesRow");
    QTest::addColumn<QString>("more");
    QTest::newRow("7") << 7 << QStringLiteral("7 files") + dot + QStringLiteral("28 KB") << QStringLiteral("and 2 more");
    QTest::newRow("5") << 5 << QStringLiteral("5 files") + dot + QStringLiteral("15 KB") << QString();
    QTest::newRow("1") << 1 << QStringLiteral("1 file") + dot + QStringLiteral("1 KB") << QString();
  }
  void approvalContent() {
    QFETCH(int, files);
    QFETCH(QString, filesRow);
    QFETCH(QString, more);
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true));
    QVERIFY(g.unlock());
    g.wait(batch(QStringLiteral("b1"), files));
    QTRY_COMPARE(g.approvals(), 1);
    QCOMPARE(g.text(QStringLiteral("guestAllowTitle")), QStringLiteral("Allow these files?"));
    QStringList rows;
    for (QQuickItem* row : g.rig->items()) {
      if (row->isVisible() && row->objectName().startsWith(QStringLiteral("gridRow:"))) rows.append(ScreenRig::accessibleName(row));
    }
    QCOMPARE(rows, (QStringList{QStringLiteral("Says it is, Unknown device"), QStringLiteral("Address, 10.77.0.2"),
                                QStringLiteral("Files, ") + filesRow}));
    QStringList names;
    for (QQuickItem* n : g.all(QStringLiteral("guestFileName"))) names.append(n->property("text").toString());
    QStringList expected;
    for (int i = 1; i <= std::min(files, 5); ++i) expected.append(QStringLiteral("file-%1.jpg").arg(i));
    QCOMPARE(names, expected);
    QCOMPARE(g.all(QStringLiteral("guestFileSize")).size(), expected.size());
    QCOMPARE(g.shown(QStringLiteral("guestMore")), !more.isEmpty());
    if (!more.isEmpty()) QCOMPARE(g.text(QStringLiteral("guestMore")), more);
    QVERIFY(g.rig->popupsOpened());
    QVERIFY2(g.rig->layoutProblems().isEmpty(), qPrintable(g.rig->layoutProblems().join(u'\n')));
  }

  // A claimed name of markup shows as it came, in plain text.
  void markupShowsLiterally() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true));
    QVERIFY(g.unlock());
    GuestOffer o = batch(QStringLiteral("b1"), 2, hostile::markup());
    o.files[0].name = hostile::markup() + QStringLiteral(".txt");
    g.rig->markOutside({o.name, o.files[0].name});
    g.wait(o);
    QTRY_COMPARE(g.approvals(), 1);
    QVERIFY(g.rig->byAccessibleName(QStringLiteral("Says it is, ") + hostile::markup()));
    QVERIFY2(g.rig->outsideTextProblems().isEmpty(), qPrintable(g.rig->outsideTextProblems().join(u'\n')));
  }

  // storageFull keeps the prompt on the same batch with its toast; Decline then closes it.
  // Another failure toasts its sentence; notAllowed removes the batch and closes it.
  void allowFailures_data() {
    QTest::addColumn<EngineError>("error");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<bool>("stays");
    QTest::newRow("storage full") << EngineError(EngineErrorCode::storageFull, QStringLiteral("storage full"))
                                  << QStringLiteral("There is not enough space for these files.") << true;
    QTest::newRow("other") << EngineError(EngineErrorCode::internal, QStringLiteral("disk on fire"))
                           << QStringLiteral("Disk on fire.") << true;
    QTest::newRow("not allowed") << EngineError(EngineErrorCode::notAllowed, QStringLiteral("batch not allowed"))
                                 << QStringLiteral("Batch not allowed.") << false;
  }
  void allowFailures() {
    QFETCH(EngineError, error);
    QFETCH(QString, toast);
    QFETCH(bool, stays);
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true));
    QVERIFY(g.unlock());
    g.wait(batch(QStringLiteral("b1"), 2));
    QTRY_COMPARE(g.approvals(), 1);
    g.engine->fail.insert_or_assign(GuestEngine::Allow, error);
    QVERIFY(g.rig->click(g.settledAction(QStringLiteral("Allow"))));
    QTRY_COMPARE(g.toast(), toast);
    if (!stays) {
      QTRY_COMPARE(g.approvals(), 0);
      return;
    }
    QTest::qWait(100);
    QCOMPARE(g.approvals(), 1);
    QCOMPARE(g.asking(), QStringLiteral("b1"));
    QVERIFY(g.rig->click(g.action(QStringLiteral("Decline"))));
    QTRY_COMPARE(g.approvals(), 0);
  }

  // Outside taps, Escape and a drag leave the prompt open; the browser withdrawing its
  // batch closes it without a message.
  void onlyItsContentClosesIt() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true));
    QVERIFY(g.unlock());
    g.wait(batch(QStringLiteral("b1"), 2));
    QTRY_COMPARE(g.approvals(), 1);
    QVERIFY(g.rig->popupsOpened());
    QTest::mouseClick(g.rig->window(), Qt::LeftButton, {}, QPoint(300, 20));
    g.rig->key(Qt::Key_Escape);
    QQuickItem* sheet = g.all(QStringLiteral("guestApprovalSheet")).first();
    const QPoint top = sheet->mapToScene(QPointF(sheet->width() / 2, 12)).toPoint();
    QTest::mousePress(g.rig->window(), Qt::LeftButton, {}, top);
    for (int dy = 20; dy <= 300; dy += 20) QTest::mouseMove(g.rig->window(), top + QPoint(0, dy), 10);
    QTest::mouseRelease(g.rig->window(), Qt::LeftButton, {}, top + QPoint(0, 300));
    QTest::qWait(500);
    QCOMPARE(g.approvals(), 1);

    g.gone(QStringLiteral("b1"));
    QTRY_COMPARE(g.approvals(), 0);
    QCOMPARE(g.toast(), QString());
  }

  // Two batches together: the older is asked about first, the next right after Allow.
  void oldestFirstOneAtATime() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true));
    QVERIFY(g.unlock());
    g.wait(batch(QStringLiteral("older"), 1));
    g.wait(batch(QStringLiteral("newer"), 2));
    QTRY_COMPARE(g.asking(), QStringLiteral("older"));
    QVERIFY(g.rig->popupsOpened());
    QCOMPARE(g.approvals(), 1);
    QVERIFY(g.rig->click(g.action(QStringLiteral("Allow"))));
    QTRY_COMPARE(g.asking(), QStringLiteral("newer"));
    QCOMPARE(g.approvals(), 1);
    QVERIFY(g.engine->calls.contains(QStringLiteral("guestAllow older")));
  }

  // No prompt before the engine runs or while locked; the waiting one opens right after
  // the unlock (and after the engine starts); locking closes it and unlocking asks again.
  void gatedByTheEngineAndTheLock() {
    GuestRig g;
    QVERIFY(g.start());
    QQuickItem* host = g.loadHost(false);
    QVERIFY(host);
    QVERIFY(g.unlock());
    g.wait(batch(QStringLiteral("b1"), 1));
    QTRY_COMPARE(g.services->waiting(), 1);
    QTest::qWait(200);
    QCOMPARE(g.approvals(), 0);

    host->setProperty("scope", QVariant::fromValue(g.rig->scope()));
    QTRY_COMPARE(g.approvals(), 1);

    QVERIFY(g.relock());
    QTRY_COMPARE(g.approvals(), 0);
    g.wait(batch(QStringLiteral("b2"), 1));
    QTest::qWait(200);
    QCOMPARE(g.approvals(), 0);
    g.unlocker->answer(UnlockOutcome::unlocked);
    QTRY_VERIFY(!g.lock->locked());
    QTRY_COMPARE(g.asking(), QStringLiteral("b1"));
  }
};

KIVO_UI_RIG_MAIN(GuestSheetsQml)
#include "guest_sheets_qml.moc"
