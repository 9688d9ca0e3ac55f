// The guest HTTP server over real TCP, in a network namespace of its own whose dummy link
// holds 10.9.0.1 to 10.9.0.8: the listener on the first, clients binding the others. The
// server's waits run on a fake clock where a test times them; every real bound below is
// generous and only ends a hung test.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kivo-core/net/guest_http/listener.hpp"
#include "kivo-core/net/guest_http/message.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "testing/fake_clock.hpp"
#include "testing/netns.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::net::guest_http {
namespace server_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::ip::tcp;
using testing::FakeClock;
using testing::NetNamespace;
using Response = http::response<http::string_body>;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a client waits for anything before it counts as never coming.
constexpr auto kClientWait = 20s;
constexpr std::uint8_t kLog2 = 16;

asio::ip::address_v4 host(int n) { return asio::ip::make_address_v4("10.9.0." + std::to_string(n)); }

// Runs fn in a fresh network namespace with the addresses above; the reason when it
// cannot.
std::optional<std::string> in_namespace(const std::function<void()>& fn) {
  return NetNamespace::run([&] {
    if (auto why = NetNamespace::add_link("kg0")) {
      ADD_FAILURE() << *why;
      return;
    }
    for (int n = 1; n <= 8; ++n) {
      ASSERT_TRUE(NetNamespace::ip({"addr", "add", host(n).to_string() + "/24", "dev", "kg0"}));
    }
    ASSERT_TRUE(NetNamespace::ip({"link", "set", "kg0", "up"}));
    ASSERT_TRUE(NetNamespace::ip({"link", "set", "lo", "up"}));
    fn();
  });
}

#define IN_NAMESPACE(...)                              \
  do {                                                 \
    const auto skipped = in_namespace([&] __VA_ARGS__); \
    if (skipped) GTEST_SKIP() << *skipped;             \
  } while (false)

// Turns each byte it is handed for the first time into its complement, and notes how
// much of the body it had each time.
class FlippingReader : public BodyReader {
 public:
  void arrived(std::span<std::uint8_t> so_far) override {
    for (std::size_t i = seen.empty() ? 0 : seen.back(); i < so_far.size(); ++i) so_far[i] ^= 0xff;
    seen.push_back(so_far.size());
  }
  std::vector<std::size_t> seen;
};

// A service that records what reaches it. Its refusal is the test's to set; it answers by
// path: "/hold" waits until released, "/204" and "/308" give those statuses, "/page" a
// page, anything else 200 with the body's length. The body of "/read" is read as it
// arrives by a `FlippingReader`; its answer is the body as `handle` got it.
class TestService : public GuestService {
 public:
  std::unique_ptr<BodyReader> reader(const RequestHead& head) override {
    if (head.path != "/read") return nullptr;
    std::lock_guard lk(mutex_);
    ++readers_;
    return std::make_unique<FlippingReader>();
  }

  std::optional<Reply> admit(const RequestHead& head) override {
    std::lock_guard lk(mutex_);
    admitted_.push_back(head);
    return refusal_;
  }

  awaitable<Reply> handle(RequestHead head, std::vector<std::uint8_t> body,
                          std::unique_ptr<BodyReader> reader) override {
    {
      std::lock_guard lk(mutex_);
      handled_.push_back(body.size());
    }
    if (head.path == "/read") {
      const auto* flipping = dynamic_cast<FlippingReader*>(reader.get());
      std::lock_guard lk(mutex_);
      read_seen_ = flipping ? flipping->seen : std::vector<std::size_t>{};
      co_return Reply::json(200, std::string(body.begin(), body.end()));
    }
    if (head.path == "/hold") co_await gate_.wait();
    if (head.path == "/204") co_return Reply::json(204, "");
    if (head.path == "/308") {
      Reply r = Reply::json(308, "");
      r.headers.emplace_back("location", "/g/abc/");
      co_return r;
    }
    if (head.path == "/page") {
      static constexpr std::uint8_t kPage[] = {'<', 'p', '>'};
      Reply r;
      r.content_type = "text/html; charset=utf-8";
      r.body = std::span<const std::uint8_t>(kPage);
      co_return r;
    }
    co_return Reply::json(200, "{\"bytes\":" + std::to_string(body.size()) + "}");
  }

