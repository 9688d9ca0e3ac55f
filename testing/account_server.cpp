/*
 * Runs a local account server on the loopback interface: one HTTPS and one plain HTTP listener
 * whose answers come from scripted steps first and registered routes second. The accept loop gives
 * each connection its own strand and coroutine; serve reads a request, records it, has decide pick
 * the outcome and writes the reply, or hands a WebSocket upgrade to serve_events. Coroutines hold
 * the shared State, whose mutex guards routes, scripts, records and event sockets, and whose
 * condition variable wakes the waiting test calls. The constructor must load the certificates
 * before it listens, and the destructor must close the listeners while the worker threads still
 * run.
 */
#include "testing/account_server.hpp"

#include <openssl/evp.h>
#include <pthread.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Both constants have static storage because an asio buffer only refers to its bytes, which must
// stay valid until the asynchronous write has finished.
constexpr std::string_view kCrlf = "\r\n";
// A chunk of size zero followed by an empty trailer, which ends a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Frees an OpenSSL object when the scope ends, also when fail_if throws halfway through building a
// certificate. Copying is deleted because two owners would free the same pointer twice. Free has
// to return void, which is why the BIOs below use BIO_free_all.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* q) : p(q) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;

// The pointer that BIO_get_mem_data yields belongs to the BIO, so the text is copied out before
// the caller frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Turns an OpenSSL failure into an exception. During construction the certificates are made before
// the worker threads start, so a throw from there leaves no thread to join.
void fail_if(bool bad, const char* what) {
  if (bad) throw std::runtime_error(std::string("account server: ") + what);
}

// A certificate for `subject`, signed by `issuer_key` (itself when no issuer is given).
void make_cert(Cert& cert, EVP_PKEY* key, const char* subject, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<std::pair<int, std::string>>& exts) {
  cert.p = X509_new();
  fail_if(cert.p == nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.p, 2);
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear the serial's DER integer fits in eight bytes; a set bit would need a
  // leading zero byte to keep the number positive.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(cert.p));
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind does not see a
  // certificate from the future. It ends 24 hours from now, which bounds how long one server
  // instance can be used.
  X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.p), 24 * 3600);
  X509_set_pubkey(cert.p, key);
  X509_NAME* name = X509_get_subject_name(cert.p);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // Without an issuer the certificate's own subject becomes its issuer. The subject therefore has
  // to be filled in before this line.
  X509_set_issuer_name(cert.p, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension context names the issuer and the subject certificate, so extension values that
  // refer to either can be resolved while they are parsed below.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.p, cert.p, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so the parsed extension is still ours to free at the end of the
    // iteration.
    fail_if(ext.p == nullptr || X509_add_ext(cert.p, ext.p, -1) != 1, "certificate extension");
  }
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would invalidate the certificate.
  fail_if(X509_sign(cert.p, issuer_key, EVP_sha256()) == 0, "signing a certificate");
}

std::string pem_of(X509* cert) {
  Owned<BIO, BIO_free_all> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.p, cert);
  return bio_text(b.p);
}

// Lowercases ASCII letters without consulting the locale. Recorded header names and the names
// asked for both go through it, which makes header lookups independent of case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text for the status line. A status outside the list goes out with the word "Status"; HTTP
// clients act on the number, not on this phrase.
std::string_view reason_of(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Splits at each slash and keeps empty parts: "/v1/me" gives "", "v1", "me", and "/v1/me/" gives a
// fourth, empty part, so a trailing slash makes a different path. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// Compares a route pattern with a path segment by segment. "/v1/holds/{hold_id}/header" against
// "/v1/holds/h1/header" yields hold_id = "h1". The values are copied into strings, so the result
// stays valid when the path passed in was a temporary.
std::optional<Params> match(std::string_view pattern, std::string_view path) {
  const auto ps = segments(pattern);
  const auto xs = segments(path);
  if (ps.size() != xs.size()) return std::nullopt;
  Params params;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].size() >= 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      // A parameter never matches an empty segment, so "/v1/holds//header" finds no hold route.
      if (xs[i].empty()) return std::nullopt;
      params.emplace(std::string(ps[i].substr(1, ps[i].size() - 2)), std::string(xs[i]));
    } else if (ps[i] != xs[i]) {
      return std::nullopt;
    }
  }
  return params;
}

// Checks the form of the session header and nothing more: "Bearer " (7 characters) and then
// exactly 43 characters from letters, digits, '-' and '_', so 50 in all. It stands in for the
// session check while no authorizer is set.
bool bearer_shaped(const RecordedRequest& r) {
  const auto v = r.header("authorization");
  if (!v || !v->starts_with("Bearer ") || v->size() != 7 + 43) return false;
  for (std::size_t i = 7; i < v->size(); ++i) {
    const char c = (*v)[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "bytes=<first>-<last>" against an object of `size` bytes; none for a range that cannot
// be served (the answer is then the whole object, as the HTTP rules allow).
std::optional<std::pair<std::size_t, std::size_t>> byte_range(std::string_view v, std::size_t size) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  const std::size_t dash = v.find('-');
  // Both ends must be given: the open forms "bytes=5-" and "bytes=-5" count as no range.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == v.size()) return std::nullopt;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  for (const char c : v.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    first = first * 10 + static_cast<std::uint64_t>(c - '0');
  }
  for (const char c : v.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    last = last * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Refusing first >= size also covers an empty object, so size - 1 on the next line cannot wrap
  // around.
  if (last < first || first >= size) return std::nullopt;
  // An end past the object is cut to its last byte: "bytes=0-99" on 50 bytes gives 0 and 49. Both
  // ends are inclusive.
  last = std::min<std::uint64_t>(last, size - 1);
  return std::make_pair(static_cast<std::size_t>(first), static_cast<std::size_t>(last));
}

}  // namespace

// ---- Values ---------------------------------------------------------------------------

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first header of that name, so of repeated headers the later ones are seen only by
// walking the list. The stored names are already lowercase; only the wanted name needs converting.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(k);
  return out;
}

