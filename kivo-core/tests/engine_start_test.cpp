// Engine::start and Engine::shutdown, and the control handle: what a failed start
// returns, a restart over a file store, the order a peer sees at shutdown, bounded waits
// for receives and tasks that do not stop, and the control handle while the engine runs
// and after it is gone.

#include <fstream>
#include <future>

#include "engine_test_support.hpp"
#include "kivo-core/store/file_store.hpp"
#include "store_fixtures.hpp"
#include "testing/probe_store.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/relay_server.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace engine_start_test {

using namespace std::chrono_literals;
using testing::StartedEngine;

class StartTest : public EngineTest {
 protected:
  EngineConfig config() { return testing::loopback_config(me, std::make_shared<testing::FakeContacts>()); }
  EngineResult<Started> start(EngineConfig c) { return testing::start_engine(rt, std::move(c)); }

  const TestDevice me = TestDevice::make(1);
  const TestDevice other = TestDevice::make(2);

  // A raw peer that dialled the engine, with its registered session.
  RawStream dial_in(StartedEngine& e, RawPeer& raw) {
    e.know(raw.device(), raw.addr());
    auto r = run(raw.handshake(e.addr(), raw.hello()));
    if (!r || !std::holds_alternative<peer::Hello>(r->answer)) throw std::runtime_error("no session");
    run(testing::eventually([&] { return session::live(*e.inner(), raw.device().device_key()) != nullptr; }));
    return std::move(r->stream);
  }
};

