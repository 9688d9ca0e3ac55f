#include "kivo-core/net/ws/tls_stream.hpp"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <new>

namespace kivo::net::ws {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Plain bytes of a full TLS record.
constexpr std::size_t kRecord = 16384;
// A piece shorter than this waits in the scratch record for what follows it.
constexpr std::size_t kSmall = 1024;

}  // namespace

struct TlsStream::Core {
  SSL* ssl = nullptr;
  int fd = -1;
  std::vector<std::uint8_t> outbox;  // records not yet sent, from `sent` on
  std::size_t sent = 0;
  std::vector<std::uint8_t> scratch;  // plain bytes waiting to fill a record
  std::uint64_t in = 0;
  int last_errno = 0;
  bool eof = false;
  bool writing = false;

  ~Core() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  static int read(BIO* b, char* buf, std::size_t len, std::size_t* got) {
    auto* c = static_cast<Core*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *got = 0;
    for (;;) {
      const ssize_t r = ::recv(c->fd, buf, len, MSG_DONTWAIT);
      if (r > 0) {
        *got = static_cast<std::size_t>(r);
        c->in += static_cast<std::uint64_t>(r);
        return 1;
      }
      if (r == 0) {
        c->eof = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(b);
      } else {
        c->last_errno = errno;
      }
      return 0;
    }
  }

  // Records go to the outbox; the stream sends them once the write is encrypted.
  static int write(BIO* b, const char* data, std::size_t len, std::size_t* put) {
    auto* c = static_cast<Core*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    c->outbox.insert(c->outbox.end(), data, data + len);
    *put = len;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return static_cast<Core*>(BIO_get_data(b))->eof ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivo tls socket");
      if (bm == nullptr) return bm;
      BIO_meth_set_read_ex(bm, &Core::read);
      BIO_meth_set_write_ex(bm, &Core::write);
      BIO_meth_set_ctrl(bm, &Core::ctrl);
      BIO_meth_set_create(bm, &Core::create);
      return bm;
    }();
    return m;
  }

  // The error of a failed SSL call, as Asio's TLS stream reports it.
  error_code error_of(int ssl_error) {
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (last_errno != 0) return {last_errno, boost::system::system_category()};
    if (eof && (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      return asio::ssl::error::stream_truncated;
    }
    if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
    return asio::error::fault;
  }
};

TlsStream::TlsStream(const executor_type& ex, SSL_CTX* ctx) : tcp_(ex), core_(std::make_unique<Core>()) {
  const BIO_METHOD* m = Core::method();
  core_->ssl = m != nullptr ? SSL_new(ctx) : nullptr;
  BIO* bio = core_->ssl != nullptr ? BIO_new(m) : nullptr;
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, core_.get());
  SSL_set_bio(core_->ssl, bio, bio);
  // Whole socket reads: records beyond the one asked for wait in the read buffer.
  SSL_set_read_ahead(core_->ssl, 1);
  SSL_set_default_read_buffer_len(core_->ssl, kReadBuffer);
  SSL_set_options(core_->ssl, SSL_OP_NO_RENEGOTIATION);
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx) : TlsStream(socket.get_executor(), ctx) {
  tcp_.socket() = std::move(socket);
}

TlsStream::~TlsStream() = default;

TlsStream::TlsStream(TlsStream&& o) noexcept : tcp_(std::move(o.tcp_)), core_(std::move(o.core_)) {}

SSL* TlsStream::native_handle() const { return core_->ssl; }

std::uint64_t TlsStream::bytes_in() const { return core_->in; }

