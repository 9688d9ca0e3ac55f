// The raw bytes of held objects: one upload per object through the retry policy, and
// downloads that hand the body on piece by piece as it arrives.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "kivo-core/link/client.hpp"
#include "kivo-core/link/client_state.hpp"
#include "kivo-core/util/select.hpp"

namespace kivo::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The most one piece of a download holds.
constexpr std::size_t kPiece = 256u << 10;

using Parser = http::response_parser<http::buffer_body>;

template <class Stream>
awaitable<boost::system::error_code> read_some(Stream& stream, beast::flat_buffer& buf, Parser& parser) {
  auto [ec, n] = co_await http::async_read_some(stream, buf, parser, tuple_awaitable);
  throw_if_aborted(ec);
  co_return ec;
}

awaitable<boost::system::error_code> read_some(Connection& c, Parser& parser) {
  if (c.is_tls()) co_return co_await read_some(c.tls(), c.buffer(), parser);
  co_return co_await read_some(c.tcp(), c.buffer(), parser);
}

// Up to `cap` more body bytes: at least one unless the body ends, and more only while
// more can be read without waiting.
awaitable<std::expected<Bytes, std::string>> read_piece(Connection& c, Parser& parser, std::size_t cap) {
  Bytes piece(cap);
  std::size_t filled = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data() + filled;
    body.size = piece.size() - filled;
    body.more = true;
    auto ec = co_await read_some(c, parser);
    if (ec == http::error::need_buffer) ec = {};
    filled = piece.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) co_return std::unexpected(detail::describe(ec, detail::Phase::Body));
    if (filled == piece.size()) break;
    if (filled > 0 && !c.data_ready()) break;
  }
  if (filled < piece.size() / 2) {
    co_return Bytes(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(filled));
  }
  piece.resize(filled);
  co_return piece;
}

// The rest of an error answer's body, at most kMaxBodyBytes of it.
awaitable<std::expected<Bytes, std::string>> read_rest(Connection& c, Parser& parser) {
  Bytes all;
  while (!parser.is_done()) {
    auto piece = co_await read_piece(c, parser, 64u << 10);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (all.size() + piece->size() > kMaxBodyBytes) co_return std::unexpected(std::string("the answer body is larger than 8 MiB"));
    all.insert(all.end(), piece->begin(), piece->end());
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
};

HoldDownload::HoldDownload() = default;
HoldDownload::HoldDownload(std::unique_ptr<Body> b) : b_(std::move(b)) {}
HoldDownload::HoldDownload(HoldDownload&&) noexcept = default;
HoldDownload& HoldDownload::operator=(HoldDownload&&) noexcept = default;
HoldDownload::~HoldDownload() = default;

std::uint16_t HoldDownload::status() const { return b_ ? b_->status : 0; }
std::optional<std::uint64_t> HoldDownload::declared_length() const { return b_ ? b_->declared : std::nullopt; }

awaitable<ApiResult<std::optional<Bytes>>> HoldDownload::chunk() {
  using Out = ApiResult<std::optional<Bytes>>;
  if (!b_ || b_->ended) co_return Out(std::nullopt);
  Body& b = *b_;
  if (b.parser->is_done()) {
    b.ended = true;
    detail::release(*b.state, b.origin_key, std::move(b.conn), b.parser->keep_alive());
    co_return Out(std::nullopt);
  }
  const auto stall_at = detail::deadline_after(b.stall);
  const bool whole_first = b.deadline < stall_at;
  auto op = read_piece(*b.conn, *b.parser, kPiece);
  auto piece = co_await async::with_deadline(whole_first ? b.deadline : stall_at, std::move(op));
  if (!piece || !*piece) {
    b.ended = true;
    b.conn.reset();
    if (!piece) co_return std::unexpected(ApiCallError::unreachable(whole_first ? "the request timed out" : "the download stalled"));
    co_return std::unexpected(ApiCallError::unreachable(std::move(piece->error())));
  }
  if (piece->value().empty()) {
    // The body ended.
    b.ended = true;
    detail::release(*b.state, b.origin_key, std::move(b.conn), b.parser->keep_alive());
    co_return Out(std::nullopt);
  }
  co_return Out(std::move(piece->value()));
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
  auto head = co_await async::with_deadline(deadline, std::move(op));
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
    co_return HoldDownload(std::move(body));
  }

  auto rest_op = read_rest(*ex.conn, *ex.parser);
  auto rest = co_await async::with_deadline(deadline, std::move(rest_op));
  if (!rest) co_return std::unexpected(ApiCallError::unreachable("the request timed out"));
  if (!*rest) co_return std::unexpected(ApiCallError::unreachable(std::move(rest->error())));
  detail::release(*s, ex.origin_key, std::move(ex.conn), ex.parser->keep_alive());
  const Bytes& bytes = **rest;
  auto record = api::read_api_error(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (record) co_return std::unexpected(ApiCallError::from_api_error(status, std::move(*record)));
  co_return std::unexpected(ApiCallError::from_bare_status(status));
}

}  // namespace kivo::link
