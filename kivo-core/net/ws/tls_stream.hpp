#pragma once
// TLS over TCP for Beast's WebSocket stream, with OpenSSL on the socket itself instead of
// Asio's buffer pair. A read takes what the socket holds (up to kReadBuffer bytes) in one
// call and decrypts record after record into the caller's buffer while any is buffered; a
// write encrypts a whole buffer sequence into full records (small pieces, like a frame
// header, share a record with what follows) and sends them in one call. Per byte that is
// two copies and most of the system calls fewer than Asio's stream.
//
// One read, one write and a teardown may be outstanding at a time, all on the stream's
// executor (a strand), as Beast asks. Errors follow Asio's TLS stream: asio::error::eof
// after the peer's close_notify, ssl::error::stream_truncated for a TCP close without
// it, the OpenSSL error otherwise. The socket is never written from a signal-raising
// call.

#include <openssl/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kivo::net::ws {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;
  using error_code = boost::system::error_code;

  // Bytes the socket is asked for at a time.
  static constexpr std::size_t kReadBuffer = 256 << 10;
  // Bytes one write takes from its buffers at most.
  static constexpr std::size_t kMaxWrite = 512 << 10;

  // A stream on a socket still to be connected (client), or on an accepted one. Throws
  // std::bad_alloc when OpenSSL cannot make the session.
  TlsStream(const executor_type& ex, SSL_CTX* ctx);
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  next_layer_type& next_layer() { return tcp_; }
  const next_layer_type& next_layer() const { return tcp_; }
  SSL* native_handle() const;

  // The server's name sent (SNI, not for an IP address) and its certificate's name or
  // address checked against `host` in the handshake. Client only, before it.
  bool set_host(const std::string& host, bool is_ip);
  // The handshake, bounded: past `timeout` it fails with asio::error::timed_out.
  boost::asio::awaitable<error_code> handshake(bool client, std::chrono::milliseconds timeout);

  // Bytes read off the socket so far, TLS framing included: the peer's sign of life.
  std::uint64_t bytes_in() const;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<MutableBuffers>{{this, buffers, 0, {}, 0}}, token, tcp_.socket());
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        WriteOp<ConstBuffers>{{this, buffers, 0, {}, 0}}, token, tcp_.socket());
  }

  // close_notify, the send side shut, what the peer still sends read off until it closes
  // (or Beast's close timeout closes the socket), then the socket closed.
  template <class Token>
  auto async_teardown(Token&& token) {
    begin_shutdown();
    return boost::asio::async_compose<Token, void(error_code)>(TeardownOp{this, false, 0, {}}, token,
                                                               tcp_.socket());
  }

 private:
  struct Core;

  enum class Want { None, Read, Write };
  struct Step {
    std::size_t n = 0;
    Want want = Want::None;
    error_code ec;
  };

  // Decrypts into `out` what is buffered, reading the socket while nothing is.
  Step read_step(std::span<std::uint8_t> out);
  // Encrypts into the outbox; `last` ends the sequence and writes what is staged.
  error_code stage(std::span<const std::uint8_t> data, bool last);
  // Sends the outbox; Want::Write while the socket is full.
  Step flush();
  void set_writing(bool w);
  // Reads off and drops what the peer still sends; eof once it has closed.
  Step drain();

  // The first entry always returns before the handler runs: a result found at once is
  // delivered through a post.
  template <class Self>
  void post_self(Self& self) {
    boost::asio::post(tcp_.get_executor(), std::move(self));
  }

  // Resumes `self` once the socket is ready for what the step wants.
  template <class Self>
  void wait_for(Want want, Self& self) {
    using tcp_socket = boost::asio::ip::tcp::socket;
    tcp_.socket().async_wait(want == Want::Read ? tcp_socket::wait_read : tcp_socket::wait_write, std::move(self));
  }

  // What a read and a write share: their buffers, and a result found on the first entry
  // posted (step 2) and given when the post runs.
  template <class Buffers>
  struct BufferOp {
    TlsStream* s;
    Buffers buffers;
    int step = 0;  // 0 first entry, 1 waiting on the socket, 2 result posted
    error_code result;
    std::size_t n = 0;

    template <class Self>
    void finish(Self& self, bool first, error_code ec, std::size_t got) {
      if (!first) return self.complete(ec, got);
      result = ec;
      n = got;
      step = 2;
      s->post_self(self);
    }
  };

  template <class Buffers>
  struct ReadOp : BufferOp<Buffers> {
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (this->step == 2) return self.complete(this->result, this->n);
      const bool first = this->step == 0;
      this->step = 1;
      if (ec) return this->finish(self, first, ec, 0);
      boost::asio::mutable_buffer b;
      for (auto it = boost::asio::buffer_sequence_begin(this->buffers);
           it != boost::asio::buffer_sequence_end(this->buffers); ++it) {
        if (boost::asio::mutable_buffer(*it).size() > 0) {
          b = *it;
          break;
        }
      }
      if (b.size() == 0) return this->finish(self, first, {}, 0);
      TlsStream* const stream = this->s;
      const Step st = stream->read_step({static_cast<std::uint8_t*>(b.data()), b.size()});
      if (st.want != Want::None) return stream->wait_for(st.want, self);
      this->finish(self, first, st.ec, st.n);
    }
  };

  template <class Buffers>
  struct WriteOp : BufferOp<Buffers> {
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (this->step == 2) return self.complete(this->result, this->n);
      // A failed wait may have outlived the stream: nothing of it is touched then.
      if (this->step == 1 && ec) return self.complete(ec, std::size_t{0});
      TlsStream* const stream = this->s;
      const bool first = this->step == 0;
      if (first) {
        this->step = 1;
        stream->set_writing(true);
        ec = encrypt();
      }
      if (!ec) {
        const Step st = stream->flush();
        if (st.want != Want::None) return stream->wait_for(st.want, self);
        ec = st.ec;
      }
      stream->set_writing(false);
      this->finish(self, first, ec, ec ? 0 : this->n);
    }

    error_code encrypt() {
      std::span<const std::uint8_t> pending;
      const auto end = boost::asio::buffer_sequence_end(this->buffers);
      for (auto it = boost::asio::buffer_sequence_begin(this->buffers); it != end && this->n < kMaxWrite; ++it) {
        const boost::asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        if (!pending.empty()) {
          if (auto ec = this->s->stage(pending, false)) return ec;
        }
        const std::size_t take = std::min(b.size(), kMaxWrite - this->n);
        pending = {static_cast<const std::uint8_t*>(b.data()), take};
        this->n += take;
      }
      return this->s->stage(pending, true);
    }
  };

  struct TeardownOp {
    TlsStream* s;
    bool sent = false;  // close_notify is out and the send side shut
    int step = 0;       // as a read's and a write's
    error_code result;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (step == 2) return self.complete(result);
      if (step == 1 && ec) return self.complete(ec);
      const bool first = step == 0;
      step = 1;
      while (!ec) {
        const Step st = sent ? s->drain() : s->flush();
        if (st.want != Want::None) return s->wait_for(st.want, self);
        ec = st.ec;
        if (ec || sent) break;
        s->tcp_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        sent = true;
      }
      error_code ignored;
      s->tcp_.socket().close(ignored);
      // The peer's FIN or a reset both end a teardown well.
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) ec = {};
      if (!first) return self.complete(ec);
      result = ec;
      step = 2;
      s->post_self(self);
    }
  };

  // Queues close_notify in the outbox (a teardown's first step).
  void begin_shutdown();

  next_layer_type tcp_;
  std::unique_ptr<Core> core_;
};

// Found by Beast's WebSocket close.
template <class Handler>
void async_teardown(boost::beast::role_type /*role*/, TlsStream& stream, Handler&& handler) {
  stream.async_teardown(std::forward<Handler>(handler));
}

}  // namespace kivo::net::ws
