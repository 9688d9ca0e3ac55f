#pragma once
// URLs the system opens with the app: those with the scheme "kivo" or "https" (compared
// as written) become invite entries {"type": "invite", "link": the text unchanged}; every
// other text (a mail link, a file URL, a plain path) is skipped. The UI decides whether a
// link is an invite.

#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace kivo::shell {

// The scheme of a URL text: the letters before its first ":" when they form a scheme
// (a letter, then letters, digits, "+", "-" or "."), else empty.
QString schemeOf(const QString& text);

std::optional<QVariantMap> inviteEntryOf(const QString& url);

// The entries of the accepted URLs, in the order given.
QList<QVariantMap> inviteEntries(const QStringList& urls);

}  // namespace kivo::shell
