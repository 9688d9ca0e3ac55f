/*
 * Steps two connections through fake time on the calling thread, with vectors in place of sockets.
 * What a connection sends gathers in its host's out list; collect stamps it with an arrival time
 * and moves it to wire_, and a later step hands it to the other side. The constructor sends the
 * client's first datagrams, and the server is made when one of them arrives, so server is null
 * until then. Coroutines given to spawn run inside settle, at the end of each step, and the clock
 * moves nowhere but in step.
 */
#include "testing/quic_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>

namespace kivo::testing {

namespace asio = boost::asio;
using net::quic::Connection;
using net::quic::TlsIdentity;

// Stands in for the endpoint. Requests to write or screen just set a flag that settle acts on
// later, so a connection is not entered again from within its own call.
class MemoryHost : public net::quic::Host {
 public:
  MemoryHost() : tx_(66 * 1500) {}

  bool transmit(Connection&, std::span<const std::uint8_t> batch, std::size_t segment) override {
    // Rounds up for a short last datagram: a batch of 3000 bytes with segment 1200 counts as 3,
    // cut below into 1200, 1200 and 600.
    sends.push_back({(batch.size() + segment - 1) / segment, segment});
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
  std::vector<testing::PairSend> sends;
  bool write_due = false;
  bool screen_due = false;
};

QuicPair::QuicPair(PairSettings settings)
    : settings_(std::move(settings)),
      client_host_(std::make_shared<MemoryHost>()),
      server_host_(std::make_shared<MemoryHost>()) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  a.fill(1);
  b.fill(2);
  client_id_ = *TlsIdentity::make(a);
  server_id_ = *TlsIdentity::make(b);
  Connection::Candidate to_server;
  // The ports 1 and 2 merely name the two sides; no socket is bound to them.
  to_server.remote = {asio::ip::make_address("127.0.0.1"), 2};
  auto c = Connection::client(setup(client_host_, client_id_, 1), server_id_->key(), {to_server});
  if (!c) return;  // the test sees no client
  client = *c;
  client->write(now);
  collect();
}

// The connections are aborted and released while io_ still lives. Their coroutines wake with the
// abort and need the second poll to run to their end; restart comes first because a poll that runs
// out of work leaves the context stopped, and a stopped context runs nothing.
QuicPair::~QuicPair() {
  io_.poll();
  if (client) client->abort(0, "");
  if (server) server->abort(0, "");
  io_.restart();
  io_.poll();
  client.reset();
  server.reset();
}

bool QuicPair::run_until(const std::function<bool()>& done, ngtcp2_tstamp limit) {
  const ngtcp2_tstamp end = now + limit;
  if (!client) return false;
  // done is asked before the time is checked, so a condition met by the last step still counts.
  // With a limit of 120 us and steps of 50 us, the last step ends at 150 us.
  while (!done()) {
    if (now > end) return false;
    step();
  }
  return true;
}

const std::vector<PairSend>& QuicPair::server_sends() const { return server_host_->sends; }

void QuicPair::run_for(ngtcp2_tstamp span) {
  const ngtcp2_tstamp end = now + span;
  while (now < end) step();
}

bool QuicPair::open(ngtcp2_tstamp limit) {
  return run_until(
      [&] {
        return client && server && client->phase() == Connection::Phase::Open && server->phase() == Connection::Phase::Open;
      },
      limit);
}

// Nothing runs until the next step polls io_. An exception that leaves the coroutine is dropped,
// so it must report through its own output, as ask_replies does with out.done.
void QuicPair::spawn(asio::awaitable<void> a) { asio::co_spawn(io_, std::move(a), asio::detached); }

Connection::Setup QuicPair::setup(const std::shared_ptr<MemoryHost>& host, const std::shared_ptr<TlsIdentity>& id,
                                  std::uint64_t n) {
  Connection::Setup s;
  s.host = host;
  s.strand = io_.get_executor();
  s.identity = id;
  s.config = settings_.config;
  s.id = n;
  // The clock reads this pair's now, so the pair must stay in place while its connections live.
  s.clock = [this] { return now; };
  return s;
}

// One read of both sockets (every datagram that arrived since the last), then each
// connection's expired timer and its write, as the endpoint's loop and timers do.
void QuicPair::step() {
  // Time jumps to the next read or to an earlier timer: at 1000 us with reads every 50 us, a
  // deadline at 1020 us makes the step end there. Deadlines already past are left out, or time
  // could go backwards. read_every must be above 0 for the clock to advance.
  ngtcp2_tstamp next = now + settings_.read_every;
  for (const auto& c : {client, server}) {
    if (c && c->deadline() > now) next = std::min(next, c->deadline());
  }
  now = next;
  bool to_client = false;
  bool to_server = false;
  // Tells whether this read holds another datagram for the client after the given one. With
  // coalesced set, three due datagrams are received with true, true, false.
  const auto due_to_client = [&](auto from) {
    return std::any_of(from, wire_.end(), [&](const InFlight& f) { return f.at <= now && !f.to_server; });
  };
  // Answers sent during this loop go to the hosts' out lists and reach wire_ in collect, after the
  // loop, so the iterator stays valid.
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
      client->receive(nullptr, it->bytes, now, settings_.coalesced && due_to_client(std::next(it)));
      to_client = true;
    }
    it = wire_.erase(it);
  }
  if (to_client) {
    // One write per read, however many datagrams the read brought.
    ++client_batches_;
    client->write(now);
  }
  if (to_server && server) server->write(now);
  for (const auto& c : {client, server}) {
    if (c && !c->gone() && c->deadline() <= now) c->on_timer(now);
  }
  settle();
}

