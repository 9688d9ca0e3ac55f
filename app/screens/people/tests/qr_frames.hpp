#pragma once
// Camera frames for the scan tests: the QR code of a text as the app draws it.
#include <QImage>
#include <QPainter>

#include "app/theme/qr_code.hpp"

namespace qr_frames {

// The QR code of the text, 8 pixels a module, in a white quiet zone of four modules.
inline QImage qrImage(const QString& text) {
  const kivo::ui::QrMatrix code = kivo::ui::qrEncode(text);
  const int side = (code.side + 8) * 8;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  kivo::ui::paintQr(painter, code, QRectF(32, 32, code.side * 8, code.side * 8), Qt::black, 1);
  return image;
}

}  // namespace qr_frames
