#pragma once
// The rules of the guest receive sheet and the approval sheet, without a window: which
// case the sheet shows, the countdown's clock, the declined line, the approval's summary
// and the text of a failed "Allow".

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>

#include "app/engine/engine_error.hpp"
#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/state/guest_receive.hpp"

namespace kivo::ui {

// The first that applies: a problem (noNetwork, failed), ended (no link and ended, or a
// link expired at now), starting (no link yet), live.
enum class GuestSheetCase { noNetwork, failed, ended, starting, live };
GuestSheetCase guestSheetCaseOf(const GuestReceiveState& state, const QDateTime& now);
// "noNetwork", "failed", "ended", "starting", "live".
QString guestSheetCaseName(GuestSheetCase c);

// The remaining time as "<minutes>:<ss>": negative counts as zero, fractions of a second
// are dropped, minutes have no padding and no hour part (90 minutes is "90:00").
QString countdownClock(std::chrono::milliseconds remaining);
// timeLeft of the clock from now to the end.
QString countdownText(const AppLocalizations& table, const QDateTime& now, const QDateTime& end);

// A name from a browser with its bidirectional controls (marks, embeddings, overrides,
// isolates) shown as "[U+202E]" and so on, so that it reads as the characters it is: an
// override cannot make "txt.exe" show as "exe.txt".
QString withVisibleBidi(const QString& name);

// The claimed name (bidirectional controls made visible), or "Unknown device" when it is
// empty.
QString guestSenderName(const AppLocalizations& table, const GuestOffer& offer);
// guestDeclined of the declined batch; empty when there is none.
QString declinedLine(const AppLocalizations& table, const GuestReceiveState& state);

// The files the approval sheet lists by name.
inline constexpr qsizetype kGuestFilesListed = 5;

struct GuestApproval {
  QString saysItIs;  // the claimed name, or "Unknown device"
  QString address;
  QString files;             // fileCount · formatBytes(total)
  QList<GuestFile> listed{};  // the first five, in order, names with visible controls
  QStringList listedSizes{};  // formatBytes of each listed file
  QString more;               // guestAskMore(files - 5), empty for five or fewer

  bool operator==(const GuestApproval&) const = default;
};
GuestApproval guestApprovalOf(const AppLocalizations& table, const GuestOffer& offer);

// storageFull: "There is not enough space for these files."; else errorSentence(message).
QString allowFailureText(const AppLocalizations& table, const EngineError& error);

}  // namespace kivo::ui
