#pragma once
// The plug-in's answers: every outcome is a map with a text "status" and, when the status
// carries an explanation, a text "detail"; some statuses add keys of their method. The
// mapping of PAM's result codes to answers is here too.

#include <QString>
#include <QVariantMap>

#include <optional>

namespace kivo::platform_keys {

// {"status": status} with "detail" when one is given.
QVariantMap status(const QString& status, const std::optional<QString>& detail = std::nullopt);

// The answer for a PAM result code: success is unlocked; a missing or unreadable account
// (no password to check) is unavailable; every other code is failed. The detail is
// "PAM error <code>".
QVariantMap pamAnswer(int code);

// The prompt reason of a call's arguments: "reason" when it is a text, else "title" when it
// is a text, else "unlock Kivo".
QString promptReason(const QVariantMap& arguments);

}  // namespace kivo::platform_keys