Reply Reply::empty(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Reply Reply::error(unsigned status, api::ApiErrorCode code, std::string message,
                   std::optional<std::uint32_t> retry_after_secs) {
  return record(status, api::ApiError{code, std::move(message), retry_after_secs});
}

Reply Reply::bytes(unsigned status, std::string body) {
  return bytes(status, std::make_shared<const std::string>(std::move(body)));
}

// Shares the caller's buffer instead of copying it, which lets a large stored object be answered
// without duplicating it. The pointer must not be null, since send dereferences it.
Reply Reply::bytes(unsigned status, std::shared_ptr<const std::string> body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.body = std::move(body);
  return r;
}

// The string is allocated before the lock is taken, so the lock covers just the map update. A
// second put under the same pair replaces the pointer; a reader that got the old one keeps the old
// bytes.
void HoldObjects::put(const std::string& hold, const std::string& object, std::string bytes) {
  auto b = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mu_);
  objects_[{hold, object}] = std::move(b);
}

// Hands out shared ownership, so an answer still being written is unaffected by a put to the same
// object. Returns null for an unknown pair.
std::shared_ptr<const std::string> HoldObjects::get(const std::string& hold, const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find({hold, object});
  return it == objects_.end() ? nullptr : it->second;
}

std::size_t HoldObjects::size() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

// ---- The server -----------------------------------------------------------------------

struct EventSocket::State {
  std::uint64_t id = 0;
  RecordedRequest request;
  // Queue to the writing loop in serve_events. An inner nullopt is not a frame but the sign that
  // the reading side has ended.
  async::Sender<std::optional<WsFrame>> tx;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ended = false;
  // Holds at most one callback; registering another before the end replaces it.
  std::function<void()> on_end;

  State(std::uint64_t i, RecordedRequest r, async::Sender<std::optional<WsFrame>> t)
      : id(i), request(std::move(r)), tx(std::move(t)) {}
  // Marks the stream ended, wakes wait_ended and runs the callback. The callback is moved out and
  // called after the lock is released, because it may ask this same socket for its state and the
  // mutex is not recursive.
  void end() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      ended = true;
      f = std::move(on_end);
    }
    cv.notify_all();
    if (f) f();
  }
};

// Only queues the frame; the loop in serve_events writes the queue in order. A return from here
// does not mean that the client has the frame.
void EventSocket::send(WsFrame frame) const { s_->tx.send(std::optional<WsFrame>(std::move(frame))); }
std::uint64_t EventSocket::connection() const { return s_->id; }
const RecordedRequest& EventSocket::request() const { return s_->request; }
bool EventSocket::ended() const {
  std::lock_guard lk(s_->mu);
  return s_->ended;
}
bool EventSocket::wait_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, limit, [&] { return s_->ended; });
}
// If the stream has already ended, the callback runs at once on the caller's thread; otherwise
// end() runs it later on a server thread. The check and the store share one lock with end(), so an
// end that falls between them cannot lose the callback.
void EventSocket::on_end(std::function<void()> f) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->ended) {
      s_->on_end = std::move(f);
      return;
    }
  }
  f();
}

