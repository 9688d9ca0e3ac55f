// The hello handshake against a raw peer that sends what it likes: what the engine
// refuses, with which error message, close code and reason, and what it accepts.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "engine_test_support.hpp"
#include "kivo-core/engine/session/dial.hpp"
#include "kivo-core/engine/session/hello.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-proto/codec/cbor_writer.hpp"
#include "kivo-proto/endian.hpp"
#include "testing/log_capture.hpp"
#include "testing/probe_store.hpp"

namespace kivo::engine {
namespace engine_hello_test {

using namespace boost::asio::experimental::awaitable_operators;
using testing::StubSend;

// What the raw peer saw of a refusal: the error message, if one came, and the close.
struct Refusal {
  std::optional<peer::PeerError> error;
  net::NetError closed;
};

awaitable<Refusal> refusal_on(RawStream& s) {
  Refusal out;
  if (auto m = co_await s.next_message()) {
    if (auto* e = std::get_if<peer::PeerError>(&*m)) out.error = *e;
  }
  out.closed = co_await s.closed();
  co_return out;
}

cbor::Bytes unknown_type_body() {
  cbor::Bytes out;
  cbor::Writer w(out);
  w.map(2);
  w.text("type");
  w.text("teleport");
  w.text("body");
  w.map(0);
  return out;
}

// An engine (device 1) that accepts, and a raw peer (device 2) it knows as a contact.
class HelloTest : public EngineTest {
 protected:
  void start(testing::EngineOptions options = {}) {
    engine.emplace(rt, TestDevice::make(1), std::move(options));
    raw.emplace(TestDevice::make(2));
    engine->know(raw->device(), raw->addr());
    engine->accept_peers();
    stub = testing::stub_send(*engine->inner(), tid(1), raw->device().device_key());
  }
  void TearDown() override {
    if (engine) {
      EXPECT_TRUE(run(engine->stop()));
    }
    if (raw) run(raw->close());
  }

  // Opens a control stream to the engine and sends `first` as its first bytes (nothing
  // when empty and `finish` is set: the stream just ends).
  Refusal send_first(const std::vector<std::uint8_t>& first, bool finish = false) {
    auto go = [&]() -> awaitable<Refusal> {
      auto s = co_await raw->open(engine->addr());
      if (!s) throw std::runtime_error(s.error().text());
      if (!first.empty()) (void)co_await s->send_bytes(first);
      if (finish) (void)s->send->finish();
      co_return co_await refusal_on(*s);
    };
    return run(go());
  }

  // Sends the hello as the first message; the engine's answer and the stream.
  std::pair<peer::ControlMessage, std::optional<RawStream>> send_hello(peer::Hello h) {
    auto r = run(raw->handshake(engine->addr(), std::move(h)));
    if (!r) throw std::runtime_error(r.error().text());
    auto answer = r->answer;
    return {std::move(answer), std::move(r->stream)};
  }

