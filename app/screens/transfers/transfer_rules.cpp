/*
 * Holds the decisions behind the transfer screens as functions from a transfer, the clock and the
 * live figures to plain values: groups, sections, row texts, menu rows, details and buttons.
 * Nothing here keeps state between calls apart from constant tables; the time, the platform kind
 * and the Wi-Fi state come in as arguments. TransferGroups::of sorts the transfers first, and the
 * title action and the sections are derived from its result. Functions that take a file index pass
 * it through validFileIndex, directly or through savedPathOf, and an index that fits no file means
 * the whole transfer. A wait for Wi-Fi is tested ahead of the paused phase, so it decides the
 * word, the tile and the actions.
 */
#include "app/screens/transfers/transfer_rules.hpp"

#include <QLocale>
#include <QMimeDatabase>
#include <QMimeType>
#include <QTime>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

#include "app/engine/error_text.hpp"
#include "app/engine/ui_mapping.hpp"
#include "app/l10n/formatters.hpp"

namespace kivo::ui {

namespace transfer_rules {

// The middle dot with a space on each side, shared by subtitles, figures and the speed label so
// they all separate parts alike.
const QString kDot = QStringLiteral(" \u00b7 ");

bool moving(TransferPhase phase) { return phase == TransferPhase::sending || phase == TransferPhase::receiving; }

// A finished transfer without a recorded finish time is dated by its last update.
QDateTime finishOrUpdate(const Transfer& t) { return t.finished.value_or(t.updated); }

// Bytes per second rounded to whole bytes, as "<size>".
QString bytesPerSecond(const AppLocalizations& table, double speed) {
  return formatBytes(table, static_cast<qint64>(std::llround(speed)));
}

}  // namespace transfer_rules

using namespace transfer_rules;

// Puts each transfer in at most one group. A finished one dated before today's midnight lands in
// none, so it gets no row in the list; anything neither finished nor moving counts as waiting.
TransferGroups TransferGroups::of(const TransferList& transfers, const QDateTime& now) {
  // Midnight is taken in the time zone now carries, and startOfDay gives the first valid moment on
  // days when the clocks skip midnight.
  const QDateTime midnight = now.date().startOfDay(now.timeZone());
  TransferGroups g;
  QList<std::pair<QDateTime, QString>> done;
  for (const auto& t : transfers) {
    const TransferPhase phase = t.status.phase;
    if (isFinished(phase)) {
      const QDateTime at = finishOrUpdate(t);
      if (at >= midnight) done.append({at, t.id});
    } else if (moving(phase)) {
      g.activeIds.append(t.id);
    } else {
      g.waitingIds.append(t.id);
      // Only a pause the user made counts, so a transfer stopped by an error or another cause does
      // not by itself bring up the resume-all action.
      if (phase == TransferPhase::paused && t.status.pauseKind == PauseKind::user) g.hasUserPaused = true;
    }
  }
  // Latest first; equal times keep the list's order.
  std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& d : done) g.doneTodayIds.append(d.second);
  return g;
}

// Covers the same members the groups are built from; a field that takes part in equality can be
// left out of a hash, but one that does not must never be added.
size_t qHash(const TransferGroups& v, size_t seed) {
  return hashing::values(seed, v.activeIds, v.waitingIds, v.doneTodayIds, v.hasUserPaused);
}

// Moving transfers win: with one active and one paused by the user the title offers pausing, and
// resuming appears only once nothing moves.
TitleAction titleActionOf(const TransferGroups& groups) {
  if (!groups.activeIds.isEmpty()) return TitleAction::pauseAll;
  if (groups.hasUserPaused) return TitleAction::resumeAll;
  return TitleAction::none;
}

// Waiting sends count towards the waiting section even when no transfer waits, so one queued send
// alone shows the label and keeps the screen from being empty.
TransferSections TransferSections::of(const TransferGroups& groups, qsizetype pendingSends) {
  TransferSections s;
  s.active = !groups.activeIds.isEmpty();
  s.waiting = !groups.waitingIds.isEmpty() || pendingSends > 0;
  s.doneToday = !groups.doneTodayIds.isEmpty();
  s.empty = !s.active && !s.waiting && !s.doneToday;
  // The "first" flags mark the topmost section shown, so at most one is set. With no active
  // transfers, one waiting and two done today, waitingFirst is true and doneTodayFirst is false.
  s.waitingFirst = s.waiting && !s.active;
  s.doneTodayFirst = s.doneToday && !s.active && !s.waiting;
  return s;
}

