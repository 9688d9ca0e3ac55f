#include "kivo-core/net/guest_http/listener.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "kivo-core/net/guest_http/message.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::net::guest_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A body of unknown length starts with this much room and doubles.
constexpr std::size_t kFirstBodyStep = 64 * 1024;
// The room of a connection's read buffer.
constexpr std::size_t kReadRoom = 64 * 1024;
constexpr std::uint8_t kMaxChunkLog2 = 24;

IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::os(ec.value());
  return IoError::make(IoKind::Other, ec.message());
}

// One served connection: what its request loop and its two watchers share. All three run
// on the connection task's strand, so the socket is never used from two threads.
struct Connection {
  tcp::socket& socket;
  GuestService& service;
  Activity& activity;
  Endpoint peer;
  Endpoint local;
  const ServerOptions& options;
  async::WatchReceiver<bool>& ending;  // keep-alive has ended

  // Closes the socket without another byte; whatever waits on it ends.
  void drop() {
    boost::system::error_code ec;
    socket.close(ec);
  }
};

// The connection's socket as one timed read sees it. Once stopped, the read waiting on it
// ends and every later one fails at once: a cancellation that comes between two of a
// composed read's socket reads would be lost, and the read would go on.
class StoppableStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit StoppableStream(tcp::socket& socket) : socket_(socket) {}

  executor_type get_executor() { return socket_.get_executor(); }

  void stop() {
    stopped_ = true;
    boost::system::error_code ec;
    socket_.cancel(ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (stopped_) {
            const auto aborted = make_error_code(asio::error::operation_aborted);
            asio::post(socket_.get_executor(), asio::append(std::move(handler), aborted, std::size_t{0}));
            return;
          }
          socket_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  tcp::socket& socket_;
  bool stopped_ = false;  // set and read on the connection's strand
};

// Stops the stream once the timing's clock reaches the deadline.
awaitable<void> stop_at(const ServerTiming& timing, Clock::time_point deadline, StoppableStream& stream) {
  auto sleep = timing.sleep_until(deadline);
  co_await std::move(sleep);
  stream.stop();
}

// a's value, or none when the timing's clock reaches the deadline first; a, a read from
// the stream, is then stopped.
template <class T>
awaitable<async::TimeoutResult<T>> until(const ServerTiming& timing, Clock::time_point deadline,
                                         StoppableStream& stream, awaitable<T> a) {
  auto stop = stop_at(timing, deadline, stream);
  auto r = co_await async::first_of(std::move(a), std::move(stop));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The limit counts from when the wait starts.
template <class T>
awaitable<async::TimeoutResult<T>> within(const ServerTiming& timing, std::chrono::milliseconds limit,
                                          StoppableStream& stream, awaitable<T> a) {
  co_return co_await until(timing, timing.mono_clock->now() + limit, stream, std::move(a));
}

enum class BodyEnd { Whole, TooLarge, Stalled };

struct Body {
  BodyEnd end = BodyEnd::Whole;
  std::vector<std::uint8_t> bytes;
};

struct Answered {
  Reply reply;
  bool body_taken = false;  // the request's body was read to its end
};

Reply too_large() { return Reply::json(413, kTooLargeBody); }
Reply ended() { return Reply::json(408, kEndedBody); }

bool expects_continue(const http::request_header<>& request) {
  if (request.version() < 11) return false;
  const auto expect = request.find(http::field::expect);
  return expect != request.end() && beast::iequals(expect->value(), "100-continue");
}

// Reads the body's bytes from `filled` until it is full, noting when each piece came and
// handing the reader (when there is one) the body so far after each.
awaitable<boost::system::error_code> read_into(tcp::socket& socket, std::span<std::uint8_t> body, std::size_t filled,
                                               std::atomic<Clock::rep>& last, const ServerTiming& timing,
                                               BodyReader* reader) {
  while (filled < body.size()) {
    auto piece = socket.async_read_some(asio::buffer(body.data() + filled, body.size() - filled), kTuple);
    const auto [ec, n] = co_await std::move(piece);
    if (ec) co_return ec;
    filled += n;
    last.store(timing.mono_clock->now().time_since_epoch().count());
    if (reader) reader->arrived(body.first(filled));
  }
  co_return boost::system::error_code{};
}

// Returns once `wait` has passed since the last piece: one timer for the whole body, not
// one for each piece.
awaitable<void> piece_gap(const std::atomic<Clock::rep>& last, const ServerTiming& timing) {
  for (;;) {
    const auto deadline = Clock::time_point(Clock::duration(last.load())) + timing.body_piece_wait;
    if (timing.mono_clock->now() >= deadline) co_return;
    co_await timing.sleep_until(deadline);
  }
}

// The body piece by piece into one buffer, each piece within the body wait. A declared
// length is within the limit here and sizes the buffer; a body of unknown length grows up
// to one byte past the limit, which says it is too large.
//
// Each wait runs from when the piece before came (the head's end for the first), not
// from when the server gets round to waiting, and a piece that comes only once its wait
// is over is late: the clock may pass a deadline between two reads.
awaitable<Body> read_body(Connection& c, beast::flat_buffer& buffer, Parser& parser, std::size_t limit,
                          Clock::time_point head_at, BodyReader* reader) {
  Body out;
  if (const auto declared = parser.content_length()) out.bytes.resize(static_cast<std::size_t>(*declared));
  if (!parser.is_done() && expects_continue(parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto send = asio::async_write(c.socket, asio::buffer(kContinue), kTuple);
    // Awaited into a named value: GCC 12 miscompiles a co_return in the branch of an if
    // whose condition is a co_await.
    const auto sent = co_await std::move(send);
    if (std::get<0>(sent)) {
      out.end = BodyEnd::Stalled;
      co_return out;
    }
  }
  const ServerTiming& timing = c.options.timing;
  std::size_t filled = 0;
  if (parser.content_length() && !parser.chunked()) {
    // A declared length: what came with the head is in the read buffer, the rest is read
    // from the socket straight into the body, as much as is there at each read.
    filled = asio::buffer_copy(asio::buffer(out.bytes), buffer.data());
    buffer.consume(filled);
    if (reader && filled > 0) reader->arrived(std::span(out.bytes).first(filled));
    std::atomic<Clock::rep> last{head_at.time_since_epoch().count()};
    auto reading = read_into(c.socket, out.bytes, filled, last, timing, reader);
    auto gap = piece_gap(last, timing);
    const auto read = co_await async::first_of(std::move(reading), std::move(gap));
    if (read.index() != 0 || std::get<0>(read)) out.end = BodyEnd::Stalled;
    co_return out;
  }
  Clock::time_point last_piece = head_at;
  while (!parser.is_done()) {
    if (filled == out.bytes.size()) {
      if (filled > limit) {
        out.end = BodyEnd::TooLarge;
        co_return out;
      }
      out.bytes.resize(std::min(limit + 1, std::max(filled * 2, kFirstBodyStep)));
    }
    auto& room = parser.get().body();
    room.data = out.bytes.data() + filled;
    room.size = out.bytes.size() - filled;
    StoppableStream stream(c.socket);
    auto piece = http::async_read_some(stream, buffer, parser, kTuple);
    const auto deadline = last_piece + timing.body_piece_wait;
    auto got = co_await until(timing, deadline, stream, std::move(piece));
    last_piece = timing.mono_clock->now();
    if (!got || last_piece >= deadline) {
      out.end = BodyEnd::Stalled;
      co_return out;
    }
    const std::size_t before = filled;
    filled = out.bytes.size() - room.size;
    if (reader && filled > before) reader->arrived(std::span(out.bytes).first(filled));
    const auto ec = std::get<0>(*got);
    if (ec && ec != http::error::need_buffer) {
      out.end = BodyEnd::Stalled;
      co_return out;
    }
    if (filled > limit) {
      out.end = BodyEnd::TooLarge;
      co_return out;
    }
  }
  out.bytes.resize(filled);
  co_return out;
}

// One request whose head has been read: admission before any body byte, the declared
// length against the limit, the body, then the service's answer. A refusal is sent in
// place of whatever else the request would have been answered.
awaitable<Answered> answer(Connection& c, beast::flat_buffer& buffer, Parser& parser, Clock::time_point head_at) {
  c.activity.begin();
  RequestHead head = request_head(parser.get(), c.peer, c.local);
  std::optional<Reply> refusal = c.service.admit(head);
  const std::size_t limit = body_limit(head.method, c.options.chunk_log2);

  Answered out;
  const auto declared = parser.content_length();
  if (declared && *declared > limit) {
    out.reply = refusal ? std::move(*refusal) : too_large();
  } else {
    // A refused request's body is only read and dropped.
    std::unique_ptr<BodyReader> reader = refusal ? nullptr : c.service.reader(head);
    Body body = co_await read_body(c, buffer, parser, limit, head_at, reader.get());
    if (body.end == BodyEnd::TooLarge) {
      out.reply = refusal ? std::move(*refusal) : too_large();
    } else if (body.end == BodyEnd::Stalled) {
      out.reply = refusal ? std::move(*refusal) : ended();
    } else {
      out.body_taken = true;
      if (refusal) {
        out.reply = std::move(*refusal);
      } else {
        auto handled = c.service.handle(std::move(head), std::move(body.bytes), std::move(reader));
        out.reply = co_await std::move(handled);
      }
    }
  }
  c.activity.end();
  co_return out;
}

// After an answer sent before the request's body was taken the client may still be
// sending it: the sending side is shut and what still comes is read and dropped (at most
// for the header wait), so that the close does not reset the connection before the client
// has read the answer.
awaitable<void> linger(Connection& c) {
  boost::system::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> scratch(16 * 1024);
  const auto deadline = c.options.timing.mono_clock->now() + c.options.timing.header_wait;
  for (;;) {
    StoppableStream stream(c.socket);
    auto read = stream.async_read_some(asio::buffer(scratch), kTuple);
    auto got = co_await until(c.options.timing, deadline, stream, std::move(read));
    if (!got || std::get<0>(*got)) co_return;
  }
}

awaitable<boost::system::error_code> write_answer(Connection& c, Answer& response, bool head_only) {
  if (head_only) {
    http::response_serializer<http::buffer_body> serializer(response);
    auto sent = http::async_write_header(c.socket, serializer, kTuple);
    auto [ec, n] = co_await std::move(sent);
    co_return ec;
  }
  auto sent = http::async_write(c.socket, response, kTuple);
  auto [ec, n] = co_await std::move(sent);
  co_return ec;
}

awaitable<void> until_set(async::WatchReceiver<bool>& flag) {
  co_await flag.wait_for([](bool v) { return v; });
}

awaitable<void> until_closed(async::WatchReceiver<bool> closed) { co_await until_set(closed); }

// The requests of one connection, one after another, with keep-alive.
awaitable<void> serve_requests(Connection& c) {
  beast::flat_buffer buffer;
  // Each read takes at most what the buffer has room for: room for large pieces.
  buffer.reserve(kReadRoom);
  for (bool first = true;; first = false) {
    // A later request's head is timed from its first byte; until then only the idle
    // rule applies, and once keep-alive has ended the connection closes.
    if (!first && buffer.size() == 0) {
      auto wait = c.socket.async_wait(tcp::socket::wait_read, kTuple);
      auto ending = until_set(c.ending);
      const auto readable = co_await async::first_of(std::move(wait), std::move(ending));
      if (readable.index() != 0 || std::get<0>(std::get<0>(readable))) co_return;
    }
    Parser parser;
    parser.body_limit(boost::none);  // bodies are limited per method, below
    StoppableStream stream(c.socket);
    auto read = http::async_read_header(stream, buffer, parser, kTuple);
    auto got = co_await within(c.options.timing, c.options.timing.header_wait, stream, std::move(read));
    if (!got || std::get<0>(*got)) co_return;
    const auto head_at = c.options.timing.mono_clock->now();

    const bool head_only = parser.get().method() == http::verb::head;
    const unsigned version = parser.get().version();
    const bool wants_more = parser.get().keep_alive();
    Answered answered = co_await answer(c, buffer, parser, head_at);

    Answer response = build_response(answered.reply);
    response.version(version);
    const bool keep = answered.body_taken && wants_more && !c.ending.borrow();
    response.keep_alive(keep);
    const auto written = co_await write_answer(c, response, head_only);
    if (written) co_return;
    if (!keep) {
      if (!answered.body_taken) co_await linger(c);
      co_return;
    }
  }
}

awaitable<void> until_idle(const Activity& activity, const ServerTiming& timing) {
  auto tick = timing.mono_clock->now();
  for (;;) {
    if (activity.idle(timing.idle_after)) co_return;
    tick += timing.idle_tick;
    co_await timing.sleep_until(tick);
  }
}

// The connection ends with the first of: its requests ending (the client closed it, an
// error, a head not in time), the listener closing, the connection going idle.
awaitable<void> watch_and_drop(Connection& c, awaitable<void> stop) {
  co_await std::move(stop);
  c.drop();
}

awaitable<void> serve_connection(tcp::socket socket, Endpoint peer, Endpoint local,
                                 std::shared_ptr<GuestService> service, async::WatchReceiver<bool> closed,
                                 async::WatchReceiver<bool> ending, ServerOptions options) {
  Activity activity(options.timing.mono_clock);
  Connection c{socket, *service, activity, peer, local, options, ending};
  auto requests = serve_requests(c);
  auto stopped = watch_and_drop(c, until_closed(std::move(closed)));
  auto idle = watch_and_drop(c, until_idle(activity, options.timing));
  co_await async::first_of(std::move(requests), std::move(stopped), std::move(idle));
  c.drop();
}

// A counted connection: its count is undone when the task ends, however it ends.
awaitable<void> serve_counted(tcp::socket socket, Endpoint peer, Endpoint local, std::shared_ptr<GuestService> service,
                              async::WatchReceiver<bool> closed, async::WatchReceiver<bool> ending,
                              ServerOptions options, [[maybe_unused]] Conns::Guard guard) {
  co_await serve_connection(std::move(socket), peer, local, std::move(service), std::move(closed), std::move(ending),
                            options);
}

awaitable<void> accept_loop(tcp::acceptor acceptor, Endpoint local, std::shared_ptr<GuestService> service,
                            async::WatchReceiver<bool> closed, async::WatchReceiver<bool> ending,
                            ServerOptions options) {
  auto conns = Conns::create();
  const auto executor = acceptor.get_executor();
  for (;;) {
    auto accept = acceptor.async_accept(kTuple);
    auto stop = until_closed(closed);
    auto got = co_await async::first_of(std::move(accept), std::move(stop));
    if (got.index() == 1) co_return;  // the listening socket closes with this frame
    auto [ec, socket] = std::move(std::get<0>(got));
    if (ec) {
      co_await options.timing.sleep_until(options.timing.mono_clock->now() + options.timing.accept_pause);
      continue;
    }
    boost::system::error_code peer_ec;
    const Endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    // Over a cap the stream is dropped here: closed without a byte read or written.
    auto guard = conns->count(peer.address());
    if (!guard) continue;
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto served = serve_counted(std::move(socket), peer, local, service, closed, ending, options, std::move(*guard));
    async::spawn(executor, std::move(served));
  }
}

}  // namespace

std::size_t body_limit(std::string_view method, std::uint8_t chunk_log2) {
  if (method == "PUT") return (std::size_t{1} << std::min(chunk_log2, kMaxChunkLog2)) + kSealedChunkExtra;
  return kBodyLimit;
}

// ---- Conns ----

Conns::Guard::~Guard() {
  if (conns_) conns_->release(ip_);
}

std::optional<Conns::Guard> Conns::count(const boost::asio::ip::address& ip) {
  std::lock_guard lk(mutex_);
  const auto it = per_ip_.find(ip);
  if (total_ >= kMaxConnections || (it != per_ip_.end() && it->second >= kMaxPerAddress)) return std::nullopt;
  ++total_;
  ++per_ip_[ip];
  return Guard(shared_from_this(), ip);
}

void Conns::release(const boost::asio::ip::address& ip) {
  std::lock_guard lk(mutex_);
  if (total_ > 0) --total_;
  const auto it = per_ip_.find(ip);
  if (it == per_ip_.end()) return;
  const std::size_t before = it->second;
  if (before > 0) --it->second;
  if (before < 2) per_ip_.erase(it);
}

std::size_t Conns::total() const {
  std::lock_guard lk(mutex_);
  return total_;
}

std::size_t Conns::of(const boost::asio::ip::address& ip) const {
  std::lock_guard lk(mutex_);
  const auto it = per_ip_.find(ip);
  return it == per_ip_.end() ? 0 : it->second;
}

// ---- Activity ----

void Activity::begin() {
  in_flight_.fetch_add(1);
  touch();
}

void Activity::end() {
  in_flight_.fetch_sub(1);
  touch();
}

void Activity::touch() { last_ms_.store(elapsed_ms()); }

std::uint64_t Activity::elapsed_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool Activity::idle(std::chrono::milliseconds after) const {
  if (in_flight_.load() != 0) return false;
  const std::uint64_t now = elapsed_ms();
  const std::uint64_t last = last_ms_.load();
  const std::uint64_t since = now > last ? now - last : 0;
  return since > static_cast<std::uint64_t>(after.count());
}

// ---- GuestListener ----

IoResult<GuestListener> GuestListener::bind(boost::asio::any_io_executor executor, boost::asio::ip::address_v4 ip,
                                            std::shared_ptr<GuestService> service, ServerOptions options) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint at(ip, 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  Endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));

  auto closed = std::make_unique<async::Watch<bool>>(false);
  auto ending = std::make_unique<async::Watch<bool>>(false);
  auto loop = accept_loop(std::move(acceptor), local, std::move(service), closed->subscribe(), ending->subscribe(),
                          options);
  async::spawn(executor, std::move(loop));
  return GuestListener(local, std::move(closed), std::move(ending));
}

void GuestListener::close() {
  if (closed_) closed_->set(true);
}

void GuestListener::end_keep_alive() {
  if (ending_) ending_->set(true);
}

}  // namespace kivo::net::guest_http
