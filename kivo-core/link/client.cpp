#include "kivo-core/link/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <array>

#include "kivo-core/link/client_state.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/tuple_awaitable.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

constexpr const char* kTooLarge = "the answer body is larger than 8 MiB";

// The head of a request: the request line, "host", the program's headers in order, then
// "content-length" for a body (and for POST and PUT without one). Header values come
// from the parsed URL and from this program; a line break in one would be refused here.
std::optional<std::string> request_head(const Request& req, const Url& url) {
  std::string head;
  head.reserve(256);
  head += api::method_text(req.method());
  head += ' ';
  head += url.target();
  head += " HTTP/1.1\r\nhost: ";
  head += url.host_header();
  head += "\r\n";
  for (const auto& h : req.headers()) {
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
      return std::nullopt;
    }
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  const std::size_t size = req.body() ? req.body()->size() : 0;
  if (size > 0 || req.method() == api::Method::Post || req.method() == api::Method::Put) {
    head += "content-length: " + std::to_string(size) + "\r\n";
  }
  head += "\r\n";
  return head;
}

template <class Stream>
awaitable<boost::system::error_code> write_request(Stream& stream, const std::string& head, const SharedBytes& body) {
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                               body ? asio::buffer(*body) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(stream, bufs, tuple_awaitable);
  co_return ec;
}

bool closed_early(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

AttemptOutcome outcome(AttemptOutcome::Kind kind, std::string text) {
  AttemptOutcome o;
  o.kind = kind;
  o.text = std::move(text);
  return o;
}

AttemptOutcome call_error(ApiCallError e) {
  AttemptOutcome o;
  o.kind = AttemptOutcome::Kind::CallError;
  o.error = std::move(e);
  return o;
}

std::string_view body_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Sends the request and reads the whole answer (the attempt without its time limit).
awaitable<AttemptOutcome> whole_exchange(const ServerClient::State& s, const Request& req, const Origin& origin,
                                         detail::Phase& phase) {
  using Body = http::vector_body<std::uint8_t>;
  auto head = co_await detail::exchange_head<Body>(s, req, origin, false, phase);
  if (!head && head.error().too_large) co_return call_error(ApiCallError::unexpected(kTooLarge));
  if (!head) {
    co_return outcome(head.error().connect ? AttemptOutcome::Kind::ConnectFailure
                                           : AttemptOutcome::Kind::TransportFailure,
                      std::move(head.error().text));
  }
  phase = detail::Phase::Body;
  auto& parser = *head->parser;
  boost::system::error_code ec;
  if (head->conn->is_tls()) {
    auto [e, n] = co_await http::async_read(head->conn->tls(), head->conn->buffer(), parser, tuple_awaitable);
    ec = e;
  } else {
    auto [e, n] = co_await http::async_read(head->conn->tcp(), head->conn->buffer(), parser, tuple_awaitable);
    ec = e;
  }
  throw_if_aborted(ec);
  if (ec == http::error::body_limit) co_return call_error(ApiCallError::unexpected(kTooLarge));
  if (ec) co_return outcome(AttemptOutcome::Kind::TransportFailure, detail::describe(ec, phase));

  auto& res = parser.get();
  const auto status = static_cast<std::uint16_t>(res.result_int());
  const bool keep_alive = res.keep_alive();
  Bytes body = std::move(res.body());
  detail::release(s, head->origin_key, std::move(head->conn), keep_alive);
  if (status >= 200 && status <= 299) {
    AttemptOutcome o;
    o.kind = AttemptOutcome::Kind::Success;
    o.body = std::move(body);
    co_return o;
  }
  auto record = api::read_api_error(body_text(body));
  if (record) co_return call_error(ApiCallError::from_api_error(status, std::move(*record)));
  co_return call_error(ApiCallError::from_bare_status(status));
}

}  // namespace

// ---- detail ---------------------------------------------------------------------------

