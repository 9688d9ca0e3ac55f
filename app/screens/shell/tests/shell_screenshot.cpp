// The shell's widths on a real X display: an Xvfb of the program's own (the test skips,
// saying why, when there is none). At 1200, 1000, 800 and 720 the sidebar column is 260,
// 250, 210 and 210 wide: its last pixel column is the divider over the raised surface
// (0xFF131B2E), the page (0xFF0B0F17) starts right after it; at 719 the tab bar shows and
// no sidebar. Each picture is saved beside the test as shell_<width>.png.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QTest>

#include <string>

#include "shell_rig.hpp"
#include "testing/qt/support/xvfb.hpp"

using namespace kivo::ui;
using namespace shell_rig;

namespace shell_screenshot {

std::string noDisplay;

}  // namespace shell_screenshot

using namespace shell_screenshot;

class ShellScreenshot : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theSidebarsWidths() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    Rig rig;
    QVERIFY(rig.start(Rig::stateOf({}), {1200, 700}));
    const std::pair<int, int> widths[] = {{1200, 260}, {1000, 250}, {800, 210}, {720, 210}};
    for (const auto& [width, sidebar] : widths) {
      rig.screen.resize({width, 700});
      QTRY_COMPARE(rig.screen.window()->width(), width);
      QQuickItem* column = rig.screen.byObjectName(QStringLiteral("sidebarColumn"));
      QVERIFY(column);
      QTRY_COMPARE(column->width(), qreal(sidebar));
      QTest::qWait(50);
      const QImage picture = rig.screen.grab(QStringLiteral("shell_%1").arg(width));
      QCOMPARE(picture.width(), width);
      QVERIFY(picture.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/shell_%1.png").arg(width)));
      // Half way down: below the header, above the rows at the bottom; the empty list.
      const int y = picture.height() / 2;
      const QRgb divider = picture.pixel(sidebar - 1, y);
      QCOMPARE(picture.pixel(sidebar - 2, y), 0xFF131B2Eu);
      QCOMPARE(picture.pixel(sidebar, y), 0xFF0B0F17u);
      QCOMPARE(picture.pixel(2, y), 0xFF131B2Eu);
      QCOMPARE(picture.pixel(sidebar + 8, y), 0xFF0B0F17u);
      // The hairline over the raised surface: lighter than it, in every channel.
      QVERIFY2(qRed(divider) > 0x13 && qGreen(divider) > 0x1B && qBlue(divider) > 0x2E,
               qPrintable(QString::number(divider, 16)));
      QVERIFY(!rig.shown("_TabBar"));
    }

    rig.screen.resize({719, 700});
    QTRY_VERIFY(rig.shown("_TabBar"));
    QTRY_VERIFY(!rig.screen.byObjectName(QStringLiteral("sidebarColumn")));
    const QImage narrow = rig.screen.grab(QStringLiteral("shell_719"));
    QVERIFY(narrow.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/shell_719.png")));
    QCOMPARE(narrow.pixel(2, narrow.height() / 2), 0xFF0B0F17u);
    QCOMPARE(narrow.pixel(2, narrow.height() - 4), 0xFF131B2Eu);  // the tab bar
  }
};

int main(int argc, char** argv) {
  kivo::uitest::prepareRigProcess();
  kivo::uitest::VirtualDisplay display;
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  ShellScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "shell_screenshot.moc"
