// The presence task on the engine recorder's scripted network status, the link's start
// and engine attachment, what a fault inside either task of the link ends, and the engine
// configuration the link supplies.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo-core/engine/config.hpp"
#include "kivo-core/link/contacts.hpp"
#include "kivo-core/link/hold.hpp"
#include "people_support.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"

namespace kivo::link::test {
namespace presence_test {

using kivo::testing::FakeClock;
using kivo::testing::LogCapture;

net::DialTarget target(const Person& p, std::size_t direct) {
  net::DialTarget t{p.cert.transport_key, std::string("https://relay.test"), {}};
  for (std::size_t i = 0; i < direct; ++i) t.direct_addrs.push_back("192.0.2.3:" + std::to_string(6000 + i));
  return t;
}

// An engine whose network status throws: a fault inside the presence task.
class BrokenEngine final : public LinkEngine {
 public:
  std::string debug() const override { return "BrokenEngine"; }
  void retry_peer(const DeviceKey&) override {}
  void peer_presence(const DeviceKey&, bool) override {}
  void disconnect_peer(const DeviceKey&) override {}
  void peer_cert_rotated(const DeviceCert&) override {}
  void hold_event(const api::ServerEvent&) override {}
  void link_connected() override {}
  std::optional<std::pair<api::PeerAddr, net::RelayState>> net_status() const override {
    throw std::runtime_error("no network status");
  }
  std::optional<net::NetChanges> net_changes() const override { return std::nullopt; }
};

// Hooks that throw when a connection comes online: a fault inside the event task.
class BrokenHooks final : public LinkHooks {
 public:
  void online() override { throw std::runtime_error("the hooks broke"); }
};

class PresenceTest : public PeopleTest {
 protected:
  std::size_t puts() const { return server.count("PUT", "/v1/presence"); }
  static bool logged(LogCapture& log, std::string_view line) { return log.text().find(line) != std::string::npos; }
  std::vector<LinkEvent> relay_events(Person& p) {
    std::vector<LinkEvent> out;
    for (auto& e : p.drain()) {
      if (e.get<LinkEvent::Relay>()) out.push_back(std::move(e));
    }
    return out;
  }
  // The links opened after it wait on the fake clock.
  void on_fake_clock() {
    configure = [this](LinkConfig& c) { c.sleep_for = steady.sleep_for_fn(); };
  }
  // Until f holds, moving the clock to each wait parked on it.
  bool until_moved(const std::function<bool()>& f) {
    return until([&] {
      if (const auto s = steady.sleeps(); !s.empty() && s.front() > steady.now()) steady.advance(s.front() - steady.now());
      return f();
    });
  }
  const LinkEvent connected = LinkEvent::Relay{net::RelayState::connected()};
  const LinkEvent connecting = LinkEvent::Relay{net::RelayState::connecting()};
  FakeClock steady;  // the presence task's settle and retry waits
};

TEST_F(PresenceTest, TheAddressIsPublishedWhileTheRelayIsConnectedAndWhenItChanged) {
  on_fake_clock();
  Person& a = person("anna");
  LogCapture log;
  a.engine->set_addr(target(a, 40));
  a.engine->set_relay(net::RelayState::connected());
  a.link->attach_engine(a.engine);
  // The request is counted as it arrives, the address kept when the route has run.
  ASSERT_TRUE(until([&] { return puts() == 1 && accounts.published(a.name); }));
  const auto sent = accounts.published(a.name);
  EXPECT_EQ(sent->direct_addrs.size(), 32u);
  EXPECT_EQ(sent->relay_url, "https://relay.test");
  EXPECT_TRUE(until([&] { return log.text().find("presence published direct=40") != std::string::npos; }));
  EXPECT_EQ(relay_events(a), std::vector<LinkEvent>{connected});

  // The same address again: nothing once it settled, before the next change's pass.
  a.engine->set_addr(target(a, 40));
  ASSERT_TRUE(until([&] { return steady.sleeps().size() == 1; }));
  steady.advance(250ms);

  // The relay lost and back: announced twice, published again.
  a.engine->set_relay(net::RelayState::connecting());
  std::vector<LinkEvent> seen;
  ASSERT_TRUE(until_moved([&] {
    for (auto& e : relay_events(a)) seen.push_back(std::move(e));
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<LinkEvent>{connecting});
  EXPECT_EQ(puts(), 1u);
  a.engine->set_relay(net::RelayState::connected());
  ASSERT_TRUE(until_moved([&] { return puts() == 2; }));
  EXPECT_EQ(relay_events(a), std::vector<LinkEvent>{connected});

  // A changed address is published.
  a.engine->set_addr(target(a, 2));
  ASSERT_TRUE(until_moved([&] { return puts() == 3; }));
  EXPECT_TRUE(until([&] { return accounts.published(a.name)->direct_addrs.size() == 2u; }));
}

TEST_F(PresenceTest, ARelayStillConnectingPublishesNothingUntilItConnects) {
  on_fake_clock();
  Person& a = person("anna");
  a.engine->set_addr(target(a, 1));
  a.engine->set_relay(net::RelayState::connecting());
  a.link->attach_engine(a.engine);
  ASSERT_TRUE(until([&] { return a.events->try_recv() == std::optional<LinkEvent>(connecting); }));
  EXPECT_EQ(puts(), 0u);
  // The notice of the connected relay: published once it settled, and not before.
  a.engine->set_relay(net::RelayState::connected());
  ASSERT_TRUE(until([&] { return steady.sleeps().size() == 1; }));
  EXPECT_EQ(steady.sleeps().front() - steady.now(), 250ms);
  steady.advance(250ms - 1ns);
  EXPECT_EQ(puts(), 0u);
  steady.advance(1ns);
  ASSERT_TRUE(until([&] { return puts() == 1; }));
  EXPECT_EQ(relay_events(a), std::vector<LinkEvent>{connected});
}

TEST_F(PresenceTest, ANewEngineIsAnnouncedAndPublishedAgainAndOnlyAnOnlineLinkTellsItSo) {
  Person& a = person("anna");
  a.shared().set_state(LinkState::Offline);
  a.drain();
  a.engine->set_addr(target(a, 1));
  a.engine->set_relay(net::RelayState::connected());
  a.link->attach_engine(a.engine);
  ASSERT_TRUE(until([&] { return puts() == 1; }));
  EXPECT_EQ(relay_events(a), std::vector<LinkEvent>{connected});

  // The engine restarted at the same address: its relay is announced and the address
  // published again.
  auto fresh = std::make_shared<EngineRecorder>();
  fresh->set_addr(target(a, 1));
  fresh->set_relay(net::RelayState::connected());
  a.link->attach_engine(fresh);
  ASSERT_TRUE(until([&] { return puts() == 2; }));
  EXPECT_TRUE(until([&] { return relay_events(a) == std::vector<LinkEvent>{connected}; }));
  for (const auto& e : {a.engine, fresh}) {
    const auto calls = e->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), EngineCall::connected()), 0);
  }
}

TEST_F(PresenceTest, AnUnregisteredDevicePublishesNothingAndRetriesNothing) {
  on_fake_clock();
  Person& n = person("nobody", false);
  n.engine->set_addr(target(n, 1));
  n.engine->set_relay(net::RelayState::connected());
  n.link->attach_engine(n.engine);
  ASSERT_TRUE(until([&] { return relay_events(n) == std::vector<LinkEvent>{connected}; }));
  EXPECT_TRUE(steady.sleeps().empty());  // no retry waits
  steady.advance(1s);                    // past a retry of the first delay
  EXPECT_EQ(puts(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PresenceTest, StartAndAttachRunEachTaskOnce) {
  on_fake_clock();
  Person& a = person("anna");
  a.link->start();
  a.link->start();
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online; }));

