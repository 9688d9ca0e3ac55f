// The retry policy over scripted answers: how many attempts each outcome gets, the
// waits between them (as the client asks for them) and the final error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "link_test_support.hpp"
#include "kivo-proto/api/account.hpp"
#include "testing/log_capture.hpp"

namespace kivo::link::test {
namespace retry_test {

using C = api::ApiErrorCode;
using std::chrono::milliseconds;

// Scripts, records and counts are looked up by method and path, so the set-up and the checks must
// name the same path.
constexpr const char* kPath = "/v1/contacts";

// `after` is the wait in seconds that the answer asks for. With nullopt the client uses its own
// delay, and a value of 0 does not shorten that delay either, as the last-attempt case shows.
Step rate_limited(std::optional<std::uint32_t> after) {
  return Step::answer(Reply::error(429, C::RateLimited, "", after));
}
// There is no error record in the body, so the client makes up the code and message itself: "503
// Internal: HTTP 503".
Step unavailable() { return Step::answer(Reply::empty(503)); }
Step ok() { return Step::answer(Reply::empty(204)); }

// One row of the table. An attempt takes one step, so `steps` is as long as `attempts`, and
// `waits` is one shorter because nothing is waited for after the last attempt.
struct RetryCase {
  const char* name;
  std::vector<Step> steps;
  // Whether the request may be sent twice. False ends the call after a 503, a time-out or a closed
  // connection, but a 429 is retried either way.
  bool repeatable;
  std::size_t attempts;
  std::vector<milliseconds> waits;  // between the attempts
  std::string error;                // empty: the call succeeds
};

TEST_F(LinkTest, RetryPolicyOverScriptedAnswers) {
  // quick_options(): 100 ms doubling to 800 ms, rate-limit cap 2 s; the time-out 400 ms here.
  ClientOptions o = quick_options();
  // The four silent attempts each run this time-out to its end in real time, about 1.6 s together.
  o.request_timeout = 400ms;
  // Serves both as the expected prefix and as the mark by which the loop below chooses a prefix
  // match; what follows it depends on how the connection ended.
  const std::string broke_off = "cannot reach the server: the answer broke off: ";
  Reply cut = Reply::bytes(200, std::string(1000, 'x'));
  // The connection ends long before the 1000 bytes are through, so the failure comes while the
  // body is read, after a status of 200.
  cut.close_after = 10;

  std::vector<RetryCase> cases;
  // Four attempts is the limit here. The delay would reach its 800 ms ceiling only before a fifth,
  // so the waits stop at 400 ms.
  cases.push_back({"503 without a body, repeatable",
                   {unavailable(), unavailable(), unavailable(), unavailable()},
                   true, 4, {100ms, 200ms, 400ms}, "server answered 503 Internal: HTTP 503"});
  // The server may have acted on the request before it failed, so a call that is not repeatable
  // gets no second attempt.
  cases.push_back({"503 without a body, not repeatable", {unavailable()}, false, 1, {},
                   "server answered 503 Internal: HTTP 503"});
  cases.push_back({"500 with an error record",
                   {Step::answer(Reply::error(500, C::Internal, "boom")), ok()},
                   true, 2, {100ms}, ""});
  // Unlike a bodiless 503, a bodiless 404 is given no API code: it counts as an unexpected
  // response and ends the call at once.
  cases.push_back({"404 without a body", {Step::answer(Reply::empty(404))}, true, 1, {},
                   "unexpected server response: HTTP 404 without an error body"});
  cases.push_back({"400 bad_request", {Step::answer(Reply::error(400, C::BadRequest))}, true, 1, {},
                   "server answered 400 BadRequest"});
  cases.push_back({"429 for 1 s, waited, repeatable", {rate_limited(1), ok()}, true, 2, {1000ms}, ""});
  // A 429 turns the request away without carrying it out, so sending it again is right even for a
  // call that must not be repeated.
  cases.push_back({"429 for 1 s, waited, not repeatable", {rate_limited(1), ok()}, false, 2, {1000ms}, ""});
  // The server's 1000 ms replaces the first wait but not the client's own delay, which still goes
  // from 100 to 200 ms. The 503 is therefore followed by 200 ms, not 2000.
  cases.push_back({"429 for 1 s, then 503: the delay doubles from its own value",
                   {rate_limited(1), unavailable(), ok()},
                   true, 3, {1000ms, 200ms}, ""});
  cases.push_back({"429 at the cap is waited out", {rate_limited(2), ok()}, true, 2, {2000ms}, ""});
  // 3 s is over the 2 s cap. The client does not wait a shorter time and try too early; it gives
  // the 429 back as the final error.
  cases.push_back({"429 above the cap ends at once", {rate_limited(3)}, true, 1, {}, "server answered 429 RateLimited"});
  cases.push_back({"429 without a wait takes the delay", {rate_limited(std::nullopt), rate_limited(std::nullopt), ok()},
                   true, 3, {100ms, 200ms}, ""});
  cases.push_back({"429 on the last attempt ends the call",
                   {rate_limited(0), rate_limited(0), rate_limited(0), rate_limited(0)},
                   true, 4, {100ms, 200ms, 400ms}, "server answered 429 RateLimited"});
  cases.push_back({"a request time-out, repeatable",
                   {Step::silence(), Step::silence(), Step::silence(), Step::silence()},
                   true, 4, {100ms, 200ms, 400ms}, "cannot reach the server: the request timed out"});
  cases.push_back({"a request time-out, not repeatable", {Step::silence()}, false, 1, {},
                   "cannot reach the server: the request timed out"});
  cases.push_back({"closed after the request, repeatable", {Step::close(), Step::close(), ok()}, true, 3,
                   {100ms, 200ms}, ""});
  cases.push_back({"closed after the request, not repeatable", {Step::close()}, false, 1, {},
                   "cannot reach the server: the connection closed before an answer"});
  // The status was 200, yet a body that breaks off is treated as an unreachable server and retried
  // like a closed connection.
  cases.push_back({"closed in the middle of the body", {Step::answer(cut), Step::answer(cut), Step::answer(cut),
                                                        Step::answer(cut)},
                   true, 4, {100ms, 200ms, 400ms}, broke_off});
  Reply after_interim = Reply::empty(204);
  after_interim.interim = true;
  // The call is not repeatable and has one attempt, so success shows that the interim answer is
  // skipped within the attempt, not by a retry.
  cases.push_back({"an interim 100 before the answer is passed over", {Step::answer(after_interim)}, false, 1, {}, ""});
  cases.push_back({"200 to a call that reads no answer, whatever its body",
                   {Step::answer(Reply::json(200, "not json"))}, false, 1, {}, ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all the rows, so the requests of the row before must go or the attempt
    // count would include them.
    server.clear_records();
    server.script("GET", kPath, c.steps);
    RecordedWaits waits;
    // A new client and a new recorder for each row keep earlier waits out of the comparison.
    auto cl = client(o, ClientSeams{{}, nullptr, waits.fn()});
    const auto r = run(cl.no_content(api::Method::Get, kPath, test_token(), no_body, c.repeatable));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else if (c.error == broke_off) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), ::testing::StartsWith(broke_off));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    const auto reqs = server.requests("GET", kPath);
    ASSERT_EQ(reqs.size(), c.attempts);
    EXPECT_EQ(waits.taken(), c.waits);
    server.script("GET", kPath, {});
    EXPECT_EQ(server.scripted_left(), 0u);
  }
}

// When the connection is never made, the request was never sent, so `repeatable` makes no
// difference: both rounds expect the same four attempts and three waits.
TEST_F(LinkTest, ConnectFailuresAreRetriedForEveryCall) {
  // A closed port behind a name that the stub resolves, so that attempts can be counted.
  struct Counting final : Resolver {
    // Each attempt resolves the name anew, so this count stands in for the server's records, which
    // a refused connection never reaches.
    awaitable<Result> resolve(std::string, std::uint16_t) override {
      ++asked;
      co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    }
    std::atomic<int> asked{0};
  };
  for (const bool repeatable : {true, false}) {
    SCOPED_TRACE(repeatable);
    // The test keeps its own reference to the stub, so the count can be read after the call.
    auto stub = std::make_shared<Counting>();
    RecordedWaits waits;
    auto c = make("https://localhost:1", TlsRoots::custom({server.ca_der()}), quick_options(),
                  ClientSeams{{}, stub, waits.fn()});
    auto r = run(c.no_content(api::Method::Post, "/v1/login", std::nullopt, no_body, repeatable));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiCallError::Kind::Unreachable);
    // Only the prefix is compared, since the rest is the system's own wording for a refused
    // connection.
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("cannot reach the server: connect: "));
    EXPECT_EQ(stub->asked, 4);
    EXPECT_EQ(waits.taken(), (std::vector<milliseconds>{100ms, 200ms, 400ms}));
  }
}

