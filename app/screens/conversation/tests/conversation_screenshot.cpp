// The conversation on a real X display: an Xvfb of the program's own (the test skips,
// saying why, when there is none). Pictures of the empty conversation, transfers in
// motion, long names, 5,000 transfers, an error toast, the drop overlay and the details
// panel beside and over the column, each saved beside the test as conversation_<name>.png,
// with the rig's layout and plain-text checks and a few pixels: the page, the header, the
// panel and the barrier.
#include <QGuiApplication>
#include <QImage>
#include <QTest>

#include <string>

#include "app/components/overlays/kivo_overlays.hpp"
#include "app/components/overlays/toast_host.hpp"
#include "app/engine/engine_error.hpp"
#include "conversation_rig.hpp"
#include "testing/qt/support/xvfb.hpp"

using namespace kivo::ui;
using namespace conversation_rig;

namespace conversation_screenshot {

// Why the display could not start, or empty when it runs. main sets it before any test and init
// reads it.
std::string noDisplay;
const QString ana = QStringLiteral("ana");

// Gives every file 40,000,000 bytes with the same part done and derives the totals from the files,
// so the bubbles and the transfer agree. Two files at 30,000,000 make 60,000,000 of 80,000,000.
Transfer moving(const QString& id, QStringList files, TransferPhase phase, TransferDirection direction, qint64 done) {
  Transfer t = transfer(id, ana, kNow.addSecs(-120), std::move(files), phase, direction);
  for (auto& f : t.files) {
    f.size = 40'000'000;
    f.bytesDone = done;
  }
  t.bytesTotal = 40'000'000 * t.files.size();
  t.bytesDone = done * t.files.size();
  return t;
}

}  // namespace conversation_screenshot

using namespace conversation_screenshot;

// Each test opens its own Bench, waits until the item it needs is shown, and only then checks and
// saves. The waits matter because items appear as the event loop runs, not when open returns.
class ConversationScreenshot : public QObject {
  Q_OBJECT

  std::unique_ptr<Bench> bench;

  // Replaces any earlier bench. The result has to be verified by the caller, since the rest of a
  // test works on an open window.
  bool open(const EngineSnapshot& s, QSize size = {1000, 700}) {
    bench = std::make_unique<Bench>();
    return bench->open(s, ana, size);
  }
  // A failed QVERIFY2 returns from this helper only. The test is marked failed but goes on, so its
  // picture is still saved for a look at the problem.
  void checkLayout() {
    QVERIFY2(bench->rig->layoutProblems().isEmpty(), qPrintable(bench->rig->layoutProblems().join(QLatin1Char('\n'))));
    QVERIFY2(bench->rig->outsideTextProblems().isEmpty(),
             qPrintable(bench->rig->outsideTextProblems().join(QLatin1Char('\n'))));
  }
  // Runs the event loop for 50 ms before grabbing, so pending updates can reach the window. A file
  // that cannot be written is only a warning, because the pixel checks use the returned image.
  QImage save(const QString& name) {
    QTest::qWait(50);
    const QImage picture = bench->rig->grab(QStringLiteral("conversation_") + name);
    if (!picture.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/conversation_%1.png").arg(name))) {
      qWarning("picture %s not saved", qPrintable(name));
    }
    return picture;
  }

