// Client Initials that name no connection: noise is dropped before a connection exists,
// handshakes beyond the limits get a stateless Retry, and floods of both cannot keep a
// contact out.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <random>
#include <thread>

#include "kivo-core/net/node.hpp"
#include "kivo-core/net/quic/endpoint.hpp"
#include "kivo-core/util/hop.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/initial_flood.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/quic_streams.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::net {
namespace quic_admission_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using testing::AllowList;

class QuicAdmissionTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(rt_, std::move(a));
  }
  // Runs fn on the endpoint's strand.
  template <class F>
  auto on(const std::shared_ptr<quic::Endpoint>& ep, F fn) {
    using R = decltype(fn());
    return run(async::on_strand(ep->strand(), [](F f) -> awaitable<R> { co_return f(); }(std::move(fn))));
  }

  std::shared_ptr<quic::Endpoint> endpoint() {
    auto ep = quic::Endpoint::bind(rt_.executor(), testing::loopback_settings(2, AllowList::everyone()));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  }

  async::Runtime rt_{4, 1};
};

// What comes back to a socket within a short wait: the first byte of each datagram.
std::vector<std::uint8_t> answers(asio::ip::udp::socket& s) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 2048> buf;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    const std::size_t n = s.receive(asio::buffer(buf), 0, ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (!ec && n > 0) out.push_back(buf[0]);
  }
  return out;
}

bool is_retry(std::uint8_t first) { return (first & 0xf0) == 0xf0; }

TEST_F(QuicAdmissionTest, InitialsAreScreenedBeforeAConnectionIsMade) {
  auto ep = endpoint();
  const auto genuine = testing::genuine_initials(8, ep->key());
  std::mt19937_64 rng(3);
  // Two senders on real sockets, so that what the endpoint answers can be read.
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::udp::socket b(io, {asio::ip::make_address_v4("127.0.0.2"), 0});
  a.non_blocking(true);
  b.non_blocking(true);
  on(ep, [&] {
    ep->set_admission({.retry_above = 100, .unproven_per_source = 2, .per_source = 3, .total = 128});
    return 0;
  });

  struct Case {
    const char* what;
    std::vector<testing::Datagram> sent;
    asio::ip::udp::socket* from;
    quic::InitialCounts counts;  // what the case adds
    std::size_t connections;     // connection ids after the case
    std::size_t retries;         // Retry packets that came back
  };
  std::vector<testing::Datagram> noise;
  for (int i = 0; i < 300; ++i) noise.push_back(testing::random_initial(rng));
  auto short_one = genuine[7];
  short_one.resize(1100);
  std::vector<Case> cases;
  cases.push_back({"random bytes behind an Initial's header", noise, &a, {0, 0, 300}, 0, 0});
  cases.push_back({"an Initial cut below full size", {short_one}, &a, {0, 0, 1}, 0, 0});
  cases.push_back({"genuine Initials past the unproven limit of a source",
                   {genuine[0], genuine[1], genuine[2], genuine[3]}, &a, {2, 2, 0}, 4, 2});
  cases.push_back({"a replay of one admitted: its own connection's", {genuine[0], genuine[1]}, &a, {0, 0, 0}, 4, 0});
  cases.push_back({"another source is counted apart", {genuine[4]}, &b, {1, 0, 0}, 6, 0});

  quic::InitialCounts before{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from = c.from->local_endpoint();
    on(ep, [&] {
      for (const auto& d : c.sent) ep->handle_datagram(0, from, d, quic::timestamp());
      ep->flush();
      return 0;
    });
    const auto now = ep->initial_counts();
    EXPECT_EQ(now.admitted - before.admitted, c.counts.admitted);
    EXPECT_EQ(now.retried - before.retried, c.counts.retried);
    EXPECT_EQ(now.dropped - before.dropped, c.counts.dropped);
    EXPECT_EQ(on(ep, [&] { return ep->connection_ids().size(); }), c.connections);
    const auto got = answers(*c.from);
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(got.begin(), got.end(), is_retry)), c.retries);
    before = now;
  }
  on(ep, [&] {
    ep->shutdown_now();
    return 0;
  });
}

TEST_F(QuicAdmissionTest, ADiallerAnsweredWithARetryStillConnects) {
  auto ep = endpoint();
  // Every Initial without a token gets a Retry.
  on(ep, [&] {
    ep->set_admission({.retry_above = 0});
    return 0;
  });
  auto client = Node::bind(testing::loopback_settings(1, AllowList::everyone()));
  ASSERT_TRUE(client);
  DialTarget t{ep->key(), std::nullopt, {socket_addr_text(ep->local_endpoints()[0])}};
  auto conn = run(client->dial(t));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->remote_key(), ep->key());
  const auto counts = ep->initial_counts();
  EXPECT_EQ(counts.retried, 1u);
  EXPECT_EQ(counts.admitted, 1u);
  run(client->close());
  on(ep, [&] {
    ep->shutdown_now();
    return 0;
  });
}

// The acceptor's side of a dial from `want`, passing over the flood's half-open handshakes.
awaitable<Conn> accept_from(const Node& n, TransportKey want) {
  for (;;) {
    auto in = co_await n.accept();
    if (!in) throw std::runtime_error("the node closed");
    auto r = co_await async::first_of(in->finish(), async::sleep_for(200ms));
    if (r.index() != 0) continue;
    auto& done = std::get<0>(r);
    if (done && done->remote_key() == want) co_return *done;
  }
}

awaitable<std::tuple<NetResult<Conn>, Conn>> dial_and_accept(const Node& from, const Node& to) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (from.dial(testing::target_of(to)) && accept_from(to, from.key()));
}

TEST_F(QuicAdmissionTest, AContactConnectsAndSendsThroughFloodsOfInitials) {
  auto b = Node::bind(testing::loopback_settings(2, AllowList::everyone()));
  auto a = Node::bind(testing::loopback_settings(1, AllowList::everyone()));
  ASSERT_TRUE(a && b);
  const auto to = b->local_endpoints()[0];
  // Replayed genuine Initials and random ones, both far above what a peer sends, for
  // longer than the connect and the send take.
  testing::InitialFlood replayed(to, 1000, 30s, testing::genuine_initials(500, b->key()));
  testing::InitialFlood random(to, 10000, 30s);
  // Half a second of each flood before the dial.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       (replayed.sent() < 500 || random.sent() < 5000) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);

  auto both = run(async::with_timeout(10s, dial_and_accept(*a, *b)));
  ASSERT_TRUE(both) << "no connection during the flood";
  auto& [dialled, ba] = *both;
  ASSERT_TRUE(dialled) << dialled.error().text();
  const Conn ab = *dialled;
  run(testing::exchange(ab, ba, {{1, {8 << 20, 1 << 20}}, {2, {1 << 20, 4 << 20}}}));
  EXPECT_TRUE(replayed.running());
  EXPECT_TRUE(random.running());
  EXPECT_GT(replayed.sent(), 500u);
  EXPECT_GT(random.sent(), 5000u);
  replayed.stop();
  random.stop();
  run([&]() -> awaitable<void> {
    co_await a->close();
    co_await b->close();
  }());
}

}  // namespace quic_admission_test
}  // namespace kivo::net
