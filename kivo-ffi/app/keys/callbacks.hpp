#pragma once
// The four key operations the core asks the UI for, and what a call of one can fail
// with. The UI never fails a call: it answers a value whose outcome may be a failure.
// Each callback returns its pending answer; the core runs it as a task of its own and
// cancels it when it gives up, so an implementation must let its waits be cancelled.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "kivo-core/util/secret_bytes.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-ffi/app/types/keys.hpp"

namespace kivo::app {

class KeyCallbacks {
 public:
  virtual ~KeyCallbacks() = default;

  // create: make the key when there is none.
  virtual boost::asio::awaitable<DeviceKeyAnswer> device_key(bool create) = 0;
  virtual boost::asio::awaitable<SignAnswer> sign(SignRequest request) = 0;
  virtual boost::asio::awaitable<SecretAnswer> unwrap(SecretBytes wrapped) = 0;
  virtual boost::asio::awaitable<SecretAnswer> wrap(SecretBytes plain) = 0;

  std::string debug() const { return "KeyCallbacks"; }
};

enum class CallError : std::uint8_t {
  NotAttached,  // "the app is not attached"
  TimedOut,     // "the app did not answer in time"
  Failed,       // "the platform key call failed"
};

std::string_view to_text(CallError e);

// How long the core waits for each callback; only tests change them.
struct KeyTiming {
  async::Clock::duration device_key = std::chrono::seconds(120);
  async::Clock::duration sign = std::chrono::seconds(600);
  async::Clock::duration secret = std::chrono::seconds(30);  // wrap and unwrap
  // The whole wait of a thread blocked on a wrap.
  async::Clock::duration blocking_bound = std::chrono::seconds(31);
};

}  // namespace kivo::app
