#pragma once
// The rules of the add person screen and the invite confirmation: the days an invite has
// left, the sentence of a failed invite call and what each step of an add shows.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "app/engine/engine_error.hpp"
#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"

namespace kivo::ui::people {

namespace add_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(AddOutcome)

// What the last add left under the username input. Capitalised because QML reads only
// enumerators that are.
enum class AddOutcome { None, Waiting, Failed };
Q_ENUM_NS(AddOutcome)
}  // namespace add_enum

namespace load_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(LoadState)

// The state of the invite link block and of the confirmation's preview.
enum class LoadState { Loading, Failed, Loaded };
Q_ENUM_NS(LoadState)
}  // namespace load_enum

using add_enum::AddOutcome;
using load_enum::LoadState;

// The English table the screens' C++ reads.
const AppLocalizations& peopleTable();

// The whole hours from now to expires (truncated), divided by 24 and rounded up, kept
// within 1 to 99.
qint64 inviteDays(const QDateTime& now, const QDateTime& expires);

// The sentence for a failed invite call, by its invite problem; failureSentence of the
// error when it is none.
QString inviteErrorText(const AppLocalizations& table, const EngineError& error);

// What an "Add" does before any call: nothing (busy, or a blank input), refuse with the
// rule text, or add the normalised name.
struct AddStart {
  enum class Kind { ignore, refuse, add } kind = Kind::ignore;
  QString text{};  // refuse: the rule text; add: the name
  bool operator==(const AddStart&) const = default;
};
AddStart addStart(const AppLocalizations& table, bool busy, const QString& input, const UsernameCheck& check);

// What an add's answer shows: the outcome, the red line and the toast (none for none).
struct AddShown {
  AddOutcome outcome = AddOutcome::None;
  QString errorText{};
  QString toast{};
  bool operator==(const AddShown&) const = default;
};
AddShown addSucceeded(const AppLocalizations& table, const QString& name, const AddContactResult& result);
// A refused add of `name`: notAContact (the server knows no such username) says so,
// anything else is failureSentence of the error.
AddShown addRefused(const AppLocalizations& table, const QString& name, const EngineError& error);

// The outcome once the username input changes: a failed one goes, a waiting one stays.
AddOutcome afterEdit(AddOutcome outcome);

}  // namespace kivo::ui::people