 private Q_SLOTS:
  // Runs before each test, and a skip here keeps the test body from running. The platform check
  // fails the test if Qt came up on something other than the X display, where the pictures would
  // not show what they claim.
  void init() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }
  // Runs after failed tests as well, so no window stays open into the next one.
  void cleanup() { bench.reset(); }

  void empty() {
    QVERIFY(open(snapshot({person(ana)})));
    checkLayout();
    const QImage picture = save(QStringLiteral("empty"));
    // Pixels read as alpha, red, green, blue, so an opaque colour starts with FF. With no bubbles
    // the centre is bare page.
    QCOMPARE(picture.pixel(picture.width() / 2, picture.height() / 2), 0xFF0B0F17u);
    QCOMPARE(picture.pixel(picture.width() - 4, 4), 0xFF131B2Eu);  // the header
  }

  void inMotion() {
    QVERIFY(open(snapshot({person(ana)}, {moving(QStringLiteral("s1"), {QStringLiteral("video.mp4")}, TransferPhase::sending,
                                                 TransferDirection::outgoing, 12'000'000),
                                          moving(QStringLiteral("r1"), {QStringLiteral("scan.pdf"), QStringLiteral("scan2.pdf")},
                                                 TransferPhase::receiving, TransferDirection::incoming, 30'000'000),
                                          moving(QStringLiteral("p1"), {QStringLiteral("backup.tar")}, TransferPhase::paused,
                                                 TransferDirection::incoming, 5'000'000)})));
    // Items are looked up by transfer id and file index. p1 is the last transfer in the snapshot,
    // so its bubble stands for the whole list being in place.
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("p1/0")) != nullptr; }));
    checkLayout();
    save(QStringLiteral("in_motion"));
  }

  void longNames() {
    Transfer t = transfer(QStringLiteral("l1"), ana, kNow.addSecs(-60),
                          {QStringLiteral("a-very-long-file-name-that-goes-on-and-on-and-on-without-end-2026.pdf"),
                           QStringLiteral("another_rather_long_name_with_underscores_and_numbers_0123456789.tar.gz")});
    t.note = QStringLiteral("A note long enough to wrap onto a second line inside the bubble, to see how it flows.");
    QVERIFY(open(snapshot({person(QStringLiteral("ana"))}, {t})));
    // A long name in the draft puts the composer's tray under the same layout check as the
    // bubbles.
    bench->draft()->addFiles({PickedFile{QStringLiteral("/d/quarterly-report-final-final-really-final-v12.pdf"),
                                         QStringLiteral("quarterly-report-final-final-really-final-v12.pdf"), 1'234'567}});
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("composerTray")) != nullptr; }));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("l1/1")) != nullptr; }));
    checkLayout();
    save(QStringLiteral("long_names"));
  }

  void fiveThousand() {
    QList<Transfer> list;
    for (int i = 0; i < 5000; ++i) {
      // The times are an hour apart, from 5000 hours before kNow up to one hour before it, so the
      // list is in time order and spans many days. Ids are padded to four digits, and odd ones are
      // incoming.
      list.append(transfer(QStringLiteral("t%1").arg(i, 4, 10, QLatin1Char('0')), ana, kNow.addSecs(-3600 * (5000 - i)),
                           {QStringLiteral("file-%1.txt").arg(i)}, TransferPhase::saved,
                           i % 2 ? TransferDirection::incoming : TransferDirection::outgoing));
    }
    QVERIFY(open(snapshot({person(ana)}, list)));
    // The newest transfer has to be on show without any scrolling.
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("t4999/0")) != nullptr; }));
    checkLayout();
    save(QStringLiteral("5000"));
  }

  void errorToast() {
    QVERIFY(open(snapshot({person(ana)})));
    bench->draft()->addFiles({PickedFile{QStringLiteral("/d/a.txt"), QStringLiteral("a.txt"), 10}});
    // Set before the click, so that the send started by the button is the call that fails.
    bench->engine->failNext = EngineError(EngineErrorCode::notAContact, QStringLiteral("not a contact"));
    QVERIFY(bench->rig->waitFor([&] { return bench->view()->canSend(); }));
    QVERIFY(bench->rig->click(bench->rig->byObjectName(QStringLiteral("sendButton"))));
    QVERIFY(bench->rig->waitFor([&] { return KivoOverlays::of(&bench->rig->qml())->toasts()->showing(); }));
    save(QStringLiteral("error_toast"));
  }

  void dropOverlay() {
    QVERIFY(open(snapshot({person(ana)}, {transfer(QStringLiteral("t1"), ana, kNow.addSecs(-60))})));
    // Sets the state a drag would bring about, so no drag has to be simulated through the X
    // server.
    bench->screen()->setProperty("dragging", true);
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("dropOverlay")) != nullptr; }));
    checkLayout();
    save(QStringLiteral("drop_overlay"));
  }

  // The two widths lie on either side of the point where the panel stops fitting beside the column
  // and covers it instead.
  void panels_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("beside") << 900;
    QTest::newRow("over") << 800;
  }
  void panels() {
    QFETCH(int, width);
    QVERIFY(open(snapshot({person(ana)}, {transfer(QStringLiteral("t1"), ana, kNow.addSecs(-60), {QStringLiteral("photo.jpg")})}),
                 {width, 700}));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("t1/0")) != nullptr; }));
    // A function declared in QML is reached by name, with its arguments as QVariant: the
    // transfer's id and the index of the file.
    QVERIFY(QMetaObject::invokeMethod(bench->screen(), "openDetails", Q_ARG(QVariant, QStringLiteral("t1")), Q_ARG(QVariant, 0)));
    QVERIFY(bench->rig->waitFor([&] { return bench->shown(QStringLiteral("transferDetailsPanel")) != nullptr; }));
    const QImage picture = save(QStringLiteral("panel_%1").arg(width));
    const int y = picture.height() / 2;
    // Counted from the right edge, so the sample falls on the panel at both widths: x is 730 at
    // 900 and 630 at 800.
    QCOMPARE(picture.pixel(width - 170, y + 200), 0xFF131B2Eu);  // the panel's surface
    if (width == 900) {
      QCOMPARE(picture.pixel(100, y + 200), 0xFF0B0F17u);  // the page beside it
    } else {
      // The page under the barrier is darker than the page.
      const QRgb under = picture.pixel(100, y + 200);
      // Each channel must be below the page's own 0B, 0F and 17. The exact blend is left open, so
      // another barrier opacity still passes.
      QVERIFY2(qRed(under) < 0x0B && qGreen(under) < 0x0F && qBlue(under) < 0x17, qPrintable(QString::number(under, 16)));
    }
  }
};

// The order matters: QGuiApplication picks its platform when constructed, so the display must be
// running and the variable set by then. The display is declared before the application and is
// therefore destroyed after it. Without a display the tests still run, and each one skips with the
// reason.
int main(int argc, char** argv) {
  kivo::uitest::prepareRigProcess();
  kivo::uitest::VirtualDisplay display;
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  ConversationScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "conversation_screenshot.moc"
