#pragma once
// The one dark palette of the UI, the six tones that colour a state and the contrast of
// two colours.

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui {

namespace palette {
inline constexpr QRgb pageBackground = 0xFF0B0F17;
inline constexpr QRgb raisedSurface = 0xFF131B2E;
inline constexpr QRgb overlaySurface = 0xFF1E293B;
inline constexpr QRgb hairline = 0x14FFFFFF;  // also focus, hover and highlight
inline constexpr QRgb text = 0xFFF1F5F9;
inline constexpr QRgb mutedText = 0xFF8492A6;
inline constexpr QRgb accent = 0xFF22D3EE;
inline constexpr QRgb primary = 0xFF06B6D4;
inline constexpr QRgb onPrimary = 0xFF06222A;
inline constexpr QRgb success = 0xFF34D399;
inline constexpr QRgb warning = 0xFFFBBF24;
inline constexpr QRgb danger = 0xFFFB7185;
inline constexpr QRgb scrim = 0x9905080E;
inline constexpr QRgb selection = 0x6622D3EE;  // behind selected text
}  // namespace palette

namespace tone_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(KivoTone)

// What kind of state a text reports. Capitalised because QML reads only enumerators that are.
enum class KivoTone {
  High,     // ordinary emphasised text
  Muted,    // secondary, or finished without needing attention
  Motion,   // moving, or an accent action
  Done,     // success
  Waiting,  // paused, held, waiting for Wi-Fi, offline
  Failed,
};
Q_ENUM_NS(KivoTone)
}  // namespace tone_enum

using tone_enum::KivoTone;

QColor toneColor(KivoTone tone);

// The contrast text needs against what is behind it.
inline constexpr double kTextContrast = 4.5;
// The contrast ratio of two colours, 1 to 21, from their relative luminance (alpha ignored).
double contrastRatio(QRgb a, QRgb b);
// `top` drawn at `opacity` over the opaque `under`.
QRgb blend(QRgb top, double opacity, QRgb under);

}  // namespace kivo::ui
