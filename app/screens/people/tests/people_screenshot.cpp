// The people screens on a real X display (an Xvfb of the program's own; the test skips,
// saying why, when there is none): the add person screen with 50 waiting people, scrolled
// to its end, and the confirmation of a link that was already used. Each picture is saved
// beside the test as people_<name>.png.
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QTest>

#include <string>

#include "app/boot/engine_scope.hpp"
#include "app/screens/people/scan_session.hpp"
#include "app/theme/palette.hpp"
#include "people_engine.hpp"
#include "people_frame.hpp"
#include "testing/qt/support/xvfb.hpp"
#include "testing/ui_rig/ui_rig.hpp"

using namespace kivo::ui;
using namespace kivo::uitest;
using namespace people_engine;

namespace people_screenshot {

// Holds the reason why no X display could be started, and is empty when one is running. main fills
// it before the tests run, and every test skips with it as its message.
std::string noDisplay;

// Fixture dates count from this fixed time, not from the clock: the invite seven days on expires
// on 5 January 2027, and the oldest waiting person, 49 days back, dates from 10 November 2026.
const QDateTime kNow = QDateTime(QDate(2026, 12, 29), QTime(15, 30));

// Overrides the identity of a ready-made snapshot so that the account is registered and approved,
// then puts the given people in the waiting list. With no argument nobody is waiting.
EngineSnapshot snapshot(QList<WaitingContact> waiting = {}) {
  auto s = fakes::snapshotOf(1);
  s.state.identity.kind = IdentityKind::registered;
  s.state.identity.username = QStringLiteral("me");
  s.state.identity.accountStatus = AccountStatus::approved;
  s.state.contacts.waiting = std::move(waiting);
  return s;
}

// A camera that is not there.
class NoCamera : public people::FrameSource {
 public:
  // Fails from within start() and delivers no frame, so whoever uses the source must be connected
  // to failed before calling start().
  void start() override { Q_EMIT failed(people::ScanFailure::Unavailable); }
};

// The pixels of the item's box close to the colour.
int pixelsNear(const QImage& shot, QQuickItem* item, QColor colour) {
  // The box is mapped to scene coordinates, which then serve directly as pixel positions. That
  // holds while one scene unit is one pixel of the grabbed picture.
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  int n = 0;
  for (int y = int(box.top()); y < int(box.bottom()); ++y) {
    for (int x = int(box.left()); x < int(box.right()); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // The distance is the sum of the three channel differences, with alpha left out. Against
      // (251, 113, 133), a pixel of (240, 100, 120) differs by 11 + 13 + 13 = 37 and counts.
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) + std::abs(c.blue() - colour.blue()) < 60) ++n;
    }
  }
  return n;
}

}  // namespace people_screenshot

using namespace people_screenshot;

// Each test builds its own engine and rig, scripts the snapshot before starting the rig, loads the
// frame, and polls until the item it needs is visible before grabbing a picture.
class PeopleScreenshot : public QObject {
  Q_OBJECT

  void checkLayout(ScreenRig& rig) {
    // A failed check returns from this helper only: the test is marked as failed, but its caller
    // carries on with whatever follows.
    QVERIFY2(rig.layoutProblems().isEmpty(), qPrintable(rig.layoutProblems().join(QLatin1Char('\n'))));
    QVERIFY2(rig.outsideTextProblems().isEmpty(), qPrintable(rig.outsideTextProblems().join(QLatin1Char('\n'))));
  }

