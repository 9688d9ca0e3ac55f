// The event stream loop against the local account server and its account model: the
// online steps, how each end of a connection is followed, the session's part, and the
// stop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kivo-core/link/internal/events.hpp"
#include "kivo-core/util/select.hpp"
#include "people_support.hpp"
#include "testing/fake_clock.hpp"

namespace kivo::link::test {
namespace event_loop_test {

using kivo::testing::EventsStep;
using kivo::testing::FakeClock;
using kivo::testing::WsFrame;

const std::string kSnapshot = R"({"type":"presence_snapshot","contacts":[]})";

class EventLoopTest : public PeopleTest {
 protected:
  EventLoopTest() {
    configure = [this](LinkConfig& c) {
      c.stream_backoff = 50ms;
      c.stream_backoff_max = 400ms;
      c.stream_silence = 400ms;
      c.jitter_byte = [] { return std::uint8_t{128}; };
      c.sleep_for = steady.sleep_for_fn();
    };
  }
  ~EventLoopTest() override {
    for (auto& [p, f] : loops_) {
      run(p->link->shutdown());
      EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    }
  }

  void start_loop(Person& p) {
    loops_.emplace_back(&p, boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                                  events_loop(link_shared(*p.link)), boost::asio::use_future));
  }
  bool has_call(Person& p, const EngineCall& c) {
    const auto calls = p.engine->calls();
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }
  bool woke_presence(Person& p) {
    return run(async::with_timeout(100ms, p.shared().presence_wake().wait()));
  }
  std::size_t sockets() const { return server.event_sockets().size(); }
  // Until f holds, moving the clock to each wait parked on it.
  bool until_moved(const std::function<bool()>& f) {
    return until([&] {
      if (const auto s = steady.sleeps(); !s.empty() && s.front() > steady.now()) steady.advance(s.front() - steady.now());
      return f();
    });
  }

  FakeClock steady;  // the loop's back-off waits

  std::vector<std::pair<Person*, std::future<void>>> loops_;
};

TEST_F(EventLoopTest, AnApprovedAccountRunsTheOnlineStepsOncePerConnection) {
  Person& a = person("anna");
  Person& b = person("bruno");
  befriend(a, b);
  const auto me = server.count("GET", "/v1/me");
  const auto lists = server.count("GET", "/v1/contacts");
  start_loop(a);
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online; }));
  EXPECT_EQ(server.count("GET", "/v1/me"), me + 1);
  EXPECT_EQ(server.count("GET", "/v1/contacts"), lists + 1);
  EXPECT_EQ(a.engine->calls(), std::vector<EngineCall>{EngineCall::connected()});
  EXPECT_TRUE(woke_presence(a));
  EXPECT_TRUE(a.shared().with_directory([](const DirState& d) { return d.presence_live(); }));

  // Bruno's stream comes: Anna hears that his device is online.
  a.drain();
  start_loop(b);
  ASSERT_TRUE(until([&] { return has_call(a, EngineCall::presence(b.device_key(), true)); }));
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{(LinkEvent::ContactOnline{"bruno", b.device_key()})});
  EXPECT_TRUE(a.link->contact("bruno")->online);
}

TEST_F(EventLoopTest, AnAccountNotApprovedIsOnlineWithoutTheStepsUntilItsApprovalReconnects) {
  Person& a = person("anna");
  accounts.set_status(a.name, api::AccountStatus::Pending);
  start_loop(a);
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online; }));
  EXPECT_EQ(server.count("GET", "/v1/contacts"), 0u);
  EXPECT_TRUE(a.engine->calls().empty());
  EXPECT_FALSE(woke_presence(a));
  EXPECT_EQ(sockets(), 1u);

  accounts.set_status(a.name, api::AccountStatus::Approved);
  ASSERT_TRUE(until([&] { return has_call(a, EngineCall::connected()); }));
  EXPECT_EQ(sockets(), 2u);
  EXPECT_EQ(server.count("GET", "/v1/contacts"), 1u);
  EXPECT_EQ(a.link->account_status(), api::AccountStatus::Approved);
}

TEST_F(EventLoopTest, EachEndOfAConnectionIsFollowedAsItsCodeSays) {
  Person& a = person("anna");
  start_loop(a);
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online; }));

  // Each close as a clean close handshake, then as a server that ends the connection
  // right after its close frame.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "closed at once" : "clean close");
    const auto close = [&](std::uint16_t code, std::string reason = {}) {
      server.event_sockets().back()->send(drop ? WsFrame::close_and_drop(code, std::move(reason))
                                               : WsFrame::close(code, std::move(reason)));
    };
    const auto base = sockets();

    // 4009: replaced until told to reconnect.
    close(4009, "another device");
    ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Replaced; }));
    EXPECT_TRUE(steady.sleeps().empty());  // no back-off: only the kick ends the wait
    steady.advance(1s);
    EXPECT_EQ(sockets(), base);
    EXPECT_EQ(a.link->state(), LinkState::Replaced);
    a.link->reconnect_events();
    ASSERT_TRUE(until([&] { return sockets() == base + 1 && a.link->state() == LinkState::Online; }));

    // 4001: the session is cleared and the next connection logs in again.
    const auto logins = server.count("POST", "/v1/login");
    const auto token = a.keys.session()->token;
    close(4001);
    ASSERT_TRUE(until([&] { return sockets() == base + 2 && a.link->state() == LinkState::Online; }));
    EXPECT_EQ(server.count("POST", "/v1/login"), logins + 1);
    EXPECT_NE(a.keys.session()->token, token);

    // 4008 and a kick: at once; another code: lost, then again after the back-off.
    close(4008);
    ASSERT_TRUE(until([&] { return sockets() == base + 3 && a.link->state() == LinkState::Online; }));
    a.link->reconnect_events();
    ASSERT_TRUE(until([&] { return sockets() == base + 4 && a.link->state() == LinkState::Online; }));
    for (std::uint16_t code : {1000, 4002}) {
      a.drain();
      const auto before = sockets();
      close(code);
      ASSERT_TRUE(until_moved([&] { return sockets() == before + 1 && a.link->state() == LinkState::Online; }));
      const auto events = a.drain();
      EXPECT_NE(std::find(events.begin(), events.end(), LinkEvent(LinkEvent::State{LinkState::Offline})), events.end())
          << code;
    }
  }
}

