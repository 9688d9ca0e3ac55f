// The QR code item: what it draws scans back to its text (zbarimg reads the PNG), at level L
// with whole-pixel modules centred in the item; an empty or too long text draws nothing.
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "app/theme/palette.hpp"
#include "app/theme/qr_code.hpp"

using namespace kivo::ui;

namespace qr_code_scan {

constexpr QRgb light = 0xFFF1F5F9;
constexpr int quiet = 24;  // the light margin a scanner needs around the code

// The item at 200 by 200 on a light panel with a quiet zone.
QImage render(const QString& text, QSizeF size = {200, 200}) {
  QrCode item;
  item.setText(text);
  item.setSize(size);
  QImage image(size.toSize() + QSize(2 * quiet, 2 * quiet), QImage::Format_RGB32);
  image.fill(QColor::fromRgba(light));
  QPainter painter(&image);
  painter.translate(quiet, quiet);
  item.paint(&painter);
  return image;
}

QString scan(const QImage& image, const QString& name) {
  const QString path = QStringLiteral(KIVO_TEST_OUTPUT "/%1.png").arg(name);
  if (!image.save(path)) return QStringLiteral("<not saved>");
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
  if (!zbar.waitForFinished(60'000) || zbar.exitCode() != 0) return QStringLiteral("<no code read>");
  QString out = QString::fromUtf8(zbar.readAllStandardOutput());
  if (out.endsWith(u'\n')) out.chop(1);
  return out;
}

}  // namespace qr_code_scan

using namespace qr_code_scan;

class QrCodeScan : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(),
             "zbarimg is missing: install zbar-tools (scripts/install-deps.sh)");
  }

  void scansBackToItsText_data() {
    QTest::addColumn<QString>("text");
    QTest::addRow("app link") << QStringLiteral("kivo://i/9fK2xQ7vLm3TzA8wRb1N");
    QTest::addRow("web link") << QStringLiteral("https://share.example.org/i/9fK2xQ7vLm3TzA8wRb1N");
    QTest::addRow("long") << QStringLiteral("https://share.example.org/i/").append(QString(300, u'x')).append(u'Z');
  }
  void scansBackToItsText() {
    QFETCH(QString, text);
    const QImage image = render(text);
    QCOMPARE(scan(image, QStringLiteral("qr_%1").arg(QTest::currentDataTag()).replace(u' ', u'_')), text);
  }

  // Every module a square of whole pixels: the image holds only the two colours, and the
  // code's dark extent is the modules times a whole module size, centred on a whole pixel.
  void modulesAreWholePixels_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("side");
    QTest::addRow("200 px") << QStringLiteral("kivo://i/9fK2xQ7vLm3TzA8wRb1N") << 200;
    QTest::addRow("odd 187 px") << QStringLiteral("https://share.example.org/i/9fK2xQ7vLm3TzA8wRb1N") << 187;
  }
  void modulesAreWholePixels() {
    QFETCH(QString, text);
    QFETCH(int, side);
    QrCode item;
    item.setText(text);
    const int modules = item.modules();
    QVERIFY(modules > 0);
    const QImage image = render(text, QSizeF(side, side));
    const QRgb dark = palette::pageBackground;
    QRect extent;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y) | 0xFF000000;
        QVERIFY2(p == dark || p == light, qPrintable(QStringLiteral("(%1, %2) is %3").arg(x).arg(y).arg(p, 8, 16)));
        if (p == dark) extent |= QRect(x, y, 1, 1);
      }
    const int module = side / modules;
    QCOMPARE(extent.size(), QSize(module * modules, module * modules));
    QCOMPARE(extent.topLeft(), QPoint(quiet + (side - module * modules) / 2, quiet + (side - module * modules) / 2));
    QCOMPARE(scan(image, QStringLiteral("qr_whole_%1").arg(side)), text);
  }

  // Level L: version 1 holds 17 bytes at L (14 at M), version 2 holds 32 (26 at M).
  void levelLWithTheVersionChosenByLength() {
    QCOMPARE(qrEncode(QString(17, u'a')).side, 21);
    QCOMPARE(qrEncode(QString(18, u'a')).side, 25);
    QCOMPARE(qrEncode(QString(32, u'a')).side, 25);
    QCOMPARE(qrEncode(QString(33, u'a')).side, 29);
  }

  // Nothing to draw: no code, and the panel stays light.
  void emptyOrTooLongDrawsNothing_data() {
    QTest::addColumn<QString>("text");
    QTest::addRow("empty") << QString();
    QTest::addRow("past the largest code") << QString(2954, u'a');
  }
  void emptyOrTooLongDrawsNothing() {
    QFETCH(QString, text);
    QrCode item;
    item.setText(text);
    QCOMPARE(item.modules(), 0);
    QImage expected(QSize(200 + 2 * quiet, 200 + 2 * quiet), QImage::Format_RGB32);
    expected.fill(QColor::fromRgba(light));
    QCOMPARE(render(text), expected);
  }

  // The largest code at level L still fits: 2953 bytes, version 40.
  void largestCodeFits() { QCOMPARE(qrEncode(QString(2953, u'a')).side, 177); }
};

QTEST_MAIN(QrCodeScan)
#include "qr_code_scan.moc"
