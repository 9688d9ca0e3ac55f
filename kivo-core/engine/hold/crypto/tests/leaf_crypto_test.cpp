// The leaf cipher of held files, receipts and the wrap of a content key.

#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo-core/engine/hold/crypto/aead.hpp"
#include "hold_fixtures.hpp"
#include "kivo-proto/hold/layout.hpp"
#include "kivo-proto/hold/receipt.hpp"
#include "testing/random_bytes.hpp"
#include "testing/test_device.hpp"

namespace kivo::hold {
namespace leaf_crypto_test {

using testing::TestDevice;
using Bytes = std::vector<std::uint8_t>;

std::string text_of(HoldCryptoError e) { return std::string(to_text(e)); }

// Byte 0 is the same in every key made here, so two keys differ only through the fill in the other
// 31 bytes: some_key(8) and some_key(9) are different keys.
ContentKey some_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  b[0] = 0x42;
  return ContentKey(b);
}

// Leaf i sealed by hand with the given last-leaf byte, to compare with the cipher's.
Bytes sealed_by_hand(const ContentKey& key, std::uint64_t i, const Bytes& plain, bool last) {
  // Ciphertext and tag share one buffer, the tag in the 16 bytes after the ciphertext. The cipher
  // leaves the same layout in its buffer, so the two results can be compared whole.
  Bytes out(plain.size() + 16);
  const auto nonce = leaf_nonce(i);
  // The length bound here is that of the plaintext, without the 16 tag bytes.
  const auto aad = leaf_aad(i, static_cast<std::uint32_t>(plain.size()), last);
  EXPECT_TRUE(aead::sodium::seal(key.bytes(), nonce, aad, plain, std::span(out.data(), plain.size()),
                                 std::span<std::uint8_t, 16>(out.data() + plain.size(), 16)));
  return out;
}

TEST(LeafCipher, SealsEveryLeafUnderItsIndexAndLastLeafFlag) {
  const auto key = some_key(7);
  const LeafCipher cipher(key);
  struct Case {
    std::string name;
    std::uint64_t size;
  };
  // With leaves of 1024 bytes these give 4, 3, 1 and 1 leaves. The first case ends in a leaf of 1
  // byte (3073 - 3 * 1024), the second in a full leaf that still carries the last-leaf flag.
  const std::vector<Case> cases = {
      {"short last leaf", 3 * 1024 + 1},
      {"exact multiple", 3 * 1024},
      {"one leaf", 1024},
      {"one byte", 1},
  };
  for (const auto& c : cases) {
    // The 10 is the base-2 logarithm of the leaf size, hence the 1024 in the offsets below.
    const auto layout = LeafLayout::make(c.size, 10).value();
    const auto data = testing::random_bytes(c.size, 9);
    for (std::uint64_t i = 0; i < layout.leaf_count(); ++i) {
      const std::size_t len = *layout.leaf_len(i);
      const Bytes plain(data.begin() + static_cast<std::ptrdiff_t>(i * 1024),
                        data.begin() + static_cast<std::ptrdiff_t>(i * 1024 + len));
      Bytes leaf = plain;
      // seal works in place: it is handed the plaintext with 16 bytes of room behind it and writes
      // the tag there.
      leaf.resize(len + 16);
      ASSERT_TRUE(cipher.seal(layout, i, leaf)) << c.name;
      const bool last = i + 1 == layout.leaf_count();
      EXPECT_EQ(leaf, sealed_by_hand(key, i, plain, last)) << c.name << " leaf " << i;
      // The one-byte leaf comes out as 1 + 16 = 17 bytes, so a short last leaf is not padded to
      // the full size.
      if (c.size == 3 * 1024 + 1 && last) {
        EXPECT_EQ(leaf.size(), 17u);
      }

      // Another index does not open it, its own does, and the buffer shrinks to L.
      for (std::uint64_t other = 0; other < layout.leaf_count(); ++other) {
        if (other == i) continue;
        Bytes copy = leaf;
        // Only leaves of equal sealed length are swapped, so that the refusal comes from
        // authentication and not from the length. In the 3073-byte case leaves 0 to 2 are tried
        // against each other, while the 17-byte leaf has no partner.
        if (copy.size() == *layout.leaf_len(other) + 16) {
          EXPECT_EQ(cipher.open(layout, other, copy).error(), HoldCryptoError::LeafAuth) << c.name;
        }
      }
      ASSERT_TRUE(cipher.open(layout, i, leaf)) << c.name << " leaf " << i;
      // The comparison covers the size too, so it also shows that open cut the 16 tag bytes off.
      EXPECT_EQ(leaf, plain);
    }
  }
}

TEST(LeafCipher, RefusesWrongLengthsAndIndexesWithoutDecrypting) {
  const auto key = some_key(8);
  const LeafCipher cipher(key);
  const auto layout = LeafLayout::make(2 * 1024 + 100, 10).value();  // leaves of 1024, 1024, 100
  Bytes leaf = testing::random_bytes(100 + 16, 3);
  ASSERT_TRUE(cipher.seal(layout, 2, leaf));
  const Bytes sealed = leaf;

  struct Case {
    std::string name;
    std::uint64_t index;
    std::size_t len;
  };
  // The first two cases keep a valid index and change the length by one either way. The last two
  // keep the 116 bytes that suit leaf 2 and change the index; valid indexes are 0 to 2, so 3 is
  // the first one refused.
  const std::vector<Case> cases = {
      {"L + 15 bytes", 2, 100 + 15},
      {"L + 17 bytes", 2, 100 + 17},
      {"index at the leaf count", 3, 100 + 16},
      {"index far past the end", 1000, 100 + 16},
  };
  for (const auto& c : cases) {
    Bytes buf = sealed;
    buf.resize(c.len, 0);
    // The buffer is compared with this copy after the refusal: open works in place, so an
    // unchanged buffer shows that the length and index are checked before anything is written.
    const Bytes before = buf;
    auto r = cipher.open(layout, c.index, buf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), "a held leaf does not authenticate") << c.name;
    EXPECT_EQ(buf, before) << c.name << ": nothing was decrypted";
  }
  // A changed tag, a changed byte, another key.
  for (std::size_t at : {std::size_t{0}, std::size_t{99}, std::size_t{100}, std::size_t{115}}) {
    Bytes buf = sealed;
    buf[at] ^= 0x80;
    EXPECT_EQ(cipher.open(layout, 2, buf).error(), HoldCryptoError::LeafAuth) << "byte " << at;
  }
  Bytes buf = sealed;
  EXPECT_EQ(LeafCipher(some_key(9)).open(layout, 2, buf).error(), HoldCryptoError::LeafAuth);
  // Sealing takes only a leaf of its own length.
  Bytes wrong(1024 + 16);
  // The 1040 bytes would suit leaf 0 or 1, but leaf 2 takes 116, and index 3 has no leaf at all.
  EXPECT_EQ(cipher.seal(layout, 2, wrong).error(), HoldCryptoError::LeafAuth);
  EXPECT_EQ(cipher.seal(layout, 3, wrong).error(), HoldCryptoError::LeafAuth);
}

