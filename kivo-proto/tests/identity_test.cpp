#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <functional>
#include <string>

#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/identity_vectors.hpp"
#include "kivo-proto/tests/signers.hpp"
#include "kivo-proto/verify.hpp"

namespace kivo::test {
namespace identity_test {

using codec::decode_cbor;
using codec::decode_held;
using codec::decode_json;
using codec::encode_cbor;
using codec::encode_json;
using vectors::cert1;
using vectors::cert2;

std::string layout_hex(const CertSigningBytes& b) { return hex({b.begin(), b.end()}); }

TEST(EcdsaSignature, FromDerChecksTheLengthOnly) {
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{0, false}, {7, false}, {8, true}, {71, true}, {72, true}, {73, false}};
  for (const auto& c : cases) {
    auto s = EcdsaSignature::from_der(std::vector<std::uint8_t>(c.size, 0x30));
    ASSERT_EQ(s.has_value(), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(s->size(), c.size);
      EXPECT_EQ(s->debug(), "EcdsaSignature(" + std::to_string(c.size) + " bytes)");
    } else {
      EXPECT_EQ(s.error(), BytesError::wrong_length(72, c.size)) << c.size;
    }
  }
}

TEST(DeviceCert, SigningLayoutMatchesTheBytesBuiltByHand) {
  const DeviceCert c1 = cert1();
  EXPECT_EQ(layout_hex(c1.signing_bytes()), vectors::kCert1Layout);
  EXPECT_EQ(cert_signing_bytes(c1.version, c1.device_key, c1.transport_key, c1.hold_key, c1.generation, c1.issued_at),
            c1.signing_bytes());
  // A negative issue time goes in as its two's complement.
  const auto b2 = cert2().signing_bytes();
  EXPECT_EQ(layout_hex(b2), vectors::kCert2Layout);
  EXPECT_EQ(hex({b2.begin() + 155, b2.end()}), "fffffffffffeae80");
  // The layout carries the certificate's own version.
  DeviceCert v = c1;
  v.version = 0x0203;
  const auto bv = v.signing_bytes();
  EXPECT_EQ(bv[20], 0x02);
  EXPECT_EQ(bv[21], 0x03);
  EXPECT_EQ(bv[22], 0x04);
}

TEST(DeviceCert, CertificatesSignedByOpensslVerify) {
  EXPECT_TRUE(cert1().verify_self_signature());
  EXPECT_TRUE(cert2().verify_self_signature());
  TestDeviceKey key;
  EXPECT_TRUE(key.certify(TransportKey{}, HoldKey{}, 1, 1767225600).verify_self_signature());
}

TEST(DeviceCert, AnyChangeAfterSigningFails) {
  using Bad = VerifyError;
  struct Case {
    const char* name;
    std::function<void(DeviceCert&)> change;
    VerifyError error;
  } cases[] = {
      {"version 2", [](DeviceCert& c) { c.version = 2; }, Bad::UnsupportedCertVersion},
      {"version 0", [](DeviceCert& c) { c.version = 0; }, Bad::UnsupportedCertVersion},
      {"issued a second later", [](DeviceCert& c) { c.issued_at += 1; }, Bad::BadCertSignature},
      {"next generation", [](DeviceCert& c) { c.generation += 1; }, Bad::BadCertSignature},
      {"transport key", [](DeviceCert& c) { c.transport_key.bytes[31] ^= 1; }, Bad::BadCertSignature},
      {"hold key", [](DeviceCert& c) { c.hold_key.bytes[0] ^= 0x80; }, Bad::BadCertSignature},
      {"device key off the curve", [](DeviceCert& c) { c.device_key.bytes[64] ^= 1; }, Bad::BadCertSignature},
      {"device key of another device", [](DeviceCert& c) { c.device_key = TestDeviceKey().public_key(); },
       Bad::BadCertSignature},
      {"prefix 0x02", [](DeviceCert& c) { c.device_key.bytes[0] = 0x02; }, Bad::BadCertSignature},
      {"prefix 0x03", [](DeviceCert& c) { c.device_key.bytes[0] = 0x03; }, Bad::BadCertSignature},
      {"prefix 0x06", [](DeviceCert& c) { c.device_key.bytes[0] = 0x06; }, Bad::BadCertSignature},
      {"prefix 0x07", [](DeviceCert& c) { c.device_key.bytes[0] = 0x07; }, Bad::BadCertSignature},
      {"prefix 0x00", [](DeviceCert& c) { c.device_key.bytes[0] = 0x00; }, Bad::BadCertSignature},
      {"signature of another certificate", [](DeviceCert& c) { c.signature = cert2().signature; },
       Bad::BadCertSignature},
      {"signature bit flipped", [](DeviceCert& c) {
         std::string h(vectors::kCert1Signature);
         h[h.size() - 1] = h[h.size() - 1] == '0' ? '1' : '0';
         c.signature = vectors::der(h);
       }, Bad::BadCertSignature},
      {"no signature", [](DeviceCert& c) { c.signature = {}; }, Bad::BadCertSignature},
  };
  for (const auto& c : cases) {
    DeviceCert cert = cert1();
    c.change(cert);
    auto r = cert.verify_self_signature();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(to_text(VerifyError::UnsupportedCertVersion), "unsupported certificate version");
  EXPECT_EQ(to_text(VerifyError::BadCertSignature), "certificate signature does not verify");
  EXPECT_EQ(to_text(VerifyError::BadSignature), "signature does not verify");
}

// Verifies with OpenSSL alone, taking the key in whatever SEC1 form OpenSSL accepts.
bool openssl_alone_verifies(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
                            std::span<const std::uint8_t> sig) {
  char group[] = "prime256v1";
  std::vector<std::uint8_t> point(key.begin(), key.end());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ok = ok && EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
       EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

TEST(DeviceCert, HybridPointThatOpensslAcceptsIsRefused) {
  // The hybrid form 0x06|parity(Y), X, Y names the same point as the uncompressed key, so
  // the signature over the unchanged layout holds for it unless the form is refused.
  const DeviceCert cert = cert1();
  DeviceKey hybrid = cert.device_key;
  hybrid.bytes[0] = static_cast<std::uint8_t>(0x06 | (hybrid.bytes[64] & 1));
  const auto layout = cert.signing_bytes();
  ASSERT_TRUE(openssl_alone_verifies(hybrid.span(), layout, cert.signature.bytes()))
      << "OpenSSL no longer takes hybrid points; this test no longer shows that the refusal is ours";
  EXPECT_EQ(verify_device_signature(hybrid, layout, cert.signature).error(), VerifyError::BadSignature);
  EXPECT_TRUE(verify_device_signature(cert.device_key, layout, cert.signature));
}

TEST(DeviceCert, SignatureMustBeStrictDer) {
  // kCert1Signature: 30 45 | 02 21 00 <r: 32 bytes, high bit set> | 02 20 <s: 32 bytes>
  const std::string sig(vectors::kCert1Signature);
  const std::string r = sig.substr(10, 64);
  const std::string s = sig.substr(78, 64);
  ASSERT_EQ(sig, "3045022100" + r + "0220" + s);
  struct Case {
    const char* name;
    std::string der;
    bool ok;
  } cases[] = {
      {"as signed", sig, true},
      {"long-form length", "308145022100" + r + "0220" + s, false},
      {"trailing byte", sig + "00", false},
      {"extra byte inside the sequence", "3046022100" + r + "0220" + s + "00", false},
      {"s padded with a zero", "3046022100" + r + "022100" + s, false},
      {"r without its sign byte", "30440220" + r + "0220" + s, false},
      {"r and s swapped", "30450220" + s + "022100" + r, false},
      {"r zero", "3006020100020100", false},
      {"not a sequence", "3145022100" + r + "0220" + s, false},
  };
  const DeviceCert base = cert1();
  for (const auto& c : cases) {
    DeviceCert cert = base;
    auto d = EcdsaSignature::from_der(unhex(c.der));
    ASSERT_TRUE(d) << c.name;
    cert.signature = *d;
    EXPECT_EQ(cert.verify_self_signature().has_value(), c.ok) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": the OpenSSL error queue is left dirty";
  }
}

// ---- CBOR and JSON forms ----

std::string cb(std::string_view key) { return hex(bytes_of(ctext(key))); }

std::string sig_head(const EcdsaSignature& s) {
  cbor::Bytes out;
  cbor::Writer w(out);
  w.bytes(s.bytes());
  return hex(out);
}

TEST(DeviceCert, CborFormIsExact) {
  const DeviceCert c = cert1();
  const auto bytes = encode_cbor(c);
  EXPECT_EQ(hex(bytes), "a7" + cb("version") + "01" + cb("device_key") + "5841" + std::string(vectors::kDeviceKey) +
                            cb("transport_key") + "5820" + std::string(vectors::kTransportKey) + cb("hold_key") +
                            "5820" + std::string(vectors::kHoldKey) + cb("generation") + "07" + cb("issued_at") +
                            "1a6955b900" + cb("signature") + sig_head(c.signature));
  EXPECT_EQ(decode_cbor<DeviceCert>(bytes), c);

  // Before 1970: a negative CBOR integer that reads back unchanged and still verifies.
  const DeviceCert old = cert2();
  const auto ob = encode_cbor(old);
  EXPECT_NE(hex(ob).find(cb("issued_at") + "3a0001517f"), std::string::npos);
  auto back = decode_cbor<DeviceCert>(ob);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, old);
  EXPECT_TRUE(back->verify_self_signature());
}

TEST(DeviceCert, JsonFormIsExact) {
  const DeviceCert c = cert2();
  const std::string want = "{\"version\":1,\"device_key\":\"" + c.device_key.to_base64() + "\",\"transport_key\":\"" +
                           c.transport_key.to_base64() + "\",\"hold_key\":\"" + c.hold_key.to_base64() +
                           "\",\"generation\":1,\"issued_at\":-86400,\"signature\":\"" +
                           encode_base64(c.signature.bytes()) + "\"}";
  EXPECT_EQ(encode_json(c), want);
  EXPECT_EQ(decode_json<DeviceCert>(want), c);
}

// One certificate entry: key and encoded value.
struct Entry {
  std::string key;
  cbor::Bytes value;
};

template <class F>
cbor::Bytes item(F&& f) {
  cbor::Bytes out;
  cbor::Writer w(out);
  f(w);
  return out;
}

cbor::Bytes byte_string(std::size_t n, std::uint8_t fill = 0x30) {
  return item([&](cbor::Writer& w) { w.bytes(std::vector<std::uint8_t>(n, fill)); });
}

std::vector<Entry> entries_of(const DeviceCert& c) {
  return {
      {"version", item([&](cbor::Writer& w) { w.unsigned_int(c.version); })},
      {"device_key", item([&](cbor::Writer& w) { w.bytes(c.device_key.span()); })},
      {"transport_key", item([&](cbor::Writer& w) { w.bytes(c.transport_key.span()); })},
      {"hold_key", item([&](cbor::Writer& w) { w.bytes(c.hold_key.span()); })},
      {"generation", item([&](cbor::Writer& w) { w.unsigned_int(c.generation); })},
      {"issued_at", item([&](cbor::Writer& w) { w.signed_int(c.issued_at); })},
      {"signature", item([&](cbor::Writer& w) { w.bytes(c.signature.bytes()); })},
  };
}

cbor::Bytes as_map(const std::vector<Entry>& es) {
  cbor::Bytes out;
  cbor::Writer w(out);
  w.map(es.size());
  for (const auto& e : es) {
    w.text(e.key);
    w.raw(e.value);
  }
  return out;
}

cbor::Bytes as_array(const std::vector<Entry>& es) {
  cbor::Bytes out;
  cbor::Writer w(out);
  w.array(es.size());
  for (const auto& e : es) w.raw(e.value);
  return out;
}

std::vector<Entry> with(std::vector<Entry> es, const std::string& key, cbor::Bytes value) {
  for (auto& e : es) {
    if (e.key == key) e.value = std::move(value);
  }
  return es;
}

std::vector<Entry> without(std::vector<Entry> es, std::initializer_list<std::string_view> keys) {
  std::erase_if(es, [&](const Entry& e) { return std::find(keys.begin(), keys.end(), e.key) != keys.end(); });
  return es;
}

TEST(DeviceCert, CborReaderAcceptsTolerableForms) {
  const DeviceCert c = cert1();
  const auto es = entries_of(c);
  auto reversed = es;
  std::reverse(reversed.begin(), reversed.end());
  auto noted = es;
  noted.insert(noted.begin(), Entry{"note", item([](cbor::Writer& w) {
                                      w.map(1);
                                      w.text("k");
                                      w.array(0);
                                    })});
  struct Case {
    const char* name;
    cbor::Bytes in;
  } cases[] = {
      {"canonical", as_map(es)},
      {"reverse order", as_map(reversed)},
      {"extra key \"note\" first", as_map(noted)},
  };
  for (const auto& k : cases) {
    auto r = decode_cbor<DeviceCert>(k.in);
    ASSERT_TRUE(r) << k.name << ": " << r.error().message;
    EXPECT_EQ(*r, c) << k.name;
  }
  for (std::size_t n : {8u, 72u}) {
    auto r = decode_cbor<DeviceCert>(as_map(with(es, "signature", byte_string(n))));
    ASSERT_TRUE(r) << n << ": " << r.error().message;
    EXPECT_EQ(r->signature.size(), n);
  }
}

TEST(DeviceCert, CborReaderRefusals) {
  const auto es = entries_of(cert1());
  auto twice = es;
  twice.push_back(Entry{"generation", item([](cbor::Writer& w) { w.unsigned_int(8); })});
  const auto uint = [](std::uint64_t v) { return item([&](cbor::Writer& w) { w.unsigned_int(v); }); };
  struct Case {
    const char* name;
    cbor::Bytes in;
    std::string error;
  } cases[] = {
      {"generation twice", as_map(twice), "duplicate field `generation`"},
      {"no signature", as_map(without(es, {"signature"})), "missing field `signature`"},
      {"no hold key nor signature", as_map(without(es, {"hold_key", "signature"})), "missing field `hold_key`"},
      {"7-byte signature", as_map(with(es, "signature", byte_string(7))), "expected 72 bytes, got 7"},
      {"73-byte signature", as_map(with(es, "signature", byte_string(73))), "expected 72 bytes, got 73"},
      {"64-byte device key", as_map(with(es, "device_key", byte_string(64, 4))), "expected 65 bytes, got 64"},
      {"33-byte transport key", as_map(with(es, "transport_key", byte_string(33))), "expected 32 bytes, got 33"},
      {"31-byte hold key", as_map(with(es, "hold_key", byte_string(31))), "expected 32 bytes, got 31"},
      {"version over u16", as_map(with(es, "version", uint(65536))), "invalid value: integer `65536`, expected u16"},
      {"generation over u32", as_map(with(es, "generation", uint(1ULL << 32))),
       "invalid value: integer `4294967296`, expected u32"},
      {"issued_at over i64", as_map(with(es, "issued_at", uint(1ULL << 63))),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"negative generation", as_map(with(es, "generation", item([](cbor::Writer& w) { w.signed_int(-1); }))),
       "invalid value: integer `-1`, expected u32"},
      {"key as base64 text", as_map(with(es, "hold_key", item([](cbor::Writer& w) { w.text(HoldKey{}.to_base64()); }))),
       "invalid type: string, expected a byte string or unpadded base64url text"},
      {"array form", as_array(es), "invalid type: sequence, expected struct DeviceCert"},
  };
  for (const auto& k : cases) {
    auto r = decode_cbor<DeviceCert>(k.in);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message, k.error) << k.name;
  }
}

TEST(DeviceCert, ArrayFormInHeldCborAndJson) {
  const DeviceCert c = cert1();
  const auto es = entries_of(c);
  auto held = [](const cbor::Bytes& in) {
    cbor::Cursor cur(in);
    return *cur.read_held(false);
  };
  EXPECT_EQ(decode_held<DeviceCert>(held(as_array(es))), c);
  EXPECT_EQ(decode_held<DeviceCert>(held(as_map(es))), c);
  // Inside a held value a key may also come as base64url text.
  auto r = decode_held<DeviceCert>(held(as_map(with(es, "hold_key", item([&](cbor::Writer& w) {
                                                     w.text(c.hold_key.to_base64());
                                                   })))));
  EXPECT_EQ(r, c);
  EXPECT_EQ(decode_held<DeviceCert>(held(as_array(without(es, {"signature"})))).error().message,
            "invalid length 6, expected struct DeviceCert with 7 elements");

  const std::string values = "1,\"" + c.device_key.to_base64() + "\",\"" + c.transport_key.to_base64() + "\",\"" +
                             c.hold_key.to_base64() + "\",7,1767225600,\"" + encode_base64(c.signature.bytes()) + "\"";
  EXPECT_EQ(decode_json<DeviceCert>("[" + values + "]"), c);
  EXPECT_EQ(decode_json<DeviceCert>("[" + values.substr(0, values.rfind(',')) + "]").error().message,
            "invalid length 6, expected struct DeviceCert with 7 elements");
}

TEST(DeviceCert, JsonReaderRefusals) {
  const DeviceCert c = cert1();
  const std::string json = encode_json(c);
  const std::string sig = encode_base64(c.signature.bytes());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = json;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  } cases[] = {
      {"repeated key", replace("\"generation\":7", "\"generation\":7,\"generation\":7"),
       "duplicate field `generation`"},
      {"missing signature", replace(",\"signature\":\"" + sig + "\"", ""), "missing field `signature`"},
      {"short signature", replace(sig, encode_base64(std::vector<std::uint8_t>(7))), "expected 72 bytes, got 7"},
      {"padded base64", replace(sig, sig + "="), "not base64url"},
      {"key as a number", replace("\"" + c.hold_key.to_base64() + "\"", "5"),
       "invalid type: integer `5`, expected a byte string or unpadded base64url text"},
  };
  for (const auto& k : cases) {
    auto r = decode_json<DeviceCert>(k.in);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message, k.error) << k.name;
  }
}

}  // namespace identity_test
}  // namespace kivo::test
