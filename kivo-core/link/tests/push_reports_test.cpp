// The session calls without an answer body against the account server: the push token's
// PUT and DELETE as sent, and the transfer report's POST with its failures kept whole.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account_support.hpp"
#include "testing/report_routes.hpp"

namespace kivo::link::test {
namespace push_reports_test {

using kivo::testing::RecordedRequest;
using kivo::testing::ReportRoutes;
using Kind = LinkError::Kind;
using Code = api::ApiErrorCode;

api::TransferReportRequest sample_report() {
  api::TransferReportRequest r;
  r.transfer_id.bytes.fill(0x3c);
  r.direction = api::ReportDirection::Received;
  r.peer = user("red_owl");
  r.file_name = "holiday photos.tar";
  r.size_bytes = 5'000'000'123;
  r.route = api::ReportRoute::Relayed;
  r.started_at = kNow - 90;
  r.finished_at = kNow;
  r.duration_ms = 90'123;
  r.avg_bytes_per_sec = 55'555'556;
  r.outcome = api::ReportOutcome::Saved;
  return r;
}

class PushReportTest : public AccountTest {
 protected:
  void SetUp() override { enrol(user("blue_fox")); }

  LinkResult<void> set_token(std::string token) {
    return run(link->set_push_token(api::PushPlatform::AndroidFcm, std::move(token)));
  }
  LinkResult<void> clear_token() { return run(link->clear_push_token()); }
  LinkResult<void> report(api::TransferReportRequest r = sample_report()) {
    return run(link->report_transfer(std::move(r)));
  }
  RecordedRequest last(std::string_view method, std::string_view path) const {
    auto all = server.requests(method, path);
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }
  std::string bearer() const { return "Bearer " + keys.session()->token.to_base64(); }

  ReportRoutes routes{server};
};

TEST_F(PushReportTest, ThePushTokenGoesOutAsGivenWithTheSessionsBearer) {
  struct Case {
    const char* what;
    std::string token;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a token", "fcm:APA91bH-x_1", R"({"platform":"android_fcm","token":"fcm:APA91bH-x_1"})"},
      {"an empty token", "", R"({"platform":"android_fcm","token":""})"},
      {"blanks are not trimmed", "  two words  ", R"({"platform":"android_fcm","token":"  two words  "})"},
      {"quotes are escaped, not dropped", "a\"b\\c", R"({"platform":"android_fcm","token":"a\"b\\c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(set_token(c.token));
    const RecordedRequest put = last("PUT", "/v1/push-token");
    EXPECT_EQ(put.body, c.body);
    EXPECT_EQ(put.header("content-type"), "application/json");
    EXPECT_EQ(put.header("authorization"), bearer());
    ASSERT_TRUE(routes.push_token());
    EXPECT_EQ(routes.push_token()->token, c.token);
  }
  EXPECT_EQ(calls("POST", "/v1/login"), 1u) << "one session serves every call";

  ASSERT_TRUE(clear_token());
  const RecordedRequest del = last("DELETE", "/v1/push-token");
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.header("content-type"), std::nullopt);
  const auto length = del.header("content-length");
  EXPECT_TRUE(!length || *length == "0") << *length;
  EXPECT_EQ(del.header("authorization"), bearer());
  EXPECT_EQ(routes.push_token(), std::nullopt);
}

TEST_F(PushReportTest, AReportIsPostedAsTheOutboxHoldsIt) {
  const api::TransferReportRequest r = sample_report();
  ASSERT_TRUE(report(r));
  const RecordedRequest post = last("POST", "/v1/transfers/report");
  EXPECT_EQ(post.body, api::write_json(r));
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.header("authorization"), bearer());
  EXPECT_EQ(routes.reports(), std::vector{r});
}

// What the report call gives back for the server's answers: every call error stays Api,
// whole; only not_approved becomes a kind of its own.
TEST_F(PushReportTest, AFailedReportKeepsTheServersAnswer) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Kind kind;
    std::optional<ApiCallError> error;  // Api only
    std::size_t posts;                  // report requests made
  };
  const auto err = [](unsigned status, Code code, std::string message, std::optional<std::uint32_t> after = {}) {
    return Step::answer(Reply::error(status, code, std::move(message), after));
  };
  std::vector<Case> cases;
  cases.push_back({"429 with a retry-after beyond the client's cap: not retried",
                   {err(429, Code::RateLimited, "slow down", 120)}, Kind::Api,
                   ApiCallError::from_status(429, Code::RateLimited, "slow down", 120), 1});
  cases.push_back({"400 bad_request", {err(400, Code::BadRequest, "no such field")}, Kind::Api,
                   ApiCallError::from_status(400, Code::BadRequest, "no such field"), 1});
  cases.push_back({"503 on every attempt",
                   std::vector<Step>(4, err(503, Code::Internal, "maintenance", 7)), Kind::Api,
                   ApiCallError::from_status(503, Code::Internal, "maintenance", 7), 4});
  cases.push_back({"403 not_approved", {err(403, Code::NotApproved, "not approved")}, Kind::NotApproved,
                   std::nullopt, 1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_records();
    routes.fail_reports(std::move(c.steps));
    auto r = report();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    if (c.error) {
      ASSERT_NE(r.error().api(), nullptr);
      EXPECT_EQ(*r.error().api(), *c.error);
    }
    EXPECT_EQ(calls("POST", "/v1/transfers/report"), c.posts);
    EXPECT_EQ(server.scripted_left(), 0u);
  }
  EXPECT_TRUE(routes.reports().empty());
  EXPECT_EQ(calls("GET", "/v1/me"), 1u) << "not_approved refreshed the account status";
}

TEST_F(PushReportTest, ARevokedSessionIsReplacedOnceAndASecond401IsTheAnswer) {
  ASSERT_TRUE(report());
  const SessionToken first = keys.session()->token;

  // The server forgot the session: one new login, and the report goes out under it.
  accounts.revoke_sessions();
  ASSERT_TRUE(report());
  EXPECT_EQ(calls("POST", "/v1/transfers/report"), 3u);
  const SessionToken second = keys.session()->token;
  EXPECT_NE(first, second);
  EXPECT_EQ(calls("POST", "/v1/login"), 2u);
  EXPECT_EQ(last("POST", "/v1/transfers/report").header("authorization"), "Bearer " + second.to_base64());

  // Unauthorized again right after the new login: the call ends with it, no third try.
  const Step refuse = Step::answer(Reply::error(401, Code::Unauthorized, "no"));
  routes.fail_reports({refuse, refuse});
  auto r = report();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().api(), nullptr);
  EXPECT_EQ(*r.error().api(), ApiCallError::from_status(401, Code::Unauthorized, "no"));
  EXPECT_EQ(calls("POST", "/v1/login"), 3u);
  EXPECT_EQ(calls("POST", "/v1/transfers/report"), 5u);
}

}  // namespace push_reports_test
}  // namespace kivo::link::test
