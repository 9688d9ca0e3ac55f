/*
 * Turns the palette constants into what Qt needs and applies them to the application.
 * installKivoTheme ties the parts together: fonts first, then the palette, then the body style as
 * the default font. The colour arithmetic works on plain QRgb values and holds no state. The
 * platform queries pass the system's product name to platformStyleOf, which decides from the name
 * alone and so can be asked about other systems too.
 */
#include "app/theme/theme.hpp"

#include <QGuiApplication>
#include <QSysInfo>

#include <algorithm>
#include <cmath>

#include "app/theme/fonts.hpp"
#include "app/theme/text_styles.hpp"

namespace kivo::ui {

namespace {

// The sRGB channel (0..255) as linear light.
double linearLight(int channel) {
  const double c = channel / 255.0;
  // Very dark channels follow a straight line, the rest a power curve: 10 / 255 = 0.039 takes the
  // first branch, 11 / 255 = 0.043 the second.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QRgb c) {
  // The weights add up to 1, so black gives 0 and white 1. Alpha is ignored.
  return 0.2126 * linearLight(qRed(c)) + 0.7152 * linearLight(qGreen(c)) + 0.0722 * linearLight(qBlue(c));
}

}  // namespace

double contrastRatio(QRgb a, QRgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  // Lighter over darker, so the order of the arguments does not matter. The result runs from 1 for
  // equal colours to 1.05 / 0.05 = 21 for black and white.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QRgb blend(QRgb top, double opacity, QRgb under) {
  // Expects an opacity from 0 to 1. White over black at 0.4 gives 255 * 0.4 = 102 in each channel.
  // The alpha of both inputs is ignored and the result is opaque.
  const auto mix = [opacity](int t, int u) { return int(std::lround(t * opacity + u * (1 - opacity))); };
  return qRgb(mix(qRed(top), qRed(under)), mix(qGreen(top), qGreen(under)), mix(qBlue(top), qBlue(under)));
}

QColor toneColor(KivoTone tone) {
  switch (tone) {
    case KivoTone::High: return QColor::fromRgba(palette::text);
    case KivoTone::Muted: return QColor::fromRgba(palette::mutedText);
    case KivoTone::Motion: return QColor::fromRgba(palette::accent);
    case KivoTone::Done: return QColor::fromRgba(palette::success);
    case KivoTone::Waiting: return QColor::fromRgba(palette::warning);
    case KivoTone::Failed: return QColor::fromRgba(palette::danger);
  }
  // Reached when the value matches no case, such as a number cast to the enum.
  return QColor::fromRgba(palette::text);
}

QPalette kivoPalette() {
  QPalette p;
  const auto set = [&p](QPalette::ColorRole role, QRgb rgba) {
    // All covers the active, inactive and disabled groups, so no state falls back to Qt's own
    // colours for these roles.
    p.setColor(QPalette::All, role, QColor::fromRgba(rgba));
  };
  set(QPalette::Window, palette::pageBackground);
  set(QPalette::Base, palette::pageBackground);
  set(QPalette::AlternateBase, palette::raisedSurface);
  set(QPalette::WindowText, palette::text);
  set(QPalette::Text, palette::text);
  set(QPalette::BrightText, palette::text);
  set(QPalette::Button, palette::overlaySurface);
  set(QPalette::ButtonText, palette::text);
  set(QPalette::ToolTipBase, palette::overlaySurface);
  set(QPalette::ToolTipText, palette::text);
  set(QPalette::Highlight, palette::selection);
  set(QPalette::HighlightedText, palette::text);
  set(QPalette::Link, palette::accent);
  set(QPalette::LinkVisited, palette::accent);
  set(QPalette::PlaceholderText, palette::mutedText);
  set(QPalette::Light, palette::hairline);
  set(QPalette::Midlight, palette::hairline);
  set(QPalette::Mid, palette::overlaySurface);
  set(QPalette::Dark, palette::raisedSurface);
  set(QPalette::Shadow, palette::scrim);
  return p;
}

void installKivoTheme() {
  registerKivoFonts();
  QGuiApplication::setPalette(kivoPalette());
  QGuiApplication::setFont(KivoText::body().font);
}

PlatformStyle platformStyleOf(QStringView productType) {
  // An exact, case-sensitive match; a name other than "ios" and "macos" leaves both flags false.
  const bool ios = productType == u"ios";
  return {.isIOS = ios, .isApple = ios || productType == u"macos"};
}

// The temporary string from productType() lives until the whole expression ends, long enough for
// the view passed on here.
bool KivoPlatformStyle::isIOS() { return platformStyleOf(QSysInfo::productType()).isIOS; }
bool KivoPlatformStyle::isApple() { return platformStyleOf(QSysInfo::productType()).isApple; }

}  // namespace kivo::ui