// Kept apart from State on purpose of ownership: coroutines suspended in the io_context hold State
// through a shared_ptr, so a State that owned the context would be kept alive by its own
// coroutines.
struct AccountServer::Io {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

// Shared by the AccountServer handle and the connection coroutines. The options and certificates
// are written in the constructor before the threads start and only read afterwards; the members
// declared after the mutex need the lock once the server runs.
struct AccountServer::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& ctx) : io(ctx) {}

  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    RouteAuth auth;
  };
  // What to do with one request.
  struct Decision {
    Step::Kind kind = Step::Kind::Answer;
    Reply reply;
  };
  // A connection the server holds, reachable from stop.
  struct Live {
    // Connection ids come from connection_seq, which is incremented before use, so the first
    // connection is 1 and 0 means none.
    std::uint64_t id = 0;
    std::function<void()> abort;  // runs on the connection's strand
    asio::any_io_executor strand;
  };

  AccountServerOptions options;
  asio::io_context& io;
  ssl::context tls{ssl::context::tls_server};
  std::vector<std::uint8_t> ca_der;
  std::string ca_pem;
  std::uint16_t https_port = 0;
  std::uint16_t http_port = 0;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  HoldObjects holds;

  mutable std::mutex mu;
  // Notified after a connection is accepted or ends, a request is recorded or an event stream
  // opens. The wait functions of AccountServer recheck their condition at each wake-up.
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  // Keyed by method and path without the query string. The steps of one key are used up in the
  // order they were added.
  std::map<std::pair<std::string, std::string>, std::deque<Step>> scripts;
  Authorizer authorizer;
  std::vector<RecordedRequest> requests;
  // Counts on from the start of the server; clear_records leaves it alone, and wait_requests
  // compares against it.
  std::uint64_t request_seq = 0;
  std::vector<ConnectionInfo> connections;
  std::uint64_t connection_seq = 0;
  std::map<std::uint64_t, std::shared_ptr<Live>> live;
  EventsHandler events_handler;
  std::deque<EventsStep> events_script;
  // Gains an entry for each accepted upgrade and keeps it after the stream has ended, so tests can
  // still inspect old sockets.
  std::vector<std::shared_ptr<EventSocket>> event_sockets;

  std::string base(bool tls_listener) const {
    return std::string(tls_listener ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(tls_listener ? https_port : http_port);
  }

  // Makes a fresh CA and a server certificate signed by it, then loads both into the TLS context.
  // The CA differs for every server instance, so a client has to trust the ca_der or ca_pem of the
  // very server it talks to.
  void make_certificates() {
    Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Key leaf_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    fail_if(ca_key.p == nullptr || leaf_key.p == nullptr, "key generation");
    Cert ca;
    make_cert(ca, ca_key.p, "kivo test account CA", nullptr, ca_key.p,
              {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    std::string names;
    // Joins the names with commas into one subjectAltName value in OpenSSL's syntax: "DNS:a" and
    // "DNS:b" become "DNS:a,DNS:b". The entries in the options must therefore carry their type
    // prefix.
    for (const auto& n : options.cert_names) names += (names.empty() ? "" : ",") + n;
    Cert leaf;
    make_cert(leaf, leaf_key.p, "kivo test account server", ca.p, ca_key.p,
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature"},
               {NID_ext_key_usage, "serverAuth"},
               {NID_subject_alt_name, names}});
    // A null output pointer makes i2d_X509 allocate the buffer itself, which is why it is released
    // with OPENSSL_free below.
    unsigned char* der = nullptr;
    const int n = i2d_X509(ca.p, &der);
    fail_if(n <= 0, "encoding the CA");
    ca_der.assign(der, der + n);
    OPENSSL_free(der);
    ca_pem = pem_of(ca.p);
    // The server's own certificate must come first: use_certificate_chain takes the first one as
    // the server's and the rest as its chain.
    const std::string chain = pem_of(leaf.p) + ca_pem;
    Owned<BIO, BIO_free_all> kb(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(kb.p, leaf_key.p, nullptr, nullptr, 0, nullptr, nullptr);
    const std::string key_pem = bio_text(kb.p);
    tls.use_certificate_chain(asio::buffer(chain));
    tls.use_private_key(asio::buffer(key_pem), ssl::context::pem);
    // The client offers exactly "http/1.1"; the server takes it.
    SSL_CTX_set_alpn_select_cb(
        tls.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) -> int {
          // ALPN lists are length-prefixed; the 8 is the length of "http/1.1". The array is static
          // because the selected pointer may refer into it after the callback has returned.
          static constexpr unsigned char kMine[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* selected = nullptr;
          if (SSL_select_next_proto(&selected, outlen, kMine, sizeof(kMine), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            // With no protocol in common the handshake continues without ALPN instead of failing.
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }

  std::uint16_t listen(bool tls_listener) {
    auto a = std::make_shared<tcp::acceptor>(io);
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), tls_listener ? options.https_port : 0);
    a->open(at.protocol());
    a->set_option(asio::socket_base::reuse_address(true));
    a->bind(at);
    a->listen();
    acceptors.push_back(a);
    asio::co_spawn(io, accept_loop(a, tls_listener), asio::detached);
    return a->local_endpoint().port();
  }

  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> a, bool tls_listener) {
    auto self = shared_from_this();
    for (;;) {
      // Each connection gets its own strand, and the accepted socket uses it as its executor. The
      // io_context may run on several threads, and the strand keeps the coroutines and the abort
      // of one connection from running at the same time.
      auto strand = asio::make_strand(io);
      auto [ec, sock] = co_await a->async_accept(strand, tuple_awaitable);
      // An accept error ends the loop; closing the acceptor in stop_all relies on this.
      if (ec) co_return;
      boost::system::error_code nec;
      sock.set_option(tcp::no_delay(true), nec);
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mu);
        id = ++connection_seq;
        ConnectionInfo info;
        info.id = id;
        info.tls = tls_listener;
        // A plain connection has no handshake to fail, so it counts as ok from the start; run_tls
        // sets the flag for TLS once the handshake succeeds.
        info.handshake_ok = !tls_listener;
        info.accepted_at = ServerClock::now();
        connections.push_back(info);
      }
      cv.notify_all();
      if (tls_listener) {
        auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), tls);
        asio::co_spawn(strand, run_tls(self, id, stream), asio::detached);
      } else {
        auto stream = std::make_shared<tcp::socket>(std::move(sock));
        asio::co_spawn(strand, run_plain(self, id, stream), asio::detached);
      }
    }
  }

  // Makes a connection reachable for stop_all. The abort functions passed in hold weak pointers,
  // so this registry does not keep a socket open, and an abort that comes after the connection is
  // gone does nothing.
  void register_live(std::uint64_t id, asio::any_io_executor strand, std::function<void()> abort) {
    auto l = std::make_shared<Live>();
    l->id = id;
    l->strand = std::move(strand);
    l->abort = std::move(abort);
    std::lock_guard lock(mu);
    live[id] = std::move(l);
  }

  // Called after the socket is closed, so wait_closed returns when the close has already happened.
  // The first closing time is kept.
  void ended(std::uint64_t id) {
    {
      std::lock_guard lock(mu);
      live.erase(id);
      for (auto& c : connections) {
        if (c.id == id && !c.closed_at) c.closed_at = ServerClock::now();
      }
    }
    cv.notify_all();
  }

  // Static with self as a parameter: the coroutine frame then owns a reference to State for the
  // life of the connection, and likewise to the stream.
  static awaitable<void> run_tls(std::shared_ptr<State> self, std::uint64_t id,
                                 std::shared_ptr<ssl::stream<tcp::socket>> stream) {
    self->register_live(id, stream->get_executor(), [weak = std::weak_ptr(stream)] {
      boost::system::error_code ec;
      if (auto s = weak.lock()) s->next_layer().close(ec);
    });
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (!hec) {
      {
        std::lock_guard lock(self->mu);
        for (auto& c : self->connections) {
          if (c.id == id) c.handshake_ok = true;
        }
      }
      // Serving is skipped after a failed handshake, but the connection is still closed and
      // reported as ended, with handshake_ok left false.
      co_await self->serve(id, true, *stream);
    }
    boost::system::error_code ec;
    // Closes the TCP socket directly, with no TLS close_notify, so the client sees the transport
    // end.
    stream->next_layer().close(ec);
    self->ended(id);
  }

  static awaitable<void> run_plain(std::shared_ptr<State> self, std::uint64_t id, std::shared_ptr<tcp::socket> sock) {
    self->register_live(id, sock->get_executor(), [weak = std::weak_ptr(sock)] {
      boost::system::error_code ec;
      if (auto s = weak.lock()) s->close(ec);
    });
    co_await self->serve(id, false, *sock);
    boost::system::error_code ec;
    sock->close(ec);
    self->ended(id);
  }

  // The request as the handlers get it; the recorder keeps a copy, its body cut to the limit.
  RecordedRequest record(std::uint64_t conn, bool tls_listener, http::request<http::string_body>& req) {
    RecordedRequest r;
    r.connection = conn;
    r.tls = tls_listener;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    // The body is moved out, so the parsed request is left without it; serve_events later needs
    // just its headers for the upgrade.
    r.body = std::move(req.body());
    r.at = ServerClock::now();
    RecordedRequest kept;
    kept.connection = r.connection;
    kept.tls = r.tls;
    kept.method = r.method;
    kept.target = r.target;
    kept.headers = r.headers;
    // Handlers get the whole body while the record keeps a prefix: with a limit of 10, a 25-byte
    // body is handled in full and recorded as its first 10 bytes.
    kept.body = r.body.substr(0, std::min(r.body.size(), options.recorded_body_limit));
    kept.at = r.at;
    {
      std::lock_guard lock(mu);
      // Both copies carry the same number, so a handler's request can be matched with the recorded
      // one.
      r.seq = kept.seq = ++request_seq;
      requests.push_back(std::move(kept));
      for (auto& c : connections) {
        if (c.id == conn) ++c.requests;
      }
    }
    cv.notify_all();
    return r;
  }

  // Finds the route and checks the session. The handler and the authorizer are copied out under
  // the lock and called without it, so they may call back into the server, whose methods take the
  // same mutex.
  Reply route_answer(RecordedRequest& r) {
    Handler handler;
    Params params;
    RouteAuth auth = RouteAuth::None;
    Authorizer authorize;
    {
      std::lock_guard lock(mu);
      for (const auto& route : routes) {
        if (route.method != r.method) continue;
        if (auto p = match(route.pattern, r.path())) {
          handler = route.handler;
          params = std::move(*p);
          auth = route.auth;
          // The first match in registration order wins, so a later pattern that also fits the path
          // is not reached while the earlier one is there.
          break;
        }
      }
      authorize = authorizer;
    }
    if (!handler) return Reply::error(404, api::ApiErrorCode::NotFound, "no such route");
    if (auth == RouteAuth::Session) {
      // An authorizer replaces the check of the header's form entirely; its answer, if it gives
      // one, is sent and the handler does not run.
      if (authorize) {
        if (auto refusal = authorize(r)) return std::move(*refusal);
      } else if (!bearer_shaped(r)) {
        return Reply::error(401, api::ApiErrorCode::Unauthorized, "no session");
      }
    }
    return handler(r, params);
  }

  // Takes the next scripted step for the request or falls back to the routes. The lock is released
  // before route_answer, which locks the same mutex itself. A scripted step can answer a path that
  // has no route.
  Decision decide(RecordedRequest& r) {
    std::optional<Step> step;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find({r.method, r.path()});
      if (it != scripts.end() && !it->second.empty()) {
        step = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (!step) return {Step::Kind::Answer, route_answer(r)};
    switch (step->kind) {
      case Step::Kind::Answer:
        return {Step::Kind::Answer, std::move(step->reply)};
      case Step::Kind::Route: {
        // The real handler runs with its effects, and the script then edits the finished reply.
        Reply reply = route_answer(r);
        if (step->adjust) step->adjust(reply);
        return {Step::Kind::Answer, std::move(reply)};
      }
      case Step::Kind::RedirectToOther: {
        Reply reply = Reply::empty(302);
        // Points to the same target, query included, on the other listener: a request over TLS is
        // sent to the http address and a plain one to the https address.
        reply.headers.emplace_back("location", base(!r.tls) + r.target);
        return {Step::Kind::Answer, std::move(reply)};
      }
      case Step::Kind::RouteThenClose:
        (void)route_answer(r);
        // The handler has done its work, but its reply is dropped and the connection closed, so
        // the client cannot tell whether the request took effect.
        return {Step::Kind::CloseAfterRequest, {}};
      case Step::Kind::Silence:
      case Step::Kind::CloseAfterRequest:
        return {step->kind, {}};
    }
    return {Step::Kind::Answer, route_answer(r)};
  }

  // Reads until the client goes (or the server stops).
  template <class Stream>
  static awaitable<void> until_closed(Stream& stream) {
    // Whatever the client sends meanwhile is read and thrown away; reading is what reveals that
    // the client has closed.
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
      if (ec) co_return;
    }
  }

  static awaitable<void> pause(std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds::zero()) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tuple_awaitable);
  }

  template <class Stream>
  static awaitable<bool> write_all(Stream& stream, std::vector<asio::const_buffer> bufs) {
    auto [ec, n] = co_await asio::async_write(stream, bufs, tuple_awaitable);
    co_return !ec;
  }

  // Hexadecimal length in front of a chunk, built from the lowest digit up: 26 gives "1a" and 255
  // gives "ff". The do-while makes 0 come out as "0" instead of an empty string.
  static std::string chunk_size_line(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    do {
      out.insert(out.begin(), kHex[n & 0xf]);
      n >>= 4;
    } while (n != 0);
    return out + "\r\n";
  }

  // Sends one answer; false when the connection is to end after it.
  template <class Stream>
  static awaitable<bool> send(Stream& stream, const Reply& reply, bool keep_alive) {
    co_await pause(reply.delay);
    const std::string& body = *reply.body;
    // The interim answer travels in the same write as the final head, directly before it.
    std::string head = reply.interim ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
    head += "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      // A declared length is announced as given, whatever the body holds: 100 declared over a
      // 40-byte body leaves the client waiting for 60 bytes until the connection ends.
      head += "content-length: " + std::to_string(reply.declared_length.value_or(body.size())) + "\r\n";
    }
    // A declared length or a cut-off point also ends the connection, since the client could not
    // tell where a following answer begins.
    const bool ends = reply.close || !keep_alive || reply.declared_length.has_value() || reply.close_after.has_value();
    if (ends) head += "connection: close\r\n";
    head += "\r\n";

    // How much of the body goes out before a stall or a cut. With both set the smaller counts: a
    // 100-byte body with stall_after 30 and close_after 50 stops at 30.
    std::size_t limit = body.size();
    if (reply.stall_after) limit = std::min(limit, *reply.stall_after);
    if (reply.close_after) limit = std::min(limit, *reply.close_after);
    // Trickling splits the body into pieces: 10 bytes at 4 per piece go out as 4, 4 and 2, with a
    // pause before each write. Without trickling the rest goes out in one write.
    const std::size_t piece = reply.trickle_bytes > 0 ? reply.trickle_bytes : std::max<std::size_t>(limit, 1);

    std::size_t sent = 0;
    bool head_sent = false;
    // Runs at least once, so the head is sent even when there is no body; the first piece shares
    // its write.
    while (!head_sent || sent < limit) {
      if (reply.trickle_bytes > 0) co_await pause(reply.trickle_gap);
      std::vector<asio::const_buffer> bufs;
      if (!head_sent) bufs.push_back(asio::buffer(head));
      const std::size_t n = std::min(piece, limit - sent);
      // Declared outside the branch below because the buffer list points at it until the write has
      // completed.
      std::string size_line;
      if (n > 0) {
        if (reply.chunked) {
          size_line = chunk_size_line(n);
          bufs.push_back(asio::buffer(size_line));
        }
        bufs.push_back(asio::buffer(body.data() + sent, n));
        if (reply.chunked) bufs.push_back(asio::buffer(kCrlf));
      }
      if (!co_await write_all(stream, std::move(bufs))) co_return false;
      head_sent = true;
      sent += n;
      if (n == 0) break;
    }
    // A stall past the end of the body is no stall. Otherwise the connection stays open and silent
    // until the client gives up, and in chunked form the last chunk is never sent.
    if (reply.stall_after && *reply.stall_after < body.size()) {
      co_await until_closed(stream);
      co_return false;
    }
    // A cut inside the body ends here, before the last chunk, so a chunked answer is visibly
    // incomplete too.
    if (reply.close_after && *reply.close_after < body.size()) co_return false;
    if (reply.chunked) {
      std::vector<asio::const_buffer> last{asio::buffer(kLastChunk)};
      if (!co_await write_all(stream, std::move(last))) co_return false;
    }
    co_return !ends;
  }

  // The session check of a session route; an answer when it fails.
  std::optional<Reply> refuse_session(const RecordedRequest& r) {
    Authorizer authorize;
    {
      std::lock_guard lock(mu);
      authorize = authorizer;
    }
    if (authorize) return authorize(r);
    if (!bearer_shaped(r)) return Reply::error(401, api::ApiErrorCode::Unauthorized, "no session");
    return std::nullopt;
  }

  template <class Ws>
  static awaitable<void> read_until_end(Ws& ws, async::Sender<std::optional<WsFrame>> wake,
                                        async::Sender<int> done) {
    // Received messages are discarded, but the reading itself is needed: Beast handles the
    // client's ping, pong and close frames during a read. The loop ends at a close or an error.
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
      if (ec) break;
    }
    // Wakes the writing loop, which may be waiting on an empty queue. The done signal must come
    // last, because serve_events may destroy the WebSocket stream as soon as it has received it.
    wake.send(std::nullopt);
    done.send(0);
  }

  // One event stream: the upgrade as the script or the session check decides, then the
  // frames the socket is given until a close or the client's end.
  template <class Stream>
  awaitable<void> serve_events(std::uint64_t id, Stream& stream, http::request<http::string_body>& req,
                               RecordedRequest rec) {
    std::optional<EventsStep> step;
    EventsHandler handler;
    {
      std::lock_guard lock(mu);
      if (!events_script.empty()) {
        step = std::move(events_script.front());
        events_script.pop_front();
      }
      handler = events_handler;
    }
    if (step && step->kind == EventsStep::Kind::Refuse) {
      co_await send(stream, step->reply, false);
      co_return;
    }
    if (step && step->kind == EventsStep::Kind::Unanswered) {
      co_await until_closed(stream);
      co_return;
    }
    // A scripted stream that is neither refused nor left unanswered still has to pass the session
    // check.
    if (auto refusal = refuse_session(rec)) {
      co_await send(stream, *refusal, false);
      co_return;
    }

    beast::websocket::stream<Stream&> ws(stream);
    auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    // One channel carries frames from any thread to the loop below, and the reader shares it to
    // report the client's end; the other tells when the reader no longer touches ws.
    auto [tx, rx] = async::channel<std::optional<WsFrame>>();
    auto [done_tx, done_rx] = async::channel<int>();
    auto state = std::make_shared<EventSocket::State>(id, rec, tx);
    auto socket = std::make_shared<EventSocket>(state);
    {
      std::lock_guard lock(mu);
      event_sockets.push_back(socket);
    }
    cv.notify_all();
    // Spawned on the connection's own executor, so the reader and the writing loop take turns on
    // the strand instead of using the WebSocket stream from two threads at once.
    asio::co_spawn(co_await asio::this_coro::executor, read_until_end(ws, tx, std::move(done_tx)), asio::detached);
    if (step) {
      // Scripted frames take the place of the events handler, which is not called for this stream.
      // They are queued here and written once the loop below starts.
      for (auto& f : step->frames) socket->send(std::move(f));
    } else if (handler) {
      handler(rec, socket);
    }

    for (bool open = true; open;) {
      auto frame = co_await rx.recv();
      // The inner nullopt comes from the reader: the client has gone. Frames queued after it are
      // not written.
      if (!frame || !*frame) break;
      WsFrame& f = **frame;
      boost::system::error_code ec;
      switch (f.kind) {
        case WsFrame::Kind::Text:
        case WsFrame::Kind::Binary: {
          ws.text(f.kind == WsFrame::Kind::Text);
          auto [wec, n] = co_await ws.async_write(asio::buffer(f.data), tuple_awaitable);
          ec = wec;
          break;
        }
        case WsFrame::Kind::Ping: {
          auto [pec] = co_await ws.async_ping({}, tuple_awaitable);
          ec = pec;
          break;
        }
        case WsFrame::Kind::Close:
        case WsFrame::Kind::CloseWithoutCode: {
          beast::websocket::close_reason reason;
          if (f.kind == WsFrame::Kind::Close) reason = beast::websocket::close_reason(static_cast<beast::websocket::close_code>(f.code), f.data);
          auto [cec] = co_await ws.async_close(reason, tuple_awaitable);
          (void)cec;
          open = false;
          break;
        }
        case WsFrame::Kind::CloseAndDrop: {
          // An unmasked close frame written past the WebSocket layer, which would wait for the answer.
          const std::size_t reason_len = std::min<std::size_t>(f.data.size(), 123);
          std::string raw;
          // 0x88 is a final frame with the close opcode. The next byte is the payload length, and
          // the code follows with its high byte first: code 4001 with reason "bye" gives 0x88,
          // 0x05, 0x0f, 0xa1 and then the text.
          raw.push_back(static_cast<char>(0x88));
          raw.push_back(static_cast<char>(2 + reason_len));
          raw.push_back(static_cast<char>(f.code >> 8));
          raw.push_back(static_cast<char>(f.code & 0xff));
          raw.append(f.data, 0, reason_len);
          auto [wec, n] = co_await asio::async_write(stream, asio::buffer(raw), tuple_awaitable);
          (void)wec;
          open = false;
          break;
        }
      }
      if (ec) break;
    }
    boost::system::error_code ec;
    // Closing the socket makes the reader's pending read fail. The wait after it is essential: the
    // reader holds a reference to ws, which lives in this coroutine's frame. Swapping the two
    // could wait for ever on a client that stays connected.
    beast::get_lowest_layer(stream).close(ec);
    (void)co_await done_rx.recv();
    // Runs after the socket is closed and the reader is done, so an on_end callback sees a stream
    // that is truly over.
    state->end();
  }

  template <class Stream>
  awaitable<void> serve(std::uint64_t id, bool tls_listener, Stream& stream) {
    // Lives across the requests of a connection, because a read may already have taken in bytes of
    // the next request.
    beast::flat_buffer buf;
    buf.reserve(64u << 10);  // Beast reads as much as the free space: 512 bytes without this
    for (;;) {
      // A parser handles one message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      parser.header_limit(64u << 10);
      auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple_awaitable);
      if (ec) co_return;
      if (!parser.is_done()) {
        const auto length = parser.content_length();
        if (length && !parser.chunked()) {
          // A body of declared length goes straight into its string.
          std::string body;
          body.resize(static_cast<std::size_t>(*length));
          // Part of the body may have arrived with the header. For a length of 100 with 60 bytes
          // buffered, 60 are copied and 40 read from the stream; bytes beyond the body stay in the
          // buffer for the next request.
          const std::size_t have = std::min(buf.size(), body.size());
          std::memcpy(body.data(), buf.data().data(), have);
          buf.consume(have);
          if (have < body.size()) {
            auto [rec, rn] = co_await asio::async_read(stream, asio::buffer(body.data() + have, body.size() - have),
                                                       tuple_awaitable);
            if (rec) co_return;
          }
          parser.get().body() = std::move(body);
        } else {
          auto [bec, bn] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
          if (bec) co_return;
        }
      }
      auto& req = parser.get();
      const bool keep_alive = req.keep_alive();
      // Recorded before anything is decided, so requests that are answered with silence or a close
      // show up in the records as well.
      RecordedRequest rec = record(id, tls_listener, req);
      // Any prefix before /v1/events is accepted, and upgrades skip the step scripts: they have
      // their own in script_events. The connection does not return to plain HTTP afterwards.
      if (beast::websocket::is_upgrade(req) && rec.path().ends_with("/v1/events")) {
        co_await serve_events(id, stream, req, std::move(rec));
        co_return;
      }
      Decision d = decide(rec);
      if (d.kind == Step::Kind::Silence) {
        co_await until_closed(stream);
        co_return;
      }
      if (d.kind == Step::Kind::CloseAfterRequest) co_return;
      if (!co_await send(stream, d.reply, keep_alive)) co_return;
    }
  }

  Reply put_object(RecordedRequest& r, const std::string& hold, const std::string& object) {
    holds.put(hold, object, std::move(r.body));
    return Reply::empty(204);
  }

  Reply get_object(const RecordedRequest& r, const std::string& hold, const std::string& object) {
    auto bytes = holds.get(hold, object);
    if (!bytes) return Reply::error(404, api::ApiErrorCode::NotFound, "no such object");
    if (auto range_header = r.header("range")) {
      if (auto range = byte_range(*range_header, bytes->size())) {
        // Both ends are inclusive, hence the + 1: 2 to 5 of a 10-byte object gives 4 bytes and
        // "bytes 2-5/10". A partial answer copies its bytes, while the full one below shares the
        // stored buffer.
        Reply reply = Reply::bytes(206, bytes->substr(range->first, range->second - range->first + 1));
        reply.headers.emplace_back("content-range", "bytes " + std::to_string(range->first) + "-" +
                                                        std::to_string(range->second) + "/" +
                                                        std::to_string(bytes->size()));
        return reply;
      }
    }
    return Reply::bytes(200, std::move(bytes));
  }

  void add_hold_routes() {
    // The handlers capture a plain this because State itself stores them; a shared_ptr in them
    // would form a cycle. The connection coroutine that calls them holds State alive.
    const auto put = [this](RecordedRequest& r, const Params& p, std::string object) {
      return put_object(r, p.at("hold_id"), std::move(object));
    };
    const auto get = [this](const RecordedRequest& r, const Params& p, std::string object) {
      return get_object(r, p.at("hold_id"), std::move(object));
    };
    routes.push_back({"PUT", "/v1/holds/{hold_id}/header",
                      [put](RecordedRequest& r, const Params& p) { return put(r, p, "header"); },
                      RouteAuth::Session});
    routes.push_back({"GET", "/v1/holds/{hold_id}/header",
                      [get](RecordedRequest& r, const Params& p) { return get(r, p, "header"); },
                      RouteAuth::Session});
    // The index is used as text and not parsed, so "3" and "03" name different objects.
    routes.push_back({"PUT", "/v1/holds/{hold_id}/chunks/{index}",
                      [put](RecordedRequest& r, const Params& p) { return put(r, p, "chunks/" + p.at("index")); },
                      RouteAuth::Session});
    routes.push_back({"GET", "/v1/holds/{hold_id}/chunks/{index}",
                      [get](RecordedRequest& r, const Params& p) { return get(r, p, "chunks/" + p.at("index")); },
                      RouteAuth::Session});
  }

  // Called from the test's thread; returns once the listeners are closed.
  void stop_all() {
    std::vector<std::shared_ptr<tcp::acceptor>> as;
    std::vector<std::shared_ptr<Live>> all;
    {
      std::lock_guard lock(mu);
      as = std::move(acceptors);
      for (auto& [id, l] : live) all.push_back(l);
    }
    // The abort is posted to the connection's strand because the socket may be in use there;
    // closing it from the test's thread would race with the coroutine.
    for (auto& l : all) asio::post(l->strand, [l] { l->abort(); });
    std::promise<void> closed;
    // The lambda refers to locals of this function, which is sound because the wait below does not
    // return before it has run. That wait needs a worker thread that is still running the
    // io_context.
    asio::post(io, [&as, &closed] {
      for (auto& a : as) {
        boost::system::error_code ec;
        a->close(ec);
      }
      closed.set_value();
    });
    closed.get_future().wait();
  }
};