bool TlsStream::set_host(const std::string& host, bool is_ip) {
  SSL* s = core_->ssl;
  if (is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
  SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(s, host.c_str()) == 1 && SSL_set1_host(s, host.c_str()) == 1;
}

asio::awaitable<error_code> TlsStream::handshake(bool client, std::chrono::milliseconds timeout) {
  constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
  auto& sock = tcp_.socket();
  error_code ec;
  sock.non_blocking(true, ec);
  if (ec) co_return ec;
  core_->fd = sock.native_handle();
  if (client) {
    SSL_set_connect_state(core_->ssl);
  } else {
    SSL_set_accept_state(core_->ssl);
  }
  // Each wait races the deadline; nothing outside this frame refers to the socket, so
  // the stream may go away while a wait is pending (the wait then ends aborted).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer guard(tcp_.get_executor());
  const auto wait = [&](asio::ip::tcp::socket::wait_type w) -> asio::awaitable<error_code> {
    guard.expires_at(deadline);
    auto r = co_await (sock.async_wait(w, as_result) || guard.async_wait(as_result));
    if (r.index() == 1) co_return error_code(asio::error::timed_out);
    co_return std::get<0>(std::get<0>(r));
  };

  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(core_->ssl);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(core_->ssl, r);
    // What the handshake wrote goes out before anything is awaited.
    for (Step f = flush(); f.want == Want::Write; f = flush()) {
      if (auto we = co_await wait(asio::ip::tcp::socket::wait_write)) co_return we;
    }
    if (r == 1) co_return error_code{};
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return core_->error_of(e);
    const auto w = e == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
    if (auto re = co_await wait(w)) co_return re;
  }
}

TlsStream::Step TlsStream::read_step(std::span<std::uint8_t> out) {
  Core& c = *core_;
  Step st;
  while (st.n < out.size()) {
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(c.ssl, out.data() + st.n, out.size() - st.n, &got) == 1) {
      st.n += got;
      // More without a system call only while records wait in the read buffer.
      if (SSL_has_pending(c.ssl) == 0) break;
      continue;
    }
    const int e = SSL_get_error(c.ssl, 0);
    // What was read is given now; a failure shows again on the next read.
    if (st.n > 0) break;
    if (e == SSL_ERROR_WANT_READ) st.want = Want::Read;
    else if (e == SSL_ERROR_WANT_WRITE) st.want = Want::Write;
    else st.ec = c.error_of(e);
    break;
  }
  // A record reading made (an alert, a key update's answer) leaves with the next write,
  // or now when none is under way.
  if (!c.writing && c.sent < c.outbox.size()) (void)flush();
  return st;
}

error_code TlsStream::stage(std::span<const std::uint8_t> data, bool last) {
  Core& c = *core_;
  const auto put = [&](std::span<const std::uint8_t> plain) -> error_code {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(c.ssl, plain.data(), plain.size(), &written) == 1) return {};
    return c.error_of(SSL_get_error(c.ssl, 0));
  };
  const auto put_scratch = [&]() -> error_code {
    auto ec = put(c.scratch);
    c.scratch.clear();
    return ec;
  };
  while (!data.empty()) {
    if (c.scratch.empty() && data.size() >= kSmall) {
      if (auto ec = put(data)) return ec;
      break;
    }
    const std::size_t take = std::min(data.size(), kRecord - c.scratch.size());
    c.scratch.insert(c.scratch.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (c.scratch.size() == kRecord) {
      if (auto ec = put_scratch()) return ec;
    }
  }
  if (last && !c.scratch.empty()) return put_scratch();
  return {};
}

TlsStream::Step TlsStream::flush() {
  Core& c = *core_;
  Step st;
  while (c.sent < c.outbox.size()) {
    const ssize_t r = ::send(c.fd, c.outbox.data() + c.sent, c.outbox.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      c.sent += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      st.want = Want::Write;
    } else {
      st.ec = error_code(errno, boost::system::system_category());
    }
    return st;
  }
  c.outbox.clear();
  c.sent = 0;
  return st;
}

TlsStream::Step TlsStream::drain() {
  Step st;
  std::uint8_t sink[4096];
  for (;;) {
    const ssize_t r = ::recv(core_->fd, sink, sizeof(sink), MSG_DONTWAIT);
    if (r > 0) continue;
    if (r == 0) {
      st.ec = asio::error::eof;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      st.want = Want::Read;
    } else {
      st.ec = error_code(errno, boost::system::system_category());
    }
    return st;
  }
}

void TlsStream::set_writing(bool w) { core_->writing = w; }

void TlsStream::begin_shutdown() {
  // Only a session that completed its handshake has a close_notify to send.
  if (core_->fd < 0 || SSL_is_init_finished(core_->ssl) != 1) return;
  ERR_clear_error();
  (void)SSL_shutdown(core_->ssl);
  ERR_clear_error();
}

}  // namespace kivo::net::ws
