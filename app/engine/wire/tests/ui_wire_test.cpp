// The UI's codec: what its reader refuses, the ranges of its integers, and the framing of
// calls, answers, key callback invocations and the event stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/engine/wire/codec.hpp"
#include "kivo_ffi.h"

namespace kivo::ui::wire {
namespace ui_wire_test {

using B = std::vector<std::uint8_t>;
namespace s = kivo::schema;

// N arrays of one element around a true.
B nested(int n) {
  // 0x81 opens an array of one element and 0xf5 is true, so nested(2) is 81 81 f5.
  B b(static_cast<std::size_t>(n), 0x81);
  b.push_back(0xf5);
  return b;
}

TEST(UiWire, TheReaderIsStrict) {
  // The text is a fragment to find in the error, so a path put in front of it, such as
  // "UsernameCheck.ok: ", does not matter.
  struct Case {
    B bytes;
    std::string says;
  };
  // Each would otherwise be the UsernameCheck {false, null, character}: 83 f4 f6 01.
  const std::vector<Case> cases = {
      {{0x83, 0xf4, 0xf6}, "beyond the buffer"},
      {{0x83, 0xf4, 0xf6, 0x19, 0x01}, "ends early"},
      {{0x83, 0xf4, 0xf6, 0x01, 0x00}, "trailing bytes"},
      {{0x83, 0xf4, 0xf6, 0x02}, "UsernameProblem index 2 is not below 2"},
      {{0x83, 0xf4, 0xf6, 0x1a, 0x80, 0, 0, 0}, "out of range"},
      {{0x83, 0x01, 0xf6, 0x01}, "UsernameCheck.ok: an unsigned integer where a bool was expected"},
      {{0x82, 0xf4, 0xf6}, "UsernameCheck of 2 fields, not 3"},
      {{0x84, 0xf4, 0xf6, 0x01, 0xf6}, "UsernameCheck of 4 fields, not 3"},
      {{0x83, 0xf4, 0xf6, 0x18, 0x01}, "longer than needed"},
      {{0x83, 0xf4, 0x7b, 0, 0, 0, 0, 0, 0, 0, 9, 0x01}, "longer than needed"},
      {{0x83, 0xf4, 0x78, 0xff, 0x01}, "beyond the buffer"},
      {{0x83, 0xf4, 0x62, 0xc0, 0x80, 0x01}, "not UTF-8"},        // an overlong "\0"
      {{0x83, 0xf4, 0x63, 0xed, 0xa0, 0x80, 0x01}, "not UTF-8"},  // a surrogate
      {{0x83, 0xf4, 0xf7, 0x01}, "unsupported simple value"},
      {{0x83, 0xf4, 0xd8, 0x20, 0x60, 0x01}, "a tag"},
      {{0x9f, 0xf4, 0xf6, 0x01, 0xff}, "indefinite"},
      {{0xa3, 0xf4, 0xf6, 0x01}, "a map where an array was expected"},
      {{}, "ends early"},
  };
  for (const auto& c : cases) {
    // The bad enum values fail at different points. Index 2 is read and then refused by the
    // codec's count check, while 0x80000000 is one above the int32 maximum that the codec gives
    // the reader as its limit, so the reader itself reports it.
    auto r = decode<s::UsernameCheck>(c.bytes);
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.says << ": " << r.error();
  }
  // The well-formed message is accepted, which shows that the cases above fail because of their
  // one defect and not because of the type.
  EXPECT_EQ(decode<s::UsernameCheck>(B{0x83, 0xf4, 0xf6, 0x01}),
            (s::UsernameCheck{false, std::nullopt, s::UsernameProblem::Character}));
  // A 32-bit float or a half where an f64 belongs.
  EXPECT_FALSE(decode<double>(B{0xfa, 0x3f, 0xc0, 0, 0}));
  // Both inputs hold 1.5, which a double represents exactly, so it is the width that is refused
  // and not a loss of precision.
  EXPECT_FALSE(decode<double>(B{0xf9, 0x3e, 0x00}));
}

TEST(UiWire, ThirtyTwoLevelsOfArraysAtMost) {
  const B in = nested(33);
  Reader r(in);
  // The input has 33 array headers, so the call after this loop still meets a header and fails
  // because of the depth, not because of a wrong type.
  for (std::size_t i = 0; i < kMaxDepth; ++i) ASSERT_TRUE(r.array()) << i;
  auto deep = r.array();
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nesting too deep"), std::string::npos) << deep.error();
  // Leaving an array makes room for the next.
  Reader again(in);
  // The same 33 headers pass when each level is left before the next is opened, as the depth then
  // stays at one. Codecs rely on this, calling leave after each array they read, so that long
  // lists do not use up the limit.
  for (std::size_t i = 0; i < 33; ++i) {
    ASSERT_TRUE(again.array()) << i;
    again.leave();
  }
}

TEST(UiWire, IntegersKeepToTheirTypes) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // CBOR stores a negative n as -1 - n, so the minimum carries 2^63 - 1, the same eight bytes as
  // the maximum, and only the first byte differs.
  EXPECT_EQ(encode(kMin), (B{0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(encode(kMax), (B{0x1b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // The values sit where the encoded length changes: 23 and -24 still fit in the first byte, 24
  // and -25 need one more, 256 needs two, 65536 four and 2^32 eight.
  for (auto v : {kMin, kMin + 1, std::int64_t{-25}, std::int64_t{-24}, std::int64_t{-1}, std::int64_t{0},
                 std::int64_t{23}, std::int64_t{24}, std::int64_t{255}, std::int64_t{256}, std::int64_t{65536},
                 std::int64_t{1} << 32, kMax}) {
    EXPECT_EQ(decode<std::int64_t>(encode(v)), v) << v;
  }
  // An i64 beyond the range (-2^64 and 2^63) and a u32 of 2^32.
  EXPECT_FALSE(decode<std::int64_t>(B{0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_FALSE(decode<std::int64_t>(B{0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(decode<std::uint32_t>(B{0x1b, 0, 0, 0, 1, 0, 0, 0, 0}));
  // The byte 0x20 is -1, which no unsigned type accepts, however small the magnitude.
  EXPECT_FALSE(decode<std::uint32_t>(B{0x20}));
  EXPECT_EQ(decode<std::uint32_t>(B{0x1a, 0xff, 0xff, 0xff, 0xff}), 0xffffffffu);
  // A handle uses the whole unsigned 64-bit range, so its top value must not be treated as
  // negative.
  EXPECT_EQ(decode<s::Handle>(B{0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
            s::Handle{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_FALSE(decode<s::Handle>(B{0x20}));
  // A port is signed, so the byte refused for a handle is a valid port.
  EXPECT_EQ(decode<s::Port>(B{0x20}), s::Port{-1});
}

// The outer array counts the arguments, and a list among them is one element with an array of its
// own. Plain literals work because encode_call first builds the schema's argument tuple, which
// converts "bo" to a string and nullopt to an empty optional.
TEST(UiWire, CallsAreOneArrayOfTheirArguments) {
  // send: handle 7, peer "bo", paths ["/a"], names [null], note "n", album null.
  EXPECT_EQ(encode_call<KIVO_FN_SEND>(s::Handle{7}, "bo", std::vector<std::string>{"/a"},
                                      std::vector<std::optional<std::string>>{std::nullopt}, "n", std::nullopt),
            (B{0x86, 0x07, 0x62, 'b', 'o', 0x81, 0x62, '/', 'a', 0x81, 0xf6, 0x61, 'n', 0xf6}));
  // A function without arguments still sends an array, the empty one, and not an empty buffer.
  EXPECT_EQ(encode_call<KIVO_FN_ENGINE_VERSION>(), (B{0x80}));
  EXPECT_EQ(encode_call<KIVO_FN_SET_METERED>(s::Handle{1}, true), (B{0x82, 0x01, 0xf5}));
}

TEST(UiWire, AnswersAreAValueOrAKivoError) {
  // The 0 marks success, and 0x19 announces a two-byte integer: 0x01f4 is 500.
  auto ok = decode_answer<KIVO_FN_DELETE_HISTORY>(B{0x82, 0x00, 0x19, 0x01, 0xf4});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Answer<std::uint32_t>(500));
  auto nothing = decode_answer<KIVO_FN_PAUSE>(B{0x82, 0x00, 0xf6});
  // Two layers are checked: the first says that the bytes were an answer, the second that the call
  // succeeded. A function with nothing to return still carries a null as its value.
  ASSERT_TRUE(nothing && *nothing);
  // [1, [rateLimited, "x", 30]]
  const B failed{0x82, 0x01, 0x83, 0x18, 0x1b, 0x61, 'x', 0x18, 0x1e};
  // An error reported by the core is a well-formed answer, so decoding succeeds and the inner
  // value holds the error.
  auto err = decode_answer<KIVO_FN_SNAPSHOT>(failed);
  ASSERT_TRUE(err) << err.error();
  ASSERT_FALSE(*err);
  // The code travels as its index in the enumeration, here 0x1b or 27, so reordering the
  // enumerators would change the wire format and fail this check.
  EXPECT_EQ(err->error(), (s::KivoError{s::KivoErrorCode::RateLimited, "x", 30}));
  EXPECT_EQ(encode_answer(*err), failed);
  struct Case {
    B bytes;
    std::string says;
  };
  const std::vector<Case> refused = {
      {{0x82, 0x02, 0xf6}, "out of range"},                    // neither 0 nor 1
      {{0x83, 0x00, 0xf6, 0xf6}, "an answer of 3 elements"},   //
      {{0x82, 0x00, 0x01}, "null was expected"},               // nothing is null
      {{0x82, 0x01, 0x83, 0x18, 0x2c, 0x60, 0xf6}, "KivoErrorCode index 44"},
      {{0x82, 0x00, 0xf6, 0xf6}, "trailing bytes"},
      {{0xf6}, "where an array was expected"},
  };
  for (const auto& c : refused) {
    // The pause call suits these cases because its only valid value is null, so an integer in that
    // place must be refused.
    auto r = decode_answer<KIVO_FN_PAUSE>(c.bytes);
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.says << ": " << r.error();
  }
}

TEST(UiWire, KeyCallbackInvocationsAndTheEventStream) {
  // sign: invocation 300, SignRequest {rotateKeys, [h'01']}.
  const B sign{0x82, 0x19, 0x01, 0x2c, 0x82, 0x01, 0x81, 0x41, 0x01};
  // The template argument picks the callback and so the type of the argument; the id is read the
  // same way for all of them.
  auto inv = decode_invocation<1>(sign);
  ASSERT_TRUE(inv) << inv.error();
  // The id 300 takes two bytes after 0x19, as 0x012c.
  EXPECT_EQ(inv->id, 300u);
  EXPECT_EQ(inv->argument, (s::SignRequest{s::SignPurposeKind::RotateKeys, {s::Bytes{0x01}}}));
  EXPECT_EQ(encode_invocation(*inv), sign);
  auto key = decode_invocation<0>(B{0x82, 0x05, 0xf5});
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->argument);
  EXPECT_FALSE(decode_invocation<2>(B{0x82, 0x05, 0x60}));  // wrap takes bytes, not a text
  // An invocation is a pair, so a third element is refused even though the first two would be
  // valid.
  EXPECT_FALSE(decode_invocation<0>(B{0x83, 0x05, 0xf5, 0xf5}));

  auto end = decode_event(B{kStreamEnd});
  // The end of the stream is a successful decode with an empty optional, which keeps it apart from
  // a message that cannot be read.
  ASSERT_TRUE(end) << end.error();
  EXPECT_FALSE(*end);
  s::AppEvent resync{.kind = s::AppEventKind::Resync, .seq = 3};
  auto ev = decode_event(encode(resync));
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ(**ev, resync);
  // No bytes at all is an error and not the end of the stream, which takes exactly one null byte.
  EXPECT_FALSE(decode_event(B{}));
  // Two nulls miss the one-byte check, go on to the event codec and fail there, as an event is not
  // null.
  EXPECT_FALSE(decode_event(B{0xf6, 0xf6}));
}

// The sample fills nested records and lists, with optionals both present and absent and a negative
// number.
TEST(UiWire, AFullSnapshotReadsBackWhatWasWritten) {
  s::AppSnapshot snap{.seq = 9, .metered = true};
  snap.link.engine_error = s::KivoError{s::KivoErrorCode::Storage, "disk", std::nullopt};
  snap.identity = {s::IdentityKind::Registered, "anna", s::AccountStatusKind::Approved, s::PendingRecoveryView{"b", 5}};
  snap.contacts.contacts = {{"b", true, false, s::ContactStatusKind::KeyChanged, 1}};
  s::TransferView t{.id = "t", .direction = s::TransferDirection::Incoming, .total_bytes = 3};
  t.files = {{0, "a.txt", 3, s::Phase::Saved, std::nullopt, std::nullopt, std::nullopt, 3, "/s/a.txt"}};
  t.status.pause = s::PauseKind::Error;
  // With two equal transfers, the second decodes correctly only if the first consumed exactly its
  // own bytes.
  snap.transfers = {t, t};
  snap.albums = {{"al", "trip", "anna", {"b"}, true, -1}};
  auto back = decode<s::AppSnapshot>(encode(snap));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snap);
  // A field that does not decode is named with its path.
  auto bytes = encode(snap);
  // This works because metered is the last field in wire order and a bool takes one byte. The new
  // byte is the integer 2, so the structure stays intact and only the type is wrong. A field added
  // after metered would need another way to reach it.
  bytes.back() = 0x02;  // metered
  auto bad = decode<s::AppSnapshot>(bytes);
  ASSERT_FALSE(bad);
  // Each record codec puts its own name and the field's in front of the error, which builds the
  // path from the inside out.
  EXPECT_NE(bad.error().find("AppSnapshot.metered"), std::string::npos) << bad.error();
}

}  // namespace ui_wire_test
}  // namespace kivo::ui::wire
