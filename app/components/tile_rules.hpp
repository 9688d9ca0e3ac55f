#pragma once
// The rules of the file tile: its extension label, what it shows, its ring's colour and
// the ring's spoken percent.

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kivo::ui {

class AppLocalizations;

namespace tile_colors {
inline constexpr QRgb moving = 0xFF06B6D4;
inline constexpr QRgb paused = 0xFFFBBF24;
inline constexpr QRgb track = 0x17FFFFFF;
inline constexpr QRgb background = 0x14FFFFFF;
}  // namespace tile_colors

namespace tile_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(KivoTileContent)

enum class TileContent { Overlay, Glyph, FileGlyph, Label };
Q_ENUM_NS(TileContent)
}  // namespace tile_enum

using tile_enum::TileContent;

// The text after the name's last "." upper-cased, when that dot is neither the first nor
// the last character and the text has fewer than 5 code points; otherwise none.
std::optional<QString> fileExtensionLabel(QStringView name);

// First that applies: the overlay, the glyph, the file glyph when the name has no label,
// the label.
TileContent tileContent(bool hasOverlay, bool hasGlyph, QStringView name);

QColor ringColor(bool paused);

// The fraction clamped to 0..1 (NaN as 0), times 100, rounded to the nearest whole number.
int ringPercentValue(double fraction);
// The message table's percent of ringPercentValue: "<n>%".
QString ringPercent(const AppLocalizations& texts, double fraction);

// The rules for QML.
class KivoTile : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor background READ background CONSTANT FINAL)

 public:
  using QObject::QObject;

  static QColor background() { return QColor::fromRgba(tile_colors::background); }
  // The label, or "" when there is none.
  Q_INVOKABLE static QString extensionLabel(const QString& name) { return fileExtensionLabel(name).value_or(QString()); }
  Q_INVOKABLE static kivo::ui::tile_enum::TileContent content(bool hasOverlay, bool hasGlyph, const QString& name) {
    return tileContent(hasOverlay, hasGlyph, name);
  }
  // The whole percent of a ring; its text is L10n.percent(KivoTile.percentValue(fraction)).
  Q_INVOKABLE static int percentValue(double fraction) { return ringPercentValue(fraction); }
};

}  // namespace kivo::ui
