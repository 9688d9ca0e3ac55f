#pragma once
// How the network layer starts its loops (socket reads, timers, the relay session, the
// interface watch, peer screening): detached on the strand that owns their state, since
// they run for their object's life. A loop ended by cancellation ends quietly. Any other
// exception that escapes it is logged as "<what> failed: <text>" and `failed` then runs
// on the same strand; it ends the loop's endpoint or connection, so that nothing goes on
// with a loop silently gone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace kivo::net {

void spawn_loop(const boost::asio::any_io_executor& strand, std::string what, boost::asio::awaitable<void> loop,
                std::function<void()> failed);

}  // namespace kivo::net
