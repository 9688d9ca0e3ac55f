// Held objects over loopback TLS: put and get of 4 MiB objects through the server client
// and the test account server, beside one plain TLS stream carrying the same bytes each
// way in the same run (same TLS configuration, same key type); then a streamed 256 MiB
// download, with the heap it took while it ran.
//
//   kivo_bench_hold_objects [--objects N] [--runs N] [--workers N]

#include <malloc.h>
#include <pthread.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/link/client.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"
#include "testing/account_server.hpp"
#include "testing/random_bytes.hpp"
#include "testing/relay_server.hpp"
#include "testing/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace kivo;
using Clock = std::chrono::steady_clock;
using kivo::tuple_awaitable;
constexpr std::size_t kObject = 4u << 20;

double cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
};

template <class F>
Figures measure(F&& f) {
  const double c0 = cpu_now();
  const auto t0 = Clock::now();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_now() - c0};
}

// The objects of a run: distinct contents, so that neither side works from a buffer that
// stays in the cache; the reference stream carries the same ones.
using Objects = std::vector<std::shared_ptr<const link::Bytes>>;

void fail(const std::string& what) {
  std::fprintf(stderr, "hold objects bench: %s\n", what.c_str());
  std::exit(1);
}

// One TLS connection on loopback to a server on its own thread, which either takes
// `total` bytes and answers one byte (up) or sends `total` bytes (down).
class PlainTls {
 public:
  PlainTls() : cert_(testing::make_self_signed()) {
    server_ctx_.use_certificate_chain(asio::buffer(cert_.cert_pem));
    server_ctx_.use_private_key(asio::buffer(cert_.key_pem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
  }

  std::string cert_pem() const { return cert_.cert_pem; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Runs the server side of one connection on a thread of its own.
  std::thread serve(bool up, const Objects& objects) {
    asio::co_spawn(io_, side(up, objects), [](std::exception_ptr e) {
      if (e) fail("reference server failed");
    });
    return std::thread([this] {
      pthread_setname_np(pthread_self(), "plain-tls");
      io_.run();
    });
  }

 private:
  awaitable<void> side(bool up, const Objects& objects) {
    const std::uint64_t total = objects.size() * kObject;
    auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    ssl::stream<tcp::socket> s(std::move(sock), server_ctx_);
    co_await s.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    std::vector<char> buf(256u << 10);
    if (up) {
      std::uint64_t got = 0;
      while (got < total) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(buf.data(), 1), asio::use_awaitable);
    } else {
      for (const auto& o : objects) co_await asio::async_write(s, asio::buffer(*o), asio::use_awaitable);
    }
    auto [ec] = co_await s.async_shutdown(tuple_awaitable);
    (void)ec;
  }

  testing::SelfSigned cert_;
  ssl::context server_ctx_{ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
};

Figures reference(async::Runtime& rt, bool up, const Objects& objects) {
  PlainTls server;
  // The client side has the server client's TLS configuration, trusting this certificate.
  std::vector<std::uint8_t> der;
  {
    const std::string pem = server.cert_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    der.assign(out, out + n);
    OPENSSL_free(out);
    X509_free(x);
    BIO_free(bio);
  }
  auto ctx = link::make_tls_context(link::TlsRoots::custom({der}));
  if (!ctx) fail(ctx.error().text());
  const std::uint64_t total = objects.size() * kObject;
  std::thread t = server.serve(up, objects);
  const Figures f = measure([&] {
    testing::run_on(rt, [&]() -> awaitable<void> {
      tcp::socket sock(rt.executor());
      co_await sock.async_connect({asio::ip::make_address_v4("127.0.0.1"), server.port()}, asio::use_awaitable);
      sock.set_option(tcp::no_delay(true));
      ssl::stream<tcp::socket> s(std::move(sock), **ctx);
      SSL_set_tlsext_host_name(s.native_handle(), "localhost");
      co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      std::vector<char> buf(256u << 10);
      if (up) {
        for (const auto& o : objects) co_await asio::async_write(s, asio::buffer(*o), asio::use_awaitable);
        co_await asio::async_read(s, asio::buffer(buf.data(), 1), asio::use_awaitable);
      } else {
        std::uint64_t got = 0;
        while (got < total) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      }
    }());
  });
  t.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 64;
  int runs = 3;
  int workers = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--objects") objects = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--workers") workers = std::max(1, std::atoi(argv[i + 1]));
  }
  // Freed object buffers stay with the allocator for the next object, as in a process
  // that has run for a while, so that page faults of fresh memory do not blur the figures.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  async::Runtime rt(static_cast<std::size_t>(workers), 1);
  // One server thread, as the reference stream's server has.
  testing::AccountServer server({.threads = 1, .recorded_body_limit = 0});
  link::ClientOptions options;
  options.request_timeout = std::chrono::seconds(60);
  auto client = link::ServerClient::create(rt.executor(), server.https_url(), link::TlsRoots::custom({server.ca_der()}),
                                           options);
  if (!client) fail(client.error().text());
  Objects contents;
  for (int i = 0; i < objects; ++i) {
    contents.push_back(std::make_shared<const link::Bytes>(testing::random_bytes(kObject, 100 + static_cast<std::uint64_t>(i))));
  }
  SessionToken token;
  token.bytes.fill(0x42);
  HoldId hold;
  hold.bytes.fill(0x17);
  const double mb = static_cast<double>(objects) * static_cast<double>(kObject) / 1e6;

  std::printf("%d objects of 4 MiB over loopback TLS, best of %d runs (cpu: the whole process, both ends)\n", objects,
              runs);
  Figures put{1e9, 0}, get{1e9, 0}, up{1e9, 0}, down{1e9, 0};
  for (int run = 0; run < runs; ++run) {
    const Figures p = measure([&] {
      testing::run_on(rt, [&]() -> awaitable<void> {
        for (int i = 0; i < objects; ++i) {
          auto r = co_await client->put_hold_object(token, hold, link::HoldObject::chunk_at(static_cast<std::uint64_t>(i)),
                                                    contents[static_cast<std::size_t>(i)]);
          if (!r) fail(r.error().text());
        }
      }());
    });
    const Figures g = measure([&] {
      testing::run_on(rt, [&]() -> awaitable<void> {
        for (int i = 0; i < objects; ++i) {
          auto d = co_await client->open_hold_object(token, hold, link::HoldObject::chunk_at(static_cast<std::uint64_t>(i)),
                                                     std::nullopt, kObject);
          if (!d) fail(d.error().text());
          std::size_t got = 0;
          for (;;) {
            auto piece = co_await d->chunk();
            if (!piece) fail(piece.error().text());
            if (!*piece) break;
            got += (*piece)->size();
          }
          if (got != kObject) fail("short download");
        }
      }());
    });
    const Figures u = reference(rt, true, contents);
    const Figures d = reference(rt, false, contents);
    if (p.seconds < put.seconds) put = p;
    if (g.seconds < get.seconds) get = g;
    if (u.seconds < up.seconds) up = u;
    if (d.seconds < down.seconds) down = d;
  }
  const auto line = [&](const char* what, const Figures& f) {
    std::printf("  %-28s %8.1f MB/s  cpu %5.2f s\n", what, mb / f.seconds, f.cpu);
  };
  line("put (server client)", put);
  line("one TLS stream up", up);
  std::printf("  %-28s %7.0f%%\n", "put / stream", 100.0 * up.seconds / put.seconds);
  line("get (server client)", get);
  line("one TLS stream down", down);
  std::printf("  %-28s %7.0f%%\n", "get / stream", 100.0 * down.seconds / get.seconds);

  // A streamed download of 256 MiB: the object is stored first, so what the heap grows by
  // while it runs is what the download holds.
  constexpr std::size_t kBig = 256u << 20;
  {
    std::string big(kBig, '\0');
    const auto fill = testing::random_bytes(1u << 20, 11);
    for (std::size_t off = 0; off < kBig; off += fill.size()) std::memcpy(big.data() + off, fill.data(), fill.size());
    server.holds().put(hold.to_base64(), "header", std::move(big));
  }
  const std::size_t base = mallinfo2().uordblks;
  std::size_t peak = 0;
  std::size_t biggest = 0;
  std::uint64_t total = 0;
  std::uint64_t pieces = 0;
  const Figures s = measure([&] {
    testing::run_on(rt, [&]() -> awaitable<void> {
      auto d = co_await client->open_hold_object(token, hold, link::HoldObject::header(), std::nullopt, kBig);
      if (!d) fail(d.error().text());
      for (;;) {
        auto piece = co_await d->chunk();
        if (!piece) fail(piece.error().text());
        if (!*piece) break;
        total += (*piece)->size();
        ++pieces;
        biggest = std::max(biggest, (*piece)->size());
        peak = std::max(peak, mallinfo2().uordblks);
      }
    }());
  });
  if (total != kBig) fail("short streamed download");
  std::printf("streamed download of 256 MiB: %.1f MB/s, cpu %.2f s; heap grew by at most %.2f MiB while it ran "
              "(pieces of %.0f KiB on average, at most %zu KiB)\n",
              static_cast<double>(kBig) / 1e6 / s.seconds, s.cpu,
              peak > base ? static_cast<double>(peak - base) / (1u << 20) : 0.0,
              static_cast<double>(total) / 1024.0 / static_cast<double>(pieces), biggest >> 10);
  return 0;
}
