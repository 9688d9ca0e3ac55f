/*
 * Computes the shell's width and texts from the values passed in, keeping no state but one shared
 * English table.
 */
#include "app/screens/shell/shell_rules.hpp"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

#include "app/l10n/formatters.hpp"

namespace kivo::ui {

const AppLocalizations& shellTable() {
  static const AppLocalizationsEn table;
  return table;
}

qreal sidebarWidth(qreal shellWidth) {
  // A shell 800 wide gives 200, raised to 210; 1000 gives 250; 1200 gives 300, cut to 260.
  return std::clamp(shellWidth * kSidebarShare, kSidebarMinWidth, kSidebarMaxWidth);
}

QString youRowTitle(const QString& username) { return QStringLiteral("@") + username; }

QString transfersSummaryTitle(const AppLocalizations& texts, const TransferCounts& counts,
                              std::optional<double> totalSpeed) {
  const auto active = static_cast<qint64>(counts.moving.size());
  // Tested before the finished count, so 2 waiting and 5 finished reads as 2 waiting.
  if (active == 0 && counts.waiting > 0) return texts.transfersWaiting(counts.waiting);
  if (active == 0) return counts.finished == 0 ? texts.shellNoTransfers() : texts.shellNothingMoving();
  QString title = texts.transfersActive(active);
  if (totalSpeed && *totalSpeed > 0) {
    title += QStringLiteral(" · ") + texts.speed(formatBytes(texts, std::llround(*totalSpeed)));
  }
  return title;
}

}  // namespace kivo::ui
