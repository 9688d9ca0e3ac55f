#pragma once
// The file tile's progress ring, painted on its own so that a new fraction repaints only
// the ring, and only once its arc would visibly move.

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace kivo::ui {

inline constexpr qreal ringStroke = 2.5;

// Inside the area (0, 0, size) inset by 1.25: the whole track, then, for a progress above
// 0, an arc from the top clockwise over progress (clamped to 0..1) of the circle.
void paintRing(QPainter& painter, QSizeF size, qreal progress, const QColor& color);

// Whether the ring drawn at progress `to` differs visibly from the one drawn at `from` (both
// clamped to 0..1, NaN as 0) when its middle line is `circumference` device pixels long:
// the arc's end moved by at least a device pixel, or either is exactly 0 or full.
bool ringArcMoved(qreal from, qreal to, qreal circumference);

class KivoRing : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged FINAL)
  // Amber while paused, else cyan.
  Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged FINAL)

 public:
  explicit KivoRing(QQuickItem* parent = nullptr);

  qreal progress() const { return progress_; }
  void setProgress(qreal progress);
  bool paused() const { return paused_; }
  void setPaused(bool paused);

  void paint(QPainter* painter) override;

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 Q_SIGNALS:
  void progressChanged();
  void pausedChanged();

 private:
  // The length of the arc's middle line in device pixels.
  qreal circumference() const;

  qreal progress_ = 0;
  bool paused_ = false;
  // The progress of the last paint; NaN until the first.
  qreal drawn_ = qQNaN();
  // The track alone, at the last paint's size in device pixels.
  QImage track_;
};

}  // namespace kivo::ui
