#pragma once
// The file tile's progress ring, painted on its own so that a new fraction repaints only
// the ring.

#include <QColor>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace kivo::ui {

inline constexpr qreal ringStroke = 2.5;

// Inside the area (0, 0, size) inset by 1.25: the whole track, then, for a progress above
// 0, an arc from the top clockwise over progress (clamped to 0..1) of the circle.
void paintRing(QPainter& painter, QSizeF size, qreal progress, const QColor& color);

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

 Q_SIGNALS:
  void progressChanged();
  void pausedChanged();

 private:
  qreal progress_ = 0;
  bool paused_ = false;
};

}  // namespace kivo::ui