void QuicPair::deliver_to_server(const std::vector<std::uint8_t>& d) {
  if (!server) {
    ngtcp2_pkt_hd hd;
    // A datagram that cannot start a connection is dropped, and the next one gets the same chance.
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
    Connection::Candidate from;
    from.remote = {asio::ip::make_address("127.0.0.1"), 1};
    auto s = Connection::server(setup(server_host_, server_id_, 2), hd, from);
    if (!s) return;
    server = *s;
  }
  server->receive(nullptr, d, now);
}

// Runs what became ready (the application's coroutines, screening, due writes) until
// nothing more is, then puts what was sent on the path.
void QuicPair::settle() {
  // The bound keeps two sides that go on waking each other from hanging the test; a flag still set
  // then is taken up in the next step.
  for (int i = 0; i < 64; ++i) {
    io_.poll();
    io_.restart();
    bool any = false;
    for (auto [c, h] : {std::pair{client, client_host_}, std::pair{server, server_host_}}) {
      if (!c) continue;
      if (h->screen_due) {
        // Cleared before the call, so that a request made during it survives for the next round.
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

void QuicPair::collect() {
  for (auto [h, to_server] : {std::pair{client_host_, true}, std::pair{server_host_, false}}) {
    for (auto& d : h->out) {
      std::size_t& index = to_server ? sent_to_server_ : sent_to_client_;
      // The index advances before the loss is decided: when datagram 2 is lost, the next one is
      // still 3, and the sent counts include it.
      const PairDatagram s{to_server, index++};
      if (settings_.loss && settings_.loss(s, client_got_)) continue;
      wire_.push_back({now + settings_.one_way, to_server, std::move(d)});
    }
    h->out.clear();
  }
}

// Serves a single stream. A request shorter than 16 bytes is taken as the stream's end, and any
// error ends the coroutine quietly.
asio::awaitable<void> serve_replies(std::shared_ptr<Connection> s, std::size_t reply) {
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

// Counts whole replies: with 3 rounds of 1000 bytes, a failure in the last leaves got at 2000 and
// done false. out is held by reference and must outlive the coroutine.
asio::awaitable<void> ask_replies(std::shared_ptr<Connection> c, std::size_t reply, int rounds, Asked& out) {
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
  out.done = true;
}

}  // namespace kivo::testing
