/*
 * Stores key items as files of wrapped bytes and answers reads from plain values in memory.
 * Writing goes from the wrap call to the file and then to the cache, and removing goes from the
 * file to the cache, so a step that fails leaves the cache as it was. The mutex guards the cache
 * alone and is not held while a write waits for the UI.
 */
#include "kivo-ffi/app/keys/wrapped_store.hpp"

#include <utility>

namespace kivo::app {

namespace {

// Owns everything it uses: the blocked caller may have given up on it.
boost::asio::awaitable<CallResult<SecretAnswer>> wrap_call(std::shared_ptr<CallbackSlot> slot, SecretBytes plain) {
  // The call moves the value out of the capture, which works because the slot invokes op once.
  auto op = [plain = std::move(plain)](KeyCallbacks& k) mutable { return k.wrap(std::move(plain)); };
  co_return co_await slot->call(slot->timing().secret, std::move(op));
}

KeyStoreError wrapping_failed(std::string_view reason) {
  return KeyStoreError::storage("wrapping a key item: " + std::string(reason));
}

}  // namespace

WrappedSecretStore::WrappedSecretStore(FileSecretStore files, std::shared_ptr<CallbackSlot> slot, Cache cache)
    : files_(std::move(files)), slot_(std::move(slot)), cache_(std::move(cache)) {}

std::string WrappedSecretStore::debug() const { return "WrappedSecretStore(" + files_.dir().string() + ")"; }

SecretRead WrappedSecretStore::read(std::string_view name) {
  std::lock_guard lk(mutex_);
  auto it = cache_.find(name);
  // An unknown name is a successful read that holds no value, not an error.
  if (it == cache_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(it->second);
}

KeyStoreResult WrappedSecretStore::write(std::string_view name, std::span<const std::uint8_t> bytes) {
  auto work = wrap_call(slot_, SecretBytes::copy_of(bytes));
  auto got = runtime::block_on_engine(slot_->key_thread(), slot_->timing().blocking_bound, std::move(work));
  // Two layers to unpack: an empty outer result is reported as a time-out, while an error in the
  // inner one is the CallError of the slot's call.
  if (!got) return std::unexpected(wrapping_failed(to_text(CallError::TimedOut)));
  if (!*got) return std::unexpected(wrapping_failed(to_text(got->error())));
  SecretAnswer& answer = **got;
  // Ok without bytes is refused too, as there would be nothing to put in the file.
  if (answer.outcome != SecretOutcome::Ok || !answer.bytes) return std::unexpected(secret_error("wrapping", answer));
  if (auto w = files_.write(name, answer.bytes->span()); !w) return w;
  std::lock_guard lk(mutex_);
  cache_.insert_or_assign(std::string(name), SecretBytes::copy_of(bytes));
  return {};
}

KeyStoreResult WrappedSecretStore::remove(std::string_view name) {
  if (auto r = files_.remove(name); !r) return r;
  std::lock_guard lk(mutex_);
  if (auto it = cache_.find(name); it != cache_.end()) cache_.erase(it);
  return {};
}

KeyStoreError secret_error(std::string_view what, const SecretAnswer& answer) {
  return KeyStoreError::storage(std::string(what) + " failed (" + std::string(outcome_name(answer.outcome)) +
                                "): " + answer.detail.value_or(std::string()));
}

}  // namespace kivo::app
