#pragma once
// What the transfers screen, the transfer details and the transfer menu show and offer:
// the grouping of the list, the state word of a transfer, the rows, the menu's rows, the
// details' state block, figure rows, outcome lines and buttons. Plain functions of the
// records, the message table and the time; QML only lays them out.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "app/engine/models.hpp"
#include "app/engine/transfer_list.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/platform/network_source.hpp"
#include "app/state/pending_sends.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui {

// The three groups of the transfers screen, built from the state's list (oldest created
// first, ties by id) at a time `now`:
// - active: sending or receiving (also while an incoming one waits for Wi-Fi), list order;
// - waiting: any other unfinished phase (paused, held), list order;
// - done today: finished transfers whose finish time (the last update when there is none)
//   is not before the local midnight that starts now's day, latest first; others are left
//   out;
// - hasUserPaused: some waiting transfer is paused by the user.
struct TransferGroups {
  QStringList activeIds{};
  QStringList waitingIds{};
  QStringList doneTodayIds{};
  bool hasUserPaused = false;

  static TransferGroups of(const TransferList& transfers, const QDateTime& now);

  bool operator==(const TransferGroups&) const = default;
};
size_t qHash(const TransferGroups& v, size_t seed = 0);

// The one action of the screen's title: "Pause all" while something is active, else
// "Resume all" when some transfer is paused by the user, else none.
enum class TitleAction { none, pauseAll, resumeAll };
TitleAction titleActionOf(const TransferGroups& groups);

// The screen's sections: which labels show and which one is marked first.
struct TransferSections {
  bool empty = true;  // nothing active, waiting, pending or done today: "Nothing moving."
  bool active = false;
  bool waiting = false;  // waiting transfers or pending sends
  bool waitingFirst = false;
  bool doneToday = false;
  bool doneTodayFirst = false;

  static TransferSections of(const TransferGroups& groups, qsizetype pendingSends);

  bool operator==(const TransferSections&) const = default;
};

// done × 100 / total rounded down and clamped to 0..100; 0 for a total of 0 or less.
int transferPercent(qint64 done, qint64 total);
// done / total clamped to 0..1; 0 for a total of 0 or less.
double transferFraction(qint64 done, qint64 total);

struct StateWord {
  QString word{};
  KivoTone tone = KivoTone::Muted;
  bool operator==(const StateWord&) const = default;
};
// Waiting for Wi-Fi (incoming and unfinished) first, else the phase's word ("Held · 3 h
// left" for a held one), toned as the file state of the phase.
StateWord transferStateWord(const AppLocalizations& table, const Transfer& t);

// The only file's shown name (shownName), else the file count ("0 files", "3 files").
QString transferTitle(const AppLocalizations& table, const Transfer& t);
// "From a guest", else "To @<peer>" or "From @<peer>" (the peer empty when there is none).
QString peerLabel(const AppLocalizations& table, const Transfer& t);
// Where a received file was saved: none for an outgoing transfer; with a valid index that
// file's path when it is saved; otherwise the first saved file's path.
std::optional<QString> savedPathOf(const Transfer& t, std::optional<qsizetype> fileIndex);
// The index when it names a file of the transfer, else none.
std::optional<qsizetype> validFileIndex(const Transfer& t, std::optional<qsizetype> fileIndex);

// The " · " that joins the parts of a status line.
QString joinParts(const QStringList& parts);

// What a row's leading tile shows.
enum class RowTile {
  movingRing,  // a cyan ring at the fraction
  pausedRing,  // an amber ring at the fraction with the pause icon
  check,       // the green tick
  label,       // the first file's extension label, or the file glyph
  clock,       // the amber clock
};

struct TransferRowView {
  QString title{};
  QString subtitle{};
  KivoTone subtitleTone = KivoTone::Muted;
  RowTile tile = RowTile::label;
  double fraction = 0;
  QString tileName{};  // the first file's shown name, empty without files

  bool operator==(const TransferRowView&) const = default;
};
// A transfer's row; timeLeft only counts while it is sending or receiving.
TransferRowView transferRowOf(const AppLocalizations& table, const Transfer& t,
                              std::optional<std::chrono::seconds> timeLeft);
// A send waiting for Wi-Fi: its one name or its file count, "To @<peer> · Waiting for Wi-Fi".
TransferRowView pendingRowOf(const AppLocalizations& table, const PendingSend& send);

