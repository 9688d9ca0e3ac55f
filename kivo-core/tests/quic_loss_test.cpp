// Recovery from single losses over the socket-free QUIC connection: two connections joined
// by an in-memory path with a fixed delay, on a fake clock, whose receivers read what
// arrived in batches as the endpoint does. A scripted pattern loses chosen datagrams; the
// sender must find the lost data through acknowledgements, not its probe time-out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "kivo-core/net/quic/connection.hpp"

namespace kivo::net::quic {
namespace quic_loss_test {

namespace asio = boost::asio;
using asio::awaitable;

constexpr ngtcp2_tstamp kUs = 1000;
constexpr ngtcp2_tstamp kOneWay = 100 * kUs;
constexpr ngtcp2_tstamp kRtt = 2 * kOneWay;
// Receivers read their socket this often: what arrived in between is one batch.
constexpr ngtcp2_tstamp kReadEvery = 50 * kUs;

struct Sent {
  bool to_server = false;
  std::size_t index = 0;  // among the datagrams of its direction
};

// Whether the pattern loses a datagram, told what the client has been given so far.
using LossPattern = std::function<bool(const Sent&, std::size_t client_got)>;

class MemoryHost : public Host {
 public:
  MemoryHost() : tx_(66 * 1500) {}

  bool transmit(Connection&, std::span<const std::uint8_t> batch, std::size_t segment) override {
    for (std::size_t off = 0; off < batch.size(); off += segment) {
      const auto d = batch.subspan(off, std::min(segment, batch.size() - off));
      out.emplace_back(d.begin(), d.end());
    }
    return true;
  }
  std::span<std::uint8_t> tx_buffer() override { return tx_; }
  void add_cid(Connection&, const ngtcp2_cid&) override {}
  void remove_cid(Connection&, const ngtcp2_cid&) override {}
  void wants_write(Connection&) override { write_due = true; }
  void screen(Connection&) override { screen_due = true; }

  std::vector<std::uint8_t> tx_;
  std::vector<std::vector<std::uint8_t>> out;
  bool write_due = false;
  bool screen_due = false;
};

// Two connections over the in-memory path, driven as the endpoint drives them.
class Rig {
  // First, so that it outlives the connections whose timers it serves.
  asio::io_context io_;

 public:
  explicit Rig(LossPattern loss) : loss_(std::move(loss)) {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    a.fill(1);
    b.fill(2);
    client_id_ = *TlsIdentity::make(a);
    server_id_ = *TlsIdentity::make(b);
    Connection::Candidate to_server;
    to_server.remote = {asio::ip::make_address("127.0.0.1"), 2};
    auto c = Connection::client(setup(client_host_, client_id_, 1), server_id_->key(), {to_server});
    EXPECT_TRUE(c.has_value());
    client = *c;
    client->write(now);
    collect();
  }

  ~Rig() {
    io_.poll();
    if (client) client->abort(0, "");
    if (server) server->abort(0, "");
    io_.restart();
    io_.poll();
    client.reset();
    server.reset();
  }

  // Runs until `done` holds or `limit` of fake time has passed; false on the limit.
  bool run_until(const std::function<bool()>& done, ngtcp2_tstamp limit) {
    const ngtcp2_tstamp end = now + limit;
    while (!done()) {
      if (now > end) return false;
      step();
    }
    return true;
  }

  void spawn(awaitable<void> a) { asio::co_spawn(io_, std::move(a), asio::detached); }

  std::uint64_t server_probe_timeouts() const { return server ? server->counters().probe_timeouts : 0; }

  ngtcp2_tstamp now = 1'000'000'000;
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;

 private:
  struct InFlight {
    ngtcp2_tstamp at = 0;
    bool to_server = false;
    std::vector<std::uint8_t> bytes;
  };

