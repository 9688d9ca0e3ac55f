/*
 * Works out how the shared controls look and read, as free functions that keep no state beyond one
 * message table looked up on first use. The initial and the tint both start from avatarName, so
 * "anna" and " @anna " get the same avatar. Percent text passes through progressFraction first, so
 * it stays within 0 to 100.
 */
#include "app/components/control_rules.hpp"

#include <algorithm>
#include <cmath>

#include "app/l10n/app_localizations.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui {

namespace {

const AppLocalizations& controlTexts() {
  static const auto table = lookupAppLocalizations(u"en");
  return *table;
}

}  // namespace

QRgb dimmedPillLabel(QRgb fill, QRgb label) {
  // Contrast is measured on the colour that ends up on screen, the fill blended over the page.
  const QRgb behind = blend(fill, kDimmedOpacity, palette::pageBackground);
  if (contrastRatio(label, behind) >= kTextContrast) return label;
  return contrastRatio(palette::text, behind) >= contrastRatio(palette::pageBackground, behind) ? palette::text
                                                                                                 : palette::pageBackground;
}

QStringView avatarName(QStringView username) {
  QStringView name = username.trimmed();
  // Trimming comes first, so " @anna" loses its "@" too; "@@anna" keeps one. The result is a view
  // into the caller's text and must not outlive it.
  if (name.startsWith(u'@')) name = name.sliced(1);
  return name;
}

QString avatarInitial(QStringView username) {
  const QStringView name = avatarName(username);
  if (name.isEmpty()) return {};
  // A surrogate pair is kept whole, since half of one is no character.
  const qsizetype units = name.size() >= 2 && name[0].isHighSurrogate() && name[1].isLowSurrogate() ? 2 : 1;
  return name.first(units).toString().toUpper();
}

std::uint32_t fnv1a16(QStringView text) {
  std::uint32_t hash = 0x811C9DC5u;
  for (const QChar unit : text) {
    hash ^= unit.unicode();
    hash *= 16777619u;
  }
  return hash;
}

QRgb avatarTint(QStringView username) {
  return control_colors::avatarTints[fnv1a16(avatarName(username)) % control_colors::avatarTints.size()];
}

int avatarDiameter(KivoAvatarSize size) {
  switch (size) {
    case KivoAvatarSize::Compact:
      return 28;
    case KivoAvatarSize::Row:
      return 48;
    case KivoAvatarSize::Large:
      return 64;
    case KivoAvatarSize::Regular:
      return 36;
    case KivoAvatarSize::Header:
      return 32;
  }
  return 36;
}

double progressFraction(double value) {
  // Clamping would let NaN through, and lround has no defined result for it.
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

// For example 0.125 gives 12.5, so 13.
int progressPercentValue(double value) { return static_cast<int>(std::lround(progressFraction(value) * 100)); }

QString progressPercent(const AppLocalizations& texts, double value) {
  return texts.percent(progressPercentValue(value));
}

int groupDividerCount(int rows) { return std::max(0, rows - 1); }

QString sectionLabelText(QStringView text) { return text.toString().toUpper(); }

QFont KivoControls::medium(const QFont& font) {
  QFont f = font;
  f.setWeight(QFont::Medium);
  return f;
}

QString KivoControls::backLabel() { return controlTexts().back(); }

QString KivoControls::progressPercent(double value) { return kivo::ui::progressPercent(controlTexts(), value); }

}  // namespace kivo::ui
