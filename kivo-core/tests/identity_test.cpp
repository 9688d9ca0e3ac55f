/*
 * Tests the device's key material and the certificates that bind it together. Transport and hold
 * secrets are compared with published vectors, the software signer is taken through its PKCS#8
 * form and a memory store, and LocalIdentity joins a transport secret with a certificate signed by
 * the device key. The certificate tests build a good one with LocalIdentity::certify and then
 * change a single part, so that a refusal has one known cause. Signing goes through awaitables,
 * which run_awaitable drives to their end.
 */
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/identity/secrets.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/keystore/device_key.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/signers.hpp"
#include "kivo-proto/verify.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo {
namespace identity_test {

using test::hex;
using test::TestDeviceKey;
using test::unhex;
using testing::run_awaitable;

// Copies the bytes into a vector, because std::span has no operator== that EXPECT_EQ could use.
std::vector<std::uint8_t> v(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The PKCS#8 document of a fresh key of another kind.
std::vector<std::uint8_t> pkcs8_of(const char* type, const char* param) {
  // EVP_PKEY_Q_keygen is variadic: for "EC" it reads one more argument, the curve name, while
  // "ED25519" takes none. A null param therefore selects the call without it.
  EVP_PKEY* key = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  // With data null on entry, the encoder allocates the buffer itself. It belongs to this function,
  // which copies it into out and then frees it with OPENSSL_free.
  EXPECT_EQ(OSSL_ENCODER_to_data(enc, &data, &len), 1);
  std::vector<std::uint8_t> out(data, data + len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(enc);
  EVP_PKEY_free(key);
  return out;
}

// ---- transport and hold secrets ----

TEST(HoldSecret, PublicKeysOfTheRfc7748Vectors) {
  // RFC 7748, section 6.1: Alice's and Bob's private and public keys.
  struct Case {
    const char* secret;
    const char* pub;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    // Only the secret is given; the public key is derived from it, so a match with the vector
    // checks the derivation and the byte order.
    auto s = HoldSecret::from_bytes(unhex(c.secret));
    ASSERT_TRUE(s);
    EXPECT_EQ(hex(v(s->public_key().span())), c.pub);
  }
}

TEST(TransportSecret, PublicKeysAndSignaturesOfTheRfc8032Vectors) {
  // RFC 8032, section 7.1, TEST 1 (empty message) and TEST 2 (one byte, 0x72).
  struct Case {
    const char* seed;
    const char* pub;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
       "be24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
       "2aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto s = TransportSecret::from_bytes(unhex(c.seed));
    ASSERT_TRUE(s);
    auto pub = s->public_key();
    ASSERT_TRUE(pub);
    EXPECT_EQ(hex(v(pub->span())), c.pub);
    // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
    // vector and not just verified.
    auto sig = s->sign(unhex(c.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex(v(sig->span())), c.signature);
    EXPECT_TRUE(verify_transport_signature(*pub, unhex(c.message), *sig));
  }
}

TEST(TransportSecret, SecretsAreFreshExactAndNeverPrinted) {
  auto t1 = TransportSecret::generate();
  auto t2 = TransportSecret::generate();
  ASSERT_TRUE(t1 && t2);
  // Two generated secrets must differ, which a generator with a constant result would fail.
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(t1->debug(), "TransportSecret(<redacted>)");
  EXPECT_EQ(HoldSecret::generate()->debug(), "HoldSecret(<redacted>)");
  // The length must be exactly 32 bytes: 31 is one too few, and 33 below is one too many. Neither
  // is padded or cut to fit.
  EXPECT_FALSE(TransportSecret::from_bytes(std::vector<std::uint8_t>(31)));
  EXPECT_FALSE(HoldSecret::from_bytes(std::vector<std::uint8_t>(33)));
}

// ---- software device signer ----

TEST(SoftwareDeviceSigner, LoadOrCreateMakesTheKeyOnceAndLoadsItAfterwards) {
  MemorySecretStore store;
  auto first = load_or_create_device_signer(store);
  ASSERT_TRUE(first);
  // The name is part of the stored format: under another name, an existing key would not be found
  // and a new one would be made.
  EXPECT_EQ(store.names(), std::vector<std::string>{"device-key"});
  // 0x04 is the prefix of an uncompressed elliptic curve point, the form in which the device key
  // is held.
  EXPECT_EQ(first->device_key().bytes[0], 0x04);
  // The store now has the item, so this call must load it. A second generated key would differ in
  // both comparisons below.
  auto again = load_or_create_device_signer(store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_key(), first->device_key());
  EXPECT_EQ(again->pkcs8(), first->pkcs8());
}

TEST(SoftwareDeviceSigner, OnlyAWholeP256Pkcs8DocumentIsAKey) {
  auto good = SoftwareDeviceSigner::generate();
  ASSERT_TRUE(good);
  const auto doc = v(good->pkcs8().span());
  // The near misses come from a valid document: one byte more and one byte less. The longer one
  // still begins with a complete key, so a parser that stops at the end of the DER structure
  // without looking at what follows would accept it.
  auto trailing = doc;
  trailing.push_back(0);
  auto cut = doc;
  cut.pop_back();
  struct Case {
    const char* name;
    // The last two cases are well-formed PKCS#8, but for another curve and another algorithm;
    // parsing alone is not enough to accept them.
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not der", test::bytes_of("not a key")},
      {"cut short", cut},
      {"trailing byte", trailing},
      {"P-384", pkcs8_of("EC", "P-384")},
      {"Ed25519", pkcs8_of("ED25519", nullptr)},
  };
  for (const auto& c : cases) {
    auto s = SoftwareDeviceSigner::from_pkcs8(c.bytes);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), "invalid key material") << c.name;
  }
  // The unchanged document must load, which shows that the refusals above come from the changes
  // and not from the way the bytes are passed.
  auto back = SoftwareDeviceSigner::from_pkcs8(doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_key(), good->device_key());
}

TEST(SoftwareDeviceSigner, DamagedItemIsReportedAndLeftInPlace) {
  MemorySecretStore store;
  // Puts the damaged bytes under the name that load_or_create_device_signer looks up, so the item
  // exists but holds no key.
  ASSERT_TRUE(store.write("device-key", test::bytes_of("garbage")));
  auto s = load_or_create_device_signer(store);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, KeyStoreError::Kind::IdentityFailure);
  EXPECT_EQ(s.error().text(), "invalid key material");
  // Damaged is not the same as absent: a new key written here would replace the item and give the
  // device another identity.
  EXPECT_EQ(v((*store.read("device-key"))->span()), test::bytes_of("garbage"));
}

TEST(SoftwareDeviceSigner, SignsEachMessageInOrder) {
  auto signer = SoftwareDeviceSigner::generate();
  ASSERT_TRUE(signer);
  // No messages is a valid request and gives an empty list, not an error.
  EXPECT_TRUE(run_awaitable(signer->sign(SignPurpose::Register, {}))->empty());

  // The third message is empty and still gets a signature of its own, so the results line up with
  // the messages by index.
  const SignMessages messages = {test::bytes_of("first"), test::bytes_of("second"), {}};
  auto sigs = run_awaitable(signer->sign(SignPurpose::RotateKeys, messages));
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(verify_device_signature(signer->device_key(), messages[i], (*sigs)[i])) << i;
  }
  // The second signature against the first message must fail; otherwise the loop above could not
  // tell a wrong order from the right one.
  EXPECT_FALSE(verify_device_signature(signer->device_key(), messages[0], (*sigs)[1]));
}