  std::optional<TestEngine> engine;
  std::optional<RawPeer> raw;
  StubSend stub;
};

std::vector<std::uint8_t> framed(const cbor::Bytes& body) {
  std::array<std::uint8_t, 4> prefix{};
  put_be(prefix.data(), static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  for (auto b : body) out.push_back(b);
  return out;
}

TEST_F(HelloTest, AFirstMessageThatIsNoHelloIsRefused) {
  start();
  auto accept = wire::encode_frame(peer::ControlMessage(peer::Accept{tid(9)}));
  ASSERT_TRUE(accept);
  const std::vector<std::uint8_t> too_large{0x00, 0x40, 0x00, 0x01};  // 4194305: over the limit
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"another message", *accept},
      {"an unknown type", framed(unknown_type_body())},
      {"a frame that is no CBOR", framed({0xff, 0xff})},
      {"a frame over the limit", too_large},
      {"the end of the stream", {}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto r = send_first(bytes, bytes.empty());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, (peer::PeerError{std::nullopt, ErrorCode::BadMessage, "expected hello"}));
    EXPECT_EQ(r.closed, net::NetError::closed(3, "expected hello"));
  }
  EXPECT_EQ(engine->session_with(raw->device().device_key()), nullptr);
}

TEST_F(HelloTest, HellosTheEngineRefuses) {
  start();
  const auto other = TestDevice::make(3);
  struct Case {
    const char* name;
    std::function<void(peer::Hello&)> tweak;
    ErrorCode code;
    std::uint64_t close;
    std::string reason;
  };
  const std::uint8_t me = raw->device().number();
  const Case cases[] = {
      {"version 0", [](auto& h) { h.protocol_version = 0; }, ErrorCode::ProtocolVersion, 2, "no common version"},
      {"minimum version 2",
       [](auto& h) {
         h.min_protocol_version = 2;
         h.protocol_version = 3;
       },
       ErrorCode::ProtocolVersion, 2, "no common version"},
      {"a signature that does not verify", [](auto& h) { h.cert.issued_at += 1; }, ErrorCode::BadCertificate, 3,
       "certificate does not verify"},
      {"another device's certificate", [&](auto& h) { h.cert = other.signed_cert(me, 1); }, ErrorCode::BadCertificate,
       3, "certificate is from a device key other than the pinned one"},
      {"a certificate for another transport key", [&](auto& h) { h.cert = raw->device().signed_cert(3, 1); },
       ErrorCode::BadCertificate, 3, "certificate is for another transport key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = raw->hello();
    c.tweak(h);
    auto [answer, stream] = send_hello(std::move(h));
    EXPECT_EQ(answer, peer::ControlMessage(peer::PeerError{std::nullopt, c.code, c.reason}));
    EXPECT_EQ(run(stream->closed()), net::NetError::closed(c.close, c.reason));
  }
  EXPECT_EQ(engine->session_with(raw->device().device_key()), nullptr);
  EXPECT_TRUE(engine->contacts().verified().empty());
}

TEST_F(HelloTest, AcceptedHelloIsAnsweredAndRegistered) {
  start();
  auto h = raw->hello(77, 0);
  h.protocol_version = 2;  // a newer peer that still speaks version 1
  h.features = {"albums", "other"};
  auto [answer, stream] = send_hello(std::move(h));
  const auto* mine = std::get_if<peer::Hello>(&answer);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->protocol_version, 1);
  EXPECT_EQ(mine->min_protocol_version, 1);
  EXPECT_EQ(mine->cert, engine->device().cert());
  EXPECT_EQ(mine->app_version, "Kivo engine 0.5.0");
  EXPECT_TRUE(mine->features.empty());  // no album hooks
  EXPECT_EQ(mine->instance, engine->inner()->instance);
  EXPECT_EQ(mine->session, 0u);
  EXPECT_EQ(mine->replaces, 0u);

  const auto s = run(stub.log->wait_for<OutMsg::SessionUp>()).session;
  EXPECT_EQ(s->id, 77u);
  EXPECT_EQ(s->instance, raw->instance);
  EXPECT_TRUE(s->albums);
  EXPECT_TRUE(s->accepted);
  EXPECT_EQ(engine->contacts().verified(), std::vector<DeviceCert>{raw->device().cert()});
}

TEST_F(HelloTest, TheAlbumsFeatureIsMatchedExactly) {
  testing::EngineOptions options;
  options.albums = std::make_shared<testing::FakeAlbums>();
  start(std::move(options));
  auto h = raw->hello();
  h.features = {"Albums", "album"};
  auto [answer, stream] = send_hello(std::move(h));
  const auto* mine = std::get_if<peer::Hello>(&answer);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->features, std::vector<std::string>{"albums"});
  EXPECT_FALSE(run(stub.log->wait_for<OutMsg::SessionUp>()).session->albums);
}

