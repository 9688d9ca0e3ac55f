#pragma once
// The application's one dark theme: installed once at start-up (installKivoTheme), and
// read by QML through the KivoTheme and KivoPlatformStyle singletons.

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QStringView>
#include <QtQml/qqmlregistration.h>

#include "app/theme/palette.hpp"

namespace kivo::ui {

// The application palette of the theme: window and base in the page colour, text and
// window text in the text colour, buttons on the overlay surface, highlight behind
// selected text, links in the accent, placeholders muted.
QPalette kivoPalette();

// Registers the fonts (registerKivoFonts), then sets the application's palette and its
// font (Inter, the body size). Call once after the QGuiApplication exists.
void installKivoTheme();

// The colours and fixed measures of the theme, by role.
class KivoTheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor pageBackground READ pageBackground CONSTANT FINAL)
  Q_PROPERTY(QColor raisedSurface READ raisedSurface CONSTANT FINAL)
  Q_PROPERTY(QColor overlaySurface READ overlaySurface CONSTANT FINAL)
  Q_PROPERTY(QColor hairline READ hairline CONSTANT FINAL)
  Q_PROPERTY(QColor text READ text CONSTANT FINAL)
  Q_PROPERTY(QColor mutedText READ mutedText CONSTANT FINAL)
  Q_PROPERTY(QColor accent READ accent CONSTANT FINAL)
  Q_PROPERTY(QColor primary READ primary CONSTANT FINAL)
  Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT FINAL)
  Q_PROPERTY(QColor success READ success CONSTANT FINAL)
  Q_PROPERTY(QColor warning READ warning CONSTANT FINAL)
  Q_PROPERTY(QColor danger READ danger CONSTANT FINAL)
  Q_PROPERTY(QColor scrim READ scrim CONSTANT FINAL)
  Q_PROPERTY(QColor selection READ selection CONSTANT FINAL)
  // The narrow layout's tab bar and the dialogs.
  Q_PROPERTY(qreal tabBarHeight READ tabBarHeight CONSTANT FINAL)
  Q_PROPERTY(QColor tabBarIndicator READ tabBarIndicator CONSTANT FINAL)
  Q_PROPERTY(qreal dialogRadius READ dialogRadius CONSTANT FINAL)

 public:
  using QObject::QObject;

  static QColor pageBackground() { return QColor::fromRgba(palette::pageBackground); }
  static QColor raisedSurface() { return QColor::fromRgba(palette::raisedSurface); }
  static QColor overlaySurface() { return QColor::fromRgba(palette::overlaySurface); }
  static QColor hairline() { return QColor::fromRgba(palette::hairline); }
  static QColor text() { return QColor::fromRgba(palette::text); }
  static QColor mutedText() { return QColor::fromRgba(palette::mutedText); }
  static QColor accent() { return QColor::fromRgba(palette::accent); }
  static QColor primary() { return QColor::fromRgba(palette::primary); }
  static QColor onPrimary() { return QColor::fromRgba(palette::onPrimary); }
  static QColor success() { return QColor::fromRgba(palette::success); }
  static QColor warning() { return QColor::fromRgba(palette::warning); }
  static QColor danger() { return QColor::fromRgba(palette::danger); }
  static QColor scrim() { return QColor::fromRgba(palette::scrim); }
  static QColor selection() { return QColor::fromRgba(palette::selection); }
  static qreal tabBarHeight() { return 72; }
  static QColor tabBarIndicator() { return QColor::fromRgba(0x2E22D3EE); }
  static qreal dialogRadius() { return 28; }

  // The colour of a tone (KivoTone).
  Q_INVOKABLE static QColor tone(kivo::ui::tone_enum::KivoTone tone) { return toneColor(tone); }
};

// The platform-look queries: isApple on iOS and macOS, isIOS on iOS only.
struct PlatformStyle {
  bool isIOS = false;
  bool isApple = false;
  bool operator==(const PlatformStyle&) const = default;
};

// By QSysInfo::productType ("ios", "macos", "debian", ...).
PlatformStyle platformStyleOf(QStringView productType);

class KivoPlatformStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool isIOS READ isIOS CONSTANT FINAL)
  Q_PROPERTY(bool isApple READ isApple CONSTANT FINAL)

 public:
  using QObject::QObject;
  static bool isIOS();
  static bool isApple();
};

}  // namespace kivo::ui
