#include "kivo-platform-keys/vault/vault_log.hpp"

namespace kivo::platform_keys {

Q_LOGGING_CATEGORY(vaultLog, "platform-keys")

}  // namespace kivo::platform_keys