TEST_F(HelloTest, GenerationFloor) {
  auto store = std::make_shared<testing::ProbeStore>();
  testing::EngineOptions options;
  options.store = store;
  start(std::move(options));
  const auto device = raw->device().device_key();
  // Known from an earlier run: generation 5; the contact directory knows none.
  ASSERT_TRUE(store->inner().save_peer_generation(device, 5));
  engine->contacts().change(device, [](auto& c) { c.generation = std::nullopt; });

  auto answer_to = [&](std::uint32_t generation) {
    auto h = raw->hello();
    h.cert = raw->device().with_generation(generation).cert();
    return send_hello(std::move(h));
  };

  auto [older, older_stream] = answer_to(4);
  EXPECT_EQ(older, peer::ControlMessage(peer::PeerError{std::nullopt, ErrorCode::BadCertificate,
                                                        "certificate generation went backwards"}));
  EXPECT_EQ(run(older_stream->closed()), net::NetError::closed(3, "certificate generation went backwards"));
  EXPECT_EQ(store->calls("save_peer_generation"), 0);

  auto [same, same_stream] = answer_to(5);
  EXPECT_TRUE(std::holds_alternative<peer::Hello>(same));
  EXPECT_EQ(store->calls("save_peer_generation"), 0);
  EXPECT_EQ(engine->inner()->sessions.generation(device), 5u);

  auto [newer, newer_stream] = answer_to(6);
  EXPECT_TRUE(std::holds_alternative<peer::Hello>(newer));
  EXPECT_EQ(store->calls("save_peer_generation"), 1);
  EXPECT_EQ(store->inner().peer_generation(device).value(), std::optional<std::uint32_t>(6));
  EXPECT_EQ(engine->inner()->sessions.generation(device), 6u);
  EXPECT_EQ(engine->contacts().verified().size(), 2u);
  // Once a hello passed, the generation is known in memory and the store is not read.
  EXPECT_EQ(store->calls("peer_generation"), 2);
}

TEST_F(HelloTest, TheContactsGenerationIsAFloorToo) {
  start();
  const auto device = raw->device().device_key();
  engine->contacts().change(device, [](auto& c) { c.generation = 5; });
  auto h = raw->hello();
  h.cert = raw->device().with_generation(4).cert();
  auto [answer, stream] = send_hello(std::move(h));
  EXPECT_EQ(answer, peer::ControlMessage(peer::PeerError{std::nullopt, ErrorCode::BadCertificate,
                                                         "certificate generation went backwards"}));
}

TEST_F(HelloTest, AStoreFailureEndsTheHandshakeWithoutARefusal) {
  auto store = std::make_shared<testing::ProbeStore>();
  store->fail("peer_generation", store::StoreError::other("disk on fire"));
  testing::EngineOptions options;
  options.store = store;
  start(std::move(options));
  auto s = run(raw->open(engine->addr()));
  ASSERT_TRUE(s);
  ASSERT_TRUE(run(s->send_message(raw->hello())));
  const auto r = run(refusal_on(*s));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.closed, net::NetError::closed(0, ""));
  EXPECT_EQ(engine->session_with(raw->device().device_key()), nullptr);
}

TEST_F(HelloTest, SilentDiallersTimeOut) {
  testing::EngineOptions options;
  options.timing.hello_timeout = std::chrono::milliseconds(300);
  start(std::move(options));
  // Connected and nothing more; a stream with half a length prefix.
  auto quiet = run(raw->connect(engine->addr()));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(run(quiet->closed()), net::NetError::closed(0, "hello timed out"));
  const auto r = send_first({0x00, 0x00});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.closed, net::NetError::closed(0, "hello timed out"));
}

TEST_F(HelloTest, NonContactsAreClosedWithNotAContact) {
  start();
  const auto device = raw->device().device_key();
  // Known to the transport check but pinned to no device: the hello closes it at once,
  // before any stream (the hello time-out is far away).
  engine->contacts().change(device, [](auto& c) { c.pinned = false; });
  // (The close may come before the dialler saw its handshake complete.)
  auto c = run(raw->connect(engine->addr()));
  EXPECT_EQ(c ? run(c->closed()) : c.error(), net::NetError::closed(1, "not a contact"));

  // Unknown altogether: the endpoint's contact hooks refuse the handshake.
  engine->contacts().remove(device);
  auto refused = run(raw->connect(engine->addr()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), net::NetError::closed(1, "not a contact"));
  EXPECT_EQ(engine->session_with(device), nullptr);
}

// The engine dials the raw peer, which answers as it likes.
class DialledHelloTest : public HelloTest {};

