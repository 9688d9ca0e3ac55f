#include <gtest/gtest.h>

#include <string>

#include "kivo-proto/chunking.hpp"
#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/hold/layout.hpp"
#include "kivo-proto/hold/records.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/values.hpp"

namespace kivo::test {
namespace hold_layout_test {

using namespace hold;

std::string tagged(std::string_view tag) { return hex(bytes_of(tag)) + "00"; }

std::string rep(std::string_view byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += byte;
  return out;
}

TEST(HoldLayouts, FieldsAtTheirOffsets) {
  const auto hold_id = filled<HoldId>(0x11);
  const auto sender = filled<DeviceKey>(0x22);
  const auto receiver = filled<DeviceKey>(0x33);
  const auto digest = filled<Hash>(0x44);
  const auto transfer = filled<TransferId>(0x55);
  const auto root = filled<Hash>(0x66);

  const auto info = hpke_info(hold_id, sender, receiver);
  EXPECT_EQ(info.size(), 164u);
  EXPECT_EQ(hex(info), tagged("kivo/hold/v1/info") + rep("11", 16) + rep("22", 65) + rep("33", 65));

  const auto sig = header_signing_bytes(hold_id, receiver, digest);
  EXPECT_EQ(sig.size(), 136u);
  EXPECT_EQ(hex(sig), tagged("kivo/hold/v1/signature") + rep("11", 16) + rep("33", 65) + rep("44", 32));

  const auto receipt = receipt_signing_bytes(hold_id, transfer, 0x01020304, root);
  EXPECT_EQ(receipt.size(), 89u);
  EXPECT_EQ(hex(receipt), tagged("kivo/hold/v1/receipt") + rep("11", 16) + rep("55", 16) + "01020304" + rep("66", 32));

  const auto aad = leaf_aad(0x0102030405060708ULL, 0x00040000, true);
  EXPECT_EQ(hex(std::vector<std::uint8_t>(aad.begin(), aad.end())),
            tagged("kivo/hold/v1/leaf") + "0102030405060708" "00040000" "01");

  const auto nonce = leaf_nonce(1);
  EXPECT_EQ(hex(std::vector<std::uint8_t>(nonce.begin(), nonce.end())), "000000000000000000000001");
}

TEST(HoldLayouts, LastLeafFlagFollowsTheLayout) {
  const std::uint64_t leaf = std::uint64_t{1} << 18;
  for (std::uint64_t size : {std::uint64_t{1}, leaf, 3 * leaf, 3 * leaf + 1}) {
    const auto layout = LeafLayout::make(size, 18).value();
    for (std::uint64_t i = 0; i < layout.leaf_count(); ++i) {
      const bool last = i + 1 == layout.leaf_count();
      const auto aad = leaf_aad(i, static_cast<std::uint32_t>(*layout.leaf_len(i)), last);
      EXPECT_EQ(aad[30], last ? 1 : 0) << "size " << size << " leaf " << i;
    }
  }
}

TEST(HoldPadding, PadAndUnpadAtTheBoundaries) {
  struct Pad {
    std::size_t n;
    std::size_t total;
  } pads[] = {{0, 4096}, {1, 4096}, {4092, 4096}, {4093, 8192}, {8188, 8192}, {8189, 12288}};
  for (const auto& p : pads) {
    std::vector<std::uint8_t> header(p.n, 0xa5);
    auto padded = pad_header(header);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->size(), p.total) << p.n;
    EXPECT_EQ(padded->at(0), static_cast<std::uint8_t>(p.n >> 24));
    EXPECT_EQ(padded->at(3), static_cast<std::uint8_t>(p.n));
    EXPECT_TRUE(std::all_of(padded->begin() + 4 + static_cast<std::ptrdiff_t>(p.n), padded->end(),
                            [](std::uint8_t b) { return b == 0; }));
    auto back = unpad_header(*padded);
    ASSERT_TRUE(back) << p.n;
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), header);
    EXPECT_EQ(back->data(), padded->data() + 4) << "a view into the input";
  }
  auto empty = pad_header({});
  EXPECT_EQ(*empty, std::vector<std::uint8_t>(4096, 0));
}

TEST(HoldPadding, UnpadRefusesWhatIsNotPadding) {
  auto with_len = [](std::size_t size, std::uint32_t n) {
    std::vector<std::uint8_t> v(size, 0);
    if (size >= 4) {
      v[0] = static_cast<std::uint8_t>(n >> 24), v[1] = static_cast<std::uint8_t>(n >> 16);
      v[2] = static_cast<std::uint8_t>(n >> 8), v[3] = static_cast<std::uint8_t>(n);
    }
    return v;
  };
  auto stray = with_len(4096, 10);
  stray[4095] = 1;
  auto stray_early = with_len(8192, 10);
  stray_early[14] = 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in;
    std::optional<std::size_t> len;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"4095 bytes", with_len(4095, 0), std::nullopt},
      {"4097 bytes", with_len(4097, 0), std::nullopt},
      {"a length of 4093 in 4096 bytes", with_len(4096, 4093), std::nullopt},
      {"a length of 4092 in 4096 bytes", with_len(4096, 4092), 4092},
      {"the largest length", with_len(4096, 0xffffffff), std::nullopt},
      {"a non-zero last byte", stray, std::nullopt},
      {"a non-zero byte right after the header", stray_early, std::nullopt},
      {"10 bytes in 8192", with_len(8192, 10), 10},
  };
  for (const auto& c : cases) {
    auto r = unpad_header(c.in);
    ASSERT_EQ(r.has_value(), c.len.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(r->size(), *c.len) << c.what;
    } else {
      EXPECT_EQ(r.error().text(), "bad header padding") << c.what;
    }
  }
}

TEST(HoldRecords, EnvelopeAndHeaderRoundTrip) {
  const HeldHeaderEnvelope env{1, ByteBuf{std::vector<std::uint8_t>(32, 1)}, ByteBuf{std::vector<std::uint8_t>(4112, 2)},
                               filled<TransportKey>(3), filled<Ed25519Signature>(4)};
  const auto bytes = codec::to_cbor(env).value();
  // A map of five entries, in declaration order.
  EXPECT_EQ(bytes[0], 0xa5);
  EXPECT_EQ(hex(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.begin() + 9)), "6776657273696f6e" /* "version" */);
  EXPECT_EQ(codec::from_cbor<HeldHeaderEnvelope>(bytes).value(), env);

  const HeldHeader header{1,
                          filled<TransferId>(5),
                          2,
                          3,
                          peer::FileEntry{"photo.jpg", 600000, filled<Hash>(6), 18, 1700000000},
                          peer::Note::make("for you").value(),
                          std::nullopt,
                          -1,
                          ByteBuf{std::vector<std::uint8_t>(96, 7)}};
  const auto hb = codec::to_cbor(header).value();
  EXPECT_EQ(hb[0], 0xa9);
  EXPECT_EQ(codec::from_cbor<HeldHeader>(hb).value(), header);

  // A header whose "file" key is renamed fails naming the field.
  auto renamed = hb;
  const std::vector<std::uint8_t> key = {0x64, 'f', 'i', 'l', 'e'};
  auto at = std::search(renamed.begin(), renamed.end(), key.begin(), key.end());
  ASSERT_NE(at, renamed.end());
  at[4] = 'x';
  auto missing = codec::from_cbor<HeldHeader>(renamed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "malformed message: missing field `file`");
}

}  // namespace hold_layout_test
}  // namespace kivo::test