  void refuse_all() {
    std::lock_guard lk(mutex_);
    refusal_ = Reply::json(410, R"({"error":"ended"})");
  }
  void release() { gate_.notify_one(); }
  std::size_t admitted() {
    std::lock_guard lk(mutex_);
    return admitted_.size();
  }
  RequestHead last_head() {
    std::lock_guard lk(mutex_);
    return admitted_.back();
  }
  std::vector<std::size_t> handled() {
    std::lock_guard lk(mutex_);
    return handled_;
  }
  std::size_t readers() {
    std::lock_guard lk(mutex_);
    return readers_;
  }
  // How much of the last "/read" body its reader had each time it was handed more.
  std::vector<std::size_t> read_seen() {
    std::lock_guard lk(mutex_);
    return read_seen_;
  }

 private:
  std::size_t readers_ = 0;
  std::vector<std::size_t> read_seen_;
  std::mutex mutex_;
  std::optional<Reply> refusal_;
  std::vector<RequestHead> admitted_;
  std::vector<std::size_t> handled_;
  async::Notify gate_;
};

enum class Ended { Closed, Bytes, StillOpen };

// A client on one TCP connection from a chosen address; every step runs on the runtime
// and gives up after kClientWait.
class Client {
 public:
  Client(async::Runtime& rt, asio::ip::address_v4 from, const Endpoint& to) : rt_(rt), socket_(rt.executor()) {
    socket_.open(tcp::v4());
    socket_.bind({from, 0});
    connected_ = testing::run_on(rt_, [&]() -> awaitable<bool> {
      auto connect = socket_.async_connect(to, kTuple);
      auto done = co_await async::with_timeout(kClientWait, std::move(connect));
      co_return done && !std::get<0>(*done);
    }());
  }
  ~Client() { close(); }

