// Sealing a held header to the receiving device, the signed envelope around it, and the
// receiver's check and opening of it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/hold/crypto/hpke.hpp"
#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "hold_fixtures.hpp"
#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/debug.hpp"
#include "kivo-proto/hold/layout.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "testing/test_device.hpp"

namespace kivo::hold {

// A header as an older or damaged sender might write it: without `manifest`, or without
// `note` and `album`.
struct HeaderWithoutManifest {
  // Stays at the version the reader accepts, so that a refusal of this record can only come from
  // the missing manifest.
  std::uint16_t version = 1;
  TransferId transfer_id;
  std::uint32_t file_index = 0;
  std::uint32_t file_count = 1;
  peer::FileEntry file;
  std::optional<peer::Note> note;
  std::optional<AlbumId> album;
  std::int64_t sent_at = 0;
};

// The keys are spelled as the reader looks them up. A misspelt one would count as a second missing
// field and blur what the test shows.
constexpr auto describe_record(std::type_identity<HeaderWithoutManifest>) {
  using H = HeaderWithoutManifest;
  return codec::record("HeaderWithoutManifest", codec::field("version", &H::version),
                       codec::field("transfer_id", &H::transfer_id), codec::field("file_index", &H::file_index),
                       codec::field("file_count", &H::file_count), codec::field("file", &H::file),
                       codec::field("note", &H::note), codec::field("album", &H::album),
                       codec::field("sent_at", &H::sent_at));
}

// Leaves out two optional fields, so unlike the record above it must still decode as a HeldHeader,
// with both of them empty.
struct HeaderWithoutNote {
  std::uint16_t version = 1;
  TransferId transfer_id;
  std::uint32_t file_index = 0;
  std::uint32_t file_count = 1;
  peer::FileEntry file;
  std::int64_t sent_at = 0;
  ByteBuf manifest;
};

constexpr auto describe_record(std::type_identity<HeaderWithoutNote>) {
  using H = HeaderWithoutNote;
  return codec::record("HeaderWithoutNote", codec::field("version", &H::version),
                       codec::field("transfer_id", &H::transfer_id), codec::field("file_index", &H::file_index),
                       codec::field("file_count", &H::file_count), codec::field("file", &H::file),
                       codec::field("sent_at", &H::sent_at), codec::field("manifest", &H::manifest));
}

// An envelope with one more key than the reader knows, to fill it to an exact length.
struct PaddedEnvelope {
  // Built by position from a decoded envelope in the size-limit test, so the order of these
  // members has to match that initializer list.
  std::uint16_t version = 1;
  ByteBuf enc;
  ByteBuf sealed;
  TransportKey sender_transport_key;
  Ed25519Signature signature;
  ByteBuf pad;
};

// The first five keys are those of the real envelope. `pad` is the one its reader has to skip.
constexpr auto describe_record(std::type_identity<PaddedEnvelope>) {
  using E = PaddedEnvelope;
  return codec::record("PaddedEnvelope", codec::field("version", &E::version), codec::field("enc", &E::enc),
                       codec::field("sealed", &E::sealed),
                       codec::field("sender_transport_key", &E::sender_transport_key),
                       codec::field("signature", &E::signature), codec::field("pad", &E::pad));
}

namespace header_seal_test {

using testing::TestDevice;
using Bytes = std::vector<std::uint8_t>;

// The tests compare the wording and not just the code, so changing an error's text breaks them.
std::string text_of(HoldCryptoError e) { return std::string(to_text(e)); }

// Borrows the array inside `s`, so the span is valid only while `s` lives.
std::span<const std::uint8_t, kEncSize> enc_of(const SealedHeader& s) { return s.enc; }

// A header whose CBOR is exactly `size` bytes (the manifest takes up the rest).
HeldHeader header_with_cbor_size(std::size_t size) {
  // One leaf gives sample_header no manifest, so `base` below already counts the 1-byte head of an
  // empty byte string.
  auto h = test::sample_header(1);
  const std::size_t base = codec::encode_cbor(h).size();  // with an empty manifest: a 1-byte head
  // The head of a CBOR byte string takes 1, 2, 3 or 5 bytes depending on its length, so the right
  // m is size - base less 0, 1, 2 or 4. The range covers all of these. The subtraction is
  // unsigned: `size` has to be at least base + 8.
  for (std::size_t m = size - base - 8; m <= size - base + 1; ++m) {
    h.manifest.data.assign(m, 0x5a);
    if (codec::encode_cbor(h).size() == size) return h;
  }
  ADD_FAILURE() << "no manifest length gives a CBOR of " << size << " bytes";
  return h;
}

// Device A sends to device B; C is a third device.
class HeaderSeal : public ::testing::Test {
 protected:
  TestDevice a = TestDevice::make(1);
  TestDevice b = TestDevice::make(2);
  TestDevice c = TestDevice::make(3);
  HoldId hold = [] {
    HoldId h;
    h.bytes.fill(0x33);
    return h;
  }();
  HeldHeader header = test::sample_header();