namespace detail {

async::Clock::time_point deadline_after(Duration d) {
  const auto now = async::Clock::now();
  if (d <= Duration::zero()) return now;
  const auto room = std::chrono::duration_cast<Duration>(async::Clock::time_point::max() - now);
  if (d >= room) return async::Clock::time_point::max();
  return now + std::chrono::duration_cast<async::Clock::duration>(d);
}

std::string describe(const boost::system::error_code& ec, Phase phase) {
  switch (phase) {
    case Phase::Connecting: return "connect: " + ec.message();
    case Phase::Sending: return "sending the request: " + ec.message();
    case Phase::Waiting:
      if (closed_early(ec)) return "the connection closed before an answer";
      return "reading the answer: " + ec.message();
    case Phase::Body:
      if (closed_early(ec) || ec == http::error::partial_message) return "the answer broke off: " + ec.message();
      return "reading the answer: " + ec.message();
  }
  return ec.message();
}

void release(const ServerClient::State& s, const std::string& origin_key, std::unique_ptr<Connection> conn,
             bool keep_alive) {
  if (keep_alive && conn) s.pool.put(origin_key, std::move(conn));
}

std::expected<Origin, std::string> request_origin(const ServerClient::State& s, const Request& req) {
  if (!req.url()) return std::unexpected(std::string("the request URL does not parse"));
  return origin_of(*req.url(), s.opt_in);
}

template <class Body>
awaitable<std::expected<Exchange<Body>, Failure>> exchange_head(const ServerClient::State& s, const Request& req,
                                                                const Origin& origin, bool unbounded, Phase& phase) {
  const Url& url = *req.url();
  const std::string key = origin.key();
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> conn;
    if (round == 0 && req.may_reuse_connection()) conn = s.pool.take(key);
    const bool pooled = conn != nullptr;
    if (!conn) {
      phase = Phase::Connecting;
      auto op = connect(s.ex, origin, *s.resolver, s.tls);
      auto made = co_await before(deadline_after(s.timing.connect_timeout), std::move(op));
      if (!made) co_return std::unexpected(Failure{true, "connect timed out"});
      if (!*made) co_return std::unexpected(Failure{true, std::move(made->error())});
      conn = std::move(**made);
    }
    Exchange<Body> ex{std::move(conn), std::make_unique<http::response_parser<Body>>(), key};
    if (unbounded) ex.parser->body_limit(boost::none);
    phase = Phase::Sending;
    const auto head = request_head(req, url);
    if (!head) co_return std::unexpected(Failure{false, "a request header holds a line break"});
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    boost::system::error_code ec;
    if (ex.conn->is_tls()) {
      ec = co_await write_request(ex.conn->tls(), *head, req.body());
    } else {
      ec = co_await write_request(ex.conn->tcp(), *head, req.body());
    }
    throw_if_aborted(ec);
    if (!ec) phase = Phase::Waiting;
    // Interim answers (1xx but 101) may come before the final one; they are passed over.
    for (bool interim = true; !ec && interim;) {
      if (ex.conn->is_tls()) {
        auto [e, n] = co_await http::async_read_header(ex.conn->tls(), ex.conn->buffer(), *ex.parser, tuple_awaitable);
        ec = e;
      } else {
        auto [e, n] = co_await http::async_read_header(ex.conn->tcp(), ex.conn->buffer(), *ex.parser, tuple_awaitable);
        ec = e;
      }
      throw_if_aborted(ec);
      const unsigned status = ec ? 0 : ex.parser->get().result_int();
      interim = status / 100 == 1 && status != 101;
      if (interim) {
        ex.parser = std::make_unique<http::response_parser<Body>>();
        if (unbounded) ex.parser->body_limit(boost::none);
      }
    }
    if (!ec) co_return ex;
    if (ec == http::error::body_limit) co_return std::unexpected(Failure{false, kTooLarge, true});
    // A pooled connection the server had closed: the request goes once more, fresh.
    if (pooled && !ex.parser->got_some() && (closed_early(ec) || phase == Phase::Sending)) continue;
    co_return std::unexpected(Failure{false, describe(ec, phase)});
  }
}

template awaitable<std::expected<Exchange<http::vector_body<std::uint8_t>>, Failure>> exchange_head(
    const ServerClient::State&, const Request&, const Origin&, bool, Phase&);
