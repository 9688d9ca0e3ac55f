#pragma once
// What screens show for a failed engine call: the error's message as a sentence, and for
// the invite screens which invite problem the error means.

#include <QString>

#include <optional>

#include "app/engine/engine_error.hpp"
#include "app/engine/models.hpp"

namespace kivo::ui {

// The text trimmed of white space, its first code point upper-cased and "." added unless
// it ends in ".", "!" or "?". An empty (or blank) text gives the empty text.
QString errorSentence(const QString& text);

// badInvite: notFound. inviteUnavailable: used ("already used", "conflict"), else expired
// ("expired"), else own ("own invite"), else notFound. invalidArgument: own ("own invite"),
// else none. Any other code: none. The message is matched lower-cased.
std::optional<InviteProblem> inviteProblemOf(const EngineError& error);

}  // namespace kivo::ui