  SealedHeader seal(const HeldHeader& h) {
    auto s = seal_header(h, hold, a.device_key(), b.device_key(), b.cert().hold_key);
    EXPECT_TRUE(s) << (s ? "" : text_of(s.error()));
    return std::move(*s);
  }
  // The signer is separate from the sealing device, so a test can have C sign what A sealed. The
  // receiver named in the signature is B in either case.
  Bytes sign(const SealedHeader& s, const TestDevice& signer) {
    auto env = sign_envelope(signer.transport_secret(), hold, b.device_key(), enc_of(s), s.sealed);
    EXPECT_TRUE(env);
    return std::move(*env);
  }
  Bytes envelope(const HeldHeader& h) { return sign(seal(h), a); }

  // Sealed from plaintext given whole (padding and all), as a faulty sender would.
  Bytes envelope_of_plaintext(Bytes plain) {
    // Only a handy source of random bytes for the ephemeral key; this id is not the hold the
    // envelope belongs to.
    const auto ikm = HoldId::random().value();
    auto eph = hpke::derive_key_pair(ikm.bytes);
    auto encap = hpke::encap(*eph, b.cert().hold_key.bytes);
    // The info has to name the same hold, sender and receiver, in the same order, as open_header
    // will use. Otherwise the header would fail to open before its faulty plaintext was ever
    // looked at.
    auto ctx = hpke::key_schedule(encap->shared_secret.span(), hpke_info(hold, a.device_key(), b.device_key()));
    // Makes room for the tag first, because growing the vector may move it and would leave the
    // spans taken below dangling.
    plain.resize(plain.size() + 16);
    const std::span<std::uint8_t> body(plain.data(), plain.size() - 16);
    EXPECT_TRUE(ctx->seal(kivo::test::bytes_of(kHeaderAad), body,
                          std::span<std::uint8_t, 16>(plain.data() + body.size(), 16)));
    // By now `plain` holds the ciphertext followed by its tag. The signature is genuine, so the
    // receiver gets past verify_envelope and judges the content.
    auto env = sign_envelope(a.transport_secret(), hold, b.device_key(), encap->enc, std::move(plain));
    return std::move(*env);
  }
  template <class H>
  Bytes envelope_of_record(const H& h) {
    // Pads the record in the normal way, so the only thing wrong with the plaintext is the record
    // itself.
    return envelope_of_plaintext(*pad_header(codec::encode_cbor(h)));
  }

  // B's verify and open with A's pinned certificate: the error's text, or "" when it opened.
  std::string outcome(const Bytes& bytes, std::optional<OpenedHeader>* opened = nullptr,
                      const DeviceKey* open_sender = nullptr, const DeviceKey* open_own = nullptr) {
    // The signature is checked with the true keys whatever the last two arguments say. Those
    // replace only the keys given to open_header, so a swapped key shows up as a failure to open
    // and not as a bad signature.
    auto env = verify_envelope(bytes, hold, b.device_key(), a.cert());
    if (!env) return text_of(env.error());
    auto o = open_header(*env, b.hold_secret(), hold, open_sender ? *open_sender : a.device_key(),
                         open_own ? *open_own : b.device_key());
    if (!o) return text_of(o.error());
    if (opened) opened->emplace(std::move(*o));
    return "";
  }

