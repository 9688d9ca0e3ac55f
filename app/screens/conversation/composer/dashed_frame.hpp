#pragma once
// The dashed frame of the drop overlay: a rounded rectangle (radius 12) half a pixel inside
// the item, stroked 1 pixel wide in dashes of 6 with gaps of 4 along each contour.

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace kivo::ui {

// The pieces of a contour `length` long: [from, to) in dashes of 6 and gaps of 4, the last
// one cut at the end.
std::vector<std::pair<qreal, qreal>> dashPieces(qreal length);
// The frame's outline in a box of that size.
QPainterPath dashedFrameOutline(QSizeF size);

class DashedFrame : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit DashedFrame(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
};

}  // namespace kivo::ui
