// The raw bytes of held objects: one upload per object through the retry policy, and
// downloads that hand the body on piece by piece as it arrives.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <cstring>
#include <mutex>

#include "kivo-core/link/client.hpp"
#include "kivo-core/link/client_state.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"

namespace kivo::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

// The most one piece of a download holds.
constexpr std::size_t kPiece = 256u << 10;

using Parser = http::response_parser<http::buffer_body>;

// Ends a download's read that is still waiting at its deadline, by closing the
// connection. One timer serves the whole download and is moved on lazily: a piece that
// arrives in time costs a lock and no timer operation. Its handler runs on the reading
// task's strand; the lock covers the download going away from elsewhere.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(asio::any_io_executor ex) : executor_(ex), timer_(std::move(ex)) {}

  const asio::any_io_executor& executor() const { return executor_; }

  // A read of `conn` starts that must end by `deadline`.
  void start(Connection* conn, async::Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    conn_ = conn;
    deadline_ = deadline;
    reading_ = true;
    fired_ = false;
    if (!waiting_ || deadline_ < armed_at_) arm_locked(deadline_);
  }
  // The read ended; whether the deadline ended it.
  bool stop() {
    std::lock_guard lock(mu_);
    reading_ = false;
    return fired_;
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // The download goes: the connection is no longer the watchdog's to close.
  void forget() {
    std::lock_guard lock(mu_);
    conn_ = nullptr;
    reading_ = false;
    timer_.cancel();
  }

 private:
  void arm_locked(async::Clock::time_point at) {
    waiting_ = true;
    armed_at_ = at;
    const std::uint64_t gen = ++gen_;  // a wait it replaces ends aborted and stale
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code&) { self->on_timer(gen); });
  }
  void on_timer(std::uint64_t gen) {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    waiting_ = false;
    if (!reading_ || conn_ == nullptr) return;
    if (async::Clock::now() < deadline_) {
      arm_locked(deadline_);
      return;
    }
    fired_ = true;
    boost::system::error_code ignored;
    conn_->tcp().close(ignored);  // the waiting read ends with operation_aborted
  }

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  asio::steady_timer timer_;
  Connection* conn_ = nullptr;
  async::Clock::time_point deadline_;
  async::Clock::time_point armed_at_;
  std::uint64_t gen_ = 0;
  bool waiting_ = false;
  bool reading_ = false;
  bool fired_ = false;
};

// A read that ended aborted: the watchdog's doing is a failure of the read; anything
// else is the caller's cancellation and goes on as one.
bool aborted_by(const Watchdog* w, const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) return false;
  if (w != nullptr && w->fired()) return true;
  throw boost::system::system_error(ec);
}

bool on_a_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

template <class Stream>
awaitable<boost::system::error_code> read_some(Stream& stream, beast::flat_buffer& buf, Parser& parser,
                                               const Watchdog* w) {
  auto [ec, n] = co_await http::async_read_some(stream, buf, parser, tuple_awaitable);
  aborted_by(w, ec);
  co_return ec;
}

awaitable<boost::system::error_code> read_some(Connection& c, Parser& parser, const Watchdog* w) {
  if (c.is_tls()) co_return co_await read_some(c.tls(), c.buffer(), parser, w);
  co_return co_await read_some(c.tcp(), c.buffer(), parser, w);
}

// More body bytes into `piece`: at least one unless the body ends, and more only while
// more can be read without waiting. The count, or the failure's text.
awaitable<std::expected<std::size_t, std::string>> read_piece(Connection& c, Parser& parser, std::span<std::uint8_t> piece,
                                                              const Watchdog* w = nullptr) {
  std::size_t filled = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data() + filled;
    body.size = piece.size() - filled;
    body.more = true;
    auto ec = co_await read_some(c, parser, w);
    if (ec == http::error::need_buffer) ec = {};
    filled = piece.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) co_return std::unexpected(detail::describe(ec, detail::Phase::Body));
    if (filled == piece.size()) break;
    if (filled > 0 && !c.data_ready()) break;
  }
  co_return filled;
}

template <class Stream>
awaitable<std::pair<boost::system::error_code, std::size_t>> read_raw(Stream& stream, std::span<std::uint8_t> into,
                                                                      const Watchdog* w) {
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data(), into.size()), tuple_awaitable);
  aborted_by(w, ec);
  co_return std::make_pair(ec, n);
}