  bool connected() const { return connected_; }
  std::uint16_t port() const {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec).port();
  }

  void send(std::string_view bytes) {
    const bool ok = testing::run_on(rt_, [&]() -> awaitable<bool> {
      auto write = asio::async_write(socket_, asio::buffer(bytes), kTuple);
      auto done = co_await async::with_timeout(kClientWait, std::move(write));
      co_return done && !std::get<0>(*done);
    }());
    EXPECT_TRUE(ok) << "sending failed";
  }

  // Sends `bytes` a byte at a time, each in a segment of its own, until all are sent,
  // `stop` is set or the connection fails; from any thread.
  void dribble(std::string_view bytes, const std::atomic<bool>& stop) {
    const int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const char c : bytes) {
      if (stop.load() || ::send(socket_.native_handle(), &c, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  // The next answer; none when the connection ended (or nothing came) first.
  std::optional<Response> read(bool to_head = false) {
    return testing::run_on(rt_, [&]() -> awaitable<std::optional<Response>> {
      http::response_parser<http::string_body> parser;
      parser.skip(to_head);
      parser.body_limit(boost::none);
      auto read = http::async_read(socket_, buffer_, parser, kTuple);
      auto done = co_await async::with_timeout(kClientWait, std::move(read));
      if (!done || std::get<0>(*done)) co_return std::nullopt;
      co_return parser.release();
    }());
  }

  std::optional<Response> request(std::string_view bytes) {
    send(bytes);
    return read();
  }

  // Waits until the server ends the connection: Closed when nothing at all came first.
  Ended ended() {
    if (buffer_.size() != 0) return Ended::Bytes;
    return testing::run_on(rt_, [&]() -> awaitable<Ended> {
      std::array<char, 256> scratch;
      auto read = socket_.async_read_some(asio::buffer(scratch), kTuple);
      auto done = co_await async::with_timeout(kClientWait, std::move(read));
      if (!done) co_return Ended::StillOpen;
      co_return std::get<0>(*done) ? Ended::Closed : Ended::Bytes;
    }());
  }

  // Whether the server has neither closed the connection nor sent anything, now.
  bool open_and_quiet() {
    char c = 0;
    const auto n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  async::Runtime& rt_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// Polls until the condition holds; false when it never did within the watchdog.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kClientWait;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The timing with its waits on the fake clock.
ServerTiming on(const FakeClock& clock, ServerTiming t) {
  t.mono_clock = clock.mono();
  t.sleep_until = clock.sleep_fn();
  return t;
}

// Waits until a sleep until `at` is parked on the clock.
bool parked(const FakeClock& clock, FakeClock::Instant at) {
  return eventually([&] {
    for (const auto t : clock.sleeps()) {
      if (t == at) return true;
    }
    return false;
  });
}

// Waits until the server has taken in the clock's last move: no sleep is due and the
// idle watch sleeps again, for at most one tick.
bool caught_up(const FakeClock& clock, std::chrono::milliseconds tick) {
  return eventually([&] {
    const auto sleeps = clock.sleeps();
    const auto now = clock.now();
    return !sleeps.empty() && sleeps.front() > now && sleeps.front() <= now + tick;
  });
}

// Bytes that reached the server's socket for the connection from `client_port` and that
// it has not read yet (from the namespace's TCP table); none when there is no such socket.
std::optional<std::size_t> unread_by_server(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned slot = 0, local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &local_ip, &local_port, &remote_ip,
                    &remote_port, &state, &tx, &rx) != 8) {
      continue;
    }
    if (local_port == server_port && remote_port == client_port) return static_cast<std::size_t>(rx);
  }
  return std::nullopt;
}

// Waits until the server has read everything the client sent.
bool server_read_all(const Endpoint& server, const Client& client) {
  return eventually([&] { return unread_by_server(server.port(), client.port()) == std::size_t{0}; });
}

// A listener on 10.9.0.1 over a TestService, on a runtime of its own.
struct Rig {
  explicit Rig(ServerTiming timing = slow()) {
    auto l = GuestListener::bind(rt.executor(), host(1), service, ServerOptions{kLog2, timing});
    EXPECT_TRUE(l) << l.error().text();
    if (l) listener.emplace(std::move(*l));
  }
  // The server's tasks end before the runtime: a coroutine still waiting when the
  // runtime stops is never unwound. Each task holds the service until it ends.
  ~Rig() {
    if (listener) listener->close();
    EXPECT_TRUE(eventually([&] { return service.use_count() == 1; })) << "the server's tasks did not end";
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Waits long enough that none ends a test by itself.
  static ServerTiming slow() {
    ServerTiming t;
    t.header_wait = 60s;
    t.body_piece_wait = 60s;
    t.idle_tick = 50ms;
    t.idle_after = 60s;
    return t;
  }

  std::unique_ptr<Client> connect(int from = 2) {
    return std::make_unique<Client>(rt, host(from), listener->local_address());
  }

  std::string host_header() const { return "10.9.0.1:" + std::to_string(listener->local_address().port()); }
  std::string get(std::string_view path) const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n";
  }
  std::string head_of(std::string_view method, std::string_view path, std::size_t length) const {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host_header() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  async::Runtime rt{2, 1};
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::optional<GuestListener> listener;
};

std::string chunked_head(const Rig& rig, std::string_view path) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + rig.host_header() +
         "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'c') + "\r\n";
}

void expect_fixed_headers(const Response& r) {
  EXPECT_EQ(r["cache-control"], "no-store") << r.result_int();
  EXPECT_EQ(r["referrer-policy"], "no-referrer") << r.result_int();
  EXPECT_EQ(r["x-content-type-options"], "nosniff") << r.result_int();
  EXPECT_EQ(r["content-security-policy"], kContentSecurityPolicy) << r.result_int();
}

TEST(GuestHttpServer, ConnectionsOverACapAreClosedAtOnceAndAFreedPlaceIsTakenAgain) {
  IN_NAMESPACE({
    Rig rig;
    std::vector<std::unique_ptr<Client>> open;
    const auto served = [&](Client& c) {
      auto r = c.request(rig.get("/x"));
      return r && r->result_int() == 200;
    };
    for (int i = 0; i < 4; ++i) {
      open.push_back(rig.connect(2));
      ASSERT_TRUE(served(*open.back()));
    }
    // A fifth from the same address while it has four.
    {
      auto fifth = rig.connect(2);
      ASSERT_TRUE(fifth->connected());
      fifth->send(rig.get("/x"));
      EXPECT_EQ(fifth->ended(), Ended::Closed);
    }
    for (int from = 3; from <= 5; ++from) {
      for (int i = 0; i < 4; ++i) {
        open.push_back(rig.connect(from));
        ASSERT_TRUE(served(*open.back()));
      }
    }
    // A seventeenth while sixteen are open, from an address that has none.
    {
      auto seventeenth = rig.connect(6);
      ASSERT_TRUE(seventeenth->connected());
      seventeenth->send(rig.get("/x"));
      EXPECT_EQ(seventeenth->ended(), Ended::Closed);
    }
    // Nothing of the two refused connections was read.
    EXPECT_EQ(rig.service->admitted(), 16u);

    // Once one of the first address's connections is gone, that address gets a place.
    open.front()->close();
    EXPECT_TRUE(eventually([&] {
      auto again = rig.connect(2);
      return served(*again);
    }));
    for (std::size_t i = 1; i < open.size(); ++i) {
      EXPECT_TRUE(served(*open[i]));
    }
  });
}

TEST(GuestHttpServer, AConnectionWithoutAHeadInTimeIsClosedAndSoIsAnIdleOne) {
  IN_NAMESPACE({
    // Only the header wait can end these: the idle rule is far off.
    FakeClock clock;
    ServerTiming header_only = on(clock, Rig::slow());
    header_only.header_wait = 200ms;
    const auto tick = header_only.idle_tick;
    Rig rig(header_only);
    auto silent = rig.connect();
    ASSERT_TRUE(parked(clock, clock.now() + 200ms));
    EXPECT_TRUE(silent->open_and_quiet());
    clock.advance(200ms);
    EXPECT_EQ(silent->ended(), Ended::Closed);
    // A part of a head does not restart the wait, which counts from the accept.
    auto half = rig.connect();
    ASSERT_TRUE(parked(clock, clock.now() + 200ms));
    half->send("GET /x HTTP/1.1\r\nHost: ");
    ASSERT_TRUE(server_read_all(rig.listener->local_address(), *half));
    clock.advance(200ms);
    EXPECT_EQ(half->ended(), Ended::Closed);
    // A later request's head is timed from its first byte: a served connection outlives
    // several header waits while it sends nothing, with no wait but the idle watch's.
    auto kept = rig.connect();
    ASSERT_TRUE(kept->request(rig.get("/x")));
    EXPECT_TRUE(eventually([&] { return clock.sleeps().size() == 1; }));
    clock.advance(800ms);
    ASSERT_TRUE(caught_up(clock, tick));
    EXPECT_TRUE(kept->open_and_quiet());
    EXPECT_EQ(clock.sleeps().size(), 1u);
    kept->send("GET /x HTTP/1.1\r\n");
    ASSERT_TRUE(parked(clock, clock.now() + 200ms));
    ASSERT_TRUE(server_read_all(rig.listener->local_address(), *kept));
    clock.advance(200ms);
    EXPECT_EQ(kept->ended(), Ended::Closed);

    // Only the idle rule can end these: the header wait is far off.
    FakeClock idle_clock;
    ServerTiming idle_only = on(idle_clock, Rig::slow());
    idle_only.idle_after = 400ms;
    Rig idle(idle_only);
    // Idle for the limit is not yet more than it; a tick later it is.
    auto quiet = idle.connect();
    ASSERT_TRUE(caught_up(idle_clock, tick));
    idle_clock.advance(400ms);
    ASSERT_TRUE(caught_up(idle_clock, tick));
    EXPECT_TRUE(quiet->open_and_quiet());
    idle_clock.advance(tick);
    EXPECT_EQ(quiet->ended(), Ended::Closed);
    // Requests closer together than the idle limit keep a connection; after the last
    // answer it is closed once idle.
    auto busy = idle.connect();
    for (int i = 0; i < 6; ++i) {
      auto r = busy->request(idle.get("/x"));
      ASSERT_TRUE(r) << "request " << i;
      EXPECT_EQ(r->result_int(), 200);
      idle_clock.advance(150ms);
      ASSERT_TRUE(caught_up(idle_clock, tick)) << "request " << i;
    }
    EXPECT_TRUE(busy->open_and_quiet());
    idle_clock.advance(400ms);
    EXPECT_EQ(busy->ended(), Ended::Closed);
  });
}

TEST(GuestHttpServer, AHeadOrBodyPieceStillComingAtItsDeadlineIsCutOffThen) {
  IN_NAMESPACE({
    FakeClock clock;
    ServerTiming t = on(clock, Rig::slow());
    t.header_wait = 200ms;
    t.body_piece_wait = 200ms;
    Rig rig(t);
    // A head that never ends, and a chunk header that never ends, each under the parser's
    // limits even when all of it is sent.
    std::string head = "GET /x HTTP/1.1\r\nHost: " + rig.host_header() + "\r\n";
    while (head.size() < 6000) head += "X-Pad: " + std::string(40, 'p') + "\r\n";
    std::string chunk_header = "1";
    while (chunk_header.size() < 3000) chunk_header += ";a=b";
    struct Case {
      const char* what;
      std::string sent_first;
      const std::string& dribbled;
      bool answered_408;
    };
    const Case cases[] = {
        {"head", "", head, false},
        {"body piece", chunked_head(rig, "/x"), chunk_header, true},
    };
    for (const auto& c : cases) {
      // The deadline comes while the server reads, at a different point each round, so
      // that some rounds hit it between two of the server's reads.
      for (int round = 0; round < 150; ++round) {
        const std::size_t admitted = rig.service->admitted();
        auto client = rig.connect(2 + round % 7);
        if (!c.sent_first.empty()) {
          client->send(c.sent_first);
          ASSERT_TRUE(eventually([&] { return rig.service->admitted() == admitted + 1; })) << c.what << " round " << round;
        }
        ASSERT_TRUE(parked(clock, clock.now() + 200ms)) << c.what << " round " << round;
        std::atomic<bool> stop{false};
        std::thread dribbler([&] { client->dribble(c.dribbled, stop); });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 3000));
        clock.advance(200ms);
        std::optional<Response> answer;
        Ended ended = Ended::Bytes;
        if (c.answered_408) {
          answer = client->read();
        } else {
          ended = client->ended();
        }
        stop = true;
        dribbler.join();
        if (c.answered_408) {
          ASSERT_TRUE(answer) << c.what << " round " << round;
          EXPECT_EQ(answer->result_int(), 408);
        } else {
          ASSERT_EQ(ended, Ended::Closed) << c.what << " round " << round;
        }
      }
    }
  });
}

