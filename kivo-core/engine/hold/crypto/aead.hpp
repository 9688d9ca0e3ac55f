#pragma once
// ChaCha20-Poly1305 with a 12-byte nonce and a 16-byte tag (RFC 8439), the one AEAD of
// held transfers. seal and open use OpenSSL's, which bench/hold_crypto_bench measures at
// about 1.6 times libsodium's on our x86-64 machines (stitched ChaCha20 and Poly1305);
// both backends stay callable for that comparison.

#include <cstdint>
#include <span>

namespace kivo::hold::aead {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::span<const std::uint8_t, kNonceSize>;

// Encrypts `in` into `out` (the same length; the same bytes for in place) and writes the
// tag. False when the backend fails.
bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag);
// Checks the tag and decrypts `in` into `out` (the same length, or in place). False when
// the tag does not verify; `out` then holds nothing of the plaintext.
bool open(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out);

namespace sodium {
bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag);
bool open(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out);
}  // namespace sodium

namespace openssl {
bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag);
bool open(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out);
}  // namespace openssl

}  // namespace kivo::hold::aead
