// Our HPKE against RFC 9180 Appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305, base mode.

#include "kivo-core/engine/hold/crypto/hpke.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "kivo-proto/tests/hex.hpp"

namespace kivo::hold::hpke {
namespace hpke_test {

using kivo::test::hex;
using kivo::test::unhex;

// Takes any container with data() and size(), so that secrets, keys and plain arrays can all be
// compared with the hex strings of the vector.
template <class B>
std::string hex_of(const B& b) {
  return hex(std::vector<std::uint8_t>(b.data(), b.data() + b.size()));
}

// A vector of the wrong length fails the test, but the copy still stops at the shorter of the two
// lengths and never runs past either buffer.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view h) {
  const auto v = unhex(h);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

struct Rfc {
  static constexpr std::string_view info = "4f6465206f6e2061204772656369616e2055726e";
  static constexpr std::string_view ikm_e = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
  static constexpr std::string_view pk_e = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  static constexpr std::string_view sk_e = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
  static constexpr std::string_view ikm_r = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
  static constexpr std::string_view pk_r = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
  static constexpr std::string_view sk_r = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
  // The same bytes as pk_e: in this KEM the encapsulated key is simply the sender's ephemeral
  // public key.
  static constexpr std::string_view enc = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  static constexpr std::string_view shared_secret = "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda";
  static constexpr std::string_view key = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
  static constexpr std::string_view base_nonce = "5c4d98150661b848853b547f";
  static constexpr std::string_view exporter_secret =
      "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922";
  static constexpr std::string_view pt = "4265617574792069732074727574682c20747275746820626561757479";
  static constexpr std::string_view aad0 = "436f756e742d30";
  static constexpr std::string_view ct0 =
      "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28";
  struct Export {
    std::string_view context;
    std::string_view value;
  };
  static constexpr Export exports[] = {
      {"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
      {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
      {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
  };
};

// The sender's and the recipient's pairs come from the same derivation, so both sets of the vector
// check it.
TEST(Hpke, DeriveKeyPairGivesTheVectorKeys) {
  const auto e = derive_key_pair(unhex(Rfc::ikm_e));
  ASSERT_TRUE(e);
  EXPECT_EQ(hex_of(e->sk.b), Rfc::sk_e);
  EXPECT_EQ(hex_of(e->pk), Rfc::pk_e);
  const auto r = derive_key_pair(unhex(Rfc::ikm_r));
  ASSERT_TRUE(r);
  EXPECT_EQ(hex_of(r->sk.b), Rfc::sk_r);
  EXPECT_EQ(hex_of(r->pk), Rfc::pk_r);
}

TEST(Hpke, SenderSetupSealAndExportMatchTheVector) {
  const auto e = derive_key_pair(unhex(Rfc::ikm_e));
  ASSERT_TRUE(e);
  const auto pk_r = fixed<32>(Rfc::pk_r);
  const auto encapsulated = encap(*e, pk_r);
  ASSERT_TRUE(encapsulated);
  EXPECT_EQ(hex_of(encapsulated->enc), Rfc::enc);
  EXPECT_EQ(hex_of(encapsulated->shared_secret.b), Rfc::shared_secret);

  auto ctx = key_schedule(encapsulated->shared_secret.span(), unhex(Rfc::info));
  ASSERT_TRUE(ctx);
  // Checking key, nonce and exporter secret one by one shows which derivation is off, where a
  // wrong ciphertext alone would not.
  EXPECT_EQ(hex_of(ctx->key().b), Rfc::key);
  EXPECT_EQ(hex_of(ctx->base_nonce().b), Rfc::base_nonce);
  EXPECT_EQ(hex_of(ctx->exporter_secret().b), Rfc::exporter_secret);

  // Sealing overwrites the plaintext in place and returns the tag apart. The vector's ciphertext
  // has the tag at its end: 29 + 16 = 45 bytes, hence the insert below.
  auto msg = unhex(Rfc::pt);
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(ctx->seal(unhex(Rfc::aad0), msg, tag));
  msg.insert(msg.end(), tag.begin(), tag.end());
  EXPECT_EQ(hex(msg), Rfc::ct0);
  // The sequence number goes into the nonce, so it has to move on after each message or the next
  // one would reuse the nonce.
  EXPECT_EQ(ctx->sequence(), 1u);

  // Run after a seal on purpose or not, the values still match, since exports depend on the
  // exporter secret and the context but not on the sequence.
  for (const auto& x : Rfc::exports) {
    std::array<std::uint8_t, 32> out{};
    ASSERT_TRUE(ctx->export_secret(unhex(x.context), out));
    EXPECT_EQ(hex_of(out), x.value) << "context " << x.context;
  }
}

TEST(Hpke, RecipientOpensTheVectorCiphertext) {
  const auto sk_r = fixed<32>(Rfc::sk_r);
  const auto enc = fixed<32>(Rfc::enc);
  const auto shared = decap(enc, sk_r);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_of(shared->b), Rfc::shared_secret);
  auto ctx = key_schedule(shared->span(), unhex(Rfc::info));
  ASSERT_TRUE(ctx);

  const auto ct = unhex(Rfc::ct0);
  // Splits the 45 bytes into 29 of ciphertext and the 16-byte tag, which open() takes separately.
  const std::span<const std::uint8_t> body(ct.data(), ct.size() - 16);
  const std::span<const std::uint8_t, 16> tag(ct.data() + body.size(), 16);
  std::vector<std::uint8_t> out(body.size());
  // The wrong associated data does not open, and does not move the sequence on.
  EXPECT_FALSE(ctx->open(unhex("436f756e742d31"), body, tag, out));
  // Had the failed attempt advanced the sequence, the correct open below would use the nonce of
  // the second message and fail.
  EXPECT_EQ(ctx->sequence(), 0u);
  ASSERT_TRUE(ctx->open(unhex(Rfc::aad0), body, tag, out));
  EXPECT_EQ(hex(out), Rfc::pt);
  std::array<std::uint8_t, 32> exported{};
  // The recipient reaches the same export as the sender, which is how both sides can agree on a
  // further secret without sending it.
  ASSERT_TRUE(ctx->export_secret(unhex(Rfc::exports[2].context), exported));
  EXPECT_EQ(hex_of(exported), Rfc::exports[2].value);
}

// With points 0 and 1, X25519 yields an all-zero result whatever the private key, so the shared
// secret would be known to anyone. RFC 9180 requires that result to be rejected.
TEST(Hpke, SmallOrderRecipientKeysAreRefused) {
  const auto e = derive_key_pair(unhex(Rfc::ikm_e));
  ASSERT_TRUE(e);
  const std::array<std::uint8_t, 32> zero{};
  auto one = zero;
  // X25519 coordinates are little-endian, so setting the first byte gives the value 1.
  one[0] = 1;
  EXPECT_FALSE(encap(*e, zero));
  EXPECT_FALSE(encap(*e, one));
  // The receiving side needs the same check, because `enc` comes from the sender.
  EXPECT_FALSE(decap(zero, e->sk.span()));
}

}  // namespace hpke_test
}  // namespace kivo::hold::hpke