  // Changes the envelope but keeps its old signature. A change of shape is thus reported as
  // malformed, while a change to well-formed signed content is reported as a bad signature.
  static Bytes reencode(const Bytes& bytes, const std::function<void(HeldHeaderEnvelope&)>& change) {
    auto env = codec::decode_cbor<HeldHeaderEnvelope>(bytes);
    EXPECT_TRUE(env);
    change(*env);
    return codec::encode_cbor(*env);
  }
};

TEST_F(HeaderSeal, ReceiverOpensWhatTheSenderSealedWithTheSameKey) {
  const auto sealed = seal(header);
  const auto bytes = sign(sealed, a);
  std::optional<OpenedHeader> opened;
  ASSERT_EQ(outcome(bytes, &opened), "");
  EXPECT_EQ(opened->header, header);
  // The content key is not in the header passed in: sealing yields it, and the receiver has to
  // arrive at the same one from the envelope.
  EXPECT_EQ(opened->key, sealed.key);

  // A second sealing draws a fresh ephemeral key: everything differs, and it opens too.
  const auto again = seal(header);
  EXPECT_NE(again.enc, sealed.enc);
  EXPECT_NE(again.sealed, sealed.sealed);
  EXPECT_FALSE(again.key == sealed.key);
  std::optional<OpenedHeader> opened_again;
  ASSERT_EQ(outcome(sign(again, a), &opened_again), "");
  EXPECT_EQ(opened_again->header, header);
  EXPECT_EQ(opened_again->key, again.key);
}

// Only `enc` can be compared with the RFC, since the info and plaintext here are our own. It
// matches only if the first 32 bytes seal_header draws are the ephemeral key material; drawing
// anything else before them would break this test.
TEST_F(HeaderSeal, ReplayedRfcEphemeralGivesTheRfcEncAndOpensWithTheRfcKey) {
  // RFC 9180 A.2.1's ikmE through the random source, sealed to its pkRm and opened with skRm.
  const auto ikm_e = kivo::test::unhex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b");
  const auto pk_r = HoldKey::from_span(kivo::test::unhex("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a"));
  const auto sk_r = HoldSecret::from_bytes(kivo::test::unhex("8057e45d9b07b6bd78cdc931b18be2d6f2edcef4624d66955a380dc772046638"));
  test::ReplayRandom replay(ikm_e);
  auto sealed = seal_header(header, hold, a.device_key(), b.device_key(), *pk_r, replay);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(kivo::test::hex(Bytes(sealed->enc.begin(), sealed->enc.end())),
            "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  // The outcome() helper does not fit here: it opens with B's hold secret, but this header was
  // sealed to the RFC's recipient key.
  auto env = verify_envelope(sign(*sealed, a), hold, b.device_key(), a.cert());
  ASSERT_TRUE(env);
  auto opened = open_header(*env, *sk_r, hold, a.device_key(), b.device_key());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header, header);
  EXPECT_EQ(opened->key, sealed->key);
}

TEST_F(HeaderSeal, RefusalsGiveTheirTexts) {
  const auto good = envelope(header);
  const std::string malformed = "malformed held-file envelope";
  const std::string bad_signature = "the held-file signature does not verify";
  const std::string does_not_open = "the held header does not open";
  const std::string bad_header = "malformed held header";

  // A valid signature by C, so the refusal has to come from comparing the signer with the pinned
  // certificate.
  const auto by_c = sign(seal(header), c);
  auto padded = *pad_header(codec::encode_cbor(header));
  // The sample header's CBOR falls well short of a block, so the last byte is padding, which has
  // to be zero.
  padded.back() = 1;
  auto v2 = header;
  // Sealing lets this version through; it is the receiver that refuses it, after decryption.
  v2.version = 2;
  HeaderWithoutManifest no_manifest;
  no_manifest.file = header.file;

  struct Case {
    std::string name;
    Bytes bytes;
    std::string want;
  };
  // The expected text tells which check answered. Wrong lengths or versions in the envelope are
  // malformed, even though their signature no longer fits either. Sizes 4096 and 8192 are whole
  // blocks with no room for the tag, and 16 is a tag with no block. Header faults are reported
  // only once the signature has verified and the header has opened.
  const std::vector<Case> cases = {
      {"one flipped bit of sealed", reencode(good, [](auto& e) { e.sealed.data[100] ^= 0x01; }), bad_signature},
      {"signed by a key other than the pinned one", by_c, bad_signature},
      {"naming the pinned key, signed by another",
       reencode(by_c, [&](auto& e) { e.sender_transport_key = a.transport_key(); }), bad_signature},
      {"enc of 31 bytes", reencode(good, [](auto& e) { e.enc.data.resize(31); }), malformed},
      {"enc of 33 bytes", reencode(good, [](auto& e) { e.enc.data.push_back(0); }), malformed},
      {"sealed of 16 bytes", reencode(good, [](auto& e) { e.sealed.data.resize(16); }), malformed},
      {"sealed of 4096 bytes", reencode(good, [](auto& e) { e.sealed.data.resize(4096); }), malformed},
      {"sealed of 8192 bytes", reencode(good, [](auto& e) { e.sealed.data.resize(8192); }), malformed},
      {"envelope version 2", reencode(good, [](auto& e) { e.version = 2; }), malformed},
      {"not an envelope", kivo::test::bytes_of("\xa1\x61x\x01"), malformed},
      {"header version 2", envelope(v2), bad_header},
      {"non-zero padding", envelope_of_plaintext(padded), bad_header},
      {"no manifest", envelope_of_record(no_manifest), bad_header},
  };
  for (const auto& one : cases) EXPECT_EQ(outcome(one.bytes), one.want) << one.name;

  // The right envelope opened with the sender and receiver swapped in the info.
  const auto sender = a.device_key();
  const auto receiver = b.device_key();
  // The signature passes with the true keys. The swapped names then give another info, hence other
  // HPKE keys, and the tag does not verify.
  EXPECT_EQ(outcome(good, nullptr, &receiver, &sender), does_not_open);
  // The right envelope checked by another receiver: bound to B through the signature.
  EXPECT_EQ(text_of(verify_envelope(good, hold, c.device_key(), a.cert()).error()), bad_signature);
  // ... and for another hold.
  HoldId other = hold;
  // One flipped bit is enough to make it another hold, and the signature covers the hold.
  other.bytes[0] ^= 1;
  EXPECT_EQ(text_of(verify_envelope(good, other, b.device_key(), a.cert()).error()), bad_signature);
  // Opened with another device's hold secret.
  auto env = verify_envelope(good, hold, b.device_key(), a.cert());
  ASSERT_TRUE(env);
  // The signature is good, but C's secret yields a different shared secret, so the failure comes
  // from decryption.
  EXPECT_EQ(text_of(open_header(*env, c.hold_secret(), hold, sender, receiver).error()), does_not_open);
}

TEST_F(HeaderSeal, HeaderWithoutNoteAndAlbumOpensWithBothAbsent) {
  // The fields not set here keep their defaults, among them version 1, which the reader requires.
  HeaderWithoutNote h;
  h.transfer_id = header.transfer_id;
  h.file = header.file;
  h.sent_at = 7;
  h.manifest = header.manifest;
  std::optional<OpenedHeader> opened;
  ASSERT_EQ(outcome(envelope_of_record(h), &opened), "");
  EXPECT_FALSE(opened->header.note);
  EXPECT_FALSE(opened->header.album);
  EXPECT_EQ(opened->header.manifest, header.manifest);
}

TEST_F(HeaderSeal, SizesFollowTheBlocks) {
  // The plaintext carries 4 bytes besides the CBOR and is padded to blocks of 4096; the tag adds
  // 16. So 4092 + 4 = 4096 gives 4112, while 4093 + 4 = 4097 rounds up to 8192 and gives 8208.
  EXPECT_EQ(sealed_len(header_with_cbor_size(4092)).value(), 4112u);
  EXPECT_EQ(sealed_len(header_with_cbor_size(4093)).value(), 8208u);
  const auto one_block = seal(header_with_cbor_size(4092));
  EXPECT_EQ(one_block.sealed.size(), 4112u);
  EXPECT_EQ(seal(header_with_cbor_size(4093)).sealed.size(), 8208u);

  // The envelope adds 189 bytes to 4112, with a 3-byte head for `sealed`.
  EXPECT_EQ(envelope_len(4112).value(), 4301u);
  EXPECT_EQ(sign(one_block, a).size(), 4301u);
  // From 65536 bytes on that head takes 5 bytes, so the envelope adds 191: 8384528 + 191 =
  // 8384719. One more block would pass 8 MiB.
  EXPECT_EQ(envelope_len(kMaxSealedSize).value(), 8384719u);
  EXPECT_EQ(text_of(envelope_len(kMaxSealedSize + kPadBlock).error()), "the held header is too large");
}

TEST_F(HeaderSeal, LargestHeaderSealsAndEnvelopeLimitIsExact) {
  // Fills the last block to the byte: 2047 blocks of 4096 are 8384512, and the tag makes that
  // 8384528, the largest sealed size.
  const auto largest = header_with_cbor_size(kMaxSealedSize - kSealTagSize - 4);
  const auto sealed = seal(largest);
  ASSERT_EQ(sealed.sealed.size(), kMaxSealedSize);
  const auto bytes = sign(sealed, a);
  ASSERT_EQ(bytes.size(), 8384719u);
  std::optional<OpenedHeader> opened;
  ASSERT_EQ(outcome(bytes, &opened), "");
  EXPECT_EQ(opened->header, largest);

  // Filled to exactly 8 MiB with a key the reader skips, the envelope is decoded and
  // checked; one byte more and it is refused unread.
  auto env = codec::decode_cbor<HeldHeaderEnvelope>(bytes).value();
  // The signature is copied unchanged and still verifies, because `pad` is not among the values it
  // was made over.
  PaddedEnvelope p{env.version, env.enc, env.sealed, env.sender_transport_key, env.signature, {}};
  const std::size_t without = codec::encode_cbor(p).size();  // an empty pad: 1-byte head
  // With the numbers of this test, `without` is 8384719 + 5 = 8384724, which leaves a pad of 3882
  // bytes. That lies between 256 and 65535, the range of a 3-byte head.
  p.pad.data.assign(kMaxEnvelopeSize - without - 2, 0);        // the head grows to 3 bytes
  auto full = codec::encode_cbor(p);
  ASSERT_EQ(full.size(), kMaxEnvelopeSize);
  EXPECT_EQ(outcome(full), "");
  p.pad.data.push_back(0);
  EXPECT_EQ(outcome(codec::encode_cbor(p)), "malformed held-file envelope");
}

TEST_F(HeaderSeal, FailingRandomSourceGivesNoResult) {
  test::FailingRandom none;
  auto sealed = seal_header(header, hold, a.device_key(), b.device_key(), b.cert().hold_key, none);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(text_of(sealed.error()), "no randomness available");
  // One draw only: seal_header gives up at the first failure and does not ask again.
  EXPECT_EQ(none.draws, 1);
  // It comes before a hold key that cannot be sealed to.
  EXPECT_EQ(seal_header(header, hold, a.device_key(), b.device_key(), HoldKey{}, none).error(),
            HoldCryptoError::NoRandomness);
  // With randomness, that key is refused for what it is.
  EXPECT_EQ(text_of(seal_header(header, hold, a.device_key(), b.device_key(), HoldKey{}).error()),
            "the receiver's hold key is invalid");

  const auto key = seal(header).key;
  // The failing source leaves zeros in the buffer, so going on would wrap the key under an
  // all-zero nonce. The call has to stop instead.
  auto wrapped = wrap_content_key(a.transport_secret(), header.transfer_id, 1, hold, key, none);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(text_of(wrapped.error()), "no randomness available");
}

TEST_F(HeaderSeal, DebugFormsShowNoKeyBytes) {
  const auto sealed = seal(header);
  // The sample header fits in one block: 4096 bytes and the 16-byte tag.
  EXPECT_EQ(sealed.debug(), "SealedHeader(4112 bytes)");
  EXPECT_EQ(fmt::format("{}", sealed.key), "ContentKey(<redacted>)");
  EXPECT_EQ(fmt::format("{}", LeafCipher(sealed.key)), "LeafCipher(<redacted>)");
}

}  // namespace header_seal_test
}  // namespace kivo::hold
