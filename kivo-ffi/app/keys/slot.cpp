/*
 * Keeps the attached callbacks next to a watched generation number that tells calls in flight when
 * the callbacks have been swapped. Writer and readers take both under the same mutex, so a call
 * cannot pair one set of callbacks with the generation of another.
 */
#include "kivo-ffi/app/keys/slot.hpp"

namespace kivo::app {

std::string_view to_text(CallError e) {
  switch (e) {
    case CallError::NotAttached: return "the app is not attached";
    case CallError::TimedOut: return "the app did not answer in time";
    case CallError::Failed: return "the platform key call failed";
  }
  return "the platform key call failed";
}

std::shared_ptr<CallbackSlot> CallbackSlot::create(std::shared_ptr<KeyCallbacks> callbacks, KeyTiming timing) {
  return std::make_shared<CallbackSlot>(Private{}, std::move(callbacks), timing);
}

CallbackSlot::CallbackSlot(Private, std::shared_ptr<KeyCallbacks> callbacks, KeyTiming timing)
    : callbacks_(std::move(callbacks)), timing_(timing) {}

void CallbackSlot::replace(std::shared_ptr<KeyCallbacks> callbacks) {
  std::unique_lock lk(mutex_);
  // The swap leaves the old pointer in the parameter, so a destructor it triggers runs after the
  // unlock and not under the mutex.
  std::swap(callbacks_, callbacks);
  generation_.modify([](std::uint64_t& g) { ++g; });
  lk.unlock();
  // The previous callbacks are released here, or when their last call ends.
}

std::optional<CallbackSlot::Held> CallbackSlot::hold() const {
  std::lock_guard lk(mutex_);
  if (!callbacks_) return std::nullopt;
  auto rx = generation_.subscribe();
  // Read under the lock: if this gives 4 and a replace follows at once, the generation becomes 5
  // and the wait in replaced ends.
  const std::uint64_t seen = rx.borrow_and_update();
  return Held{callbacks_, std::move(rx), seen};
}

boost::asio::awaitable<void> CallbackSlot::replaced(async::WatchReceiver<std::uint64_t> rx, std::uint64_t seen) {
  auto moved_on = [seen](std::uint64_t g) { return g != seen; };
  // A watch that closes (the slot is gone) counts as a change.
  (void)co_await rx.wait_for(moved_on);
}

boost::asio::awaitable<CallResult<DeviceKeyAnswer>> CallbackSlot::device_key(bool create) {
  auto op = [create](KeyCallbacks& k) { return k.device_key(create); };
  co_return co_await call(timing_.device_key, std::move(op));
}

}  // namespace kivo::app