AccountServer::AccountServer(AccountServerOptions options)
    : io_(std::make_unique<Io>()), s_(std::make_shared<State>(io_->io)) {
  s_->options = std::move(options);
  s_->make_certificates();
  s_->add_hold_routes();
  // Without the work guard run() would return at once, since no listener exists yet and the
  // context has nothing to do.
  io_->work.emplace(io_->io.get_executor());
  // At least one thread is started, even when the options ask for 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s_->options.threads); ++i) {
    io_->threads.emplace_back([io = io_.get()] {
      pthread_setname_np(pthread_self(), "kivo-account");
      io->io.run();
    });
  }
  s_->https_port = s_->listen(true);
  s_->http_port = s_->listen(false);
}

// The order matters: stop_all needs the running threads, and after stop and join nothing executes
// any more. The live entries hold strand executors that refer to the io_context, so they are
// cleared before it is destroyed. Destroying it drops the suspended coroutines while State still
// exists. This must not run on a server thread, which would join itself.
AccountServer::~AccountServer() {
  s_->stop_all();
  io_->work.reset();
  io_->io.stop();
  for (auto& t : io_->threads) t.join();
  {
    std::lock_guard lock(s_->mu);
    s_->live.clear();
  }
  io_.reset();
}

std::string AccountServer::https_url() const { return s_->base(true); }
std::string AccountServer::http_url() const { return s_->base(false); }
std::uint16_t AccountServer::https_port() const { return s_->https_port; }
std::uint16_t AccountServer::http_port() const { return s_->http_port; }
// The reference stays valid as long as the server; the value does not change after construction.
const std::vector<std::uint8_t>& AccountServer::ca_der() const { return s_->ca_der; }
const std::string& AccountServer::ca_pem() const { return s_->ca_pem; }
HoldObjects& AccountServer::holds() { return s_->holds; }

