/*
 * Passes the QML calls on to the shared formatters, giving them the table this object owns.
 */
#include "app/l10n/qml/l10n_qml.hpp"

#include <cmath>

#include "app/l10n/formatters.hpp"
#include "app/l10n/middle_ellipsis.hpp"

namespace kivo::ui::l10n_qml {

L10n::L10n(QObject* parent)
    : QObject(parent), table_(lookupAppLocalizations(u"en")), text_(new L10nTexts(*table_, this)) {}

L10n::~L10n() = default;

// The full qualification matters: a bare formatBytes would find this member and not the free
// function.
QString L10n::formatBytes(qint64 count) const { return kivo::ui::formatBytes(*table_, count); }

QString L10n::formatProgress(qint64 done, qint64 total) const { return kivo::ui::formatProgress(*table_, done, total); }

QString L10n::formatDuration(double seconds) const {
  const double ms = std::isfinite(seconds) ? std::trunc(seconds * 1000) : 0;
  return kivo::ui::formatDuration(*table_, std::chrono::milliseconds(qint64(ms)));
}

qreal L10n::textWidth(const QString& text, const QFont& font, qreal textScale) const {
  return kivo::ui::textWidth(text, font, textScale);
}

QString L10n::middleEllipsis(const QString& text, const QFont& font, qreal textScale, qreal maxWidth) const {
  return kivo::ui::middleEllipsis(text, font, textScale, maxWidth);
}

}  // namespace kivo::ui::l10n_qml
