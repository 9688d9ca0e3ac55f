#pragma once
// Shortening a name in the middle to a width, so that its start and its extension stay in
// view. Widths are those of the text laid out on one line, left to right, with the font's
// design metrics, as Qt Quick's Text lays it out.

#include <QFont>
#include <QString>

namespace kivo::ui {

// The ellipsis the shortened names hold, U+2026.
inline constexpr char16_t kEllipsis = u'\u2026';

// The width of the text on one line in the font scaled by textScale.
qreal textWidth(const QString& text, const QFont& font, qreal textScale = 1);

// The text unchanged when it fits maxWidth; else the longest candidate that fits, found by
// bisection over k in 0..n-1 for its n user-perceived characters (an emoji sequence or a
// letter with its combining marks is one): the first k - k/2 characters, "…", the last
// k/2. When no character fits beside it the result is "…" alone, even if that is wider.
QString middleEllipsis(const QString& text, const QFont& font, qreal textScale, qreal maxWidth);

}  // namespace kivo::ui