  Connection::Setup setup(const std::shared_ptr<MemoryHost>& host, const std::shared_ptr<TlsIdentity>& id,
                          std::uint64_t n) {
    Connection::Setup s;
    s.host = host;
    s.strand = io_.get_executor();
    s.identity = id;
    s.id = n;
    s.clock = [this] { return now; };
    return s;
  }

  // One read of both sockets (every datagram that arrived since the last), then each
  // connection's expired timer and its write, as the endpoint's loop and timers do.
  void step() {
    ngtcp2_tstamp next = now + kReadEvery;
    for (const auto& c : {client, server}) {
      if (c && c->deadline() > now) next = std::min(next, c->deadline());
    }
    now = next;
    bool to_client = false;
    bool to_server = false;
    for (auto it = wire_.begin(); it != wire_.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      if (it->to_server) {
        deliver_to_server(it->bytes);
        to_server = true;
      } else if (client) {
        ++client_got_;
        client->receive(nullptr, it->bytes, now);
        to_client = true;
      }
      it = wire_.erase(it);
    }
    if (to_client) client->write(now);
    if (to_server && server) server->write(now);
    for (const auto& c : {client, server}) {
      if (c && !c->gone() && c->deadline() <= now) c->on_timer(now);
    }
    settle();
  }

  void deliver_to_server(const std::vector<std::uint8_t>& d) {
    if (!server) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
      Connection::Candidate from;
      from.remote = {asio::ip::make_address("127.0.0.1"), 1};
      auto s = Connection::server(setup(server_host_, server_id_, 2), hd, from);
      ASSERT_TRUE(s.has_value());
      server = *s;
    }
    server->receive(nullptr, d, now);
  }

  // Runs what became ready (the application's coroutines, screening, due writes) until
  // nothing more is, then puts what was sent on the path.
  void settle() {
    for (int i = 0; i < 64; ++i) {
      io_.poll();
      io_.restart();
      bool any = false;
      for (auto [c, h] : {std::pair{client, client_host_}, std::pair{server, server_host_}}) {
        if (!c) continue;
        if (h->screen_due) {
          h->screen_due = false;
          c->screened(true);
          any = true;
        }
        if (h->write_due) {
          h->write_due = false;
          c->write(now);
          any = true;
        }
      }
      if (!any) break;
    }
    collect();
  }

  void collect() {
    for (auto [h, to_server] : {std::pair{client_host_, true}, std::pair{server_host_, false}}) {
      for (auto& d : h->out) {
        std::size_t& index = to_server ? sent_to_server_ : sent_to_client_;
        const Sent s{to_server, index++};
        if (loss_ && loss_(s, client_got_)) continue;
        wire_.push_back({now + kOneWay, to_server, std::move(d)});
      }
      h->out.clear();
    }
  }

