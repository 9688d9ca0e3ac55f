// The session registry against a raw peer that dials the engine twice: which of two
// connections with the same device stays, and what a new session is sent first.

#include "engine_test_support.hpp"

namespace kivo::engine {
namespace engine_registry_test {

// Dials one engine twice as the same device and checks which session the registry keeps, then
// reads what a fresh session is sent before anything else. `start` and `stop` bracket an engine
// and raw peer pair, so the table test gets a new registry for each case. The raw streams show how
// a connection was closed, and the stub's log shows which sessions the engine announced.
constexpr std::uint8_t kEngineDevice = 1;

class RegistryTest : public EngineTest {
 protected:
  // `peer()` reads `raw`, so the raw peer has to exist before the stub is made. Replacing the stub
  // also gives each start an empty log.
  void start(std::uint8_t raw_number, testing::EngineOptions options = {}) {
    engine.emplace(rt, TestDevice::make(kEngineDevice), std::move(options));
    raw.emplace(TestDevice::make(raw_number));
    engine->know(raw->device(), raw->addr());
    engine->accept_peers();
    stub = testing::stub_send(*engine->inner(), tid(1), peer());
  }
  // May run twice, once at the end of a case and again from TearDown; the resets make the second
  // call do nothing.
  void stop() {
    if (engine) {
      EXPECT_TRUE(run(engine->stop()));
    }
    if (raw) run(raw->close());
    engine.reset();
    raw.reset();
  }
  void TearDown() override { stop(); }

  DeviceKey peer() const { return raw->device().device_key(); }

  // Returning normally does not mean the connection stays: a losing second connection still gets
  // its Hello and is closed afterwards.
  RawStream handshake(peer::Hello h) {
    auto r = run(raw->handshake(engine->addr(), std::move(h)));
    if (!r) throw std::runtime_error(r.error().text());
    if (!std::holds_alternative<peer::Hello>(r->answer)) throw std::runtime_error("the engine refused the hello");
    return std::move(r->stream);
  }

