#pragma once
// The app shell's rules: the sidebar's width, the you row's title and the transfers
// summary row's title.

#include <QString>

#include <optional>

#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"

namespace kivo::ui {

// The sidebar takes a quarter of the shell's width, at least 210 and at most 260.
inline constexpr qreal kSidebarShare = 0.25;
inline constexpr qreal kSidebarMinWidth = 210;
inline constexpr qreal kSidebarMaxWidth = 260;
// The you pane sits at the pane's top start corner, at most this wide.
inline constexpr qreal kYouPaneMaxWidth = 560;

// The English table the shell takes its texts from.
const AppLocalizations& shellTable();

qreal sidebarWidth(qreal shellWidth);

// "@" followed by the username; "@" alone without one.
QString youRowTitle(const QString& username);

// No transfer at all: "No transfers"; only finished ones: "Nothing moving"; nothing
// moving: "<n> waiting"; else "<n> active",
// followed by " · " and the total speed ("1.5 MB/s") when there is one above zero. The
// speed is the sum of the moving transfers' speeds that are known; none when none is.
QString transfersSummaryTitle(const AppLocalizations& texts, const TransferCounts& counts,
                              std::optional<double> totalSpeed);

}  // namespace kivo::ui