TEST_F(LinkTest, RetriesAreLoggedBeforeEachWaitAndAtLeastOneAttemptIsMade) {
  kivo::testing::LogCapture logs;
  server.script("GET", kPath, {unavailable(), unavailable(), unavailable(), unavailable()});
  auto r = run(client().no_content(api::Method::Get, kPath, std::nullopt, no_body, true));
  ASSERT_FALSE(r);
  const std::string text = logs.text();
  // The number logged is that of the attempt that has just failed. Attempts 1 to 3 are each
  // followed by a wait and have a line; the fourth ends the call and has none.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(text, ::testing::HasSubstr("server call failed; retrying attempt=" + std::to_string(i) +
                                           " error=server answered 503 Internal: HTTP 503"));
  }
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("attempt=4")));

  ClientOptions none = quick_options();
  // Zero is raised to one attempt. Two answers are scripted, so a second attempt would be answered
  // and show up in the count.
  none.max_attempts = 0;
  server.clear_records();
  server.script("GET", kPath, {unavailable(), unavailable()});
  EXPECT_FALSE(run(client(none).no_content(api::Method::Get, kPath, std::nullopt, no_body, true)));
  EXPECT_EQ(server.count("GET", kPath), 1u);
}

TEST_F(LinkTest, AnUnreadableAnswerIsUnexpectedAndNotRetried) {
  // The first body lacks a field; the second is a complete record followed by a stray `x`. A retry
  // of the first call would use up the second answer and give the wrong text.
  server.script("GET", "/v1/me",
                {Step::answer(Reply::json(200, "{}")), Step::answer(Reply::json(200, R"({"username":"alice","status":"approved"} x)"))});
  auto c = client();
  // In the order of the scripted answers, as each call takes the next one.
  const std::pair<const char*, const char*> expect[] = {
      {"unexpected server response: response body: missing field `username`", "{}"},
      {"unexpected server response: response body: trailing characters", "trailing"},
  };
  for (const auto& [text, what] : expect) {
    SCOPED_TRACE(what);
    auto r = run(c.json<api::MeResponse>(api::Method::Get, "/v1/me", test_token(), no_body, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  // Two calls, two requests: `repeatable` was true, but asking again would not make the body
  // readable.
  EXPECT_EQ(server.count("GET", "/v1/me"), 2u);
  // A record read from an answer that has white space around it.
  server.script("GET", "/v1/me", {Step::answer(Reply::json(200, " {\"status\":\"pending\",\"username\":\"bob\"}\n"))});
  // The fields come in the other order and a newline follows the record; neither counts as
  // trailing characters.
  auto good = run(c.json<api::MeResponse>(api::Method::Get, "/v1/me", test_token(), no_body, true));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->status, api::AccountStatus::Pending);
}

}  // namespace retry_test
}  // namespace kivo::link::test
