#pragma once
// The software device key in the secret store: a PKCS#8 document under "device-key".

#include <expected>
#include <string_view>

#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/keystore/error.hpp"
#include "kivo-core/keystore/secret_store.hpp"

namespace kivo {

inline constexpr std::string_view kDeviceKeyItem = "device-key";

// The store's "device-key" item, made and written first when it is absent. A present
// item that is not a P-256 key fails with IdentityFailure(InvalidKey) and is left alone.
std::expected<SoftwareDeviceSigner, KeyStoreError> load_or_create_device_signer(SecretStore& store);

}  // namespace kivo
