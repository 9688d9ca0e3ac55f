#pragma once
// The key callbacks of a start with platform keys: four UI ports, device_key, sign, wrap
// and unwrap. A call posts [invocation, argument] to its port and waits (cancellably)
// for kivo_callback_answer with that invocation. A port that refuses the message or an
// answer that does not decode answers failed, with the reason as its detail.

#include <memory>

#include "kivo-ffi/api/bridge.hpp"
#include "kivo-ffi/app/keys/callbacks.hpp"

namespace kivo::ffi {

class PortKeys final : public app::KeyCallbacks {
 public:
  PortKeys(Port device_key, Port sign, Port wrap, Port unwrap)
      : device_key_(device_key), sign_(sign), wrap_(wrap), unwrap_(unwrap) {}

  boost::asio::awaitable<app::DeviceKeyAnswer> device_key(bool create) override;
  boost::asio::awaitable<app::SignAnswer> sign(app::SignRequest request) override;
  boost::asio::awaitable<app::SecretAnswer> unwrap(SecretBytes wrapped) override;
  boost::asio::awaitable<app::SecretAnswer> wrap(SecretBytes plain) override;

 private:
  Port device_key_, sign_, wrap_, unwrap_;
};

}  // namespace kivo::ffi
