#pragma once
// A device identity for tests: a fresh P-256 device key, the transport secret of
// test_seed(number) (so its endpoint is named by test_key(number)), a hold secret and a
// certificate of the given generation. Certificates with other fields can be signed by
// the same device key, for peers that present the wrong one.

#include <cstdint>
#include <memory>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-proto/identity.hpp"

namespace kivo::testing {

class TestDevice {
 public:
  static TestDevice make(std::uint8_t number, std::uint32_t generation = 1);

  std::uint8_t number() const { return number_; }
  const LocalIdentity& identity() const { return identity_; }
  const DeviceCert& cert() const { return identity_.cert(); }
  DeviceKey device_key() const { return identity_.cert().device_key; }
  TransportKey transport_key() const { return identity_.cert().transport_key; }
  const TransportSecret& transport_secret() const { return identity_.transport(); }
  // The secret of the certificate's hold key.
  const HoldSecret& hold_secret() const { return hold_; }

  // A certificate signed by this device's key for the transport secret of
  // test_seed(transport_number), with the generation given.
  DeviceCert signed_cert(std::uint8_t transport_number, std::uint32_t generation) const;
  // This device's identity again with a certificate of another generation (a device
  // that rotated or rolled back its certificate).
  TestDevice with_generation(std::uint32_t generation) const;

 private:
  TestDevice(std::uint8_t n, std::shared_ptr<SoftwareDeviceSigner> s, HoldSecret h, LocalIdentity id)
      : number_(n), signer_(std::move(s)), hold_(std::move(h)), identity_(std::move(id)) {}

  std::uint8_t number_;
  std::shared_ptr<SoftwareDeviceSigner> signer_;
  HoldSecret hold_;
  LocalIdentity identity_;
};

}  // namespace kivo::testing
