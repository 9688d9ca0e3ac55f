/*
 * Checks the text, debug and lifetime behaviour of the guest identifiers. Batch ids go to unpadded
 * base64url and back, and the parser accepts one spelling per id, refusing padding, whitespace,
 * the other alphabet and stray bits. The token and key print as redacted, and the key's memory is
 * inspected after its destructor has run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "kivo-proto/debug.hpp"
#include "kivo-proto/guest/ids.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"

namespace kivo::test {
namespace guest_ids_test {

GuestBatchId counting() {
  GuestBatchId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(GuestBatchIdText, RoundTripsAndEndsInADataFreeCharacter) {
  for (int seed = 0; seed < 64; ++seed) {
    GuestBatchId id;
    // The cast wraps modulo 256. The last byte is seed * 31 + 105, whose low two bits take all
    // four values as seed grows, so each permitted final character occurs.
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    const auto text = id.to_base64();
    ASSERT_EQ(text.size(), 22u);
    // 16 bytes are 128 bits, while 22 characters hold 132. The last character therefore has two
    // data bits followed by four zero bits, giving the values 0, 16, 32 and 48, which are A, Q, g
    // and w.
    EXPECT_NE(std::string_view("AQgw").find(text.back()), std::string_view::npos) << text;
    EXPECT_EQ(GuestBatchId::from_base64(text), id);
  }
}

TEST(GuestBatchIdText, StrictParsing) {
  const std::string good = counting().to_base64();
  std::string bad_last = good;
  // B has the value 1, so one of the four spare bits is set. Accepting it would give one id
  // several spellings.
  bad_last.back() = 'B';
  std::string std_alphabet = b64(16, 0xfb);  // every sextet "-" or "_" somewhere
  ASSERT_NE(std_alphabet.find_first_of("-_"), std::string::npos);
  // Bytes of 0xfb encode as a repeating "-_v7", which becomes "+/v7". The length stays right, so
  // the alphabet is the sole reason for refusal.
  for (char& c : std_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Two kinds of refusal are told apart: text that is not valid base64url, and valid text of the
  // wrong byte length. Cutting to 21 characters belongs to the first, since a lone character after
  // groups of four cannot hold a byte.
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {good + "==", "not base64url"},
      {good + " ", "not base64url"},
      {" " + good, "not base64url"},
      {good + "\n", "not base64url"},
      {bad_last, "not base64url"},
      {std_alphabet, "not base64url"},
      {good.substr(0, 21), "not base64url"},
      {b64(15), "expected 16 bytes, got 15"},
      {b64(17), "expected 16 bytes, got 17"},
      {"", "expected 16 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto r = GuestBatchId::from_base64(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(to_text(r.error()), c.error) << c.text;
  }
  EXPECT_EQ(b64(15).size(), 20u);
  EXPECT_EQ(b64(17).size(), 23u);
}

TEST(GuestBatchIdText, DebugFormShowsFourBytes) {
  EXPECT_EQ(counting().debug(), "GuestBatchId(00010203\u2026)");
  EXPECT_EQ(fmt::format("{}", filled<GuestBatchId>(0xff)), "GuestBatchId(ffffffff\u2026)");
}

// The link token and key never reach a log line; the key is wiped when dropped.
TEST(GuestSecrets, DebugFormsAreRedactedAndTheKeyIsWipedOnDrop) {
  EXPECT_EQ(filled<GuestToken>(0x41).debug(), "GuestToken(<redacted>)");
  EXPECT_EQ(fmt::format("{}", filled<GuestKey>(0x42)), "GuestKey(<redacted>)");

  // Placement new into a local buffer lets the test destroy the key while the storage stays in
  // scope to be examined. The check on byte 31 first proves that the pattern was there, so finding
  // zeros afterwards means something.
  alignas(GuestKey) std::array<std::byte, sizeof(GuestKey)> storage;
  auto* key = new (storage.data()) GuestKey(filled<GuestKey>(0x5a));
  ASSERT_EQ(key->bytes[31], 0x5a);
  std::destroy_at(key);
  for (std::byte b : storage) EXPECT_EQ(b, std::byte{0});

  // Having a destructor that does work is what sets the key apart; the batch id and token have
  // none to run.
  static_assert(std::is_trivially_destructible_v<GuestBatchId>);
  static_assert(std::is_trivially_destructible_v<GuestToken>);
  static_assert(!std::is_trivially_destructible_v<GuestKey>);
}

}  // namespace guest_ids_test
}  // namespace kivo::test
