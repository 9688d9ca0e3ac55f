#pragma once
// QR codes of a text: encoded by libqrencode at error-correction level L with the version
// chosen automatically, drawn with square modules of whole device pixels.

#include <QColor>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

class QPainter;

namespace kivo::ui {

// The modules of a code, row by row; side 0 when the text is empty or too long for a code.
struct QrMatrix {
  int side = 0;
  std::vector<bool> dark{};

  bool isDark(int x, int y) const { return dark[static_cast<size_t>(y * side + x)]; }
  bool operator==(const QrMatrix&) const = default;
};

// The text's UTF-8 bytes as a code (no quiet zone).
QrMatrix qrEncode(const QString& text);

// Draws the dark modules into the largest square of whole-pixel modules that fits `area`,
// centred in it on whole pixels. A pixel is 1 / devicePixelRatio of a painter unit; an
// area too small for one pixel per module scales the modules to fit.
void paintQr(QPainter& painter, const QrMatrix& code, QRectF area, const QColor& dark, qreal devicePixelRatio);

// The item: the code of `text` in `color` on `background` (transparent by default: the
// screens set the code on a light panel of their own).
class QrCode : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged FINAL)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged FINAL)
  Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY backgroundChanged FINAL)
  // Modules per side; 0 when nothing is drawn.
  Q_PROPERTY(int modules READ modules NOTIFY textChanged FINAL)

 public:
  explicit QrCode(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  QColor background() const { return background_; }
  void setBackground(const QColor& background);
  int modules() const { return code_.side; }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void textChanged();
  void colorChanged();
  void backgroundChanged();

 private:
  QString text_;
  QrMatrix code_;
  QColor color_;
  QColor background_{Qt::transparent};
};

}  // namespace kivo::ui
