/*
 * Encodes a text into a matrix of modules and paints it on the device's pixel grid. setText
 * encodes once and keeps the matrix, so paint and the colour setters never encode again. A matrix
 * of side 0 stands for no code, and paint then draws at most the background.
 */
#include "app/theme/qr_code.hpp"

#include <QPaintDevice>
#include <QPainter>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/theme/palette.hpp"

namespace kivo::ui {

QrMatrix qrEncode(const QString& text) {
  if (text.isEmpty()) return {};
  const QByteArray bytes = text.toUtf8();
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  if (!code) return {};
  QrMatrix m{.side = code->width, .dark = std::vector<bool>(static_cast<size_t>(code->width * code->width))};
  // Only the lowest bit of a libqrencode byte tells dark from light; the others describe the
  // module's role.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

void paintQr(QPainter& painter, const QrMatrix& code, QRectF area, const QColor& dark, qreal devicePixelRatio) {
  if (code.side == 0 || area.isEmpty()) return;
  const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const qreal sidePixels = std::min(area.width(), area.height()) * dpr;
  // Rounding down keeps modules whole: 200 pixels for 29 modules give 6 each, 174 drawn and a
  // margin of 13. With 20 pixels for 25 modules it gives 0, so the next line falls back to 0.8.
  qreal module = std::floor(sidePixels / code.side);  // device pixels
  if (module < 1) module = sidePixels / code.side;
  const qreal drawn = module * code.side;
  const qreal left = std::floor(area.left() * dpr + (area.width() * dpr - drawn) / 2);
  const qreal top = std::floor(area.top() * dpr + (area.height() * dpr - drawn) / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  // From here one unit is one device pixel, provided the painter came in scaled by the same ratio.
  painter.scale(1 / dpr, 1 / dpr);
  for (int y = 0; y < code.side; ++y) {
    // One rectangle per run of dark modules in a row.
    for (int x = 0; x < code.side;) {
      if (!code.isDark(x, y)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < code.side && code.isDark(end, y)) ++end;
      painter.fillRect(QRectF(left + x * module, top + y * module, (end - x) * module, module), dark);
      // end is the first light module or the row's end, so seven dark modules from x = 0 make one
      // rectangle and the scan resumes at 7.
      x = end;
    }
  }
  painter.restore();
}

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent), color_(QColor::fromRgba(palette::pageBackground)) {
  setImplicitSize(200, 200);
}

void QrCode::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  code_ = qrEncode(text);
  update();
  Q_EMIT textChanged();
}

void QrCode::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
  Q_EMIT colorChanged();
}

void QrCode::setBackground(const QColor& background) {
  if (background == background_) return;
  background_ = background;
  update();
  Q_EMIT backgroundChanged();
}

void QrCode::paint(QPainter* painter) {
  const QRectF area(0, 0, width(), height());
  if (background_.alpha() > 0) painter->fillRect(area, background_);
  paintQr(*painter, code_, area, color_, painter->device()->devicePixelRatioF());
}

}  // namespace kivo::ui
