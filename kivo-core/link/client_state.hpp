#pragma once
// Inside the client: its shared state, and the exchange of one request for an answer's
// head over a pooled or a fresh connection. Not for use outside link/.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>

#include "kivo-core/link/client.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::link {

struct ServerClient::State {
  boost::asio::any_io_executor ex;
  std::string base_url;
  ClientOptions options;
  bool opt_in = false;
  std::shared_ptr<TlsContext> tls;
  std::shared_ptr<Resolver> resolver;
  LinkTiming timing;
  async::SleepFor retry_sleep;
  mutable Pool pool{std::chrono::milliseconds(90000)};

  State(boost::asio::any_io_executor e, std::chrono::steady_clock::duration idle) : ex(std::move(e)), pool(idle) {}
};

namespace detail {

// Where an exchange stood, for the outcome of a time-out.
enum class Phase { Connecting, Sending, Waiting, Body };

struct Failure {
  bool connect = false;  // no connection came about
  std::string text;
  bool too_large = false;  // the answer declared a body over the limit
};

// A connection with an answer's head read, its parser ready for the body.
template <class Body>
struct Exchange {
  std::unique_ptr<Connection> conn;
  std::unique_ptr<boost::beast::http::response_parser<Body>> parser;
  std::string origin_key;
};

// The deadline `d` after now, or the latest one there is.
async::Clock::time_point deadline_after(Duration d);

// `a`'s value, or none when the deadline came first (`a` is then cancelled). Unlike
// async::with_deadline, the timer that loses the race ends without an exception: an
// exception for every piece of a download would cost more than the piece.
template <class T>
boost::asio::awaitable<std::optional<T>> before(async::Clock::time_point deadline, boost::asio::awaitable<T> a) {
  auto timer = [](async::Clock::time_point at) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, at);
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  };
  auto r = co_await async::first_of(std::move(a), timer(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  // The quiet timer also ends when the caller cancels: that is no time-out.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::nullopt;
}

// Sends the request and reads the answer's head. A pooled connection (only when the
// request allows one) that turns out closed before any answer is replaced by a fresh
// connection once.
// The parser keeps Beast's body limit unless `unbounded` (a streamed body, which its
// reader bounds).
template <class Body>
boost::asio::awaitable<std::expected<Exchange<Body>, Failure>> exchange_head(const ServerClient::State& s,
                                                                            const Request& req, const Origin& origin,
                                                                            bool unbounded, Phase& phase);

// The URL and origin of a request, or the transport failure's text.
std::expected<Origin, std::string> request_origin(const ServerClient::State& s, const Request& req);

// A transport failure's text from an error code and the phase it ended.
std::string describe(const boost::system::error_code& ec, Phase phase);

// Puts the connection back into the pool when its answer ended cleanly and may be reused.
void release(const ServerClient::State& s, const std::string& origin_key, std::unique_ptr<Connection> conn,
             bool keep_alive);

}  // namespace detail

}  // namespace kivo::link
