/*
 * Moves checked or bulk data over streams between two connected nodes and turns each failed
 * network result into an exception that names the step. exchange opens its numbered streams at
 * once and compares the bytes at both ends, while accept_and_answer serves them one after another.
 * The bulk senders pair with receive_bulk: they return after its one-byte receipt, which it writes
 * once it has read the stream to its end.
 */
#include "testing/quic_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <future>
#include <stdexcept>

#include "kivo-core/util/timer.hpp"
#include "testing/quic_fixtures.hpp"

namespace kivo::testing {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

awaitable<std::vector<std::uint8_t>> read_to_end(net::RecvHalf& r) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await r.read_full(buf);
    if (!n) throw std::runtime_error("read failed: " + n.error().text());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // A read that does not fill the buffer marks the end of the stream. A stream of exactly 65536
    // bytes therefore takes a second read, which gives 0.
    if (*n < buf.size()) co_return out;
  }
}

// Writes in uneven pieces, so that the receiver cannot depend on how the data was cut: 1, 20, 153,
// 1084, 7601 and 53220 bytes, then 1 again because 372553 is over the cap. Empty data just
// finishes the stream. data is a view, so the caller keeps the bytes alive until this ends.
awaitable<void> write_and_finish(net::SendHalf& s, std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  std::size_t piece = 1;
  while (off < data.size()) {
    const std::size_t k = std::min(piece, data.size() - off);
    auto r = co_await s.write_all(data.subspan(off, k));
    if (!r) throw std::runtime_error("write failed: " + r.error().text());
    off += k;
    piece = piece * 7 + 13;
    if (piece > 300000) piece = 1;
  }
  if (auto r = s.finish(); !r) throw std::runtime_error("finish failed: " + r.error().text());
}

awaitable<std::pair<net::Conn, net::Conn>> connect(const net::Node& from, const net::Node& to, net::DialTarget target) {
  auto accept_one = [&]() -> awaitable<net::NetResult<net::Conn>> {
    auto in = co_await to.accept();
    if (!in) co_return std::unexpected(net::NetError::lost("no incoming connection"));
    co_return co_await in->finish();
  };
  // Both sides run together, since the handshake needs each of them to make progress. The pair
  // returned has the dialling end first.
  auto [dialled, accepted] = co_await (from.dial(std::move(target)) && accept_one());
  if (!dialled) throw std::runtime_error("dial: " + dialled.error().text());
  if (!accepted) throw std::runtime_error("accept: " + accepted.error().text());
  co_return std::pair{*dialled, *accepted};
}

namespace {

// Each stream carries a one-byte number first so the acceptor knows what to expect, then
// the opener's bytes; the acceptor answers with its own bytes for that number.
awaitable<void> open_and_exchange(const net::Conn& c, std::uint8_t number, std::size_t out_size, std::size_t in_size) {
  auto pair = co_await c.open();
  if (!pair) throw std::runtime_error("open: " + pair.error().text());
  std::vector<std::uint8_t> out{number};
  const auto body = pattern(out_size, number);
  out.insert(out.end(), body.begin(), body.end());
  auto sending = write_and_finish(*pair->send, out);
  auto receiving = read_to_end(*pair->recv);
  // The sending half gives no value, so got is the answer alone. out stays in this frame until
  // both halves are done, as the writer holds just a view of it.
  auto got = co_await (std::move(sending) && std::move(receiving));
  // The answer has its own pattern number, so echoed bytes would not pass: stream 3 sends pattern
  // 3 and expects pattern 103.
  if (got != pattern(in_size, number + 100u)) throw std::runtime_error("answer bytes differ");
}

awaitable<void> accept_and_answer(const net::Conn& c, StreamSizes sizes) {
  // Streams may arrive in any order, as the leading byte says which one this is.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto pair = co_await c.accept();
    if (!pair) throw std::runtime_error("accept: " + pair.error().text());
    auto got = co_await read_to_end(*pair->recv);
    // The empty check must come before got[0], and the lookup keeps an unknown number from
    // reaching sizes[number].
    if (got.empty() || !sizes.contains(got[0])) throw std::runtime_error("unknown stream");
    const std::uint8_t number = got[0];
    got.erase(got.begin());
    if (got != pattern(sizes[number].first, number)) throw std::runtime_error("stream bytes differ");
    co_await write_and_finish(*pair->send, pattern(sizes[number].second, number + 100u));
  }
}

}  // namespace

awaitable<void> exchange(const net::Conn& opener, const net::Conn& acceptor, StreamSizes sizes) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<void>> done;
  for (const auto& [n, s] : sizes) {
    done.push_back(asio::co_spawn(ex, open_and_exchange(opener, n, s.first, s.second), asio::use_future));
  }
  co_await accept_and_answer(acceptor, sizes);
  for (auto& f : done) {
    // Asks without blocking and sleeps in between: waiting on the future itself would hold the
    // thread that the openers may need to finish. get then rethrows what an opener threw.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await async::sleep_for(std::chrono::milliseconds(5));
    }
    f.get();
  }
}

awaitable<void> send_bulk(net::Conn c, std::uint64_t bytes, const std::vector<std::uint8_t>& chunk) {
  auto p = co_await c.open();
  if (!p) throw std::runtime_error("open: " + p.error().text());
  for (std::uint64_t left = bytes; left > 0;) {
    // The chunk is sent again and again, the last time cut to fit: 2500 bytes from a chunk of 1000
    // go as 1000, 1000 and 500. An empty chunk would never bring left down.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    auto w = co_await p->send->write_all(std::span(chunk).first(k));
    if (!w) throw std::runtime_error("write: " + w.error().text());
    left -= k;
  }
  if (auto f = p->send->finish(); !f) throw std::runtime_error("finish: " + f.error().text());
  // Finishing the stream says nothing about its arrival; the receipt shows that the receiver read
  // to the end, so a timing around this call covers the whole transfer.
  std::array<std::uint8_t, 1> ack{};
  auto r = co_await p->recv->read_exact(ack);
  if (!r) throw std::runtime_error("receipt: " + r.error().text());
}

awaitable<void> send_bulk_shared(net::Conn c, std::uint64_t bytes, std::shared_ptr<const std::vector<std::uint8_t>> chunk) {
  auto p = co_await c.open();
  if (!p) throw std::runtime_error("open: " + p.error().text());
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk->size()));
    // Each piece carries a share of the chunk's ownership with its span, so the bytes stay alive
    // for as long as the piece is held, even after this coroutine lets go of them.
    net::SharedBytes piece{chunk, std::span(*chunk).first(k)};
    auto w = co_await p->send->write_shared(std::move(piece));
    if (!w) throw std::runtime_error("write: " + w.error().text());
    left -= k;
  }
  if (auto f = p->send->finish(); !f) throw std::runtime_error("finish: " + f.error().text());
  std::array<std::uint8_t, 1> ack{};
  auto r = co_await p->recv->read_exact(ack);
  if (!r) throw std::runtime_error("receipt: " + r.error().text());
}

awaitable<std::uint64_t> receive_bulk(net::Conn c) {
  auto p = co_await c.accept();
  if (!p) throw std::runtime_error("accept: " + p.error().text());
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await p->recv->read_full(buf);
    if (!n) throw std::runtime_error("read: " + n.error().text());
    total += *n;
    if (*n < buf.size()) break;
  }
  // The receipt's own errors are ignored: the total stands either way, and a sender that misses
  // the byte throws on its side.
  const std::array<std::uint8_t, 1> ack = {1};
  (void)co_await p->send->write_all(ack);
  (void)p->send->finish();
  co_return total;
}

}  // namespace kivo::testing
