// A registered session's loops against a raw peer: what the read loop answers and when
// it stops, the control queue's bound, and a control stream the peer finished.

#include "engine_test_support.hpp"
#include "kivo-core/engine/session/loops.hpp"
#include "kivo-proto/codec/cbor_writer.hpp"
#include "testing/log_capture.hpp"

namespace kivo::engine {
namespace engine_loops_test {

// Runs one registered session against a raw peer that writes control frames by hand, then a bare
// Session with no engine behind it. In LoopsTest, `control` is the raw peer's end and `session`
// the engine's end of the same connection, so a test acts on one end and checks the effect on the
// other or in the stub's log. The ControlQueueTest cases hold the queue's receiving end
// themselves, which lets them fill the queue or end it at will.
cbor::Bytes message_body(std::string_view type, const std::function<void(cbor::Writer&)>& body) {
  cbor::Bytes out;
  cbor::Writer w(out);
  // The header promises two pairs, so `body` has to write exactly one CBOR item as the value of
  // "body".
  w.map(2);
  w.text("type");
  w.text(type);
  w.text("body");
  body(w);
  return out;
}

// An engine with a registered session from a raw peer that dialled it.
class LoopsTest : public EngineTest {
 protected:
  // The contact is known before the engine accepts, and the stub is in place before the handshake
  // because its log is where the session's arrival is awaited.
  void SetUp() override {
    engine.emplace(rt, TestDevice::make(1));
    raw.emplace(TestDevice::make(2));
    engine->know(raw->device(), raw->addr());
    engine->accept_peers();
    stub = testing::stub_send(*engine->inner(), tid(1), raw->device().device_key());
    auto r = run(raw->handshake(engine->addr(), raw->hello()));
    // A handshake can complete with an answer other than a Hello, so both are checked before the
    // stream is moved out.
    if (!r || !std::holds_alternative<peer::Hello>(r->answer)) throw std::runtime_error("no session");
    control.emplace(std::move(r->stream));
    // The handshake result holds only the raw side. The engine's own Session object comes from the
    // announcement.
    session = run(stub.log->wait_for<OutMsg::SessionUp>()).session;
  }
  void TearDown() override {
    control.reset();
    session.reset();
    EXPECT_TRUE(run(engine->stop()));
    run(raw->close());
  }

  // The engine still reads: a hello gets "unexpected hello".
  void expect_still_reading() {
    // A hello is valid only as the first message, so its refusal shows that the loop read and
    // handled one more frame. ASSERT_TRUE leaves this helper only, not the calling test.
    ASSERT_TRUE(run(control->send_message(raw->hello())));
    EXPECT_EQ(run(control->next_message()),
              peer::ControlMessage(peer::PeerError{std::nullopt, ErrorCode::BadMessage, "unexpected hello"}));
  }

