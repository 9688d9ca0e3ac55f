#pragma once
// WrappedSecretStore: the secret store the key store is given when the platform keys
// hold the device key. Each item file holds exactly the bytes the UI's wrap callback
// returned; the plain values live only in the cache, which the opener fills by
// unwrapping every item once.
//
// write (synchronous, as the key store calls it) asks the UI to wrap the value on the
// slot's key thread and blocks until the answer or the blocking bound (31 s), then
// writes the item file and caches the plain value. Its item name is checked only when
// the file is written, after the wrap. read answers from the cache alone; remove deletes
// the file (a missing one counts as deleted) and then the cache entry. Neither read nor
// remove calls the UI.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kivo-core/keystore/file_secret_store.hpp"
#include "kivo-ffi/app/keys/slot.hpp"

namespace kivo::app {

class WrappedSecretStore final : public SecretStore {
 public:
  // Item name to plain value.
  using Cache = std::map<std::string, SecretBytes, std::less<>>;

  WrappedSecretStore(FileSecretStore files, std::shared_ptr<CallbackSlot> slot, Cache cache = {});

  // The store of the wrapped item files, for the opener.
  FileSecretStore& files() { return files_; }

  // "WrappedSecretStore(<folder>)"
  std::string debug() const override;
  SecretRead read(std::string_view name) override;
  KeyStoreResult write(std::string_view name, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult remove(std::string_view name) override;

 private:
  FileSecretStore files_;
  std::shared_ptr<CallbackSlot> slot_;
  std::mutex mutex_;
  Cache cache_;
};

// A wrap or unwrap that did not give a value: storage "<what> failed (<outcome>):
// <detail>", the outcome as "Ok", "Unavailable", "Invalidated" or "Failed".
KeyStoreError secret_error(std::string_view what, const SecretAnswer& answer);

}  // namespace kivo::app