TEST_F(StartTest, AFailedStartSaysWhy) {
  testing::TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  auto store = std::make_shared<testing::ProbeStore>();
  store->fail("load", store::StoreError::other("disk on fire"));

  struct Case {
    const char* name;
    std::function<void(EngineConfig&)> change;
    EngineError::Kind kind;
    std::string text_starts;
  };
  const Case cases[] = {
      {"a save folder under a file", [&](EngineConfig& c) { c.device.save_dir = dir.path() / "file" / "save"; },
       EngineError::Kind::SaveDir, "save directory " + (dir.path() / "file" / "save").string() + ": "},
      {"a relay URL that does not parse", [](EngineConfig& c) { c.device.relay_url = "ftp://relay.example"; },
       EngineError::Kind::Net, "bad peer address: bad relay URL"},
      {"a transport setting out of range", [](EngineConfig& c) { c.tuning.transport.keep_alive_ms = 0ms; },
       EngineError::Kind::Net, "could not start the network endpoint: transport tuning: keep_alive out of range"},
      {"an address that is not this machine's",
       [](EngineConfig& c) { c.test.binding.addrs = {{boost::asio::ip::make_address_v4("192.0.2.1"), 0}}; },
       EngineError::Kind::Net, "could not start the network endpoint: "},
      {"a store that cannot load", [&](EngineConfig& c) { c.seams.store = store; }, EngineError::Kind::Store,
       "transfer store: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.change(cfg);
    auto r = start(std::move(cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text().substr(0, c.text_starts.size()), c.text_starts) << r.error().text();
  }
  EXPECT_EQ(store->calls("load"), 1);
}

TEST_F(StartTest, AConfigurationWithoutARequiredSeamIsRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::function<void(EngineSeams&)> drop;
    EngineError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no store", [](EngineSeams& s) { s.store.reset(); }, EngineError::Kind::Store, "transfer store: none given"},
      {"no contacts", [](EngineSeams& s) { s.contacts.reset(); }, EngineError::Kind::Net,
       "could not start the network endpoint: no contact policy"},
      {"no address book", [](EngineSeams& s) { s.addresses.reset(); }, EngineError::Kind::Net,
       "could not start the network endpoint: no address book"},
      {"no accept policy", [](EngineSeams& s) { s.accept.reset(); }, EngineError::Kind::Net,
       "could not start the network endpoint: no accept policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto cfg = config();
    cfg.device.save_dir = dir.path() / "save";
    c.drop(cfg.seams);
    auto r = start(std::move(cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "save"));
  }
}

TEST_F(StartTest, ARestartLoadsWhatTheFileStoreKept) {
  testing::TempDir dir;
  auto files = std::make_shared<store::FileStore>(dir.path() / "state");
  namespace st = store::test;
  ASSERT_TRUE(files->save_outgoing(st::tid(3), st::outgoing(st::tid(3))));
  ASSERT_TRUE(files->save_incoming(st::tid(1), st::incoming(st::tid(1))));
  ASSERT_TRUE(files->save_send_intent(st::tid(2), st::intent(5)));
  auto before = files->load();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 3u);

  // Every stored transfer runs again: the send and the intent fail on their missing
  // sources, and the peers are no contacts, so every transfer ends and is forgotten.
  const auto transfers = dir.path() / "state" / "transfers";
  auto probe = std::make_shared<testing::ProbeStore>(std::make_shared<store::FileStore>(dir.path() / "state"));
  auto cfg = config();
  cfg.seams.store = probe;
  StartedEngine e(rt, me, std::move(cfg));
  EXPECT_EQ(probe->calls("load"), 1);
  // Watched on disk: a load here would tidy the store under the engine.
  run(testing::eventually([&] { return testing::list_dir(transfers).empty(); }));
  run(e.shutdown());
  auto after = files->load();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(StartTest, ShutdownClosesSessionsWithShutdownAndStopsEverything) {
  StartedEngine e(rt, me);
  RawPeer raw(other);
  auto control = dial_in(e, raw);
  const auto handle = e.engine().control();
  ASSERT_TRUE(handle.is_running());

  run(e.shutdown());
  EXPECT_EQ(run(control.closed()), net::NetError::closed(0, "shutdown"));
  EXPECT_TRUE(e.inner()->stopping());
  EXPECT_EQ(e.inner()->active->count(), 0u);
  EXPECT_FALSE(handle.is_running());
  // A task spawned now never runs.
  bool ran = false;
  auto task = [](bool* flag) -> awaitable<void> {
    *flag = true;
    co_return;
  };
  e.inner()->spawn(task(&ran));
  run(testing::eventually([&] { return e.inner()->active->count() == 0; }));
  EXPECT_FALSE(ran);
  run(raw.close());
}

TEST_F(StartTest, ShutdownDoesNotWaitLongForWhatDoesNotStop) {
  auto cfg = config();
  cfg.test.timing.stop_answers = 100ms;
  cfg.test.timing.drain = 100ms;
  StartedEngine e(rt, me, std::move(cfg));
  // A receive that records the stop request and never answers it.
  auto deaf = testing::stub_receive(*e.inner(), tid(1), other.device_key());
  // A blocking job that only ends when the test lets it.
  std::promise<void> release;
  auto hold = release.get_future().share();
  auto job = [](std::shared_ptr<Inner> inner, std::shared_future<void> until) -> awaitable<void> {
    auto wait = [until] { until.wait(); };
    (void)co_await inner->blocking(std::move(wait));
  };
  async::spawn(rt.executor(), job(e.inner(), hold));
  run(testing::eventually([&] { return e.inner()->active->count() >= 3; }));

  run(e.shutdown());
  run(testing::eventually([&] { return deaf.log->count<InMsg::Request>() == 1; }));
  EXPECT_TRUE(e.inner()->stopping());
  EXPECT_GE(e.inner()->active->count(), 1u);  // the job still runs
  release.set_value();
  EXPECT_TRUE(run(e.inner()->active->wait_drained(10s)));
}

TEST_F(StartTest, TheControlHandleSteersTheRunningEngine) {
  StartedEngine e(rt, me);
  RawPeer raw(other);
  auto control = dial_in(e, raw);
  const auto handle = e.engine().control();
  const auto peer = raw.device().device_key();

  const auto status = handle.net_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->second, net::RelayState::disabled());
  EXPECT_EQ(status->first, handle.addr());
  EXPECT_TRUE(handle.net_changes());
  run(handle.network_change());
  // Without a hold runtime these have nowhere to go.
  handle.peer_presence(peer, true);
  handle.link_connected();
  handle.hold_event(api::ServerEvent{});

  handle.disconnect_peer(TestDevice::make(3).device_key());  // no session: nothing
  handle.peer_cert_rotated(raw.device().cert());             // the same transport key
  ASSERT_TRUE(run(control.send_message(raw.hello())));
  ASSERT_TRUE(run(control.next_message()));  // still answered
  auto rotated = raw.device().cert();
  rotated.transport_key = testing::test_key(9);
  handle.peer_cert_rotated(rotated);
  EXPECT_EQ(run(control.closed()), net::NetError::closed(0, "peer keys rotated"));

  auto again = dial_in(e, raw);
  handle.disconnect_peer(peer);
  EXPECT_EQ(run(again.closed()), net::NetError::closed(1, "not a contact"));
  run(e.shutdown());
  run(raw.close());
}

TEST_F(StartTest, StartWaitsForTheHomeRelayAndTheHandleReportsIt) {
  testing::RelayServerOptions barring;
  barring.refused = {testing::test_key(1)};
  barring.refusal_text = "not here";
  testing::RelayServer open_relay, barred(barring);
  struct Case {
    const char* name;
    testing::RelayServer* relay;
    net::RelayState state;
  };
  const Case cases[] = {
      {"a relay that lets the device in", &open_relay, net::RelayState::connected()},
      {"a relay that refuses it", &barred, net::RelayState::refused("not here")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.device.relay_url = c.relay->url();
    cfg.test.binding.relay_roots_pem = c.relay->certificate_pem();
    cfg.limits.home_relay_wait = 20s;  // ends as soon as the relay has answered
    StartedEngine e(rt, me, std::move(cfg));
    const auto status = e.engine().control().net_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->second, c.state);
    run(e.shutdown());
  }
}

TEST_F(StartTest, TheControlHandleDoesNothingOnceTheEngineIsGone) {
  const EngineControl unset;
  EXPECT_FALSE(unset.is_running());

  auto r = start(config());
  ASSERT_TRUE(r);
  const auto handle = r->engine.control();
  std::weak_ptr<Inner> weak = inner_of(r->engine);
  ASSERT_TRUE(handle.is_running());
  { auto dropped = std::move(r->engine); }  // released without a shutdown
  for (const EngineControl* h : {&unset, &handle}) {
    EXPECT_FALSE(h->is_running());
    EXPECT_FALSE(h->addr());
    EXPECT_FALSE(h->net_status());
    EXPECT_FALSE(h->net_changes());
    run(h->network_change());
    h->retry_peer(other.device_key());
    h->retry_now();
    h->disconnect_peer(other.device_key());
    h->peer_cert_rotated(other.cert());
  }
  // The handle keeps nothing alive: the tasks end and let go of the engine.
  run(testing::eventually([&] { return weak.expired(); }));
}

// The transfer events reach every subscriber, each through its own queue: one that falls
// behind is told to resynchronise while the others get everything, and the shutdown ends
// them all.
TEST_F(StartTest, EventsFanOutToEverySubscriberAndTheShutdownEndsThem) {
  StartedEngine e(rt, me);
  const auto control = e.engine().control();
  auto second = e.engine().subscribe();
  auto slow = e.engine().subscribe(2);
  auto linked = control.subscribe();
  ASSERT_TRUE(linked);
  std::vector<EventDelivery> sent;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    e.inner()->emit_state(tid(i), TransferState::sending());
    sent.push_back(TransferEvent{TransferEvent::State{tid(i), TransferState::sending()}});
  }
  const auto take = [&](EventSubscriber& s) {
    std::vector<EventDelivery> got;
    while (got.size() < sent.size()) {
      auto d = run(s.recv());
      if (!d) break;
      got.push_back(std::move(*d));
      if (std::holds_alternative<async::Resync>(got.back())) break;
    }
    return got;
  };
  EXPECT_EQ(take(e.events()), sent);
  EXPECT_EQ(take(second), sent);
  EXPECT_EQ(take(*linked), sent);
  EXPECT_EQ(take(slow), std::vector<EventDelivery>{async::Resync{3}});

  // After the shutdown every subscriber ends, and none can be had any more.
  e.inner()->emit_state(tid(4), TransferState::saved());
  run(e.shutdown());
  EXPECT_EQ(run(testing::next_event(second)), (TransferEvent{TransferEvent::State{tid(4), TransferState::saved()}}));
  EXPECT_EQ(run(second.recv()), std::nullopt);
  EXPECT_EQ(run(slow.recv()), (std::optional<EventDelivery>(TransferEvent{TransferEvent::State{tid(4), TransferState::saved()}})));
  EXPECT_EQ(run(slow.recv()), std::nullopt);
  EXPECT_FALSE(control.subscribe());
}

