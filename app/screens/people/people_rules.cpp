/*
 * Turns the input, answers and errors of the people screens into the texts and states they show.
 * An add goes through addStart before the call, addSucceeded or addRefused after it, and afterEdit
 * once the input changes. The outcome is passed in and returned, so the caller is the one to store
 * it.
 */
#include "app/screens/people/people_rules.hpp"

#include <algorithm>

#include "app/engine/error_text.hpp"
#include "app/l10n/formatters.hpp"

namespace kivo::ui::people {

const AppLocalizations& peopleTable() {
  static const AppLocalizationsEn table;
  return table;
}

qint64 inviteDays(const QDateTime& now, const QDateTime& expires) {
  const qint64 hours = now.secsTo(expires) / 3600;
  // Adding 23 rounds up: 25 hours give 48 / 24 = 2 days, 24 hours give 47 / 24 = 1. Under one
  // hour, or past the expiry, gives 0, which the clamp below raises to 1.
  const qint64 days = hours <= 0 ? 0 : (hours + 23) / 24;
  return std::clamp<qint64>(days, 1, 99);
}

QString inviteErrorText(const AppLocalizations& table, const EngineError& error) {
  const auto problem = inviteProblemOf(error);
  if (!problem) return failureSentence(table, error);
  switch (*problem) {
    case InviteProblem::used:
      return table.inviteUsed();
    case InviteProblem::expired:
      return table.inviteExpired();
    case InviteProblem::own:
      return table.inviteOwn();
    case InviteProblem::notFound:
      break;
  }
  return table.inviteDoesNotWork();
}

AddStart addStart(const AppLocalizations& table, bool busy, const QString& input, const UsernameCheck& check) {
  // Tested before the check, so a blank input is ignored rather than refused with the rule text.
  if (busy || input.trimmed().isEmpty()) return {};
  if (!check.ok || !check.normalised) return {AddStart::Kind::refuse, table.peopleUsernameRule()};
  return {AddStart::Kind::add, *check.normalised};
}

AddShown addSucceeded(const AppLocalizations& table, const QString& name, const AddContactResult& result) {
  if (result.connected) return {AddOutcome::None, {}, table.connectedWith(name)};
  return {AddOutcome::Waiting, {}, {}};
}

AddShown addRefused(const AppLocalizations& table, const QString& name, const EngineError& error) {
  const QString text =
      error.code() == EngineErrorCode::notAContact ? table.noSuchUsername(name) : failureSentence(table, error);
  return {AddOutcome::Failed, text, {}};
}

AddOutcome afterEdit(AddOutcome outcome) { return outcome == AddOutcome::Failed ? AddOutcome::None : outcome; }

}  // namespace kivo::ui::people
