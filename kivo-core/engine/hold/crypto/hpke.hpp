#pragma once
// HPKE (RFC 9180) for the one suite of held transfers: base mode, DHKEM(X25519,
// HKDF-SHA256), HKDF-SHA256 and ChaCha20-Poly1305 (suite 0x0020, 0x0001, 0x0003).
// X25519 comes from libsodium, which refuses an all-zero shared value as the RFC asks;
// HKDF from OpenSSL's EVP_KDF. Every secret is wiped when its holder goes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kivo-core/engine/hold/crypto/aead.hpp"
#include "kivo-core/engine/hold/crypto/secret.hpp"

namespace kivo::hold::hpke {

inline constexpr std::size_t kKeySize = 32;     // X25519 keys, Nsk = Npk
inline constexpr std::size_t kEncSize = 32;     // Nenc
inline constexpr std::size_t kSecretSize = 32;  // Nsecret, Nh
inline constexpr std::size_t kAeadKeySize = aead::kKeySize;
inline constexpr std::size_t kNonceSize = aead::kNonceSize;

using PublicKey = std::array<std::uint8_t, kKeySize>;

struct KeyPair {
  SecretBytes<kKeySize> sk;
  PublicKey pk{};
};

// DeriveKeyPair: the key pair of the input keying material. None only when HKDF fails.
std::optional<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm);

struct Encapsulation {
  SecretBytes<kSecretSize> shared_secret;
  std::array<std::uint8_t, kEncSize> enc{};
};

// Encap with a given ephemeral key pair. None when X25519 gives the all-zero value (the
// recipient's key is of small order) or HKDF fails.
std::optional<Encapsulation> encap(const KeyPair& ephemeral, std::span<const std::uint8_t, kKeySize> pk_r);
// Decap: the shared secret, or none as for encap.
std::optional<SecretBytes<kSecretSize>> decap(std::span<const std::uint8_t, kEncSize> enc,
                                              std::span<const std::uint8_t, kKeySize> sk_r);

// One side's context after the base-mode key schedule.
class Context {
 public:
  const SecretBytes<kAeadKeySize>& key() const { return key_; }
  const SecretBytes<kNonceSize>& base_nonce() const { return base_nonce_; }
  const SecretBytes<kSecretSize>& exporter_secret() const { return exporter_secret_; }
  std::uint64_t sequence() const { return seq_; }

  // Encrypts the message in place under the next sequence number and writes the tag.
  bool seal(std::span<const std::uint8_t> aad, std::span<std::uint8_t> data, std::span<std::uint8_t, aead::kTagSize> tag);
  // Checks the tag and decrypts `in` into `out` under the next sequence number; the
  // number moves on only when the message opens.
  bool open(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
            std::span<const std::uint8_t, aead::kTagSize> tag, std::span<std::uint8_t> out);
  // Export: out.size() bytes (at most 255 × 32) for the exporter context.
  bool export_secret(std::span<const std::uint8_t> exporter_context, std::span<std::uint8_t> out) const;

 private:
  friend std::optional<Context> key_schedule(std::span<const std::uint8_t, kSecretSize>,
                                             std::span<const std::uint8_t>);
  SecretBytes<kNonceSize> nonce() const;

  SecretBytes<kAeadKeySize> key_;
  SecretBytes<kNonceSize> base_nonce_;
  SecretBytes<kSecretSize> exporter_secret_;
  std::uint64_t seq_ = 0;
};

// KeySchedule in base mode (no PSK). None only when HKDF fails.
std::optional<Context> key_schedule(std::span<const std::uint8_t, kSecretSize> shared_secret,
                                    std::span<const std::uint8_t> info);

}  // namespace kivo::hold::hpke
