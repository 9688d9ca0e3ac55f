/*
 * Turns the state of a guest receive into what its sheet shows: the case it is in, the countdown
 * and the texts of an offer. The functions keep no state of their own; the time and the text table
 * are passed in. Names sent by the guest go through withVisibleBidi before they are shown.
 */
#include "app/screens/guest/guest_rules.hpp"

#include "app/engine/error_text.hpp"
#include "app/l10n/formatters.hpp"

namespace kivo::ui {

// The order decides: a problem wins over everything. With a link only its expiry counts, and
// without one the ended flag tells ended from starting.
GuestSheetCase guestSheetCaseOf(const GuestReceiveState& state, const QDateTime& now) {
  if (state.problem) return *state.problem == GuestProblem::noNetwork ? GuestSheetCase::noNetwork : GuestSheetCase::failed;
  if (state.link ? state.expiredAt(now) : state.ended) return GuestSheetCase::ended;
  if (!state.link) return GuestSheetCase::starting;
  return GuestSheetCase::live;
}

QString guestSheetCaseName(GuestSheetCase c) {
  switch (c) {
    case GuestSheetCase::noNetwork: return QStringLiteral("noNetwork");
    case GuestSheetCase::failed: return QStringLiteral("failed");
    case GuestSheetCase::ended: return QStringLiteral("ended");
    case GuestSheetCase::starting: return QStringLiteral("starting");
    case GuestSheetCase::live: return QStringLiteral("live");
  }
  return {};
}

// Rounds down to whole seconds and stops at 0:00. Minutes do not roll over into hours: 3,725,000
// ms gives 62:05.
QString countdownClock(std::chrono::milliseconds remaining) {
  const qint64 s = remaining.count() < 0 ? 0 : remaining.count() / 1000;
  return QString::number(s / 60) + u':' + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString countdownText(const AppLocalizations& table, const QDateTime& now, const QDateTime& end) {
  return table.timeLeft(countdownClock(std::chrono::milliseconds(now.msecsTo(end))));
}

// Characters that steer text direction can make a name read in another order than it is stored, so
// each is spelled out: U+202E becomes [U+202E].
QString withVisibleBidi(const QString& name) {
  const auto control = [](char16_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
  };
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    if (control(c.unicode())) {
      out += QStringLiteral("[U+%1]").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    } else {
      out += c;
    }
  }
  return out;
}

QString guestSenderName(const AppLocalizations& table, const GuestOffer& offer) {
  return offer.name.isEmpty() ? table.guestUnknownDevice() : withVisibleBidi(offer.name);
}

QString declinedLine(const AppLocalizations& table, const GuestReceiveState& state) {
  if (!state.declined) return {};
  return table.guestDeclined(state.declined->files.size(), guestSenderName(table, *state.declined));
}

GuestApproval guestApprovalOf(const AppLocalizations& table, const GuestOffer& offer) {
  GuestApproval a;
  a.saysItIs = guestSenderName(table, offer);
  a.address = offer.address;
  a.files = table.fileCount(offer.files.size()) + QStringLiteral(" \u00b7 ") + formatBytes(table, offer.totalBytes);
  a.listed = offer.files.mid(0, kGuestFilesListed);
  // The list is a copy, so the offer keeps its raw names. Sizes are appended in step with the
  // files.
  for (GuestFile& f : a.listed) {
    f.name = withVisibleBidi(f.name);
    a.listedSizes.append(formatBytes(table, f.size));
  }
  if (offer.files.size() > kGuestFilesListed) a.more = table.guestAskMore(offer.files.size() - kGuestFilesListed);
  return a;
}

QString allowFailureText(const AppLocalizations& table, const EngineError& error) {
  if (error.code() == EngineErrorCode::storageFull) return table.guestNoSpace();
  return errorSentence(error.message());
}

}  // namespace kivo::ui
