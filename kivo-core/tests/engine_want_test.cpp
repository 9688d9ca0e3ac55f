// Wanting a session: the redial's reports to the peer's transfers, retry-now and nudges
// cutting a wait, giving up on a refusing peer, and the replacement of accepted sessions
// when a local address is lost.

#include "engine_test_support.hpp"
#include "kivo-core/engine/session/hello.hpp"
#include "testing/started_engine.hpp"

namespace kivo::engine {
namespace engine_want_test {

using namespace std::chrono_literals;
using testing::StartedEngine;

// A started engine whose redial waits are set by the test.
class WantTest : public EngineTest {
 protected:
  void start(std::chrono::milliseconds retry_min, std::chrono::milliseconds retry_max) {
    const auto me = TestDevice::make(1);
    auto config = testing::loopback_config(me, std::make_shared<testing::FakeContacts>());
    config.limits.dial_retry_min = retry_min;
    config.limits.dial_retry_max = retry_max;
    engine.emplace(rt, me, std::move(config));
  }
  void TearDown() override {
    if (engine) run(engine->shutdown());
  }

  Inner& inner() { return *engine->inner(); }
  bool is_wanted(const DeviceKey& k) {
    return inner().sessions.redialling(k);
  }

  const TestDevice peer_device = TestDevice::make(2);
  const DeviceKey peer = peer_device.device_key();
  std::optional<StartedEngine> engine;
};

TEST_F(WantTest, NothingStartsWhenNothingNeedsThePeer) {
  start(10ms, 40ms);
  engine->know(peer_device);
  session::want_session(engine->inner(), peer);
  run(testing::eventually([&] { return !is_wanted(peer); }));
  EXPECT_EQ(engine->contacts().resolves(), 0);

  // After shutdown began nothing starts, wanted or not.
  auto send = testing::stub_send(inner(), tid(1), peer);
  send.transfer->wants_session = true;
  run(engine->shutdown());
  session::want_session(engine->inner(), peer);
  EXPECT_FALSE(is_wanted(peer));
}

TEST_F(WantTest, AnUnreachablePeerIsToldAwayAfterEveryAttempt) {
  start(5ms, 20ms);
  engine->know(peer_device);  // online, but with no address to dial
  auto send = testing::stub_send(inner(), tid(1), peer);
  auto receive = testing::stub_receive(inner(), tid(2), peer);
  send.transfer->wants_session = true;
  session::want_session(engine->inner(), peer);
  session::want_session(engine->inner(), peer);  // the task already runs
  (void)run(send.log->wait_for<OutMsg::PeerAway>(4));
  (void)run(receive.log->wait_for<InMsg::PeerAway>(4));
  EXPECT_EQ(send.log->count<OutMsg::PeerUnreachable>(), 0u);

  // Once nothing wants the peer, the task ends.
  send.transfer->wants_session = false;
  run(testing::eventually([&] { return !is_wanted(peer); }));
}

TEST_F(WantTest, RetryNowAndANudgeEndTheWait) {
  start(1h, 1h);  // a wait that never runs out in a test
  engine->know(peer_device);
  auto send = testing::stub_send(inner(), tid(1), peer);
  send.transfer->wants_session = true;
  session::want_session(engine->inner(), peer);
  (void)run(send.log->wait_for<OutMsg::PeerAway>(1));

  // Retry-now wakes only a wait that has begun, so it is repeated until one ends.
  auto retried = [&]() -> awaitable<void> {
    while (send.log->count<OutMsg::PeerAway>() < 2) {
      engine->engine().retry_now();
      co_await async::sleep_for(10ms);
    }
  };
  run(retried());
  // A nudge stays pending until the next wait takes it.
  inner().sessions.nudge(peer)->notify_one();
  (void)run(send.log->wait_for<OutMsg::PeerAway>(3));
  // The control handle's retry nudges as well.
  engine->engine().control().retry_peer(peer);
  (void)run(send.log->wait_for<OutMsg::PeerAway>(4));
  send.transfer->wants_session = false;
  inner().sessions.nudge(peer)->notify_one();
  run(testing::eventually([&] { return !is_wanted(peer); }));
}

TEST_F(WantTest, APeerThatRefusesIsGivenUp) {
  start(5ms, 20ms);
  RawPeer raw(peer_device);
  engine->know(raw.device(), raw.addr());
  struct Case {
    std::uint8_t close_code;
    const char* reason;
    ErrorCode code;
  };
  const Case cases[] = {
      {1, "not a contact", ErrorCode::NotContact},
      {2, "no common version", ErrorCode::ProtocolVersion},
      {3, "unexpected device", ErrorCode::BadCertificate},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const TransferId send_id = tid(n++), receive_id = tid(n++), cancelled = tid(n++);
    auto send = testing::stub_send(inner(), send_id, peer);
    auto receive = testing::stub_receive(inner(), receive_id, peer);
    receive.transfer->wants_session = true;
    ASSERT_TRUE(engine->inner()->config.seams.store->save_send_intent(cancelled, store::SendIntent{}));
    inner().add_tombstone(cancelled, peer, {peer::CancelReason::User, std::nullopt});

    session::want_session(engine->inner(), peer);
    auto attempt = run(raw.accept());
    ASSERT_TRUE(attempt);
    attempt->conn.close(c.close_code, c.reason);

    EXPECT_EQ(run(send.log->wait_for<OutMsg::PeerUnreachable>()).code, c.code);
    EXPECT_EQ(run(receive.log->wait_for<InMsg::PeerUnreachable>()).code, c.code);
    EXPECT_EQ(send.log->count<OutMsg::PeerAway>(), 0u);
    // The tombstones go right after the transfers were told.
    run(testing::eventually([&] { return !inner().tombstone(cancelled); }));
    run(testing::eventually([&] { return !is_wanted(peer); }));
    run(testing::eventually([&] {
      auto all = engine->inner()->config.seams.store->load();
      return all && all->empty();
    }));
    // The receive still says it wants a session, yet the peer is not dialled again.
    EXPECT_FALSE(is_wanted(peer));
    inner().remove_outgoing(send_id);
    inner().remove_incoming(receive_id);
  }
  run(raw.close());
}

// Two devices that dialled this one, and on_address_lost.
class AddressLossTest : public EngineTest {};

TEST_F(AddressLossTest, OnlyAcceptedSessionsWithSomethingOnThemAreReplaced) {
  TestEngine a(rt, TestDevice::make(1));
  TestEngine b(rt, TestDevice::make(2));
  TestEngine c(rt, TestDevice::make(3));
  for (TestEngine* x : {&b, &c}) {
    a.know(*x);
    x->know(a);
    x->accept_peers();
  }
  a.accept_peers();
  const auto kb = b.device().device_key(), kc = c.device().device_key();
  ASSERT_TRUE(run(b.connect(a.device().device_key())));
  ASSERT_TRUE(run(c.connect(a.device().device_key())));
  run(testing::eventually([&] { return a.session_with(kb) && a.session_with(kc); }));
  const auto old_b = a.session_with(kb), old_c = a.session_with(kc);
  ASSERT_TRUE(old_b->accepted);
  ASSERT_TRUE(old_c->accepted);

  auto carried = testing::stub_send(*a.inner(), tid(1), kb);
  session::bind(*a.inner(), tid(1), carried.transfer->session, old_b);
  session::on_address_lost(a.inner());

  run(testing::eventually([&] {
    auto now = a.session_with(kb);
    return now && now != old_b;
  }));
  EXPECT_FALSE(a.session_with(kb)->accepted);
  // Displaced and closed; its close watch marks it closed once the connection is down.
  run(testing::eventually([&] { return !old_b->is_open(); }));
  EXPECT_EQ(a.session_with(kc), old_c);
  EXPECT_TRUE(old_c->is_open());

  // A session this device dialled is never replaced.
  const auto dialled = a.session_with(kb);
  auto on_dialled = testing::stub_send(*a.inner(), tid(2), kb);
  session::bind(*a.inner(), tid(2), on_dialled.transfer->session, dialled);
  session::on_address_lost(a.inner());
  EXPECT_EQ(a.session_with(kb), dialled);

  EXPECT_TRUE(run(b.stop()));
  EXPECT_TRUE(run(c.stop()));
  EXPECT_TRUE(run(a.stop()));
}

}  // namespace engine_want_test
}  // namespace kivo::engine