  LossPattern loss_;
  std::shared_ptr<TlsIdentity> client_id_;
  std::shared_ptr<TlsIdentity> server_id_;
  std::shared_ptr<MemoryHost> client_host_ = std::make_shared<MemoryHost>();
  std::shared_ptr<MemoryHost> server_host_ = std::make_shared<MemoryHost>();
  std::vector<InFlight> wire_;
  std::size_t sent_to_server_ = 0;
  std::size_t sent_to_client_ = 0;
  std::size_t client_got_ = 0;
};

struct Exchange {
  bool client_read_all = false;
  std::size_t got = 0;
};

// The server (the sender here, as an acceptor serves a pull) answers a short request with
// a message of a few packets, after which the client asks again; `rounds` times.
awaitable<void> serve(std::shared_ptr<Connection> s, std::size_t reply) {
  auto st = co_await s->accept_stream();
  if (!st) co_return;
  std::vector<std::uint8_t> req(16);
  const std::vector<std::uint8_t> body(reply, 7);
  for (;;) {
    auto r = co_await s->read_stream(*st, req);
    if (!r || *r < req.size()) co_return;
    if (!co_await s->write_stream(*st, body)) co_return;
  }
}

awaitable<void> ask(std::shared_ptr<Connection> c, std::size_t reply, int rounds, Exchange& out) {
  auto st = co_await c->open_stream();
  if (!st) co_return;
  const std::vector<std::uint8_t> req(16, 1);
  std::vector<std::uint8_t> body(reply);
  for (int i = 0; i < rounds; ++i) {
    if (!co_await c->write_stream(*st, req)) co_return;
    auto r = co_await c->read_stream(*st, body);
    if (!r || *r < body.size()) co_return;
    out.got += *r;
  }
  out.client_read_all = true;
}

// The replies are 12 packets; the lost one is in the middle of the reply of round
// `kLossRound`, where the window is still a few packets wide.
constexpr std::size_t kReply = 12 * 1400;
constexpr int kRounds = 8;

struct Case {
  const char* name;
  bool lose_data;
  int acks_lost;  // acknowledgements lost after the receiver saw the gap
};

struct Result {
  bool done = false;
  ngtcp2_tstamp took = 0;   // fake time from the first request to the last reply read
  std::uint64_t probes = 0;  // the sender's probe time-outs in that time
};

// Runs the exchange losing, when `c` says so, the `at`-th datagram towards the client (a
// reply's packet) and then the first `c.acks_lost` datagrams the client writes once it
// has seen a packet past the lost one (the acknowledgements that report the gap).
Result exchange(const Case& c, std::size_t at) {
  int lost_acks = 0;
  LossPattern loss = [&](const Sent& s, std::size_t client_got) {
    if (!s.to_server) return c.lose_data && s.index == at;
    if (client_got <= at || lost_acks >= c.acks_lost) return false;
    ++lost_acks;
    return true;
  };
  Rig rig(loss);
  Exchange ex;
  const bool up = rig.run_until(
      [&] {
        return rig.server && rig.client->phase() == Connection::Phase::Open &&
               rig.server->phase() == Connection::Phase::Open;
      },
      200 * kRtt);
  EXPECT_TRUE(up);
  rig.spawn(serve(rig.server, kReply));
  rig.spawn(ask(rig.client, kReply, kRounds, ex));
  const ngtcp2_tstamp t0 = rig.now;
  const std::uint64_t p0 = rig.server_probe_timeouts();
  Result r;
  r.done = rig.run_until([&] { return ex.client_read_all; }, 2000 * kRtt);
  r.took = rig.now - t0;
  r.probes = rig.server_probe_timeouts() - p0;
  return r;
}

// A lost packet of a reply is found from the acknowledgements of the packets after it,
// also when the first of those acknowledgements are lost: each packet that arrives in a
// batch is acknowledged on its own, so the sender never waits for its probe time-out
// (a millisecond at least, five round trips here) and the exchange ends within a few
// round trips of the lossless one.
TEST(QuicLossTest, ALostPacketAndLostAcknowledgementsAreRecoveredWithoutAProbeTimeout) {
  const Result base = exchange({"no loss", false, 0}, 0);
  ASSERT_TRUE(base.done);
  EXPECT_EQ(base.probes, 0u);
  const Case cases[] = {
      {"one reply packet", true, 0},
      {"one acknowledgement", false, 1},
      {"a reply packet and the acknowledgement that reported it", true, 1},
      {"a reply packet and the two acknowledgements after it", true, 2},
  };
  for (const Case& c : cases) {
    // Lost packets at several places in the replies of the middle rounds.
    for (const std::size_t at : {30u, 40u, 50u, 60u}) {
      SCOPED_TRACE(std::string(c.name) + ", datagram " + std::to_string(at));
      const Result r = exchange(c, at);
      ASSERT_TRUE(r.done);
      EXPECT_EQ(r.probes, 0u);
      EXPECT_LE(r.took, base.took + 3 * kRtt);
    }
  }
}

}  // namespace quic_loss_test
}  // namespace kivo::net::quic
