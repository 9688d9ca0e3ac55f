#include "testing/relay_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kivo-core/net/relay/protocol.hpp"
#include "kivo-core/net/ws/tls_stream.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"
#include "kivo-proto/verify.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace relay = net::relay;
using asio::awaitable;
using asio::ip::tcp;

namespace {

using Ws = websocket::stream<net::ws::TlsStream>;
// A destination that is this far behind holds its senders back.
constexpr std::size_t kQueueLimit = 4 << 20;

// Frees an OpenSSL object at the end of the scope, on the throwing paths too. A copy would free
// the same pointer again, so keep it where it was made.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

// The pointer leads into the BIO's own memory, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  const auto d = b.cdata();
  return {static_cast<const std::uint8_t*>(d.data()), d.size()};
}

}  // namespace

// Makes a P-256 key and a certificate signed with that same key, so a client that is given
// cert_pem as a root can verify the relay with no other chain.
SelfSigned make_self_signed() {
  Owned<EVP_PKEY, EVP_PKEY_free> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  Owned<X509, X509_free> cert{X509_new()};
  if (key.p == nullptr || cert.p == nullptr) throw std::runtime_error("cannot make a test key");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.p, 2);
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear the serial needs no leading zero byte in DER: a first byte of 0x9f
  // becomes 0x1f.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn{BN_bin2bn(serial, sizeof(serial), nullptr)};
  BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(cert.p));
  // The start lies an hour back, so a clock that runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.p), 24 * 3600);
  X509_set_pubkey(cert.p, key.p);
  X509_NAME* name = X509_get_subject_name(cert.p);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kivo test relay"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.p, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.p, cert.p, nullptr, nullptr, 0);
  // CA:TRUE with keyCertSign lets the certificate act as its own root, and the alternative names
  // cover the loopback address that url() hands out.
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
  };
  for (const auto& [nid, value] : exts) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext{X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)};
    if (ext.p == nullptr || X509_add_ext(cert.p, ext.p, -1) != 1) throw std::runtime_error("cannot make a test certificate");
  }
  // Signing comes last because the signature covers everything set above.
  if (X509_sign(cert.p, key.p, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
  SelfSigned out;
  Owned<BIO, BIO_free_all> cb{BIO_new(BIO_s_mem())};
  PEM_write_bio_X509(cb.p, cert.p);
  out.cert_pem = bio_text(cb.p);
  Owned<BIO, BIO_free_all> kb{BIO_new(BIO_s_mem())};
  PEM_write_bio_PrivateKey(kb.p, key.p, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kb.p);
  return out;
}

// One connected client: its stream, its key once proved, and what waits to go to it.
struct Session : std::enable_shared_from_this<Session> {
  // The socket comes from accept_loop bound to a strand of its own, which the rest of the code
  // reaches through ws.get_executor().
  Session(tcp::socket sock, ssl::context& ctx) : ws(std::move(sock), ctx.native_handle()) {}

  // One outgoing message, held in `bytes` or in `frame`; empty `bytes` selects `frame`, so an
  // empty greeting goes out as an empty frame.
  struct Out {
    Out() = default;
    Out(std::vector<std::uint8_t> b, bool t) : bytes(std::move(b)), text(t) {}

    std::vector<std::uint8_t> bytes;
    bool text = false;
    beast::flat_buffer frame;  // a forwarded frame as it was read, when `bytes` is empty

    std::size_t size() const { return bytes.empty() ? frame.size() : bytes.size(); }
  };

  Ws ws;
  TransportKey key;
  // Until this is set `key` is only a default value and must not be used to find the session in
  // the client map.
  bool welcomed = false;
  std::mutex mu;
  std::deque<Out> queue;
  // Bytes not yet written, including the message being written now: writer subtracts them only
  // when the write ends, so 0 means that nothing is left to send.
  std::size_t queued = 0;
  std::atomic<bool> closed{false};
  async::Notify out_ready;
  // Signalled when the backlog shrinks or the session closes; senders held back and a pending
  // refusal wait on it.
  async::Notify space;

  // Can be called from any thread, as it touches only the queue and never the stream. True means
  // queued, not delivered, and no limit applies here: serve checks the backlog before it forwards.
  bool push(Out o) {
    if (closed) return false;
    {
      std::lock_guard lock(mu);
      queued += o.size();
      queue.push_back(std::move(o));
    }
    out_ready.notify_one();
    return true;
  }
  std::size_t backlog() {
    std::lock_guard lock(mu);
    return queued;
  }
  // Closes at once (on the session's strand).
  void abort() {
    // Set before the wake-ups below, so that whoever wakes finds the session closed and leaves its
    // loop.
    closed = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    out_ready.notify_one();
    space.notify_waiters();
  }
};

// Kept apart from State because coroutines suspended in the context hold shared pointers to State;
// a context owned by State would keep its own owner alive.
struct RelayServer::Io {
  asio::io_context io;
  // Keeps run() from returning while nothing is pending, as between a stop and the next start.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

struct RelayServer::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& ctx) : io(ctx) {}

  RelayServerOptions options;
  SelfSigned cert;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context& io;
  std::uint16_t port = 0;
  std::shared_ptr<tcp::acceptor> acceptor;  // used on io; closed through a post

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Holds one session per proven key, the newest one.
  std::map<TransportKey, std::shared_ptr<Session>> clients;
  // Holds accepted connections from before their handshake on, so that stop_all also reaches those
  // that never got as far as `clients`.
  std::vector<std::weak_ptr<Session>> sessions;
  // The counters run on across stop and start. After one client was accepted before a restart, the
  // next accept is awaited with wait_accepts(2).
  std::size_t accepts = 0;
  std::size_t welcomes = 0;
  std::size_t tls_failures = 0;
  std::atomic<std::uint64_t> forwarded{0};
  // Read buffers of forwarded frames, kept once written to be read into again.
  std::mutex spare_mu;
  std::vector<beast::flat_buffer> spare;

  beast::flat_buffer take_spare() {
    std::lock_guard lock(spare_mu);
    if (spare.empty()) return {};
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void give_back(beast::flat_buffer b) {
    // Consuming empties the buffer but keeps its memory, which is the point of keeping spares;
    // beyond 64 they are simply freed.
    b.consume(b.size());
    std::lock_guard lock(spare_mu);
    if (spare.size() < 64) spare.push_back(std::move(b));
  }

  void count(std::size_t State::*field) {
    {
      std::lock_guard lock(mu);
      ++(this->*field);
    }
    cv.notify_all();
  }

  // False means that kWatchdog passed before the counter reached n.
  bool wait_count(std::size_t State::*field, std::size_t n) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWatchdog, [&] { return this->*field >= n; });
  }

  // Called from the test's thread, never from the relay's own.
  void listen() {
    auto a = std::make_shared<tcp::acceptor>(io);
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    a->open(at.protocol());
    // Lets a restart bind the same port while connections of the earlier run still linger in the
    // system; it has to be set before bind.
    a->set_option(asio::socket_base::reuse_address(true));
    a->bind(at);
    a->listen();
    // With port 0 the system picks one. Storing it makes a later start bind the same port, so
    // url() stays valid across restarts.
    port = a->local_endpoint().port();
    {
      std::lock_guard lock(mu);
      acceptor = a;
    }
    asio::co_spawn(io, accept_loop(a), asio::detached);
  }

  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> a) {
    // The coroutine is detached, so this reference is what keeps State alive while it is
    // suspended.
    auto self = shared_from_this();
    for (;;) {
      // Two threads run the context; a strand per socket keeps the handlers of one session from
      // running at the same time.
      auto [ec, sock] = co_await a->async_accept(asio::make_strand(io), tuple_awaitable);
      // Closing the acceptor in stop_all ends the loop here.
      if (ec) co_return;
      boost::system::error_code nec;
      sock.set_option(tcp::no_delay(true), nec);
      auto s = std::make_shared<Session>(std::move(sock), tls);
      {
        std::lock_guard lock(mu);
        std::erase_if(sessions, [](const auto& w) { return w.expired(); });
        sessions.push_back(s);
      }
      // Called outside the block above because count locks the same mutex, which is not recursive.
      count(&State::accepts);
      asio::co_spawn(s->ws.get_executor(), run(s), asio::detached);
    }
  }

  // Called from the test's thread; returns once the listener is closed.
  void stop_all() {
    std::shared_ptr<tcp::acceptor> a;
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu);
      // Taking the acceptor out makes a second stop in a row return early, with no listener left
      // to close.
      a = std::move(acceptor);
      for (auto& w : sessions) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
      sessions.clear();
      clients.clear();
    }
    // abort has to run on the session's strand, so it is posted. Nobody waits for it: sessions may
    // still be closing when this returns.
    for (auto& s : all) asio::post(s->ws.get_executor(), [s] { s->abort(); });
    if (!a) return;
    std::promise<void> closed;
    asio::post(io, [a, &closed] {
      boost::system::error_code ec;
      a->close(ec);
      closed.set_value();
    });
    // Waiting keeps `closed` alive for the handler and frees the port before a following start
    // binds it. It needs the relay's threads to be running.
    closed.get_future().wait();
  }

  // Sends the queue one message at a time, since a websocket stream allows only one write in
  // flight. Runs on the session's strand until the session closes or a write fails.
  awaitable<void> writer(std::shared_ptr<Session> s) {
    for (;;) {
      std::optional<Session::Out> next;
      {
        std::unique_lock lock(s->mu);
        if (!s->queue.empty()) {
          next = std::move(s->queue.front());
          s->queue.pop_front();
        }
      }
      // Checked after the pop, so a message taken while the session closes is dropped.
      if (s->closed) co_return;
      if (!next) {
        co_await s->out_ready.wait();
        continue;
      }
      Session::Out o = std::move(*next);
      s->ws.text(o.text);
      const std::size_t size = o.size();
      auto [ec, n] = co_await s->ws.async_write(o.bytes.empty() ? o.frame.data() : asio::buffer(o.bytes),
                                                tuple_awaitable);
      {
        std::lock_guard lock(s->mu);
        s->queued -= size;
      }
      if (o.bytes.empty()) give_back(std::move(o.frame));
      // Comes after the subtraction above, as the waiters look at the backlog again once woken.
      s->space.notify_waiters();
      if (ec) {
        s->abort();
        co_return;
      }
    }
  }

  // Takes a session from the TLS handshake to its end. A return from serve, for whatever reason,
  // is what ends the session and starts the cleanup below.
  awaitable<void> run(std::shared_ptr<Session> s) {
    auto self = shared_from_this();
    const auto hec = co_await s->ws.next_layer().handshake(false, std::chrono::seconds(10));
    if (hec) {
      count(&State::tls_failures);
      s->abort();
      co_return;
    }
    auto to = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Clients may stay silent for a long time without being dropped; the suggested limit on the
    // handshake stays in force.
    to.idle_timeout = websocket::stream_base::none();
    s->ws.set_option(to);
    s->ws.read_message_max(4 * relay::kMaxFrame);
    // A message goes out as one frame, as a client's does, not in pieces of 4 KiB.
    s->ws.auto_fragment(false);
    s->ws.binary(true);
    auto [aec] = co_await s->ws.async_accept(tuple_awaitable);
    if (aec) {
      s->abort();
      co_return;
    }
    // Started only now, because messages cannot be written before the websocket is accepted.
    asio::co_spawn(s->ws.get_executor(), writer(s), asio::detached);
    co_await serve(s);
    {
      std::lock_guard lock(mu);
      // The entry is removed only if it is still this session's. When a second connection proves
      // the same key it takes the slot, and the end of the first must leave it there.
      if (auto it = clients.find(s->key); s->welcomed && it != clients.end() && it->second == s) clients.erase(it);
    }
    // Also wakes the writer, which otherwise would go on waiting for messages.
    s->abort();
  }

  awaitable<void> serve(std::shared_ptr<Session> s) {
    beast::flat_buffer buf;
    // With a greeting set, the relay sends those messages in place of the challenge and throws
    // away what arrives. Such a session is never welcomed and never enters `clients`.
    if (!options.greeting.empty()) {
      for (const auto& g : options.greeting) s->push({g, options.greeting_as_text});
      for (;;) {
        auto [ec, n] = co_await s->ws.async_read(buf, tuple_awaitable);
        if (ec) co_return;
        buf.consume(buf.size());
      }
    }
    // A fresh nonce per connection keeps a signature made for one from verifying on another.
    relay::Nonce nonce{};
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    s->push({relay::challenge_frame(nonce), false});
    auto [rec, n] = co_await s->ws.async_read(buf, tuple_awaitable);
    if (rec || !s->ws.got_binary()) co_return;
    auto f = relay::parse_frame(bytes_of(buf));
    if (!f || !std::holds_alternative<relay::Auth>(*f)) co_return;
    const relay::Auth auth = std::get<relay::Auth>(*f);
    buf.consume(buf.size());
    relay::Binding binding{};
    SSL* tls_session = s->ws.next_layer().native_handle();
    // Both ends of a TLS session derive the same exporter bytes. Signing them with the nonce ties
    // the proof to this very session, so it does not verify when passed on through another.
    if (SSL_export_keying_material(tls_session, binding.data(), binding.size(), relay::kExporterLabel.data(),
                                   relay::kExporterLabel.size(), nullptr, 0, 0) != 1) {
      co_return;
    }
    const auto proof = relay::auth_proof_bytes(nonce, binding);
    std::string refusal;
    // The signature is checked first, so a refused key with a bad proof gets this text and not
    // refusal_text.
    if (!verify_transport_signature(auth.key, proof, auth.signature)) {
      refusal = "the key proof did not verify";
    } else if (options.refused.contains(auth.key)) {
      refusal = options.refusal_text;
    }
    if (!refusal.empty()) {
      s->push({relay::refused_frame(refusal), false});
      // Waits until the writer has sent the refusal, as closing earlier could cut it off.
      while (s->backlog() > 0 && !s->closed) {
        // The waiter is prepared before the backlog is checked again, so a signal that arrives in
        // between is not missed.
        auto w = s->space.prepare();
        if (s->backlog() > 0 && !s->closed) co_await w.wait();
      }
      auto [cec] = co_await s->ws.async_close(websocket::close_code::policy_error, tuple_awaitable);
      (void)cec;
      co_return;
    }
    s->key = auth.key;
    std::shared_ptr<Session> old;
    {
      std::lock_guard lock(mu);
      // A new key creates an empty slot, which leaves `old` null; a known key hands over the
      // earlier session, to be aborted below on its own strand.
      auto& slot = clients[auth.key];
      old = std::move(slot);
      slot = s;
    }
    if (old) asio::post(old->ws.get_executor(), [old] { old->abort(); });
    s->welcomed = true;
    boost::system::error_code ec;
    const auto seen = beast::get_lowest_layer(s->ws).socket().remote_endpoint(ec);
    // The client is in the map before its welcome goes out, so frames for it can be forwarded from
    // then on.
    s->push({relay::welcome_frame(seen.address(), seen.port()), false});
    count(&State::welcomes);

    for (;;) {
      auto [ec2, n2] = co_await s->ws.async_read(buf, tuple_awaitable);
      if (ec2 || !s->ws.got_binary()) co_return;
      auto frame = relay::parse_frame(bytes_of(buf));
      if (!frame) co_return;
      const auto* d = std::get_if<relay::Datagrams>(&*frame);
      // After the welcome only Send frames are accepted; anything else ends the session.
      if (d == nullptr || d->type != relay::FrameType::Send) co_return;
      std::shared_ptr<Session> dest;
      {
        std::lock_guard lock(mu);
        if (auto it = clients.find(d->peer); it != clients.end()) dest = it->second;
      }
      // Frames to an unknown key or to the sender itself are dropped without a reply, and the
      // session goes on.
      if (dest && dest != s) {
        // Forwarded as it came, only its header rewritten: the buffer itself goes to the
        // destination's queue and a spare one reads the next frame.
        auto* head = static_cast<std::uint8_t*>(buf.data().data());
        head[0] = static_cast<std::uint8_t>(relay::FrameType::Recv);
        // The sender's key overwrites the destination's in place, so the payload does not move:
        // Send, key B, data from A reaches B as Recv, key A, data.
        std::memcpy(head + 1, s->key.data(), TransportKey::kSize);
        Session::Out out;
        out.frame = std::move(buf);
        buf = take_spare();
        // A destination that falls behind slows its senders, as TCP would.
        while (dest->backlog() > kQueueLimit && !dest->closed && !s->closed) {
          // While this waits, the session reads nothing more from its client. The limit is 4194304
          // bytes and is checked before the frame is added, so a backlog of exactly that size
          // still takes another one.
          auto w = dest->space.prepare();
          if (dest->backlog() > kQueueLimit && !dest->closed && !s->closed) co_await w.wait();
        }
        // The destination may have closed during the wait; the frame is then dropped and not
        // counted.
        if (dest->push(std::move(out))) ++forwarded;
      }
      buf.consume(buf.size());
    }
  }
};

