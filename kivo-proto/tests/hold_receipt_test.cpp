#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "kivo-proto/hold/layout.hpp"
#include "kivo-proto/hold/receipt.hpp"
#include "kivo-proto/tests/signers.hpp"
#include "kivo-proto/tests/values.hpp"

namespace kivo::test {
namespace hold_receipt_test {

using namespace hold;

// A receiver with its keys, and the receipt it gives for one held file.
struct Receiver {
  TestDeviceKey device;
  TestTransportKey transport;
  DeviceCert cert = device.certify(transport.public_key(), filled<HoldKey>(9), 3, 1700000000);
};

const HoldId kHold = filled<HoldId>(1);
const TransferId kTransfer = filled<TransferId>(2);
const Hash kRoot = filled<Hash>(3);
constexpr std::uint32_t kFile = 4;

HoldReceipt receipt_by(const Receiver& r, const DeviceCert& cert, const TransferId& transfer = kTransfer,
                       std::uint32_t file = kFile, const Hash& root = kRoot) {
  return HoldReceipt{kReceiptVersion, cert, r.transport.sign(receipt_signing_bytes(kHold, transfer, file, root))};
}

std::vector<std::uint8_t> bytes_of(const HoldReceipt& r) { return *encode_hold_receipt(r); }

TEST(HoldReceipt, RealReceiptVerifiesAndEachStepFailsInOrder) {
  const Receiver rx;
  const Receiver other;
  const auto good = bytes_of(receipt_by(rx, rx.cert));

  auto padded_to = [&](std::size_t n) {
    auto b = good;
    b.resize(n, 0);
    return b;
  };
  auto short_signature = [&] {
    // The signature is the last entry: 0x58 0x40 and 64 bytes; make it 63.
    auto b = good;
    b.resize(b.size() - 1);
    b[b.size() - 64] = 0x3f;
    return b;
  };
  auto with_version = [&](std::uint16_t v) {
    auto r = receipt_by(rx, rx.cert);
    r.version = v;
    return bytes_of(r);
  };
  auto broken_cert = [&] {
    auto cert = rx.cert;
    cert.issued_at += 1;  // the self-signature no longer covers it
    return bytes_of(receipt_by(rx, cert));
  };

  struct Case {
    const char* what;
    std::optional<std::vector<std::uint8_t>> receipt;
    std::uint32_t min_generation;
    std::optional<ReceiptError> want;
  } cases[] = {
      {"a real receipt", good, 3, std::nullopt},
      {"a generation above the minimum", good, 2, std::nullopt},
      {"padded to exactly 4096 bytes", padded_to(4096), 3, std::nullopt},
      {"no receipt", std::nullopt, 3, ReceiptError::Unreadable},
      {"an empty receipt", std::vector<std::uint8_t>{}, 3, ReceiptError::Unreadable},
      {"4097 bytes", padded_to(4097), 3, ReceiptError::Unreadable},
      {"not CBOR", std::vector<std::uint8_t>{0xff, 0x00}, 3, ReceiptError::Unreadable},
      {"a 63-byte signature", short_signature(), 3, ReceiptError::Unreadable},
      {"version 2", with_version(2), 3, ReceiptError::UnsupportedVersion},
      {"version 2 from another device", [&] {
         auto r = receipt_by(other, other.cert);
         r.version = 2;
         return bytes_of(r);
       }(),
       3, ReceiptError::UnsupportedVersion},
      {"another device's certificate", bytes_of(receipt_by(other, other.cert)), 3, ReceiptError::NotReceiver},
      {"the receiver's key with a broken self-signature", broken_cert(), 3, ReceiptError::NotReceiver},
      {"a broken certificate that is also outdated", broken_cert(), 9, ReceiptError::NotReceiver},
      {"a generation below the minimum", good, 4, ReceiptError::Outdated},
      {"signed for another file", bytes_of(receipt_by(rx, rx.cert, kTransfer, kFile + 1)), 3,
       ReceiptError::BadSignature},
      {"signed for another transfer", bytes_of(receipt_by(rx, rx.cert, filled<TransferId>(7))), 3,
       ReceiptError::BadSignature},
      {"signed for another root", bytes_of(receipt_by(rx, rx.cert, kTransfer, kFile, filled<Hash>(8))), 3,
       ReceiptError::BadSignature},
      {"signed by another transport key", bytes_of(receipt_by(other, rx.cert)), 3, ReceiptError::BadSignature},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const std::uint8_t>> in;
    if (c.receipt) in = std::span<const std::uint8_t>(*c.receipt);
    auto r = verify_hold_receipt(in, rx.device.public_key(), c.min_generation, kHold, kTransfer, kFile, kRoot);
    if (!c.want) {
      EXPECT_TRUE(r) << c.what << ": " << to_text(r.error());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what << ": " << to_text(r.error());
    }
  }
}

TEST(HoldReceipt, TextsAndRoundTrip) {
  EXPECT_EQ(to_text(ReceiptError::Unreadable), "no readable receipt");
  EXPECT_EQ(to_text(ReceiptError::UnsupportedVersion), "unsupported receipt version");
  EXPECT_EQ(to_text(ReceiptError::NotReceiver), "receipt certificate is not the receiver's");
  EXPECT_EQ(to_text(ReceiptError::Outdated), "receipt certificate is outdated");
  EXPECT_EQ(to_text(ReceiptError::BadSignature), "receipt signature does not verify");

  const Receiver rx;
  const auto r = receipt_by(rx, rx.cert);
  const auto b = bytes_of(r);
  EXPECT_EQ(b[0], 0xa3);
  EXPECT_EQ(codec::decode_cbor<HoldReceipt>(b).value(), r);
}

}  // namespace hold_receipt_test
}  // namespace kivo::test
