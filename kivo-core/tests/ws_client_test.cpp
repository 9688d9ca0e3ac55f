// The WebSocket client over TLS against a test server: the upgrade's headers and
// target, binary and text messages, a refused upgrade, untrusted certificates, the
// peer's close, an unanswered idle connection and a quiet one kept by pings, an
// oversized message and abort().

#include "kivo-core/net/ws/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/ws_server.hpp"

namespace kivo::net::ws {
namespace ws_client_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using testing::WsServer;
using testing::WsServerOptions;

class WsClientTest : public ::testing::Test {
 protected:
  // Every operation of the client runs on its strand.
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(strand_, std::move(a));
  }

  std::shared_ptr<Client> client(const WsServer& server) {
    auto roots = TlsRoots::load(server.certificate_pem());
    if (!roots) throw std::runtime_error(roots.error().text());
    return std::make_shared<Client>(strand_, *roots);
  }
  static Target target(const WsServer& server, std::string path = "/v1/events") {
    return Target{"127.0.0.1", true, server.port(), "127.0.0.1:" + std::to_string(server.port()), std::move(path)};
  }
  // Connects on the client's strand.
  NetResult<void> connect(const std::shared_ptr<Client>& c, const Target& t, Options o = {}) {
    return run([&]() -> awaitable<NetResult<void>> { co_return co_await c->connect(t, o); }());
  }

  async::Runtime rt_{2, 1};
  asio::any_io_executor strand_ = asio::make_strand(rt_.executor());
};

TEST_F(WsClientTest, UpgradesWithTheHeadersAndEchoesBinaryAndText) {
  WsServer server;
  auto c = client(server);
  Options o;
  o.headers = {{"Authorization", "Bearer abc"}, {"kivo-protocol", "1"}};
  ASSERT_TRUE(connect(c, target(server, "/v1/events?since=3"), o));
  const auto seen = server.last_request();
  EXPECT_EQ(seen.target, "/v1/events?since=3");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer abc");
  EXPECT_EQ(seen.headers.at("kivo-protocol"), "1");
  EXPECT_EQ(seen.headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));

  struct Echo {
    MessageType type;
    std::string text;
    bool operator==(const Echo&) const = default;
  };
  const auto echoes = run([&]() -> awaitable<std::vector<Echo>> {
    std::vector<Echo> out;
    const std::vector<std::uint8_t> blob{0, 1, 2, 255};
    for (int i = 0; i < 2; ++i) {
      auto w = i == 0 ? co_await c->write(blob) : co_await c->write_text("{\"kind\":\"hello\"}");
      if (!w) co_return out;
      auto m = co_await c->read();
      if (!m) co_return out;
      out.push_back({m->type, std::string(m->text())});
    }
    co_return out;
  }());
  EXPECT_EQ(echoes, (std::vector<Echo>{{MessageType::Binary, std::string("\0\1\2\xff", 4)},
                                       {MessageType::Text, "{\"kind\":\"hello\"}"}}));
  EXPECT_TRUE(run([&]() -> awaitable<NetResult<void>> { co_return co_await c->close(); }()));
}

TEST_F(WsClientTest, ARefusedUpgradeGivesItsStatus) {
  WsServerOptions o;
  o.refuse_status = 401;
  WsServer server(o);
  auto c = client(server);
  const auto r = connect(c, target(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Connect);
  EXPECT_EQ(r.error().code, 401u);
  EXPECT_TRUE(r.error().detail.starts_with("WebSocket upgrade failed: ")) << r.error().detail;
}

TEST_F(WsClientTest, ACertificateOutsideTheRootsIsRefused) {
  WsServer server;
  WsServer other;
  auto roots = TlsRoots::load(other.certificate_pem());
  ASSERT_TRUE(roots);
  auto c = std::make_shared<Client>(strand_, *roots);
  const auto r = connect(c, target(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Connect);
  EXPECT_TRUE(r.error().detail.starts_with("TLS handshake failed: ")) << r.error().detail;
  EXPECT_FALSE(TlsRoots::load(std::string("not a certificate")));
}

TEST_F(WsClientTest, ThePeersCloseCarriesItsCodeAndReason) {
  WsServerOptions o;
  o.greeting = {{true, "bye soon"}};
  o.then = WsServerOptions::Then::Close;
  o.close_code = 4001;
  o.close_reason = "token expired";
  WsServer server(o);
  auto c = client(server);
  ASSERT_TRUE(connect(c, target(server)));
  const auto [first, second] = run([&]() -> awaitable<std::pair<std::string, NetResult<Message>>> {
    auto m = co_await c->read();
    std::string text = m ? std::string(m->text()) : "";
    co_return std::pair{text, co_await c->read()};
  }());
  EXPECT_EQ(first, "bye soon");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), NetError::closed(4001, "token expired"));
}

TEST_F(WsClientTest, LimitsOfAConnection) {
  struct Case {
    const char* name;
    WsServerOptions server;
    Options client;
  };
  Options idle;
  idle.idle_timeout = 400ms;  // the silent server answers no ping
  Options small;
  small.max_message = 16;
  WsServerOptions silent;
  silent.then = WsServerOptions::Then::Silent;
  WsServerOptions big;
  big.greeting = {{false, std::string(100, 'x')}};
  for (const auto& tc : {Case{"idle", silent, idle}, Case{"oversized", big, small}}) {
    SCOPED_TRACE(tc.name);
    WsServer server(tc.server);
    auto c = client(server);
    ASSERT_TRUE(connect(c, target(server), tc.client));
    const auto r = run([&]() -> awaitable<NetResult<Message>> { co_return co_await c->read(); }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetError::Kind::Lost);
  }
}

TEST_F(WsClientTest, PingsKeepAQuietConnectionOpenPastItsIdleTimeout) {
  WsServer server;  // echoes, and answers pings while it reads
  auto c = client(server);
  Options o;
  o.idle_timeout = 300ms;
  ASSERT_TRUE(connect(c, target(server), o));
  const auto r = run([&]() -> awaitable<NetResult<Message>> {
    auto late = [](std::shared_ptr<Client> cl) -> awaitable<void> {
      co_await async::sleep_for(1200ms);
      (void)co_await cl->write_text("still here");
    };
    asio::co_spawn(co_await asio::this_coro::executor, late(c), asio::detached);
    co_return co_await c->read();
  }());
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->text(), "still here");
}

TEST_F(WsClientTest, AbortEndsAPendingRead) {
  WsServerOptions o;
  o.then = WsServerOptions::Then::Silent;
  WsServer server(o);
  auto c = client(server);
  ASSERT_TRUE(connect(c, target(server)));
  const auto r = run([&]() -> awaitable<NetResult<Message>> {
    auto cut = [](std::shared_ptr<Client> cl) -> awaitable<void> {
      co_await async::sleep_for(50ms);
      cl->abort();
    };
    asio::co_spawn(co_await asio::this_coro::executor, cut(c), asio::detached);
    co_return co_await c->read();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::lost("aborted"));
  EXPECT_FALSE(c->connected());
}

}  // namespace ws_client_test
}  // namespace kivo::net::ws
