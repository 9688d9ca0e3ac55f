// The glyphs as painted: a sheet of all 22 in both forms at 18, 24 and 240 pixels (saved
// beside the test as glyph_sheet.png), with pixel checks on strokes, dots and boxes; and
// the icon item in a window: its colour, and a repaint only when something changed.
#include <QGuiApplication>
#include <QImage>
#include <QMetaEnum>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cmath>
#include <memory>

#include "app/theme/fonts.hpp"
#include "app/theme/glyph.hpp"
#include "app/theme/icon.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/text_styles.hpp"
#include "app/theme/theme.hpp"
#include "testing/qt/support/counting_paints.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)

using namespace kivo::ui;

namespace glyphs_paint {

constexpr QRgb ink = 0xFFFFFFFF;

QString nameOf(KivoGlyph g) {
  return QString::fromLatin1(QMetaEnum::fromType<KivoGlyph>().valueToKey(static_cast<int>(g)));
}

// The glyph as KivoIcon paints it, in white on transparent.
QImage render(KivoGlyph g, QSize box, bool filled) {
  QImage image(box, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  KivoIcon icon;
  icon.setGlyph(g);
  icon.setColor(QColor::fromRgba(ink));
  icon.setFilled(filled);
  icon.setSize(box);
  QPainter painter(&image);
  icon.paint(&painter);
  return image;
}

int alphaAt(const QImage& image, qreal x, qreal y) { return qAlpha(image.pixel(int(x), int(y))); }

// Coverage across a row segment, in pixels.
qreal coverage(const QImage& image, int y, int from, int to) {
  qreal sum = 0;
  for (int x = from; x < to; ++x) sum += qAlpha(image.pixel(x, y)) / 255.0;
  return sum;
}

struct Blob {
  QRect bounds;
  int pixels = 0;
};

// The pixels at least half covered inside `window`.
Blob blobIn(const QImage& image, QRect window) {
  Blob b;
  for (int y = window.top(); y <= window.bottom(); ++y)
    for (int x = window.left(); x <= window.right(); ++x)
      if (qAlpha(image.pixel(x, y)) >= 128) {
        b.bounds |= QRect(x, y, 1, 1);
        ++b.pixels;
      }
  return b;
}

using CountingIcon = kivo::uitest::CountingPaints<KivoIcon>;

}  // namespace glyphs_paint

using namespace glyphs_paint;

class GlyphsPaint : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { installKivoTheme(); }

  // Every glyph in both forms at the three sizes, on the page colour, with its name.
  void glyphSheet() {
    constexpr int cellW = 2 * (18 + 24 + 240) + 7 * 12;
    constexpr int cellH = 240 + 40;
    constexpr int columns = 2;
    const int rows = (glyphCount + columns - 1) / columns;
    QImage sheet(columns * cellW, rows * cellH, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor::fromRgba(palette::pageBackground));
    QPainter painter(&sheet);
    painter.setFont(KivoText::caption().font);
    for (int i = 0; i < glyphCount; ++i) {
      const auto g = static_cast<KivoGlyph>(i);
      const QPoint cell((i % columns) * cellW, (i / columns) * cellH);
      painter.setPen(QColor::fromRgba(palette::mutedText));
      painter.drawText(QRect(cell + QPoint(12, 4), QSize(cellW, 24)), Qt::AlignLeft | Qt::AlignVCenter, nameOf(g));
      int x = cell.x() + 12;
      for (const bool filled : {false, true}) {
        for (const int size : {18, 24, 240}) {
          const QImage glyph = render(g, QSize(size, size), filled);
          painter.drawImage(QPoint(x, cell.y() + 32), glyph);
          x += size + 12;
        }
      }
    }
    painter.end();
    const QString path = QStringLiteral(KIVO_TEST_OUTPUT "/glyph_sheet.png");
    QVERIFY(sheet.save(path));
    qInfo().noquote() << "glyph sheet:" << path;

    // Each glyph draws something at every size, and a filled glyph covers more.
    for (int i = 0; i < glyphCount; ++i) {
      const auto g = static_cast<KivoGlyph>(i);
      const Blob outline = blobIn(render(g, {240, 240}, false), QRect(0, 0, 240, 240));
      const Blob solid = blobIn(render(g, {240, 240}, true), QRect(0, 0, 240, 240));
      QVERIFY2(outline.pixels > 500, qPrintable(nameOf(g)));
      QVERIFY2(solid.pixels > outline.pixels, qPrintable(nameOf(g)));
      QVERIFY2(blobIn(render(g, {18, 18}, false), QRect(0, 0, 18, 18)).pixels > 0, qPrintable(nameOf(g)));
    }
  }

