#include "kivo-core/util/secret_bytes.hpp"

#include <sodium.h>

namespace kivo {

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return SecretBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) *this = copy_of(o.span());
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

void SecretBytes::append(std::span<const std::uint8_t> more) {
  if (b_.size() + more.size() > b_.capacity()) {
    std::vector<std::uint8_t> grown;
    grown.reserve(std::max(b_.capacity() * 2, b_.size() + more.size()));
    grown.insert(grown.end(), b_.begin(), b_.end());
    wipe();
    b_ = std::move(grown);
  }
  b_.insert(b_.end(), more.begin(), more.end());
}

void SecretBytes::wipe() noexcept {
  if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
  b_.clear();
  b_.shrink_to_fit();
}

}  // namespace kivo