TEST(GuestHttpServer, AnUploadBeingAnsweredIsNeverClosedAsIdle) {
  IN_NAMESPACE({
    FakeClock clock;
    ServerTiming t = on(clock, Rig::slow());
    t.idle_after = 200ms;
    t.idle_tick = 20ms;
    Rig rig(t);
    auto c = rig.connect();
    // The body comes in pieces further apart than the idle limit, then the service takes
    // longer than it to answer.
    c->send(rig.head_of("PUT", "/hold", 3000));
    ASSERT_TRUE(eventually([&] { return rig.service->admitted() == 1; }));
    for (int i = 0; i < 3; ++i) {
      clock.advance(400ms);
      ASSERT_TRUE(caught_up(clock, t.idle_tick)) << i;
      c->send(std::string(1000, 'b'));
    }
    ASSERT_TRUE(eventually([&] { return rig.service->handled().size() == 1; }));
    clock.advance(800ms);
    ASSERT_TRUE(caught_up(clock, t.idle_tick));
    EXPECT_TRUE(c->open_and_quiet());
    rig.service->release();
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), R"({"bytes":3000})");
  });
}

TEST(GuestHttpServer, ABodyPieceTooLateGives408WhileManyTimelyPiecesPass) {
  IN_NAMESPACE({
    FakeClock clock;
    ServerTiming t = on(clock, Rig::slow());
    t.body_piece_wait = 400ms;
    Rig rig(t);
    // Ten pieces a quarter of the wait apart: far longer than one wait in all.
    auto timely = rig.connect();
    timely->send(rig.head_of("POST", "/x", 10 * 100));
    ASSERT_TRUE(eventually([&] { return rig.service->admitted() == 1; }));
    for (int i = 0; i < 10; ++i) {
      clock.advance(100ms);
      timely->send(std::string(100, 'p'));
      if (i < 9) {
        ASSERT_TRUE(server_read_all(rig.listener->local_address(), *timely)) << i;
      }
    }
    auto ok = timely->read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body(), R"({"bytes":1000})");

    for (const bool chunked : {false, true}) {
      auto late = rig.connect();
      late->send(chunked ? chunked_head(rig, "/x") + chunk(10) : rig.head_of("POST", "/x", 20) + "0123456789");
      ASSERT_TRUE(server_read_all(rig.listener->local_address(), *late)) << chunked;
      ASSERT_TRUE(parked(clock, clock.now() + 400ms)) << chunked;
      EXPECT_TRUE(late->open_and_quiet()) << chunked;
      clock.advance(400ms);
      auto r = late->read();  // the answer comes once the piece wait is over
      ASSERT_TRUE(r) << chunked;
      EXPECT_EQ(r->result_int(), 408);
      EXPECT_EQ(r->body(), R"({"error":"ended"})");
      EXPECT_EQ((*r)[http::field::content_type], "application/json");
      expect_fixed_headers(*r);
      EXPECT_EQ(late->ended(), Ended::Closed);
    }
    EXPECT_EQ(rig.service->handled(), std::vector<std::size_t>{1000});
  });
}

