#include "kivo-core/guest/seal.hpp"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "kivo-proto/endian.hpp"
#include "kivo-proto/openssl_util.hpp"

namespace kivo::guest::seal {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<Key>);

namespace {

constexpr std::string_view kLabel = "kivo/guest/v1";
static_assert(kLabel.size() + 16 + 4 + 8 + 1 == kAadLen);

}  // namespace

Aad aad(const GuestBatchId& batch, std::uint32_t file, std::uint64_t chunk, bool last) {
  Aad out{};
  std::uint8_t* p = out.data();
  std::memcpy(p, kLabel.data(), kLabel.size());
  p += kLabel.size();
  std::memcpy(p, batch.data(), batch.kSize);
  p += batch.kSize;
  put_be(p, file);
  p += sizeof file;
  put_be(p, chunk);
  p += sizeof chunk;
  *p = last ? 1 : 0;
  return out;
}

std::optional<std::vector<std::uint8_t>> open(const Key& key, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kSealOverhead || !crypto::sodium_ready()) return std::nullopt;
  const std::span<const std::uint8_t> nonce = sealed.first(kNonceLen);
  const std::span<const std::uint8_t> combined = sealed.subspan(kNonceLen);  // ciphertext ‖ tag
  std::vector<std::uint8_t> plain(combined.size() - kTagLen);
  unsigned long long len = 0;
  // libsodium checks the tag before it decrypts and wipes its own subkey and MAC state.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, combined.data(), combined.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

std::optional<std::span<std::uint8_t>> open_in_place(const Key& key, std::span<const std::uint8_t> aad,
                                                     std::span<std::uint8_t> sealed) {
  if (sealed.size() < kSealOverhead || !crypto::sodium_ready()) return std::nullopt;
  const std::span<std::uint8_t> text = sealed.subspan(kNonceLen, sealed.size() - kSealOverhead);
  const std::span<const std::uint8_t> tag = sealed.last(kTagLen);
  // The tag is checked before anything is decrypted; on a refusal libsodium clears the
  // text.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(text.data(), nullptr, text.data(), text.size(), tag.data(),
                                                          aad.data(), aad.size(), sealed.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> plaintext) {
  if (!crypto::sodium_ready()) return std::nullopt;
  std::vector<std::uint8_t> out(kSealOverhead + plaintext.size());
  if (!secure_random(std::span(out).first(kNonceLen))) return std::nullopt;
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &len, plaintext.data(), plaintext.size(),
                                             aad.data(), aad.size(), nullptr, out.data(), key.data());
  return out;
}

}  // namespace kivo::guest::seal
