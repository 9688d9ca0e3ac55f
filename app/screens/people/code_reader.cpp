// The one file that reads codes with ZXing (its texts as UTF-8).
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "app/screens/people/scan_session.hpp"

namespace kivo::ui::people {

QStringList readCodes(const QImage& image) {
  QStringList out;
  if (image.isNull()) return out;
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  // The view borrows the pixels of grey, which must therefore outlive the reading. QImage pads its
  // rows to four bytes, so the row length is passed too: a width of 101 takes 104 bytes a row.
  const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              int(grey.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
    if (result.isValid()) out.append(QString::fromStdString(result.text()));
  }
  return out;
}

}  // namespace kivo::ui::people