  // Attached while Online: told at once. Later attaches wake the one presence task,
  // which publishes even an unchanged address.
  a.engine->set_addr(target(a, 1));
  a.engine->set_relay(net::RelayState::connected());
  for (int i = 0; i < 3; ++i) a.link->attach_engine(a.engine);
  const auto calls = a.engine->calls();
  EXPECT_GE(std::count(calls.begin(), calls.end(), EngineCall::connected()), 3);
  ASSERT_TRUE(until([&] { return puts() >= 2; }));
  EXPECT_LE(puts(), 4u);  // the first pass, two wake-ups and the online step's wake-up at most
  // One event task and one presence task, however often started and attached.
  EXPECT_EQ(a.shared().loops(), 2);
  EXPECT_EQ(server.event_sockets().size(), 1u);
}

TEST_F(PresenceTest, BothTasksHaveEndedSoonAfterTheShutdown) {
  Person& a = person("anna");
  EXPECT_TRUE(run(a.link->loops_ended(0ms)));  // nothing started
  a.engine->set_addr(target(a, 1));
  a.engine->set_relay(net::RelayState::connected());
  a.link->start();
  a.link->attach_engine(a.engine);
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online && puts() >= 1; }));
  EXPECT_FALSE(run(a.link->loops_ended(100ms)));
  LogCapture log;
  run(a.link->shutdown());
  EXPECT_TRUE(run(a.link->loops_ended(10s)));
  EXPECT_EQ(log.text().find(" failed: "), std::string::npos) << log.text();  // a stop ends them quietly
}

