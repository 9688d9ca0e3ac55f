// What the control message reader accepts and refuses, as tables of input bytes and the
// message or error they give.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "kivo-proto/peer/control.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/values.hpp"

namespace kivo::test {
namespace control_reader_test {

using namespace peer;
using namespace cb;
using codec::DecodeError;

TransferId ids() { return counting<TransferId>(); }
Hash hash_of(std::uint8_t b) { return filled<Hash>(b); }

// Either the message the bytes must give, or a text the error must contain.
struct Expect {
  std::optional<ControlMessage> message;
  std::string error;
  template <class R>
    requires std::constructible_from<ControlMessage, R>
  Expect(R m) : message(ControlMessage(std::move(m))) {}  // NOLINT: tables read better
  Expect(const char* e) : error(e) {}                     // NOLINT
};

struct Case {
  const char* what;
  std::string in;
  Expect want;
};

void check(const Case& c) {
  auto r = decode_control(bytes(c.in));
  if (c.want.message) {
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, *c.want.message) << c.what;
  } else {
    ASSERT_FALSE(r) << c.what << " decoded";
    EXPECT_NE(r.error().text().find(c.want.error), std::string::npos)
        << c.what << ": got " << r.error().text() << ", want " << c.want.error;
  }
}

const std::string kTid = t("transfer_id") + tid();
const std::string kAcceptBody = map(1) + kTid;
const std::string kRoot = t("root") + by(std::string(32, '\x07'));

std::string file_entry(const std::string& extra = "", std::size_t n = 4) {
  return map(n) + t("name") + t("f") + t("size") + u(1) + kRoot + t("leaf_log2") + u(18) + extra;
}

std::string offer_body(const std::string& files, const std::string& extra = "", std::size_t n = 3) {
  return map(n) + kTid + t("sent_at") + u(0) + t("files") + files + extra;
}

std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '\x81') + u(0); }

TEST(ControlReader, Envelope) {
  const Accept accept{ids()};
  const Case cases[] = {
      {"body before type", env_body_first("accept", kAcceptBody), accept},
      {"extra envelope key first", map(3) + t("zz") + arr(2) + u(1) + map(0) + t("type") + t("accept") + t("body") +
                                       kAcceptBody,
       accept},
      {"extra envelope key between", map(3) + t("type") + t("accept") + t("x") + t("y") + t("body") + kAcceptBody,
       accept},
      {"extra envelope key after", env("accept", kAcceptBody).replace(0, 1, map(3)) + t("x") + no, accept},
      {"indefinite envelope", "\xbf" + t("type") + t("accept") + t("body") + kAcceptBody + "\xff", accept},
      {"keys as byte strings", map(2) + by("type") + t("accept") + by("body") + kAcceptBody, accept},
      {"bytes after the envelope", env("accept", kAcceptBody) + "\xff\x00garbage", accept},
      {"only type", map(1) + t("type") + t("accept"), "missing field `body`"},
      {"only body", map(1) + t("body") + kAcceptBody, "missing field `type`"},
      {"empty map", map(0), "missing field `type`"},
      {"two types before the body", map(3) + t("type") + t("accept") + t("type") + t("accept") + t("body") +
                                        kAcceptBody,
       "duplicate field `type`"},
      {"a second body after a good one", map(3) + t("type") + t("accept") + t("body") + kAcceptBody + t("body") +
                                             kAcceptBody,
       "duplicate field `body`"},
      {"a second body after a held one", map(3) + t("body") + kAcceptBody + t("body") + kAcceptBody + t("type") +
                                             t("accept"),
       "duplicate field `body`"},
      {"type after body and type", map(3) + t("body") + kAcceptBody + t("type") + t("accept") + t("type") + t("x"),
       "duplicate field `type`"},
      {"variant name as bytes", map(2) + t("type") + by("accept") + t("body") + kAcceptBody, "invalid type"},
      {"variant name of indefinite length", map(2) + t("type") + "\x7f" + t("acc") + t("ept") + "\xff" + t("body") +
                                                kAcceptBody,
       "invalid type"},
      {"not a map", arr(2) + t("accept") + kAcceptBody, "invalid type"},
      {"an integer key in the envelope", map(3) + u(0) + u(0) + t("type") + t("accept") + t("body") + kAcceptBody,
       "invalid type"},
      {"a key of 4097 bytes", map(3) + t(std::string(4097, 'k')) + u(0) + t("type") + t("accept") + t("body") +
                                  kAcceptBody,
       "invalid type"},
      {"a key of 4096 bytes", map(3) + t(std::string(4096, 'k')) + u(0) + t("type") + t("accept") + t("body") +
                                  kAcceptBody,
       accept},
      {"truncated", env("accept", kAcceptBody).substr(0, 30), "malformed message"},
      {"self-describing tag everywhere, type first", tag(55799) + map(2) + tag(55799) + t("type") + tag(55799) +
                                                         t("accept") + t("body") + tag(55799) + map(1) +
                                                         tag(55799) + t("transfer_id") + tag(55799) + tid(),
       accept},
      {"a tag inside a held body", map(2) + t("body") + map(1) + t("transfer_id") + tag(55799) + tid() + t("type") +
                                       t("accept"),
       "tag not allowed"},
      {"a tag on a held body", map(2) + t("body") + tag(55799) + kAcceptBody + t("type") + t("accept"),
       "tag not allowed"},
      {"257 nested arrays under an unknown key", map(3) + t("x") + nested_arrays(257) + t("type") + t("accept") +
                                                     t("body") + kAcceptBody,
       "nesting limit"},
      {"256 levels with the envelope", map(3) + t("x") + nested_arrays(255) + t("type") + t("accept") + t("body") +
                                           kAcceptBody,
       accept},
      {"257 levels with the envelope", map(3) + t("x") + nested_arrays(256) + t("type") + t("accept") + t("body") +
                                           kAcceptBody,
       "nesting limit"},
      {"257 levels in a held body", map(2) + t("body") + nested_arrays(256) + t("type") + t("accept"),
       "nesting limit"},
      {"250 nested arrays under an unknown key", map(3) + t("x") + nested_arrays(249) + t("type") + t("accept") +
                                                     t("body") + kAcceptBody,
       accept},
      {"a simple value under an unknown key", map(3) + t("x") + "\xf8\x20" + t("type") + t("accept") + t("body") +
                                                  kAcceptBody,
       "malformed message"},
      {"a float under an unknown key", map(3) + t("x") + std::string("\xf9\x3c\x00", 3) + t("type") + t("accept") + t("body") +
                                           kAcceptBody,
       accept},
  };
  for (const auto& c : cases) check(c);
}