// State refers to the context inside Io, so Io has to be made first. The TLS context gets its
// certificate and key before listen lets the first client in.
RelayServer::RelayServer(RelayServerOptions options) : io_(std::make_unique<Io>()), s_(std::make_shared<State>(io_->io)) {
  s_->options = std::move(options);
  s_->port = s_->options.port;
  s_->cert = make_self_signed();
  s_->tls.use_certificate_chain(asio::buffer(s_->cert.cert_pem));
  s_->tls.use_private_key(asio::buffer(s_->cert.key_pem), ssl::context::pem);
  // Has to come before the threads start: run() returns at once when there is no work.
  io_->work.emplace(io_->io.get_executor());
  for (int i = 0; i < 2; ++i) io_->threads.emplace_back([io = io_.get()] { io->io.run(); });
  s_->listen();
}

RelayServer::~RelayServer() {
  // Comes first because it waits for a handler that only the running threads can execute.
  stop();
  io_->work.reset();
  io_->io.stop();
  for (auto& t : io_->threads) t.join();
  // A session welcomed while the stop ran: let go of it before the context it is bound to.
  std::map<TransportKey, std::shared_ptr<Session>> late;
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(s_->mu);
    late.swap(s_->clients);
    acceptor = std::move(s_->acceptor);
  }
  late.clear();
  acceptor.reset();
  // Destroys the coroutines still suspended in the context, while s_ keeps the State they use
  // alive.
  io_.reset();
}