  // The stroke is 1.8 (filled: 2.4) of 24 at every size: measured across a pause bar.
  void strokeScalesWithTheIcon_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("filled");
    for (const int size : {18, 24, 36, 240}) {
      QTest::addRow("outline %d", size) << size << false;
      QTest::addRow("filled %d", size) << size << true;
    }
  }
  void strokeScalesWithTheIcon() {
    QFETCH(int, size);
    QFETCH(bool, filled);
    const QImage image = render(KivoGlyph::Pause, {size, size}, filled);
    const qreal unit = size / 24.0;
    // The left bar at x = 8, across the middle row.
    const qreal width = coverage(image, size / 2, 0, int(12 * unit));
    const qreal expected = (filled ? 2.4 : 1.8) * unit;
    QVERIFY2(std::abs(width - expected) <= 0.2 + 0.02 * expected,
             qPrintable(QStringLiteral("%1 px wide, expected %2").arg(width).arg(expected)));
  }

  // The dots of qr and info are 0.1 long: the round caps make them discs, not squares.
  void dotsAreRound_data() {
    QTest::addColumn<KivoGlyph>("glyph");
    QTest::addColumn<QPointF>("dot");
    QTest::addColumn<bool>("filled");
    // Filled, info is a solid disc that covers its dot.
    QTest::addRow("info") << KivoGlyph::Info << QPointF(12, 8) << false;
    QTest::addRow("qr centre") << KivoGlyph::Qr << QPointF(17, 17) << false;
    QTest::addRow("qr corner filled") << KivoGlyph::Qr << QPointF(20, 20) << true;
  }
  void dotsAreRound() {
    QFETCH(KivoGlyph, glyph);
    QFETCH(QPointF, dot);
    QFETCH(bool, filled);
    const QImage image = render(glyph, {240, 240}, filled);
    const QPointF centre = (dot + QPointF(0, 0.05)) * 10;
    const qreal radius = (filled ? 2.4 : 1.8) * 10 / 2;
    const Blob b = blobIn(image, QRectF(centre - QPointF(radius + 2, radius + 2), QSizeF(2 * radius + 4, 2 * radius + 4))
                                     .toAlignedRect());
    // A disc: as wide as high, its area pi r^2, its bounding box's corners empty.
    QVERIFY2(std::abs(b.bounds.width() - 2 * radius) <= 2, qPrintable(QString::number(b.bounds.width())));
    QVERIFY(std::abs(b.bounds.height() - b.bounds.width()) <= 2);
    const qreal area = M_PI * radius * radius;
    QVERIFY2(std::abs(b.pixels - area) <= 0.08 * area, qPrintable(QStringLiteral("%1 of %2").arg(b.pixels).arg(area)));
    const qreal corner = radius * 0.8;
    for (const QPointF c : {QPointF(-corner, -corner), QPointF(corner, -corner), QPointF(-corner, corner),
                            QPointF(corner, corner)})
      QCOMPARE(alphaAt(image, centre.x() + c.x(), centre.y() + c.y()), 0);
  }

  // A box that is not square scales by its shorter side and draws from the top left: the
  // square at its start is the square icon, the rest stays empty.
  void nonSquareBoxScalesByTheShorterSide_data() {
    QTest::addColumn<QSize>("box");
    QTest::addColumn<bool>("filled");
    QTest::addRow("wide") << QSize(240, 120) << false;
    QTest::addRow("wide filled") << QSize(240, 120) << true;
    QTest::addRow("tall") << QSize(60, 150) << false;
  }
  void nonSquareBoxScalesByTheShorterSide() {
    QFETCH(QSize, box);
    QFETCH(bool, filled);
    const int side = std::min(box.width(), box.height());
    for (int i = 0; i < glyphCount; ++i) {
      const auto g = static_cast<KivoGlyph>(i);
      const QImage stretched = render(g, box, filled);
      const QImage square = render(g, {side, side}, filled);
      QCOMPARE(stretched.copy(0, 0, side, side), square);
      const QRect rest = box.width() > box.height() ? QRect(side, 0, box.width() - side, side)
                                                    : QRect(0, side, side, box.height() - side);
      QImage empty(rest.size(), stretched.format());
      empty.fill(Qt::transparent);
      QVERIFY2(stretched.copy(rest) == empty, qPrintable(nameOf(g)));
    }
  }

  // Own colour first, then the palette's window text handed down the items, and the text
  // colour when nothing sets one.
  void colourOfAnIcon() {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import Kivo.Theme
Item {
    width: 200; height: 100
    KivoIcon { objectName: "plain"; glyph: KivoGlyph.Play; filled: true }
    KivoIcon { objectName: "own"; x: 40; glyph: KivoGlyph.Play; filled: true; color: "#ff00ff" }
    Item {
        objectName: "ambient"
        x: 80
        palette.windowText: "#33cc66"
        KivoIcon { objectName: "inner"; glyph: KivoGlyph.Play; filled: true }
    }
}
)",
                      QUrl(QStringLiteral("qrc:/glyphs_paint/Colours.qml")));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* plain = root->findChild<KivoIcon*>("plain");
    auto* own = root->findChild<KivoIcon*>("own");
    auto* inner = root->findChild<KivoIcon*>("inner");
    auto* ambient = root->findChild<QQuickItem*>("ambient");
    QVERIFY(plain && own && inner && ambient);

    // Outside any window: the text colour, unless it has its own.
    QCOMPARE(plain->resolvedColor(), QColor::fromRgba(palette::text));
    QCOMPARE(own->resolvedColor(), QColor("#ff00ff"));

    QQuickWindow window;
    window.resize(200, 100);
    qobject_cast<QQuickItem*>(root.get())->setParentItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(plain->resolvedColor(), QColor::fromRgba(palette::text));
    QCOMPARE(own->resolvedColor(), QColor("#ff00ff"));
    QCOMPARE(inner->resolvedColor(), QColor("#33cc66"));
    const auto centreOf = [&](QQuickItem* icon) {
      const QImage shot = window.grabWindow();
      return shot.pixelColor(icon->mapToScene({12, 12}).toPoint());
    };
    QCOMPARE(centreOf(plain), QColor::fromRgba(palette::text));
    QCOMPARE(centreOf(own), QColor("#ff00ff"));
    QCOMPARE(centreOf(inner), QColor("#33cc66"));

    // The ambient colour changes: the icon follows; a colour of its own wins.
    QQmlProperty(ambient, "palette.windowText").write(QColor("#2040ff"));
    QCOMPARE(inner->resolvedColor(), QColor("#2040ff"));
    QCOMPARE(centreOf(inner), QColor("#2040ff"));
    inner->setColor(QColor("#ffaa00"));
    QCOMPARE(centreOf(inner), QColor("#ffaa00"));
    inner->resetColor();
    QCOMPARE(centreOf(inner), QColor("#2040ff"));
  }

  // A frame repaints the icon only after its glyph, colour or filled flag changed.
  void repaintsOnlyOnAChange() {
    QQuickWindow window;
    window.resize(100, 100);
    auto* icon = new CountingIcon(window.contentItem());
    icon->setGlyph(KivoGlyph::Check);
    icon->setColor(QColor::fromRgba(palette::accent));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    (void)window.grabWindow();
    const int first = icon->paints;
    QVERIFY(first >= 1);

    const auto paintsAfter = [&](auto change) {
      const int before = icon->paints;
      change();
      (void)window.grabWindow();
      return icon->paints - before;
    };
    QCOMPARE(paintsAfter([] {}), 0);
    QCOMPARE(paintsAfter([&] {
               icon->setGlyph(KivoGlyph::Check);
               icon->setFilled(false);
               icon->setColor(QColor::fromRgba(palette::accent));
             }),
             0);
    QCOMPARE(paintsAfter([&] { icon->setFilled(true); }), 1);
    QCOMPARE(paintsAfter([&] { icon->setGlyph(KivoGlyph::Close); }), 1);
    QCOMPARE(paintsAfter([&] { icon->setColor(QColor::fromRgba(palette::danger)); }), 1);
    // Dropping its own colour for an ambient one of the same value changes nothing drawn.
    QQmlProperty(window.contentItem(), "palette.windowText").write(QColor::fromRgba(palette::danger));
    QCOMPARE(paintsAfter([&] { icon->resetColor(); }), 0);
    QCOMPARE(icon->resolvedColor(), QColor::fromRgba(palette::danger));
  }
};

QTEST_MAIN(GlyphsPaint)
#include "glyphs_paint.moc"