TEST(SoftwareDeviceSigner, DebugFormsShowOnlyTheKeyPrefix) {
  auto signer = SoftwareDeviceSigner::generate();
  ASSERT_TRUE(signer);
  const std::string key = signer->device_key().debug();
  EXPECT_EQ(signer->debug(), "SoftwareDeviceSigner(" + key + ")");
  // Called through the base type, the same object names itself DeviceSigner, so the text depends
  // on the type of the reference.
  const DeviceSigner& iface = *signer;
  EXPECT_EQ(iface.debug(), "DeviceSigner(" + key + ")");
}

// ---- local identity and certificates ----

struct Keys {
  // A fresh set of independent keys for each test. The device key signs certificates, which then
  // name the public halves of the other two.
  SoftwareDeviceSigner signer = *SoftwareDeviceSigner::generate();
  TransportSecret transport = *TransportSecret::generate();
  HoldSecret hold = *HoldSecret::generate();
};

TEST(LocalIdentity, CertifyBuildsAVersionOneCertificateOverTheKeys) {
  Keys k;
  // The generation and the time are passed through as given; -5 shows that a time before the epoch
  // is kept and covered by the signature.
  auto id = LocalIdentity::certify(k.signer, k.transport, k.hold, 3, -5);
  ASSERT_TRUE(id);
  const DeviceCert& c = id->cert();
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.device_key, k.signer.device_key());
  EXPECT_EQ(c.transport_key, *k.transport.public_key());
  EXPECT_EQ(c.hold_key, k.hold.public_key());
  EXPECT_EQ(c.generation, 3u);
  EXPECT_EQ(c.issued_at, -5);
  EXPECT_TRUE(c.verify_self_signature());
  EXPECT_EQ(id->transport(), k.transport);
}

