// Two engines in one process over loopback QUIC: dialling, the hello, one session per
// peer on both ends, displacement and the end of sessions.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine_test_support.hpp"
#include "kivo-core/util/select.hpp"

namespace kivo::engine {
namespace engine_session_test {

using namespace boost::asio::experimental::awaitable_operators;
using testing::StubReceive;
using testing::StubSend;

// Two engines that know each other and accept connections, each with a stub transfer
// with the other, which sees every session come and go.
class TwoEngines : public EngineTest {
 protected:
  void SetUp() override {
    a.emplace(rt, TestDevice::make(1));
    b.emplace(rt, TestDevice::make(2));
    a->know(*b);
    b->know(*a);
    a->accept_peers();
    b->accept_peers();
    on_a = testing::stub_send(*a->inner(), tid(1), key_b());
    on_b = testing::stub_receive(*b->inner(), tid(1), key_a());
  }
  void TearDown() override {
    if (b) {
      EXPECT_TRUE(run(b->stop()));
    }
    if (a) {
      EXPECT_TRUE(run(a->stop()));
    }
  }

  DeviceKey key_a() const { return a->device().device_key(); }
  DeviceKey key_b() const { return b->device().device_key(); }

  std::optional<TestEngine> a;
  std::optional<TestEngine> b;
  StubSend on_a;
  StubReceive on_b;
};

TEST_F(TwoEngines, DialAndHelloGiveOneSessionOnEachSide) {
  auto dialled = run(a->connect(key_b()));
  ASSERT_TRUE(dialled) << dialled.error().text();
  const auto s_a = *dialled;
  const auto up_b = run(on_b.log->wait_for<InMsg::SessionUp>());
  const auto up_a = run(on_a.log->wait_for<OutMsg::SessionUp>());
  const auto s_b = up_b.session;

  EXPECT_EQ(up_a.session, s_a);
  EXPECT_EQ(a->session_with(key_b()), s_a);
  EXPECT_EQ(b->session_with(key_a()), s_b);
  // Both ends record the dialler's session id; the instance is the other engine's.
  EXPECT_NE(s_a->id, 0u);
  EXPECT_EQ(s_a->id, s_b->id);
  EXPECT_EQ(s_a->replaces, 0u);
  EXPECT_EQ(s_b->replaces, 0u);
  EXPECT_FALSE(s_a->accepted);
  EXPECT_TRUE(s_b->accepted);
  EXPECT_EQ(s_a->instance, b->inner()->instance);
  EXPECT_EQ(s_b->instance, a->inner()->instance);
  EXPECT_EQ(s_a->peer, key_b());
  EXPECT_EQ(s_b->peer, key_a());
  EXPECT_FALSE(s_a->albums);

  // Each side noted and stored the other's generation and reported its certificate.
  for (auto* e : {&*a, &*b}) {
    const auto other = e == &*a ? b->device() : a->device();
    EXPECT_EQ(e->contacts().verified(), std::vector<DeviceCert>{other.cert()});
    const auto noted = e->inner()->sessions.generation(other.device_key());
    EXPECT_EQ(noted, 1u);
    EXPECT_EQ(e->inner()->config.seams.store->peer_generation(other.device_key()).value(), std::optional<std::uint32_t>(1));
  }

  // A second request finds the live session without dialling.
  const int resolves = a->contacts().resolves();
  auto again = run(a->connect(key_b()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, s_a);
  EXPECT_EQ(a->contacts().resolves(), resolves);
  EXPECT_EQ(on_a.log->count<OutMsg::SessionUp>(), 1u);
}

TEST_F(TwoEngines, ShutdownClosesSessionsWithShutdown) {
  ASSERT_TRUE(run(a->connect(key_b())));
  const auto s_b = run(on_b.log->wait_for<InMsg::SessionUp>()).session;
  EXPECT_TRUE(run(a->stop()));
  EXPECT_EQ(run(s_b->conn.closed()), net::NetError::closed(0, "shutdown"));
  // The close watch took the session out of service and told the transfer.
  EXPECT_EQ(run(on_b.log->wait_for<InMsg::SessionClosed>()).session, s_b);
  EXPECT_FALSE(s_b->is_open());
  EXPECT_EQ(b->session_with(key_a()), nullptr);
}

TEST_F(TwoEngines, ClosedSessionLeavesTheRegistryAndTellsTheTransfers) {
  auto s_a = run(a->connect(key_b()));
  ASSERT_TRUE(s_a);
  const auto s_b = run(on_b.log->wait_for<InMsg::SessionUp>()).session;
  (*s_a)->close_normal("test over");
  EXPECT_EQ(run(on_a.log->wait_for<OutMsg::SessionClosed>()).session, *s_a);
  EXPECT_EQ(run(on_b.log->wait_for<InMsg::SessionClosed>()).session, s_b);
  EXPECT_EQ(a->session_with(key_b()), nullptr);
  EXPECT_EQ(b->session_with(key_a()), nullptr);
  EXPECT_EQ(run(s_b->conn.closed()), net::NetError::closed(0, "test over"));
  // The session id map still names it, for the next session to replace.
  EXPECT_EQ(a->inner()->sessions.live_or_last_id(key_b()), std::pair(std::shared_ptr<Session>(), (*s_a)->id));
}

// Both engines dial each other at once, several times over. However the handshakes
// interleave, both ends keep the same single connection and close the other one.
TEST_F(TwoEngines, SimultaneousDialsSettleOnOneConnection) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(run(b->stop()));
      ASSERT_TRUE(run(a->stop()));
      SetUp();
    }
    auto both = [&]() -> awaitable<std::pair<bool, bool>> {
      auto r = co_await (a->connect(key_b()) && b->connect(key_a()));
      co_return std::pair{std::get<0>(r).has_value(), std::get<1>(r).has_value()};
    };
    const auto [ok_a, ok_b] = run(both());
    ASSERT_TRUE(ok_a);
    ASSERT_TRUE(ok_b);