TEST(GuestHttpServer, BodiesAreHeldToTheirMethodsLimit) {
  IN_NAMESPACE({
    Rig rig;
    const std::size_t put_limit = (std::size_t{1} << kLog2) + 40;
    const std::size_t mib = std::size_t{1} << 20;
    struct Case {
      const char* what;
      std::string request;
      unsigned status;
      std::string body;
    };
    const auto full = [&](std::string_view method, std::size_t n) {
      return rig.head_of(method, "/x", n) + std::string(n, 'u');
    };
    std::string chunked_over = chunked_head(rig, "/x");
    std::string chunked_exact = chunked_head(rig, "/x");
    for (int i = 0; i < 16; ++i) {
      chunked_over += chunk(mib / 16);
      chunked_exact += chunk(mib / 16);
    }
    chunked_over += chunk(1) + "0\r\n\r\n";
    chunked_exact += "0\r\n\r\n";
    const Case cases[] = {
        {"PUT one over", rig.head_of("PUT", "/x", put_limit + 1), 413, R"({"error":"too_large"})"},
        {"PUT at the limit", full("PUT", put_limit), 200, "{\"bytes\":" + std::to_string(put_limit) + "}"},
        {"POST at 1 MiB", full("POST", mib), 200, "{\"bytes\":" + std::to_string(mib) + "}"},
        {"POST one over", rig.head_of("POST", "/x", mib + 1), 413, R"({"error":"too_large"})"},
        {"chunked POST at 1 MiB", chunked_exact, 200, "{\"bytes\":" + std::to_string(mib) + "}"},
        {"chunked POST growing past", chunked_over, 413, R"({"error":"too_large"})"},
        {"GET with a body over", rig.head_of("GET", "/x", mib + 1), 413, R"({"error":"too_large"})"},
    };
    for (const auto& c : cases) {
      auto client = rig.connect();
      client->send(c.request);
      auto r = client->read();
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->result_int(), c.status) << c.what;
      EXPECT_EQ(r->body(), c.body) << c.what;
      expect_fixed_headers(*r);
      if (c.status == 413) {
        EXPECT_EQ(r->keep_alive(), false) << c.what;
        EXPECT_EQ(client->ended(), Ended::Closed) << c.what;
      }
    }
    EXPECT_EQ(rig.service->handled(), (std::vector<std::size_t>{put_limit, mib, mib}));
  });
}