TEST(LocalIdentity, FromPartsNeedsAVerifiedCertificateForItsTransportKey) {
  Keys k;
  const DeviceCert good = LocalIdentity::certify(k.signer, k.transport, k.hold, 1, 100)->cert();
  EXPECT_TRUE(LocalIdentity::from_parts(k.transport, good));

  DeviceCert altered = good;
  auto der = v(altered.signature.bytes());
  // Flips one bit in the last byte of the DER form, which belongs to the second integer. The
  // encoding stays valid, so from_der accepts it and only the verification can fail.
  der.back() ^= 1;
  altered.signature = *EcdsaSignature::from_der(der);
  // This one is correctly signed by the same device key but names another transport key. Both
  // certificates must give the same error.
  const DeviceCert other_transport =
      LocalIdentity::certify(k.signer, *TransportSecret::generate(), k.hold, 1, 100)->cert();
  for (const DeviceCert* c : {static_cast<const DeviceCert*>(&altered), &other_transport}) {
    auto id = LocalIdentity::from_parts(k.transport, *c);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "certificate does not match the transport key");
  }
}

TEST(LocalIdentity, UnsignedCertificateIsCompletedThroughAnySigner) {
  Keys k;
  auto unsigned_c = unsigned_cert(k.signer.device_key(), k.transport, k.hold, 1, 1767225600);
  ASSERT_TRUE(unsigned_c);
  // The placeholder is eight zero bytes, not an empty value, and it never verifies. The
  // certificate is of use only after with_signature.
  EXPECT_EQ(v(unsigned_c->signature.bytes()), std::vector<std::uint8_t>(8, 0));
  EXPECT_FALSE(unsigned_c->verify_self_signature());

  // As registration does: the certificate layout and a second message in one request.
  const auto layout = unsigned_c->signing_bytes();
  // Signatures come back in the order of the messages, so index 0 belongs to the certificate
  // layout and index 1 to the proof.
  auto sigs = run_awaitable(k.signer.sign(SignPurpose::Register, {v(layout), test::bytes_of("proof")}));
  ASSERT_TRUE(sigs && sigs->size() == 2);
  auto signed_c = with_signature(*unsigned_c, (*sigs)[0]);
  ASSERT_TRUE(signed_c);
  EXPECT_TRUE(LocalIdentity::from_parts(k.transport, *signed_c));

  // A signature by some other P-256 key is refused.
  const TestDeviceKey foreign;
  // The signature is valid for these bytes but under another key. with_signature checks it against
  // the device key named in the certificate, so a wrong answer from a signer is caught before the
  // certificate is used.
  auto refused = with_signature(*unsigned_c, foreign.sign(layout));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IdentityError::signer("the device key returned an invalid signature"));
  EXPECT_EQ(refused.error().text(), "device signer failed: the device key returned an invalid signature");
}