void AccountServer::route(std::string method, std::string pattern, Handler handler, RouteAuth auth) {
  std::lock_guard lock(s_->mu);
  // Registering the same method and pattern again replaces the old handler, which also lets a test
  // override the built-in hold routes. The new entry goes to the end of the matching order.
  std::erase_if(s_->routes, [&](const State::Route& r) { return r.method == method && r.pattern == pattern; });
  s_->routes.push_back({std::move(method), std::move(pattern), std::move(handler), auth});
}

// Adds to the steps already waiting for that method and path instead of replacing them. The path
// is compared as plain text without a query, so a pattern with {name} would not match here.
void AccountServer::script(std::string method, std::string path, std::vector<Step> steps) {
  std::lock_guard lock(s_->mu);
  auto& q = s_->scripts[{std::move(method), std::move(path)}];
  for (auto& s : steps) q.push_back(std::move(s));
}

// Counts request steps of all paths that no request has used yet; scripted event streams are not
// included.
std::size_t AccountServer::scripted_left() const {
  std::lock_guard lock(s_->mu);
  std::size_t n = 0;
  for (const auto& [k, q] : s_->scripts) n += q.size();
  return n;
}

void AccountServer::clear_scripts() {
  std::lock_guard lock(s_->mu);
  s_->scripts.clear();
}

