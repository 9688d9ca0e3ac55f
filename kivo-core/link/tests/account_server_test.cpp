// The account server fixture itself, through the client: route patterns and their names,
// route replacement, session routes and the authorizer, byte ranges of hold objects.

#include <gtest/gtest.h>

#include "link_test_support.hpp"

namespace kivo::link::test {
namespace account_server_test {

using kivo::testing::RouteAuth;

awaitable<ApiResult<HoldDownload>> open(const ServerClient& c, std::optional<ByteRange> range) {
  return c.open_hold_object(test_token(), HoldId{}, HoldObject::header(), range, std::nullopt);
}

TEST_F(LinkTest, AccountServerRoutesByPatternAndAsksTheAuthorizer) {
  server.route("GET", "/v1/presence/{device_key}", [](auto& r, const kivo::testing::Params& p) {
    return Reply::json(200, "\"" + p.at("device_key") + "\" " + r.method);
  });
  auto c = client();
  const auto get = [&](const char* path, std::optional<SessionToken> token = std::nullopt) {
    return run(c.with_retry(true, [&] { return c.request(api::Method::Get, path, token); }));
  };
  auto named = get("/v1/presence/abc");
  ASSERT_TRUE(named);
  EXPECT_EQ(std::string(named->begin(), named->end()), "\"abc\" GET");
  for (const char* path : {"/v1/presence/", "/v1/presence/a/b", "/v1/presences/a"}) {
    auto missing = get(path);
    ASSERT_FALSE(missing) << path;
    EXPECT_EQ(missing.error().text(), "server answered 404 NotFound: no such route");
  }
  // A later route takes the place of the earlier one.
  server.route("GET", "/v1/presence/{device_key}", [](auto&, const auto&) { return Reply::empty(204); });
  EXPECT_TRUE(get("/v1/presence/abc"));

  // Session routes: a bearer of the right shape passes by default, none does not.
  server.route("GET", "/v1/me", [](auto&, const auto&) { return Reply::empty(204); }, RouteAuth::Session);
  EXPECT_TRUE(get("/v1/me", test_token()));
  auto refused = get("/v1/me");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_status(api::ApiErrorCode::Unauthorized));
  server.set_authorizer([](const kivo::testing::RecordedRequest&) -> std::optional<Reply> {
    return Reply::error(403, api::ApiErrorCode::Forbidden, "not today");
  });
  auto forbidden = get("/v1/me", test_token());
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().text(), "server answered 403 Forbidden: not today");

  EXPECT_EQ(server.count("GET", "/v1/me"), 3u);
  server.clear_records();
  EXPECT_EQ(server.requests().size(), 0u);
  server.script("GET", "/v1/me", {Step::close(), Step::close()});
  EXPECT_EQ(server.scripted_left(), 2u);
  server.clear_scripts();
  EXPECT_EQ(server.scripted_left(), 0u);
}

TEST_F(LinkTest, AccountServerAnswersRangesOfHoldObjects) {
  std::string object(100, '\0');
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i);
  server.holds().put(HoldId{}.to_base64(), "header", object);
  auto c = client();
  struct Case {
    std::optional<ByteRange> range;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {ByteRange{10, 20}, 206, object.substr(10, 10)},
      {ByteRange{90, 201}, 206, object.substr(90)},  // the end is cut to the object's
      {std::nullopt, 200, object},
  };
  for (const auto& k : cases) {
    const auto got = run([&]() -> awaitable<std::pair<std::uint16_t, std::string>> {
      auto d = co_await open(c, k.range);
      if (!d) co_return std::make_pair(std::uint16_t{0}, d.error().text());
      std::string body;
      for (;;) {
        auto piece = co_await d->chunk();
        if (!piece || !*piece) break;
        body.append((*piece)->begin(), (*piece)->end());
      }
      co_return std::make_pair(d->status(), body);
    }());
    EXPECT_EQ(got.first, k.status);
    EXPECT_EQ(got.second, k.body);
  }
  // A range the object cannot serve is answered whole, which the client refuses.
  for (const ByteRange r : {ByteRange{5, 5}, ByteRange{100, 102}}) {
    auto d = run(open(c, r));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "unexpected server response: the server ignored the byte range");
  }
}

}  // namespace account_server_test
}  // namespace kivo::link::test
