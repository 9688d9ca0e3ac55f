#pragma once
// A device key held in the process: a P-256 key and its PKCS#8 document (kept in the
// secret store by `load_or_create_device_signer`, keystore/device_key.hpp).

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "kivo-core/identity/signer.hpp"
#include "kivo-core/util/secret_bytes.hpp"

struct evp_pkey_st;

namespace kivo {

class SoftwareDeviceSigner final : public DeviceSigner {
 public:
  // A new P-256 key: RandomFailed when it cannot be made, InvalidKey when its PKCS#8
  // document does not parse back.
  static std::expected<SoftwareDeviceSigner, IdentityError> generate();
  // A PKCS#8 document of a P-256 key, copied; InvalidKey for anything else.
  static std::expected<SoftwareDeviceSigner, IdentityError> from_pkcs8(std::span<const std::uint8_t> document);

  SoftwareDeviceSigner(SoftwareDeviceSigner&&) noexcept = default;
  SoftwareDeviceSigner& operator=(SoftwareDeviceSigner&&) noexcept = default;
  ~SoftwareDeviceSigner() override;

  const SecretBytes& pkcs8() const { return pkcs8_; }

  // Signs at once: Signer("signing failed") when the operation fails, Signer("bad
  // signature length") when its output is no acceptable DER signature.
  std::expected<EcdsaSignature, IdentityError> sign_now(std::span<const std::uint8_t> message) const;

  DeviceKey device_key() const override { return public_; }
  // Signs every message now, in order; the result is ready when returned.
  boost::asio::awaitable<SignResult> sign(SignPurpose purpose, SignMessages messages) override;

  std::string debug() const { return "SoftwareDeviceSigner(" + public_.debug() + ")"; }

 private:
  struct FreeKey {
    void operator()(evp_pkey_st* k) const;
  };
  SoftwareDeviceSigner(SecretBytes pkcs8, std::unique_ptr<evp_pkey_st, FreeKey> key, DeviceKey pub)
      : pkcs8_(std::move(pkcs8)), key_pair_(std::move(key)), public_(pub) {}

  SecretBytes pkcs8_;
  std::unique_ptr<evp_pkey_st, FreeKey> key_pair_;
  DeviceKey public_;
};

}  // namespace kivo
