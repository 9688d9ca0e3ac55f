/*
 * A Qt Quick item that holds one glyph with its settings and passes them to paintGlyph. The
 * setters ignore equal values, so a repaint or signal follows only a real change. The colour drawn
 * is cached in resolved_, which resolveColor works out again when the item's own colour, palette,
 * parent or scene changes.
 */
#include "app/theme/icon.hpp"

#include <QPainter>

#include "app/theme/palette.hpp"

namespace kivo::ui {

KivoIcon::KivoIcon(QQuickItem* parent) : QQuickPaintedItem(parent), resolved_(palette::text) {
  setImplicitSize(size_, size_);
  setAntialiasing(true);
  connect(this, &QQuickItem::paletteChanged, this, &KivoIcon::resolveColor);
}

void KivoIcon::setGlyph(KivoGlyph glyph) {
  if (glyph == glyph_) return;
  glyph_ = glyph;
  update();
  Q_EMIT glyphChanged();
}

void KivoIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  // Requests the repaint itself, and only if the resolved colour differs.
  resolveColor();
  Q_EMIT colorChanged();
}

void KivoIcon::setIconSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  // Only the implicit size follows; an explicit width or height stays in force, and paint uses the
  // actual size.
  setImplicitSize(size, size);
  Q_EMIT iconSizeChanged();
}

void KivoIcon::setFilled(bool filled) {
  if (filled == filled_) return;
  filled_ = filled;
  update();
  Q_EMIT filledChanged();
}

void KivoIcon::paint(QPainter* painter) { paintGlyph(*painter, QSizeF(width(), height()), glyph_, resolved_, filled_); }

void KivoIcon::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  if (change == ItemSceneChange || change == ItemParentHasChanged) resolveColor();
}

void KivoIcon::resolveColor() {
  QColor next = color_;
  if (!next.isValid() && window()) {
    // The palette Qt Quick hands down the item tree; its window text is the text colour.
    if (const QObject* inherited = property("palette").value<QObject*>())
      next = inherited->property("windowText").value<QColor>();
  }
  if (!next.isValid()) next = QColor::fromRgba(palette::text);
  if (next == resolved_) return;
  resolved_ = next;
  update();
  Q_EMIT resolvedColorChanged();
}

}  // namespace kivo::ui
