/*
 * Seals and opens the messages of a guest link, each tied by its associated data to one place in
 * one batch. A whole message is opened into a new buffer by libsodium, or in place through Opener,
 * which derives the subkey itself and feeds OpenSSL. Opener runs start once, step for each new
 * stretch of text and finish last, with done_ marking where the next stretch begins. Text
 * decrypted before finish returns has not passed the tag check, so nothing may act on it until
 * then.
 */
#include "kivo-core/guest/seal.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kivo-proto/endian.hpp"
#include "kivo-proto/openssl_util.hpp"

namespace kivo::guest::seal {

// Other sizes in libsodium would break the offsets used below, so they stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<Key>);

namespace {

constexpr std::string_view kLabel = "kivo/guest/v1";
static_assert(kLabel.size() + 16 + 4 + 8 + 1 == kAadLen);

}  // namespace

// The fields have fixed widths, 13 + 16 + 4 + 8 + 1 = 42 bytes, so two different places never give
// the same bytes. The file index starts at byte 29, the chunk index at 33, and the last flag is
// byte 41. A message sealed for chunk 2 does not open as chunk 3.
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
  // The length check above keeps this from wrapping: a 40-byte message leaves 16 combined bytes
  // and an empty plaintext.
  std::vector<std::uint8_t> plain(combined.size() - kTagLen);
  unsigned long long len = 0;
  // libsodium checks the tag before it decrypts and wipes its own subkey and MAC state.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, combined.data(), combined.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

// The returned span points into the caller's buffer and lasts only as long as that does.
std::optional<std::span<std::uint8_t>> open_in_place(const Key& key, std::span<const std::uint8_t> aad,
                                                     std::span<std::uint8_t> sealed) {
  Opener opener(key, aad);
  return opener.finish(sealed);
}

// XChaCha20-Poly1305 (IETF) as libsodium builds it: the subkey is HChaCha20 of the key
// and the nonce's first 16 bytes, and ChaCha20-Poly1305 (IETF) runs under it with four
// zero bytes and the nonce's last 8 as its nonce. OpenSSL's ChaCha20-Poly1305 takes the
// text piece by piece, at about twice libsodium's pace (bench/guest_routes_bench.cpp).
static_assert(crypto_core_hchacha20_INPUTBYTES + 8 == kNonceLen);

void Opener::FreeCipher::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Opener::Opener(const Key& key, std::span<const std::uint8_t> aad) : key_(key), aad_(aad.begin(), aad.end()) {}

Opener::~Opener() { sodium_memzero(key_.data(), key_.size()); }

bool Opener::start(std::span<const std::uint8_t> nonce) {
  if (!crypto::sodium_ready()) return false;
  const crypto::ErrorMark mark;
  Key sub;
  crypto_core_hchacha20(sub.data(), nonce.data(), key_.data(), nullptr);
  sodium_memzero(key_.data(), key_.size());
  std::array<std::uint8_t, 12> iv{};
  std::memcpy(iv.data() + 4, nonce.data() + crypto_core_hchacha20_INPUTBYTES, 8);
  cipher_.reset(EVP_CIPHER_CTX_new());
  int n = 0;
  // The cipher is chosen first, then given its key and nonce, then the associated data, which must
  // come before any text. After a failure cipher_ may still be set, so the caller has to remember
  // the failure itself.
  const bool ok = cipher_ && EVP_DecryptInit_ex(cipher_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_DecryptInit_ex(cipher_.get(), nullptr, nullptr, sub.data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(cipher_.get(), nullptr, &n, aad_.data(), static_cast<int>(aad_.size())) == 1;
  sodium_memzero(sub.data(), sub.size());
  return ok;
}

bool Opener::step(std::span<std::uint8_t> text) {
  const crypto::ErrorMark mark;
  // OpenSSL counts in int: a piece at a time of at most 1 GiB.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (!text.empty()) {
    const std::size_t len = std::min(text.size(), kMaxPiece);
    int n = 0;
    if (EVP_DecryptUpdate(cipher_.get(), text.data(), &n, text.data(), static_cast<int>(len)) != 1 ||
        static_cast<std::size_t>(n) != len) {
      return false;
    }
    done_ += len;
    text = text.subspan(len);
  }
  return true;
}

void Opener::arrived(std::span<std::uint8_t> so_far) {
  if (failed_ || so_far.size() <= kSealOverhead) return;
  if (!cipher_ && !start(so_far.first(kNonceLen))) {
    failed_ = true;
    return;
  }
  // With 100 bytes seen, 60 are sure and bytes 24 to 83 are decrypted; at 150 bytes, 110 are sure
  // and the next 50 start at byte 84. Running a byte through the cipher twice would garble it, so
  // only what lies past done_ goes to step.
  const std::size_t sure = so_far.size() - kSealOverhead;
  if (sure > done_ && !step(so_far.subspan(kNonceLen + done_, sure - done_))) failed_ = true;
}

std::optional<std::span<std::uint8_t>> Opener::finish(std::span<std::uint8_t> whole) {
  if (whole.size() < kSealOverhead) return std::nullopt;
  const std::span<std::uint8_t> text = whole.subspan(kNonceLen, whole.size() - kSealOverhead);
  // A whole shorter than what was already decrypted is refused. If arrived never started the
  // cipher, it starts here.
  bool ok = !failed_ && done_ <= text.size() && (cipher_ || start(whole.first(kNonceLen)));
  if (ok && text.size() > done_) ok = step(text.subspan(done_));
  if (ok) {
    const crypto::ErrorMark mark;
    std::array<std::uint8_t, kTagLen> tag;
    std::memcpy(tag.data(), whole.data() + whole.size() - kTagLen, kTagLen);
    std::array<std::uint8_t, 16> rest;
    int n = 0;
    // The tag must be set before the final call, which compares it. A stream cipher holds no bytes
    // back, so n has to be 0.
    ok = EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(cipher_.get(), rest.data(), &n) == 1 && n == 0;
  }
  // Freeing the cipher wipes its key and state.
  cipher_.reset();
  // After this a second finish fails and clears the text, including plaintext the first one
  // returned.
  failed_ = true;
  if (!ok) {
    sodium_memzero(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> plaintext) {
  if (!crypto::sodium_ready()) return std::nullopt;
  std::vector<std::uint8_t> out(kSealOverhead + plaintext.size());
  // The nonce goes straight into the head of the output, where the encryption below reads it.
  if (!secure_random(std::span(out).first(kNonceLen))) return std::nullopt;
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &len, plaintext.data(), plaintext.size(),
                                             aad.data(), aad.size(), nullptr, out.data(), key.data());
  return out;
}

}  // namespace kivo::guest::seal
