// The event stream's connection on the local account server: its URL, the upgrade's
// headers, refusals and time-outs, and the frames as they are read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo-core/link/event_stream.hpp"
#include "link_test_support.hpp"

namespace kivo::link::test {
namespace event_stream_test {

using kivo::testing::EventsStep;
using kivo::testing::WsFrame;

// The tests open a stream and read it one awaited call at a time, so the order of the results is
// the order in which the stream gave them.
class EventStreamTest : public LinkTest {
 protected:
  ApiResult<EventStream> open(const ServerClient& c) { return run(c.events(test_token())); }
  // Collects results up to and including the end of the stream. The cap of ten reads keeps a
  // stream that never reports its end from looping for ever.
  std::vector<ApiResult<std::optional<EventFrame>>> read_all(EventStream& s) {
    std::vector<ApiResult<std::optional<EventFrame>>> out;
    for (int i = 0; i < 10; ++i) {
      out.push_back(run(s.next()));
      // Two layers are tested here: an error has no value and reading goes on after it, while a
      // success that holds nullopt is the end.
      if (out.back() && !*out.back()) break;
    }
    return out;
  }
};

// The scheme is swapped (https to wss, http to ws) and the events path is appended after any path
// the base has, so a base ending in /api gives /api/v1/events.
TEST(EventStreamUrl, KeepsTheBasePathAndTakesTheScheme) {
  EXPECT_EQ(event_stream_url("https://127.0.0.1:8443/api"), "wss://127.0.0.1:8443/api/v1/events");
  EXPECT_EQ(event_stream_url("http://localhost:8080"), "ws://localhost:8080/v1/events");
  for (const char* bad : {"ftp://host", "host", "HTTPS://host"}) {
    auto r = event_stream_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "unexpected server response: server URL must be http(s)");
  }
}

TEST_F(EventStreamTest, TheUpgradeCarriesTheSessionAndTheProtocolOverTlsAndPlainTcp) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    server.script_events({EventsStep::accept()});
    const std::string base = (tls ? server.https_url() : server.http_url()) + "/api";
    auto stream = open(make(base, TlsRoots::custom({server.ca_der()})));
    ASSERT_TRUE(stream) << stream.error().text();
    // The count runs over both rounds: the plain connection is the first socket and the TLS one
    // the second. Without this wait, back() could be read before the server has recorded the new
    // socket.
    ASSERT_TRUE(server.wait_event_sockets(tls ? 2 : 1));
    const auto& req = server.event_sockets().back()->request();
    EXPECT_EQ(req.path(), "/api/v1/events");
    EXPECT_EQ(req.tls, tls);
    EXPECT_EQ(req.header("authorization"), "Bearer " + test_token().to_base64());
    // 7 characters for "Bearer " and 43 for the token, which is the length of 32 bytes in base64
    // without padding (256 bits / 6, rounded up).
    EXPECT_EQ(req.header("authorization")->size(), 7u + 43u);
    EXPECT_EQ(req.header("kivo-protocol"), "1");
  }
}

// A 401 counts as a status only with its error record; a bare one is an unexpected response. A
// bare 502 is still a status, given the code Internal.
TEST_F(EventStreamTest, RefusedAndUnansweredUpgrades) {
  struct Case {
    const char* what;
    EventsStep step;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"401 with its record", EventsStep::refuse(Reply::error(401, api::ApiErrorCode::Unauthorized, "expired")),
       "server answered 401 Unauthorized: expired"},
      {"a bare 401", EventsStep::refuse(Reply::empty(401)),
       "unexpected server response: HTTP 401 without an error body"},
      {"a bare 502", EventsStep::refuse(Reply::empty(502)), "server answered 502 Internal: HTTP 502"},
      {"no answer", EventsStep::unanswered(), "cannot reach the server: event connection timed out"},
  };
  ClientOptions o = quick_options();
  // The unanswered case ends only through this time-out, so a short one keeps the test quick.
  o.request_timeout = 300ms;
  const auto c = client(o);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    server.script_events({k.step});
    auto r = open(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.text);
  }
  // A refused session arrives as Status Unauthorized.
  server.script_events({cases[0].step});
  EXPECT_TRUE(open(c).error().is_status(api::ApiErrorCode::Unauthorized));
}