TEST(ControlReader, BodyReadStraight) {
  const std::string some_file = file_entry();
  const FileEntry fe{"f", 1, hash_of(7), 18, std::nullopt};
  const Case cases[] = {
      {"unknown body key with a nested array", env("accept", map(2) + t("x") + arr(2) + arr(0) + u(1) + kTid),
       Accept{ids()}},
      {"reverse order", env("decline", map(2) + t("code") + t("busy") + kTid), Decline{ids(), ErrorCode::Busy}},
      {"integer key 0 in a direct body", env("accept", map(1) + u(0) + tid()), "invalid type"},
      {"accept without transfer id", env("accept", map(0)), "missing field `transfer_id`"},
      {"transfer id of 15 bytes", env("accept", map(1) + t("transfer_id") + by(std::string(15, 'a'))),
       "expected 16 bytes, got 15"},
      {"transfer id as text is refused straight", env("accept", map(1) + t("transfer_id") +
                                                                 t("AAECAwQFBgcICQoLDA0ODw")),
       "invalid type"},
      {"transfer id as an array of bytes", env("accept", map(1) + t("transfer_id") + arr(16) + id16()),
       Accept{ids()}},
      {"offer without note or album", env("offer", offer_body(arr(1) + some_file)),
       Offer{ids(), 0, {fe}, std::nullopt, std::nullopt}},
      {"offer with a null note and undefined album", env("offer", offer_body(arr(0), t("note") + null + t("album") + undef, 5)),
       Offer{ids(), 0, {}, std::nullopt, std::nullopt}},
      {"offer with an empty note", env("offer", offer_body(arr(0), t("note") + t(""), 4)),
       Offer{ids(), 0, {}, Note{}, std::nullopt}},
      {"negative sent_at", env("offer", map(3) + kTid + t("sent_at") + neg(-5) + t("files") + arr(0)),
       Offer{ids(), -5, {}, std::nullopt, std::nullopt}},
      {"second file without root", env("offer", offer_body(arr(2) + some_file + map(3) + t("name") + t("g") +
                                                            t("size") + u(2) + t("leaf_log2") + u(18))),
       "missing field `root`"},
      {"size twice, the second not an integer", env("offer", offer_body(arr(1) + file_entry(t("size") + t("x"), 5))),
       "duplicate field `size`"},
      {"leaf_log2 300", env("offer", offer_body(arr(1) + map(4) + t("name") + t("f") + t("size") + u(1) + kRoot +
                                                t("leaf_log2") + u(300))),
       "invalid value"},
      {"leaf_log2 -1", env("offer", offer_body(arr(1) + map(4) + t("name") + t("f") + t("size") + u(1) + kRoot +
                                               t("leaf_log2") + neg(-1))),
       "invalid value"},
      {"name as a byte string", env("offer", offer_body(arr(1) + map(4) + t("name") + by("f") + t("size") + u(1) +
                                                        kRoot + t("leaf_log2") + u(18))),
       "invalid type"},
      {"name of indefinite length", env("offer", offer_body(arr(1) + map(4) + t("name") + "\x7f" + t("f") + "\xff" +
                                                            t("size") + u(1) + kRoot + t("leaf_log2") + u(18))),
       Offer{ids(), 0, {fe}, std::nullopt, std::nullopt}},
      {"invalid UTF-8 in a name", env("offer", offer_body(arr(1) + map(4) + t("name") + t("\xc3(") + t("size") +
                                                          u(1) + kRoot + t("leaf_log2") + u(18))),
       "UTF-8"},
      {"size as a bignum", env("offer", offer_body(arr(1) + map(4) + t("name") + t("f") + t("size") + tag(2) +
                                                   by(std::string("\x00\x01", 2)) + kRoot + t("leaf_log2") + u(18))),
       Offer{ids(), 0, {fe}, std::nullopt, std::nullopt}},
      {"size as a bignum beyond 64 bits", env("offer", offer_body(arr(1) + map(4) + t("name") + t("f") + t("size") +
                                                                  tag(2) + by("\x01" + std::string(8, '\0')) + kRoot +
                                                                  t("leaf_log2") + u(18))),
       "invalid value"},
      {"size as a negative bignum", env("offer", offer_body(arr(1) + map(4) + t("name") + t("f") + t("size") +
                                                            tag(3) + by("\x01") + kRoot + t("leaf_log2") + u(18))),
       "invalid value"},
      {"sent_at as a negative bignum", env("offer", map(3) + kTid + t("sent_at") + tag(3) + by("\x04") + t("files") +
                                                        arr(0)),
       Offer{ids(), -5, {}, std::nullopt, std::nullopt}},
      {"sent_at below the i64 range", env("offer", map(3) + kTid + t("sent_at") + "\x3b\x80" + std::string(7, '\0') +
                                                       t("files") + arr(0)),
       "invalid value"},
      {"sent_at as a float", env("offer", map(3) + kTid + t("sent_at") + std::string("\xf9\x3c\x00", 3) + t("files") + arr(0)),
       "invalid type"},
      {"file_index 2^32", env("delivered", map(2) + kTid + t("files") + arr(1) + u(1ULL << 32)), "invalid value"},
      {"files absent", env("delivered", map(1) + kTid), "missing field `files`"},
      {"files not a list", env("delivered", map(2) + kTid + t("files") + u(1)), "invalid type"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ControlReader, DefaultsAndCatchAlls) {
  const std::string progress_entry = map(3) + t("file_index") + u(0) + kRoot + t("verified") + arr(0);
  const Case cases[] = {
      {"file progress without saved", env("progress", map(2) + kTid + t("files") + arr(1) + progress_entry),
       Progress{ids(), {FileProgress{0, hash_of(7), {}, false}}}},
      {"file progress with saved null", env("progress", map(2) + kTid + t("files") + arr(1) + map(4) +
                                                            t("file_index") + u(0) + kRoot + t("verified") + arr(0) +
                                                            t("saved") + null),
       "invalid type"},
      {"file progress without verified", env("progress", map(2) + kTid + t("files") + arr(1) + map(2) +
                                                             t("file_index") + u(0) + kRoot),
       "missing field `verified`"},
      {"unsorted verified ranges", env("progress", map(2) + kTid + t("files") + arr(1) + map(3) + t("file_index") +
                                                       u(0) + kRoot + t("verified") + arr(2) + arr(2) + u(3) + u(5) +
                                                       arr(2) + u(1) + u(2)),
       "index ranges must be non-empty, sorted, and disjoint"},
      {"peer error with only a code", env("error", map(1) + t("code") + t("busy")),
       PeerError{std::nullopt, ErrorCode::Busy, ""}},
      {"empty peer error", env("error", map(0)), "missing field `code`"},
      {"resume ack with only its id", env("resume_ack", map(1) + kTid), ResumeAck{ids(), std::nullopt, {}}},
      {"unknown error code", env("decline", map(2) + kTid + t("code") + t("on_fire")),
       Decline{ids(), ErrorCode::Unknown}},
      {"unknown defer reason", env("defer", map(2) + kTid + t("reason") + t("lunch")),
       Defer{ids(), DeferReason::Other}},
      {"cancel reason in capitals", env("cancel", map(2) + kTid + t("reason") + t("USER")),
       Cancel{ids(), CancelReason::Other, std::nullopt}},
      {"error code of 5000 bytes", env("decline", map(2) + kTid + t("code") + t(std::string(5000, 'x'))),
       "invalid type"},
      {"error code as a number", env("decline", map(2) + kTid + t("code") + u(3)), "invalid type"},
      {"error code as a one-entry map read straight", env("decline", map(2) + kTid + t("code") + map(1) + t("busy") +
                                                                         map(0)),
       "invalid type"},
      {"null where a code is required", env("decline", map(2) + kTid + t("code") + null), "invalid type"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ControlReader, Usernames) {
  const auto album = [](const std::string& owner) {
    return env("album_sync", map(6) + t("album") + tid() + t("version") + u(1) + t("name") + t("A") + t("owner") +
                                 t(owner) + t("members") + arr(0) + t("created_at") + u(0));
  };
  const Case cases[] = {
      {"normalised owner", album("ann"),
       AlbumSync{AlbumId::from_span(bytes(id16())).value(), 1, "A", *Username::parse("ann"), {}, 0, false}},
      {"owner with a leading @", album("@ann"), "username is not normalised"},
      {"owner in capitals", album("Ann"), "username is not normalised"},
      {"owner of two letters", album("an"), "a username has 3 to 24 characters"},
      {"owner with a space", album("a n"), "a username uses only a-z, 0-9, dot, and underscore"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ControlReader, BodyBeforeType) {
  const std::string root_bytes = by(std::string(32, '\x07'));
  const FileEntry fe{"f", 1, hash_of(7), 18, std::nullopt};
  const Case cases[] = {
      {"positional accept", env_body_first("accept", arr(1) + tid()), Accept{ids()}},
      {"empty positional accept", env_body_first("accept", arr(0)), "invalid length"},
      {"positional accept with one value too many", env_body_first("accept", arr(2) + tid() + u(0)),
       "invalid length"},
      {"integer key 0 names the first field", env_body_first("accept", map(1) + u(0) + tid()), Accept{ids()}},
      {"integer key past the last field is skipped", env_body_first("accept", map(2) + u(9) + u(0) + u(0) + tid()),
       Accept{ids()}},
      {"a key of indefinite length", env_body_first("accept", map(1) + "\x7f" + t("transfer") + t("_id") + "\xff" +
                                                                  tid()),
       Accept{ids()}},
      {"a negative key", env_body_first("accept", map(1) + neg(-1) + tid()), "invalid type"},
      {"integer key and name for one field", env_body_first("accept", map(2) + u(0) + tid() + kTid),
       "duplicate field `transfer_id`"},
      {"transfer id as base64url text", env_body_first("accept", map(1) + t("transfer_id") +
                                                                     t("AAECAwQFBgcICQoLDA0ODw")),
       Accept{ids()}},
      {"transfer id as bad base64url text", env_body_first("accept", map(1) + t("transfer_id") + t("AAEC=")),
       "not base64url"},
      {"transfer id as an array of bytes", env_body_first("accept", map(1) + t("transfer_id") + arr(16) + id16()),
       "invalid type"},
      {"positional offer with positional files, stopping early",
       env_body_first("offer", arr(3) + tid() + u(0) + arr(1) + arr(4) + t("f") + u(1) + root_bytes + u(18)),
       Offer{ids(), 0, {fe}, std::nullopt, std::nullopt}},
      {"positional file entry stopping at a required field",
       env_body_first("offer", arr(3) + tid() + u(0) + arr(1) + arr(3) + t("f") + u(1) + root_bytes),
       "invalid length"},
      {"text field as a byte string of UTF-8", env_body_first("offer", arr(3) + tid() + u(0) + arr(1) + arr(4) +
                                                                           by("f") + u(1) + root_bytes + u(18)),
       Offer{ids(), 0, {fe}, std::nullopt, std::nullopt}},
      {"text field as bytes that are not UTF-8", env_body_first("offer", arr(3) + tid() + u(0) + arr(1) + arr(4) +
                                                                             by("\xff") + u(1) + root_bytes + u(18)),
       "invalid value"},
      {"integer beyond its width", env_body_first("offer", arr(3) + tid() + u(0) + arr(1) + arr(4) + t("f") + u(1) +
                                                               root_bytes + u(256)),
       "invalid value"},
      {"negative unsigned", env_body_first("offer", arr(3) + tid() + u(0) + arr(1) + arr(4) + t("f") + neg(-1) +
                                                        root_bytes + u(18)),
       "invalid value"},
      {"enumeration as a one-entry map", env_body_first("decline", map(2) + kTid + t("code") + map(1) + t("busy") +
                                                                       map(0)),
       Decline{ids(), ErrorCode::Busy}},
      {"enumeration as a two-entry map", env_body_first("decline", map(2) + kTid + t("code") + map(2) + t("busy") +
                                                                       map(0) + t("paused") + map(0)),
       "invalid value"},
      {"enumeration as a map with a value", env_body_first("decline", map(2) + kTid + t("code") + map(1) + t("busy") +
                                                                          u(0)),
       "invalid type"},
      {"unknown code in a held body", env_body_first("decline", arr(2) + tid() + t("on_fire")),
       Decline{ids(), ErrorCode::Unknown}},
      {"note limits in a held body", env_body_first("offer", arr(4) + tid() + u(0) + arr(0) + t(std::string(501, 'a'))),
       "a note has at most 500 characters"},
      {"album id as bad text in a held body", env_body_first("album_leave", map(1) + t("album") + t("x")), "not base64url"},
      {"a record neither map nor array", env_body_first("accept", u(1)), "invalid type"},
      {"a bignum in a held body", env_body_first("delivered", arr(2) + tid() + arr(1) + tag(2) + by("\x01")),
       "tag not allowed"},
      {"unknown type after a held body", env_body_first("nope", kAcceptBody), "unknown message type \"nope\""},
  };
  for (const auto& c : cases) check(c);
}

TEST(DecodeControl, TellsUnknownTypesFromDamagedMessages) {
  struct TwoPass {
    const char* what;
    std::string in;
    DecodeError::Kind kind;
    std::string detail;  // the type text for UnknownType
  } cases[] = {
      {"ping", env("ping", map(0)), DecodeError::Kind::UnknownType, "ping"},
      {"ping without a body", map(1) + t("type") + t("ping"), DecodeError::Kind::UnknownType, "ping"},
      {"ping with a body of another kind", env("ping", arr(3) + u(1) + u(2) + u(3)), DecodeError::Kind::UnknownType,
       "ping"},
      {"ping with the body first", env_body_first("ping", t("x")), DecodeError::Kind::UnknownType, "ping"},
      {"capital Accept", env("Accept", kAcceptBody), DecodeError::Kind::UnknownType, "Accept"},
      {"accept with an empty body", env("accept", map(0)), DecodeError::Kind::Malformed, ""},
      {"hello with an empty body", env("hello", map(0)), DecodeError::Kind::Malformed, ""},
      {"no type", map(1) + t("body") + map(0), DecodeError::Kind::Malformed, ""},
      {"type twice", map(2) + t("type") + t("ping") + t("type") + t("ping"), DecodeError::Kind::Malformed, ""},
      {"type as a number", map(2) + t("type") + u(0) + t("body") + map(0), DecodeError::Kind::Malformed, ""},
      {"not a map", arr(0), DecodeError::Kind::Malformed, ""},
      {"empty input", "", DecodeError::Kind::Malformed, ""},
      {"ping with a truncated body", env("ping", map(2) + t("a")), DecodeError::Kind::Malformed, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_control(bytes(c.in));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text();
    if (c.kind == DecodeError::Kind::UnknownType) {
      EXPECT_EQ(r.error().detail, c.detail) << c.what;
    }
  }
  EXPECT_EQ(DecodeError::unknown_type("ping").text(), "unknown message type \"ping\"");
  EXPECT_EQ(DecodeError::unknown_type("a\"b\\c\n").text(), "unknown message type \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(DecodeError::unknown_type("x").debug(), "UnknownType(\"x\")");
  EXPECT_EQ(DecodeError::too_large(4194305).text(), "frame of 4194305 bytes exceeds the limit");
  // The reader's own description travels inside Malformed.
  auto r = decode_control(bytes(env("accept", map(0))));
  EXPECT_EQ(r.error().text(), "malformed message: missing field `transfer_id`");
}

}  // namespace control_reader_test
}  // namespace kivo::test