TEST(CheckPeerCert, ChecksInOrder) {
  Keys k;
  const DeviceCert cert = LocalIdentity::certify(k.signer, k.transport, k.hold, 5, 100)->cert();
  const DeviceKey pinned = cert.device_key;
  const TransportKey conn = cert.transport_key;
  DeviceKey other_device = pinned;
  other_device.bytes[10] ^= 1;
  TransportKey other_conn = conn;
  other_conn.bytes[0] ^= 1;
  // Generation 6 replaces the signed 5. The last case pairs this with a wrong device key, a wrong
  // connection key and a known generation of 9, so each check would fail; the answer BadSignature
  // shows that the signature comes first.
  DeviceCert forged = cert;
  forged.generation = 6;  // no longer what was signed

  using E = CertCheckError;
  struct Case {
    const char* name;
    const DeviceCert* cert;
    DeviceKey pinned;
    TransportKey conn;
    // The generation already known for the peer, if there is one. The certificate has generation
    // 5, so known values of 5 and 4 pass and 6 is refused as a step backwards.
    std::optional<std::uint32_t> known;
    // Empty when the check must pass.
    std::optional<E> error;
  } cases[] = {
      {"good, no known generation", &cert, pinned, conn, std::nullopt, std::nullopt},
      {"equal generation", &cert, pinned, conn, 5, std::nullopt},
      {"newer generation", &cert, pinned, conn, 4, std::nullopt},
      {"older generation", &cert, pinned, conn, 6, E::GenerationBackwards},
      {"other device key", &cert, other_device, conn, std::nullopt, E::WrongDeviceKey},
      {"other transport key", &cert, pinned, other_conn, std::nullopt, E::WrongTransportKey},
      {"signature before device key", &forged, other_device, other_conn, 9, E::BadSignature},
  };
  for (const auto& c : cases) {
    auto r = check_peer_cert(*c.cert, c.pinned, c.conn, c.known);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(IdentityErrors, FixedTexts) {
  // The pairs own their strings, because the error objects are temporaries that are gone when the
  // loop runs. Wrapped errors, such as the identity failure at the end, show the inner text
  // without a prefix.
  const std::pair<std::string, std::string> texts[] = {
      {IdentityError::random_failed().text(), "random generator failed"},
      {IdentityError::invalid_key().text(), "invalid key material"},
      {IdentityError::cert_mismatch().text(), "certificate does not match the transport key"},
      {SignError::cancelled().text(), "the unlock was cancelled"},
      {SignError::invalidated().text(), "the device key is permanently invalidated"},
      {SignError::unavailable("locked").text(), "the device key is not available: locked"},
      {SignError::failed("x").text(), "device key signing failed: x"},
      {std::string(to_text(CertCheckError::BadSignature)), "certificate does not verify"},
      {std::string(to_text(CertCheckError::WrongDeviceKey)),
       "certificate is from a device key other than the pinned one"},
      {std::string(to_text(CertCheckError::WrongTransportKey)), "certificate is for another transport key"},
      {std::string(to_text(CertCheckError::GenerationBackwards)), "certificate generation went backwards"},
      {KeyStoreError::storage("x").text(), "key store: x"},
      {KeyStoreError::damaged("identity").text(), "key store item identity is damaged"},
      {KeyStoreError::not_registered().text(), "this device is not registered"},
      {KeyStoreError::already_registered("abc").text(), "this device is already registered as @abc"},
      {KeyStoreError::identity_failure(IdentityError::random_failed()).text(), "random generator failed"},
  };
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
}

}  // namespace identity_test
}  // namespace kivo
