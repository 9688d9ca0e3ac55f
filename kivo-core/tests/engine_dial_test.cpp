// Dialling a contact's device: where the address comes from, what fails before any
// packet, moving to a newer address, and distrusting an address that refused us.

#include <boost/asio/ip/udp.hpp>

#include "engine_test_support.hpp"
#include "kivo-core/engine/session/dial.hpp"
#include "testing/log_capture.hpp"

namespace kivo::engine {
namespace engine_dial_test {

// A UDP socket on loopback that takes datagrams and never answers.
class BlackHole {
 public:
  // Port 0 lets the system pick a free port. The socket stays bound for the object's lifetime, so
  // a dial to it meets silence and not a closed port, and only a timeout or a newer address can
  // end the attempt.
  explicit BlackHole(async::Runtime& rt) : socket_(rt.context(), {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {}
  std::string addr() const { return net::socket_addr_text(socket_.local_endpoint()); }

 private:
  boost::asio::ip::udp::socket socket_;
};

class DialTest : public EngineTest {
 protected:
  // Must run first in each test, since it creates the engine and the peer that the helpers below
  // dereference. The peer's address is then entered as the contact's, so a dial with no further
  // setup reaches it.
  void start(testing::EngineOptions options = {}) {
    engine.emplace(rt, TestDevice::make(1), std::move(options));
    raw.emplace(TestDevice::make(2));
    engine->know(raw->device(), raw->addr());
  }
  // Both are tested for presence because a test may end before start() has filled them. The engine
  // stops first, while its peer is still open.
  void TearDown() override {
    if (engine) {
      EXPECT_TRUE(run(engine->stop()));
    }
    if (raw) run(raw->close());
  }

  DeviceKey device() const { return raw->device().device_key(); }
  // Replaces the address a later resolve finds for the contact; nullopt leaves the contact known
  // but without one.
  void set_addr(std::optional<PeerAddr> a) {
    engine->contacts().change(device(), [&](auto& c) { c.addr = std::move(a); });
  }
  // Pairs the peer's real transport key with other socket addresses, so a case varies only where
  // the dial goes, not whom it expects there.
  PeerAddr at(std::vector<std::string> direct) const {
    return PeerAddr{raw->device().transport_key(), std::nullopt, std::move(direct)};
  }
  TransferResult<session::Dialled> dial() { return run(session::dial(engine->inner(), device())); }
  // Reports whether a nudge is stored and uses it up: after one notify_one() the first call
  // returns true and a second returns false. The wait is only polled, so an empty nudge doesn't
  // block the test.
  bool nudge_pending() {
    auto nudge = engine->inner()->sessions.nudge(device());
    auto w = nudge->prepare();
    return run(testing::ready_now(w.wait()));
  }

  std::optional<TestEngine> engine;
  std::optional<RawPeer> raw;
};

TEST_F(DialTest, ReachesTheResolvedAddress) {
  start();
  auto d = dial();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->addr, raw->addr());
  EXPECT_EQ(d->conn.remote_key(), raw->device().transport_key());
  // One resolve is enough when no nudge arrives, and the dial leaves none behind for its caller.
  EXPECT_EQ(engine->contacts().resolves(), 1);
  EXPECT_FALSE(nudge_pending());
}

TEST_F(DialTest, FailuresBeforeAnyConnection) {
  start();
  struct Case {
    const char* name;
    std::optional<PeerAddr> addr;
    std::string text;
  };
  const Case cases[] = {
      {"no address", std::nullopt, "connection: could not connect: no address for contact"},
      {"four numbers without a port", at({"10.0.0.1"}), "connection: bad peer address: bad socket address 10.0.0.1"},
      {"a host name", at({"example.com:7842"}), "connection: bad peer address: bad socket address example.com:7842"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_addr(c.addr);
    auto d = dial();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.text);
    // Nothing here is a refusal: no address is distrusted.
    EXPECT_EQ(d.error().state(), TransferState::paused_offline());
  }
  EXPECT_TRUE(engine->inner()->sessions.trusts_every_address());
}

TEST_F(DialTest, AnAttemptThatGetsNoAnswerTimesOut) {
  testing::EngineOptions options;
  // Shortened because the whole attempt limit has to run out before this dial can fail.
  options.timing.dial_attempt = std::chrono::milliseconds(300);
  start(std::move(options));
  BlackHole hole(rt);
  set_addr(at({hole.addr()}));
  auto d = dial();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), TransferError::from_net(net::NetError::connect("timed out")));
  EXPECT_FALSE(nudge_pending());
}

TEST_F(DialTest, ANudgeWithANewerAddressMovesTheDial) {
  start();  // the attempt limit stays long: only the newer address can end this dial
  BlackHole hole(rt);
  const auto good = raw->addr();
  set_addr(at({hole.addr()}));
  // Looked up by device, so this is the same nudge the dial listens to.
  auto nudge = engine->inner()->sessions.nudge(device());
  // The presence changes while the address is being resolved.
  engine->contacts().on_resolve([&] {
    // The address changes before the nudge is given, so the dial finds the newer one when it looks
    // again.
    set_addr(good);
    nudge->notify_one();
  });
  testing::LogCapture log;
  auto d = dial();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->addr, good);
  EXPECT_NE(log.text().find("the peer has a newer address; dialling that instead"), std::string::npos);
}

