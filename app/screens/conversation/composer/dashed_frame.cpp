/*
 * Splits the length of a rounded outline into dashes and draws each as a short polyline along the
 * outline, so the dashes bend with the corners.
 */
#include "app/screens/conversation/composer/dashed_frame.hpp"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace kivo::ui {

namespace {

constexpr qreal kDash = 6;
constexpr qreal kGap = 4;
constexpr qreal kRadius = 12;
constexpr QRgb kStroke = 0x6622D3EE;

}  // namespace

std::vector<std::pair<qreal, qreal>> dashPieces(qreal length) {
  std::vector<std::pair<qreal, qreal>> out;
  // A length of 23 gives 0 to 6, 10 to 16 and 20 to 23.
  for (qreal at = 0; at < length;) {
    const qreal end = std::min(at + kDash, length);
    out.emplace_back(at, end);
    at = end + kGap;
  }
  return out;
}

QPainterPath dashedFrameOutline(QSizeF size) {
  QPainterPath path;
  // The half pixel keeps a stroke 1 wide inside the item's bounds.
  path.addRoundedRect(QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  return path;
}

DashedFrame::DashedFrame(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void DashedFrame::paint(QPainter* painter) {
  const QPainterPath outline = dashedFrameOutline(size());
  // fromRgba keeps the colour's alpha.
  QPen pen{QColor::fromRgba(kStroke)};
  pen.setWidthF(1.0);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  // The outline is one closed contour: walk it by length.
  const qreal length = outline.length();
  // The length is a divisor below.
  if (length <= 0) return;
  for (const auto& [from, to] : dashPieces(length)) {
    QPainterPath piece;
    // About one segment per pixel: a full dash of 6 gets 6, a very short one 2.
    const qreal steps = std::max<qreal>(2, std::ceil(to - from));
    piece.moveTo(outline.pointAtPercent(from / length));
    for (qreal s = 1; s <= steps; ++s) piece.lineTo(outline.pointAtPercent((from + (to - from) * s / steps) / length));
    painter->drawPath(piece);
  }
}

}  // namespace kivo::ui
