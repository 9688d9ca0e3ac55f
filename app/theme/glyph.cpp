/*
 * Builds a glyph as one vector path in box units and paints it by scaling the painter until the
 * box fits the shorter side of the target. The local helpers append lines, arcs, circles and dots
 * to the path that glyphPath returns. paintGlyph strokes that path, after filling it in the filled
 * form. Point order therefore matters twice: a step that starts at the current position relies on
 * the step before it, and the direction of a subpath decides how overlaps fill.
 */
#include "app/theme/glyph.hpp"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::ui {

namespace {

// The shorter circular arc of radius r from the path's current point to `to`, clockwise on
// screen (y down). A radius too small for the chord grows to half of it.
void arcTo(QPainterPath& path, QPointF to, qreal r) {
  const QPointF from = path.currentPosition();
  const QPointF chord = to - from;
  const qreal d = std::hypot(chord.x(), chord.y());
  // Equal ends have no direction, and the division by d below needs a length above zero.
  if (d == 0) return;
  r = std::max(r, d / 2);
  const qreal h = std::sqrt(std::max<qreal>(0, r * r - d * d / 4));
  const QPointF mid = (from + to) / 2;
  // Of the two centres, the clockwise shorter arc turns around the one to the chord's right.
  const QPointF right(-chord.y() / d, chord.x() / d);
  const QPointF centre = mid + right * h;
  constexpr qreal degrees = 180 / std::numbers::pi;
  const qreal start = std::atan2(from.y() - centre.y(), from.x() - centre.x()) * degrees;
  qreal sweep = std::atan2(to.y() - centre.y(), to.x() - centre.x()) * degrees - start;
  // Both angles lie within -180 to 180, so their difference can be negative; a full turn makes it
  // the clockwise sweep.
  if (sweep < 0) sweep += 360;
  // QPainterPath counts angles counter-clockwise on screen.
  path.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), -start, -sweep);
}

void circle(QPainterPath& path, QPointF centre, qreal diameter) {
  path.addEllipse(centre, diameter / 2, diameter / 2);
}

// Starts a new subpath, so nothing joins it to what was drawn before. It needs at least one point,
// and leaves the current position at the last one for a following arcTo, lineTo or quadTo.
void line(QPainterPath& path, std::initializer_list<QPointF> points) {
  auto p = points.begin();
  path.moveTo(*p);
  for (++p; p != points.end(); ++p) path.lineTo(*p);
}

// A stroke 0.1 long that the round caps turn into a dot.
void dot(QPainterPath& path, QPointF at) { line(path, {at, at + QPointF(0, 0.1)}); }

}  // namespace

