// The WebSocket client against a test server, over TLS and plain TCP: the upgrade's
// headers and target, binary and text messages, a refused upgrade and its body, untrusted
// certificates, pings and pongs reported, the caller's addresses, the peer's close, an
// unanswered idle connection and a quiet one kept by pings, an oversized message and
// abort().

#include "kivo-core/net/ws/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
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

// Gives the tests a runtime and one strand on it; run() takes a coroutine to that strand and hands
// its result back to the test's own thread, where ASSERT macros can be used.
class WsClientTest : public ::testing::Test {
 protected:
  // Every operation of the client runs on its strand.
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(strand_, std::move(a));
  }

  std::shared_ptr<Client> client(const WsServer& server) {
    // The server's own certificate becomes the client's roots, so its handshake passes while
    // another server's does not.
    auto roots = TlsRoots::load(server.certificate_pem());
    // Throws because a function that returns a value cannot use the ASSERT macros.
    if (!roots) throw std::runtime_error(roots.error().text());
    return std::make_shared<Client>(strand_, *roots);
  }
  // A plain client for a plain server.
  std::shared_ptr<Client> client_for(const WsServer& server, bool plain) {
    return plain ? std::make_shared<Client>(strand_) : client(server);
  }
  static Target target(const WsServer& server, std::string path = "/v1/events", bool tls = true) {
    // The fourth value is the address with its port, which the first test expects to find in the
    // Host header.
    Target t{"127.0.0.1", true, server.port(), "127.0.0.1:" + std::to_string(server.port()), std::move(path)};
    t.tls = tls;
    return t;
  }
  // Connects on the client's strand.
  NetResult<void> connect(const std::shared_ptr<Client>& c, const Target& t, Options o = {}) {
    // The coroutine refers to c, t, o and the closure itself; they last until run() returns, which
    // is after it has finished.
    return run([&]() -> awaitable<NetResult<void>> { co_return co_await c->connect(t, o); }());
  }

  async::Runtime rt_{2, 1};
  // Built from the runtime, so it is declared after it: members are initialized in this order and
  // destroyed in reverse.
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
      // On a failure the coroutine gives back what it has so far, and the comparison outside fails
      // on the shorter list.
      if (!w) co_return out;
      auto m = co_await c->read();
      if (!m) co_return out;
      out.push_back({m->type, std::string(m->text())});
    }
    co_return out;
  }());
  // The length 4 is needed as the literal starts with a zero byte, at which a string made from the
  // pointer alone would end.
  EXPECT_EQ(echoes, (std::vector<Echo>{{MessageType::Binary, std::string("\0\1\2\xff", 4)},
                                       {MessageType::Text, "{\"kind\":\"hello\"}"}}));
  EXPECT_TRUE(run([&]() -> awaitable<NetResult<void>> { co_return co_await c->close(); }()));
}

TEST_F(WsClientTest, ARefusedUpgradeGivesItsStatusAndBody) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "ws" : "wss");
    WsServerOptions o;
    o.plain = plain;
    o.refuse_status = 401;
    o.refuse_body = R"({"code":"unauthorized","message":"expired"})";
    WsServer server(o);
    auto c = client_for(server, plain);
    // Before any attempt there is no body; after the refusal below it holds the server's.
    EXPECT_EQ(c->refusal_body(), "");
    const auto r = connect(c, target(server, "/v1/events", !plain));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetError::Kind::Connect);
    // The HTTP status of the refusal travels as the error's code, while the kind is the same
    // Connect that a failed TLS handshake gives.
    EXPECT_EQ(r.error().code, 401u);
    EXPECT_TRUE(r.error().detail.starts_with("WebSocket upgrade failed: ")) << r.error().detail;
    EXPECT_EQ(c->refusal_body(), o.refuse_body);
  }
}

TEST_F(WsClientTest, PlainWsCarriesTheUpgradeMessagesAndReportsPings) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "ws" : "wss");
    WsServerOptions so;
    so.plain = plain;
    so.pings = 3;
    so.greeting = {{true, "after the pings"}};
    WsServer server(so);
    // Atomic because the strand's callback adds to it while the test's thread reads it.
    std::atomic<int> pings{0};  // counted on the strand
    auto c = client_for(server, plain);
    Options o;
    o.headers = {{"Authorization", "Bearer abc"}};
    o.idle_timeout = 0ms;  // no pings of the client's own: only the server's are counted
    o.on_ping = [&pings] { ++pings; };
    ASSERT_TRUE(connect(c, target(server, "/v1/events", !plain), o));
    EXPECT_EQ(server.last_request().headers.at("authorization"), "Bearer abc");
    const auto [greeting, echo] = run([&]() -> awaitable<std::pair<std::string, std::string>> {
      auto m = co_await c->read();
      std::string first = m ? std::string(m->text()) : "";
      auto w = co_await c->write_text("back");
      if (!w) co_return std::pair{first, std::string()};
      auto e = co_await c->read();
      co_return std::pair{first, e ? std::string(e->text()) : std::string()};
    }());
    EXPECT_EQ(greeting, "after the pings");
    EXPECT_EQ(echo, "back");
    // The pings do not come out of read(): its first result was already the greeting, and the
    // three were reported through on_ping.
    EXPECT_EQ(pings.load(), 3);
    EXPECT_EQ(c->connected(), true);
    // Keying material comes only from a TLS session.
    std::array<std::uint8_t, 32> key{};
    EXPECT_EQ(c->export_keying_material("EXPORTER-test", key), !plain);
  }
}

