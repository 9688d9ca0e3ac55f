// The bridge's encoding byte for byte where both sides must agree, and what the strict
// reader refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivo-ffi/api/wire/table.hpp"

namespace kivo::ffi::wire {
namespace wire_test {

using B = std::vector<std::uint8_t>;

TEST(Wire, RecordsAreArraysInFieldOrder) {
  // [1, [39, "x", null]]: an error answer.
  EXPECT_EQ(encode_error(app::KivoError::make(app::KivoErrorCode::InvalidArgument, "x")),
            (B{0x82, 0x01, 0x83, 0x18, 0x27, 0x61, 'x', 0xf6}));
  // The empty message is 60, a text of length 0, and not the null f6 that stands for an absent
  // optional.
  app::KivoError e{app::KivoErrorCode::RateLimited, "", 30};
  EXPECT_EQ(encode(e), (B{0x83, 0x18, 0x1b, 0x60, 0x18, 0x1e}));
  // [0, null] answers nothing; a u32 is an unsigned integer.
  EXPECT_EQ(encode_ok(Nothing{}), (B{0x82, 0x00, 0xf6}));
  // 500 is 0x01f4, too large for one byte, so the two-byte form 19 01 f4 follows the 0 that marks
  // success.
  EXPECT_EQ(encode_ok(std::uint32_t{500}), (B{0x82, 0x00, 0x19, 0x01, 0xf4}));
  // UsernameCheck {false, null, character}.
  EXPECT_EQ(encode(app::UsernameCheck{false, std::nullopt, app::UsernameProblem::Character}),
            (B{0x83, 0xf4, 0xf6, 0x01}));
  // A negative i64 and an f64.
  EXPECT_EQ(encode(std::int64_t{-2}), (B{0x21}));
  // A double keeps its full eight bytes even where a shorter float would hold the value exactly,
  // as it would for 1.5.
  EXPECT_EQ(encode(1.5), (B{0xfb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}));
}

// Fields that are not set keep their defaults, so absent optionals and empty lists make the round
// trip next to the filled ones.
TEST(Wire, EveryRecordReadsBackWhatWasWritten) {
  app::TransferDetails d;
  d.view.id = "id";
  d.view.files = {app::FileView{2, "a.txt", 7, app::Phase::Saved, 3, "x", "y", 7, "/s/a.txt"}};
  d.view.status.pause = app::PauseKind::LowStorage;
  d.speed = 1234.5;
  // The two ends of the i64 range, which a reader that goes through a narrower type would damage.
  d.seconds_left = std::numeric_limits<std::int64_t>::max();
  d.waiting_ms = std::numeric_limits<std::int64_t>::min();
  auto back = decode<app::TransferDetails>(encode(d));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  app::AppSnapshot s;
  s.seq = 9;
  s.link.engine_error = app::KivoError::make(app::KivoErrorCode::Storage, "disk");
  s.albums = {app::AlbumView{"al", "trip", "anna", {"b", "c"}, true, 5}};
  auto snap = decode<app::AppSnapshot>(encode(s));
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(*snap, s);
}

// Nearly every case is the valid UsernameCheck 83 f4 f6 01 with one thing spoilt. The texts are
// parts of the reader's messages, so rewording a message means changing them here.
TEST(Wire, TheReaderIsStrict) {
  struct Case {
    B bytes;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{0x83, 0xf4, 0xf6}, "beyond the buffer"},
      {{0x83, 0xf4, 0xf6, 0x19, 0x01}, "ends early"},
      {{0x83, 0xf4, 0xf6, 0x01, 0x00}, "trailing bytes"},
      {{0x83, 0xf4, 0xf6, 0x02}, "UsernameProblem index 2"},
      {{0x83, 0x01, 0xf6, 0x01}, "where a bool was expected"},
      {{0x82, 0xf4, 0xf6}, "of 2 fields, not 3"},
      {{0x83, 0xf4, 0x7b, 0, 0, 0, 0, 0, 0, 0, 9, 0x01}, "longer than needed"},
      {{0x83, 0xf4, 0x78, 0xff, 0x01}, "beyond the buffer"},
      {{0x83, 0xf4, 0xf7, 0x01}, "unsupported simple value"},
      {{0x83, 0xf4, 0xd8, 0x20, 0x60, 0x01}, "a tag"},
      {{0x9f, 0xf4, 0xf6, 0x01, 0xff}, "indefinite"},
  };
  for (const auto& c : cases) {
    auto r = decode<app::UsernameCheck>(c.bytes);
    // Calling error() on a result that holds a value is undefined, so the test must stop here
    // first.
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.says << ": " << r.error();
  }
  // Integers out of their type's range.
  EXPECT_FALSE(decode<std::uint32_t>(encode(std::uint64_t{1} << 32)));
  EXPECT_FALSE(decode<std::int32_t>(encode(std::int64_t{-1} << 40)));
  EXPECT_EQ(decode<std::int64_t>(encode(std::numeric_limits<std::int64_t>::min())),
            std::numeric_limits<std::int64_t>::min());
  // This encodes -1 - 2^63, one below the smallest i64.
  EXPECT_FALSE(decode<std::int64_t>(B{0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  // Deep nesting stops.
  B deep(40, 0x81);
  // Forty arrays of one element stand round this 0, while the type asked for is three lists deep.
  deep.push_back(0x00);
  EXPECT_FALSE(decode<std::vector<std::vector<std::vector<std::uint32_t>>>>(deep));
}

}  // namespace wire_test
}  // namespace kivo::ffi::wire
