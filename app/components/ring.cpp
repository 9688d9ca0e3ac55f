#include "app/components/ring.hpp"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

#include "app/components/tile_rules.hpp"

namespace kivo::ui {

void paintRing(QPainter& painter, QSizeF size, qreal progress, const QColor& color) {
  const QRectF rect = QRectF(QPointF(0, 0), size).adjusted(ringStroke / 2, ringStroke / 2, -ringStroke / 2,
                                                           -ringStroke / 2);
  if (rect.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor::fromRgba(tile_colors::track), ringStroke));
  painter.drawEllipse(rect);
  const qreal p = std::clamp(progress, qreal(0), qreal(1));  // NaN fails the test below
  if (p > 0) {
    painter.setPen(QPen(color, ringStroke, Qt::SolidLine, Qt::RoundCap));
    // Qt's angles are sixteenths of a degree, counter-clockwise from 3 o'clock.
    painter.drawArc(rect, 90 * 16, -qRound(p * 360 * 16));
  }
  painter.restore();
}

KivoRing::KivoRing(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(50, 50);
  setAntialiasing(true);
}

void KivoRing::setProgress(qreal progress) {
  if (progress == progress_ || (std::isnan(progress) && std::isnan(progress_))) return;
  progress_ = progress;
  update();
  Q_EMIT progressChanged();
}

void KivoRing::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  update();
  Q_EMIT pausedChanged();
}

void KivoRing::paint(QPainter* painter) { paintRing(*painter, QSizeF(width(), height()), progress_, ringColor(paused_)); }

}  // namespace kivo::ui