// The service's reader is handed the body so far each time more of it has come, in the
// body's own buffer, and `handle` gets the bytes as the reader left them: a body that
// came with the head, one that comes in pieces after it, and one in chunked framing.
TEST(GuestHttpServer, AReaderSeesTheBodyAsItArrivesAndHandleGetsWhatItMadeOfIt) {
  IN_NAMESPACE({
    Rig rig;
    const std::string text = "0123456789abcdefghij";
    std::string flipped = text;
    for (char& ch : flipped) ch = static_cast<char>(~ch);
    struct Case {
      const char* what;
      std::vector<std::string> sends;
    };
    const std::string head = rig.head_of("PUT", "/read", text.size());
    const std::string framed = "POST /read HTTP/1.1\r\nHost: " + rig.host_header() +
                               "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"with the head", {head + text}},
        {"in pieces after the head", {head, text.substr(0, 3), text.substr(3, 9), text.substr(12)}},
        {"chunked", {framed + "7\r\n" + text.substr(0, 7) + "\r\n", "d\r\n" + text.substr(7) + "\r\n0\r\n\r\n"}},
    };
    for (const auto& c : cases) {
      auto client = rig.connect();
      for (const auto& piece : c.sends) {
        client->send(piece);
        ASSERT_TRUE(server_read_all(rig.listener->local_address(), *client)) << c.what;
      }
      auto r = client->read();
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->result_int(), 200u) << c.what;
      EXPECT_EQ(r->body(), flipped) << c.what;
      const auto seen = rig.service->read_seen();
      ASSERT_FALSE(seen.empty()) << c.what;
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.what;
      EXPECT_EQ(seen.back(), text.size()) << c.what;
      if (c.sends.size() > 1) {
        EXPECT_GT(seen.size(), 1u) << c.what << ": not handed the pieces as they came";
      }
    }
    EXPECT_EQ(rig.service->readers(), 3u);

    // A refused request's body is only read: no reader is asked for.
    rig.service->refuse_all();
    auto client = rig.connect();
    auto r = client->request(head + text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 410u);
    EXPECT_EQ(rig.service->readers(), 3u);
  });
}

