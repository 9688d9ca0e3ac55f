// TLS straight on the socket, under the WebSocket client: the certificate's name or
// address checked against the host dialled, megabytes both ways at once through
// buffer sequences of every shape (a full socket included), the peer's close with and
// without close_notify, and a handshake that gets no answer.

#include "kivo-core/net/ws/tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "kivo-core/net/tls_context.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"
#include "testing/relay_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::net::ws {
namespace tls_stream_test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    server_ctx_.use_certificate_chain(asio::buffer(cert_.cert_pem));
    server_ctx_.use_private_key(asio::buffer(cert_.key_pem), asio::ssl::context::pem);
    auto r = TlsRoots::load(cert_.cert_pem);
    if (!r) throw std::runtime_error(r.error().text());
    roots_ = std::move(*r);
  }

  struct Pair {
    std::unique_ptr<TlsStream> client;
    std::unique_ptr<TlsStream> server;
  };

  // A connected pair on this coroutine's executor, before either handshake.
  awaitable<Pair> pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    Pair p;
    p.client = std::make_unique<TlsStream>(ex, roots_->context().ssl.native_handle());
    auto [ce, ae] = co_await (p.client->next_layer().async_connect(acceptor.local_endpoint(), tuple_awaitable) &&
                              acceptor.async_accept(tuple_awaitable));
    if (ce) throw std::runtime_error("connect: " + ce.message());
    if (std::get<0>(ae)) throw std::runtime_error("accept: " + std::get<0>(ae).message());
    p.server = std::make_unique<TlsStream>(std::move(std::get<1>(ae)), server_ctx_.native_handle());
    co_return p;
  }

  // Both handshakes at once; the client's error.
  static awaitable<error_code> handshake(Pair& p) {
    auto [c, s] = co_await (p.client->handshake(true, 5s) && p.server->handshake(false, 5s));
    (void)s;
    co_return c;
  }

  awaitable<Pair> connected() {
    Pair p = co_await pair();
    if (!p.client->set_host("127.0.0.1", true)) throw std::runtime_error("set_host");
    if (auto ec = co_await handshake(p)) throw std::runtime_error("handshake: " + ec.message());
    co_return p;
  }

  testing::SelfSigned cert_ = testing::make_self_signed();
  asio::ssl::context server_ctx_{asio::ssl::context::tls_server};
  std::shared_ptr<const TlsRoots> roots_;
};

TEST_F(TlsStreamTest, TheCertificateMustNameTheHostDialled) {
  // The test certificate holds 127.0.0.1, ::1 and localhost.
  struct Case {
    const char* host;
    bool is_ip;
    bool ok;
  };
  for (const Case& c : {Case{"127.0.0.1", true, true}, Case{"localhost", false, true},
                        Case{"127.0.0.2", true, false}, Case{"kivo.example", false, false},
                        Case{"calhost", false, false}}) {
    SCOPED_TRACE(c.host);
    const error_code ec = testing::run_awaitable([&]() -> awaitable<error_code> {
      Pair p = co_await pair();
      if (!p.client->set_host(c.host, c.is_ip)) co_return asio::error::invalid_argument;
      co_return co_await handshake(p);
    }());
    EXPECT_EQ(!ec, c.ok) << ec.message();
    if (!c.ok) {
      EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    }
  }
}

TEST_F(TlsStreamTest, MegabytesBothWaysThroughEveryShapeOfWrite) {
  // Each message: a short head and a body of a size around the record and write limits,
  // written by each end while it reads the other's, far more than the sockets hold.
  const std::vector<std::size_t> bodies = {0, 1, 1000, 1023, 1024, 16370, 16384, 16385, 70000,
                                           TlsStream::kMaxWrite - 14, TlsStream::kMaxWrite + 5, 3 << 20};
  const auto [to_server, to_client] = testing::run_awaitable([&]() -> awaitable<std::pair<bool, bool>> {
    Pair p = co_await connected();
    std::vector<std::uint8_t> all;
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> messages;
    std::uint64_t seed = 1;
    for (std::size_t n : bodies) {
      auto head = testing::pattern(14, seed++);
      auto body = testing::pattern(n, seed++);
      all.insert(all.end(), head.begin(), head.end());
      all.insert(all.end(), body.begin(), body.end());
      messages.emplace_back(std::move(head), std::move(body));
    }
    const auto send = [&](TlsStream& s) -> awaitable<error_code> {
      for (const auto& [head, body] : messages) {
        const std::array<asio::const_buffer, 2> seq{asio::buffer(head), asio::buffer(body)};
        auto [ec, n] = co_await asio::async_write(s, seq, tuple_awaitable);
        if (ec) co_return ec;
      }
      co_return error_code{};
    };
    const auto receive = [&](TlsStream& s) -> awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> got(all.size());
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), tuple_awaitable);
      got.resize(n);
      co_return got;
    };
    auto [e1, e2, a, b] = co_await (send(*p.client) && send(*p.server) && receive(*p.server) && receive(*p.client));
    EXPECT_FALSE(e1) << e1.message();
    EXPECT_FALSE(e2) << e2.message();
    co_return std::pair{a == all, b == all};
  }());
  EXPECT_TRUE(to_server);
  EXPECT_TRUE(to_client);
}

TEST_F(TlsStreamTest, ThePeersCloseEndsReadsAsAsiosStreamDoes) {
  // A teardown sends close_notify (eof) and ends once the peer closes; a bare TCP FIN
  // is a truncation.
  struct Case {
    const char* name;
    bool notify;
    error_code want;
  };
  for (const Case& c : {Case{"close_notify", true, asio::error::eof},
                        Case{"TCP FIN", false, asio::ssl::error::stream_truncated}}) {
    SCOPED_TRACE(c.name);
    const auto [read, teardown] = testing::run_awaitable([&]() -> awaitable<std::pair<error_code, error_code>> {
      Pair p = co_await connected();
      const auto close = [&]() -> awaitable<error_code> {
        if (c.notify) {
          auto [ec] = co_await p.client->async_teardown(tuple_awaitable);
          co_return ec;
        }
        // A FIN, not a close: the server's session tickets are still unread here, and a
        // close would answer them with a reset.
        error_code ec;
        p.client->next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return ec;
      };
      const auto read_one = [&]() -> awaitable<error_code> {
        std::array<std::uint8_t, 64> buf{};
        auto [ec, n] = co_await p.server->async_read_some(asio::buffer(buf), tuple_awaitable);
        // The client's teardown waits for this end to close too.
        error_code ignored;
        p.server->next_layer().socket().close(ignored);
        co_return ec;
      };
      auto [r, t] = co_await (read_one() && close());
      co_return std::pair{r, t};
    }());
    EXPECT_EQ(read, c.want) << read.message();
    EXPECT_FALSE(teardown) << teardown.message();
  }
}

TEST_F(TlsStreamTest, AHandshakeWithoutAnswerTimesOut) {
  const error_code ec = testing::run_awaitable([&]() -> awaitable<error_code> {
    Pair p = co_await pair();  // the server end never speaks
    p.client->set_host("127.0.0.1", true);
    co_return co_await p.client->handshake(true, 150ms);
  }());
  EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
}

}  // namespace tls_stream_test
}  // namespace kivo::net::ws
