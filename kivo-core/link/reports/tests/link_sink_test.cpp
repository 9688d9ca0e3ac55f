/*
 * Checks how the result of a report call becomes a SinkOutcome, first through classify alone and
 * then through a whole LinkSink. The table covers answers from the server, failures without a
 * usable answer, and errors of the link itself. The second test gives the sink a callback that
 * yields a ReportLink or nothing, and counts the posts that get through. FakeLink stands behind
 * that callback, so its fields can be changed between sends.
 */
#include "kivo-core/link/reports/link_sink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/link/errors.hpp"
#include "reports_fixture.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::reports::test {
namespace link_sink_test {

using link::ApiCallError;
using link::LinkError;
using link::LinkResult;
using testing::run_awaitable;
using Code = api::ApiErrorCode;

// Builds the error for an answer that carried an API error code. The message stays empty because
// the expected outcomes depend on the status, the code and the wait.
LinkResult<void> answered(std::uint16_t status, Code code, std::optional<std::uint32_t> retry_after = std::nullopt) {
  return std::unexpected(LinkError(ApiCallError::from_status(status, code, "", retry_after)));
}

LinkResult<void> failed(LinkError e) { return std::unexpected(std::move(e)); }

// The rows fix which property decides. Status 429 or code RateLimited means Retry and passes the
// server's wait on, so 503 with RateLimited and 45 gives retry(45). A 503 with Internal and 5 is
// retried too, but its wait is dropped. Other 4xx answers with a code are refused, while a bare
// 404 is retried.
TEST(LinkSink, ClassifiesTheReportCallsResult) {
  struct Row {
    std::string name;
    LinkResult<void> result;
    SinkOutcome outcome;
  };
  const std::vector<Row> rows = {
      {"success", {}, SinkOutcome::sent()},
      {"not approved", failed(LinkError::plain(LinkError::Kind::NotApproved)), SinkOutcome::refused()},
      {"429 with retry-after", answered(429, Code::RateLimited, 120), SinkOutcome::retry(120)},
      {"429 without retry-after", answered(429, Code::RateLimited), SinkOutcome::retry()},
      {"429 with another code", answered(429, Code::Unknown, 30), SinkOutcome::retry(30)},
      {"rate_limited under another status", answered(503, Code::RateLimited, 45), SinkOutcome::retry(45)},
      {"400 bad request", answered(400, Code::BadRequest), SinkOutcome::refused()},
      {"401 unauthorized after the new login", answered(401, Code::Unauthorized), SinkOutcome::refused()},
      {"403 forbidden", answered(403, Code::Forbidden), SinkOutcome::refused()},
      {"413 payload too large", answered(413, Code::PayloadTooLarge), SinkOutcome::refused()},
      {"499", answered(499, Code::Unknown), SinkOutcome::refused()},
      {"500", answered(500, Code::Internal), SinkOutcome::retry()},
      {"503", answered(503, Code::Internal, 5), SinkOutcome::retry()},
      {"bare 503", failed(ApiCallError::from_bare_status(503)), SinkOutcome::retry()},
      {"bare 404 (unreadable answer)", failed(ApiCallError::from_bare_status(404)), SinkOutcome::retry()},
      {"unreachable", failed(ApiCallError::unreachable("connection refused")), SinkOutcome::retry()},
      {"unexpected answer", failed(ApiCallError::unexpected("response body: expected value")), SinkOutcome::retry()},
      {"login refused", failed(LinkError::plain(LinkError::Kind::DeviceRefused)), SinkOutcome::retry()},
      {"not registered", failed(LinkError::plain(LinkError::Kind::NotRegistered)), SinkOutcome::retry()},
      {"shut down", failed(LinkError::plain(LinkError::Kind::ShutDown)), SinkOutcome::retry()},
  };
  // The comparison covers retry_after as well as the kind, so a lost or wrongly added wait fails
  // the row.
  for (const Row& row : rows) EXPECT_EQ(classify(row.result), row.outcome) << row.name;
}

// A link that records the reports posted through it and answers with the given result.
struct FakeLink {
  bool registered = true;
  LinkResult<void> answer;
  std::vector<api::TransferReportRequest> posted;

  // A static coroutine with by-value parameters keeps the report and the pointer in its own frame,
  // so they outlive the callback that started it. The FakeLink itself must outlive the call.
  static boost::asio::awaitable<LinkResult<void>> post(FakeLink* self, api::TransferReportRequest r) {
    self->posted.push_back(std::move(r));
    co_return self->answer;
  }
  // `registered` is copied when the view is made, while `answer` is read later, when the post
  // runs.
  ReportLink view() {
    return ReportLink{registered, [this](api::TransferReportRequest r) { return post(this, std::move(r)); }};
  }
};

TEST(LinkSink, PostsOnlyThroughARegisteredLink) {
  FakeLink fake;
  bool have_link = false;
  // One sink serves the whole test: changes to have_link and fake show up in the next send because
  // the sink asks for the link again.
  LinkSink sink([&]() -> std::optional<ReportLink> {
    if (!have_link) return std::nullopt;
    return fake.view();
  });

  EXPECT_EQ(run_awaitable(sink.send(report_n(1))), SinkOutcome::retry()) << "no link";
  have_link = true;
  fake.registered = false;
  EXPECT_EQ(run_awaitable(sink.send(report_n(1))), SinkOutcome::retry()) << "not registered";
  EXPECT_TRUE(fake.posted.empty()) << "no call is made without a registered link";

  fake.registered = true;
  fake.answer = answered(429, Code::RateLimited, 120);
  EXPECT_EQ(run_awaitable(sink.send(report_n(1))), SinkOutcome::retry(120));
  fake.answer = {};
  EXPECT_EQ(run_awaitable(sink.send(report_n(2))), SinkOutcome::sent());
  ASSERT_EQ(fake.posted.size(), 2u);
  EXPECT_EQ(fake.posted[0], report_n(1)) << "the report goes out exactly as the outbox holds it";
  EXPECT_EQ(fake.posted[1], report_n(2));

  // An empty provider must be handled like a missing link, not called.
  LinkSink nothing(nullptr);
  EXPECT_EQ(run_awaitable(nothing.send(report_n(3))), SinkOutcome::retry());
}

}  // namespace link_sink_test
}  // namespace kivo::reports::test
