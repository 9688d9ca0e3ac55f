#pragma once
// The application's 22 glyphs: vector paths in a 24 by 24 box (origin top left, y down),
// stroked with round caps and joins, and filled as well in their filled form.

#include <QColor>
#include <QObject>
#include <QPainterPath>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace kivo::ui {

namespace glyph_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(KivoGlyph)

// Capitalised because QML reads only enumerators that are.
enum class KivoGlyph {
  Chat,
  Swap,
  User,
  Plus,
  Up,
  File,
  Check,
  Pause,
  Clock,
  Search,
  Back,
  Phone,
  Laptop,
  Lock,
  Play,
  Close,
  CheckDouble,
  Chevron,
  Qr,
  FaceId,
  Fingerprint,
  Info,
};
Q_ENUM_NS(KivoGlyph)
}  // namespace glyph_enum

using glyph_enum::KivoGlyph;

inline constexpr int glyphCount = 22;
inline constexpr qreal glyphBox = 24;
inline constexpr qreal glyphStroke = 1.8;        // in box units
inline constexpr qreal glyphFilledStroke = 2.4;  // in box units

// A new path for the glyph, in box units, built on every call.
QPainterPath glyphPath(KivoGlyph glyph);

// Draws the glyph into the area (0, 0, size): scaled by the shorter side over 24 from the
// top left corner; filled first when `filled`, then stroked (2.4 box units filled, else
// 1.8). The painter's state is restored afterwards.
void paintGlyph(QPainter& painter, QSizeF size, KivoGlyph glyph, const QColor& color, bool filled);

}  // namespace kivo::ui