TEST_F(DialledHelloTest, AnErrorAnswerGivesPeerAndNothingMore) {
  start();
  const auto device = raw->device().device_key();
  auto go = [&]() -> awaitable<std::pair<TransferResult<std::shared_ptr<Session>>, peer::Hello>> {
    auto serve = [&]() -> awaitable<peer::Hello> {
      auto s = co_await raw->accept();
      if (!s) throw std::runtime_error("no connection");
      auto first = co_await s->next_message();
      if (!first) throw std::runtime_error("no hello");
      peer::ControlMessage busy(peer::PeerError{std::nullopt, ErrorCode::Busy, "come back later"});
      (void)co_await s->send_message(std::move(busy));
      // Nothing more comes from the engine: the next read sees the connection close.
      auto next = co_await s->receive();
      if (next && next->message()) throw std::runtime_error("the engine answered the error");
      co_return std::get<peer::Hello>(*first);
    };
    auto both = co_await (engine->connect(device) && serve());
    co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  };
  auto [result, theirs] = run(go());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransferError::peer(ErrorCode::Busy));
  // The engine's hello as the dialling side.
  EXPECT_NE(theirs.session, 0u);
  EXPECT_EQ(theirs.replaces, 0u);
  EXPECT_EQ(theirs.instance, engine->inner()->instance);
  EXPECT_EQ(theirs.cert, engine->device().cert());
  EXPECT_EQ(engine->session_with(device), nullptr);
}

TEST_F(DialledHelloTest, AnEndpointPinnedToAnotherDeviceIsUnexpected) {
  start();
  // The engine looks for device X at the raw peer's address; the raw peer's key is
  // pinned to its own device, so X's dial reaches the wrong device.
  const auto x = TestDevice::make(4);
  engine->contacts().add(x, raw->addr());
  testing::LogCapture log;
  auto go = [&]() -> awaitable<std::pair<TransferResult<std::shared_ptr<Session>>, net::NetError>> {
    auto watch = [&]() -> awaitable<net::NetError> {
      auto in = co_await raw->node().accept();
      if (!in) throw std::runtime_error("no connection");
      auto c = co_await in->finish();
      if (!c) throw std::runtime_error(c.error().text());
      co_return co_await c->closed();
    };
    auto both = co_await (engine->connect(x.device_key()) && watch());
    co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  };
  auto [result, closed] = run(go());
  EXPECT_EQ(closed, net::NetError::closed(3, "unexpected device"));
  ASSERT_FALSE(result);
  // X's pinned certificate does not name the raw peer's key: the address is distrusted.
  EXPECT_EQ(result.error(),
            TransferError::from_net(net::NetError::lost("refused by an endpoint not proven to be the contact")));
  EXPECT_NE(log.text().find("a contact's address refused the connection without proving to be that contact"),
            std::string::npos);
  EXPECT_TRUE(session::distrusted(*engine->inner(), x.device_key(), raw->addr()));
}

TEST_F(DialledHelloTest, AContactRemovedDuringTheHelloIsClosedOnceItsSessionRegisters) {
  start();
  const auto device = raw->device().device_key();
  auto go = [&]() -> awaitable<std::pair<TransferResult<std::shared_ptr<Session>>, net::NetError>> {
    auto serve = [&]() -> awaitable<net::NetError> {
      auto s = co_await raw->accept();
      if (!s) throw std::runtime_error("no connection");
      // The engine's hello: its check of the contact is behind it.
      if (!co_await s->next_message()) throw std::runtime_error("no hello");
      // The contact is removed and cut off while the engine waits for the answer: there
      // is no session to close yet.
      engine->contacts().change(device, [](auto& c) { c.status = PeerStatus::NotConnected; });
      engine->engine().control().disconnect_peer(device);
      (void)co_await s->send_message(raw->hello(0, 0));
      auto end = co_await async::with_timeout(std::chrono::seconds(10), s->closed());
      co_return end ? std::move(*end) : net::NetError::lost("the session stayed open");
    };
    auto both = co_await (engine->connect(device) && serve());
    co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  };
  auto [result, closed] = run(go());
  EXPECT_EQ(closed, net::NetError::closed(1, "not a contact"));
  // The engine's own view of the close may come a moment after the peer's.
  run(testing::eventually([&] { return engine->session_with(device) == nullptr; }));
}

}  // namespace engine_hello_test
}  // namespace kivo::engine
