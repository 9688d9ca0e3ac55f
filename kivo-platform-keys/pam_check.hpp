#pragma once
// The password check behind the owner prompt: pam_authenticate for one user under one PAM
// service, the password handed to the service's conversation. Blocks (a module may wait
// after a wrong password): run it off the UI thread.

#include <QByteArray>
#include <QString>

namespace kivo::platform_keys {

inline constexpr QLatin1String kPamService{"kivo"};

// PAM's result code: PAM_SUCCESS when the password is the user's.
int pamCheck(const QString& service, const QString& user, const QByteArray& password);

// The name of the user this process runs as; empty when the user database has none.
QString currentUserName();

}  // namespace kivo::platform_keys
