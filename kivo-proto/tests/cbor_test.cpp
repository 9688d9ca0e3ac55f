#include <gtest/gtest.h>

#include <string>

#include "kivo-proto/codec/document_source.hpp"
#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/test_records.hpp"

namespace kivo::test {
namespace cbor_test {

using codec::decode_cbor;
using codec::encode_cbor;
using namespace std::string_literals;

// Hand-built CBOR: a text item.
std::string T(std::string_view s) {
  std::string out;
  if (s.size() < 24) {
    out += static_cast<char>(0x60 + s.size());
  } else {
    out += '\x78';
    out += static_cast<char>(s.size());
  }
  out += s;
  return out;
}

std::vector<std::uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

template <class R>
std::string read_error(const std::string& in) {
  auto r = decode_cbor<R>(B(in));
  EXPECT_FALSE(r.has_value()) << "decoded unexpectedly";
  return r ? std::string() : r.error().message;
}

TEST(CborWriter, RecordExampleIsByteExact) {
  const PeerErr e{std::nullopt, Code::Busy, ""};
  const auto bytes = encode_cbor(e);
  EXPECT_EQ(hex(bytes), "a3" "6b" + hex(B("transfer_id")) + "f6" "64" + hex(B("code")) + "64" + hex(B("busy")) +
                            "66" + hex(B("detail")) + "60");
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(encode_cbor(e), bytes) << "writing twice gives the same bytes";
}

TEST(CborWriter, ShortestIntegerHeads) {
  struct Case {
    std::int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},          {23, "17"},
      {24, "1818"},       {255, "18ff"},
      {256, "190100"},    {65535, "19ffff"},
      {65536, "1a00010000"}, {4294967295LL, "1affffffff"},
      {4294967296LL, "1b0000000100000000"}, {-1, "20"},
      {-25, "3818"},      {INT64_MIN, "3b7fffffffffffffff"},
  };
  for (const auto& c : cases) {
    cbor::Bytes out;
    cbor::Writer w(out);
    w.signed_int(c.v);
    EXPECT_EQ(hex(out), c.hex) << c.v;
  }
}

TEST(CborReader, ToleratesWhatThePeerMayWrite) {
  const PeerErr want{std::nullopt, Code::Declined, "d"};
  const std::string code = T("code") + T("declined");
  const std::string detail = T("detail") + T("d");
  const std::string tid = T("transfer_id") + "\xf6";
  const std::string extra = T("zz") + "\xa1" + T("k") + "\x82\x01\x02";  // nested value
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"declaration order", "\xa3" + tid + code + detail},
      {"reverse order", "\xa3" + detail + code + tid},
      {"extra key first", "\xa4" + extra + tid + code + detail},
      {"extra key in the middle", "\xa4" + tid + extra + code + detail},
      {"extra key last", "\xa4" + tid + code + detail + extra},
      {"optional missing", "\xa2" + code + detail},
      {"optional undefined", "\xa3" + T("transfer_id") + "\xf7" + code + detail},
      {"indefinite map", "\xbf" + tid + code + detail + "\xff"},
      {"tag on the map and a value", "\xd9\xd9\xf7\xa3" + tid + T("code") + "\xc1" + T("declined") + detail},
      {"indefinite text", "\xa3" + tid + code + T("detail") + "\x7f\x61" "d" "\x60\xff"},
      {"bytes after the item", "\xa3" + tid + code + detail + "\xff\x00garbage"},
      {"byte-string keys", "\xa3" + std::string("\x4b") + "transfer_id\xf6" + code + detail},
  };
  for (const auto& c : cases) {
    auto r = decode_cbor<PeerErr>(B(c.in));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, want) << c.name;
  }
  // Optional absent is written back as the key with null.
  EXPECT_EQ(encode_cbor(want), B("\xa3" + tid + code + detail));
}

TEST(CborReader, RefusesWithTheRightError) {
  const std::string code = T("code") + T("busy");
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  } cases[] = {
      {"not a map", "\x83\x01\x02\x03", "invalid type: sequence, expected struct PeerErr"},
      {"duplicate with equal values", "\xa2" + code + code, "duplicate field `code`"},
      {"required field missing", "\xa1" + T("detail") + T("x"), "missing field `code`"},
      {"unknown name for a strict enum", "", ""},
      {"truncated", "\xa2" + code + T("detail"), "unexpected end of input"},
      {"text too long for its input", "\xa2" + code + T("detail") + "\x7a\xff\xff\xff\xff", "unexpected end of input"},
      {"invalid utf-8", "\xa1" + T("code") + "\x62\xc3\x28", "invalid UTF-8 in a name at offset 6"},
      {"15-byte id", "\xa2" + code + T("transfer_id") + "\x4f" + std::string(15, 'x'), "expected 16 bytes, got 15"},
      {"id as text in a stored document", "\xa2" + code + T("transfer_id") + T("AAAAAAAAAAAAAAAAAAAAAA"),
       "invalid type: string, expected a byte string or unpadded base64url text"},
      {"simple value inside a skipped key", "\xa2" + code + T("x") + "\x81\xf0", "unsupported simple value at offset 15"},
  };
  for (const auto& c : cases) {
    if (c.in.empty()) continue;
    EXPECT_EQ(read_error<PeerErr>(c.in), c.error) << c.name;
  }
}

