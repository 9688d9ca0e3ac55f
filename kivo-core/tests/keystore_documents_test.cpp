/*
 * Checks that the identity and session documents of the key store survive encoding to CBOR and
 * reading back, and that damaged input is refused. Two kinds of input feed the reader: structs
 * built by bare_doc and full_doc that go through the real encoder, and maps written by hand with
 * cbor::Writer, which can hold things the encoder would not produce. The hand-written helpers
 * nest: identity_map writes the header, then a callback adds pairs, often through required_entries
 * and keys_entry. A last test covers the copy from a recovery document to PendingRecovery.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/keystore/documents.hpp"
#include "kivo-proto/codec/cbor_writer.hpp"
#include "kivo-proto/tests/hex.hpp"

namespace kivo {
namespace keystore_documents_test {

using test::hex;

// Sets only the required parts, with fixed bytes, and leaves username, cert, pending and recovery
// absent.
IdentityDoc bare_doc() {
  IdentityDoc d;
  d.device_key.bytes.fill(0x04);
  d.keys.transport = SecretBytes(std::vector<std::uint8_t>(32, 0x11));
  d.keys.hold = SecretBytes(std::vector<std::uint8_t>(32, 0x22));
  return d;
}

// Fills the optional parts too. Keys are generated anew on each call, so two calls give different
// documents; a test must keep one result and compare against that.
IdentityDoc full_doc() {
  IdentityDoc d = bare_doc();
  auto signer = *SoftwareDeviceSigner::generate();
  auto t = *TransportSecret::generate();
  auto h = *HoldSecret::generate();
  d.device_key = signer.device_key();
  d.keys = KeysDoc::from_secrets(t, h);
  d.username = *Username::parse("anna");
  d.cert = LocalIdentity::certify(signer, t, h, 1, 1767225600)->cert();
  d.pending = PendingDoc{d.keys, LocalIdentity::certify(signer, t, h, 2, 1767225601)->cert()};
  d.recovery = RecoveryDoc{RecoveryId{}, RecoveryToken{}, *Username::parse("anna"), -1};
  return d;
}

// Writes an identity map by hand, one entry per call of `entries`.
std::vector<std::uint8_t> identity_map(std::size_t n, const std::function<void(cbor::Writer&)>& entries) {
  cbor::Bytes out;
  cbor::Writer w(out);
  // The pair count goes out before the pairs, so n must equal the number of pairs the callback
  // writes. required_entries accounts for 3, so a test adding one more pair passes 4.
  w.map(n);
  entries(w);
  return out;
}

// Writes one pair of the outer map, whose value is itself a map of two. A transport_len other than
// 32 gives a key of the wrong length inside otherwise well-formed CBOR.
void keys_entry(cbor::Writer& w, std::size_t transport_len = 32) {
  w.text("keys");
  w.map(2);
  w.text("transport");
  w.bytes(std::vector<std::uint8_t>(transport_len, 1));
  w.text("hold");
  w.bytes(std::vector<std::uint8_t>(32, 2));
}

void required_entries(cbor::Writer& w, std::uint64_t version = 1) {
  w.text("version");
  w.unsigned_int(version);
  w.text("device_key");
  w.bytes(std::vector<std::uint8_t>(65, 4));
  keys_entry(w);
}

TEST(IdentityDoc, AbsentPartsAreWrittenAsNullsInOrder) {
  const IdentityDoc d = bare_doc();
  const SecretBytes enc = encode_identity_doc(d);
  const std::vector<std::uint8_t> bytes(enc.span().begin(), enc.span().end());
  const std::string h = hex(bytes);
  // a7, "version" 1, "device_key" ..., then the four optional keys, each with null.
  EXPECT_EQ(h.substr(0, 20), "a76776657273696f6e01");
  // The last 70 hex digits are 35 bytes: four text keys, each followed by f6, the CBOR null. For
  // example, 64 63657274 f6 is a 4-byte text "cert" and its null.
  EXPECT_EQ(h.substr(h.size() - 70),
            "68757365726e616d65f66463657274f66770656e64696e67f668726563"
            "6f76657279f6");
  auto back = read_identity_doc(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(IdentityDoc, FullDocumentRoundTripsToTheSameBytes) {
  const IdentityDoc d = full_doc();
  const SecretBytes a = encode_identity_doc(d);
  // Encoding has to be deterministic: the same value gives equal bytes on a second run.
  EXPECT_EQ(a, encode_identity_doc(d));
  auto back = read_identity_doc(a.span());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->recovery->expires_at, -1);  // written as a negative integer
}

TEST(IdentityDoc, ReaderIgnoresVersionAndUnknownKeys) {
  auto plain = read_identity_doc(identity_map(3, [](cbor::Writer& w) { required_entries(w); }));
  ASSERT_TRUE(plain);
  auto other = read_identity_doc(identity_map(4, [](cbor::Writer& w) {
    // The unknown pair comes first and has a nested value, so the reader must skip that whole
    // value correctly to reach the required pairs behind it.
    w.text("note");
    w.map(1);
    w.text("x");
    w.array(0);
    required_entries(w, 2);
  }));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->version, 2);
  // The version takes part in equality, so it is levelled before the remaining fields are
  // compared.
  other->version = 1;
  EXPECT_EQ(*other, *plain);
}

// Pair counts match what is written in the map cases, so a refusal comes from the named damage and
// not from a wrong header. The repeated key carries the same value both times and must still be
// refused.
TEST(IdentityDoc, DamagedDocumentsDoNotRead) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"no keys", identity_map(2,
                               [](cbor::Writer& w) {
                                 w.text("version");
                                 w.unsigned_int(1);
                                 w.text("device_key");
                                 w.bytes(std::vector<std::uint8_t>(65, 4));
                               })},
      {"upper-case username", identity_map(4,
                                           [](cbor::Writer& w) {
                                             required_entries(w);
                                             w.text("username");
                                             w.text("Anna");
                                           })},
      {"15-byte recovery id", identity_map(4,
                                           [](cbor::Writer& w) {
                                             required_entries(w);
                                             w.text("recovery");
                                             w.map(4);
                                             w.text("recovery_id");
                                             w.bytes(std::vector<std::uint8_t>(15));
                                             w.text("token");
                                             w.bytes(std::vector<std::uint8_t>(32));
                                             w.text("username");
                                             w.text("anna");
                                             w.text("expires_at");
                                             w.signed_int(1);
                                           })},
      {"repeated key", identity_map(4,
                                    [](cbor::Writer& w) {
                                      required_entries(w);
                                      w.text("version");
                                      w.unsigned_int(1);
                                    })},
      {"not cbor", test::bytes_of("\xff\xff")},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_identity_doc(c.bytes)) << c.name;
}

// Reading accepts a 31-byte transport key; the length error appears only when transport_secret()
// is called. The hold key in the same document can still be taken out.
TEST(KeysDoc, SecretLengthsAreCheckedWhenTakenOut) {
  auto doc = read_identity_doc(identity_map(3, [](cbor::Writer& w) {
    w.text("version");
    w.unsigned_int(1);
    w.text("device_key");
    w.bytes(std::vector<std::uint8_t>(65, 4));
    keys_entry(w, 31);
  }));
  ASSERT_TRUE(doc);
  auto t = doc->keys.transport_secret();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), KeyStoreError::damaged("transport key"));
  EXPECT_EQ(t.error().text(), "key store item transport key is damaged");
  EXPECT_TRUE(doc->keys.hold_secret());
}

TEST(SessionDoc, RoundTripsAndRefusesDamage) {
  Session s;
  s.token.bytes.fill(7);
  s.expires_at = -1;
  const SecretBytes enc = encode_session_doc(s);
  // 0xa2 is the CBOR header for a map of two pairs, here token and expires_at.
  EXPECT_EQ(enc.span()[0], 0xa2);
  EXPECT_EQ(*read_session_doc(enc.span()), s);
  EXPECT_EQ(s.debug(), "Session(SessionToken(<redacted>), expires -1)");

  auto session_map = [](std::size_t token_len, bool with_expiry) {
    cbor::Bytes out;
    cbor::Writer w(out);
    // The count follows with_expiry, so the map stays well-formed when the expiry is left out.
    w.map(with_expiry ? 2 : 1);
    w.text("token");
    w.bytes(std::vector<std::uint8_t>(token_len));
    if (with_expiry) {
      w.text("expires_at");
      w.unsigned_int(5);
    }
    return out;
  };
  // This readable case shows the helper's output is acceptable, so the next two fail because of
  // the short token and the absent expiry.
  EXPECT_TRUE(read_session_doc(session_map(32, true)));
  EXPECT_FALSE(read_session_doc(session_map(31, true)));
  EXPECT_FALSE(read_session_doc(session_map(32, false)));
}

TEST(PendingRecovery, CopiesTheFourValues) {
  RecoveryDoc r{RecoveryId{}, RecoveryToken{}, *Username::parse("bob"), 99};
  // The marked bytes make a field left at its default compare unequal.
  r.recovery_id.bytes[0] = 1;
  r.token.bytes[0] = 2;
  const PendingRecovery p = PendingRecovery::from(r);
  EXPECT_EQ(p.recovery_id, r.recovery_id);
  EXPECT_EQ(p.token, r.token);
  EXPECT_EQ(p.username, r.username);
  EXPECT_EQ(p.expires_at, 99);
}

}  // namespace keystore_documents_test
}  // namespace kivo
