// The file tile in a window (saved beside the test as file_tiles.png): what it shows for a
// name, a glyph or an overlay, the plate with and without a ring, the ring's arc and
// colour; and a ring that repaints only when its colour changed or its arc visibly moved.
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "app/components/ring.hpp"
#include "app/components/tile_rules.hpp"
#include "app/theme/glyph.hpp"
#include "app/theme/icon.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/theme.hpp"
#include "testing/qt/support/counting_paints.hpp"

// Judges the file tile and its ring by item properties, by pixels of a grabbed frame and by a
// count of paints. The first test loads one QML scene with all the tiles and samples a single
// frame of it, turning angles into pixels. The two repaint tests leave QML out: they put a
// CountingRing straight into a window and compare its counter around a change. The table-driven
// last test calls ringArcMoved without a window. The plugin imports link in the static QML modules
// that the scene imports.
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)

using namespace kivo::ui;

namespace file_tile_qml {

// Eight tiles of 50 with seven gaps of 10 and a margin of 5 at both ends make 480, the width of
// the test window.
constexpr auto tiles = R"(
import QtQuick
import Kivo.Theme
import Kivo.Components

Rectangle {
    width: 8 * 60
    height: 60
    color: KivoTheme.pageBackground
    Row {
        x: 5; y: 5
        spacing: 10
        KivoFileTile { objectName: "jpeg"; name: "photo.jpeg" }
        KivoFileTile { objectName: "readme"; name: "README" }
        KivoFileTile { objectName: "clock"; glyph: KivoGlyph.Clock; glyphColor: KivoTheme.warning }
        KivoFileTile { objectName: "empty" }
        KivoFileTile { objectName: "zero"; name: "a.tar.gz"; progress: 0 }
        KivoFileTile { objectName: "over"; name: "archive.7z"; progress: 1.5 }
        KivoFileTile { objectName: "paused"; name: "clip.backup"; progress: 0.25; paused: true }
        KivoFileTile {
            objectName: "overlaid"
            name: "photo.jpeg"
            progress: 0.6
            overlay: KivoIcon { objectName: "pauseIcon"; glyph: KivoGlyph.Pause; size: 18; color: KivoTheme.text }
        }
    }
}
)";

// A colour within `tolerance` of `expected` in every channel.
bool near(QColor actual, QRgb expected, int tolerance = 24) {
  // The default of 24 leaves room for antialiasing, but it cannot tell the track from the bare
  // page: white at alpha 0x17 (23 of 255) lifts a channel by at most 23. Checks for the track
  // therefore pass 8 and the one for the page passes 2. Alpha is not compared.
  const QColor e = QColor::fromRgb(expected);
  return std::abs(actual.red() - e.red()) <= tolerance && std::abs(actual.green() - e.green()) <= tolerance &&
         std::abs(actual.blue() - e.blue()) <= tolerance;
}

// What `over` with `alpha` makes of the page background.
QRgb blendOnPage(QRgb over) {
  const QColor page = QColor::fromRgba(palette::pageBackground);
  const QColor top = QColor::fromRgba(over);
  // For the track this is 23/255, about 0.09, so a page channel of 100 becomes 100 * 0.91 + 255 *
  // 0.09, rounded to 114.
  const qreal a = top.alphaF();
  return qRgb(qRound(page.red() * (1 - a) + top.red() * a), qRound(page.green() * (1 - a) + top.green() * a),
              qRound(page.blue() * (1 - a) + top.blue() * a));
}

using CountingRing = kivo::uitest::CountingPaints<KivoRing>;

}  // namespace file_tile_qml

using namespace file_tile_qml;

