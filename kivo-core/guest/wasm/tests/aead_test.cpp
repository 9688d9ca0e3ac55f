// The guest module's own ChaCha20, HChaCha20, Poly1305 and XChaCha20-Poly1305, compiled
// natively, against libsodium on random keys, nonces, associated data and lengths.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-core/guest/wasm/aead.h"

namespace aead_test {

// Checks the module's sealing and its primitives byte for byte against libsodium. The fixture's
// generator feeds random_bytes, which supplies keys, nonces and messages, and each case runs both
// implementations on the same input. The first test covers the whole seal, apart and in place, and
// opens the result with libsodium; the others take the primitives singly and Poly1305 on extreme
// input.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

class GuestAead : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already set up, as it is from the second test in a
  // process on, so only a negative result is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  // The fixed seed makes a failure repeatable; each test gets a new fixture and so starts the
  // sequence afresh.
  std::mt19937_64 rng{20261228};
};

TEST_F(GuestAead, SealEqualsLibsodiumAndOpensThere) {
  // The short lengths stand on and beside the 16-byte Poly1305 block and the 64-byte ChaCha20
  // block; the last is 4 MiB.
  for (const std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 4u << 20}) {
    // Associated data is zero-padded to 16 bytes for the tag: 0 and 16 need no padding, 1 needs 15
    // bytes and 42 needs 6.
    for (const std::size_t aad_len : {0u, 1u, 16u, 42u}) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", aad " << aad_len);
      const auto key = random_bytes(rng, 32);
      const auto nonce = random_bytes(rng, 24);
      const auto aad = random_bytes(rng, aad_len);
      const auto plain = random_bytes(rng, len);

      std::vector<std::uint8_t> ours(len + 40);
      ASSERT_EQ(kivo_xchacha20poly1305_seal(ours.data(), key.data(), aad.data(), aad.size(), nonce.data(),
                                            plain.data(), plain.size()),
                len + 40);

      std::vector<std::uint8_t> theirs(24 + len + 16);
      // libsodium writes only ciphertext and tag, so the nonce is put in front by hand to match
      // our layout.
      std::copy(nonce.begin(), nonce.end(), theirs.begin());
      unsigned long long written = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data() + 24, &written, plain.data(), plain.size(), aad.data(),
                                                 aad.size(), nullptr, nonce.data(), key.data());
      ASSERT_EQ(written, len + 16);
      ASSERT_EQ(ours, theirs);

      // Sealed in place: the plaintext at 24 becomes the same bytes.
      std::vector<std::uint8_t> in_place(len + 40);
      std::copy(plain.begin(), plain.end(), in_place.begin() + 24);
      ASSERT_EQ(kivo_xchacha20poly1305_seal(in_place.data(), key.data(), aad.data(), aad.size(), nonce.data(),
                                            in_place.data() + 24, len),
                len + 40);
      ASSERT_EQ(in_place, theirs);

      std::vector<std::uint8_t> opened(len);
      // Decryption returns 0 only when the tag verifies, so this also proves the associated data
      // was authenticated alike.
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, ours.data() + 24, len + 16,
                                                           aad.data(), aad.size(), nonce.data(), key.data()),
                0);
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST_F(GuestAead, ThePrimitivesEqualLibsodiumsOwn) {
  for (int round = 0; round < 20; ++round) {
    const auto key = random_bytes(rng, 32);
    const auto n16 = random_bytes(rng, 16);
    std::array<std::uint8_t, 32> ours{}, theirs{};
    kivo_hchacha20(ours.data(), key.data(), n16.data());
    crypto_core_hchacha20(theirs.data(), n16.data(), key.data(), nullptr);
    EXPECT_EQ(ours, theirs);

    // Up to 299 bytes, so the key stream can span five blocks, the last one partial.
    const std::size_t len = rng() % 300;
    const auto n12 = random_bytes(rng, 12);
    const auto msg = random_bytes(rng, len);
    const auto counter = static_cast<std::uint32_t>(rng() % 1000);
    std::vector<std::uint8_t> a(len), b(len);
    kivo_chacha20_xor(a.data(), msg.data(), len, key.data(), n12.data(), counter);
    crypto_stream_chacha20_ietf_xor_ic(b.data(), msg.data(), len, n12.data(), counter, key.data());
    EXPECT_EQ(a, b);

    // Poly1305 fed in uneven pieces.
    kivo_poly1305 st;
    kivo_poly1305_init(&st, key.data());
    // Steps of 1 to 40 bytes leave partial 16-byte blocks between calls, which the state must
    // carry over; an empty message makes no update call at all.
    for (std::size_t at = 0; at < len;) {
      const std::size_t step = std::min<std::size_t>(len - at, 1 + rng() % 40);
      kivo_poly1305_update(&st, msg.data() + at, step);
      at += step;
    }
    std::array<std::uint8_t, 16> tag{}, want{};
    kivo_poly1305_finish(&st, tag.data());
    crypto_onetimeauth_poly1305(want.data(), msg.data(), len, key.data());
    EXPECT_EQ(tag, want) << "length " << len;
  }
}

// The reduction's edge: keys whose r and s make h land at or just above 2^130 - 5.
TEST_F(GuestAead, PolyOnAllOnesInputsAndKeys) {
  std::array<std::uint8_t, 32> key;
  // The second half of the key is s = 2^128 - 1, so adding it gives a tag of h - 1 modulo 2^128.
  key.fill(0xff);
  std::vector<std::uint8_t> msg(64, 0xff);
  kivo_poly1305 st;
  kivo_poly1305_init(&st, key.data());
  kivo_poly1305_update(&st, msg.data(), msg.size());
  std::array<std::uint8_t, 16> tag{}, want{};
  kivo_poly1305_finish(&st, tag.data());
  crypto_onetimeauth_poly1305(want.data(), msg.data(), msg.size(), key.data());
  EXPECT_EQ(tag, want);
}

}  // namespace aead_test