// "Active", then " · <speed>/s" when the active transfers' speeds add up to more than 0.
// A speed not known yet counts as 0.
QString activeSpeedText(const AppLocalizations& table, const QList<std::optional<double>>& speeds);

// The rows of the transfer menu, in this order.
enum class MenuRow { open, showInFolder, share, downloadNow, pause, resume, cancel, sendAgain, deleteFromHistory };
// desktop: the file actions reveal files in their folder (and share nothing).
QList<MenuRow> transferMenuRows(const Transfer& t, std::optional<qsizetype> fileIndex, bool desktop);
// The file's shown name (shownName) for a valid index, else the transfer's title.
QString transferMenuTitle(const AppLocalizations& table, const Transfer& t, std::optional<qsizetype> fileIndex);
QString menuRowText(const AppLocalizations& table, MenuRow row);
// The row's name in its object name ("showInFolder").
QString menuRowName(MenuRow row);

// The details' state block.
struct DetailsState {
  enum class Kind { finished, held, progress };
  Kind kind = Kind::progress;
  StateWord word{};          // finished and held
  QString size{};            // finished: the size (of the file picked, else the total)
  QString deadline{};        // held: "Deleted from the server if not received by 18:30", or empty
  bool waitsForWifi = false;  // progress: the amber "Waiting for Wi-Fi" line
  QString percent{};         // progress: "40%"
  QString progress{};        // progress: "3.2 of 12 MB" (of the file picked, else the whole)
  double fraction = 0;
  bool paused = false;  // progress: the bar's amber fill

  bool operator==(const DetailsState&) const = default;
};
// With a valid file index the size and progress are that file's, so that they agree with
// the title, which names it.
DetailsState detailsStateOf(const AppLocalizations& table, const Transfer& t,
                            const std::optional<TransferDetails>& live, const QDateTime& now,
                            std::optional<qsizetype> fileIndex = std::nullopt);

using KeyValueRow = std::pair<QString, QString>;
// The figure rows, in order: Took, Speed, Time left, Route, Compression, Verified, Via
// server; without live figures only Took can show.
QList<KeyValueRow> detailsFigureRows(const AppLocalizations& table, const Transfer& t,
                                     const std::optional<TransferDetails>& live, bool onWifi);

// Below 60 s "<n> s" (at least 1); below an hour "<m> min <s> s"; else "<h> h <m> min",
// each second part left out when 0.
QString exactDuration(const AppLocalizations& table, std::chrono::milliseconds d);
// "Not compressed" below 1% saved (also when the wire count is the larger), else "<p>% smaller".
QString compressionText(const AppLocalizations& table, qint64 raw, qint64 wire);
// Direct (with " · Wi-Fi" on Wi-Fi), Relayed, Held on server; none for unknown.
std::optional<QString> routeText(const AppLocalizations& table, TransferRoute route, bool onWifi);
std::optional<QString> routeWord(const AppLocalizations& table, TransferRoute route);
// "18:30" on now's day, else "Tue 18:30".
QString deadlineText(const QDateTime& deadline, const QDateTime& now);

struct DetailsOutcome {
  QString saved{};    // "Saved to <path>", or empty
  QString failure{};  // the failure, or what a transfer paused by an error waits on, as a sentence; or empty

  bool operator==(const DetailsOutcome&) const = default;
};
DetailsOutcome detailsOutcomeOf(const AppLocalizations& table, const Transfer& t, std::optional<qsizetype> fileIndex);

// The details' buttons.
enum class DetailsAction { open, showInFolder, sendAgain, retry, downloadNow, resume, pause, cancel };
struct DetailsButtons {
  std::optional<DetailsAction> primary{};
  std::optional<DetailsAction> secondary{};

  bool operator==(const DetailsButtons&) const = default;
};
// None for a guest's transfer.
DetailsButtons detailsButtonsOf(const Transfer& t, std::optional<qsizetype> fileIndex, bool desktop);
QString detailsActionText(const AppLocalizations& table, DetailsAction action);

// Whether "Open" must not hand the file to the desktop opener: a desktop entry or an
// executable, by its name or its content. Such a file is shown in its folder instead.
bool opensOnlyInFolder(const QString& path);

}  // namespace kivo::ui
