#pragma once
// Held-file cryptography, second half: the leaf cipher that seals and opens every leaf
// of a held file under its content key, the receiver's signed receipt, and the wrap of
// a content key for the sender's own store, bound to its transport secret, the transfer,
// the file and the hold.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/hold/crypto/random.hpp"
#include "kivo-core/identity/secrets.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/identity.hpp"

namespace kivo::hold {

inline constexpr std::size_t kLeafTagSize = 16;

// One held file's ChaCha20-Poly1305 key. Leaf i of plaintext length L travels as its L
// bytes of ciphertext and a 16-byte tag, under the nonce leaf_nonce(i) and the
// associated data leaf_aad(i, L, last leaf). Read-only once made: every segment job of
// the file shares one through a reference count; the key is wiped with the last one.
class LeafCipher {
 public:
  explicit LeafCipher(const ContentKey& key);
  LeafCipher(const LeafCipher&) = delete;
  LeafCipher& operator=(const LeafCipher&) = delete;
  ~LeafCipher();

  // Seals leaf `index` in place: the first L bytes of `leaf` are its plaintext, the last
  // 16 take the tag. LeafAuth when the layout has no such leaf or `leaf` is not L + 16
  // bytes; SealFailed when encryption fails.
  CryptoResult<void> seal(const LeafLayout& layout, std::uint64_t index, std::span<std::uint8_t> leaf) const;
  // Opens sealed leaf `index` in place and shortens `buf` to its L plaintext bytes.
  // LeafAuth for a leaf the layout does not have, a buffer that is not L + 16 bytes
  // (neither decrypted) or a tag that does not verify (`buf` is then of no use).
  CryptoResult<void> open(const LeafLayout& layout, std::uint64_t index, std::vector<std::uint8_t>& buf) const;

  std::string debug() const { return "LeafCipher(<redacted>)"; }

 private:
  SecretBytes<ContentKey::kSize> key_;
};

// The receipt's CBOR: {version 1, this device's certificate, its transport key's
// signature over the hold, transfer, file index and root}. BadSignature when the secret
// is not the certificate's transport key, signing fails or the receipt would be longer
// than 4096 bytes.
CryptoResult<std::vector<std::uint8_t>> sign_receipt(const TransportSecret& transport, const DeviceCert& own,
                                                     const HoldId& hold, const TransferId& transfer,
                                                     std::uint32_t file_index, const Hash& root);

inline constexpr std::size_t kWrappedKeySize = 60;  // nonce 12, encrypted key 32, tag 16
inline constexpr std::string_view kWrapKeyContext = "kivo/hold/v1/state-wrap-key";

// The wrap key of a 32-byte secret: BLAKE3 derive_key under "kivo/hold/v1/state-wrap-key".
SecretBytes<32> wrap_cipher(std::span<const std::uint8_t, 32> secret);

// The content key encrypted under the wrap key of the transport secret with a fresh
// nonce, bound to the transfer, file index and hold. NoRandomness at once when the nonce
// cannot be drawn.
CryptoResult<std::vector<std::uint8_t>> wrap_content_key(const TransportSecret& transport, const TransferId& transfer,
                                                         std::uint32_t file_index, const HoldId& hold,
                                                         const ContentKey& key,
                                                         RandomSource& random = system_random());
// UnwrapFailed for anything but exactly 60 bytes wrapped with the same secret for the same
// transfer, file index and hold.
CryptoResult<ContentKey> unwrap_content_key(const TransportSecret& transport, const TransferId& transfer,
                                            std::uint32_t file_index, const HoldId& hold,
                                            std::span<const std::uint8_t> wrapped);

}  // namespace kivo::hold