// Rounds down so that 100 appears only when every byte is done: 999 of 1000 gives 99.9 and shows
// 99. An unknown or zero total gives 0, which also avoids dividing by zero. The product is taken
// in double, so large byte counts do not overflow.
int transferPercent(qint64 done, qint64 total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 100;
  // Below the total: at most 99, whatever the rounding of large counts.
  const double p = std::floor(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  return std::clamp(static_cast<int>(p), 0, 99);
}

// Unlike the percentage this is not rounded, so a ring can move between whole percents. Counts
// outside the range are held to 0 and 1.
double transferFraction(qint64 done, qint64 total) {
  if (total <= 0) return 0;
  return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

StateWord transferStateWord(const AppLocalizations& table, const Transfer& t) {
  // The wait for Wi-Fi replaces the state the phase would give, so word and tone both come from
  // the same chosen state.
  const FileState state = waitsForWifi(t) ? FileState{FileWaitingForWifi{}}
                                          : fileStateOf(t.status.phase, t.status.heldHoursLeft);
  return {fileStateWord(table, state), fileStateTone(state)};
}

// One file is shown by its name; any other number, zero included, as a count.
QString transferTitle(const AppLocalizations& table, const Transfer& t) {
  if (t.files.size() == 1) return shownName(t, t.files.front());
  return table.fileCount(t.files.size());
}

// The guest test comes first because a guest transfer is labelled without its peer. For the others
// a missing peer becomes an empty name.
QString peerLabel(const AppLocalizations& table, const Transfer& t) {
  if (t.fromGuest) return table.transfersFromGuest();
  const QString peer = t.peer.value_or(QString());
  return t.direction == TransferDirection::outgoing ? table.toUser(peer) : table.fromUser(peer);
}

// Turns an absent, negative or too large index into nullopt, which callers read as the whole
// transfer. The -1 that the QML item uses by default ends up here as nullopt.
std::optional<qsizetype> validFileIndex(const Transfer& t, std::optional<qsizetype> fileIndex) {
  if (fileIndex && *fileIndex >= 0 && *fileIndex < t.files.size()) return fileIndex;
  return std::nullopt;
}

// With a valid index the answer concerns that file alone: if it is not saved there is no path,
// even when other files are. Without one, the first saved file that has a path stands for the
// transfer. Outgoing transfers never have one.
std::optional<QString> savedPathOf(const Transfer& t, std::optional<qsizetype> fileIndex) {
  if (t.direction == TransferDirection::outgoing) return std::nullopt;
  if (const auto n = validFileIndex(t, fileIndex)) {
    const TransferFile& f = t.files.at(*n);
    if (f.phase == TransferPhase::saved) return f.savedPath;
    return std::nullopt;
  }
  for (const auto& f : t.files) {
    if (f.phase == TransferPhase::saved && f.savedPath) return f.savedPath;
  }
  return std::nullopt;
}

QString joinParts(const QStringList& parts) { return parts.join(kDot); }

// The branch order matters: delivered and saved are taken out before the general finished case,
// which shows the state word instead of the size. Typical subtitles are peer, percent and time
// left for a moving row, and peer, state word and percent for a paused one.
TransferRowView transferRowOf(const AppLocalizations& table, const Transfer& t,
                              std::optional<std::chrono::seconds> timeLeft) {
  TransferRowView row;
  row.title = transferTitle(table, t);
  row.tileName = t.files.isEmpty() ? QString() : shownName(t, t.files.front());
  row.fraction = transferFraction(t.bytesDone, t.bytesTotal);
  const int percent = transferPercent(t.bytesDone, t.bytesTotal);
  const TransferPhase phase = t.status.phase;
  const StateWord state = transferStateWord(table, t);
  QStringList parts{peerLabel(table, t)};
  if (moving(phase)) {
    row.tile = RowTile::movingRing;
    parts.append(table.percent(percent));
    if (timeLeft) parts.append(table.timeLeft(formatDuration(table, *timeLeft)));
    row.subtitleTone = KivoTone::Muted;
  } else if (phase == TransferPhase::delivered || phase == TransferPhase::saved) {
    row.tile = RowTile::check;
    parts.append(formatBytes(table, t.bytesTotal));
    row.subtitleTone = KivoTone::Muted;
  } else if (isFinished(phase)) {
    row.tile = RowTile::label;
    parts.append(state.word);
    row.subtitleTone = state.tone;
  } else if (phase == TransferPhase::paused && !waitsForWifi(t)) {
    // Only a real pause reaches this branch and shows its percentage; a paused transfer waiting
    // for Wi-Fi falls through to the clock tile below.
    row.tile = RowTile::pausedRing;
    parts.append(state.word);
    parts.append(table.percent(percent));
    row.subtitleTone = KivoTone::Waiting;
  } else {
    row.tile = RowTile::clock;
    parts.append(state.word);
    row.subtitleTone = KivoTone::Waiting;
  }
  row.subtitle = joinParts(parts);
  return row;
}

// Gives a send that is not yet a transfer the same look as a waiting transfer: clock tile, waiting
// tone, and a subtitle of recipient and Wi-Fi state.
TransferRowView pendingRowOf(const AppLocalizations& table, const PendingSend& send) {
  TransferRowView row;
  row.title = send.names.size() == 1 ? send.names.front() : table.fileCount(send.paths.size());
  row.subtitle = joinParts({table.toUser(send.peer), table.stateWaitingForWifi()});
  row.subtitleTone = KivoTone::Waiting;
  row.tile = RowTile::clock;
  return row;
}

QString activeSpeedText(const AppLocalizations& table, const QList<std::optional<double>>& speeds) {
  double sum = 0;
  for (const auto& s : speeds) sum += s.value_or(0);
  // Unknown speeds count as 0 in the sum. The negated test also catches a sum that is not a
  // number, so the plain label is shown rather than a meaningless speed.
  if (!(sum > 0)) return table.transfersActiveLabel();
  return table.transfersActiveLabel() + kDot + table.speed(bytesPerSecond(table, sum));
}

// The order of the appends is the order of the menu. A guest transfer gets no pause, resume,
// download or cancel row; open and its companion depend on a saved path, and delete appears only
// once the transfer has finished.
QList<MenuRow> transferMenuRows(const Transfer& t, std::optional<qsizetype> fileIndex, bool desktop) {
  const bool saved = savedPathOf(t, fileIndex).has_value();
  const bool finished = isFinished(t.status.phase);
  const bool guest = t.fromGuest;
  const bool wifi = waitsForWifi(t);
  const TransferPhase phase = t.status.phase;
  QList<MenuRow> rows;
  if (saved) rows.append(MenuRow::open);
  if (saved && desktop) rows.append(MenuRow::showInFolder);
  if (saved && !desktop) rows.append(MenuRow::share);
  if (!guest && wifi) rows.append(MenuRow::downloadNow);
  // Pause, resume and download now exclude one another: waiting for Wi-Fi rules out the first two,
  // and the phases of the first two do not overlap.
  if (!guest && !wifi && (moving(phase) || phase == TransferPhase::held)) rows.append(MenuRow::pause);
  if (!guest && !wifi && phase == TransferPhase::paused) rows.append(MenuRow::resume);
  if (!finished && !guest) rows.append(MenuRow::cancel);
  if (offersSendAgain(t)) rows.append(MenuRow::sendAgain);
  if (finished) rows.append(MenuRow::deleteFromHistory);
  return rows;
}

QString transferMenuTitle(const AppLocalizations& table, const Transfer& t, std::optional<qsizetype> fileIndex) {
  if (const auto n = validFileIndex(t, fileIndex)) return shownName(t, t.files.at(*n));
  return transferTitle(table, t);
}

QString menuRowText(const AppLocalizations& table, MenuRow row) {
  switch (row) {
    case MenuRow::open: return table.transferOpen();
    case MenuRow::showInFolder: return table.transferShowInFolder();
    case MenuRow::share: return table.transferShare();
    case MenuRow::downloadNow: return table.transferDownloadNow();
    case MenuRow::pause: return table.transferPause();
    case MenuRow::resume: return table.transferResume();
    case MenuRow::cancel: return table.transferCancel();
    case MenuRow::sendAgain: return table.transferSendAgain();
    case MenuRow::deleteFromHistory: return table.transferDeleteFromHistory();
  }
  return {};
}

// Fixed names for QML to tell the rows apart, separate from the translated text of menuRowText. A
// new MenuRow needs a case in both, or it comes out empty.
QString menuRowName(MenuRow row) {
  switch (row) {
    case MenuRow::open: return QStringLiteral("open");
    case MenuRow::showInFolder: return QStringLiteral("showInFolder");
    case MenuRow::share: return QStringLiteral("share");
    case MenuRow::downloadNow: return QStringLiteral("downloadNow");
    case MenuRow::pause: return QStringLiteral("pause");
    case MenuRow::resume: return QStringLiteral("resume");
    case MenuRow::cancel: return QStringLiteral("cancel");
    case MenuRow::sendAgain: return QStringLiteral("sendAgain");
    case MenuRow::deleteFromHistory: return QStringLiteral("deleteFromHistory");
  }
  return {};
}

// Both times are converted to local time before the dates are compared, so "today" means the
// user's day. A deadline today reads "09:05"; one on another day gets the weekday in front, "Tue
// 09:05". The C locale keeps that weekday in English whatever the system language.
QString deadlineText(const QDateTime& deadline, const QDateTime& now) {
  const QDateTime local = deadline.toLocalTime();
  const QString time = local.toString(QStringLiteral("HH:mm"));
  if (local.date() == now.toLocalTime().date()) return time;
  return QLocale::c().toString(local.date(), QStringLiteral("ddd")) + u' ' + time;
}

// Fills only the fields of the kind it picks; the rest keep their defaults. A valid file index
// changes the byte counts, but the phase, and with it the kind and the word, is still that of the
// whole transfer.
DetailsState detailsStateOf(const AppLocalizations& table, const Transfer& t,
                            const std::optional<TransferDetails>& live, const QDateTime& now,
                            std::optional<qsizetype> fileIndex) {
  DetailsState s;
  const TransferPhase phase = t.status.phase;
  const auto n = validFileIndex(t, fileIndex);
  const qint64 done = n ? t.files.at(*n).bytesDone : t.bytesDone;
  const qint64 total = n ? t.files.at(*n).size : t.bytesTotal;
  if (isFinished(phase)) {
    s.kind = DetailsState::Kind::finished;
    s.word = transferStateWord(table, t);
    s.size = formatBytes(table, total);
    return s;
  }
  if (phase == TransferPhase::held) {
    s.kind = DetailsState::Kind::held;
    s.word = {table.fileHeld(t.status.heldHoursLeft.value_or(0)), KivoTone::Waiting};
    // The deadline exists only in the live details, so without them the held block shows its hours
    // and no date.
    if (live && live->heldUntil) s.deadline = table.heldDeleteBy(deadlineText(*live->heldUntil, now));
    return s;
  }
  s.kind = DetailsState::Kind::progress;
  s.waitsForWifi = waitsForWifi(t);
  s.percent = table.percent(transferPercent(done, total));
  s.progress = formatProgress(table, done, total);
  s.fraction = transferFraction(done, total);
  s.paused = phase == TransferPhase::paused;
  return s;
}

// Cuts to whole seconds, then shows at most two units. Negative spans count as 0, and anything
// under one second reads as one second, so a quick transfer never took "0".
QString exactDuration(const AppLocalizations& table, std::chrono::milliseconds d) {
  const qint64 s = std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 60) return table.durationSeconds(s == 0 ? 1 : s);
  // From an hour up the seconds are dropped: 3725 s gives 1 hour and 2 minutes, and 3630 s gives
  // just 1 hour. Below that, 125 s gives 2 minutes and 5 seconds.
  if (s >= 3600) {
    const qint64 minutes = (s % 3600) / 60;
    QString text = table.durationHours(s / 3600);
    if (minutes > 0) text += u' ' + table.durationMinutes(minutes);
    return text;
  }
  QString text = table.durationMinutes(s / 60);
  if (s % 60 > 0) text += u' ' + table.durationSeconds(s % 60);
  return text;
}

// raw must be above zero, which detailsFigureRows checks before calling. The saving is rounded to
// a whole percent: 1000 bytes sent as 994 save 0.6 and read as 1 percent, while 996 saves 0.4 and
// reads as not compressed. Data that grew gives a negative value and reads the same way.
QString compressionText(const AppLocalizations& table, qint64 raw, qint64 wire) {
  const double p = std::round(static_cast<double>(raw - wire) * 100.0 / static_cast<double>(raw));
  if (!(p >= 1)) return table.transferNotCompressed();
  return table.compressionSmaller(static_cast<qint64>(p));
}

std::optional<QString> routeWord(const AppLocalizations& table, TransferRoute route) {
  switch (route) {
    case TransferRoute::direct: return table.transferRouteDirect();
    case TransferRoute::relayed: return table.transferRouteRelayed();
    case TransferRoute::held: return table.transferRouteHeld();
    case TransferRoute::unknown: return std::nullopt;
  }
  return std::nullopt;
}

// Wi-Fi is mentioned only beside a direct route; for other routes the flag is ignored. An unknown
// route gives nullopt, and the caller then leaves the row out.
std::optional<QString> routeText(const AppLocalizations& table, TransferRoute route, bool onWifi) {
  if (route == TransferRoute::direct && onWifi) {
    return joinParts({table.transferRouteDirect(), table.transferRouteWifi()});
  }
  return routeWord(table, route);
}

// Appends rows in display order and leaves out any whose figure is missing, so the number of rows
// varies. The time taken comes from the transfer itself and can appear without live details;
// everything after it needs them.
QList<KeyValueRow> detailsFigureRows(const AppLocalizations& table, const Transfer& t,
                                     const std::optional<TransferDetails>& live, bool onWifi) {
  using std::chrono::milliseconds;
  QList<KeyValueRow> rows;
  const TransferPhase phase = t.status.phase;

  if ((phase == TransferPhase::delivered || phase == TransferPhase::saved) && t.finished) {
    const qint64 wallMs = t.created.msecsTo(*t.finished);
    // A finish time at or before the creation time, as after a clock change, gives no row; it
    // would make the duration and the speed meaningless.
    if (wallMs > 0) {
      QString value = exactDuration(table, milliseconds(wallMs));
      if (t.bytesTotal > 0) {
        qint64 ms = wallMs;
        // The duration shown stays the wall time, but the average uses the moving time when there
        // is one. For 10,000,000 bytes over 20 s of which 4 s moving, the row says 20 seconds and
        // 2,500,000 bytes per second. Both possible divisors are above zero here.
        if (live && live->movingTime && live->movingTime->count() > 0) ms = live->movingTime->count();
        const double seconds = static_cast<double>(ms) / 1000.0;
        value += kDot + table.averageSpeed(bytesPerSecond(table, static_cast<double>(t.bytesTotal) / seconds));
      }
      rows.append({table.transferTook(), value});
    }
  }
  if (!live) return rows;

  if (moving(phase) && live->speed && *live->speed > 0) {
    rows.append({table.transferSpeed(), table.speed(bytesPerSecond(table, *live->speed))});
  }
  if (moving(phase) && live->timeLeft) {
    QString value = formatDuration(table, *live->timeLeft);
    // The route word goes before the time left; when the route is unknown the time stands alone.
    if (const auto word = routeWord(table, live->route)) value = *word + kDot + value;
    rows.append({table.transferTimeLeft(), value});
  }
  if (const auto route = routeText(table, live->route, onWifi)) rows.append({table.transferRoute(), *route});
  if (live->bytesBeforeCompression && live->bytesAfterCompression && *live->bytesBeforeCompression > 0) {
    rows.append({table.transferCompression(),
                 compressionText(table, *live->bytesBeforeCompression, *live->bytesAfterCompression)});
  }
  if (live->partsTotal > 0) {
    rows.append({table.transferVerified(), table.partsProgress(live->partsDone, live->partsTotal)});
  }
  if (live->serverBytesDone && live->serverBytesTotal && *live->serverBytesTotal > 0) {
    const QString progress = formatProgress(table, *live->serverBytesDone, *live->serverBytesTotal);
    rows.append({table.transferViaServer(), t.direction == TransferDirection::outgoing
                                                 ? table.uploadedProgress(progress)
                                                 : table.downloadedProgress(progress)});
  }
  return rows;
}

DetailsOutcome detailsOutcomeOf(const AppLocalizations& table, const Transfer& t, std::optional<qsizetype> fileIndex) {
  DetailsOutcome out;
  if (const auto path = savedPathOf(t, fileIndex)) out.saved = table.savedTo(*path);
  // A failed transfer says why it failed; one paused by an error says what it waits on
  // (a save folder it cannot write, the other device's full disk).
  const bool waitsOnError = t.status.phase == TransferPhase::paused && t.status.pauseKind == PauseKind::error;
  if (t.status.phase == TransferPhase::failed || waitsOnError) {
    // The transfer's own text comes first, and the chosen file's text is used only when that is
    // absent. With neither, failure stays empty.
    std::optional<QString> text = t.status.failureText;
    if (!text) {
      if (const auto n = validFileIndex(t, fileIndex)) text = t.files.at(*n).failureText;
    }
    if (text) out.failure = errorSentence(*text);
  }
  return out;
}

// Returns the primary and the secondary action, either of which may be absent. For a finished
// transfer the first match wins: open a saved file, else send again, else retry a failed incoming
// one. Guest transfers get no buttons.
DetailsButtons detailsButtonsOf(const Transfer& t, std::optional<qsizetype> fileIndex, bool desktop) {
  if (t.fromGuest) return {};
  const TransferPhase phase = t.status.phase;
  if (isFinished(phase)) {
    if (savedPathOf(t, fileIndex)) {
      if (desktop) return {DetailsAction::open, DetailsAction::showInFolder};
      return {DetailsAction::open, std::nullopt};
    }
    if (offersSendAgain(t)) return {DetailsAction::sendAgain, std::nullopt};
    if (phase == TransferPhase::failed && t.direction == TransferDirection::incoming) {
      return {DetailsAction::retry, std::nullopt};
    }
    return {};
  }
  // Tested before paused, so a paused transfer that waits for Wi-Fi offers download now instead of
  // resume.
  if (waitsForWifi(t)) return {DetailsAction::downloadNow, DetailsAction::cancel};
  if (phase == TransferPhase::paused) return {DetailsAction::resume, DetailsAction::cancel};
  return {DetailsAction::pause, DetailsAction::cancel};
}

QString detailsActionText(const AppLocalizations& table, DetailsAction action) {
  switch (action) {
    case DetailsAction::open: return table.transferOpen();
    case DetailsAction::showInFolder: return table.transferShowInFolder();
    case DetailsAction::sendAgain: return table.transferSendAgain();
    case DetailsAction::retry: return table.transferRetry();
    case DetailsAction::downloadNow: return table.transferDownloadNow();
    case DetailsAction::resume: return table.transferResume();
    case DetailsAction::pause: return table.transferPause();
    case DetailsAction::cancel: return table.transferCancel();
  }
  return {};
}

// Answers true when the file's type is one of the listed launchable types or derives from one. The
// three lookups can disagree, and one match is enough.
bool opensOnlyInFolder(const QString& path) {
  static const QStringList launchable{
      QStringLiteral("application/x-desktop"),         QStringLiteral("application/x-executable"),
      QStringLiteral("application/x-pie-executable"),  QStringLiteral("application/x-sharedlib"),
      QStringLiteral("application/x-shellscript"),     QStringLiteral("application/x-ms-dos-executable"),
      QStringLiteral("application/x-msdownload"),      QStringLiteral("application/x-msi"),
      QStringLiteral("application/vnd.appimage"),      QStringLiteral("application/x-iso9660-appimage"),
      QStringLiteral("application/vnd.flatpak.ref"),   QStringLiteral("application/x-java-archive"),
  };
  // Decided by the suffix alone, in any letter case, before the MIME database is asked or the
  // file's content is read.
  if (path.endsWith(QStringLiteral(".desktop"), Qt::CaseInsensitive)) return true;
  const QMimeDatabase db;
  // By name alone and by name and content: a renamed executable is still one.
  for (const QMimeType& type : {db.mimeTypeForFile(path, QMimeDatabase::MatchExtension),
                                db.mimeTypeForFile(path, QMimeDatabase::MatchContent),
                                db.mimeTypeForFile(path, QMimeDatabase::MatchDefault)}) {
    for (const auto& name : launchable) {
      // inherits follows the parent types as well as the name itself, so a more specific type is
      // caught through the listed one it builds on.
      if (type.inherits(name)) return true;
    }
  }
  return false;
}

}  // namespace kivo::ui