 private Q_SLOTS:
  void fiftyWaitingPeople() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    // A platform given on the command line can override the environment set in main, so the test
    // makes sure it really draws through X.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    auto engine = std::make_shared<PeopleEngine>();
    engine->invites.push_back(invite(QStringLiteral("c1"), QStringLiteral("https://kivo.example/i/c1"), kNow.addDays(7)));
    QList<WaitingContact> waiting;
    for (int i = 0; i < 50; ++i) {
      // The full name has 26 characters and is cut to 24, so i = 7 gives person_07_with_a_long_na.
      // Two padded digits keep all names equally long, and each person is a day older than the one
      // before.
      waiting.append({QStringLiteral("person_%1_with_a_long_name").arg(i, 2, 10, QLatin1Char('0')).left(24), kNow.addDays(-i)});
    }
    ScreenRig rig(engine);
    engine->scriptSnapshot(snapshot(waiting));
    QVERIFY(rig.start());
    QVERIFY(rig.load(people_frame::frame(), {480, 780}, {{QStringLiteral("scope"), QVariant::fromValue(rig.scope())}}));
    QVERIFY(ScreenRig::waitFor([&] {
      // Looked up afresh on each poll, because the field may not exist yet when waiting begins.
      auto* field = rig.byObjectName(QStringLiteral("inviteLinkField"));
      return field && field->isVisible();
    }));
    QTest::qWait(50);
    QVERIFY(rig.grab(QStringLiteral("people_waiting_top")).save(QStringLiteral(QT_TESTCASE_BUILDDIR "/people_waiting_top.png")));
    auto* list = rig.byObjectName(QStringLiteral("addPersonList"));
    QVERIFY(list);
    // The furthest scroll position is the content height less the visible height: 3000 of content
    // in a 700 high list would give 2300. The wait after it lets the rows at the end be laid out
    // before the grab.
    list->setProperty("contentY", list->property("contentHeight").toReal() - list->height());
    QTest::qWait(50);
    const QImage end = rig.grab(QStringLiteral("people_waiting_end"));
    QVERIFY(end.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/people_waiting_end.png")));
    // The row's object name carries the shortened name of i = 49, the last person appended.
    auto* last = rig.byObjectName(QStringLiteral("waiting:person_49_with_a_long_na"));
    QVERIFY(last);
    const QRectF box = last->mapRectToScene(QRectF(0, 0, last->width(), last->height()));
    // 780 is the height the frame was loaded with, so the last row must lie wholly inside the
    // window after scrolling.
    QVERIFY2(box.bottom() <= 780 && box.top() >= 0, qPrintable(QString::number(box.top())));
    checkLayout(rig);
    engine->releaseAll();
  }

  void aFailedInvite() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    auto engine = std::make_shared<PeopleEngine>();
    const QString link = QStringLiteral("https://kivo.example/i/used");
    engine->previews.insert(link, EngineError(EngineErrorCode::inviteUnavailable, QStringLiteral("invite already used")));
    ScreenRig rig(engine);
    engine->scriptSnapshot(snapshot());
    QVERIFY(rig.start());
    QVERIFY(rig.load(people_frame::frame(), {1000, 700},
                     {{QStringLiteral("scope"), QVariant::fromValue(rig.scope())},
                      {QStringLiteral("body"), QStringLiteral("invite")},
                      {QStringLiteral("link"), link}}));
    // The lambda captures this by reference, so the item found by the last poll stays available to
    // the checks below.
    QQuickItem* line = nullptr;
    QVERIFY(ScreenRig::waitFor([&] {
      line = rig.byObjectName(QStringLiteral("previewError"));
      return line && line->isVisible();
    }));
    QCOMPARE(line->property("text").toString(), QStringLiteral("This link was already used."));
    QTest::qWait(50);
    const QImage shot = rig.grab(QStringLiteral("people_failed_invite"));
    QVERIFY(shot.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/people_failed_invite.png")));
    // Checks the painted picture and not just the item's properties: more than 20 pixels in the
    // line's box must be near the expected red.
    QVERIFY(pixelsNear(shot, line, QColor(0xFFFB7185)) > 20);
    QVERIFY(!rig.byObjectName(QStringLiteral("connect"))->isVisible());
    checkLayout(rig);
  }

  void noCamera() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    // The default source is static, not tied to one view, so it is set before the frame with the
    // scan body is loaded.
    people::CodeScannerView::setDefaultSource([] { return std::unique_ptr<people::FrameSource>(new NoCamera); });
    auto engine = std::make_shared<PeopleEngine>();
    ScreenRig rig(engine);
    engine->scriptSnapshot(snapshot());
    QVERIFY(rig.start());
    QVERIFY(rig.load(people_frame::frame(), {480, 780},
                     {{QStringLiteral("scope"), QVariant::fromValue(rig.scope())}, {QStringLiteral("body"), QStringLiteral("scan")}}));
    QQuickItem* message = nullptr;
    QVERIFY(ScreenRig::waitFor([&] {
      message = rig.byObjectName(QStringLiteral("scanMessageText"));
      return message && message->isVisible();
    }));
    QCOMPARE(message->property("text").toString(), QStringLiteral("The camera isn't available."));
    QTest::qWait(50);
    QVERIFY(rig.grab(QStringLiteral("people_no_camera")).save(QStringLiteral(QT_TESTCASE_BUILDDIR "/people_no_camera.png")));
    // An empty function takes NoCamera out again, so it does not carry over to tests that run
    // later in this process.
    people::CodeScannerView::setDefaultSource({});
    checkLayout(rig);
  }
};

int main(int argc, char** argv) {
  kivo::uitest::prepareRigProcess();
  kivo::uitest::VirtualDisplay display;
  // The display starts before QGuiApplication is built, because the constructor reads
  // QT_QPA_PLATFORM and connects to the display. Being declared first, the display is also
  // destroyed after the application that uses it.
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  PeopleScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "people_screenshot.moc"