class FileTileQml : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { installKivoTheme(); }

  void tilesShowTheirContentAndRing() {
    // Locals go in reverse order, so the engine outlives the component and the items made from it.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(tiles, QUrl(QStringLiteral("qrc:/file_tile_qml/Tiles.qml")));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    QQuickWindow window;
    window.resize(480, 60);
    // Sets the visual parent; the unique_ptr still owns the root, so the end of the window does
    // not delete it.
    qobject_cast<QQuickItem*>(root.get())->setParentItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const auto tile = [&](const char* name) { return root->findChild<QQuickItem*>(QString::fromLatin1(name)); };
    // Part names such as "glyph" recur in the tiles, so the search starts at the tile, not at the
    // root.
    const auto part = [&](const char* name, const char* which) {
      return tile(name)->findChild<QQuickItem*>(QString::fromLatin1(which));
    };
    // Joins the visible parts with commas, so a comparison with "label" also proves that the
    // overlay and the glyph are not shown.
    const auto shows = [&](const char* name) {
      QStringList visible;
      for (const char* which : {"overlay", "glyph", "label"}) {
        QQuickItem* p = part(name, which);
        const bool on = std::strcmp(which, "overlay") == 0 ? p->property("item").value<QObject*>() != nullptr
                                                             : p->isVisible();
        if (on) visible.append(QString::fromLatin1(which));
      }
      return visible.join(u',');
    };

    // Content: the label, the file glyph, the given glyph, the overlay.
    QCOMPARE(shows("jpeg"), QStringLiteral("label"));
    QCOMPARE(part("jpeg", "label")->property("text").toString(), QStringLiteral("JPEG"));
    QCOMPARE(shows("readme"), QStringLiteral("glyph"));
    QCOMPARE(part("readme", "glyph")->property("glyph").value<KivoGlyph>(), KivoGlyph::File);
    QCOMPARE(part("readme", "glyph")->property("color").value<QColor>(), QColor::fromRgba(palette::mutedText));
    QCOMPARE(shows("clock"), QStringLiteral("glyph"));
    QCOMPARE(part("clock", "glyph")->property("glyph").value<KivoGlyph>(), KivoGlyph::Clock);
    QCOMPARE(part("clock", "glyph")->property("color").value<QColor>(), QColor::fromRgba(palette::warning));
    QCOMPARE(part("empty", "glyph")->property("glyph").value<KivoGlyph>(), KivoGlyph::File);
    QCOMPARE(part("zero", "label")->property("text").toString(), QStringLiteral("GZ"));
    // "backup" is too long for a label, so the tile falls back to the file glyph.
    QCOMPARE(shows("paused"), QStringLiteral("glyph"));
    QCOMPARE(shows("overlaid"), QStringLiteral("overlay"));
    QVERIFY(root->findChild<KivoIcon*>("pauseIcon"));

    // The plate: a rounded square of 44 without a ring, a circle of 40 with one.
    QCOMPARE(part("jpeg", "plate")->width(), 44.0);
    QCOMPARE(part("jpeg", "plate")->property("radius").toReal(), 11.0);
    QVERIFY(!part("jpeg", "ring")->isVisible());
    // A progress of 0 is not the same as no progress: the plate shrinks and the ring shows. The
    // radius of 20 is half of 40, which makes the circle.
    QCOMPARE(part("zero", "plate")->width(), 40.0);
    QCOMPARE(part("zero", "plate")->property("radius").toReal(), 20.0);
    QVERIFY(part("zero", "ring")->isVisible());
    QCOMPARE(part("paused", "ring")->property("paused").toBool(), true);

    // One frame serves the samples below. It is saved before they run, so the picture exists when
    // a colour check fails.
    const QImage shot = window.grabWindow();
    QVERIFY(shot.save(QStringLiteral(KIVO_TEST_OUTPUT "/file_tiles.png")));
    // A point of the ring's middle line, at `degrees` clockwise from the top.
    const auto ringAt = [&](const char* name, qreal degrees) {
      // Half a stroke in from the edge keeps the sample off the antialiased rims. y grows
      // downwards, hence the minus: 0 degrees gives (25, 25 - r), 90 gives (25 + r, 25). Scene
      // coordinates serve as image pixels, which needs a device pixel ratio of 1.
      const qreal r = 25 - ringStroke / 2;
      const qreal a = degrees * std::numbers::pi / 180;
      const QPointF local(25 + r * std::sin(a), 25 - r * std::cos(a));
      return shot.pixelColor(tile(name)->mapToScene(local).toPoint());
    };
    const QRgb track = blendOnPage(tile_colors::track);
    const QRgb cyan = tile_colors::moving;
    const QRgb amber = tile_colors::paused;
    // At 0 the track alone; above 1 the full circle; a quarter from the top, in amber.
    for (const qreal degrees : {2.0, 90.0, 180.0, 270.0, 358.0}) {
      QVERIFY2(near(ringAt("zero", degrees), track, 8), qPrintable(ringAt("zero", degrees).name()));
      QVERIFY2(near(ringAt("over", degrees), cyan), qPrintable(ringAt("over", degrees).name()));
    }
    // 0.25 * 360 ends the arc at 90 degrees, between 45 and 135. For the overlaid tile 0.6 * 360 =
    // 216 lies between 200 and 240.
    QVERIFY(near(ringAt("paused", 45), amber));
    QVERIFY(near(ringAt("paused", 135), track, 8));
    QVERIFY(near(ringAt("paused", 270), track, 8));
    QVERIFY(near(ringAt("overlaid", 200), cyan));
    QVERIFY(near(ringAt("overlaid", 240), track, 8));
    // No ring: the page shows where the ring would be.
    QVERIFY(near(ringAt("jpeg", 0), palette::pageBackground, 2));
  }

  // A new fraction or a pause repaints the ring; the same values again do not.
  void ringRepaintsOnlyOnAChange() {
    QQuickWindow window;
    window.resize(60, 60);
    auto* ring = new CountingRing(window.contentItem());
    ring->setSize({50, 50});
    ring->setProgress(0.3);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    (void)window.grabWindow();
    // The first frames may paint more than once, so this asks for a minimum; what follows counts
    // differences.
    QVERIFY(ring->paints >= 1);
    // Grabbing the window renders a frame at once, so a repaint the change asked for has happened
    // when the counter is read.
    const auto paintsAfter = [&](auto change) {
      const int before = ring->paints;
      change();
      (void)window.grabWindow();
      return ring->paints - before;
    };
    QCOMPARE(paintsAfter([&] {
               ring->setProgress(0.3);
               ring->setPaused(false);
             }),
             0);
    QCOMPARE(paintsAfter([&] { ring->setProgress(0.31); }), 1);
    QCOMPARE(paintsAfter([&] { ring->setPaused(true); }), 1);
  }

  // At 50 by 50 the middle line is about 149 pixels: a step of 0.001 moves the arc's end by
  // 0.15 of a pixel. Small steps repaint once their sum reaches a pixel; 0 and full always.
  void ringRepaintsOnlyAVisibleMove() {
    QQuickWindow window;
    window.resize(60, 60);
    auto* ring = new CountingRing(window.contentItem());
    ring->setSize({50, 50});
    ring->setProgress(0.3);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    (void)window.grabWindow();
    const auto paintsAfter = [&](qreal progress) {
      const int before = ring->paints;
      ring->setProgress(progress);
      (void)window.grabWindow();
      return ring->paints - before;
    };
    // The distance is measured from the last painted fraction, not the last one set: six steps
    // come to 0.006 * 149 = 0.89 of a pixel.
    for (int i = 1; i <= 6; ++i) QCOMPARE(paintsAfter(0.3 + i * 0.001), 0);
    QCOMPARE(ring->progress(), 0.306);
    // 0.007 * 149 = 1.04 pixels: painted, and 0.307 becomes the new base.
    QCOMPARE(paintsAfter(0.307), 1);
    QCOMPARE(paintsAfter(0.3075), 0);
    QCOMPARE(paintsAfter(0.9999), 1);
    // The end moves by 0.015 of a pixel, but the circle closes; from 0.0001 to 0 the arc vanishes
    // with as small a step.
    QCOMPARE(paintsAfter(1), 1);
    QCOMPARE(paintsAfter(1.5), 0);
    QCOMPARE(paintsAfter(0.0001), 1);
    QCOMPARE(paintsAfter(0), 1);
    QCOMPARE(paintsAfter(-1), 0);

    // After a skipped step the next visible one draws the arc to the latest fraction.
    const auto arcEnd = [&](qreal degrees) {
      const qreal r = 25 - ringStroke / 2;
      const qreal a = degrees * std::numbers::pi / 180;
      return window.grabWindow().pixelColor(QPointF(25 + r * std::sin(a), 25 - r * std::cos(a)).toPoint());
    };
    QCOMPARE(paintsAfter(0.5), 1);
    QVERIFY(near(arcEnd(170), tile_colors::moving));
    QVERIFY(!near(arcEnd(200), tile_colors::moving));
    QCOMPARE(paintsAfter(0.505), 0);
    // Measured from the painted 0.5, since 0.505 (0.745 of a pixel) was skipped; the arc now ends
    // at 216 degrees and covers 200.
    QCOMPARE(paintsAfter(0.6), 1);
    QVERIFY(near(arcEnd(200), tile_colors::moving));
  }

  void ringArcMovesByADevicePixel_data() {
    QTest::addColumn<qreal>("from");
    QTest::addColumn<qreal>("to");
    QTest::addColumn<qreal>("circumference");
    QTest::addColumn<bool>("moved");
    QTest::newRow("same") << 0.3 << 0.3 << 149.0 << false;
    QTest::newRow("under a pixel") << 0.3 << 0.306 << 149.0 << false;
    QTest::newRow("a pixel on") << 0.3 << 0.307 << 149.0 << true;
    QTest::newRow("a pixel back") << 0.3 << 0.293 << 149.0 << true;
    // 0.001 is 0.149 of a pixel on the small ring but 1.49 on one ten times larger.
    QTest::newRow("under a pixel, larger") << 0.3 << 0.301 << 1490.0 << true;
    QTest::newRow("leaves 0") << 0.0 << 0.0001 << 149.0 << true;
    QTest::newRow("reaches 0") << 0.0001 << 0.0 << 149.0 << true;
    QTest::newRow("reaches full") << 0.9999 << 1.0 << 149.0 << true;
    QTest::newRow("leaves full") << 1.0 << 0.9999 << 149.0 << true;
    QTest::newRow("full and above") << 1.0 << 1.5 << 149.0 << false;
    QTest::newRow("0 and below") << -1.0 << 0.0 << 149.0 << false;
    QTest::newRow("NaN as 0") << qQNaN() << 0.0 << 149.0 << false;
    // NaN counts as 0, so this step leaves 0 and is a move although it spans 0.015 of a pixel.
    QTest::newRow("NaN to a little") << qQNaN() << 0.0001 << 149.0 << true;
  }
  void ringArcMovesByADevicePixel() {
    QFETCH(qreal, from);
    QFETCH(qreal, to);
    QFETCH(qreal, circumference);
    QFETCH(bool, moved);
    QCOMPARE(ringArcMoved(from, to, circumference), moved);
  }
};

QTEST_MAIN(FileTileQml)
#include "file_tile_qml.moc"
