#pragma once
// The app mark outside QML, as KivoAppMark draws it (a raised rounded square with the
// swap glyph in the accent): the icon of the window, the tray and the desktop's icon
// theme, and its monochrome form for trays and panels that draw symbolic icons.

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QPainterPath>

class QPainter;

namespace kivo::ui {

// The mark's measures in its own box: a square of 72, corner radius 20, a 1-pixel hairline
// border, the swap glyph at 36 in the middle.
inline constexpr qreal appMarkBox = 72;
inline constexpr qreal appMarkRadius = 20;
inline constexpr qreal appMarkGlyph = 36;

// The icon theme's name of the mark (the desktop file's Icon) and of its symbolic form.
inline constexpr char appIconName[] = "app.kivo.Kivo";
inline constexpr char appSymbolicIconName[] = "app.kivo.Kivo-symbolic";

// The square sizes the desktop's icon theme takes the mark at.
QList<int> appIconSizes();

// Draws the mark into the square (0, 0, side); the painter's state is restored afterwards.
void paintAppMark(QPainter& painter, qreal side);
// The mark as a transparent image of side x side pixels.
QImage appMarkImage(int side);
// The mark at every size of appIconSizes.
QIcon appMarkIcon();

// The symbolic form: the outline of the swap glyph's stroke as one filled path, in the
// glyph's 24 by 24 box.
QPainterPath appSymbolicPath();

// The symbolic form filled in `color`, at the tray's sizes (16 to 48).
QIcon appSymbolicIcon(const QColor& color);

// The mark as an SVG document, in its 72 box.
QByteArray appMarkSvg();
// The symbolic form as an SVG document of 16 by 16, filled in `color` (the icon theme's
// symbolic icons are drawn in one colour the desktop replaces).
QByteArray appSymbolicSvg(const QColor& color);

}  // namespace kivo::ui
