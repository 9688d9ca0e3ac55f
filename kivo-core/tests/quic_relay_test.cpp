/*
 * Runs nodes against an in-process relay server and checks that connections form over it, move to
 * a direct path and back, and survive a relay that fails or sends bad frames. Most tests share one
 * fixture: it binds nodes, lets the test body drive coroutines through blocking calls, and closes
 * the collected nodes afterwards. Tests that expect a relay to answer bind through the fixture's
 * helper, which waits for that answer; tests where no answer can come bind directly and watch the
 * server's counters instead. The last two tests need neither nodes nor a server and check relay
 * frames and path probes as plain bytes.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kivo-core/net/node.hpp"
#include "kivo-core/net/quic/probe.hpp"
#include "kivo-core/net/relay/protocol.hpp"
#include "kivo-core/net/relay/url.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/quic_streams.hpp"
#include "testing/relay_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/udp_shim.hpp"

namespace kivo::net {
namespace quic_relay_test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using testing::AllowList;
using testing::RelayServer;
using Kind = RelayState::Kind;

// Members are destroyed in reverse order of declaration: the nodes go first, then the relay, and
// the runtime that executes their coroutines last. Keep rt_ declared first when adding members.
class RelayPathTest : public ::testing::Test {
 protected:
  // Bridges the synchronous test body to coroutines: it returns the coroutine's result, so code
  // after the call may rely on the work being done. Awaitables can't be copied, hence the move.
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(rt_, std::move(a));
  }
  // Runs while rt_ and relay_ still exist, because gtest calls TearDown before it destroys the
  // fixture. The lambda called on the spot is a temporary that lives until run returns; its
  // captures would dangle if the coroutine outlived that statement.
  void TearDown() override {
    run([&]() -> awaitable<void> {
      for (auto& n : nodes_) co_await n.close();
    }());
  }

  // Binds a node and waits until its relay has answered (connected or refused).
  Node node(NodeSettings s) {
    // s is a by-value copy, so this replaces the wait for this bind and leaves the caller's
    // settings as they were.
    s.home_relay_wait = testing::kWatchdog;
    // The result travels in an optional, so it is unwrapped in two steps: *n is the NetResult and
    // **n the Node.
    auto n = run([&]() -> awaitable<std::optional<NetResult<Node>>> {
      co_return co_await Node::bind_and_wait(s);
    }());
    // ASSERT macros need a function returning void, so a failed bind throws; gtest reports the
    // exception with the error's text as a failure of the test.
    if (!*n) throw std::runtime_error(n->error().text());
    nodes_.push_back(**n);
    return **n;
  }
  // The key number picks the node's identity, the same one as testing::test_key(key). Nodes alive
  // in one test at the same time need different numbers.
  NodeSettings with_relay(std::uint8_t key, const RelayServer& relay) {
    return testing::relay_settings(key, AllowList::everyone(), relay);
  }
  NodeSettings relay_only(std::uint8_t key, const RelayServer& relay) {
    auto s = with_relay(key, relay);
    s.relay_only = true;
    return s;
  }

  async::Runtime rt_{4, 1};
  RelayServer relay_;
  std::vector<Node> nodes_;
};

TEST_F(RelayPathTest, RelayOnlyEndpointsMeetThroughTheRelay) {
  Node a = node(relay_only(1, relay_));
  Node b = node(relay_only(2, relay_));
  // This can be compared at once because node() has already waited for the relay's answer.
  EXPECT_EQ(a.relay_state(), RelayState::connected());
  EXPECT_TRUE(a.local_endpoints().empty());
  const DialTarget where = b.addr();
  EXPECT_EQ(where.relay_url, relay_.url());
  EXPECT_TRUE(where.direct_addrs.empty());

  // Yields both ends of one connection: ab is the end held by a, ba the end held by b.
  auto [ab, ba] = run(testing::connect(a, b, where));
  EXPECT_EQ(ab.route(), PathKind::Relayed);
  EXPECT_EQ(ba.route(), PathKind::Relayed);
  EXPECT_EQ(ba.remote_key(), a.key());
  const testing::StreamSizes from_a = {{1, {3 << 20, 1000}}, {2, {0, 1 << 20}}};
  const testing::StreamSizes from_b = {{3, {777777, 5}}};
  // The && from awaitable_operators runs both exchanges at the same time and finishes when both
  // have, so the relayed connection carries streams opened from each end together.
  run([&]() -> awaitable<void> { co_await (testing::exchange(ab, ba, from_a) && testing::exchange(ba, ab, from_b)); }());
  const auto paths = ab.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].kind, PathKind::Relayed);
  EXPECT_EQ(paths[0].addr, relay_.url());
  EXPECT_TRUE(paths[0].selected);
  // 1 << 20 is 1048576 bytes, far more than a handshake takes, so the count has to include stream
  // data.
  EXPECT_GT(paths[0].stats.bytes_received, 1u << 20);
  EXPECT_GT(relay_.forwarded_frames(), 0u);
}

TEST_F(RelayPathTest, TargetWithOnlyARelayUrlIsReachedThroughTheRelay) {
  Node a = node(with_relay(1, relay_));
  Node b = node(with_relay(2, relay_));
  // Both list direct addresses too; the target keeps only the relay.
  EXPECT_FALSE(b.addr().direct_addrs.empty());
  // The empty list withholds the direct addresses b does have, which leaves the relay as the one
  // way named in the target.
  DialTarget t{b.key(), relay_.url(), {}};
  auto [ab, ba] = run(testing::connect(a, b, t));
  EXPECT_EQ(ab.route(), PathKind::Relayed);
  run(testing::exchange(ab, ba, {{1, {100000, 100000}}}));

  // A relay URL that names another relay is no way to this peer.
  DialTarget elsewhere{b.key(), "wss://127.0.0.1:1/relay", {}};
  // A failed dial comes back as a result, not as an exception. The message is compared word for
  // word, so rewording it in the node means changing it here too.
  auto r = run(a.dial(elsewhere));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::connect("the peer's relay is not this endpoint's relay"));
}

// One connection is taken through relay, direct, relay and direct again, without being dialled a
// second time. Each phase waits for both ends to report the route before the next one starts.
TEST_F(RelayPathTest, DirectPathTakesOverAndTheRelayCarriesWhileItIsBlocked) {
  auto sa = with_relay(1, relay_);
  auto sb = with_relay(2, relay_);
  // Has to happen before node(), which copies the settings; later changes to sa or sb would not
  // reach the nodes.
  testing::quick_paths(sa);
  testing::quick_paths(sb);
  Node a = node(sa);
  Node b = node(sb);
  // The shim stands in front of b's UDP address, and the target names the shim instead of b.
  // Blocking it silences the direct address that a was given.
  testing::UdpShim shim(rt_.executor(), b.local_endpoints()[0], {});
  // Blocked before the dial, so that the handshake can't win over the direct address.
  shim.block(true);
  DialTarget t{b.key(), relay_.url(), {socket_addr_text(shim.address())}};
  auto [ab, ba] = run(testing::connect(a, b, t));
  // The direct address says nothing: the handshake went through the relay.
  EXPECT_EQ(ab.route(), PathKind::Relayed);
  EXPECT_EQ(ba.route(), PathKind::Relayed);

  // Once the direct path answers the probes, both ends move to it.
  auto changes = ab.path_changes();
  // The path watcher is taken before this call, so a switch right after unblocking is not missed.
  shim.block(false);
  run([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await changes.next());
    // Each end reports its own route, so one of them being direct says nothing yet about the
    // other.
    co_await (testing::wait_route(ab, PathKind::Direct) && testing::wait_route(ba, PathKind::Direct));
  }());
  // Taken once both ends are direct; a higher count after the block shows that the relay has
  // carried frames again.
  const std::uint64_t relayed_before = relay_.forwarded_frames();

  // Blocked in the middle of a transfer: the streams carry on over the relay.
  const testing::StreamSizes sizes = {{1, {8 << 20, 1 << 20}}, {2, {1 << 20, 4 << 20}}};
  // The block falls while the exchange runs: the streams add up to 14 MiB (8 + 1 and 1 + 4). The
  // exchange has to complete although its path changes underneath. The inner lambda is a named
  // local of this coroutine, so it outlives the awaitable made from it.
  run([&]() -> awaitable<void> {
    auto blocking = [&]() -> awaitable<void> {
      shim.block(true);
      co_await (testing::wait_route(ab, PathKind::Relayed) && testing::wait_route(ba, PathKind::Relayed));
    };
    co_await (testing::exchange(ab, ba, sizes) && blocking());
  }());
  EXPECT_GT(relay_.forwarded_frames(), relayed_before);
  EXPECT_EQ(ab.route(), PathKind::Relayed);

  // The dialled address is still probed: when it answers again the connection returns.
  shim.block(false);
  run([&]() -> awaitable<void> {
    co_await (testing::wait_route(ab, PathKind::Direct) && testing::wait_route(ba, PathKind::Direct));
  }());
  run(testing::exchange(ab, ba, {{3, {1 << 20, 1000}}}));
  const auto paths = ab.paths();
  // The relay path stays listed beside the direct one after losing the selection, and keeps the
  // byte count from its time in use.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].kind, PathKind::Direct);
  EXPECT_TRUE(paths[0].selected);
  EXPECT_EQ(paths[1].kind, PathKind::Relayed);
  EXPECT_GT(paths[1].stats.bytes_received, 0u);
}

TEST_F(RelayPathTest, StatusFollowsTheRelay) {
  Node a = node(with_relay(1, relay_));
  EXPECT_EQ(a.relay_state(), RelayState::connected());
  EXPECT_EQ(a.addr().relay_url, relay_.url());
  relay_.stop();
  // The wait matches on the kind alone; comparing the returned value checks the whole state.
  EXPECT_EQ(run(testing::wait_relay(a, Kind::Connecting)), RelayState::connecting());
  // The relay URL stays in the address while the relay is away.
  EXPECT_EQ(a.addr().relay_url, relay_.url());
  // The node keeps the URL it was configured with, so the restarted relay has to be reachable at
  // the same one.
  relay_.start();
  run([&]() -> awaitable<void> {
    co_await a.network_change();  // no waiting for the back-off
    co_await testing::wait_relay(a, Kind::Connected);
  }());
  // One client, not two: the session from before the stop is no longer counted.
  EXPECT_EQ(relay_.clients(), 1u);
}

TEST_F(RelayPathTest, RefusedDeviceReadsRefusedWithTheRelaysText) {
  testing::RelayServerOptions o;
  o.refused = {testing::test_key(1)};
  o.refusal_text = "device 1 is barred here";
  // A local of the test body, so it is gone before TearDown closes the two nodes; their close has
  // to cope with an absent relay.
  RelayServer strict(o);
  // A refusal does not fail the bind: node() returns because refused counts as an answer too.
  Node a = node(with_relay(1, strict));
  EXPECT_EQ(a.relay_state(), RelayState::refused("device 1 is barred here"));
  Node b = node(with_relay(2, strict));
  EXPECT_EQ(b.relay_state(), RelayState::connected());
  EXPECT_EQ(strict.clients(), 1u);
}

TEST_F(RelayPathTest, WithoutARelayTheStateIsDisabled) {
  auto s = testing::loopback_settings(1, AllowList::everyone());
  s.home_relay_wait = std::chrono::hours(1);  // nothing to wait for
  Node a = node(s);
  EXPECT_EQ(a.relay_state(), RelayState::disabled());
  EXPECT_FALSE(a.addr().relay_url);
  // The target has no direct address and this node has no relay, so no way is left and the dial
  // fails.
  auto r = run(a.dial({testing::test_key(2), relay_.url(), {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::connect("the peer is only at a relay and this endpoint has none"));

  auto only = testing::loopback_settings(3, AllowList::everyone());
  only.relay_only = true;
  // The contradictory settings are caught by bind itself, before any relay could be contacted.
  auto n = Node::bind(only);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), NetError::bind("relay only, but no relay URL"));
}

TEST_F(RelayPathTest, TheRelaysCertificateIsAlwaysChecked) {
  // The system's roots do not know the test relay; another self-signed certificate is no
  // root of it. Either way the TLS handshake fails and the relay stays Connecting.
  const std::vector<std::optional<std::string>> roots = {std::nullopt, testing::make_self_signed().cert_pem};
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(i);
    // The node of the first pass stays open until TearDown, so each pass takes its own key: 1,
    // then 2.
    auto s = with_relay(static_cast<std::uint8_t>(i + 1), relay_);
    s.relay_roots_pem = roots[i];
    // Bound directly, since node() would wait for a relay answer that a failed handshake can't
    // deliver.
    auto n = Node::bind(s);
    ASSERT_TRUE(n);
    nodes_.push_back(*n);
    // A fresh node is connecting anyway. Waiting for a failed handshake first gives the state
    // check below its meaning.
    ASSERT_TRUE(relay_.wait_tls_failures(i + 1));
    EXPECT_EQ(n->relay_state(), RelayState::connecting());
  }
  EXPECT_EQ(relay_.clients(), 0u);

  auto s = with_relay(3, relay_);
  // Text that is no certificate fails the bind, whereas a well-formed but wrong root above lets
  // the bind succeed and leaves the node connecting.
  s.relay_roots_pem = "not a certificate";
  auto n = Node::bind(s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, NetError::Kind::Bind);
  EXPECT_TRUE(n.error().detail.starts_with("relay trust roots: ")) << n.error().detail;
}

TEST_F(RelayPathTest, RelayUrlsAreCheckedBeforeUse) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  // The expected values show the normalising: the host is lowercased and loses its IPv6 brackets,
  // a missing port becomes 443, and a missing path becomes "/" even before a query, so "?v=1"
  // turns into "/?v=1". The text itself is kept as written.
  const std::vector<Case> good = {
      {"https://relay.example.com", "relay.example.com", 443, "/"},
      {"wss://Relay.Example.COM:8443/r/1?x=y", "relay.example.com", 8443, "/r/1?x=y"},
      {"WSS://127.0.0.1:9/", "127.0.0.1", 9, "/"},
      {"https://[::1]:444/relay", "::1", 444, "/relay"},
      {"https://relay.example.com?v=1", "relay.example.com", 443, "/?v=1"},
  };
  for (const auto& c : good) {
    auto u = relay::parse_relay_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->text, c.text);
  }
  // The two differ in scheme, in letter case and in the port being spelled out, and still count as
  // one relay.
  EXPECT_TRUE(relay::parse_relay_url("https://r.example/x")->same_relay(*relay::parse_relay_url("wss://R.example:443/x")));
  // The host is stored as "::1"; the header form has to put the brackets back, or the port could
  // not be told from the address.
  EXPECT_EQ(relay::parse_relay_url("https://[::1]:444/")->host_header(), "[::1]:444");

  // Many entries are one step away from a good URL: port 65536 is one past the 16-bit maximum,
  // "1.2.3" is an address with a part missing, and the bytes c3 a9 are a non-ASCII letter in
  // UTF-8.
  const std::vector<std::string> bad = {"",
                                        "http://relay.example.com",
                                        "ws://relay.example.com",
                                        "relay.example.com",
                                        "https://",
                                        "https://:443/",
                                        "https://user@relay.example.com/",
                                        "https://relay.example.com:0/",
                                        "https://relay.example.com:65536/",
                                        "https://relay.example.com:44a/",
                                        "https://relay.example.com/#top",
                                        "https://relay example.com/",
                                        "https://relay.example.com/\n",
                                        "https://[::1/",
                                        "https://[fe80::1%eth0]/",
                                        "https://1.2.3/",
                                        "https://r\xc3\xa9lay.example/",
                                        "https://relay..example/"};
  for (const auto& text : bad) {
    auto u = relay::parse_relay_url(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().kind, NetError::Kind::BadAddress);
    EXPECT_TRUE(u.error().detail.starts_with("bad relay URL ")) << u.error().detail;
  }

  // The node refuses a bad relay URL when it binds, and a peer's bad one when it dials.
  auto s = testing::loopback_settings(1, AllowList::everyone());
  s.relay_url = "http://relay.example.com";
  auto n = Node::bind(s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, NetError::Kind::BadAddress);
  Node a = node(testing::loopback_settings(1, AllowList::everyone()));
  // The bad relay URL fails the dial even though a direct address is given as well and this node
  // uses no relay.
  auto d = run(a.dial({testing::test_key(2), "ftp://x", {"127.0.0.1:1"}}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, NetError::Kind::BadAddress);
}

// ---------------------------------------------------------------------------------------
// A hostile relay.

TEST_F(RelayPathTest, BrokenGreetingsLeaveTheRelayConnecting) {
  using relay::FrameType;
  // Builds a challenge and overwrites byte 1, the version; byte 0 is the frame type.
  const auto challenge = [](std::uint8_t version) {
    relay::Nonce n{};
    auto f = relay::challenge_frame(n);
    f[1] = version;
    return f;
  };
  std::vector<std::uint8_t> huge(1 << 20, 0x01);
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint8_t>> frames;
    bool text = false;
  };
  // Each case is what the relay sends first on a connection. The text case carries challenge(1)
  // with its bytes unchanged and differs in being sent as a text message.
  const std::vector<Case> cases = {
      {"short challenge", {{0x01, 0x01, 0x02}}},
      {"welcome before any challenge", {relay::welcome_frame(asio::ip::make_address("192.0.2.7"), 9)}},
      {"text greeting", {challenge(1)}, true},
      {"oversized frame", {huge}},
      {"unknown version", {challenge(9)}},
      {"unknown type", {{0x7f, 1, 2, 3}}},
      {"empty frame", {{}}},
      {"datagrams before the key proof", {{0x11, 1, 2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RelayServerOptions o;
    o.greeting = c.frames;
    o.greeting_as_text = c.text;
    RelayServer hostile(o);
    auto s = with_relay(1, hostile);
    auto n = Node::bind(s);
    ASSERT_TRUE(n);
    // The client gave up on the first connection and came back for another.
    ASSERT_TRUE(hostile.wait_accepts(2));
    EXPECT_EQ(n->relay_state(), RelayState::connecting());
    // Closed inside the loop because the relay of this pass is about to be destroyed and the next
    // pass binds key 1 again.
    run(n->close());
  }
}

TEST_F(RelayPathTest, BadFramesFromAConnectedRelayDoNoHarm) {
  Node a = node(relay_only(1, relay_));
  Node b = node(relay_only(2, relay_));
  auto [ab, ba] = run(testing::connect(a, b, b.addr()));
  run(testing::exchange(ab, ba, {{1, {100000, 100000}}}));

  const TransportKey stranger = testing::test_key(9);
  // Builds the frame in which a relay hands over datagrams; `from` is the sender the relay claims,
  // which need not be true.
  const auto recv_frame = [](const TransportKey& from, std::vector<std::vector<std::uint8_t>> datagrams) {
    std::vector<std::uint8_t> f;
    relay::begin_datagrams(f, relay::FrameType::Recv, from);
    for (const auto& d : datagrams) relay::append_datagram(f, d);
    return f;
  };
  // Frames that are dropped one by one while the relay connection stays up: junk from a
  // stranger (never a connection: a short Initial), junk claimed to be from the peer,
  // a frame of an unknown type, a flood that the client must take at its own pace.
  auto junk_initial = testing::pattern(600, 3);
  // 0xc3 is 1100 0011: a QUIC long header of type Initial. QUIC wants datagrams carrying a
  // client's Initial to be at least 1200 bytes, and this one has 600.
  junk_initial[0] = 0xc3;
  ASSERT_TRUE(relay_.inject(a.key(), recv_frame(stranger, {junk_initial, testing::pattern(40, 4)})));
  ASSERT_TRUE(relay_.inject(a.key(), recv_frame(b.key(), {testing::pattern(1200, 5), {0x40, 1, 2, 3}})));
  ASSERT_TRUE(relay_.inject(a.key(), {0x7e, 1, 2, 3}));
  // 100 frames of 100 datagrams of 1400 bytes make 14 million bytes. The claimed senders are keys
  // 10 to 59, each used twice, which keeps them apart from the two nodes and the stranger.
  for (int i = 0; i < 100; ++i) {
    std::vector<std::vector<std::uint8_t>> many(100, testing::pattern(1400, static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(relay_.inject(a.key(), recv_frame(testing::test_key(static_cast<std::uint8_t>(10 + i % 50)), many)));
  }
  run(testing::exchange(ab, ba, {{2, {1 << 20, 1 << 20}}}));
  EXPECT_EQ(relay_.clients(), 2u);

  // Frames that break the protocol end the relay connection; the client comes back and
  // the QUIC connection carries on over the new one.
  std::vector<std::uint8_t> truncated = recv_frame(b.key(), {testing::pattern(100, 6)});
  // The datagram's length field still says 100 while 90 bytes are left.
  truncated.resize(truncated.size() - 10);
  std::vector<std::uint8_t> oversized(relay::kMaxFrame + 1, 0x11);
  const std::vector<std::pair<std::vector<std::uint8_t>, bool>> breaking = {
      {truncated, false},
      {oversized, false},
      {{0x11, 1, 2}, true},  // a text frame
      {relay::challenge_frame({}), false},
  };
  // Both nodes have been welcomed once. Each breaking frame costs a one connection and brings one
  // more welcome, so the loop waits for 3, 4, 5 and 6.
  std::size_t welcomes = 2;
  for (const auto& [frame, text] : breaking) {
    ASSERT_TRUE(relay_.inject(a.key(), frame, text));
    ASSERT_TRUE(relay_.wait_welcomes(++welcomes));
    // The welcome is counted at the relay; a has to have seen it too before the next frame is
    // injected.
    run([&]() -> awaitable<void> {
      co_await a.network_change();
      co_await testing::wait_relay(a, Kind::Connected);
    }());
  }
  // Still the connection made at the start of the test, now on a's fifth relay connection.
  run(testing::exchange(ab, ba, {{3, {1 << 20, 1 << 20}}}));
  EXPECT_EQ(ab.route(), PathKind::Relayed);
}

// ---------------------------------------------------------------------------------------
// The pieces: relay frames and path probes.

TEST(RelayFrames, ParseChecksEveryLength) {
  using relay::FrameType;
  const TransportKey k = testing::test_key(1);
  std::vector<std::uint8_t> two;
  // A datagram frame is a type byte, the 32-byte peer key, then a two-byte length and the bytes
  // for each datagram. Here that is 1 + 32 + (2 + 3) + (2 + 1) = 41 bytes.
  relay::begin_datagrams(two, FrameType::Send, k);
  relay::append_datagram(two, std::vector<std::uint8_t>(3, 7));
  relay::append_datagram(two, std::vector<std::uint8_t>(1, 8));
  auto f = relay::parse_frame(two);
  ASSERT_TRUE(f);
  const auto& d = std::get<relay::Datagrams>(*f);
  EXPECT_EQ(d.type, FrameType::Send);
  EXPECT_EQ(d.peer, k);
  std::vector<std::size_t> sizes;
  relay::for_each_datagram(d.body, [&](std::span<const std::uint8_t> g) { sizes.push_back(g.size()); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 1}));

  const auto w = relay::parse_frame(relay::welcome_frame(asio::ip::make_address("2001:db8::5"), 4433));
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<relay::Welcome>(*w).addr, asio::ip::make_address("2001:db8::5"));
  EXPECT_EQ(std::get<relay::Welcome>(*w).port, 4433);
  // The byte ff is not valid UTF-8, so the parsed text carries the replacement character U+FFFD in
  // its place.
  const auto r = relay::parse_frame(relay::refused_frame("no \xff"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<relay::Refused>(*r).text, "no \ufffd");
  // An unknown type parses successfully into its own alternative, which lets a client skip such a
  // frame without treating it as broken.
  EXPECT_TRUE(std::holds_alternative<relay::UnknownFrame>(*relay::parse_frame(std::vector<std::uint8_t>{0x55})));

  auto cut = two;
  // The last datagram still claims one byte, but none is left.
  cut.pop_back();
  auto zero = two;
  // Offsets 33 and 34 follow the type byte and the 32-byte key: they hold the first datagram's
  // length, 3 before this.
  zero[33] = 0, zero[34] = 0;
  // The sizes sit right at the limits: the key proof is one byte short, and the refusal is a type
  // byte plus kMaxRefusal + 1 bytes of text.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x01, 1, 2},                                       // short challenge
      std::vector<std::uint8_t>(1 + 32 + 63, 0x02),       // short key proof
      {0x03, 5, 1, 2, 3, 4, 0, 1},                        // welcome of an unknown family
      {0x03, 4, 1, 2, 3, 4, 0},                           // welcome cut short
      std::vector<std::uint8_t>(2 + relay::kMaxRefusal, 0x04),  // refusal too long
      std::vector<std::uint8_t>(1 + 32, 0x10),            // datagrams without any
      cut,
      zero,
      std::vector<std::uint8_t>(relay::kMaxFrame + 1, 0x10),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(relay::parse_frame(bad[i])) << i;
}

TEST(PathProbes, OnlyThePairCanMakeThem) {
  const auto key = [](std::uint8_t n) { return testing::test_key(n); };
  const auto secret = [](std::uint8_t n) { return *quic::probe::secret_from_seed(testing::test_seed(n)); };
  // Each side combines its own secret with the other's public key. Both arrive at the same pair
  // key without sending it, so either can verify the other's probes.
  const auto ab = quic::probe::pair_key(secret(1), key(1), key(2));
  const auto ba = quic::probe::pair_key(secret(2), key(2), key(1));
  const auto ac = quic::probe::pair_key(secret(1), key(1), key(3));
  ASSERT_TRUE(ab && ba && ac);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*ab, *ac);
  EXPECT_FALSE(quic::probe::pair_key(secret(1), key(1), TransportKey{}));

  const auto ping = quic::probe::make(quic::probe::Kind::Ping, key(1), 0x0102030405060708, *ab);
  EXPECT_TRUE(quic::probe::is_probe(ping));
  const auto h = quic::probe::parse(ping);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, quic::probe::Kind::Ping);
  EXPECT_EQ(h->sender, key(1));
  EXPECT_EQ(h->id, 0x0102030405060708u);
  EXPECT_TRUE(quic::probe::verify(ping, *ba));
  EXPECT_FALSE(quic::probe::verify(ping, *ac));
  // Flips one bit in each byte in turn. Parsing may reject the result or the verification may, but
  // no position can change unnoticed.
  for (std::size_t i = 0; i < ping.size(); ++i) {
    auto bent = ping;
    bent[i] ^= 0x20;
    EXPECT_FALSE(quic::probe::parse(bent) && quic::probe::verify(bent, *ab)) << i;
  }
  EXPECT_FALSE(quic::probe::parse(std::span(ping).first(60)));
}

}  // namespace quic_relay_test
}  // namespace kivo::net
