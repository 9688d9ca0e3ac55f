/*
 * Checks the base64url codec by round trip and by a table of accepted and refused texts, then the
 * fixed-length byte types that use it: text form, length errors, ordering and debug output. The
 * last test applies the length and debug checks to key types.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kivo-proto/bytes.hpp"
#include "kivo-proto/debug.hpp"

namespace kivo {
namespace bytes_test {

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    auto text = encode_base64(data);
    // Without padding the length is 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3
    // give 4.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    auto back = decode_base64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
    // Appending last keeps data at n bytes in pass n, beginning with empty input.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// 22 characters carry 132 bits for 16 bytes, so the last 4 bits must be zero: a final Q (010000)
// passes and B (000001) does not.
TEST(Base64, StrictDecoding) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"", true},
      {"AAAAAAAAAAAAAAAAAAAAAA", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", false},  // padded
      {"AAAAAAAAAAAAAAAAAAAAAB", false},    // non-zero trailing bits
      {"AAAAAAAAAAAAAAAAAAAAAQ", true},
      {"A", false},                         // 4k+1 characters
      {"AB+/", false},
      {"AB-_", true},
      {"AA AA", false},
      {"AAAA\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text).has_value(), c.ok) << c.text;
}

TEST(FixedBytes, TextFormAndErrors) {
  EXPECT_EQ(TransferId{}.to_base64(), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(TransferId::from_base64("AAAAAAAAAAAAAAAAAAAAAA"), TransferId{});
  EXPECT_EQ(TransferId::from_base64("AAAA").error(), BytesError::wrong_length(16, 3));
  EXPECT_EQ(TransferId::from_base64("").error(), BytesError::wrong_length(16, 0));
  EXPECT_EQ(to_text(TransferId::from_base64("AAAA").error()), "expected 16 bytes, got 3");
  EXPECT_EQ(to_text(TransferId::from_base64("AAAAAAAAAAAAAAAAAAAAAB").error()), "not base64url");
  EXPECT_EQ(SessionToken{}.to_base64().size(), 43u);
}

TEST(FixedBytes, DebugFormsKeepSecretsOut) {
  TransferId id;
  // The debug form shows four bytes, so the fifth, ff, must not appear.
  id.bytes = {0x0a, 0x1b, 0x2c, 0x3d, 0xff};
  EXPECT_EQ(fmt::format("{}", id), "TransferId(0a1b2c3d\u2026)");
  SessionToken tok;
  tok.bytes.fill(0xab);
  const auto d = fmt::format("{}", tok);
  EXPECT_EQ(d, "SessionToken(<redacted>)");
  EXPECT_EQ(fmt::format("{}", Nonce{}), "Nonce(<redacted>)");
  EXPECT_EQ(ByteBuf{std::vector<std::uint8_t>(132)}.debug(), "ByteBuf(132 bytes)");
}

TEST(FixedBytes, OrderedByBytesFirstMostSignificant) {
  TransferId a, b;
  a.bytes[0] = 1;
  b.bytes[15] = 0xff;
  // The first byte decides, so the 0xff at the end of b does not outweigh the 1 at the start of a.
  EXPECT_LT(b, a);
  auto r1 = TransferId::random(), r2 = TransferId::random();
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(*r1, *r2);
}

}  // namespace bytes_test
}  // namespace kivo

#include "kivo-proto/keys.hpp"

namespace kivo {
namespace bytes_test {

TEST(Keys, LengthsAndDebugForms) {
  const auto text = TransportKey{}.to_base64();
  EXPECT_EQ(text.size(), 43u);
  // The text carries no type: 32 bytes written from one key type read as another of equal length,
  // while DeviceKey refuses them by length.
  EXPECT_TRUE(HoldKey::from_base64(text));
  EXPECT_EQ(to_text(DeviceKey::from_base64(text).error()), "expected 65 bytes, got 32");
  EXPECT_EQ(DeviceKey{}.to_base64().size(), 87u);
  DeviceKey k;
  k.bytes[0] = 4;
  EXPECT_EQ(k.debug(), "DeviceKey(04000000\u2026)");
}

}  // namespace bytes_test
}  // namespace kivo
