#pragma once
// KivoIcon: one glyph drawn in a square of `size` logical pixels. It is hidden from
// accessibility; the control around it carries the label.

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "app/theme/glyph.hpp"

namespace kivo::ui {

class KivoIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::glyph_enum::KivoGlyph glyph READ glyph WRITE setGlyph NOTIFY glyphChanged FINAL)
  // Unset (the default, or after a reset): the ambient text colour, the palette's window
  // text inherited from the items around it, and 0xFFF1F5F9 outside any window.
  Q_PROPERTY(QColor color READ color WRITE setColor RESET resetColor NOTIFY colorChanged FINAL)
  Q_PROPERTY(qreal size READ iconSize WRITE setIconSize NOTIFY iconSizeChanged FINAL)
  Q_PROPERTY(bool filled READ filled WRITE setFilled NOTIFY filledChanged FINAL)
  // The colour drawn with.
  Q_PROPERTY(QColor resolvedColor READ resolvedColor NOTIFY resolvedColorChanged FINAL)

 public:
  explicit KivoIcon(QQuickItem* parent = nullptr);

  KivoGlyph glyph() const { return glyph_; }
  void setGlyph(KivoGlyph glyph);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  void resetColor() { setColor(QColor()); }
  qreal iconSize() const { return size_; }
  void setIconSize(qreal size);
  bool filled() const { return filled_; }
  void setFilled(bool filled);
  QColor resolvedColor() const { return resolved_; }

  // Draws into the item's area: the shorter side scales the 24 by 24 box, from the top left.
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void glyphChanged();
  void colorChanged();
  void iconSizeChanged();
  void filledChanged();
  void resolvedColorChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void resolveColor();

  KivoGlyph glyph_ = KivoGlyph::File;
  QColor color_;
  QColor resolved_;
  qreal size_ = 24;
  bool filled_ = false;
};

}  // namespace kivo::ui