TEST(GuestHttpServer, ARefusalIsSentInPlaceOfEveryOtherAnswer) {
  IN_NAMESPACE({
    ServerTiming t = Rig::slow();
    t.body_piece_wait = 300ms;
    Rig rig(t);
    rig.service->refuse_all();
    const std::size_t mib = std::size_t{1} << 20;
    const std::string within = rig.head_of("POST", "/x", 10) + "0123456789";
    const std::string over = rig.head_of("POST", "/x", mib + 1);
    const std::string stalled = rig.head_of("POST", "/x", 10) + "01234";
    const std::string growing = chunked_head(rig, "/x") + chunk(mib) + chunk(1) + "0\r\n\r\n";
    for (const auto* request : {&within, &over, &stalled, &growing}) {
      auto c = rig.connect();
      c->send(*request);
      auto r = c->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result_int(), 410);
      EXPECT_EQ(r->body(), R"({"error":"ended"})");
      expect_fixed_headers(*r);
    }
    EXPECT_EQ(rig.service->admitted(), 4u);
    EXPECT_TRUE(rig.service->handled().empty());

    // A refused request whose body was read leaves the connection usable.
    auto c = rig.connect();
    for (int i = 0; i < 2; ++i) {
      auto r = c->request(within);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result_int(), 410);
      EXPECT_TRUE(r->keep_alive());
    }
  });
}

