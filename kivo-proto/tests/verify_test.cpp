#include <gtest/gtest.h>

#include <string>

#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/identity_vectors.hpp"
#include "kivo-proto/tests/signers.hpp"
#include "kivo-proto/verify.hpp"

namespace kivo::test {
namespace verify_test {

using vectors::cert1;
using vectors::cert2;
using vectors::der;
using vectors::fixed;

Username user(std::string_view name) { return *Username::parse(name); }

std::string slice(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  return hex({b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)});
}

TEST(Proofs, LayoutsAndLengths) {
  const Nonce nonce = fixed<Nonce>(vectors::kNonce);
  const DeviceCert cert = cert1();

  const auto login = login_proof_bytes(nonce, cert.transport_key);
  ASSERT_EQ(login.size(), 78u);
  EXPECT_EQ(slice(login, 0, 14), hex(bytes_of("kivo/login/v1")) + "00");
  EXPECT_EQ(slice(login, 14, 32), vectors::kNonce);
  EXPECT_EQ(slice(login, 46, 32), vectors::kTransportKey);

  const auto rotate = rotation_proof_bytes(nonce, cert);
  ASSERT_EQ(rotate.size(), 210u);
  EXPECT_EQ(slice(rotate, 0, 15), hex(bytes_of("kivo/rotate/v1")) + "00");
  EXPECT_EQ(slice(rotate, 15, 32), vectors::kNonce);
  EXPECT_EQ(slice(rotate, 47, 163), vectors::kCert1Layout);

  for (std::string_view name : {"abc", "anna", "abcdefghijklmnopqrstuvwx"}) {
    const auto reg = registration_proof_bytes(nonce, user(name), cert);
    const std::size_t n = name.size();
    ASSERT_EQ(reg.size(), 213 + n) << name;
    EXPECT_EQ(slice(reg, 0, 17), hex(bytes_of("kivo/register/v1")) + "00");
    EXPECT_EQ(slice(reg, 17, 32), vectors::kNonce);
    EXPECT_EQ(reg[49], n);
    EXPECT_EQ(slice(reg, 50, n), hex(bytes_of(name)));
    EXPECT_EQ(slice(reg, 50 + n, 163), vectors::kCert1Layout);
  }
  EXPECT_EQ(registration_proof_bytes(nonce, user("anna"), cert).size(), 217u);

  // The certificate's signature takes no part in the proofs.
  DeviceCert unsigned_cert = cert;
  unsigned_cert.signature = {};
  EXPECT_EQ(rotation_proof_bytes(nonce, unsigned_cert), rotate);
  EXPECT_EQ(registration_proof_bytes(nonce, user("anna"), unsigned_cert),
            registration_proof_bytes(nonce, user("anna"), cert));
}

TEST(Proofs, ProofsSignedByOpensslVerify) {
  const Nonce nonce = fixed<Nonce>(vectors::kNonce);
  const auto name = user(vectors::kUsername);
  EXPECT_TRUE(verify_registration(nonce, name, cert1(), der(vectors::kRegisterSignature)));
  EXPECT_TRUE(verify_rotation(nonce, cert1(), der(vectors::kRotateSignature)));
  EXPECT_TRUE(verify_login(nonce, fixed<TransportKey>(vectors::kTransportKey),
                           fixed<Ed25519Signature>(vectors::kLoginSignature)));
}

TEST(Proofs, SignatureBelongsToOneKindOnly) {
  using V = VerifyError;
  const Nonce nonce = fixed<Nonce>(vectors::kNonce);
  Nonce other_nonce = nonce;
  other_nonce.bytes[31] ^= 1;
  const auto anna = user(vectors::kUsername);
  const EcdsaSignature reg = der(vectors::kRegisterSignature);
  const EcdsaSignature rot = der(vectors::kRotateSignature);
  const EcdsaSignature cert_sig = cert1().signature;
  DeviceCert v2 = cert1();
  v2.version = 2;
  DeviceCert forged = cert1();
  forged.generation = 8;
  auto as_cert = [](const EcdsaSignature& s) {
    DeviceCert c = cert1();
    c.signature = s;
    return c.verify_self_signature();
  };
  struct Case {
    const char* name;
    Verified got;
    VerifyError want;
  } cases[] = {
      {"registration as rotation", verify_rotation(nonce, cert1(), reg), V::BadSignature},
      {"rotation as registration", verify_registration(nonce, anna, cert1(), rot), V::BadSignature},
      {"registration as certificate", as_cert(reg), V::BadCertSignature},
      {"rotation as certificate", as_cert(rot), V::BadCertSignature},
      {"certificate as registration", verify_registration(nonce, anna, cert1(), cert_sig), V::BadSignature},
      {"certificate as rotation", verify_rotation(nonce, cert1(), cert_sig), V::BadSignature},
      {"registration of another username", verify_registration(nonce, user("anne"), cert1(), reg), V::BadSignature},
      {"registration with another certificate", verify_registration(nonce, anna, cert2(), reg), V::BadSignature},
      {"registration over another nonce", verify_registration(other_nonce, anna, cert1(), reg), V::BadSignature},
      {"rotation to another certificate", verify_rotation(nonce, cert2(), rot), V::BadSignature},
      {"rotation over another nonce", verify_rotation(other_nonce, cert1(), rot), V::BadSignature},
      {"registration of a version 2 certificate", verify_registration(nonce, anna, v2, reg),
       V::UnsupportedCertVersion},
      {"rotation to a version 2 certificate", verify_rotation(nonce, v2, rot), V::UnsupportedCertVersion},
      {"registration of a forged certificate", verify_registration(nonce, anna, forged, reg), V::BadCertSignature},
      {"rotation to a forged certificate", verify_rotation(nonce, forged, rot), V::BadCertSignature},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error(), c.want) << c.name;
  }
}

