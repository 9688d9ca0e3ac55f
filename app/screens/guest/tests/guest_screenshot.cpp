// The guest sheets on a real X display: an Xvfb of the program's own (the test skips,
// saying why, when there is none). Each state of the receive sheet, an approval of files
// with the longest names, and the prompt with 50 browsers waiting; every picture is laid
// out soundly, shows outside texts as plain text, and is saved beside the test as
// guest_<name>.png. The live picture's code scans back to the link.
#include <QGuiApplication>
#include <QMetaEnum>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <string>

#include "guest_rig.hpp"
#include "testing/qt/support/xvfb.hpp"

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

namespace guest_screenshot {

std::string noDisplay;
const QSize window{1180, 780};

// Waits for the sheet's slide, checks the layout and the outside texts, saves the picture.
void picture(GuestRig& g, const QString& name) {
  QTest::qWait(500);
  QVERIFY2(g.rig->layoutProblems().isEmpty(), qPrintable(g.rig->layoutProblems().join(u'\n')));
  QVERIFY2(g.rig->outsideTextProblems().isEmpty(), qPrintable(g.rig->outsideTextProblems().join(u'\n')));
  const QImage shot = g.rig->grab(name);
  QCOMPARE(shot.size(), window);
  QVERIFY(shot.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/guest_%1.png").arg(name)));
}

}  // namespace guest_screenshot

using namespace guest_screenshot;

class GuestScreenshot : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }

  void receiveSheetStates_data() {
    QTest::addColumn<QString>("state");
    for (const char* s : {"starting", "live", "ended", "noNetwork", "failed"}) QTest::newRow(s) << QString::fromUtf8(s);
  }
  void receiveSheetStates() {
    QFETCH(QString, state);
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true, window));
    QVERIFY(g.unlock());
    if (state == QStringLiteral("starting")) g.engine->hold(GuestEngine::Start);
    if (state == QStringLiteral("noNetwork")) {
      g.engine->fail.insert_or_assign(GuestEngine::Start, EngineError(EngineErrorCode::noLocalNetwork, QStringLiteral("no local network")));
    }
    if (state == QStringLiteral("failed")) {
      g.engine->fail.insert_or_assign(GuestEngine::Start,
                                      EngineError(EngineErrorCode::internal, QStringLiteral("the guest server could not bind its port")));
    }
    QVERIFY(g.openSheet());
    if (state == QStringLiteral("ended")) {
      // A declined batch, then the core ends the link.
      QTRY_VERIFY(g.shown(QStringLiteral("guestCode")));
      g.wait(batch(QStringLiteral("b1"), 3, QStringLiteral("Sam's laptop")));
      QTRY_COMPARE(g.approvals(), 1);
      QVERIFY(g.rig->click(g.settledAction(QStringLiteral("Decline"))));
      QTRY_COMPARE(g.approvals(), 0);
      g.rig->clock.advance(900s);
      g.push(GuestEnded{});
      QTRY_VERIFY(g.shown(QStringLiteral("guestExpired")));
      QVERIFY(g.shown(QStringLiteral("guestDeclined")));
    }
    const QMetaEnum cases = QMetaEnum::fromType<GuestCase>();
    QTRY_COMPARE(QString::fromLatin1(cases.valueToKey(static_cast<int>(g.services->sheetCase()))),
                 state.left(1).toUpper() + state.mid(1));
    picture(g, state);
    if (state == QStringLiteral("live")) {
      QQuickItem* code = g.all(QStringLiteral("guestCode")).first();
      const QImage shot = g.rig->grab(QStringLiteral("live_code"));
      const QRectF box = code->mapRectToScene(QRectF(0, 0, code->width(), code->height())).adjusted(-16, -16, 16, 16);
      QCOMPARE(scanCode(shot.copy(box.toRect()), QStringLiteral(QT_TESTCASE_BUILDDIR "/guest_live_code.png")),
               g.engine->link.address);
    }
  }

  // Names of 255 bytes (ASCII and two-byte letters), a claimed name of the longest kind
  // and the hostile texts: every line fits or elides.
  void longNamesInTheApproval() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true, window));
    QVERIFY(g.unlock());
    GuestOffer o = batch(QStringLiteral("b1"), 7, QString(64, u'W'));
    o.files[0].name = hostile::name255();
    o.files[1].name = hostile::wideName255();
    o.files[2].name = hostile::emoji() + QStringLiteral(".png");
    o.files[3].name = hostile::combining() + QStringLiteral(".txt");
    o.files[4].name = hostile::markup();
    g.rig->markOutside({o.name, o.files[0].name, o.files[1].name, o.files[2].name, o.files[3].name, o.files[4].name});
    g.wait(o);
    QTRY_COMPARE(g.approvals(), 1);
    picture(g, QStringLiteral("approval_long_names"));
  }

  // Fifty browsers waiting: one prompt, for the oldest.
  void fiftyWaiting() {
    GuestRig g;
    QVERIFY(g.start());
    QVERIFY(g.loadHost(true, window));
    QVERIFY(g.unlock());
    for (int i = 0; i < 50; ++i) {
      g.wait(batch(QStringLiteral("b%1").arg(i), 1 + i % 9, QStringLiteral("Browser %1").arg(i + 1)));
    }
    QTRY_COMPARE(g.services->waiting(), 50);
    QTRY_COMPARE(g.asking(), QStringLiteral("b0"));
    QCOMPARE(g.approvals(), 1);
    picture(g, QStringLiteral("approval_fifty_waiting"));
  }
};

int main(int argc, char** argv) {
  kivo::uitest::prepareRigProcess();
  kivo::uitest::VirtualDisplay display;
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  GuestScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "guest_screenshot.moc"
