/*
 * Turns a tile's inputs into what it shows; tileContent asks fileExtensionLabel and ringPercent
 * asks ringPercentValue, so content agrees with label and text with number.
 */
#include "app/components/tile_rules.hpp"

#include <algorithm>
#include <cmath>

#include "app/l10n/app_localizations.hpp"

namespace kivo::ui {

std::optional<QString> fileExtensionLabel(QStringView name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  // lastIndexOf gives -1 without a dot, so `dot <= 0` covers that too.
  if (dot <= 0 || dot == name.size() - 1) return std::nullopt;
  const QStringView extension = name.sliced(dot + 1);
  if (extension.toUcs4().size() >= 5) return std::nullopt;
  return extension.toString().toUpper();
}

TileContent tileContent(bool hasOverlay, bool hasGlyph, QStringView name) {
  if (hasOverlay) return TileContent::Overlay;
  if (hasGlyph) return TileContent::Glyph;
  if (!fileExtensionLabel(name)) return TileContent::FileGlyph;
  return TileContent::Label;
}

QColor ringColor(bool paused) { return QColor::fromRgba(paused ? tile_colors::paused : tile_colors::moving); }

int ringPercentValue(double fraction) {
  // NaN would pass through clamp, and lround has no defined result for it.
  if (std::isnan(fraction)) return 0;
  return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 100));
}

QString ringPercent(const AppLocalizations& texts, double fraction) { return texts.percent(ringPercentValue(fraction)); }

}  // namespace kivo::ui
