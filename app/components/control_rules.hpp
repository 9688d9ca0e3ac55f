#pragma once
// The rules of the shared controls: the avatar's initial and tint, the progress bar's
// fraction and spoken percent, the dividers of a grouped card and the section label's
// text; and the enumerations the controls take (Presence, KivoAvatarSize).

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <cstdint>

namespace kivo::ui {

class AppLocalizations;

namespace control_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(Presence)

// Capitalised because QML reads only enumerators that are.
enum class Presence { Online, Offline };
Q_ENUM_NS(Presence)
}  // namespace control_enum

namespace avatar_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(KivoAvatarSize)

enum class KivoAvatarSize { Compact, Row, Large, Regular, Header };
Q_ENUM_NS(KivoAvatarSize)
}  // namespace avatar_enum

using avatar_enum::KivoAvatarSize;
using control_enum::Presence;

namespace control_colors {
inline constexpr std::array<QRgb, 5> avatarTints = {0x2E22D3EE, 0x2E60A5FA, 0x2E34D399, 0x2EFBBF24, 0x2EFB7185};
inline constexpr QRgb progressTrack = 0x17FFFFFF;
inline constexpr QRgb toggleTrackOff = 0x29FFFFFF;
}  // namespace control_colors

// The name trimmed of white space at both ends, then of one leading "@".
QStringView avatarName(QStringView username);
// The first code point of avatarName, upper-cased; "" when nothing is left.
QString avatarInitial(QStringView username);
// 32-bit FNV-1a over the UTF-16 code units of the text.
std::uint32_t fnv1a16(QStringView text);
// The tint at fnv1a16(avatarName) modulo 5.
QRgb avatarTint(QStringView username);
// The avatar's diameter in logical pixels.
int avatarDiameter(KivoAvatarSize size);

// The value clamped to 0..1, NaN as 0.
double progressFraction(double value);
// The clamped value times 100, rounded to the nearest whole number, halves away from zero.
int progressPercentValue(double value);
// The message table's percent of progressPercentValue ("<n>%").
QString progressPercent(const AppLocalizations& texts, double value);

// A card of `rows` rows has a divider between every two consecutive rows.
int groupDividerCount(int rows);
// The label as a section label shows it: upper-cased.
QString sectionLabelText(QStringView text);

// A control without an action is drawn at this opacity.
inline constexpr double kDimmedOpacity = 0.4;
// The label of a pill without an action, whose fill is drawn at kDimmedOpacity over the
// page: the label's own colour when it reads at kTextContrast on that fill, else the
// palette's text or page colour, whichever reads better.
QRgb dimmedPillLabel(QRgb fill, QRgb label);

// The rules and the controls' fixed texts for QML.
class KivoControls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The back control's label ("Back").
  Q_PROPERTY(QString backLabel READ backLabel CONSTANT FINAL)
  Q_PROPERTY(QColor toggleTrackOff READ toggleTrackOff CONSTANT FINAL)
  Q_PROPERTY(QColor progressTrack READ progressTrack CONSTANT FINAL)

 public:
  using QObject::QObject;

  static QString backLabel();
  static QColor toggleTrackOff() { return QColor::fromRgba(control_colors::toggleTrackOff); }
  static QColor progressTrack() { return QColor::fromRgba(control_colors::progressTrack); }
  // The font with weight 500.
  Q_INVOKABLE static QFont medium(const QFont& font);
  Q_INVOKABLE static QString initialOf(const QString& username) { return avatarInitial(username); }
  Q_INVOKABLE static QColor tintOf(const QString& username) { return QColor::fromRgba(avatarTint(username)); }
  Q_INVOKABLE static int avatarDiameter(kivo::ui::avatar_enum::KivoAvatarSize size) {
    return kivo::ui::avatarDiameter(size);
  }
  Q_INVOKABLE static double progressFraction(double value) { return kivo::ui::progressFraction(value); }
  // The progress bar's accessibility value ("42%").
  Q_INVOKABLE static QString progressPercent(double value);
  Q_INVOKABLE static int dividerCount(int rows) { return groupDividerCount(rows); }
  Q_INVOKABLE static QString sectionLabel(const QString& text) { return sectionLabelText(text); }
  Q_INVOKABLE static QColor dimmedLabel(const QColor& fill, const QColor& label) {
    return QColor::fromRgba(dimmedPillLabel(fill.rgba(), label.rgba()));
  }
  Q_INVOKABLE static double dimmedOpacity() { return kDimmedOpacity; }
};

}  // namespace kivo::ui