template awaitable<std::expected<Exchange<http::buffer_body>, Failure>> exchange_head(const ServerClient::State&,
                                                                                      const Request&, const Origin&,
                                                                                      bool, Phase&);

}  // namespace detail

// ---- Requests -------------------------------------------------------------------------

std::string ByteRange::header_value() const {
  const std::uint64_t last = end == 0 ? 0 : end - 1;
  return "bytes=" + std::to_string(start) + "-" + std::to_string(last);
}

std::string fill(std::string_view tmpl, std::string_view name, std::string_view value) {
  const std::string needle = "{" + std::string(name) + "}";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = tmpl.find(needle, pos);
    if (at == std::string_view::npos) break;
    out.append(tmpl.substr(pos, at - pos));
    out.append(value);
    pos = at + needle.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

std::string hold_object_path(const HoldId& hold, HoldObject object) {
  if (!object.chunk) return link::fill("/v1/holds/{hold_id}/header", "hold_id", hold.to_base64());
  return link::fill(link::fill("/v1/holds/{hold_id}/chunks/{index}", "hold_id", hold.to_base64()), "index",
              std::to_string(*object.chunk));
}

Request& Request::with_header(std::string name, std::string value, bool sensitive) {
  headers_.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

Request& Request::with_body(SharedBytes bytes, std::string content_type) {
  body_ = std::move(bytes);
  return with_header("content-type", std::move(content_type));
}

Request& Request::with_timeout(Duration d) {
  timeout_ = d;
  return *this;
}

std::string Request::debug() const {
  std::string out = "Request(" + std::string(api::method_text(method_)) + " " + path_;
  const char* sep = "; ";
  for (const auto& h : headers_) {
    out += sep + h.name + ": " + (h.sensitive ? std::string("<redacted>") : h.value);
    sep = ", ";
  }
  if (body_) out += "; " + std::to_string(body_->size()) + " bytes";
  return out + ")";
}

// ---- ServerClient ---------------------------------------------------------------------

ApiResult<ServerClient> ServerClient::with_plain_http(asio::any_io_executor ex, std::string_view base_url,
                                                      const TlsRoots& roots, const ClientOptions& options,
                                                      bool opt_in, ClientSeams seams) {
  std::string_view base = trim_white_space(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!base.starts_with("https://") && !base.starts_with("http://")) {
    return std::unexpected(ApiCallError::unexpected("the server URL must start with http:// or https://"));
  }
  if (auto ok = check_url_inner(base, false, false, opt_in); !ok) return std::unexpected(std::move(ok.error()));
  auto tls = make_tls_context(roots);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto s = std::make_shared<State>(std::move(ex), seams.timing.pool_idle);
  s->base_url = std::string(base);
  s->options = options;
  s->opt_in = opt_in;
  s->tls = std::move(*tls);
  s->resolver = seams.resolver ? std::move(seams.resolver) : system_resolver();
  s->timing = seams.timing;
  s->retry_sleep = std::move(seams.retry_sleep);
  return ServerClient(std::move(s));
}

ApiResult<ServerClient> ServerClient::create(asio::any_io_executor ex, std::string_view base_url,
                                             const TlsRoots& roots, const ClientOptions& options, ClientSeams seams) {
  return with_plain_http(std::move(ex), base_url, roots, options, false, std::move(seams));
}

const std::string& ServerClient::base_url() const { return s_->base_url; }
const ClientOptions& ServerClient::options() const { return s_->options; }
const std::shared_ptr<TlsContext>& ServerClient::tls() const { return s_->tls; }
std::string ServerClient::debug() const { return "ServerClient(" + s_->base_url + ")"; }
std::size_t ServerClient::idle_connections() const { return s_->pool.idle_count(); }

Request ServerClient::request(api::Method method, std::string_view path,
                              const std::optional<SessionToken>& token) const {
  Request r;
  r.method_ = method;
  r.path_ = std::string(path);
  r.url_ = parse_url(s_->base_url + r.path_);
  r.headers_.push_back({"kivo-protocol", std::to_string(kProtocolVersion), false});
  if (token) r.headers_.push_back({"authorization", "Bearer " + token->to_base64(), true});
  return r;
}

Duration ServerClient::object_timeout(std::uint64_t size) const {
  const Duration base = s_->options.request_timeout;
  const std::uint64_t extra = size >> 13;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Duration::max() - base).count();
  if (extra >= static_cast<std::uint64_t>(room)) return Duration::max();
  return base + std::chrono::seconds(static_cast<std::int64_t>(extra));
}

awaitable<AttemptOutcome> ServerClient::attempt(Request req) const {
  const std::shared_ptr<const State> s = s_;
  auto origin = detail::request_origin(*s, req);
  if (!origin) co_return outcome(AttemptOutcome::Kind::TransportFailure, std::move(origin.error()));
  detail::Phase phase = detail::Phase::Connecting;
  const auto deadline = detail::deadline_after(req.timeout().value_or(s->options.request_timeout));
  auto run = whole_exchange(*s, req, *origin, phase);
  auto done = co_await detail::before(deadline, std::move(run));
  if (!done) {
    co_return outcome(phase == detail::Phase::Connecting ? AttemptOutcome::Kind::ConnectFailure
                                                         : AttemptOutcome::Kind::TransportFailure,
                      "the request timed out");
  }
  co_return std::move(*done);
}

awaitable<ApiResult<Bytes>> ServerClient::with_retry(bool repeatable, RequestBuilder build) const {
  const ClientOptions& o = s_->options;
  BasicBackoff<Duration> delay(o.initial_backoff, o.max_backoff);
  for (std::uint32_t attempt_no = 1;; ++attempt_no) {
    Request req = build();
    req.pooled_ok_ = repeatable;
    AttemptOutcome out = co_await attempt(std::move(req));
    ApiCallError error;
    Duration wait = delay.current();
    switch (out.kind) {
      case AttemptOutcome::Kind::Success:
        co_return std::move(out.body);
      case AttemptOutcome::Kind::ConnectFailure:
        error = ApiCallError::unreachable(std::move(out.text));
        break;
      case AttemptOutcome::Kind::TransportFailure:
        error = ApiCallError::unreachable(std::move(out.text));
        if (!repeatable) co_return std::unexpected(std::move(error));
        break;
      case AttemptOutcome::Kind::CallError:
        error = std::move(out.error);
        if (error.kind != ApiCallError::Kind::Status) co_return std::unexpected(std::move(error));
        if (error.code == api::ApiErrorCode::RateLimited) {
          const Duration asked =
              error.retry_after_secs ? Duration(std::chrono::seconds(*error.retry_after_secs)) : delay.current();
          if (asked > o.retry_after_cap) co_return std::unexpected(std::move(error));
          wait = std::max(delay.current(), asked);
        } else if (error.status < 500 || !repeatable) {
          co_return std::unexpected(std::move(error));
        }
        break;
    }
    if (attempt_no >= o.max_attempts) co_return std::unexpected(std::move(error));
    log::debug("server call failed; retrying attempt={} error={}", attempt_no, error.text());
    co_await s_->retry_sleep(std::chrono::duration_cast<async::Clock::duration>(wait));
    delay.grow();
  }
}

awaitable<ApiResult<Bytes>> ServerClient::call(api::Method method, std::string path,
                                               std::optional<SessionToken> token, std::optional<std::string> json,
                                               bool repeatable) const {
  SharedBytes body;
  if (json) body = std::make_shared<const Bytes>(json->begin(), json->end());
  RequestBuilder build = [client = *this, method, path = std::move(path), token, body] {
    Request r = client.request(method, path, token);
    if (body) r.with_body(body, "application/json");
    return r;
  };
  co_return co_await with_retry(repeatable, std::move(build));
}

awaitable<ApiResult<void>> ServerClient::drop_answer(awaitable<ApiResult<Bytes>> call) {
  auto body = co_await std::move(call);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return ApiResult<void>{};
}

}  // namespace kivo::link