TEST_F(DialTest, ANudgeWithTheSameAddressKeepsTheAttemptAndIsPassedOn) {
  testing::EngineOptions options;
  options.timing.dial_attempt = std::chrono::milliseconds(300);
  start(std::move(options));
  BlackHole hole(rt);
  set_addr(at({hole.addr()}));
  auto nudge = engine->inner()->sessions.nudge(device());
  // Only the nudge fires here; the contact keeps its address, so the dial has nothing newer to
  // move to and its attempt runs out after 300 ms.
  engine->contacts().on_resolve([&] { nudge->notify_one(); });
  testing::LogCapture log;
  auto d = dial();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), TransferError::from_net(net::NetError::connect("timed out")));
  EXPECT_EQ(log.text().find("newer address"), std::string::npos);
  // The failed dial saw a nudge: the caller's next retry wait ends at once.
  EXPECT_TRUE(nudge_pending());
  EXPECT_FALSE(nudge_pending());
}

TEST_F(DialTest, ScreeningRefusals) {
  start();
  auto& inner = *engine->inner();
  const auto addr = raw->addr();
  const auto pinned = raw->device().transport_key();
  const auto stranger = testing::test_key(9);
  struct Case {
    const char* name;
    TransferError failure;
    TransportKey key;
    bool distrusts;
  };
  // Two things must hold for a distrust: the key is not the contact's, and the failure is a fatal
  // refusal. So code 1 from the pinned key and Busy from a stranger both pass through unchanged,
  // while code 3 from a stranger becomes a lost connection.
  const Case cases[] = {
      {"closed 1 by the contact itself", TransferError::from_net(net::NetError::closed(1, "not a contact")), pinned,
       false},
      {"closed 0 is never screened", TransferError::from_net(net::NetError::closed(0, "duplicate connection")),
       stranger, false},
      {"a passing code", TransferError::peer(ErrorCode::Busy), stranger, false},
      {"closed 3 by a stranger", TransferError::from_net(net::NetError::closed(3, "unexpected device")), stranger,
       true},
      {"a fatal code from a stranger", TransferError::refused(ErrorCode::BadCertificate), stranger, true},
      {"a protocol violation from a stranger", TransferError::protocol("bad frame"), stranger, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)inner.sessions.distrusted(device(), PeerAddr{});  // another address forgets the distrust
    const auto out = session::screen_refusal(inner, device(), addr, c.key, c.failure);
    if (c.distrusts) {
      EXPECT_EQ(out,
                TransferError::from_net(net::NetError::lost("refused by an endpoint not proven to be the contact")));
      EXPECT_TRUE(session::distrusted(inner, device(), addr));
    } else {
      EXPECT_EQ(out, c.failure);
      EXPECT_FALSE(session::distrusted(inner, device(), addr));
    }
  }
}

TEST_F(DialTest, ADistrustedAddressIsNotDialledUntilItChanges) {
  start();
  auto& inner = *engine->inner();
  BlackHole hole(rt);
  const auto real = raw->addr().direct_addrs.front();
  // The working address is in the list too, so the failed dial below shows that the whole address
  // is held back, not just the silent entry.
  const auto first = at({real, hole.addr()});
  set_addr(first);
  (void)session::screen_refusal(inner, device(), first, testing::test_key(9), TransferError::protocol("x"));
  auto d = dial();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "connection: could not connect: the contact's address refused without proving its identity");

  // The same addresses in another order are another address: the record goes and the
  // dial goes through.
  set_addr(at({hole.addr(), real}));
  d = dial();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(session::distrusted(inner, device(), first));
}

}  // namespace engine_dial_test
}  // namespace kivo::engine
