/*
 * Builds the text styles from short specs and keeps each as a static object inside its accessor. A
 * spec passes through sansStyle or monoStyle to makeStyle, which sets font, colour and line
 * height. Sizes are stored in points: setPixelSizeF divides by the resolution from fontDpi and
 * pixelSize() multiplies by it again, so both must use the same value. A style's point size is
 * fixed on first use, so the primary screen must be known by then.
 */
#include "app/theme/text_styles.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "app/theme/palette.hpp"

namespace kivo::ui {

namespace {

// What QFont turns points into pixels with: the primary screen's logical resolution.
qreal fontDpi() {
  if (QCoreApplication::testAttribute(Qt::AA_Use96Dpi)) return 96;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) return qRound(screen->logicalDotsPerInchY());
  // Used when there is no screen, for example before the QGuiApplication exists. A 13 pixel style
  // built then would get 9.36 points for good, instead of 9.75 at 96 dpi.
  return 100;
}

// The specs below fill these fields by position, so their order matters, and a spec that sets
// letter spacing must also spell out colour and line height.
struct StyleSpec {
  qreal size;
  int weight;
  QRgb color = palette::text;
  qreal lineHeight = 1.4;
  qreal letterSpacing = 0;
};

// Monospaced already: JetBrains Mono's figures are tabular without the "tnum" feature,
// which Qt 6.4 cannot set.
KivoTextStyle makeStyle(const char* family, StyleSpec s) {
  KivoTextStyle style;
  style.font.setFamilies({QString::fromLatin1(family)});
  setPixelSizeF(style.font, s.size);
  style.font.setWeight(QFont::Weight(s.weight));
  if (s.letterSpacing != 0) style.font.setLetterSpacing(QFont::AbsoluteSpacing, s.letterSpacing);
  style.color = QColor::fromRgba(s.color);
  style.lineHeight = s.lineHeight;
  return style;
}

KivoTextStyle sansStyle(StyleSpec s) { return makeStyle("Inter", s); }
KivoTextStyle monoStyle(StyleSpec s) { return makeStyle("JetBrains Mono", s); }

}  // namespace

qreal KivoTextStyle::pixelSize() const {
  // QFont answers -1 here when its size was set in points, as makeStyle does, so the styles take
  // the second path: 9.75 points * 96 / 72 = 13 pixels.
  if (font.pixelSize() > 0) return font.pixelSize();
  return font.pointSizeF() * fontDpi() / 72;
}

void setPixelSizeF(QFont& font, qreal pixels) { font.setPointSizeF(pixels * 72 / fontDpi()); }

// The spec's commas split it into several macro arguments, and __VA_ARGS__ joins them again. The
// static is built once, even if several threads ask first at the same time.
#define KIVO_STYLE(name, ...)                  \
  const KivoTextStyle& KivoText::name() {      \
    static const KivoTextStyle s = __VA_ARGS__; \
    return s;                                  \
  }

KIVO_STYLE(body, sansStyle({13, 400}))
KIVO_STYLE(bodyStrong, sansStyle({13, 500}))
KIVO_STYLE(actionStrong, sansStyle({13, 600}))
KIVO_STYLE(button, sansStyle({14, 600}))
KIVO_STYLE(micro, sansStyle({11, 400, palette::mutedText}))
KIVO_STYLE(pill, sansStyle({11, 600, palette::text, 1.4, 0.33}))
KIVO_STYLE(caption, sansStyle({12, 400, palette::mutedText}))
KIVO_STYLE(status, sansStyle({11.5, 400, palette::mutedText}))
KIVO_STYLE(rowTitle, sansStyle({14, 500}))
KIVO_STYLE(titleSmall, sansStyle({15, 600}))
KIVO_STYLE(groupTitle, sansStyle({16, 400}))
KIVO_STYLE(title, sansStyle({17, 600}))
KIVO_STYLE(heading, sansStyle({19, 600}))
KIVO_STYLE(display, sansStyle({22, 600}))
KIVO_STYLE(avatarSmall, sansStyle({12, 600}))
KIVO_STYLE(avatar, sansStyle({13, 600}))
KIVO_STYLE(avatarRow, sansStyle({18, 600}))
KIVO_STYLE(sectionLabel, sansStyle({11, 600, palette::mutedText, 1.4, 0.77}))
KIVO_STYLE(wordmark, sansStyle({20, 600, palette::accent}))
KIVO_STYLE(hero, sansStyle({28, 700, palette::text, 1.2}))
KIVO_STYLE(largeTitle, sansStyle({34, 700, palette::text, 1.2}))
KIVO_STYLE(mono, monoStyle({13, 400}))
KIVO_STYLE(monoSmall, monoStyle({12, 400, palette::mutedText}))
KIVO_STYLE(monoLarge, monoStyle({14, 400}))
KIVO_STYLE(chatName, monoStyle({15, 500, palette::text, 1.3}))
KIVO_STYLE(extension, monoStyle({11, 500, palette::text, 1.0}))
KIVO_STYLE(monoDisplay, monoStyle({36, 500}))

#undef KIVO_STYLE

}  // namespace kivo::ui