QPainterPath glyphPath(KivoGlyph glyph) {
  QPainterPath p;
  // The fingerprint's two arches overlap and both run clockwise, so this rule fills the overlap;
  // the default odd-even rule would leave a hole there.
  p.setFillRule(Qt::WindingFill);
  switch (glyph) {
    case KivoGlyph::Chat:
      line(p, {{4, 5}, {20, 5}, {20, 16}, {9, 16}, {4, 20}});
      // Draws the left edge from (4, 20) back to (4, 5) and joins the corners there instead of
      // capping two loose ends.
      p.closeSubpath();
      break;
    case KivoGlyph::Swap:
      line(p, {{4, 8}, {18, 8}, {15, 5}});
      line(p, {{20, 16}, {6, 16}, {9, 19}});
      break;
    case KivoGlyph::User:
      circle(p, {12, 8}, 8);
      p.moveTo(4, 20);
      p.cubicTo({5.5, 16}, {9, 15}, {12, 15});
      p.cubicTo({15, 15}, {18.5, 16}, {20, 20});
      break;
    case KivoGlyph::Plus:
      line(p, {{12, 5}, {12, 19}});
      line(p, {{5, 12}, {19, 12}});
      break;
    case KivoGlyph::Up:
      line(p, {{12, 19}, {12, 5}});
      line(p, {{6, 11}, {12, 5}, {18, 11}});
      break;
    case KivoGlyph::File:
      line(p, {{6, 3}, {14, 3}, {18, 7}, {18, 21}, {6, 21}});
      p.closeSubpath();
      // The fold runs counter-clockwise inside the clockwise outline, so the windings cancel and
      // its triangle stays unfilled in the filled form. Reversing the points would fill it.
      line(p, {{14, 3}, {14, 7}, {18, 7}});
      break;
    case KivoGlyph::Check:
      line(p, {{5, 12}, {10, 17}, {19, 7}});
      break;
    case KivoGlyph::Pause:
      line(p, {{8, 5}, {8, 19}});
      line(p, {{16, 5}, {16, 19}});
      break;
    case KivoGlyph::Clock:
      circle(p, {12, 12}, 18);
      line(p, {{12, 7}, {12, 12}, {15, 14}});
      break;
    case KivoGlyph::Search:
      circle(p, {11, 11}, 12);
      line(p, {{16, 16}, {20, 20}});
      break;
    case KivoGlyph::Back:
      line(p, {{15, 5}, {8, 12}, {15, 19}});
      break;
    case KivoGlyph::Phone:
      p.addRoundedRect(QRectF(QPointF(7, 3), QPointF(17, 21)), 2, 2);
      break;
    case KivoGlyph::Laptop:
      p.addRect(QRectF(QPointF(5, 6), QPointF(19, 15)));
      line(p, {{3, 18}, {21, 18}});
      break;
    case KivoGlyph::Lock:
      p.addRoundedRect(QRectF(QPointF(5, 11), QPointF(19, 20)), 2, 2);
      line(p, {{8, 11}, {8, 8}});
      // Continues from (8, 8): the chord is 8 long, so radius 4 puts the centre on it at (12, 8).
      // The angles are 180 and 0, their difference of -180 becomes 180, and the arc is a half
      // circle over the top.
      arcTo(p, {16, 8}, 4);
      p.lineTo(16, 11);
      break;
    case KivoGlyph::Play:
      line(p, {{9, 6}, {18, 12}, {9, 18}});
      p.closeSubpath();
      break;
    case KivoGlyph::Close:
      line(p, {{6, 6}, {18, 18}});
      line(p, {{18, 6}, {6, 18}});
      break;
    case KivoGlyph::CheckDouble:
      line(p, {{2, 12}, {7, 17}, {16, 7}});
      line(p, {{11, 16}, {12, 17}, {22, 7}});
      break;
    case KivoGlyph::Chevron:
      line(p, {{9, 5}, {16, 12}, {9, 19}});
      break;
    case KivoGlyph::Qr:
      p.addRoundedRect(QRectF(QPointF(4, 4), QPointF(10, 10)), 1, 1);
      p.addRoundedRect(QRectF(QPointF(14, 4), QPointF(20, 10)), 1, 1);
      p.addRoundedRect(QRectF(QPointF(4, 14), QPointF(10, 20)), 1, 1);
      for (const QPointF at : {QPointF(14, 14), QPointF(20, 14), QPointF(17, 17), QPointF(14, 20), QPointF(20, 20)})
        dot(p, at);
      break;
    case KivoGlyph::FaceId:
      p.moveTo(4, 8);
      p.lineTo(4, 6);
      // The control point is the corner itself, which rounds the turn from (4, 6) to (6, 4).
      p.quadTo({4, 4}, {6, 4});
      p.lineTo(8, 4);
      p.moveTo(16, 4);
      p.lineTo(18, 4);
      p.quadTo({20, 4}, {20, 6});
      p.lineTo(20, 8);
      p.moveTo(20, 16);
      p.lineTo(20, 18);
      p.quadTo({20, 20}, {18, 20});
      p.lineTo(16, 20);
      p.moveTo(8, 20);
      p.lineTo(6, 20);
      p.quadTo({4, 20}, {4, 18});
      p.lineTo(4, 16);
      line(p, {{9, 9.5}, {9, 11}});
      line(p, {{15, 9.5}, {15, 11}});
      line(p, {{12, 9.5}, {12, 13}, {11, 13}});
      p.moveTo(9, 15.5);
      p.quadTo({12, 18}, {15, 15.5});
      break;
    case KivoGlyph::Fingerprint:
      p.moveTo(5, 10);
      arcTo(p, {19, 10}, 7);
      p.lineTo(19, 13);
      line(p, {{8, 20}, {8, 10}});
      arcTo(p, {16, 10}, 4);
      p.lineTo(16, 15);
      p.lineTo(15, 19);
      line(p, {{12, 10}, {12, 15}});
      p.quadTo({12, 18}, {10.5, 20.5});
      line(p, {{5, 14}, {5, 15}});
      p.quadTo({5, 18}, {4, 20});
      break;
    case KivoGlyph::Info:
      p.addEllipse(QRectF(QPointF(3, 3), QPointF(21, 21)));
      line(p, {{12, 11}, {12, 16}});
      dot(p, {12, 8});
      break;
  }
  // A value outside the enumeration matches no case and gives an empty path.
  return p;
}

void paintGlyph(QPainter& painter, QSizeF size, KivoGlyph glyph, const QColor& color, bool filled) {
  const qreal side = std::min(size.width(), size.height());
  if (side <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Scaling the painter and not the path makes the pen scale too: at a side of 48 the factor is 2
  // and a stroke of 1.8 becomes 3.6 wide.
  painter.scale(side / glyphBox, side / glyphBox);
  const QPainterPath path = glyphPath(glyph);
  // Filling closes open subpaths implicitly, so a check mark becomes a triangle here.
  if (filled) painter.fillPath(path, color);
  QPen pen(color, filled ? glyphFilledStroke : glyphStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.strokePath(path, pen);
  painter.restore();
}

}  // namespace kivo::ui
