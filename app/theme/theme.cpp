#include "app/theme/theme.hpp"

#include <QGuiApplication>
#include <QSysInfo>

#include "app/theme/fonts.hpp"
#include "app/theme/text_styles.hpp"

namespace kivo::ui {

QColor toneColor(KivoTone tone) {
  switch (tone) {
    case KivoTone::High: return QColor::fromRgba(palette::text);
    case KivoTone::Muted: return QColor::fromRgba(palette::mutedText);
    case KivoTone::Motion: return QColor::fromRgba(palette::accent);
    case KivoTone::Done: return QColor::fromRgba(palette::success);
    case KivoTone::Waiting: return QColor::fromRgba(palette::warning);
    case KivoTone::Failed: return QColor::fromRgba(palette::danger);
  }
  return QColor::fromRgba(palette::text);
}

QPalette kivoPalette() {
  QPalette p;
  const auto set = [&p](QPalette::ColorRole role, QRgb rgba) {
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
  const bool ios = productType == u"ios";
  return {.isIOS = ios, .isApple = ios || productType == u"macos"};
}

bool KivoPlatformStyle::isIOS() { return platformStyleOf(QSysInfo::productType()).isIOS; }
bool KivoPlatformStyle::isApple() { return platformStyleOf(QSysInfo::productType()).isApple; }

}  // namespace kivo::ui
