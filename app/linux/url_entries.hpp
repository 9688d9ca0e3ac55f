#pragma once
// URLs the system opens with the app: those with the scheme "kivo" or "https" (compared
// as written) become invite entries {"type": "invite", "link": the text unchanged}; file
// URLs of existing files (not folders) are shared into the app, together as one files
// entry {"type": "files", "files": [{"path", "name", "size"}, ...]}, which the UI offers
// in its "Send to" sheet; every other text (a mail link, a plain path, a file URL of a
// folder or of nothing) is skipped. The UI decides whether a link is an invite.

#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace kivo::shell {

// The scheme of a URL text: the letters before its first ":" when they form a scheme
// (a letter, then letters, digits, "+", "-" or "."), else empty.
QString schemeOf(const QString& text);

std::optional<QVariantMap> inviteEntryOf(const QString& url);

// The file map of a file URL naming an existing file; none otherwise.
std::optional<QVariantMap> sharedFileOf(const QString& url);

// The entries of the accepted URLs: the invites in the order given, then the files entry
// when a file was accepted.
QList<QVariantMap> openedEntries(const QStringList& urls);

}  // namespace kivo::shell
