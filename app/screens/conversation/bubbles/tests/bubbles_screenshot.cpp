// A conversation's bubbles on a real X display: an Xvfb of the program's own (the test
// skips, saying why, when there is none). Wide (900, share 0.6) and narrow (380, share
// 0.88): the outgoing bubbles meet the end edge in teal, the incoming ones the start edge
// in slate, over the page. Each picture is saved beside the test as bubbles_<width>_<page>.png.
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <string>

#include "bubbles_pages.hpp"
#include "testing/qt/support/xvfb.hpp"
#include "testing/ui_rig/ui_rig.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_BubblesPlugin)

using namespace bubbles_pages;
using namespace kivo::uitest;

namespace bubbles_screenshot {

std::string noDisplay;

}  // namespace bubbles_screenshot

using namespace bubbles_screenshot;

class BubblesScreenshot : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theConversationsBubbles() {
    if (!noDisplay.empty()) QSKIP(noDisplay.c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const struct {
      const char* name;
      QSize size;
      qreal share;
    } shots[] = {{"wide", {900, 1000}, 0.6}, {"narrow", {380, 1000}, 0.88}};
    // The screen is 1024 high: the bubbles in two pages.
    const QVariantList all = conversationItems();
    for (const auto& shot : shots) for (int page : {0, 1}) {
      const QVariantList items = all.mid(page * 5, 5);
      const QString name = QStringLiteral("%1_%2").arg(QString::fromUtf8(shot.name)).arg(page + 1);
      ScreenRig rig;
      QVERIFY(rig.load(kListPage, shot.size, {{QStringLiteral("items"), items}, {QStringLiteral("share"), shot.share}}));
      QTRY_COMPARE(rig.window()->width(), shot.size.width());
      QList<QQuickItem*> bodies;
      for (QQuickItem* item : rig.items()) {
        if (item->objectName() == QStringLiteral("bubbleBody")) bodies.append(item);
      }
      QCOMPARE(bodies.size(), items.size());
      QTest::qWait(50);
      const QImage picture = rig.grab(QStringLiteral("bubbles_") + name);
      QCOMPARE(picture.width(), shot.size.width());
      QVERIFY(picture.save(QStringLiteral(QT_TESTCASE_BUILDDIR "/bubbles_%1.png").arg(name)));
      // Each page starts with a bubble that sends (the end edge, teal), then one that
      // receives (the start edge, slate).
      const auto inside = [&](QQuickItem* body, qreal x) {
        return picture.pixel(body->mapToScene(QPointF(x, body->height() / 2)).toPoint());
      };
      QCOMPARE(inside(bodies[0], bodies[0]->width() - 2), 0xFF0A2A35u);
      QCOMPARE(picture.pixel(int(bodies[0]->mapToScene(QPointF(bodies[0]->width(), 0)).x()) + 2,
                             int(bodies[0]->mapToScene(QPointF(0, bodies[0]->height() / 2)).y())),
               0xFF0B0F17u);
      QCOMPARE(inside(bodies[1], 2), 0xFF1E293Bu);
      QCOMPARE(bodies[1]->mapToScene(QPointF(0, 0)).x(), 16.0);
      QCOMPARE(bodies[0]->mapToScene(QPointF(bodies[0]->width(), 0)).x(), shot.size.width() - 16.0);
      QVERIFY2(rig.layoutProblems().isEmpty(), qPrintable(rig.layoutProblems().join(u'\n')));
    }
  }
};

int main(int argc, char** argv) {
  kivo::uitest::prepareRigProcess();
  kivo::uitest::VirtualDisplay display;
  noDisplay = display.start();
  if (noDisplay.empty()) qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  BubblesScreenshot test;
  return QTest::qExec(&test, argc, argv);
}

#include "bubbles_screenshot.moc"
