#pragma once
// Sealed messages of a guest link: XChaCha20-Poly1305 (IETF) as nonce (24 bytes) ‖
// ciphertext ‖ tag (16 bytes), over 42 bytes of associated data that name the batch, the
// file, the chunk and whether it is the file's last.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kivo-core/tree/blake3.hpp"
#include "kivo-proto/guest/ids.hpp"

struct evp_cipher_ctx_st;

namespace kivo::guest {

// A 32-byte key of a batch.
using Key = blake3::Key;

inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
// How much longer a sealed message is than its plaintext.
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;
inline constexpr std::size_t kAadLen = 42;

// The file index of the manifest and the chunk index of a file's root.
inline constexpr std::uint32_t kManifestFile = 0xffffffff;
inline constexpr std::uint64_t kRootChunk = 0xffffffffffffffff;

using Aad = std::array<std::uint8_t, kAadLen>;

namespace seal {

// "kivo/guest/v1" ‖ batch id ‖ file index (u32 big-endian) ‖ chunk index (u64 big-endian)
// ‖ last (1 or 0).
Aad aad(const GuestBatchId& batch, std::uint32_t file, std::uint64_t chunk, bool last);

// The plaintext, or none when the message is shorter than 40 bytes or does not
// authenticate under the key and AAD (then nothing of it is released).
std::optional<std::vector<std::uint8_t>> open(const Key& key, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> sealed);

// The same, opened where it lies: the plaintext, in place of the ciphertext (after the
// nonce). A message that does not open releases nothing: its text is cleared.
std::optional<std::span<std::uint8_t>> open_in_place(const Key& key, std::span<const std::uint8_t> aad,
                                                     std::span<std::uint8_t> sealed);

// `open_in_place` while the message arrives, so that the work overlaps its arrival: each
// time more of it has come, what is surely ciphertext (all but the last 16 bytes seen,
// which may be the tag) is authenticated and decrypted in place; `finish` does the rest
// and checks the tag. The subkey and the cipher state are wiped as soon as they are done
// with, and when it is dropped.
class Opener {
 public:
  Opener(const Key& key, std::span<const std::uint8_t> aad);
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  ~Opener();

  // The message so far: each time the same bytes as before, then more. Bytes it was
  // handed may already be plaintext when it returns.
  void arrived(std::span<std::uint8_t> so_far);
  // The whole message: as `open_in_place` answers for it. Once.
  std::optional<std::span<std::uint8_t>> finish(std::span<std::uint8_t> whole);

  struct FreeCipher {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };

 private:
  // The cipher set up for the nonce, with the AAD authenticated; false when it failed.
  bool start(std::span<const std::uint8_t> nonce);
  // The text after `done_`; false when the cipher failed.
  bool step(std::span<std::uint8_t> text);

  Key key_;
  std::vector<std::uint8_t> aad_;
  std::unique_ptr<evp_cipher_ctx_st, FreeCipher> cipher_;
  bool failed_ = false;
  std::size_t done_ = 0;  // text bytes authenticated and decrypted
};

// Seals under a fresh random nonce; none only when the random source fails.
std::optional<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> plaintext);

}  // namespace seal
}  // namespace kivo::guest
