#pragma once
// Buffers of key material and decrypted plaintext, overwritten with zeros before their
// memory goes back to the allocator: fixed-size secrets, and byte vectors wiped over
// their whole capacity.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kivo::hold {

// Zeroes every byte the vector owns, also those past its size, and empties it; the
// memory itself stays with the vector.
inline void wipe(std::vector<std::uint8_t>& v) {
  v.resize(v.capacity());
  sodium_memzero(v.data(), v.size());
  v.clear();
}

inline void wipe(std::span<std::uint8_t> b) { sodium_memzero(b.data(), b.size()); }

// N secret bytes, zeroed when released.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> b{};

  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { sodium_memzero(b.data(), N); }

  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return b; }
  std::span<const std::uint8_t, N> span() const { return b; }
};

// A byte vector wiped over its capacity when released or replaced. Move-only: a copy
// would be one more place for the secret.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t n) : v_(n) {}
  explicit SecretBuffer(std::vector<std::uint8_t> v) : v_(std::move(v)) {}
  SecretBuffer(SecretBuffer&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      wipe(v_);
      v_ = std::move(o.v_);
    }
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(v_); }

  std::vector<std::uint8_t>& bytes() { return v_; }
  const std::vector<std::uint8_t>& bytes() const { return v_; }
  std::uint8_t* data() { return v_.data(); }
  const std::uint8_t* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  std::span<std::uint8_t> span() { return v_; }
  std::span<const std::uint8_t> span() const { return v_; }

 private:
  std::vector<std::uint8_t> v_;
};

}  // namespace kivo::hold
