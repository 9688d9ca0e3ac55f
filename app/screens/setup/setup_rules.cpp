/*
 * Turns input, engine errors, contacts and dates into the texts, flags and names that the set-up
 * screens show or act on. The screen states keep a SetUpFields value: setUpView draws it, runName
 * decides whether a run may start, and afterFailure folds a failed run back into it. The functions
 * take the current time and the text table as arguments and keep no state between calls.
 * NewDeviceWatch is the exception, since it remembers which usernames it has met.
 */
#include "app/screens/setup/setup_rules.hpp"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

#include "app/engine/error_text.hpp"

namespace kivo::ui::setup {

SetUpView setUpView(const AppLocalizations& table, const QString& input, const UsernameCheck& check,
                    const SetUpFields& fields) {
  SetUpView v;
  const bool blank = input.trimmed().isEmpty();
  // A taken name outranks the other two errors, and it is the one case that also offers recovery.
  if (fields.takenName) {
    v.errorLine = table.usernameTaken(*fields.takenName);
    v.recoverLabel = table.recoverUsername(*fields.takenName);
  } else if (!blank && !check.ok) {
    v.errorLine = table.setUpUsernameRule();
  } else if (fields.errorText) {
    v.errorLine = *fields.errorText;
  }
  // A valid name still gets the invalid icon while an error line stands, for instance after a
  // failed run left an error text.
  if (!blank) v.icon = v.errorLine.isEmpty() && check.ok ? UsernameIcon::valid : UsernameIcon::invalid;
  v.keyBlock = fields.keyFailureDetail.has_value() || fields.noScreenLock;
  // When both key fields are set, the failure with its detail wins over the missing screen lock.
  if (fields.keyFailureDetail) {
    v.keyNotice = table.setUpKeyFailed();
    v.keyNoticeDetail = *fields.keyFailureDetail;
  } else if (fields.noScreenLock) {
    v.keyNotice = table.setUpNoScreenLock();
  }
  v.canContinue = check.ok && !fields.busy;
  v.canRetry = !fields.busy;
  return v;
}

std::optional<QString> runName(const UsernameCheck& check, const SetUpFields& fields, bool recovering) {
  if (fields.busy) return std::nullopt;
  // Recovery skips the check because the taken name was already tried in a run. Without a taken
  // name this is empty, so nothing runs.
  if (recovering) return fields.takenName;
  if (!check.ok) return std::nullopt;
  return check.normalised;
}

SetUpFields afterFailure(SetUpFields fields, const EngineError& error, const QString& tried, bool desktop) {
  fields.keyFailureDetail.reset();
  switch (error.code()) {
    case EngineErrorCode::usernameTaken: fields.takenName = tried; break;
    case EngineErrorCode::usernameNotTaken:
    case EngineErrorCode::unlockCancelled: break;
    case EngineErrorCode::keyUnavailable: fields.noScreenLock = true; break;
    case EngineErrorCode::keyStore:
      if (desktop) {
        // The two key notices share one place, so the newer failure replaces the missing screen
        // lock.
        fields.noScreenLock = false;
        fields.keyFailureDetail = errorSentence(error.message());
      } else {
        fields.errorText = errorSentence(error.message());
      }
      break;
    default: fields.errorText = errorSentence(error.message()); break;
  }
  return fields;
}

NoticeLine recoveryNoticeLine(const AppLocalizations& table, RecoveryState state) {
  if (state == RecoveryState::rejected) return {table.setUpRecoveryRejected(), KivoTone::Failed};
  return {table.setUpRecoveryEnded(), KivoTone::Waiting};
}

AccountStatusView accountStatusView(const AppLocalizations& table, AccountStatus status, const QString& username) {
  switch (status) {
    case AccountStatus::rejected:
      return {table.accountRejectedTitle(), table.accountNotApprovedBody(), false, true};
    case AccountStatus::disabled:
      return {table.accountDisabledTitle(), table.accountNotApprovedBody(), false, true};
    default: return {table.accountPendingTitle(), table.approvalWaitingBody(username), true, false};
  }
}

qint64 recoveryDaysLeft(const QDateTime& now, const QDateTime& deadline) {
  if (!now.isValid() || !deadline.isValid()) return 0;
  const qint64 secs = now.secsTo(deadline);
  // 2 days and 23 hours are 255600 seconds, which gives 2. A deadline already passed gives 0, not
  // a negative count.
  return secs > 0 ? secs / 86400 : 0;
}

QString recoveryDaysCaption(const AppLocalizations& table, const QDateTime& now, const QDateTime& deadline) {
  const qint64 days = recoveryDaysLeft(now, deadline);
  return days > 0 ? table.recoveryDaysLeft(days) : QString();
}

QString shortPath(const QString& path) {
  static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
  QStringList parts = path.split(separators, Qt::SkipEmptyParts);
  // "/home/me/Downloads/Kivo" becomes "Downloads / Kivo", and a path of separators alone becomes
  // an empty text.
  if (parts.size() > 2) parts = parts.mid(parts.size() - 2);
  return parts.join(QStringLiteral(" / "));
}

QString saveFolderSubtitle(const AppLocalizations& table, const QString& shown, const QString& engineDir) {
  const QString path = shortPath(shown);
  // Cleaning both paths makes "/a/b/" equal to "/a/b". It works on the text alone and does not
  // look at the disk.
  if (shown.isEmpty() || QDir::cleanPath(shown) == QDir::cleanPath(engineDir)) return path;
  return path + QStringLiteral(" \u00b7 ") + table.youSaveFolderNextStart();
}

QString deviceStatus(const AppLocalizations& table, bool online, bool serverOffline) {
  if (serverOffline) return table.chatsNoServer();
  return online ? table.youOnline() : table.youOffline();
}

QString thisDeviceSubtitle(const AppLocalizations& table, const QString& deviceName) {
  return deviceName.isEmpty() ? table.youThisDevice() : table.thisDeviceNamed(deviceName);
}

qint64 inviteDays(const QDateTime& now, const QDateTime& expires) {
  if (!now.isValid() || !expires.isValid()) return 1;
  const qint64 hours = now.secsTo(expires) / 3600;
  // Adding 23 rounds up: 25 hours give 48 / 24 = 2 days, 24 hours give 47 / 24 = 1. Under an hour
  // gives 0, which the clamp lifts to 1.
  const qint64 days = hours > 0 ? (hours + 23) / 24 : 0;
  return std::clamp<qint64>(days, 1, 99);
}

NewDeviceWatch::NewDeviceWatch(const QList<Contact>& atOpening) {
  for (const auto& c : atOpening) known_.insert(c.username);
}

void NewDeviceWatch::check(const QList<Contact>& contacts) {
  if (pending_) return;
  for (const auto& c : contacts) {
    const bool known = known_.contains(c.username);
    // My own devices are learned too, so one that later loses its mark is not taken for a new
    // device.
    known_.insert(c.username);
    if (!known && !c.myDevice) {
      pending_ = c.username;
      return;
    }
  }
}

}  // namespace kivo::ui::setup