// A server that ends the connection right after its close frame, many times over: each
// code still has its own consequence.
TEST_F(EventLoopTest, ClosesFollowedAtOnceByTheConnectionsEndKeepTheirConsequences) {
  Person& a = person("anna");
  start_loop(a);
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online; }));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto base = sockets();
    server.event_sockets().back()->send(WsFrame::close_and_drop(4009, "another device"));
    ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Replaced; }));
    const auto token = a.keys.session()->token;
    a.link->reconnect_events();
    ASSERT_TRUE(until([&] { return sockets() == base + 1 && a.link->state() == LinkState::Online; }));
    server.event_sockets().back()->send(WsFrame::close_and_drop(4001));
    ASSERT_TRUE(until([&] { return sockets() == base + 2 && a.link->state() == LinkState::Online; }));
    EXPECT_NE(a.keys.session()->token, token);
    server.event_sockets().back()->send(WsFrame::close_and_drop(4008));
    ASSERT_TRUE(until([&] { return sockets() == base + 3 && a.link->state() == LinkState::Online; }));
    EXPECT_EQ(sockets(), base + 3) << "no connection more than the codes asked for";
  }
}

TEST_F(EventLoopTest, AFirstEventThatIsNoSnapshotAndSilenceAreLost) {
  Person& a = person("anna");
  const std::string offline = R"({"type":"contact_offline","device_key":")" + a.device_key().to_base64() + R"("})";
  server.script_events({EventsStep::accept({WsFrame::text(offline)}),
                        EventsStep::accept({WsFrame::text(kSnapshot), WsFrame::binary("x"), WsFrame::binary("y")})});
  start_loop(a);
  // The third connection is the model's: the first two ended as lost (the second by silence).
  ASSERT_TRUE(until_moved([&] { return sockets() == 3 && a.link->state() == LinkState::Online; }));
  const auto events = a.drain();
  EXPECT_EQ(std::count(events.begin(), events.end(), LinkEvent(LinkEvent::State{LinkState::Offline})), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), LinkEvent(LinkEvent::State{LinkState::Online})), 2);
}

TEST_F(EventLoopTest, AServerThatClosesBeforeTheFirstEventIsNotAskedAgainAtOnce) {
  configure = [this](LinkConfig& c) {
    c.stream_backoff = 2s;
    c.stream_backoff_max = 4s;
    c.jitter_byte = [] { return std::uint8_t{128}; };  // the delay itself
    c.sleep_for = steady.sleep_for_fn();
  };
  Person& a = person("anna");
  for (std::uint16_t code : {4001, 4008}) {
    server.script_events({EventsStep::accept({WsFrame::close(code)})});
  }
  start_loop(a);
  ASSERT_TRUE(until([&] { return sockets() == 1 && a.link->state() == LinkState::Connecting; }));
  // The back-off's first delay, with no connection before it ends.
  ASSERT_TRUE(until([&] { return steady.sleeps().size() == 1; }));
  const auto wait = steady.sleeps().front() - steady.now();
  EXPECT_GE(wait, 2s * 99 / 100);  // the jitter byte rounds down a little
  steady.advance(wait - 1ms);
  EXPECT_EQ(steady.sleeps().size(), 1u);
  EXPECT_EQ(sockets(), 1u);
  steady.advance(1ms);
  ASSERT_TRUE(until([&] { return sockets() == 2; }));
}

TEST_F(EventLoopTest, ARefusedDeviceIsUnauthorisedAndStopEndsEveryWait) {
  Person& a = person("anna");
  accounts.refuse_key(a.cert.transport_key);
  start_loop(a);
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Unauthorised; }));
  EXPECT_EQ(sockets(), 0u);
  // The destructor's shutdown ends the 60 s wait at once.
}

TEST_F(EventLoopTest, TheStopEndsAConnectionTheServerLeavesUnanswered) {
  Person& a = person("anna");
  server.script_events({EventsStep::unanswered()});
  start_loop(a);
  ASSERT_TRUE(until([&] { return server.count("GET", "/v1/events") == 1; }));
  run(a.link->shutdown());
  // Well before the connection's own time-out (the request time-out, 2 s here).
  EXPECT_EQ(loops_.back().second.wait_for(1s), std::future_status::ready);
}

TEST_F(EventLoopTest, AnUnregisteredDeviceWaitsSilently) {
  Person& a = person("anna", false);
  const auto requests = server.requests().size();
  start_loop(a);
  // A wait between the asks, and nothing sent for either.
  for (int ask = 0; ask < 2; ++ask) {
    ASSERT_TRUE(until([&] {
      const auto s = steady.sleeps();
      return s.size() == 1 && s.front() == steady.now() + 1s;
    }));
    steady.advance(1s);
  }
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(a.link->state(), LinkState::Connecting);
}

}  // namespace event_loop_test
}  // namespace kivo::link::test
