// The middle ellipsis in the app's fonts: a shortened name fits and one more kept
// character would not, user-perceived characters stay whole, and the front keeps the odd
// character.
#include <QFontInfo>
#include <QTest>
#include <QTextBoundaryFinder>

#include "app/l10n/middle_ellipsis.hpp"
#include "testing/ui_rig/ui_rig.hpp"

using namespace kivo::ui;

namespace {

QFont inter(int px) {
  QFont f(QStringLiteral("Inter"));
  f.setPixelSize(px);
  return f;
}

QList<qsizetype> bounds(const QString& text) {
  QList<qsizetype> b;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) b.append(at);
  return b;
}

bool atBoundary(const QString& text, qsizetype at) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.setPosition(at);
  return finder.isAtBoundary();
}

// The names the properties run over: plain, long, mixed with emoji sequences and
// combining marks.
QStringList names() {
  return {
      QStringLiteral("IMG_20240612_183045_HDR_PORTRAIT_001.jpg"),
      QStringLiteral("Quarterly report (final, really final) v7 - reviewed by legal.pdf"),
      QString::fromUtf16(u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 family "
                         u"\U0001F1E9\U0001F1EA\U0001F44D\U0001F3FD holiday \U0001F3F3\uFE0F\u200D\U0001F308.mov"),
      QString::fromUtf16(u"e\u0301e\u0301e\u0301 cafe\u0301 na\u0308i\u0308ve Z\u0351\u0359a\u036Bl\u0352g\u0327o\u0337 "
                         u"re\u0301sume\u0301 \u1100\u1161\u11A8 final.txt"),
      QString(255, QLatin1Char('w')),
      QStringLiteral("a"),
  };
}

}  // namespace

class EllipsisCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QCOMPARE(QFontInfo(inter(13)).family(), QStringLiteral("Inter"));
    QCOMPARE(QFontInfo(QFont(QStringLiteral("JetBrains Mono"))).family(), QStringLiteral("JetBrains Mono"));
  }

  // Over names, sizes and widths: a name that fits comes back whole; else the result is
  // the candidate of some k that fits (or "…" alone) and k + 1 would not fit, and its two
  // pieces end and start on character boundaries.
  void shortestFitting() {
    for (const QString& name : names()) {
      const auto b = bounds(name);
      const qsizetype n = b.size() - 1;
      for (const int px : {11, 13, 17}) {
        const QFont font = inter(px);
        const qreal whole = textWidth(name, font);
        for (qreal w = 0; w < whole + 20; w += 7.5) {
          const QString out = middleEllipsis(name, font, 1, w);
          const QString where = QStringLiteral("%1 at %2 px, width %3").arg(name).arg(px).arg(w);
          if (whole <= w) {
            QVERIFY2(out == name, qPrintable(where));
            continue;
          }
          const qsizetype cut = out.indexOf(kEllipsis);
          QVERIFY2(cut >= 0, qPrintable(where));
          const QString front = out.left(cut);
          const QString back = out.mid(cut + 1);
          QVERIFY2(name.startsWith(front) && name.endsWith(back), qPrintable(where));
          QVERIFY2(atBoundary(name, front.size()) && atBoundary(name, name.size() - back.size()), qPrintable(where));
          const qsizetype kf = b.indexOf(front.size());
          const qsizetype kb = n - b.indexOf(name.size() - back.size());
          const qsizetype k = kf + kb;
          QVERIFY2(kb == k / 2 && kf == k - k / 2, qPrintable(where));
          QVERIFY2(k < n, qPrintable(where));
          if (k > 0) QVERIFY2(textWidth(out, font) <= w, qPrintable(where));
          if (k + 1 < n) {
            const qsizetype k1 = k + 1;
            const QString more = name.left(b[k1 - k1 / 2]) + QChar(kEllipsis) + name.mid(b[n - k1 / 2]);
            QVERIFY2(textWidth(more, font) > w, qPrintable(where + QStringLiteral(": ") + more));
          }
        }
      }
    }
  }

  void edges() {
    const QFont font = inter(13);
    const QString photo = QStringLiteral("IMG_20240612_183045_HDR_PORTRAIT_001.jpg");
    QCOMPARE(photo.size(), 40);
    const QString short1 = middleEllipsis(photo, font, 1, 150);
    QVERIFY2(short1.endsWith(QStringLiteral(".jpg")) && short1.contains(kEllipsis) && short1.startsWith(QStringLiteral("IMG")),
             qPrintable(short1));
    // Exactly as wide as the space: whole.
    QCOMPARE(middleEllipsis(photo, font, 1, textWidth(photo, font)), photo);
    // One character that does not fit, no space at all, an empty name.
    QCOMPARE(middleEllipsis(QStringLiteral("W"), font, 1, 1), QString(QChar(kEllipsis)));
    QCOMPARE(middleEllipsis(photo, font, 1, 0), QString(QChar(kEllipsis)));
    QCOMPARE(middleEllipsis(QString(), font, 1, 0), QString());
    // An emoji sequence alone stays whole or goes whole.
    const QString family = QString::fromUtf16(u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    QCOMPARE(middleEllipsis(family, font, 1, 1), QString(QChar(kEllipsis)));
  }

  // In a fixed-width font the kept count is exact: an odd count keeps its extra
  // character at the front.
  void oddKeepsFront() {
    QFont mono(QStringLiteral("JetBrains Mono"));
    mono.setPixelSize(13);
    const QString text = QStringLiteral("abcdefghijklmnop");
    for (const auto& [expected, k] : {std::pair{QStringLiteral("abc…op"), 5}, std::pair{QStringLiteral("abc…nop"), 6},
                                      std::pair{QStringLiteral("a…"), 1}}) {
      Q_UNUSED(k);
      QCOMPARE(middleEllipsis(text, mono, 1, textWidth(expected, mono)), expected);
    }
  }

  // The text scale scales the font: twice the scale needs about twice the width (hinting
  // keeps it from exactly twice).
  void textScale() {
    const QFont font = inter(13);
    const QString photo = QStringLiteral("IMG_20240612_183045_HDR_PORTRAIT_001.jpg");
    const qreal one = textWidth(photo, font, 1);
    const qreal two = textWidth(photo, font, 2);
    QVERIFY2(qAbs(two - 2 * one) < one * 0.05, qPrintable(QStringLiteral("%1 %2").arg(one).arg(two)));
    QCOMPARE(middleEllipsis(photo, font, 2, two), photo);
    QVERIFY(middleEllipsis(photo, font, 2, one).contains(kEllipsis));
  }
};

KIVO_UI_RIG_MAIN(EllipsisCases)
#include "ellipsis_cases.moc"
