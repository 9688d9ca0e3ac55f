#pragma once
// The rules of the set-up, account status, recovery status and you screens and of the
// device code sheet, as plain functions and values tested without a window.

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include "app/engine/engine_error.hpp"
#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui::setup {

// ---- set-up screen ----

// The username field's trailing icon.
enum class UsernameIcon { none, valid, invalid };

// What the set-up screen holds besides its input.
struct SetUpFields {
  std::optional<QString> takenName{};
  std::optional<QString> errorText{};
  bool noScreenLock = false;
  std::optional<QString> keyFailureDetail{};
  bool busy = false;

  bool operator==(const SetUpFields&) const = default;
};

// What the set-up screen shows for its input, its check and its fields.
struct SetUpView {
  UsernameIcon icon = UsernameIcon::none;
  QString errorLine{};         // empty: no line
  QString recoverLabel{};      // empty: no "Recover @<name>" button
  bool keyBlock = false;       // the key notice and "Try again" replace the primary button
  QString keyNotice{};         // the key notice's text when keyBlock
  QString keyNoticeDetail{};   // the failure sentence under the key-failure notice, or empty
  bool canContinue = false;    // the primary button is enabled
  bool canRetry = false;       // "Try again" and "Recover" are enabled

  bool operator==(const SetUpView&) const = default;
};

// The error line: a taken name's "@<name> is taken.", else the rule for a non-blank
// invalid input, else the error text. The icon: none for blank input, valid when there is
// no error line and the check is valid, else invalid.
SetUpView setUpView(const AppLocalizations& table, const QString& input, const UsernameCheck& check,
                    const SetUpFields& fields);

// The name a run registers or recovers: the taken name when recovering, else the check's
// normalised name; none when there is nothing to run (busy, no name, or an invalid check
// when not recovering).
std::optional<QString> runName(const UsernameCheck& check, const SetUpFields& fields, bool recovering);

// The fields after a failed run of `tried`: the key-failure detail is cleared first, then
// the failure table (usernameTaken: taken name; usernameNotTaken and unlockCancelled:
// nothing; keyUnavailable: the no-screen-lock notice; keyStore: the key-failure detail on
// the desktop, else the error text; any other code: the error text).
SetUpFields afterFailure(SetUpFields fields, const EngineError& error, const QString& tried, bool desktop);

// The recovery banner for the outcome of an ended recovery: rejected reads as failed,
// closed (and anything else) as waiting.
struct NoticeLine {
  QString text{};
  KivoTone tone = KivoTone::Waiting;

  bool operator==(const NoticeLine&) const = default;
};
NoticeLine recoveryNoticeLine(const AppLocalizations& table, RecoveryState state);

// ---- account and recovery status screens ----

struct AccountStatusView {
  QString title{};
  QString body{};
  bool checkAgain = false;  // "This screen updates on its own." and "Check again"
  bool reset = false;       // "Reset this device"

  bool operator==(const AccountStatusView&) const = default;
};

// pending: waiting for approval with "Check again"; rejected and disabled: the same
// explanation and only "Reset this device". Any other status reads as pending.
AccountStatusView accountStatusView(const AppLocalizations& table, AccountStatus status, const QString& username);

// Whole days from now to the deadline, the division truncated; 0 once under a day.
qint64 recoveryDaysLeft(const QDateTime& now, const QDateTime& deadline);
// The caption for those days: empty under one day.
QString recoveryDaysCaption(const AppLocalizations& table, const QDateTime& now, const QDateTime& deadline);

// ---- you screen and code sheet ----

// The path split at every "/" and "\", empty parts dropped, the last two kept, joined
// with " / ".
QString shortPath(const QString& path);

// The "Save files to" row's subtitle: shortPath of the folder shown, and while it is a
// folder chosen in this run other than the one the engine saves into (which keeps its
// folder until the next start), " · " and "Used from the next start".
QString saveFolderSubtitle(const AppLocalizations& table, const QString& shown, const QString& engineDir);

// A device row's status: "Online" or "Offline", and while the server link is offline
// (nobody's presence is known) "No server connection".
QString deviceStatus(const AppLocalizations& table, bool online, bool serverOffline);

// "This device · <name>" for a non-empty name, else "This device".
QString thisDeviceSubtitle(const AppLocalizations& table, const QString& deviceName);

// Whole hours to the expiry (fractions dropped), divided by 24 and rounded up, clamped
// to 1..99.
qint64 inviteDays(const QDateTime& now, const QDateTime& expires);

// The code sheet's question: the usernames known since the sheet opened and the first
// new one that is not marked as my device. Once one is pending it stays.
class NewDeviceWatch {
 public:
  // Every contact there when the sheet opens counts as known.
  explicit NewDeviceWatch(const QList<Contact>& atOpening);

  // Walks the list in order, learning each username, up to the first unknown contact that
  // is not my device, which becomes the pending device. Nothing once one is pending.
  void check(const QList<Contact>& contacts);

  const std::optional<QString>& pending() const { return pending_; }

 private:
  QSet<QString> known_;
  std::optional<QString> pending_;
};

}  // namespace kivo::ui::setup
