/*
 * Turns an engine error into what a screen can show: the message is tidied into a sentence, and
 * the error's code, refined by words in its message, picks the invite problem.
 */
#include "app/engine/error_text.hpp"

namespace kivo::ui {

QString errorSentence(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return t;
  // A letter beyond U+FFFF takes two QChars, and the pair must stay together for toUpper; the size
  // check keeps at(1) in range for a one-character text.
  const qsizetype first = t.size() > 1 && t.at(0).isHighSurrogate() && t.at(1).isLowSurrogate() ? 2 : 1;
  QString out = t.left(first).toUpper() + t.mid(first);
  const QChar last = t.back();
  if (last != u'.' && last != u'!' && last != u'?') out += u'.';
  return out;
}

std::optional<InviteProblem> inviteProblemOf(const EngineError& error) {
  const QString m = error.message().toLower();
  switch (error.code()) {
    case EngineErrorCode::badInvite:
      return InviteProblem::notFound;
    case EngineErrorCode::inviteUnavailable:
      if (m.contains(u"already used") || m.contains(u"conflict")) return InviteProblem::used;
      if (m.contains(u"expired")) return InviteProblem::expired;
      if (m.contains(u"own invite")) return InviteProblem::own;
      return InviteProblem::notFound;
    case EngineErrorCode::invalidArgument:
      if (m.contains(u"own invite")) return InviteProblem::own;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace kivo::ui