TEST(CborReader, IntegerWidthsAndSigns) {
  auto inner = [](std::string small, std::string when) {
    return "\xa2" + T("small") + small + T("when") + when;
  };
  EXPECT_EQ(read_error<Inner>(inner("\x19\x01\x00"s, "\x00"s)), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error<Inner>(inner(std::string("\x20"), std::string("\x00", 1))),
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_error<Inner>(inner("\xf6", std::string("\x00", 1))), "invalid type: null, expected u8");
  EXPECT_EQ(read_error<Inner>(inner("\x01", "\x1b\x80\x00\x00\x00\x00\x00\x00\x00"s)),
            "invalid value: integer `9223372036854775808`, expected i64");
  // Non-shortest heads and bignums are accepted.
  auto r = decode_cbor<Inner>(B(inner("\x18\x05", "\xc2\x42\x01\x00"s)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->small, 5);
  EXPECT_EQ(r->when, 256);
  r = decode_cbor<Inner>(B(inner("\x01", "\x3b\x7f\xff\xff\xff\xff\xff\xff\xff")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->when, INT64_MIN);
}

TEST(CborReader, EnumerationsAndCatchAll) {
  const Outer base{Hash{}, {}, std::nullopt, IndexSet{}, Strict::Two, false};
  auto bytes = encode_cbor(base);
  auto back = decode_cbor<Outer>(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, base);

  const std::string code = T("code");
  auto r = decode_cbor<PeerErr>(B("\xa1" + code + T("teapot")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, Code::Unknown);
  // A name longer than the key limit is refused rather than caught.
  std::string longname(5000, 'a');
  EXPECT_EQ(read_error<PeerErr>("\xa1" + code + "\x79\x13\x88" + longname),
            "invalid type: string, expected variant identifier");

  std::string in;
  {
    cbor::Bytes out;
    cbor::Writer w(out);
    w.map(5);
    w.text("root"), w.bytes(Hash{}.bytes);
    w.text("items"), w.array(0);
    w.text("owner"), w.null();
    w.text("verified"), w.array(0);
    w.text("strict"), w.text("three");
    in.assign(out.begin(), out.end());
  }
  EXPECT_EQ(read_error<Outer>(in), "unknown variant `three`, expected one of `one`, `two`");
}

TEST(CborReader, ByteValuesReadDirectly) {
  const std::string code = T("code") + T("busy");
  // An array of sixteen small integers stands for the bytes.
  std::string arr = "\x90";
  for (int i = 0; i < 16; ++i) arr += static_cast<char>(i);
  auto r = decode_cbor<PeerErr>(B("\xa2" + code + T("transfer_id") + arr));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->transfer_id->bytes[15], 15);
  // An element above 255 fails.
  std::string bad = "\x90";
  for (int i = 0; i < 15; ++i) bad += '\x01';
  bad += "\x19\x01\x00"s;
  EXPECT_EQ(read_error<PeerErr>("\xa2" + code + T("transfer_id") + bad), "invalid value: integer `256`, expected u8");
  // Indefinite byte string chunks are joined.
  r = decode_cbor<PeerErr>(B("\xa2" + code + T("transfer_id") + "\x5f\x48" + std::string(8, 'a') + "\x48" +
                             std::string(8, 'b') + "\xff"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->transfer_id->bytes[8], 'b');
}

TEST(CborReader, HostileInputIsRefusedWithoutAllocating) {
  const std::string code = T("code") + T("busy");
  // Declared lengths far beyond the input.
  EXPECT_EQ(read_error<Outer>("\xa1" + T("items") + "\x9b\xff\xff\xff\xff\xff\xff\xff\xff"), "unexpected end of input");
  EXPECT_EQ(read_error<PeerErr>("\xbb\xff\xff\xff\xff\xff\xff\xff\xff" + code), "unexpected end of input");
  EXPECT_EQ(read_error<PeerErr>("\xa2" + code + T("x") + "\x5b\xff\xff\xff\xff\xff\xff\xff\xff"),
            "unexpected end of input");
  // Nesting: 255 arrays under the record's map are skipped, 256 are refused.
  auto nested = [&](int depth) { return "\xa2" + code + T("x") + std::string(depth, '\x81') + "\x00"s; };
  EXPECT_TRUE(decode_cbor<PeerErr>(B(nested(255))));
  EXPECT_EQ(read_error<PeerErr>(nested(256)), "nesting limit exceeded at offset 269");
  // A key longer than 4096 bytes is refused.
  EXPECT_EQ(read_error<PeerErr>("\xa1\x79\x10\x01" + std::string(4097, 'k') + "\x00"),
            "invalid type: string, expected field identifier");
  // Reserved additional information and a stray break.
  EXPECT_EQ(read_error<PeerErr>("\xa1" + T("x") + "\x1c"), "reserved additional information at offset 3");
  EXPECT_EQ(read_error<PeerErr>("\xa1" + T("x") + "\xff"), "unexpected break at offset 3");
}

// Byte values inside an array, so that an element's reader meets the source too.
struct Ids {
  std::vector<TransferId> ids;
  bool operator==(const Ids&) const = default;
};

constexpr auto describe_record(std::type_identity<Ids>) { return codec::record("Ids", codec::field("ids", &Ids::ids)); }

// A stored document reads as the wire does, but a byte value may also be unpadded
// base64url text, as a record's field and as an array's element alike.
TEST(CborReader, StoredDocumentsAlsoTakeByteValuesAsText) {
  TransferId id;
  id.bytes[15] = 15;
  const std::string as_bytes = "\x50" + std::string(id.bytes.begin(), id.bytes.end());
  const std::string as_text = T(id.to_base64());
  const std::string code = T("code") + T("busy");
  const std::string wire_refusal = "invalid type: string, expected a byte string or unpadded base64url text";
  struct Case {
    const char* name;
    std::string in;
    bool wire;  // the wire reads it too
  } cases[] = {
      {"bytes", "\xa2" + code + T("transfer_id") + as_bytes, true},
      {"text", "\xa2" + code + T("transfer_id") + as_text, false},
      {"text after an unknown key", "\xa3" + T("zz") + "\x81\x01" + code + T("transfer_id") + as_text, false},
      {"text in an indefinite map", "\xbf" + code + T("transfer_id") + as_text + "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = codec::decode_document<PeerErr>(B(c.in));
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->transfer_id, id);
    EXPECT_EQ(doc->code, Code::Busy);
    auto wire = decode_cbor<PeerErr>(B(c.in));
    if (c.wire) {
      ASSERT_TRUE(wire) << wire.error().message;
      EXPECT_EQ(*wire, *doc);
    } else {
      ASSERT_FALSE(wire);
      EXPECT_EQ(wire.error().message, wire_refusal);
    }
  }

  const std::string list = "\xa1" + T("ids") + "\x82" + as_bytes + as_text;
  auto doc = codec::decode_document<Ids>(B(list));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(*doc, (Ids{{id, id}}));
  EXPECT_EQ(read_error<Ids>(list), wire_refusal);
  // What neither form is stays refused in a document.
  auto bad = codec::decode_document<PeerErr>(B("\xa2" + code + T("transfer_id") + T("not base64!")));
  EXPECT_FALSE(bad);
}

TEST(HeldValue, PositionalFormsAndTextBytes) {
  const std::string id_text = TransferId{}.to_base64();
  auto held = [](const std::string& in) {
    const auto bytes = B(in);
    cbor::Cursor c(bytes);
    return c.read_held(true);
  };
  // A record as an array of its values; the missing trailing field has a default.
  auto v = held("\x82\xf6" + T("busy"));
  ASSERT_TRUE(v);
  auto r = codec::decode_held<PeerErr>(*v);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, Code::Busy);
  // Too few values for the required fields, or too many.
  v = held("\x81\xf6");
  EXPECT_EQ(codec::decode_held<PeerErr>(*v).error().message, "invalid length 1, expected struct PeerErr with 3 elements");
  v = held("\x84\xf6" + T("busy") + T("") + "\x00"s);
  EXPECT_EQ(codec::decode_held<PeerErr>(*v).error().message, "invalid length 4, expected struct PeerErr with 3 elements");
  // Keys by position, ids as base64url text, enumeration as a one-entry map.
  v = held("\xa2\x00"s + T(id_text) + "\x01\xa1" + T("declined") + "\xa0");
  ASSERT_TRUE(v);
  r = codec::decode_held<PeerErr>(*v);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->transfer_id, TransferId{});
  EXPECT_EQ(r->code, Code::Declined);
  // Tags are refused while buffering.
  EXPECT_FALSE(held("\xa1" + T("code") + "\xc1" + T("busy")));
}

}  // namespace cbor_test
}  // namespace kivo::test