TEST(Proofs, ProofsMadeByADevice) {
  const TestDeviceKey device;
  const TestTransportKey transport;
  const auto nonce = *Nonce::random();
  const DeviceCert cert = device.certify(transport.public_key(), HoldKey{}, 1, 1767225600);
  const DeviceCert later = device.certify(transport.public_key(), HoldKey{}, 1, 1767225601);
  ASSERT_TRUE(later.verify_self_signature());

  const auto name = user("anna");
  const auto reg = device.sign(registration_proof_bytes(nonce, name, cert));
  EXPECT_TRUE(verify_registration(nonce, name, cert, reg));
  EXPECT_EQ(verify_registration(nonce, name, later, reg).error(), VerifyError::BadSignature);

  const auto rot = device.sign(rotation_proof_bytes(nonce, later));
  EXPECT_TRUE(verify_rotation(nonce, later, rot));
  EXPECT_EQ(verify_rotation(nonce, cert, rot).error(), VerifyError::BadSignature);

  const auto login = transport.sign(login_proof_bytes(nonce, transport.public_key()));
  EXPECT_TRUE(verify_login(nonce, transport.public_key(), login));
  // Another transport key signing the same nonce does not log in as this one.
  const TestTransportKey other;
  const auto other_login = other.sign(login_proof_bytes(nonce, other.public_key()));
  EXPECT_EQ(verify_login(nonce, transport.public_key(), other_login).error(), VerifyError::BadSignature);
  EXPECT_EQ(verify_login(nonce, other.public_key(), login).error(), VerifyError::BadSignature);
  EXPECT_TRUE(verify_login(nonce, other.public_key(), other_login));
}

// RFC 8032 section 7.1: tests 1, 2, 3 and SHA(abc).
struct Rfc8032Case {
  const char* name;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

constexpr Rfc8032Case kRfc8032[] = {
    {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"test SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(TransportSignature, Rfc8032Vectors) {
  for (std::size_t i = 0; i < std::size(kRfc8032); ++i) {
    const auto& c = kRfc8032[i];
    const auto key = fixed<TransportKey>(c.public_key);
    const auto msg = unhex(c.message);
    const auto sig = fixed<Ed25519Signature>(c.signature);
    EXPECT_TRUE(verify_transport_signature(key, msg, sig)) << c.name;

    auto longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(verify_transport_signature(key, longer, sig)) << c.name << ": message with a byte more";
    if (!msg.empty()) {
      auto changed = msg;
      changed[0] ^= 1;
      EXPECT_FALSE(verify_transport_signature(key, changed, sig)) << c.name << ": message changed";
    }
    for (std::size_t at : {0u, 32u, 63u}) {  // R, S and the top byte of S
      auto bent = sig;
      bent.bytes[at] ^= 1;
      EXPECT_FALSE(verify_transport_signature(key, msg, bent)) << c.name << ": signature byte " << at;
    }
    const auto other = fixed<TransportKey>(kRfc8032[(i + 1) % std::size(kRfc8032)].public_key);
    EXPECT_EQ(verify_transport_signature(other, msg, sig).error(), VerifyError::BadSignature) << c.name;
  }
}

}  // namespace verify_test
}  // namespace kivo::test
