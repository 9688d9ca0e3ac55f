#pragma once
// The store of the device's secret items ("identity", "session", "device-key"): read,
// write and remove by name. Implementations are shared between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-core/keystore/error.hpp"
#include "kivo-core/util/secret_bytes.hpp"

namespace kivo {

using KeyStoreResult = std::expected<void, KeyStoreError>;
using SecretRead = std::expected<std::optional<SecretBytes>, KeyStoreError>;

// 1 to 64 characters, each "-", "0" to "9" or "a" to "z". Every store operation checks
// the name first and refuses any other with BadName before touching anything.
bool is_valid_item_name(std::string_view name);

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual std::string debug() const = 0;
  // The item's bytes, or nothing when there is no such item.
  virtual SecretRead read(std::string_view name) = 0;
  virtual KeyStoreResult write(std::string_view name, std::span<const std::uint8_t> bytes) = 0;
  // Removing an item that is not there is success.
  virtual KeyStoreResult remove(std::string_view name) = 0;
};

}  // namespace kivo
