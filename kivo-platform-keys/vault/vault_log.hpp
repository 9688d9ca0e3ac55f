#pragma once
// The plug-in's log lines, category "platform-keys". Never a secret: no item bytes, no
// key material, no unwrapped value.

#include <QLoggingCategory>

namespace kivo::platform_keys {

Q_DECLARE_LOGGING_CATEGORY(vaultLog)

}  // namespace kivo::platform_keys
