#include <gtest/gtest.h>

#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/tests/test_records.hpp"

namespace kivo::test {
namespace json_test {

using codec::decode_json;
using codec::encode_json;

template <class R>
std::string json_error(std::string_view in) {
  auto r = decode_json<R>(in);
  EXPECT_FALSE(r.has_value()) << in;
  return r ? std::string() : r.error().message;
}

TEST(JsonWriter, CompactDeclarationOrderAndNulls) {
  EXPECT_EQ(encode_json(PeerErr{std::nullopt, Code::Busy, "a\"b\n\x01"}),
            R"({"transfer_id":null,"code":"busy","detail":"a\"b\n\u0001"})");
  Outer o;
  o.items = {Inner{1, -2}, Inner{255, 3}};
  o.verified.insert_range(0, 3);
  o.verified.insert(7);
  o.owner = *Username::parse("abc");
  EXPECT_EQ(encode_json(o),
            R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[{"small":1,"when":-2},)"
            R"({"small":255,"when":3}],"owner":"abc","verified":[[0,3],[7,8]],"strict":"one","flag":true})");
  // A field that JSON leaves out when it has no value.
  EXPECT_EQ(encode_json(WithOmit{"n", std::nullopt}), R"({"name":"n"})");
  EXPECT_EQ(encode_json(WithOmit{"n", "d"}), R"({"name":"n","device":"d"})");
}

TEST(JsonReader, RoundTripAndTolerance) {
  Outer o;
  o.items = {Inner{7, INT64_MIN}};
  o.verified = IndexSet::full(9);
  auto back = decode_json<Outer>(encode_json(o));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);

  auto r = decode_json<PeerErr>(R"( {"extra":{"a":[1,{"b":null}]},"code":"busy","detail":"x"})" "\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, Code::Busy);
  EXPECT_FALSE(r->transfer_id);
  EXPECT_EQ(decode_json<PeerErr>(R"({"code":"teapot"})")->code, Code::Unknown);
}

TEST(JsonReader, RefusalMessages) {
  struct Case {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {R"({"detail":"x"})", "missing field `code`"},
      {R"({"code":"busy","code":"busy"})", "duplicate field `code`"},
      {R"({"Code":"busy"})", "missing field `code`"},
      {R"({"code":"busy"}x)", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected struct PeerErr"},
      // An enumeration is only ever a text in JSON.
      {R"({"code":1})", "expected value"},
      {R"({"code":null})", "expected value"},
      {R"({"code":["busy"]})", "expected value"},
      {R"({"code":{"busy":{}}})", "expected value"},
      {R"({"code":"busy","detail":null})", "invalid type: null, expected a string"},
      {R"({"code":"busy","transfer_id":"AAAAAAAAAAAAAAAAAAAAAA=="})", "not base64url"},
      {R"({"code":"busy","transfer_id":"AAAA"})", "expected 16 bytes, got 3"},
      {R"({"code":"busy","transfer_id":5})",
       "invalid type: integer `5`, expected a byte string or unpadded base64url text"},
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<PeerErr>(c.in), c.error) << c.in;

  struct OCase {
    std::string_view in;
    std::string_view error;
  } ocases[] = {
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[{"small":256,"when":0}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[{"small":2.5,"when":0}]})",
       "invalid type: floating point `2.5`, expected u8"},
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[{"small":1,"when":1e3}]})",
       "invalid type: floating point `1000`, expected i64"},
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":null})",
       "invalid type: null, expected a sequence"},
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[],"owner":"@abc"})",
       "username is not normalised"},
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[],"verified":[[7,8],[0,3]]})",
       "index ranges must be non-empty, sorted, and disjoint"},
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[],"verified":[[0,3],5]})",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"root":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","items":[],"verified":[],"strict":"three"})",
       "unknown variant `three`, expected one of `one`, `two`"},
  };
  for (const auto& c : ocases) EXPECT_EQ(json_error<Outer>(c.in), c.error) << c.in;
}

TEST(JsonReader, HostileText) {
  EXPECT_EQ(json_error<PeerErr>(std::string(300, '[') + std::string(300, ']')), "recursion limit exceeded");
  EXPECT_EQ(json_error<PeerErr>("{\"code\":\"\xc3\x28\"}").substr(0, 13), "malformed JSO");
  EXPECT_FALSE(decode_json<PeerErr>(R"({"code":"busy")"));
}

}  // namespace json_test
}  // namespace kivo::test
