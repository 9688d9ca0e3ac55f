#include "kivo-core/engine/hold/crypto/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "kivo-proto/openssl_util.hpp"

namespace kivo::hold::aead {

namespace {

// libsodium and OpenSSL take no null pointer, even for no bytes.
const std::uint8_t kNothing = 0;
const std::uint8_t* ptr(std::span<const std::uint8_t> b) { return b.empty() ? &kNothing : b.data(); }

struct FreeCipherCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx>;

// Fetched once; OpenSSL's cipher objects are shared between threads.
const EVP_CIPHER* chacha() {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// EVP_*Update takes an int length: longer inputs go through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

}  // namespace

namespace sodium {

bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag) {
  if (out.size() != in.size() || !crypto::sodium_ready()) return false;
  std::uint8_t scratch = 0;  // never written: there are no bytes
  std::uint8_t* dst = in.empty() ? &scratch : out.data();
  return crypto_aead_chacha20poly1305_ietf_encrypt_detached(dst, tag.data(), nullptr, ptr(in), in.size(), ptr(aad),
                                                            aad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool open(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out) {
  if (out.size() != in.size() || !crypto::sodium_ready()) return false;
  // libsodium checks the tag before it decrypts anything.
  std::uint8_t scratch = 0;
  std::uint8_t* dst = in.empty() ? &scratch : out.data();
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(dst, nullptr, ptr(in), in.size(), tag.data(), ptr(aad),
                                                            aad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace sodium

namespace openssl {

bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag) {
  if (out.size() != in.size() || chacha() == nullptr || aad.size() > INT_MAX) return false;
  crypto::ErrorMark mark;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chacha(), key.data(), nonce.data(), nullptr) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  for (std::size_t at = 0; at < in.size(); at += kPiece) {
    const std::size_t len = std::min(kPiece, in.size() - at);
    if (EVP_EncryptUpdate(ctx.get(), out.data() + at, &n, in.data() + at, static_cast<int>(len)) != 1) return false;
  }
  std::uint8_t end[16];
  if (EVP_EncryptFinal_ex(ctx.get(), end, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

bool open(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out) {
  if (out.size() != in.size() || chacha() == nullptr || aad.size() > INT_MAX) return false;
  crypto::ErrorMark mark;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  std::uint8_t t[kTagSize];
  std::memcpy(t, tag.data(), kTagSize);
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), chacha(), key.data(), nonce.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), t) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  for (std::size_t at = 0; ok && at < in.size(); at += kPiece) {
    const std::size_t len = std::min(kPiece, in.size() - at);
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + at, &n, in.data() + at, static_cast<int>(len)) == 1;
  }
  std::uint8_t end[16];
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), end, &n) == 1;
  // OpenSSL decrypts before it checks the tag: nothing unauthenticated stays behind.
  if (!ok && !out.empty()) sodium_memzero(out.data(), out.size());
  return ok;
}

}  // namespace openssl

bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag) {
  return openssl::seal(key, nonce, aad, in, out, tag);
}

bool open(Key key, Nonce nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
          std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out) {
  return openssl::open(key, nonce, aad, in, tag, out);
}

}  // namespace kivo::hold::aead
