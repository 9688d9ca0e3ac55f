/*
 * Paints a circular progress ring in two parts, a full track and an arc over it. The item caches
 * the track as an image and strokes the arc anew in each paint. Setters call update() only where
 * the picture would change, judging progress against the value last painted.
 */
#include "app/components/ring.hpp"

#include <QPainter>
#include <QPen>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/components/tile_rules.hpp"

namespace kivo::ui {

namespace {

// NaN is caught first because std::clamp would pass it through.
qreal clamped(qreal progress) { return std::isnan(progress) ? 0 : std::clamp(progress, qreal(0), qreal(1)); }

QRectF ringRect(QSizeF size) {
  return QRectF(QPointF(0, 0), size).adjusted(ringStroke / 2, ringStroke / 2, -ringStroke / 2, -ringStroke / 2);
}

// A progress of 0.25 starts at 1440 (the top) and spans -1440, ending at 3 o'clock.
void paintArc(QPainter& painter, QSizeF size, qreal progress, const QColor& color) {
  const QRectF rect = ringRect(size);
  const qreal p = clamped(progress);
  if (rect.isEmpty() || p == 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(color, ringStroke, Qt::SolidLine, Qt::RoundCap));
  // Qt's angles are sixteenths of a degree, counter-clockwise from 3 o'clock.
  painter.drawArc(rect, 90 * 16, -qRound(p * 360 * 16));
  painter.restore();
}

}  // namespace

void paintRing(QPainter& painter, QSizeF size, qreal progress, const QColor& color) {
  const QRectF rect = ringRect(size);
  if (rect.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor::fromRgba(tile_colors::track), ringStroke));
  painter.drawEllipse(rect);
  painter.restore();
  paintArc(painter, size, progress, color);
}

// With a circumference of 149, a step from 0.5 to 0.505 covers 0.75 pixels and is skipped, while
// one to 0.51 covers 1.49 and counts. Reaching or leaving 0 or 1 counts however small the step.
bool ringArcMoved(qreal from, qreal to, qreal circumference) {
  const qreal a = clamped(from);
  const qreal b = clamped(to);
  if (a == b) return false;
  if (a == 0 || b == 0 || a == 1 || b == 1) return true;
  return std::abs(b - a) * circumference >= 1;
}

KivoRing::KivoRing(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(50, 50);
  setAntialiasing(true);
}

void KivoRing::setProgress(qreal progress) {
  // NaN never equals itself, so without the second test setting NaN again would signal each time.
  if (progress == progress_ || (std::isnan(progress) && std::isnan(progress_))) return;
  progress_ = progress;
  // Compares with the painted value, not the previous one, so that many tiny steps add up to a
  // repaint instead of each being dropped.
  if (std::isnan(drawn_) || ringArcMoved(drawn_, progress_, circumference())) update();
  Q_EMIT progressChanged();
}

void KivoRing::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  update();
  Q_EMIT pausedChanged();
}

// Called while the scene graph syncs, with the GUI thread waiting.
void KivoRing::paint(QPainter* painter) {
  drawn_ = progress_;
  const QSizeF size(width(), height());
  const qreal dpr = painter->device()->devicePixelRatioF();
  const QSize pixels = (size * dpr).toSize();
  // The ratio is checked too: 100 pixels may be size 100 at ratio 1 or size 50 at ratio 2, and the
  // stroke's width in pixels differs.
  if (track_.size() != pixels || track_.devicePixelRatio() != dpr) {
    track_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    track_.setDevicePixelRatio(dpr);
    track_.fill(Qt::transparent);
    QPainter p(&track_);
    // At progress 0 no arc is drawn, so the invalid colour is never used.
    paintRing(p, size, 0, QColor());
  }
  // The track drawn once per size; each paint blits it and strokes only the arc.
  painter->drawImage(QPointF(0, 0), track_);
  paintArc(*painter, size, progress_, ringColor(paused_));
}

void KivoRing::itemChange(ItemChange change, const ItemChangeData& value) {
  // A new scale may make a step visible that was not.
  if (change == ItemDevicePixelRatioHasChanged) update();
  QQuickPaintedItem::itemChange(change, value);
}

qreal KivoRing::circumference() const {
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1;
  // An item smaller than the stroke gives 0 rather than a negative length.
  return std::numbers::pi * std::max(qreal(0), std::min(width(), height()) - ringStroke) * dpr;
}

}  // namespace kivo::ui
