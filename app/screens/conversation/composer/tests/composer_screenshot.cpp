// The composer on a real X display: an Xvfb of the program's own (the test skips, saying
// why, when there is none). Pictures of the tray (a name with a problem, a long name, an
// album, the counter) wide and narrow, of the blocked composer and of the drop overlay,
// each saved beside the test as composer_<name>.png, with the colours the controls paint.
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <string>

#include "composer_bench.hpp"
#include "testing/qt/support/xvfb.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComposerPlugin)

using namespace composer_bench;

namespace composer_screenshot {

std::string noDisplay;

QImage saved(ScreenRig& rig, const QString& name) {
  QTest::qWait(50);
  const QImage picture = rig.grab(name);
  picture.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/composer_%1.png").arg(name));
  return picture;
}

// The colour at the item's point (x, y of the item), in the picture.
QRgb at(const QImage& picture, QQuickItem* item, qreal x, qreal y) {
  const QPointF p = item->mapToScene({x, y});
  return picture.pixel(qRound(p.x()), qRound(p.y()));
}

}  // namespace composer_screenshot

using namespace composer_screenshot;

class ComposerScreenshot : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }

  void tray() {
    Bench b;
    b.draft.addFiles({file(QStringLiteral("/d/report.pdf"), 123456), file(QStringLiteral("/d/") + hostile::name255()),
                      file(QStringLiteral("/d/notes"), 12)});
    b.draft.rename(0, QStringLiteral("a/b"));
    b.draft.setNote(QStringLiteral("n").repeated(420));
    b.rig.markOutside(hostile::name255());
    QVERIFY(b.load({{"albumName", QStringLiteral("Trip")}}));
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));
    const QImage wide = saved(b.rig, QStringLiteral("tray_wide"));
    QCOMPARE(wide.width(), 640);
    // The note box on the raised surface; the attach button's circle beside its glyph.
    QQuickItem* box = b.rig.byObjectName(QStringLiteral("noteBox"));
    QCOMPARE(at(wide, box, 4, box->height() / 2), 0xFF131B2Eu);
    QQuickItem* attach = within(b.rig.byObjectName(QStringLiteral("attachButton")), QStringLiteral("circle"));
    QCOMPARE(at(wide, attach, 4, attach->height() / 2), 0xFF1E293Bu);
    // The caption of the name with a problem, in its colour somewhere along its line.
    QQuickItem* caption = b.in(QStringLiteral("/d/report.pdf"), QStringLiteral("nameProblem"));
    QVERIFY(caption && caption->isVisible());
    bool red = false;
    for (int x = 0; x < caption->width() && !red; ++x) {
      for (int y = 0; y < caption->height() && !red; ++y) {
        const QRgb c = at(wide, caption, x, y);
        red = qRed(c) > 0xC0 && qGreen(c) < 0x90;
      }
    }
    QVERIFY(red);
    // A name with a problem leaves the send button dimmed.
    QQuickItem* circle = within(b.rig.byObjectName(QStringLiteral("sendButton")), QStringLiteral("circle"));
    QVERIFY(at(wide, circle, 4, circle->height() / 2) != 0xFF06B6D4u);
    b.draft.rename(0, QStringLiteral("summary"));
    QTRY_COMPARE(at(b.rig.grab(QStringLiteral("sendable")), circle, 4, circle->height() / 2), 0xFF06B6D4u);
    b.draft.rename(0, QStringLiteral("a/b"));

    b.rig.resize({360, 480});
    QTRY_COMPARE(b.rig.window()->width(), 360);
    QVERIFY2(b.settledLayout().isEmpty(), qPrintable(b.settledLayout().join(u'\n')));
    saved(b.rig, QStringLiteral("tray_narrow"));
    QVERIFY2(b.rig.outsideTextProblems().isEmpty(), qPrintable(b.rig.outsideTextProblems().join(u'\n')));
  }

  // Dimmed to 40%: the send circle is no longer its full accent.
  void blocked() {
    Bench b;
    b.draft.addFiles({file(QStringLiteral("/d/report.pdf"))});
    QVERIFY(b.load({{"connected", false}}));
    const QImage picture = saved(b.rig, QStringLiteral("blocked"));
    QQuickItem* circle = within(b.rig.byObjectName(QStringLiteral("sendButton")), QStringLiteral("circle"));
    const QRgb c = at(picture, circle, 4, circle->height() / 2);
    QVERIFY2(qBlue(c) < 0xB6 * 6 / 10, qPrintable(QString::number(c, 16)));
  }

  // The overlay's fill over the page, and the dashed frame 16 in: dashes and gaps.
  void dropOverlay() {
    Bench b;
    QVERIFY(b.load({{"dragging", true}}));
    const QImage picture = saved(b.rig, QStringLiteral("drop_overlay"));
    const QRgb fill = picture.pixel(8, 240);
    QVERIFY2(qAbs(qRed(fill) - 0x0B) <= 1 && qAbs(qGreen(fill) - 0x0F) <= 1 && qAbs(qBlue(fill) - 0x17) <= 1,
             qPrintable(QString::number(fill, 16)));
    // Along the top edge of the frame (y = 16): lighter dash pixels and page-coloured gaps.
    int dash = 0;
    int gap = 0;
    for (int x = 60; x < 580; ++x) {
      const QRgb c = picture.pixel(x, 16);
      (qBlue(c) > 0x30 ? dash : gap)++;
    }
    QVERIFY2(dash > 150 && gap > 100, qPrintable(QStringLiteral("%1 dash, %2 gap").arg(dash).arg(gap)));
  }
};

int main(int argc, char** argv) {
  kivo::uitest::prepareRigProcess();
  kivo::uitest::VirtualDisplay display;
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  ComposerScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "composer_screenshot.moc"