  std::optional<TestEngine> engine;
  std::optional<RawPeer> raw;
  testing::StubSend stub;
};

TEST_F(RegistryTest, WhichOfTwoConnectionsStays) {
  struct Case {
    const char* name;
    bool raw_key_lower;
    std::uint64_t instance1, session1;
    std::uint64_t instance2, session2, replaces2;
    int survivor;
    std::string reason;  // of the loser's close
  };
  // All rows but the first give the raw peer the higher key, where a plain duplicate keeps the old
  // session, so a survivor of 2 there comes from the restart or replace rule. Instances 5 then 6
  // are a restart; replaces2 = 10 matching session1 = 10 is a replacement; when both hold, the
  // restart gives the reason. Zero means unset: session1 = 0 equals replaces2 = 0, yet nothing is
  // replaced.
  const Case cases[] = {
      // Both connections were dialled by the raw peer: the one dialled by the lower key
      // is none of them, so the engine's key order decides alone.
      {"duplicate, raw key lower: the new one stays", true, 5, 10, 5, 11, 0, 2, "duplicate connection"},
      {"duplicate, raw key higher: the old one stays", false, 5, 10, 5, 11, 0, 1, "duplicate connection"},
      {"restart", false, 5, 10, 6, 11, 0, 2, "replaced after restart"},
      {"replaced", false, 5, 10, 5, 11, 10, 2, "replaced"},
      {"restart and replaced", false, 5, 10, 6, 11, 10, 2, "replaced after restart"},
      {"a new instance of 0 is no restart", false, 5, 10, 0, 11, 0, 1, "duplicate connection"},
      {"an old instance of 0 is no restart", false, 0, 10, 6, 11, 0, 1, "duplicate connection"},
      {"an old id of 0 is never replaced", false, 5, 0, 5, 11, 0, 1, "duplicate connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(number_keyed(c.raw_key_lower, kEngineDevice));

    // `hello()` is not passed the instance, so it is set on the peer beforehand.
    raw->instance = c.instance1;
    auto first = handshake(raw->hello(c.session1, 0));
    // Waiting here fixes the order: the first session is registered before the second dial begins.
    const auto s1 = run(stub.log->wait_for<OutMsg::SessionUp>()).session;
    EXPECT_EQ(s1->id, c.session1);

    raw->instance = c.instance2;
    auto second = handshake(raw->hello(c.session2, c.replaces2));
    if (c.survivor == 2) {
      EXPECT_EQ(run(first.closed()), net::NetError::closed(0, c.reason));
      const auto s2 = run(stub.log->wait_for<OutMsg::SessionUp>(2)).session;
      EXPECT_EQ(s2->id, c.session2);
      // The displaced session's close watch leaves the new one registered.
      EXPECT_EQ(run(stub.log->wait_for<OutMsg::SessionClosed>()).session, s1);
      EXPECT_EQ(engine->session_with(peer()), s2);
    } else {
      EXPECT_EQ(run(second.closed()), net::NetError::closed(0, c.reason));
      EXPECT_EQ(engine->session_with(peer()), s1);
      // The losing newcomer was never announced to the transfer.
      EXPECT_EQ(stub.log->count<OutMsg::SessionUp>(), 1u);
    }
    stop();
  }
}

TEST_F(RegistryTest, ANewSessionIsSentTheOwedCancelsAndAlbumMessages) {
  auto albums = std::make_shared<testing::FakeAlbums>();
  testing::EngineOptions options;
  options.albums = albums;
  start(2, std::move(options));
  auto& inner = *engine->inner();
  const peer::AlbumLeave leave{AlbumId{}};
  albums->owe(peer(), {AlbumMessage{leave}});
  // The fake holds the message itself; this marks in the registry that the peer is owed one.
  inner.sessions.owe_albums(peer());
  inner.add_tombstone(tid(5), peer(), store::CancelRecord{peer::CancelReason::User, std::nullopt});
  inner.add_tombstone(tid(6), peer(), store::CancelRecord{peer::CancelReason::Failed, ErrorCode::Internal});
  // This cancel belongs to another device. Sent by mistake, it would turn up in one of the ordered
  // reads below.
  inner.add_tombstone(tid(7), TestDevice::make(3).device_key(), store::CancelRecord{});

  auto h = raw->hello(10, 0);
  h.features = {"albums"};
  auto s = handshake(std::move(h));
  // Cancels come first, each with the reason and code of its record, and the album message
  // follows.
  EXPECT_EQ(run(s.next_message()), peer::ControlMessage(peer::Cancel{tid(5), peer::CancelReason::User, std::nullopt}));
  EXPECT_EQ(run(s.next_message()),
            peer::ControlMessage(peer::Cancel{tid(6), peer::CancelReason::Failed, ErrorCode::Internal}));
  EXPECT_EQ(run(s.next_message()), peer::ControlMessage(leave));
  EXPECT_EQ(albums->sessions_up(), std::vector<DeviceKey>{peer()});
  // Delivery clears the mark, unlike the tombstones, which stay for later sessions.
  EXPECT_FALSE(inner.sessions.owes_albums(peer()));

  // Every session is sent the cancels again; without "albums" the hooks are not asked.
  raw->instance += 1;
  // The raised instance makes this a restart, so the new session wins whatever the key order.
  auto again = handshake(raw->hello(11, 0));
  EXPECT_EQ(run(again.next_message()),
            peer::ControlMessage(peer::Cancel{tid(5), peer::CancelReason::User, std::nullopt}));
  EXPECT_EQ(run(again.next_message()),
            peer::ControlMessage(peer::Cancel{tid(6), peer::CancelReason::Failed, ErrorCode::Internal}));
  // Still the one call from the first session.
  EXPECT_EQ(albums->sessions_up().size(), 1u);
}

}  // namespace engine_registry_test
}  // namespace kivo::engine
