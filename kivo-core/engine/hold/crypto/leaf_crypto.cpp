/*
 * Encrypts the leaves of a held file in place under its content key, signs a receipt over a file's
 * root hash, and wraps the content key for storage. LeafCipher can take leaves in any order, since
 * nonce and associated data come from the index and the layout alone; both sides must therefore
 * use the same layout. wrap_content_key and unwrap_content_key derive their key from the transport
 * secret, so a wrapped copy opens with the secret that made it and not with another.
 */
#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"

#include <cstring>

#include "kivo-core/engine/hold/crypto/aead.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-proto/endian.hpp"
#include "kivo-proto/hold/layout.hpp"
#include "kivo-proto/hold/receipt.hpp"

namespace kivo::hold {

namespace {

constexpr std::string_view kWrapAadTag = "kivo/hold/v1/state-wrap";
constexpr std::size_t kWrapAadSize = 60;
constexpr std::size_t kWrapNonceSize = aead::kNonceSize;

// The plaintext length of leaf `index` and whether it is the last; none when the layout
// has no such leaf or its length does not fit the associated data's u32.
struct LeafInfo {
  std::uint32_t len;
  bool last;
};

std::optional<LeafInfo> leaf_info(const LeafLayout& layout, std::uint64_t index) {
  auto len = layout.leaf_len(index);
  if (!len || *len > UINT32_MAX) return std::nullopt;
  // With three leaves, index 2 gives 2 + 1 == 3 and is the last; index 1 is not.
  return LeafInfo{static_cast<std::uint32_t>(*len), index + 1 == layout.leaf_count()};
}

std::array<std::uint8_t, kWrapAadSize> wrap_aad(const TransferId& transfer, std::uint32_t file_index,
                                                const HoldId& hold) {
  // The tag is 23 bytes and its zero ends at offset 23; then come the transfer id at 24, the
  // big-endian file index at 40 and the hold id at 44, ending at 60. Changing this layout would
  // make copies already stored fail to unwrap.
  std::array<std::uint8_t, kWrapAadSize> aad{};
  std::memcpy(aad.data(), kWrapAadTag.data(), kWrapAadTag.size());  // and the zero after it
  std::memcpy(&aad[24], transfer.bytes.data(), 16);
  put_be(&aad[40], file_index);
  std::memcpy(&aad[44], hold.bytes.data(), 16);
  return aad;
}

SecretBytes<32> wrap_key_of(const TransportSecret& transport) {
  return wrap_cipher(std::span<const std::uint8_t, 32>(transport.bytes().data(), 32));
}

}  // namespace

// ---- the leaf cipher ----

LeafCipher::LeafCipher(const ContentKey& key) { std::memcpy(key_.data(), key.bytes().data(), ContentKey::kSize); }

LeafCipher::~LeafCipher() = default;

CryptoResult<void> LeafCipher::seal(const LeafLayout& layout, std::uint64_t index,
                                    std::span<std::uint8_t> leaf) const {
  const auto info = leaf_info(layout, index);
  // The buffer must be the plaintext plus room for the tag. The sum is taken in 64 bits because a
  // length near 2^32 would wrap in 32.
  if (!info || leaf.size() != std::uint64_t{info->len} + kLeafTagSize) {
    return std::unexpected(HoldCryptoError::LeafAuth);
  }
  // The nonce depends on the index alone, so one key must not seal two different plaintexts at the
  // same index. The associated data adds the length and the last flag, so a leaf moved to another
  // index, or a last leaf passed off as an inner one, does not authenticate.
  const auto nonce = leaf_nonce(index);
  const auto aad = leaf_aad(index, info->len, info->last);
  const auto body = leaf.first(info->len);
  if (!aead::seal(key_.span(), nonce, aad, body, body,
                  std::span<std::uint8_t, kLeafTagSize>(leaf.data() + info->len, kLeafTagSize))) {
    return std::unexpected(HoldCryptoError::SealFailed);
  }
  return {};
}

CryptoResult<void> LeafCipher::open(const LeafLayout& layout, std::uint64_t index,
                                    std::vector<std::uint8_t>& buf) const {
  const auto info = leaf_info(layout, index);
  if (!info || buf.size() != std::uint64_t{info->len} + kLeafTagSize) {
    return std::unexpected(HoldCryptoError::LeafAuth);
  }
  const auto nonce = leaf_nonce(index);
  const auto aad = leaf_aad(index, info->len, info->last);
  const std::span<std::uint8_t> body(buf.data(), info->len);
  if (!aead::open(key_.span(), nonce, aad, body,
                  std::span<const std::uint8_t, kLeafTagSize>(buf.data() + info->len, kLeafTagSize), body)) {
    return std::unexpected(HoldCryptoError::LeafAuth);
  }
  // The tag is cut off after success; on an error the buffer keeps its size.
  buf.resize(info->len);
  return {};
}

// ---- receipts ----

CryptoResult<std::vector<std::uint8_t>> sign_receipt(const TransportSecret& transport, const DeviceCert& own,
                                                     const HoldId& hold, const TransferId& transfer,
                                                     std::uint32_t file_index, const Hash& root) {
  auto public_key = transport.public_key();
  // The receipt carries this certificate, so signing with a secret that does not belong to it
  // would give a signature that the certificate's key cannot verify.
  if (!public_key || *public_key != own.transport_key) return std::unexpected(HoldCryptoError::BadSignature);
  auto signature = transport.sign(receipt_signing_bytes(hold, transfer, file_index, root));
  if (!signature) return std::unexpected(HoldCryptoError::BadSignature);
  HoldReceipt receipt;
  receipt.cert = own;
  receipt.signature = *signature;
  auto bytes = encode_hold_receipt(receipt);
  if (!bytes) return std::unexpected(HoldCryptoError::BadSignature);
  return std::move(*bytes);
}

// ---- the content-key wrap ----

SecretBytes<32> wrap_cipher(std::span<const std::uint8_t, 32> secret) {
  SecretBytes<32> copy;
  std::memcpy(copy.data(), secret.data(), 32);
  SecretBytes<32> key;
  auto derived = blake3::derive_key(kWrapKeyContext, copy.span());
  key.b = derived;
  // A plain array does not wipe itself, so this second copy of the key is erased by hand.
  wipe(derived);
  return key;
}

CryptoResult<std::vector<std::uint8_t>> wrap_content_key(const TransportSecret& transport, const TransferId& transfer,
                                                         std::uint32_t file_index, const HoldId& hold,
                                                         const ContentKey& key, RandomSource& random) {
  std::vector<std::uint8_t> out(kWrappedKeySize);
  // The wrap key is the same for every wrap under one transport secret, so a fresh nonce is what
  // separates them. It is drawn before the content key is copied in, and a failed draw leaves no
  // key bytes in out.
  if (!random.fill(std::span<std::uint8_t>(out.data(), kWrapNonceSize))) {
    return std::unexpected(HoldCryptoError::NoRandomness);
  }
  // The nonce takes bytes 0 to 11, the key 12 to 43 and the tag 44 to 59. The key lies here in the
  // clear until it is sealed in place, hence the wipe on failure.
  std::memcpy(out.data() + kWrapNonceSize, key.bytes().data(), ContentKey::kSize);
  const auto wrap_key = wrap_key_of(transport);
  const auto aad = wrap_aad(transfer, file_index, hold);
  const std::span<std::uint8_t> body(out.data() + kWrapNonceSize, ContentKey::kSize);
  if (!aead::seal(wrap_key.span(), std::span<const std::uint8_t, kWrapNonceSize>(out.data(), kWrapNonceSize), aad,
                  body, body, std::span<std::uint8_t, aead::kTagSize>(out.data() + 44, aead::kTagSize))) {
    wipe(out);
    return std::unexpected(HoldCryptoError::SealFailed);
  }
  return out;
}

CryptoResult<ContentKey> unwrap_content_key(const TransportSecret& transport, const TransferId& transfer,
                                            std::uint32_t file_index, const HoldId& hold,
                                            std::span<const std::uint8_t> wrapped) {
  // The fixed offsets below read up to 44 + 16 = 60 without further checks.
  if (wrapped.size() != kWrappedKeySize) return std::unexpected(HoldCryptoError::UnwrapFailed);
  const auto wrap_key = wrap_key_of(transport);
  const auto aad = wrap_aad(transfer, file_index, hold);
  SecretBytes<ContentKey::kSize> key;
  // A wrong transport secret, transfer, file index or hold fails just as a damaged copy does; the
  // error does not tell them apart.
  if (!aead::open(wrap_key.span(), std::span<const std::uint8_t, kWrapNonceSize>(wrapped.data(), kWrapNonceSize),
                  aad, wrapped.subspan(kWrapNonceSize, ContentKey::kSize),
                  std::span<const std::uint8_t, aead::kTagSize>(wrapped.data() + 44, aead::kTagSize), key.span())) {
    return std::unexpected(HoldCryptoError::UnwrapFailed);
  }
  return ContentKey(key.span());
}

}  // namespace kivo::hold