    // Settled: both registries hold the same connection and every other session either
    // side ever announced is closed. Checked again after every announcement.
    auto settled = [&] {
      auto s_a = a->session_with(key_b());
      auto s_b = b->session_with(key_a());
      if (!s_a || !s_b || s_a->id != s_b->id) return false;
      for (const auto& m : on_a.log->messages()) {
        if (auto* up = std::get_if<OutMsg::SessionUp>(&m.value); up && up->session != s_a && up->session->is_open())
          return false;
      }
      for (const auto& m : on_b.log->messages()) {
        if (auto* up = std::get_if<InMsg::SessionUp>(&m.value); up && up->session != s_b && up->session->is_open())
          return false;
      }
      return true;
    };
    auto settle = [&]() -> awaitable<void> {
      for (;;) {
        auto ra = on_a.log->subscribe();
        auto rb = on_b.log->subscribe();
        if (settled()) co_return;
        co_await async::first_of(ra.changed(), rb.changed());
      }
    };
    run(settle());
    const auto s_a = a->session_with(key_b());
    const auto s_b = b->session_with(key_a());
    // One end dialled the surviving connection and the other accepted it.
    EXPECT_NE(s_a->accepted, s_b->accepted);
    EXPECT_TRUE(s_a->is_open());
    EXPECT_TRUE(s_b->is_open());
  }
}

TEST_F(TwoEngines, RestartedPeerReplacesItsOldSession) {
  ASSERT_TRUE(run(a->connect(key_b())));
  const auto old_b = run(on_b.log->wait_for<InMsg::SessionUp>()).session;

  // B comes back as a new engine run (same identity, new instance and port) while its
  // old session still looks open to A, and dials A.
  TestEngine b2(rt, b->device());
  b2.know(*a);
  auto fresh = run(b2.connect(key_a()));
  ASSERT_TRUE(fresh) << fresh.error().text();

  EXPECT_EQ(run(old_b->conn.closed()), net::NetError::closed(0, "replaced after restart"));
  const auto now = run(on_a.log->wait_for<OutMsg::SessionUp>(2)).session;
  EXPECT_EQ(now->instance, b2.inner()->instance);
  EXPECT_EQ(now->id, (*fresh)->id);
  EXPECT_EQ(a->session_with(key_b()), now);
  EXPECT_TRUE(run(b2.stop()));
}