// What is sent through an event sender from outside the engine (a guest link's transfers)
// reaches every subscriber in its order, also when sent right before the shutdown; the
// shutdown's end closes the stream for them too.
TEST_F(StartTest, EventsFromAnEventSenderReachEverySubscriberUntilTheShutdownEnds) {
  StartedEngine e(rt, me);
  auto second = e.engine().subscribe();
  auto sender = e.engine().event_sender();
  auto second_sender = e.engine().event_sender();
  std::vector<TransferEvent> sent;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    sent.push_back(TransferEvent{TransferEvent::Progress{tid(i), i, 10}});
    ASSERT_EQ(sender.send(sent.back()), async::SendStatus::Sent);
  }
  const auto take = [&](EventSubscriber& s, std::size_t n) {
    std::vector<TransferEvent> got;
    while (got.size() < n) {
      auto next = run(testing::next_event(s));
      if (!next) break;
      got.push_back(std::move(*next));
    }
    return got;
  };
  EXPECT_EQ(take(e.events(), 3), sent);
  EXPECT_EQ(take(second, 3), sent);

  const TransferEvent last{TransferEvent::State{tid(9), TransferState::cancelled(false)}};
  ASSERT_EQ(second_sender.send(last), async::SendStatus::Sent);
  run(e.shutdown());
  EXPECT_EQ(take(second, 1), std::vector<TransferEvent>{last}) << "sent before the shutdown, delivered";
  (void)sender.send(TransferEvent{TransferEvent::Progress{tid(4), 1, 1}});
  EXPECT_EQ(run(second.recv()), std::nullopt) << "nothing after the shutdown";
}

}  // namespace engine_start_test
}  // namespace kivo::engine