std::string RelayServer::url() const { return "wss://127.0.0.1:" + std::to_string(s_->port) + "/relay"; }
std::uint16_t RelayServer::port() const { return s_->port; }
const std::string& RelayServer::certificate_pem() const { return s_->cert.cert_pem; }

void RelayServer::stop() { s_->stop_all(); }

// Listens on the stored port with the same certificate, so clients can redial the old URL. Meant
// to follow a stop.
void RelayServer::start() { s_->listen(); }

// The frame goes out as given, without a check of its format, so a test can send a client
// malformed input. False when no client holds the key or its session is closed.
bool RelayServer::inject(const TransportKey& to, std::vector<std::uint8_t> frame, bool text) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(s_->mu);
    if (auto it = s_->clients.find(to); it != s_->clients.end()) s = it->second;
  }
  return s && s->push({std::move(frame), text});
}

// A client that disconnects is counted until its run coroutine has removed it.
std::size_t RelayServer::clients() const {
  std::lock_guard lock(s_->mu);
  return s_->clients.size();
}

bool RelayServer::wait_accepts(std::size_t n) const { return s_->wait_count(&State::accepts, n); }
bool RelayServer::wait_welcomes(std::size_t n) const { return s_->wait_count(&State::welcomes, n); }
bool RelayServer::wait_tls_failures(std::size_t n) const { return s_->wait_count(&State::tls_failures, n); }
std::uint64_t RelayServer::forwarded_frames() const { return s_->forwarded.load(); }

// Adds up the CPU time of the relay's own threads, leaving out the test's work; take the
// difference of two calls to measure a stretch.
double RelayServer::cpu_seconds() const {
  double total = 0;
  for (auto& t : io_->threads) {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0) {
      // 2 s and 500000000 ns add 2.5; a thread whose clock cannot be read adds nothing.
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }
  return total;
}

}  // namespace kivo::testing
