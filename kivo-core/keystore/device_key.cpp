#include "kivo-core/keystore/device_key.hpp"

namespace kivo {

std::expected<SoftwareDeviceSigner, KeyStoreError> load_or_create_device_signer(SecretStore& store) {
  auto item = store.read(kDeviceKeyItem);
  if (!item) return std::unexpected(item.error());
  if (*item) {
    auto signer = SoftwareDeviceSigner::from_pkcs8((*item)->span());
    (*item)->wipe();
    if (!signer) return std::unexpected(KeyStoreError::identity_failure(IdentityError::invalid_key()));
    return std::move(*signer);
  }
  auto signer = SoftwareDeviceSigner::generate();
  if (!signer) return std::unexpected(KeyStoreError::identity_failure(signer.error()));
  if (auto w = store.write(kDeviceKeyItem, signer->pkcs8().span()); !w) return std::unexpected(w.error());
  return std::move(*signer);
}

}  // namespace kivo