TEST_F(PresenceTest, AFailedEventTaskIsLoggedAndLeavesTheLinkOfflineWithoutAConnection) {
  Person& a = person("anna");
  LogCapture log;
  a.link->set_hooks(std::make_shared<BrokenHooks>());
  a.link->start();
  ASSERT_TRUE(until([&] { return logged(log, "the server event task failed: the hooks broke"); })) << log.text();
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Offline; }));
  EXPECT_FALSE(a.shared().with_directory([](const DirState& d) { return d.presence_live(); }));
  EXPECT_TRUE(run(a.link->loops_ended(10s)));
  ASSERT_EQ(server.event_sockets().size(), 1u);
  EXPECT_TRUE(server.event_sockets().front()->wait_ended());
  // Nothing is left to connect again, even when asked to.
  a.link->reconnect_events();
  EXPECT_TRUE(run(a.link->loops_ended(0ms)));
  EXPECT_EQ(server.event_sockets().size(), 1u);
  EXPECT_EQ(a.link->state(), LinkState::Offline);
}

TEST_F(PresenceTest, AFailedPresenceTaskIsLoggedAndTheEventTaskGoesOn) {
  Person& a = person("anna");
  LogCapture log;
  a.link->start();
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online; }));
  a.link->attach_engine(std::make_shared<BrokenEngine>());
  ASSERT_TRUE(until([&] { return logged(log, "the presence task failed: no network status"); })) << log.text();
  EXPECT_FALSE(run(a.link->loops_ended(100ms)));  // the event task still runs
  EXPECT_EQ(a.link->state(), LinkState::Online);
  a.link->reconnect_events();
  ASSERT_TRUE(until([&] { return server.event_sockets().size() == 2u && a.link->state() == LinkState::Online; }));
  run(a.link->shutdown());
  EXPECT_TRUE(run(a.link->loops_ended(10s)));
  EXPECT_EQ(puts(), 0u);
}

TEST_F(PresenceTest, ContactsHearOfADeviceWhoseEventStreamEnded) {
  Person& a = person("anna");
  Person& b = person("bruno");
  befriend(a, b);
  a.link->start();
  ASSERT_TRUE(until([&] { return a.link->state() == LinkState::Online; }));
  b.link->start();
  ASSERT_TRUE(until([&] { return b.link->state() == LinkState::Online; }));
  const LinkEvent online = LinkEvent::ContactOnline{"bruno", b.device_key()};
  const LinkEvent offline = LinkEvent::ContactOffline{"bruno", b.device_key()};
  std::vector<LinkEvent> seen;
  auto saw = [&](const LinkEvent& e) {
    for (auto& got : a.drain()) seen.push_back(std::move(got));
    return std::find(seen.begin(), seen.end(), e) != seen.end();
  };
  ASSERT_TRUE(until([&] { return saw(online); }));
  b.engine->set_addr(target(b, 1));
  b.engine->set_relay(net::RelayState::connected());
  b.link->attach_engine(b.engine);
  ASSERT_TRUE(until([&] { return accounts.published(b.name).has_value(); }));

  // Its end: offline to the contacts, the address no longer published.
  EXPECT_FALSE(saw(offline));
  run(b.link->shutdown());
  ASSERT_TRUE(until([&] { return saw(offline); }));
  EXPECT_FALSE(accounts.published(b.name));
}