TEST_F(TwoEngines, ReplacementNamesTheOldSession) {
  auto old = run(a->connect(key_b()));
  ASSERT_TRUE(old);
  const auto old_b = run(on_b.log->wait_for<InMsg::SessionUp>()).session;

  session::replace_session(a->inner(), *old);
  const auto now_a = run(on_a.log->wait_for<OutMsg::SessionUp>(2)).session;
  const auto now_b = run(on_b.log->wait_for<InMsg::SessionUp>(2)).session;
  EXPECT_EQ(now_a->replaces, (*old)->id);
  EXPECT_EQ(now_b->replaces, (*old)->id);
  EXPECT_EQ(now_a->id, now_b->id);
  EXPECT_NE(now_a->id, (*old)->id);
  EXPECT_EQ(a->session_with(key_b()), now_a);
  EXPECT_EQ(b->session_with(key_a()), now_b);
  // Both ends closed the old connection with "replaced"; each sees its own close or the
  // other's, whichever came first.
  const auto ended = [](const net::NetError& e) {
    return e == net::NetError::closed(0, "replaced") || e == net::NetError::lost("closed locally");
  };
  EXPECT_PRED1(ended, run((*old)->conn.closed()));
  EXPECT_PRED1(ended, run(old_b->conn.closed()));
}

TEST_F(TwoEngines, ReplacementOfASessionAlreadyGoneDoesNothing) {
  auto old = run(a->connect(key_b()));
  ASSERT_TRUE(old);
  (*old)->close_normal("gone");
  run(on_a.log->wait_for<OutMsg::SessionClosed>());
  const int resolves = a->contacts().resolves();
  run(session::replacement(a->inner(), *old));
  EXPECT_EQ(a->contacts().resolves(), resolves);
  EXPECT_EQ(a->session_with(key_b()), nullptr);
}

TEST_F(TwoEngines, BindReportsTheRouteAndTransfersOnListTheSession) {
  auto s = run(a->connect(key_b()));
  ASSERT_TRUE(s);
  auto other = testing::stub_receive(*a->inner(), tid(2), key_b());
  auto unbound = testing::stub_send(*a->inner(), tid(3), key_b());
  EXPECT_TRUE(session::bind(*a->inner(), tid(1), on_a.transfer->session, *s));
  EXPECT_TRUE(session::bind(*a->inner(), tid(2), other.transfer->session, *s));
  EXPECT_EQ(session::transfers_on(*a->inner(), **s), (std::vector<TransferId>{tid(1), tid(2)}));

  // The loopback path is direct from the handshake on; each bind reports it.
  ASSERT_EQ((*s)->route(), Route::Direct);
  for (const auto& id : {tid(1), tid(2)}) {
    auto e = run(testing::next_event(a->events()));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (TransferEvent{TransferEvent::Route{id, Route::Direct}}));
  }

  // A closed session is still stored, and bind says it is not open.
  (*s)->close_normal("done");
  run(on_a.log->wait_for<OutMsg::SessionClosed>());
  EXPECT_FALSE(session::bind(*a->inner(), tid(3), unbound.transfer->session, *s));
  EXPECT_EQ(unbound.transfer->session.get(), *s);
}

TEST_F(TwoEngines, DiallingANonContactSendsNothing) {
  a->contacts().change(key_b(), [](auto& c) { c.status = PeerStatus::NotConnected; });
  const int resolves = a->contacts().resolves();
  auto r = run(a->connect(key_b()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransferError::refused(ErrorCode::NotContact));
  EXPECT_EQ(a->contacts().resolves(), resolves);

  a->contacts().change(key_b(), [](auto& c) { c.status = PeerStatus::KeyPending; });
  r = run(a->connect(key_b()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransferError::refused(ErrorCode::BadCertificate));
}

TEST_F(TwoEngines, AContactRemovedOnTheOtherSideIsRefused) {
  // B no longer knows A: its endpoint's hooks close A's connection with 1 "not a
  // contact"; A's contact directory pins B's key, so the refusal is taken as B's own.
  b->contacts().remove(key_a());
  auto r = run(a->connect(key_b()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotContact) << r.error().text();
  EXPECT_EQ(r.error().disposition(), Disposition::RefusePeer);
}

}  // namespace engine_session_test
}  // namespace kivo::engine