void AccountServer::set_authorizer(Authorizer a) {
  std::lock_guard lock(s_->mu);
  s_->authorizer = std::move(a);
}

void AccountServer::on_events(EventsHandler handler) {
  std::lock_guard lock(s_->mu);
  s_->events_handler = std::move(handler);
}

void AccountServer::script_events(std::vector<EventsStep> steps) {
  std::lock_guard lock(s_->mu);
  for (auto& st : steps) s_->events_script.push_back(std::move(st));
}

std::vector<std::shared_ptr<EventSocket>> AccountServer::event_sockets() const {
  std::lock_guard lock(s_->mu);
  return s_->event_sockets;
}

// The count includes streams that have ended. A socket is listed before its handler or scripted
// frames are processed, so a return from here does not mean that they have been.
bool AccountServer::wait_event_sockets(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->event_sockets.size() >= n; });
}

std::vector<RecordedRequest> AccountServer::requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

std::vector<RecordedRequest> AccountServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(s_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : s_->requests) {
    if (r.method == method && r.path() == path) out.push_back(r);
  }
  return out;
}

std::size_t AccountServer::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

// Compares with the number of requests since the server started, so after clear_records the
// earlier ones still count towards n.
bool AccountServer::wait_requests(std::size_t n) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, kWatchdog, [&] { return s_->request_seq >= n; });
}

std::vector<ConnectionInfo> AccountServer::connections() const {
  std::lock_guard lock(s_->mu);
  return s_->connections;
}

bool AccountServer::wait_closed(std::uint64_t connection, std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] {
    for (const auto& c : s_->connections) {
      if (c.id == connection) return c.closed_at.has_value();
    }
    // An id that is not in the list, such as one removed by clear_records, never counts as closed,
    // so the call waits out the limit and returns false.
    return false;
  });
}

void AccountServer::clear_records() {
  std::lock_guard lock(s_->mu);
  s_->requests.clear();
  // Open connections stay listed, because record and ended still look them up by id to update
  // their counts and closing time.
  std::erase_if(s_->connections, [](const ConnectionInfo& c) { return c.closed_at.has_value(); });
}

}  // namespace kivo::testing
