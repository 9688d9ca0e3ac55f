/*
 * Feeds literal JSON texts to the error decoder and compares the resulting record, or the refusal
 * message, with a table entry. Accepted bodies go through read_api_error, refused ones through the
 * shared refusal helper. Together the tables separate an unfamiliar code, which still gives a
 * record, from a malformed body, which gives none.
 */
#include <gtest/gtest.h>

#include "kivo-proto/api/error.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"

namespace kivo::test {
namespace api_error_test {

using api::ApiError;
using api::ApiErrorCode;

// Code texts match exactly, so "Internal" and " internal" become Unknown instead of failing. A
// null retry_after_secs reads the same as a missing one, and 4294967295 is the largest u32.
TEST(ApiErrorBody, Reads) {
  struct Case {
    std::string_view body;
    ApiError want;
  } cases[] = {
      {R"({"code":"rate_limited","retry_after_secs":5})", {ApiErrorCode::RateLimited, "", 5}},
      {R"({"code":"conflict","message":"taken","retry_after_secs":null})", {ApiErrorCode::Conflict, "taken", {}}},
      {R"({"code":"teapot"})", {ApiErrorCode::Unknown, "", {}}},
      {R"({"code":"unknown"})", {ApiErrorCode::Unknown, "", {}}},
      {R"({"code":"Internal"})", {ApiErrorCode::Unknown, "", {}}},
      {R"({"code":" internal"})", {ApiErrorCode::Unknown, "", {}}},
      {R"({"code":"not_approved","retry_after_secs":4294967295})", {ApiErrorCode::NotApproved, "", 4294967295u}},
      {"{\"retry_after_secs\":0,\"code\":\"bad_request\",\"extra\":{\"a\":[1,{}]}}\n",
       {ApiErrorCode::BadRequest, "", 0}},
      {" \t\r\n{\"code\":\"internal\"} \t\r\n", {ApiErrorCode::Internal, "", {}}},
  };
  for (const auto& c : cases) {
    auto r = api::read_api_error(c.body);
    // Leaves the test at the first body that is refused, so the dereference below has a value.
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

TEST(ApiErrorBody, EveryCodeText) {
  const std::string_view texts[] = {"bad_request",  "unauthorized",      "forbidden",      "not_found",
                                    "conflict",     "rate_limited",      "quota_exceeded", "expired",
                                    "payload_too_large", "unsupported_version", "internal", "not_approved"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto r = api::read_api_error("{\"code\":\"" + std::string(texts[i]) + "\"}");
    ASSERT_TRUE(r) << texts[i];
    // The index is the expected enum value: rate_limited must equal 5 and not_approved 11. If
    // enumerators are inserted or reordered, the table has to follow.
    EXPECT_EQ(r->code, static_cast<ApiErrorCode>(i)) << texts[i];
  }
  EXPECT_EQ(api::debug_name(ApiErrorCode::RateLimited), "RateLimited");
  EXPECT_EQ(api::debug_name(ApiErrorCode::PayloadTooLarge), "PayloadTooLarge");
  EXPECT_EQ(api::debug_name(ApiErrorCode::Unknown), "Unknown");
}

// 4294967296 is one above the u32 range and is refused by value, while 1e2 is refused by type
// because its exponent makes it floating point. A code that is not a string is refused rather than
// read as Unknown.
TEST(ApiErrorBody, Refusals) {
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {R"({"message":"x"})", "missing field `code`"},
      {R"({"Code":"internal"})", "missing field `code`"},
      {R"({"code":1})", "expected value"},
      {R"({"code":null})", "expected value"},
      {R"({"code":true})", "expected value"},
      {R"({"code":["internal"]})", "expected value"},
      {R"({"code":"internal","message":null})", "invalid type: null, expected a string"},
      {R"({"code":"internal","message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"code":"internal","retry_after_secs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"code":"internal","retry_after_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"code":"internal","retry_after_secs":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"code":"internal","retry_after_secs":1e2})", "invalid type: floating point `100`, expected u32"},
      {R"({"code":"internal","retry_after_secs":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"code":"internal","code":"internal"})", "duplicate field `code`"},
      {R"({"code":"internal"}x)", "trailing characters"},
      {R"({"code":"internal"}{})", "trailing characters"},
      {R"("internal")", "invalid type: string \"internal\", expected struct ApiError"},
      {"null", "invalid type: null, expected struct ApiError"},
      {"", "EOF while parsing a value"},
  };
  // A body that reads gives an empty string here, so one accepted by mistake shows up as a
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(refusal<ApiError>(c.body), c.error) << c.body;
}

}  // namespace api_error_test
}  // namespace kivo::test
