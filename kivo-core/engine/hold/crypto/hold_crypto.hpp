#pragma once
// Held-file cryptography, first half: the module's error and content key, sealing a
// held header to the receiving device with HPKE, the content key exported from the same
// context, and the signed envelope the server stores as the hold's header object; on the
// receiving side, checking an envelope against the sender's pinned certificate and
// opening it. Pure functions without disk or network; sealing, checking and opening work
// on up to 8 MiB and belong on the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/engine/hold/crypto/random.hpp"
#include "kivo-core/engine/hold/crypto/secret.hpp"
#include "kivo-core/identity/secrets.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/hold/layout.hpp"
#include "kivo-proto/hold/records.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::hold {

enum class HoldCryptoError : std::uint8_t {
  NoRandomness,
  BadHoldKey,
  HeaderTooLarge,
  SealFailed,
  MalformedEnvelope,
  BadSignature,
  OpenFailed,
  MalformedHeader,
  LeafAuth,
  UnwrapFailed,
};

std::string_view to_text(HoldCryptoError e);

template <class T>
using CryptoResult = std::expected<T, HoldCryptoError>;

// The ChaCha20-Poly1305 key of one held file's leaves. Made by sealing or opening its
// header and by unwrapping its stored copy; zeroed when released, never printed.
class ContentKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit ContentKey(std::span<const std::uint8_t, kSize> bytes);
  ContentKey(const ContentKey& o) : ContentKey(std::span<const std::uint8_t, kSize>(o.b_)) {}
  ContentKey& operator=(const ContentKey& o);
  ~ContentKey();

  std::span<const std::uint8_t, kSize> bytes() const { return b_; }
  std::string debug() const { return "ContentKey(<redacted>)"; }
  bool operator==(const ContentKey& o) const;

 private:
  std::array<std::uint8_t, kSize> b_;
};

inline constexpr std::string_view kHeaderAad = "kivo/hold/v1/header";
inline constexpr std::string_view kContentKeyContext = "kivo/hold/v1/content-key";
inline constexpr std::size_t kSealTagSize = 16;
// The largest sealed header an envelope of at most 8 MiB carries: 2047 blocks and a tag.
inline constexpr std::size_t kMaxSealedSize = 2047 * kPadBlock + kSealTagSize;

// The sender's result of sealing one header.
struct SealedHeader {
  std::array<std::uint8_t, kEncSize> enc{};  // the ephemeral X25519 public key
  std::vector<std::uint8_t> sealed;          // ciphertext of the padded header, then its tag
  ContentKey key;

  std::string debug() const { return "SealedHeader(" + std::to_string(sealed.size()) + " bytes)"; }
};

// The header's CBOR behind its length, zero-padded to whole 4096-byte blocks.
// HeaderTooLarge when it cannot be encoded or is 2^32 bytes or longer.
CryptoResult<SecretBuffer> padded_header(const HeldHeader& header);
// The length seal_header gives the header: its padded length plus the tag.
CryptoResult<std::uint64_t> sealed_len(const HeldHeader& header);
// The exact length of the envelope sign_envelope makes around a sealed header of that
// length; HeaderTooLarge when that envelope would be longer than 8 MiB. The length
// depends on nothing but the sealed length, so the upload declares it before the hold
// (whose id the sealing binds) exists.
CryptoResult<std::uint64_t> envelope_len(std::uint64_t sealed_len);

// Seals the header to the receiver's hold key under a fresh ephemeral key drawn from
// `random`, binding the hold and both devices (sender first) through the HPKE info, and
// exports the content key from the same context. NoRandomness whenever the draw failed.
CryptoResult<SealedHeader> seal_header(const HeldHeader& header, const HoldId& hold, const DeviceKey& sender,
                                       const DeviceKey& receiver, const HoldKey& receiver_key,
                                       RandomSource& random = system_random());

// BLAKE3 of enc followed by the sealed bytes: what the envelope's signature covers.
Hash sealed_digest(std::span<const std::uint8_t> enc, std::span<const std::uint8_t> sealed);
Hash digest(std::span<const std::uint8_t> bytes);

// The envelope's CBOR, signed with the sender's transport secret over the hold, the
// receiver and the sealed digest. It does not check the 8 MiB limit (envelope_len does).
CryptoResult<std::vector<std::uint8_t>> sign_envelope(const TransportSecret& transport, const HoldId& hold,
                                                      const DeviceKey& receiver,
                                                      std::span<const std::uint8_t, kEncSize> enc,
                                                      std::vector<std::uint8_t> sealed);

// The receiver's check of an envelope: at most 8 MiB, well formed, from the pinned
// certificate's transport key, signed for this hold and this device. A changed byte of
// the sealed header fails here, before anything is decrypted.
CryptoResult<HeldHeaderEnvelope> verify_envelope(std::span<const std::uint8_t> bytes, const HoldId& hold,
                                                 const DeviceKey& own, const DeviceCert& sender_cert);

struct OpenedHeader {
  HeldHeader header;
  ContentKey key;
};

// Opens a verified envelope with this device's hold secret; `sender` is the sender's
// device key as the hold names it, `own` this device's.
CryptoResult<OpenedHeader> open_header(const HeldHeaderEnvelope& envelope, const HoldSecret& secret,
                                       const HoldId& hold, const DeviceKey& sender, const DeviceKey& own);

}  // namespace kivo::hold