TEST_F(WsClientTest, TheCallersAddressesAreTriedInTurnInsteadOfTheHost) {
  WsServerOptions so;
  so.plain = true;
  so.greeting = {{true, "hello"}};
  WsServer server(so);
  auto c = client_for(server, true);
  Target t = target(server, "/", false);
  // The .invalid domain is reserved and does not resolve, so a connection can come about just
  // through t.addresses.
  t.host = "no-such-host.invalid";
  t.host_is_ip = false;
  // The server listens on 127.0.0.1 only: 127.0.0.2 refuses, the next address serves.
  t.addresses = {asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")};
  ASSERT_TRUE(connect(c, t)) << "resolving the host would have failed";
  EXPECT_EQ(server.accepts(), 1u);
  const auto m = run([&]() -> awaitable<NetResult<Message>> { co_return co_await c->read(); }());
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->text(), "hello");
}

TEST_F(WsClientTest, WssWithoutAContextIsRefusedBeforeConnecting) {
  WsServer server;
  // Made without roots, while target() asks for TLS by default; the 0 accepts below show that the
  // mismatch is found before any TCP connection.
  auto c = std::make_shared<Client>(strand_);
  const auto r = connect(c, target(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::connect("no TLS context"));
  EXPECT_EQ(server.accepts(), 0u);
}

TEST_F(WsClientTest, ACertificateOutsideTheRootsIsRefused) {
  WsServer server;
  WsServer other;
  auto roots = TlsRoots::load(other.certificate_pem());
  ASSERT_TRUE(roots);
  // The roots hold the certificate of `other`, but the connection goes to `server`.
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
    // The message sent before the close arrives first; the close itself is the error of the next
    // read, with its code and reason.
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
  // The greeting of 100 bytes in the oversized cases is well over this.
  small.max_message = 16;
  WsServerOptions silent;
  silent.then = WsServerOptions::Then::Silent;
  WsServerOptions silent_plain = silent;
  silent_plain.plain = true;
  WsServerOptions big;
  big.greeting = {{false, std::string(100, 'x')}};
  WsServerOptions big_plain = big;
  big_plain.plain = true;
  for (const auto& tc : {Case{"idle", silent, idle}, Case{"idle over plain ws", silent_plain, idle},
                         Case{"oversized", big, small}, Case{"oversized over plain ws", big_plain, small}}) {
    SCOPED_TRACE(tc.name);
    WsServer server(tc.server);
    auto c = client_for(server, tc.server.plain);
    ASSERT_TRUE(connect(c, target(server, "/v1/events", !tc.server.plain), tc.client));
    const auto r = run([&]() -> awaitable<NetResult<Message>> { co_return co_await c->read(); }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetError::Kind::Lost);
    // Tells the idle cases by their timeout, so it relies on the default in `small` being
    // something other than 400ms. The oversized cases are checked for their kind alone.
    if (tc.client.idle_timeout == idle.idle_timeout) {
      EXPECT_EQ(r.error().detail, "no traffic within the idle timeout");
    }
  }
}

TEST_F(WsClientTest, PingsKeepAQuietConnectionOpenPastItsIdleTimeout) {
  WsServer server;  // echoes, and answers pings while it reads
  // Shared because the callback and the detached coroutine hold it too, and it must last as long
  // as they do.
  auto pongs = std::make_shared<std::atomic<int>>(0);  // counted on the strand
  auto c = client(server);
  Options o;
  // Pings start after 150ms of silence, so three answers take about 450ms, well past the 300ms in
  // which a connection without traffic would be given up.
  o.idle_timeout = 300ms;
  o.on_ping = [pongs] { ++*pongs; };
  ASSERT_TRUE(connect(c, target(server), o));
  const auto r = run([&]() -> awaitable<NetResult<Message>> {
    // A ping goes after half the idle timeout of silence: with three answered, the quiet
    // read has outlasted the timeout.
    auto late = [](std::shared_ptr<Client> cl, std::shared_ptr<std::atomic<int>> answered) -> awaitable<void> {
      while (answered->load() < 3) co_await async::sleep_for(5ms);
      (void)co_await cl->write_text("still here");
    };
    // c and pongs are passed as parameters, which the coroutine copies into its own frame;
    // captures would live in the closure `late`, which may go before a detached coroutine ends.
    asio::co_spawn(co_await asio::this_coro::executor, late(c, pongs), asio::detached);
    // This read is pending while the other coroutine writes; the server's echo of "still here"
    // ends it.
    co_return co_await c->read();
  }());
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->text(), "still here");
  EXPECT_GE(pongs->load(), 3);  // the answers to the client's pings are reported too
}

TEST_F(WsClientTest, AbortEndsAPendingRead) {
  WsServerOptions o;
  o.then = WsServerOptions::Then::Silent;
  WsServer server(o);
  auto c = client(server);
  ASSERT_TRUE(connect(c, target(server)));
  const auto r = run([&]() -> awaitable<NetResult<Message>> {
    auto cut = [](std::shared_ptr<Client> cl) -> awaitable<void> {
      // Gives the read below time to be pending when abort() comes; it also frees the strand for
      // it.
      co_await async::sleep_for(50ms);
      cl->abort();
    };
    // Spawned on the current executor, the strand, so abort() runs there like the client's other
    // operations.
    asio::co_spawn(co_await asio::this_coro::executor, cut(c), asio::detached);
    co_return co_await c->read();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::lost("aborted"));
  EXPECT_FALSE(c->connected());
}

}  // namespace ws_client_test
}  // namespace kivo::net::ws
