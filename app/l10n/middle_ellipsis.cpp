#include "app/l10n/middle_ellipsis.hpp"

#include <QList>
#include <QString>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

namespace kivo::ui {

namespace {

QFont scaled(const QFont& font, qreal textScale) {
  if (textScale == 1) return font;
  QFont f = font;
  if (f.pixelSize() > 0) {
    f.setPixelSize(qMax(1, qRound(f.pixelSize() * textScale)));
  } else {
    f.setPointSizeF(f.pointSizeF() * textScale);
  }
  return f;
}

// One line of text as Qt Quick's Text lays it out: left to right, no wrapping, design
// metrics.
class Line {
 public:
  Line(const QString& text, const QFont& font) : layout_(text, font) {
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setUseDesignMetrics(true);
    option.setWrapMode(QTextOption::NoWrap);
    layout_.setTextOption(option);
    layout_.beginLayout();
    line_ = layout_.createLine();
    layout_.endLayout();
  }
  qreal width() const { return line_.isValid() ? line_.naturalTextWidth() : 0; }
  // Where the character at pos starts.
  qreal x(qsizetype pos) const { return line_.isValid() ? line_.cursorToX(int(pos)) : 0; }

 private:
  QTextLayout layout_;
  QTextLine line_;
};

// The offsets where user-perceived characters start, and the text's length last.
QList<qsizetype> graphemeBounds(const QString& text) {
  QList<qsizetype> bounds;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) bounds.append(at);
  if (bounds.isEmpty() || bounds.back() != text.size()) bounds.append(text.size());
  return bounds;
}

}  // namespace

qreal textWidth(const QString& text, const QFont& font, qreal textScale) {
  return Line(text, scaled(font, textScale)).width();
}

// The bisection runs over widths estimated from the one layout of the whole text (the
// kept front's advance, the ellipsis, the kept back's advance), so it needs no layout per
// step. The estimate misses only what shaping does across the cut (kerning, joining), a
// pixel or two: the candidate found is then measured for real, and moved down while it is
// wider than the space, or up while the next one fits, so the result is exact: it fits
// (unless it is "…" alone) and one more kept character would not.
QString middleEllipsis(const QString& text, const QFont& font, qreal textScale, qreal maxWidth) {
  const QFont f = scaled(font, textScale);
  const Line whole(text, f);
  const qreal total = whole.width();
  if (total <= maxWidth) return text;

  const QList<qsizetype> bounds = graphemeBounds(text);
  const qsizetype n = bounds.size() - 1;
  // Where each character starts in the whole line, looked up when the bisection asks.
  QList<qreal> xs(bounds.size(), -1);
  xs[n] = total;
  const auto x = [&](qsizetype i) {
    if (xs[i] < 0) xs[i] = whole.x(bounds[i]);
    return xs[i];
  };
  const qreal ellipsis = Line(QString(QChar(kEllipsis)), f).width();

  const auto candidate = [&](qsizetype k) {
    const qsizetype back = k / 2;
    return text.left(bounds[k - back]) + QChar(kEllipsis) + text.mid(bounds[n - back]);
  };
  const auto estimate = [&](qsizetype k) {
    const qsizetype back = k / 2;
    return x(k - back) + ellipsis + (total - x(n - back));
  };
  const auto fits = [&](qsizetype k) { return Line(candidate(k), f).width() <= maxWidth; };

  qsizetype low = 0;
  qsizetype high = n - 1;
  while (low < high) {
    const qsizetype mid = (low + high + 1) / 2;
    if (estimate(mid) > maxWidth) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  // Beyond this margin over the space, an estimate is taken as too wide without a layout.
  const qreal margin = 2 * textScale;
  while (low > 0 && !fits(low)) --low;
  while (low + 1 < n && estimate(low + 1) <= maxWidth + margin && fits(low + 1)) ++low;
  return candidate(low);
}

}  // namespace kivo::ui
