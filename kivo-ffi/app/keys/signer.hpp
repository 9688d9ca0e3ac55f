#pragma once
// CallbackSigner: the device signer over the UI's sign callback. The device key is the
// one the device_key callback gave when the key store was opened; it never changes.
// sign asks the UI for one signature per message (600 s) and checks only their number
// and their DER form; the signatures themselves are not verified here.

#include <memory>

#include "kivo-core/identity/signer.hpp"
#include "kivo-ffi/app/keys/slot.hpp"

namespace kivo::app {

class CallbackSigner final : public DeviceSigner {
 public:
  CallbackSigner(std::shared_ptr<CallbackSlot> slot, DeviceKey key);

  DeviceKey device_key() const override { return key_; }
  boost::asio::awaitable<SignResult> sign(SignPurpose purpose, SignMessages messages) override;

 private:
  std::shared_ptr<CallbackSlot> slot_;
  DeviceKey key_;
};

// The signatures of a signed answer for `count` payloads, or why they are refused.
SignResult signatures_of(SignAnswer answer, std::size_t count);

}  // namespace kivo::app