TEST(HoldReceipt, SignedReceiptPassesTheSendersCheck) {
  const auto b = TestDevice::make(2, 4);
  HoldId hold;
  hold.bytes.fill(1);
  TransferId transfer;
  transfer.bytes.fill(2);
  Hash root;
  root.bytes.fill(3);
  auto receipt = sign_receipt(b.transport_secret(), b.cert(), hold, transfer, 5, root);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(verify_hold_receipt(*receipt, b.device_key(), 4, hold, transfer, 5, root));
  // Only the file index differs from the check above, 6 for 5, which shows that the signature
  // covers it.
  EXPECT_EQ(verify_hold_receipt(*receipt, b.device_key(), 4, hold, transfer, 6, root).error(),
            ReceiptError::BadSignature);

  // A certificate of another transport key: no receipt at all.
  const auto other = b.signed_cert(9, 4);
  auto refused = sign_receipt(b.transport_secret(), other, hold, transfer, 5, root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "the held-file signature does not verify");
}

TEST(ContentKeyWrap, UnwrapsOnlyForTheSameSecretTransferFileAndHold) {
  const auto a = TestDevice::make(1);
  const auto c = TestDevice::make(3);
  TransferId transfer;
  transfer.bytes.fill(4);
  HoldId hold;
  hold.bytes.fill(5);
  const auto key = some_key(6);

  auto wrapped = wrap_content_key(a.transport_secret(), transfer, 2, hold, key);
  ASSERT_TRUE(wrapped);
  // The wrapped form is 28 bytes longer than the 32-byte key. Its length is fixed, which is why 59
  // and 61 bytes are refused below.
  ASSERT_EQ(wrapped->size(), 60u);
  auto again = wrap_content_key(a.transport_secret(), transfer, 2, hold, key);
  ASSERT_TRUE(again);
  EXPECT_NE(*wrapped, *again);  // a fresh nonce each time
  // Both wrappings open with the same arguments, so whatever differs between them has to travel
  // inside the wrapped bytes.
  EXPECT_EQ(unwrap_content_key(a.transport_secret(), transfer, 2, hold, *wrapped).value(), key);
  EXPECT_EQ(unwrap_content_key(a.transport_secret(), transfer, 2, hold, *again).value(), key);

  auto other_transfer = transfer;
  other_transfer.bytes[15] ^= 1;
  auto other_hold = hold;
  other_hold.bytes[0] ^= 1;
  Bytes short_one(wrapped->begin(), wrapped->end() - 1);
  Bytes long_one = *wrapped;
  long_one.push_back(0);
  Bytes damaged = *wrapped;
  damaged[20] ^= 1;
  struct Case {
    std::string name;
    // Points into a or c, which outlive the table.
    const TransportSecret* secret;
    TransferId transfer;
    std::uint32_t file;
    HoldId hold;
    Bytes bytes;
  };
  // Each row departs from the successful call in one argument only, so a row that unwraps names
  // the input the wrap does not bind.
  const std::vector<Case> cases = {
      {"another transport secret", &c.transport_secret(), transfer, 2, hold, *wrapped},
      {"another transfer", &a.transport_secret(), other_transfer, 2, hold, *wrapped},
      {"another file index", &a.transport_secret(), transfer, 3, hold, *wrapped},
      {"another hold", &a.transport_secret(), transfer, 2, other_hold, *wrapped},
      {"59 bytes", &a.transport_secret(), transfer, 2, hold, short_one},
      {"61 bytes", &a.transport_secret(), transfer, 2, hold, long_one},
      {"a damaged byte", &a.transport_secret(), transfer, 2, hold, damaged},
  };
  for (const auto& one : cases) {
    auto r = unwrap_content_key(*one.secret, one.transfer, one.file, one.hold, one.bytes);
    ASSERT_FALSE(r) << one.name;
    // Every row expects the same text: the error does not tell a wrong length from a wrong key or
    // a damaged byte.
    EXPECT_EQ(text_of(r.error()), "the stored content key does not unwrap") << one.name;
  }
}

}  // namespace leaf_crypto_test
}  // namespace kivo::hold
