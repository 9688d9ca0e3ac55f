#pragma once
// Stream exercises over QUIC connections for tests and benchmarks: whole-stream reads and
// writes, a dial paired with its accept, and exchanges of numbered streams whose bytes
// both ends check.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "kivo-core/net/node.hpp"

namespace kivo::testing {

// Reads until the peer finishes the stream; throws on a failed read.
boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(net::RecvHalf& r);
// Writes in uneven pieces (so the stream sees writes of many sizes), then finishes.
boost::asio::awaitable<void> write_and_finish(net::SendHalf& s, std::span<const std::uint8_t> data);

// Dials `to` from `from` and finishes the accept on `to`; throws when either fails.
boost::asio::awaitable<std::pair<net::Conn, net::Conn>> connect(const net::Node& from, const net::Node& to,
                                                                net::DialTarget target);

// Stream number -> (bytes the opener sends, bytes the acceptor answers with).
using StreamSizes = std::map<std::uint8_t, std::pair<std::size_t, std::size_t>>;
// Opens one stream per entry on `opener`, answers them on `acceptor`, and checks every
// byte at both ends; throws on any difference or failure.
boost::asio::awaitable<void> exchange(const net::Conn& opener, const net::Conn& acceptor, StreamSizes sizes);

// Bulk transfer: opens a stream, writes `bytes` in pieces of `chunk` and finishes, then
// waits for the receiver's one-byte receipt (so the time covers delivery).
boost::asio::awaitable<void> send_bulk(net::Conn c, std::uint64_t bytes, const std::vector<std::uint8_t>& chunk);
// The same with every piece written by write_shared: the stream may send from `chunk`
// itself, holding it until acknowledged.
boost::asio::awaitable<void> send_bulk_shared(net::Conn c, std::uint64_t bytes,
                                              std::shared_ptr<const std::vector<std::uint8_t>> chunk);
// Accepts a stream, reads it to its end, sends the receipt; the number of bytes read.
boost::asio::awaitable<std::uint64_t> receive_bulk(net::Conn c);

}  // namespace kivo::testing