// More of a body of declared length straight from the connection into `piece` (the
// parser is done with the head; bytes read along with it come first). As read_piece.
awaitable<std::expected<std::size_t, std::string>> read_piece_direct(Connection& c, std::uint64_t& remaining,
                                                                     std::span<std::uint8_t> piece, const Watchdog* w) {
  std::size_t filled = 0;
  auto& buffered = c.buffer();
  if (buffered.size() > 0 && remaining > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buffered.size(), piece.size(), remaining}));
    std::memcpy(piece.data(), buffered.data().data(), n);
    buffered.consume(n);
    filled += n;
    remaining -= n;
  }
  while (remaining > 0 && filled < piece.size()) {
    if (filled > 0 && !c.data_ready()) break;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - filled, remaining));
    const auto into = piece.subspan(filled, want);
    std::pair<boost::system::error_code, std::size_t> got;
    if (c.is_tls()) {
      got = co_await read_raw(c.tls(), into, w);
    } else {
      got = co_await read_raw(c.tcp(), into, w);
    }
    const auto [ec, n] = got;
    filled += n;
    remaining -= n;
    if (ec) co_return std::unexpected(detail::describe(ec, detail::Phase::Body));
  }
  co_return filled;
}

// The rest of an error answer's body, at most kMaxBodyBytes of it.
awaitable<std::expected<Bytes, std::string>> read_rest(Connection& c, Parser& parser) {
  Bytes all;
  Bytes piece(64u << 10);
  while (!parser.is_done()) {
    auto n = co_await read_piece(c, parser, piece);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (all.size() + *n > kMaxBodyBytes) co_return std::unexpected(std::string("the answer body is larger than 8 MiB"));
    all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return all;
}

Duration plus_seconds(Duration base, std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Duration::max() - base).count();
  if (secs >= static_cast<std::uint64_t>(room)) return Duration::max();
  return base + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

struct HoldDownload::Body {
  std::shared_ptr<const ServerClient::State> state;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Parser> parser;
  std::string origin_key;
  Duration stall{};
  async::Clock::time_point deadline;  // of the whole download
  std::uint16_t status = 0;
  std::optional<std::uint64_t> declared;
  bool ended = false;
  // A body of declared length is read straight from the connection: what is left of it.
  std::optional<std::uint64_t> remaining;
  Bytes piece;  // the one piece chunk() hands out
  std::shared_ptr<Watchdog> watchdog;  // of the task that reads, when it runs on a strand

  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() {
    if (watchdog) watchdog->forget();
  }
};

HoldDownload::HoldDownload() = default;
HoldDownload::HoldDownload(std::unique_ptr<Body> b) : b_(std::move(b)) {}
HoldDownload::HoldDownload(HoldDownload&&) noexcept = default;
HoldDownload& HoldDownload::operator=(HoldDownload&&) noexcept = default;
HoldDownload::~HoldDownload() = default;

std::uint16_t HoldDownload::status() const { return b_ ? b_->status : 0; }
std::optional<std::uint64_t> HoldDownload::declared_length() const { return b_ ? b_->declared : std::nullopt; }

awaitable<ApiResult<std::optional<std::size_t>>> HoldDownload::read_next(std::span<std::uint8_t> into) {
  using Out = ApiResult<std::optional<std::size_t>>;
  if (!b_ || b_->ended) co_return Out(std::nullopt);
  Body& b = *b_;
  if (b.remaining ? *b.remaining == 0 : b.parser->is_done()) {
    b.ended = true;
    detail::release(*b.state, b.origin_key, std::move(b.conn), b.parser->keep_alive());
    co_return Out(std::nullopt);
  }
  const auto stall_at = detail::deadline_after(b.stall);
  const bool whole_first = b.deadline < stall_at;
  const auto until = whole_first ? b.deadline : stall_at;
  std::optional<std::expected<std::size_t, std::string>> piece;
  const auto ex = co_await asio::this_coro::executor;
  if (on_a_strand(ex)) {
    // The reading task's strand serves the watchdog.
    if (!b.watchdog || b.watchdog->executor() != ex) {
      if (b.watchdog) b.watchdog->forget();
      b.watchdog = std::make_shared<Watchdog>(ex);
    }
    b.watchdog->start(b.conn.get(), until);
    const Watchdog* w = b.watchdog.get();
    if (b.remaining) {
      piece = co_await read_piece_direct(*b.conn, *b.remaining, into, w);
    } else {
      piece = co_await read_piece(*b.conn, *b.parser, into, w);
    }
    if (b.watchdog->stop()) piece.reset();
  } else {
    auto op = b.remaining ? read_piece_direct(*b.conn, *b.remaining, into, nullptr) : read_piece(*b.conn, *b.parser, into);
    piece = co_await detail::before(until, std::move(op));
  }
  if (!piece || !*piece) {
    b.ended = true;
    b.conn.reset();
    if (!piece) co_return std::unexpected(ApiCallError::unreachable(whole_first ? "the request timed out" : "the download stalled"));
    co_return std::unexpected(ApiCallError::unreachable(std::move(piece->error())));
  }
  const std::size_t n = piece->value();
  if (n == 0 || (b.remaining ? *b.remaining == 0 : b.parser->is_done())) {
    // The body ended: the connection goes back to the pool now, so that a caller that
    // stops at the last byte it asked for does not cost the next request a handshake.
    b.ended = true;
    if (b.watchdog) b.watchdog->forget();
    detail::release(*b.state, b.origin_key, std::move(b.conn), b.parser->keep_alive());
    if (n == 0) co_return Out(std::nullopt);
  }
  co_return Out(n);
}

awaitable<ApiResult<std::optional<std::span<const std::uint8_t>>>> HoldDownload::chunk() {
  using Out = ApiResult<std::optional<std::span<const std::uint8_t>>>;
  if (!b_) co_return Out(std::nullopt);
  if (b_->piece.size() != kPiece) b_->piece.resize(kPiece);
  auto n = co_await read_next(b_->piece);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (!*n) co_return Out(std::nullopt);
  co_return Out(std::span<const std::uint8_t>(b_->piece.data(), **n));
}

awaitable<ApiResult<std::size_t>> HoldDownload::read_into(std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  auto n = co_await read_next(into);
  if (!n) co_return std::unexpected(std::move(n.error()));
  co_return n->value_or(0);
}

awaitable<ApiResult<void>> ServerClient::put_hold_object(SessionToken token, HoldId hold, HoldObject object,
                                                         SharedBytes body) const {
  std::string path = hold_object_path(hold, object);
  const Duration timeout = object_timeout(body ? body->size() : 0);
  RequestBuilder build = [client = *this, path = std::move(path), token, body, timeout] {
    Request r = client.request(api::Method::Put, path, token);
    r.with_body(body, "application/octet-stream");
    r.with_timeout(timeout);
    return r;
  };
  auto done = co_await with_retry(true, std::move(build));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return ApiResult<void>{};
}

awaitable<ApiResult<HoldDownload>> ServerClient::open_hold_object(SessionToken token, HoldId hold, HoldObject object,
                                                                  std::optional<ByteRange> range,
                                                                  std::optional<std::uint64_t> expected_len) const {
  const std::shared_ptr<const State> s = s_;
  Request req = request(api::Method::Get, hold_object_path(hold, object), token);
  if (range) req.with_header("range", range->header_value());
  req.with_timeout(plus_seconds(s->options.request_timeout, expected_len ? (*expected_len >> 13) : 1024));
  auto origin = detail::request_origin(*s, req);
  if (!origin) co_return std::unexpected(ApiCallError::unreachable(std::move(origin.error())));

  detail::Phase phase = detail::Phase::Connecting;
  const auto deadline = detail::deadline_after(*req.timeout());
  auto op = detail::exchange_head<http::buffer_body>(*s, req, *origin, true, phase);
  auto head = co_await detail::before(deadline, std::move(op));
  if (!head) co_return std::unexpected(ApiCallError::unreachable("the request timed out"));
  if (!*head) co_return std::unexpected(ApiCallError::unreachable(std::move(head->error().text)));
  auto ex = std::move(**head);

  const auto status = static_cast<std::uint16_t>(ex.parser->get().result_int());
  if (status >= 200 && status <= 299) {
    if (range && status != 206) co_return std::unexpected(ApiCallError::unexpected("the server ignored the byte range"));
    std::optional<std::uint64_t> declared;
    if (const auto n = ex.parser->content_length()) declared = *n;
    if (expected_len && declared && *declared != *expected_len) {
      co_return std::unexpected(ApiCallError::unexpected("the object has an unexpected length"));
    }
    auto body = std::make_unique<HoldDownload::Body>();
    body->state = s;
    body->conn = std::move(ex.conn);
    body->parser = std::move(ex.parser);
    body->origin_key = std::move(ex.origin_key);
    body->stall = s->options.request_timeout;
    body->deadline = deadline;
    body->status = status;
    body->declared = declared;
    if (declared && !body->parser->chunked()) body->remaining = *declared;
    co_return HoldDownload(std::move(body));
  }

  auto rest_op = read_rest(*ex.conn, *ex.parser);
  auto rest = co_await detail::before(deadline, std::move(rest_op));
  if (!rest) co_return std::unexpected(ApiCallError::unreachable("the request timed out"));
  if (!*rest) co_return std::unexpected(ApiCallError::unreachable(std::move(rest->error())));
  detail::release(*s, ex.origin_key, std::move(ex.conn), ex.parser->keep_alive());
  const Bytes& bytes = **rest;
  auto record = api::read_api_error(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (record) co_return std::unexpected(ApiCallError::from_api_error(status, std::move(*record)));
  co_return std::unexpected(ApiCallError::from_bare_status(status));
}

}  // namespace kivo::link