  std::optional<TestEngine> engine;
  std::optional<RawPeer> raw;
  testing::StubSend stub;
  std::optional<RawStream> control;
  std::shared_ptr<Session> session;
};

TEST_F(LoopsTest, FramesThatDoNotReadAreAnsweredAndReadingGoesOn) {
  const std::string long_type(100, 'x');
  struct Case {
    const char* name;
    cbor::Bytes body;
    peer::PeerError answer;
  };
  // No case yields a usable message, so no answer carries a transfer id. The unknown type is cut
  // in the echo: 100 characters go in, and 21 characters of text plus 64 of the type come back.
  const Case cases[] = {
      {"an unknown type of 100 characters",
       message_body(long_type, [](auto& w) { w.map(0); }),
       {std::nullopt, ErrorCode::Unsupported, "unknown message type " + std::string(64, 'x')}},
      {"no CBOR", {0xff, 0x00, 0x13}, {std::nullopt, ErrorCode::BadMessage, "malformed message"}},
      {"a known type with a wrong field",
       message_body("accept",
                    [](auto& w) {
                      // "accept" is a known type, so the integer in place of a transfer id makes
                      // the message malformed, not unsupported.
                      w.map(1);
                      w.text("transfer_id");
                      w.unsigned_int(5);
                    }),
       {std::nullopt, ErrorCode::BadMessage, "malformed message"}},
      {"a body of exactly the limit",
       cbor::Bytes(wire::MAX_FRAME, 0xff),
       {std::nullopt, ErrorCode::BadMessage, "malformed message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is read before the next frame goes out, so a surplus answer would show up as a
    // mismatch in the following case.
    ASSERT_TRUE(run(control->send_frame(c.body)));
    EXPECT_EQ(run(control->next_message()), peer::ControlMessage(c.answer));
  }
  expect_still_reading();
  EXPECT_TRUE(session->is_open());
}

TEST_F(LoopsTest, AFrameOverTheLimitClosesTheSession) {
  // The length is big-endian: 0x40 << 16 is 4194304, plus 1. No body follows, so the engine has to
  // refuse on the prefix alone.
  const std::vector<std::uint8_t> prefix{0x00, 0x40, 0x00, 0x01};  // 4194305
  ASSERT_TRUE(run(control->send_bytes(prefix)));
  EXPECT_EQ(run(control->closed()), net::NetError::closed(0, "control frame too large"));
  EXPECT_EQ(run(stub.log->wait_for<OutMsg::SessionClosed>()).session, session);
  // There is no further wait here: the session must have left the registry by the time
  // SessionClosed is logged.
  EXPECT_EQ(engine->session_with(raw->device().device_key()), nullptr);
}

TEST_F(LoopsTest, AFinishedControlStreamLeavesTheSessionLive) {
  // This ends only the raw peer's sending half; `control` can still receive.
  ASSERT_TRUE(control->send->finish());
  // Messages still go the other way, and lanes are still accepted and served (a request
  // for a transfer that does not exist is refused, and the lane ends).
  session->send_error(tid(3), ErrorCode::Busy, "later");
  EXPECT_EQ(run(control->next_message()), peer::ControlMessage(peer::PeerError{tid(3), ErrorCode::Busy, "later"}));
  auto lane = run(RawPeer::open_lane(control->conn));
  ASSERT_TRUE(lane);
  ASSERT_TRUE(run(lane->send_request(peer::LeafRequest{tid(3), {}, false})));
  const auto refused = run(lane->read_lane_frame());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header.kind, peer::FrameKind::Error);
  // The lane carries the one Error frame and then ends, while the session around it stays open.
  EXPECT_FALSE(run(lane->read_lane_frame()));
  EXPECT_TRUE(session->is_open());
  EXPECT_EQ(engine->session_with(raw->device().device_key()), session);
}

TEST_F(LoopsTest, ThePeerClosingEndsTheSession) {
  control->conn.close(0, "bye");
  EXPECT_EQ(run(stub.log->wait_for<OutMsg::SessionClosed>()).session, session);
  EXPECT_FALSE(session->is_open());
  EXPECT_EQ(engine->session_with(raw->device().device_key()), nullptr);
  // A message queued after the writer ended is dropped; nothing else happens.
  session->send_error(std::nullopt, ErrorCode::Busy, "late");
}

// The control queue on its own: a session whose writer takes nothing.
class ControlQueueTest : public EngineTest {};

// Builds a Session directly, with no handshake and no registry entry. The caller keeps the
// receiving end of `queue` and so decides whether messages pile up or have no receiver left.
std::shared_ptr<Session> bare_session(net::Conn conn, async::BoundedSender<peer::ControlMessage> queue,
                                      const DeviceKey& peer) {
  return std::make_shared<Session>(Session::Params{
      .conn = std::move(conn),
      .queue = std::move(queue),
      .instance = 0,
      .id = 1,
      .replaces = 0,
      .route = std::nullopt,
      .albums = false,
      .peer = peer,
      .accepted = false,
  });
}

TEST_F(ControlQueueTest, TheMessageOverTheBoundClosesTheSession) {
  RawPeer a(TestDevice::make(1));
  RawPeer b(TestDevice::make(2));
  // Failures throw because gtest's ASSERT macros use a plain return, which a coroutine does not
  // allow.
  auto go = [&]() -> awaitable<std::pair<net::Conn, net::NetError>> {
    auto conn = co_await a.connect(b.addr());
    if (!conn) throw std::runtime_error(conn.error().text());
    auto in = co_await b.node().accept();
    auto theirs = co_await in->finish();
    if (!theirs) throw std::runtime_error(theirs.error().text());

    auto ch = async::bounded_channel<peer::ControlMessage>(kControlQueue);
    auto s = bare_session(*conn, std::move(ch.first), b.device().device_key());
    testing::LogCapture log;
    // Fills the queue exactly: with a bound of 16384, that many sends leave the session open and
    // the next one closes it.
    for (std::size_t i = 0; i < kControlQueue; ++i) s->send(peer::CancelAck{tid(1)});
    if (!s->is_open()) throw std::runtime_error("closed before the bound");
    s->send(peer::CancelAck{tid(2)});
    // A further send on the closed session must not log the warning a second time.
    s->send(peer::CancelAck{tid(3)});
    if (s->is_open()) throw std::runtime_error("still open over the bound");
    // The overflowing messages are not stored, and those already queued are not drained by the
    // close.
    if (ch.second.size() != kControlQueue) throw std::runtime_error("the queued messages were touched");
    const auto text = log.text();
    const std::string line = "peer session closed: control queue full (16384 messages unread)";
    // The first and last match being at the same position means the line occurs exactly once.
    if (text.find(line) == std::string::npos || text.find(line) != text.rfind(line)) {
      throw std::runtime_error("the warning is not there once: " + text);
    }
    auto closed = co_await theirs->closed();
    co_return std::pair{*theirs, closed};
  };
  const auto r = run(go());
  EXPECT_EQ(r.second, net::NetError::closed(0, "control queue full"));
  run(a.close());
  run(b.close());
}

TEST_F(ControlQueueTest, AMessageAfterTheWriterEndedIsDropped) {
  RawPeer a(TestDevice::make(1));
  RawPeer b(TestDevice::make(2));
  auto conn = run(a.connect(b.addr()));
  ASSERT_TRUE(conn);
  // With room for one message, the second send would overflow if the first had been queued. The
  // session staying open shows that an ended receiver is told apart from a full queue.
  auto ch = async::bounded_channel<peer::ControlMessage>(1);
  auto s = bare_session(*conn, std::move(ch.first), b.device().device_key());
  { auto gone = std::move(ch.second); }
  s->send(peer::CancelAck{tid(1)});
  s->send(peer::CancelAck{tid(2)});
  EXPECT_TRUE(s->is_open());
  run(a.close());
  run(b.close());
}

}  // namespace engine_loops_test
}  // namespace kivo::engine