// Failed publishes wait the first delay, then twice and four times it; a success starts
// over: after it (and the next change's settle wait) a failure waits the first delay again.
TEST_F(PresenceTest, FailedPublishesBackOffAndASuccessResetsTheDelay) {
  constexpr auto first = 150ms;
  configure = [this, first](LinkConfig& c) {
    c.stream_backoff = first;
    c.stream_backoff_max = 10s;
    c.jitter_byte = [] { return std::uint8_t{128}; };  // the delay itself, within a part in a thousand
    c.sleep_for = steady.sleep_for_fn();
  };
  Person& a = person("anna");
  const auto failed = Step::answer(Reply::error(400, api::ApiErrorCode::BadRequest, "no"));
  server.script("PUT", "/v1/presence", {failed, failed, failed, Step::route(), failed});
  // The one wait parked after the given number of publishes, then moved past.
  const auto wait_after = [&](std::size_t published) {
    std::chrono::nanoseconds wait{};
    EXPECT_TRUE(until([&] {
      const auto s = steady.sleeps();
      if (puts() != published || s.size() != 1 || s.front() <= steady.now()) return false;
      wait = s.front() - steady.now();
      return true;
    })) << "no wait after publish " << published;
    steady.advance(wait);
    return wait;
  };
  const auto about = [&](std::chrono::nanoseconds wait, int times) {
    EXPECT_GE(wait, times * first) << times;
    EXPECT_LE(wait, std::chrono::nanoseconds(times * first) * 1001 / 1000) << times;
  };
  a.engine->set_addr(target(a, 1));
  a.engine->set_relay(net::RelayState::connected());
  a.link->attach_engine(a.engine);
  about(wait_after(1), 1);
  about(wait_after(2), 2);
  about(wait_after(3), 4);
  ASSERT_TRUE(until([&] { return puts() == 4 && accounts.published(a.name); }));
  EXPECT_TRUE(steady.sleeps().empty());  // published: no retry

  a.engine->set_addr(target(a, 2));
  EXPECT_EQ(wait_after(4), 250ms);  // the change settles
  about(wait_after(5), 1);          // the fifth fails: the first delay again, not eight times
  ASSERT_TRUE(until([&] { return puts() == 6; }));
  EXPECT_TRUE(until([&] { return accounts.published(a.name)->direct_addrs.size() == 2u; }));
}

TEST_F(PresenceTest, APublishRefusedAsNotApprovedRefreshesTheAccount) {
  Person& a = person("anna");
  accounts.set_status(a.name, api::AccountStatus::Pending);
  server.script("PUT", "/v1/presence", {Step::answer(Reply::error(403, api::ApiErrorCode::NotApproved))});
  const auto me = server.count("GET", "/v1/me");
  a.engine->set_addr(target(a, 1));
  a.engine->set_relay(net::RelayState::connected());
  a.link->attach_engine(a.engine);
  ASSERT_TRUE(until([&] { return server.count("GET", "/v1/me") == me + 1; }));
  EXPECT_TRUE(until([&] { return a.link->account_status() == api::AccountStatus::Pending; }));
  EXPECT_EQ(puts(), 1u);
  EXPECT_FALSE(accounts.published(a.name));
}

TEST_F(PresenceTest, TheEngineConfigurationComesFromTheKeyStoreAndTheLink) {
  Person& a = person("anna");
  auto config = a.link->engine_config(tmp / "received");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->device.identity.cert(), a.cert);
  EXPECT_EQ(config->device.save_dir, tmp / "received");
  EXPECT_EQ(config->seams.contacts.get(), dynamic_cast<engine::ContactPolicy*>(
                                        dynamic_cast<ServerDirectory*>(config->seams.addresses.get())));
  EXPECT_NE(dynamic_cast<ServerDirectory*>(config->seams.contacts.get()), nullptr);
  ASSERT_NE(dynamic_cast<LinkHold*>(config->seams.hold_service.get()), nullptr);
  EXPECT_EQ(config->seams.hold_service->debug(), "LinkHold(" + server.https_url() + ")");
  EXPECT_EQ(config->limits.hold_limits, engine::HoldLimits{});
  EXPECT_EQ(config->device.relay_url, std::nullopt);
  // The application's parts are left to it.
  EXPECT_EQ(config->seams.store, nullptr);
  EXPECT_EQ(config->seams.accept, nullptr);
  EXPECT_EQ(config->seams.albums, nullptr);

  Person& n = person("nobody", false);
  auto none = n.link->engine_config(tmp / "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, LinkError::Kind::KeyStore);
}

}  // namespace presence_test
}  // namespace kivo::link::test
