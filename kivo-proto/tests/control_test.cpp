/*
 * Pins the CBOR form of the peer control messages in both directions, together with the note
 * limits and the error code names and texts. Expected bytes are put together by hand from the
 * cbor_build helpers rather than taken from the encoder, so a mistake shared by writer and reader
 * still shows. The encoded and decode helpers turn both directions into plain strings, which lets
 * table rows hold a message beside its wire form. The envelope is a map holding the type name and
 * then the body; env_body_first swaps the two, which matters because the reader accepts more body
 * shapes in that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "kivo-proto/peer/control.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/values.hpp"

namespace kivo::test {
namespace control_test {

using namespace peer;
using namespace cb;
using codec::DecodeError;

TransferId ids() { return counting<TransferId>(); }
Hash hash_of(std::uint8_t b) { return filled<Hash>(b); }
AlbumId album_of(std::uint8_t b) { return filled<AlbumId>(b); }

// Copies the encoder's bytes into a std::string so that they can be compared with wire text built
// by string concatenation. The length comes from the iterators, so zero bytes inside a message are
// kept.
std::string encoded(const ControlMessage& m) {
  cbor::Bytes out;
  encode_control(m, out);
  return {out.begin(), out.end()};
}

// The parse result is dereferenced unchecked, so callers must pass names that Username accepts.
Username user(std::string_view s) { return *Username::parse(s); }

// The outcome of decoding, as a message or the decode error's text.
std::expected<ControlMessage, std::string> decode(const std::string& in) {
  auto r = decode_control(bytes(in));
  // Flattening the error to its text lets tests compare the full wording, including the "malformed
  // message: " prefix.
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

TEST(ControlWriter, AcceptExampleIsByteExact) {
  // This local hides cb::bytes for the rest of the test, which is why the call below is qualified.
  const auto bytes = encoded(Accept{ids()});
  // The parts add up as 1 for the outer map, 5 for "type", 7 for "accept", 5 for "body", 1 for the
  // inner map, 12 for "transfer_id", 1 for the byte string head and 16 for the id.
  EXPECT_EQ(bytes.size(), 48u);
  EXPECT_EQ(hex(cb::bytes(bytes)), "a2" "6474797065" "66616363657074" "64626f6479" "a1" "6b7472616e736665725f6964" "50"
                                   "000102030405060708090a0b0c0d0e0f");
}

TEST(ControlWriter, EveryVariantHasItsWireForm) {
  // These pieces are shared by several rows. The id must encode the same bytes as ids(), and the
  // root the same as hash_of(7), or the rows that use them fail.
  const std::string id = tid();
  const std::string root = by(std::string(32, '\x07'));
  // Key order is part of the expectation, since the rows compare bytes. An empty modified_at is
  // written as an explicit null, not left out, so the map still counts 5 entries.
  const std::string file = map(5) + t("name") + t("a.txt") + t("size") + u(70000) + t("root") + root +
                           t("leaf_log2") + u(18) + t("modified_at") + null;
  const std::string progress = map(4) + t("file_index") + u(1) + t("root") + root + t("verified") + arr(2) +
                               arr(2) + u(0) + u(3) + arr(2) + u(7) + u(8) + t("saved") + yes;
  // The set travels as half-open pairs: inserting the range 0 to 3 gives [0,3], and the single
  // index 7 gives [7,8]. An empty set becomes the empty array, byte 0x80, as the later progress
  // row expects.
  IndexSet verified;
  verified.insert_range(0, 3);
  verified.insert(7);
  const FileProgress fp{1, hash_of(7), verified, true};

  // Each row pairs a message with its whole envelope. Optional values that are not set appear as
  // null with their key present, as in note, album, error and the session error's transfer_id.
  // CBOR stores a negative n as -1-n, so a sent_at of -5 carries the number 4 in a single byte,
  // 0x24.
  struct Case {
    const char* what;
    ControlMessage message;
    std::string wire;
  } cases[] = {
      {"offer without note or album",
       Offer{ids(), -5, {FileEntry{"a.txt", 70000, hash_of(7), 18, std::nullopt}}, std::nullopt, std::nullopt},
       env("offer", map(5) + t("transfer_id") + id + t("sent_at") + neg(-5) + t("files") + arr(1) + file +
                        t("note") + null + t("album") + null)},
      {"offer with note and album", Offer{ids(), 0, {}, Note::make("hi").value(), album_of(1)},
       env("offer", map(5) + t("transfer_id") + id + t("sent_at") + u(0) + t("files") + arr(0) + t("note") +
                        t("hi") + t("album") + by(std::string(16, '\x01')))},
      {"defer", Defer{ids(), DeferReason::WaitingForWifi},
       env("defer", map(2) + t("transfer_id") + id + t("reason") + t("waiting_for_wifi"))},
      {"decline", Decline{ids(), ErrorCode::StorageFull},
       env("decline", map(2) + t("transfer_id") + id + t("code") + t("storage_full"))},
      {"resume", Resume{ids(), {fp}}, env("resume", map(2) + t("transfer_id") + id + t("files") + arr(1) + progress)},
      {"resume_ack without error", ResumeAck{ids(), std::nullopt, {}},
       env("resume_ack", map(3) + t("transfer_id") + id + t("error") + null + t("unavailable") + "\x80")},
      {"resume_ack with error", ResumeAck{ids(), ErrorCode::SourceChanged, {2, 300}},
       env("resume_ack", map(3) + t("transfer_id") + id + t("error") + t("source_changed") + t("unavailable") +
                             arr(2) + u(2) + u(300))},
      {"progress with an empty set", Progress{ids(), {FileProgress{0, hash_of(7), {}, false}}},
       env("progress", map(2) + t("transfer_id") + id + t("files") + arr(1) + map(4) + t("file_index") + u(0) +
                           t("root") + root + t("verified") + "\x80" + t("saved") + no)},
      {"delivered", Delivered{ids(), {0, 1}},
       env("delivered", map(2) + t("transfer_id") + id + t("files") + arr(2) + u(0) + u(1))},
      {"delivered_ack", DeliveredAck{ids(), {}},
       env("delivered_ack", map(2) + t("transfer_id") + id + t("files") + arr(0))},
      {"cancel", Cancel{ids(), CancelReason::Failed, ErrorCode::Unknown},
       env("cancel", map(3) + t("transfer_id") + id + t("reason") + t("failed") + t("code") + t("unknown"))},
      {"cancel_ack", CancelAck{ids()}, env("cancel_ack", map(1) + t("transfer_id") + id)},
      {"error about the session", PeerError{std::nullopt, ErrorCode::BadMessage, "malformed message"},
       env("error", map(3) + t("transfer_id") + null + t("code") + t("bad_message") + t("detail") +
                        t("malformed message"))},
      {"album_sync", AlbumSync{album_of(2), 7, "Trip", user("ann"), {user("bob"), user("cy.d")}, -86400, true},
       env("album_sync", map(7) + t("album") + by(std::string(16, '\x02')) + t("version") + u(7) + t("name") +
                             t("Trip") + t("owner") + t("ann") + t("members") + arr(2) + t("bob") + t("cy.d") +
                             t("created_at") + neg(-86400) + t("deleted") + yes)},
      {"album_leave", AlbumLeave{album_of(3)}, env("album_leave", map(1) + t("album") + by(std::string(16, '\x03')))},
  };
  for (const auto& c : cases) {
    // Both sides go through hex so that a mismatch prints as readable bytes instead of raw binary.
    EXPECT_EQ(hex(bytes(encoded(c.message))), hex(bytes(c.wire))) << c.what;
    // Decodes the hand-built wire, not the encoder's output, so the reader is checked even when
    // the writer check above has failed. The ASSERT that follows ends the whole test at the first
    // row that does not decode, because back is dereferenced after it.
    auto back = decode(c.wire);
    ASSERT_TRUE(back) << c.what << ": " << back.error();
    EXPECT_EQ(*back, c.message) << c.what;
  }
}

// Must stay in step with cert_wire(), which spells out the same values on the wire. The wire map
// has a seventh entry, version 1, that is not set here.
DeviceCert test_cert() {
  DeviceCert c;
  c.device_key.bytes.fill(0x04);
  c.transport_key.bytes.fill(0x0a);
  c.hold_key.bytes.fill(0x0b);
  c.generation = 2;
  c.issued_at = -1;
  // Seventy bytes of 0x30 are enough for from_der to return a value, so this fixture exercises
  // length and transport, not a real signature. The value() call throws if from_der refuses them.
  c.signature = EcdsaSignature::from_der(std::vector<std::uint8_t>(70, 0x30)).value();
  return c;
}

// The signature length is a parameter so that a test can build a certificate that is well formed
// apart from that one field. The default of 70 matches test_cert().
std::string cert_wire(std::size_t sig_len = 70) {
  return map(7) + t("version") + u(1) + t("device_key") + by(std::string(65, '\x04')) + t("transport_key") +
         by(std::string(32, '\x0a')) + t("hold_key") + by(std::string(32, '\x0b')) + t("generation") + u(2) +
         t("issued_at") + neg(-1) + t("signature") + by(std::string(sig_len, '\x30'));
}

TEST(ControlWriter, HelloCarriesTheCertificateMap) {
  // The instance value does not fit in 32 bits, so narrowing it on either side would fail the
  // test. The app version is taken from kAppVersion while the wire spells it out, so changing the
  // constant means changing the expected text too.
  const Hello hello{1, 1, test_cert(), std::string(kAppVersion), {"albums"}, 0x1234567890ULL, 77, 0};
  const std::string wire =
      env("hello", map(8) + t("protocol_version") + u(1) + t("min_protocol_version") + u(1) + t("cert") + cert_wire() +
                       t("app_version") + t("Kivo engine 0.5.0") + t("features") + arr(1) + t("albums") +
                       t("instance") + u(0x1234567890ULL) + t("session") + u(77) + t("replaces") + u(0));
  EXPECT_EQ(hex(bytes(encoded(hello))), hex(bytes(wire)));
  auto back = decode(wire);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ControlMessage(hello));
}

TEST(ControlReader, HelloDefaultsAndItsCertificate) {
  // The three fields without which these hello bodies are not tried, apart from the case that
  // drops cert. Leaving out the other five gives an empty version, no features and zeros.
  const std::string first_three =
      t("protocol_version") + u(1) + t("min_protocol_version") + u(1) + t("cert") + cert_wire();
  auto bare = decode(env("hello", map(3) + first_three));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, ControlMessage(Hello{1, 1, test_cert(), "", {}, 0, 0, 0}));

  // A missing key and a null are different things here: leaving instance out gives 0, while
  // sending null for it is a type error.
  auto null_instance = decode(env("hello", map(4) + first_three + t("instance") + null));
  ASSERT_FALSE(null_instance);
  EXPECT_NE(null_instance.error().find("invalid type"), std::string::npos) << null_instance.error();

  auto no_cert = decode(env("hello", map(2) + t("protocol_version") + u(1) + t("min_protocol_version") + u(1)));
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error(), "malformed message: missing field `cert`");

  // The certificate's seven values as an array: only in a body that comes before its type.
  const std::string cert_array = arr(7) + u(1) + by(std::string(65, '\x04')) + by(std::string(32, '\x0a')) +
                                 by(std::string(32, '\x0b')) + u(2) + neg(-1) + by(std::string(70, '\x30'));
  // With the body first, both the hello and its certificate may be positional arrays. Three values
  // fill the two versions and the certificate, and the remaining fields take their defaults.
  auto held = decode(env_body_first("hello", arr(3) + u(1) + u(1) + cert_array));
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(std::get<Hello>(*held).cert, test_cert());
  // The same certificate array is refused once the type comes first, even though the surrounding
  // hello is a map. Together with the case above this shows that the order of the envelope
  // decides, not the certificate's contents.
  auto direct = decode(env("hello", map(3) + t("protocol_version") + u(1) + t("min_protocol_version") + u(1) +
                                        t("cert") + cert_array));
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().find("invalid type"), std::string::npos) << direct.error();

  // Only the signature's length differs from the accepted certificate. The error names 72 bytes
  // although the 70-byte signature used elsewhere reads, so 72 is not the one accepted length.
  auto short_sig = decode(env("hello", map(3) + t("protocol_version") + u(1) + t("min_protocol_version") + u(1) +
                                           t("cert") + cert_wire(7)));
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error(), "malformed message: expected 72 bytes, got 7");
}

TEST(Note, LimitsAreInclusive) {
  // Each repeat is one character of four UTF-8 bytes, so 500 of them fill 2000 bytes while staying
  // at the character limit.
  std::string four_byte_500;
  for (int i = 0; i < 500; ++i) four_byte_500 += "\xf0\x9f\x98\x80";
  // 501 characters in 1002 bytes: far below 2000 bytes, yet over the limit, so a check on bytes
  // alone would let it through.
  std::string two_byte_501;
  for (int i = 0; i < 501; ++i) two_byte_501 += "\xc3\xa9";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"2000 ASCII bytes", std::string(2000, 'a'), false},  // 2000 characters
      {"500 ASCII characters", std::string(500, 'a'), true},
      {"501 ASCII characters", std::string(501, 'a'), false},
      {"500 four-byte characters (2000 bytes)", four_byte_500, true},
      {"2001 bytes", four_byte_500 + "a", false},
      {"501 two-byte characters (1002 bytes)", two_byte_501, false},
  };
  for (const auto& c : cases) {
    // An empty text makes a note that is present and empty, which is not the same as having no
    // note.
    auto n = Note::make(c.text);
    EXPECT_EQ(n.has_value(), c.ok) << c.what;
    if (n) {
      EXPECT_EQ(n->text(), c.text) << c.what;
    }
    // Read from a peer: the same limits, one text for both.
    auto m = decode(env("offer", map(4) + t("transfer_id") + tid() + t("sent_at") + u(0) + t("files") + arr(0) +
                                     t("note") + t(c.text)));
    // The offer has no album key, so the accepted rows also show that album may be left out. The
    // dereference of note relies on an empty string being kept as a note.
    if (c.ok) {
      ASSERT_TRUE(m) << c.what << ": " << m.error();
      EXPECT_EQ(std::get<Offer>(*m).note->text(), c.text);
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error(), "malformed message: a note has at most 500 characters") << c.what;
    }
  }
  EXPECT_EQ(NoteTooLong{}.text(), "a note has at most 500 characters");
}

TEST(ErrorCodes, NamesTextsAndCatchAll) {
  // Wire names are what peers exchange and the longer texts are for people, so the two are checked
  // separately.
  EXPECT_EQ(wire_name(ErrorCode::ProtocolVersion), "protocol_version");
  EXPECT_EQ(wire_name(ErrorCode::Unknown), "unknown");
  EXPECT_EQ(to_text(ErrorCode::StorageFull), "not enough storage on the receiving device");
  EXPECT_EQ(to_text(ErrorCode::QuotaExceeded),
            "too large to hold for an offline receiver: the server holds at most 5 GB per file and 20 GB per sender");
  EXPECT_EQ(to_text(ErrorCode::Unknown), "the send stopped for an unknown reason");
  // Every code reads back from its own name.
  for (int i = 0; i <= static_cast<int>(ErrorCode::Unknown); ++i) {
    // The cast needs the enumerators to run from 0 without gaps and Unknown to stay last. A code
    // placed after Unknown would not be visited by this loop.
    const auto code = static_cast<ErrorCode>(i);
    auto m = decode(env("decline", map(2) + t("transfer_id") + tid() + t("code") + t(wire_name(code))));
    ASSERT_TRUE(m) << wire_name(code);
    EXPECT_EQ(std::get<Decline>(*m).code, code);
  }
}

}  // namespace control_test
}  // namespace kivo::test
