/*
 * Pins three helpers: the id derived for one file of a transfer, the hex text of an id, and the
 * clock reading in whole seconds. The derivation is compared with the external b3sum tool, so the
 * expected value does not come from the code under test. A second test needs no tool and checks
 * that different inputs give different ids. The time checks inject their own clocks and end with
 * the default one.
 */
#include "kivo-core/link/reports/ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/b3sum.hpp"
#include "testing/fixed_clock.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::reports {
namespace ids_test {

// Bytes count up from `first`: id_of(0x10) is 10 11 ... 1f. With 16 different values, swapping two
// bytes changes the input.
TransferId id_of(std::uint8_t first) {
  TransferId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

TEST(FileTransferId, MatchesB3sumDeriveKeyOverIdAndBigEndianIndex) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
  testing::TempDir dir;
  const TransferId transfer = id_of(0x10);
  for (const std::uint32_t index : {0u, 1u, 0x01020304u, 0xffffffffu}) {
    std::vector<std::uint8_t> material(transfer.bytes.begin(), transfer.bytes.end());
    // Most significant byte first: index 0x01020304 appends 01 02 03 04 to the 16 id bytes, giving
    // 20.
    for (int shift = 24; shift >= 0; shift -= 8) material.push_back(static_cast<std::uint8_t>(index >> shift));
    ASSERT_EQ(material.size(), 20u);
    const auto file = dir / "material";
    testing::write_file(file, material);
    const auto reference = testing::b3sum_hex(file, "--derive-key \"kivo 2026 transfer report file id v1\"");
    ASSERT_TRUE(reference);
    // A 16-byte id is 32 hex digits, so only that prefix of the tool's longer output is compared.
    EXPECT_EQ(hex(file_transfer_id(transfer, index)), reference->substr(0, 32)) << "index " << index;
  }
}

TEST(FileTransferId, StableAndDistinctPerIndexAndTransfer) {
  const TransferId a = id_of(0x10);
  const TransferId b = id_of(0x11);
  EXPECT_EQ(file_transfer_id(a, 0), file_transfer_id(a, 0));
  EXPECT_NE(file_transfer_id(a, 0), file_transfer_id(a, 1));
  EXPECT_NE(file_transfer_id(a, 0), file_transfer_id(b, 0));
  EXPECT_NE(file_transfer_id(a, 0), a);
  // The index is big-endian: 1 and 1 << 24 are different inputs.
  EXPECT_NE(file_transfer_id(a, 1), file_transfer_id(a, 1u << 24));
}

TEST(Hex, TwoLowercaseDigitsPerByte) {
  TransferId id;
  id.bytes = {0x0a, 0x00, 0xff, 0xab, 0x10, 0x01, 0x9c, 0xde, 0x7f, 0x80, 0x0f, 0xf0, 0x55, 0xaa, 0x12, 0x34};
  EXPECT_EQ(hex(id), "0a00ffab10019cde7f800ff055aa1234");
  EXPECT_EQ(hex(TransferId{}), std::string(32, '0'));
}

TEST(UnixNow, WholeSecondsAndZeroBeforeTheEpoch) {
  testing::FixedClock clock(1700000000);
  EXPECT_EQ(unix_now(clock), 1700000000);
  // Times before the epoch clamp to 0 instead of coming back negative.
  clock.set(-1);
  EXPECT_EQ(unix_now(clock), 0);
  clock.set(-86400 * 365);
  EXPECT_EQ(unix_now(clock), 0);
  clock.set(0);
  EXPECT_EQ(unix_now(clock), 0);

  // A fraction of a second is dropped.
  struct Fractional final : WallClock {
    std::chrono::system_clock::time_point now() const override {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
    }
  } fractional;
  // Rounding to the nearest second would give 1700000001 here.
  EXPECT_EQ(unix_now(fractional), 1700000000);

  // The two clock readings can fall on either side of a second boundary, hence a tolerance instead
  // of equality.
  const auto system =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(unix_now()), static_cast<double>(system), 2.0);
}

}  // namespace ids_test
}  // namespace kivo::reports