// Five frames go out and five items come back, but not one for one: the binary frame yields no
// item, and the last item is the end that follows the close.
TEST_F(EventStreamTest, FramesAreReadAsEventsAliveAndClosed) {
  const std::string offline = R"({"type":"contact_offline","device_key":")" + std::string(87, 'A') + R"("})";
  server.script_events({EventsStep::accept({WsFrame::text("{}"), WsFrame::binary("\x01\x02"), WsFrame::text(offline),
                                            WsFrame::ping(), WsFrame::close(4009, "another device")})});
  auto stream = open(client());
  ASSERT_TRUE(stream) << stream.error().text();
  auto items = read_all(*stream);
  ASSERT_EQ(items.size(), 5u);
  // A text frame that is no valid event gives an error without ending the stream; the items after
  // it are still read.
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().kind, ApiCallError::Kind::Unexpected);
  EXPECT_TRUE(items[0].error().message.starts_with("bad event: ")) << items[0].error().message;
  ASSERT_TRUE(items[1] && *items[1]);
  const auto* event = std::get_if<EventFrame::Event>(&(*items[1])->value);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(event->event.get<api::ServerEvent::ContactOffline>(), nullptr);
  ASSERT_TRUE(items[2] && *items[2]);
  EXPECT_TRUE(std::holds_alternative<EventFrame::Alive>((*items[2])->value));
  ASSERT_TRUE(items[3] && *items[3]);
  EXPECT_EQ((*items[3])->value, (EventFrame{EventFrame::Closed{4009, "another device"}}.value));
  // The end is a success holding nullopt, not an error.
  ASSERT_TRUE(items[4]);
  EXPECT_EQ(*items[4], std::nullopt);

  server.script_events({EventsStep::accept({WsFrame::close_without_code()})});
  auto bare = open(client());
  ASSERT_TRUE(bare);
  auto closed = run(bare->next());
  ASSERT_TRUE(closed && *closed);
  // A close frame that carries no code is read as code 0 with an empty reason.
  EXPECT_EQ((*closed)->value, (EventFrame{EventFrame::Closed{0, ""}}.value));
}

TEST_F(EventStreamTest, ACloseFollowedAtOnceByTheSocketsEndIsReadAsThatClose) {
  // The answer to the close and the TLS teardown fail against the closed socket; the code stands.
  for (bool tls : {false, true}) {
    const auto c = make(tls ? server.https_url() : server.http_url(), TlsRoots::custom({server.ca_der()}));
    for (std::uint16_t code : {4001, 4008, 4009, 1000}) {
      // Whether the socket's end overtakes the handling of the close depends on timing, so each
      // code is tried 15 times per scheme: 2 x 4 x 15 = 120 connections.
      for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(::testing::Message() << (tls ? "https " : "http ") << code << " round " << round);
        server.script_events({EventsStep::accept({WsFrame::close_and_drop(code, "bye")})});
        auto stream = open(c);
        ASSERT_TRUE(stream) << stream.error().text();
        auto first = run(stream->next());
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_TRUE(*first);
        EXPECT_EQ((*first)->value, (EventFrame{EventFrame::Closed{code, "bye"}}.value));
        // Once the close has been handed out, the broken socket must show as a plain end and not
        // as a read error.
        auto end = run(stream->next());
        ASSERT_TRUE(end) << end.error().text();
        EXPECT_EQ(*end, std::nullopt);
      }
    }
  }
}

TEST_F(EventStreamTest, ClosingSendsACloseWithoutACode) {
  server.script_events({EventsStep::accept()});
  auto stream = open(client());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(server.wait_event_sockets(1));
  run(stream->close());
  EXPECT_TRUE(server.event_sockets().back()->wait_ended());
  // Reading after a local close gives the same end as after a close from the server.
  auto after = run(stream->next());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

}  // namespace event_stream_test
}  // namespace kivo::link::test
