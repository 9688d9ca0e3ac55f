/*
 * Draws the mark in two ways, as pixels through QPainter and as SVG text, from the same measures,
 * palette and swap glyph. The coloured pixels all come from paintAppMark, which appMarkImage runs
 * on a transparent image and appMarkIcon repeats for each size. appMarkSvg writes the same shapes
 * out again as text, so a change to the drawing has to be made in both places. The symbolic icon
 * and its SVG both fill the outline from appSymbolicPath. Nothing is kept between calls.
 */
#include "app/theme/app_mark.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <QPen>
#include <QPixmap>

#include "app/theme/glyph.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui {

namespace {

// SVG path data of a path, its coordinates scaled by `scale`.
QByteArray svgPathData(const QPainterPath& path, qreal scale) {
  QByteArray d;
  // Six significant digits, with a point as the decimal mark in any locale, as SVG needs.
  auto number = [&](qreal v) { d += QByteArray::number(v * scale, 'g', 6); };
  auto point = [&](const QPainterPath::Element& e) {
    number(e.x);
    d += ' ';
    number(e.y);
  };
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (!d.isEmpty()) d += ' ';
    switch (e.type) {
      case QPainterPath::MoveToElement:
        d += "M";
        point(e);
        break;
      case QPainterPath::LineToElement:
        d += "L";
        point(e);
        break;
      case QPainterPath::CurveToElement:
        // A cubic: this element and the two CurveToDataElements after it.
        d += "C";
        point(e);
        d += ' ';
        point(path.elementAt(i + 1));
        d += ' ';
        point(path.elementAt(i + 2));
        // The two elements just read are skipped here and the loop adds its own step: a cubic
        // starting at 3 uses 3, 4 and 5, and the next turn reads 6.
        i += 2;
        break;
      case QPainterPath::CurveToDataElement:
        break;
    }
  }
  return d;
}

// The #rrggbb form drops the alpha, so a translucent colour needs its opacity written separately.
QByteArray svgColor(QRgb rgb) { return QColor::fromRgb(rgb).name(QColor::HexRgb).toLatin1(); }

QByteArray svgNumber(qreal v) { return QByteArray::number(v, 'g', 6); }

}  // namespace

QList<int> appIconSizes() { return {16, 22, 24, 32, 48, 64, 128, 256, 512}; }

void paintAppMark(QPainter& painter, qreal side) {
  // Nothing is drawn for an empty or negative side, and the painter is left untouched.
  if (side <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // From here on, lengths are in the 72-unit box. A side of 144 doubles everything, the border's
  // width included.
  painter.scale(side / appMarkBox, side / appMarkBox);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(palette::raisedSurface));
  painter.drawRoundedRect(QRectF(0, 0, appMarkBox, appMarkBox), appMarkRadius, appMarkRadius);
  // The border lies inside the square, as a QML Rectangle's does.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor::fromRgba(palette::hairline), 1));
  // A pen of width 1 reaches half a unit to each side of its line. Moving the line in by 0.5 and
  // taking 0.5 off the radius, 20 to 19.5, puts the border's outer edge on the square's own edge.
  painter.drawRoundedRect(QRectF(0.5, 0.5, appMarkBox - 1, appMarkBox - 1), appMarkRadius - 0.5,
                          appMarkRadius - 0.5);
  // (72 - 36) / 2 leaves 18 units on each side of the glyph.
  const qreal inset = (appMarkBox - appMarkGlyph) / 2;
  painter.translate(inset, inset);
  paintGlyph(painter, QSizeF(appMarkGlyph, appMarkGlyph), KivoGlyph::Swap, QColor::fromRgba(palette::accent),
             false);
  painter.restore();
}

QImage appMarkImage(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so the corners outside the rounded square would show
  // garbage without this fill.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paintAppMark(painter, side);
  painter.end();
  return image;
}

QIcon appMarkIcon() {
  QIcon icon;
  // Each size is painted anew rather than scaled from another. QPixmap needs the QGuiApplication
  // to exist.
  for (int side : appIconSizes()) icon.addPixmap(QPixmap::fromImage(appMarkImage(side)));
  return icon;
}

QPainterPath appSymbolicPath() {
  QPainterPathStroker stroker;
  stroker.setWidth(glyphStroke);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  // simplified() merges the overlapping parts of the stroke's outline, so that it can be filled as
  // one shape.
  return stroker.createStroke(glyphPath(KivoGlyph::Swap)).simplified();
}

QIcon appSymbolicIcon(const QColor& color) {
  QIcon icon;
  const QPainterPath path = appSymbolicPath();
  for (int side : {16, 22, 24, 32, 48}) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The path is in the glyph's 24-unit box: a side of 48 doubles it, and 16 shrinks it to two
    // thirds.
    painter.scale(side / glyphBox, side / glyphBox);
    painter.fillPath(path, color);
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

QByteArray appMarkSvg() {
  const qreal inset = (appMarkBox - appMarkGlyph) / 2;
  const qreal scale = appMarkGlyph / glyphBox;
  const QByteArray box = svgNumber(appMarkBox);
  QByteArray svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + box + "\" height=\"" + box + "\" viewBox=\"0 0 " +
         box + ' ' + box + "\">\n";
  svg += "  <rect width=\"" + box + "\" height=\"" + box + "\" rx=\"" + svgNumber(appMarkRadius) + "\" fill=\"" +
         svgColor(palette::raisedSurface) + "\"/>\n";
  // The same half-unit inset as in paintAppMark. The stroke is a fixed white and only the alpha
  // comes from palette::hairline, turned from 0 to 255 into 0 to 1.
  svg += "  <rect x=\"0.5\" y=\"0.5\" width=\"" + svgNumber(appMarkBox - 1) + "\" height=\"" +
         svgNumber(appMarkBox - 1) + "\" rx=\"" + svgNumber(appMarkRadius - 0.5) +
         "\" fill=\"none\" stroke=\"#ffffff\" stroke-opacity=\"" + svgNumber(qAlpha(palette::hairline) / 255.0) +
         "\"/>\n";
  // The scale, 36 / 24 = 1.5, is worked into the coordinates and not into the transform, so the
  // stroke width has to be multiplied by it as well.
  svg += "  <path transform=\"translate(" + svgNumber(inset) + ' ' + svgNumber(inset) + ")\" d=\"" +
         svgPathData(glyphPath(KivoGlyph::Swap), scale) + "\" fill=\"none\" stroke=\"" + svgColor(palette::accent) +
         "\" stroke-width=\"" + svgNumber(glyphStroke * scale) +
         "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n";
  svg += "</svg>\n";
  return svg;
}

QByteArray appSymbolicSvg(const QColor& color) {
  QByteArray svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">\n";
  svg += "  <path d=\"" + svgPathData(appSymbolicPath(), 16 / glyphBox) + "\" fill=\"" +
         color.name(QColor::HexRgb).toLatin1() + "\"/>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace kivo::ui