TEST(GuestHttpServer, EveryAnswerCarriesTheFixedHeaders) {
  IN_NAMESPACE({
    ServerTiming t = Rig::slow();
    t.body_piece_wait = 300ms;
    Rig rig(t);
    const std::size_t mib = std::size_t{1} << 20;
    struct Case {
      std::string request;
      unsigned status;
      std::string_view content_type;
    };
    const Case cases[] = {
        {rig.get("/page"), 200, "text/html; charset=utf-8"},
        {rig.get("/204"), 204, "application/json"},
        {rig.get("/308"), 308, "application/json"},
        {rig.head_of("POST", "/x", 10) + "01234", 408, "application/json"},
        {rig.head_of("POST", "/x", mib + 1), 413, "application/json"},
    };
    for (const auto& c : cases) {
      auto client = rig.connect();
      client->send(c.request);
      auto r = client->read();
      ASSERT_TRUE(r) << c.status;
      EXPECT_EQ(r->result_int(), c.status);
      EXPECT_EQ(r->at(http::field::content_type), c.content_type);
      expect_fixed_headers(*r);
      if (c.status == 308) {
        EXPECT_EQ(r->at(http::field::location), "/g/abc/");
        EXPECT_EQ(r->body(), "");
      }
      if (c.status == 200) {
        EXPECT_EQ(r->body(), "<p>");
      }
    }
    rig.service->refuse_all();
    auto refused = rig.connect();
    auto r = refused->request(rig.get("/x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 410);
    expect_fixed_headers(*r);
  });
}

TEST(GuestHttpServer, TheServiceSeesTheHeadAsSent) {
  IN_NAMESPACE({
    Rig rig;
    auto c = rig.connect(3);
    const auto seen = [&](std::string_view extra, std::string_view target = "/g/t/x?q=1") {
      auto r = c->request("PUT " + std::string(target) + " HTTP/1.1\r\nHost: " + rig.host_header() + "\r\n" +
                          std::string(extra) + "Content-Length: 0\r\n\r\n");
      EXPECT_TRUE(r && r->result_int() == 200);
      return rig.service->last_head();
    };
    RequestHead h = seen("X-Kivo-Last: 1\r\nX-Kivo-Auth: 5.abc\r\nOrigin: http://x\r\n");
    EXPECT_EQ(h.method, "PUT");
    EXPECT_EQ(h.path, "/g/t/x");
    EXPECT_TRUE(h.query);
    EXPECT_EQ(h.host, rig.host_header());
    EXPECT_EQ(h.origin, "http://x");
    EXPECT_EQ(h.auth, "5.abc");
    EXPECT_TRUE(h.last);
    EXPECT_EQ(h.peer.address(), host(3));
    EXPECT_EQ(h.local, rig.listener->local_address());
    EXPECT_FALSE(seen("X-Kivo-Last: true\r\n").last);
    EXPECT_FALSE(seen("X-Kivo-Last: 01\r\n").last);
    EXPECT_FALSE(seen("X-Kivo-Last: 1\r\nX-Kivo-Last: 1\r\n").last);
    EXPECT_EQ(seen("Host: 10.9.0.1\r\n").host, std::nullopt);
    EXPECT_EQ(seen("Origin: http://a\r\norigin: http://a\r\n").origin, std::nullopt);
    EXPECT_EQ(seen("", "/g/t/x").query, false);
  });
}

TEST(GuestHttpServer, AHeadRequestIsAnsweredWithoutABodyAndTheConnectionGoesOn) {
  IN_NAMESPACE({
    Rig rig;
    auto c = rig.connect();
    c->send("HEAD /page HTTP/1.1\r\nHost: " + rig.host_header() + "\r\n\r\n");
    auto head = c->read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200);
    EXPECT_EQ(head->at(http::field::content_length), "3");
    auto next = c->request(rig.get("/page"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "<p>");
  });
}

TEST(GuestHttpServer, AClientThatWaitsForContinueGetsIt) {
  IN_NAMESPACE({
    Rig rig;
    auto c = rig.connect();
    c->send("POST /x HTTP/1.1\r\nHost: " + rig.host_header() + "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto go_on = c->read();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->result_int(), 100);
    c->send("body");
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), R"({"bytes":4})");
  });
}

TEST(GuestHttpServer, AfterCloseNewConnectionsAreRefusedAndAnUploadIsCutOff) {
  IN_NAMESPACE({
    Rig rig;
    auto uploading = rig.connect();
    uploading->send(rig.head_of("PUT", "/x", 1000) + std::string(100, 'u'));
    ASSERT_TRUE(eventually([&] { return rig.service->admitted() == 1; }));
    auto kept = rig.connect();
    ASSERT_TRUE(kept->request(rig.get("/x")));

    rig.listener->close();
    rig.listener->close();  // harmless
    EXPECT_EQ(uploading->ended(), Ended::Closed);
    EXPECT_EQ(kept->ended(), Ended::Closed);
    EXPECT_TRUE(eventually([&] { return !rig.connect()->connected(); }));
    EXPECT_EQ(rig.service->handled(), std::vector<std::size_t>{0});
  });
}

// After keep-alive ends, kept connections waiting for a request close, one being
// answered closes after its answer, and new ones from the address that was full are
// served again, each for one request.
TEST(GuestHttpServer, EndingKeepAliveClosesKeptConnectionsAndServesNewOnesOnce) {
  IN_NAMESPACE({
    Rig rig;
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < 3; ++i) {
      kept.push_back(rig.connect());
      auto r = kept.back()->request(rig.get("/x"));
      ASSERT_TRUE(r && r->keep_alive()) << i;
    }
    auto holding = rig.connect();
    holding->send(rig.get("/hold"));
    ASSERT_TRUE(eventually([&] { return rig.service->handled().size() == 4; }));

    rig.listener->end_keep_alive();
    rig.listener->end_keep_alive();  // harmless
    for (auto& k : kept) EXPECT_EQ(k->ended(), Ended::Closed);
    rig.service->release();
    auto held = holding->read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->result_int(), 200);
    EXPECT_FALSE(held->keep_alive());
    EXPECT_EQ(holding->ended(), Ended::Closed);

    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<Client> fresh;
      std::optional<Response> r;
      ASSERT_TRUE(eventually([&] {
        fresh = rig.connect();
        r = fresh->request(rig.get("/x"));
        return r.has_value();
      })) << i;
      EXPECT_EQ(r->result_int(), 200) << i;
      EXPECT_FALSE(r->keep_alive()) << i;
      EXPECT_EQ(fresh->ended(), Ended::Closed) << i;
    }
  });
}

TEST(GuestHttpServer, BindingAnAddressThisMachineDoesNotHaveFails) {
  IN_NAMESPACE({
    async::Runtime rt{1, 1};
    auto l = GuestListener::bind(rt.executor(), asio::ip::make_address_v4("10.9.1.1"),
                                 std::make_shared<TestService>());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().os_error, EADDRNOTAVAIL);
  });
}

}  // namespace server_test
}  // namespace kivo::net::guest_http
