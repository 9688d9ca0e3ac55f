/*
 * Builds the answer maps that go back to the UI: pamAnswer sorts PAM codes into three statuses
 * through status(), and promptReason picks the prompt's wording.
 */
#include "kivo-platform-keys/answers.hpp"

#include <security/_pam_types.h>

namespace kivo::platform_keys {

QVariantMap status(const QString& status, const std::optional<QString>& detail) {
  // An absent detail leaves the key out altogether, while a present but empty one is still
  // inserted.
  QVariantMap out{{QStringLiteral("status"), status}};
  if (detail) out.insert(QStringLiteral("detail"), *detail);
  return out;
}

QVariantMap pamAnswer(int code) {
  const QString detail = QStringLiteral("PAM error %1").arg(code);
  switch (code) {
    case PAM_SUCCESS:
      return status(QStringLiteral("unlocked"));
    case PAM_CRED_INSUFFICIENT:
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_USER_UNKNOWN:
      return status(QStringLiteral("unavailable"), detail);
    default:
      return status(QStringLiteral("failed"), detail);
  }
}

QString promptReason(const QVariantMap& arguments) {
  for (const char* key : {"reason", "title"}) {
    const QVariant v = arguments.value(QLatin1String(key));
    // Only the type counts: an empty "reason" text still wins over "title", and a number is passed
    // over.
    if (v.typeId() == QMetaType::QString) return v.toString();
  }
  return QStringLiteral("unlock Kivo");
}

}  // namespace kivo::platform_keys
