#pragma once
// The link's event stream task: events_loop keeps one connection of the server's event
// stream open while the link runs (a session, a connection, run_stream, then the wait
// its end calls for), run_stream reads one connection and on_event applies each server
// event to the directory, the account status, the engine and the application.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <utility>

#include "kivo-core/link/event_stream.hpp"
#include "kivo-core/link/internal/shared.hpp"

namespace kivo::link {

// Why one connection of the event stream ended.
enum class End {
  Stopped,       // the link stops
  Kicked,        // the reconnect signal
  SessionEnded,  // closed 4001
  TooSlow,       // closed 4008
  Replaced,      // closed 4009: another connection of this device
  Lost,          // anything else
};
std::string_view debug_name(End e);

// Publishes this device's address while the relay is connected, whenever it changed;
// runs until the link stops. Started by the first attach.
boost::asio::awaitable<void> presence_loop(std::shared_ptr<Shared> shared);
// Runs until the link stops. Started once per link.
boost::asio::awaitable<void> events_loop(std::shared_ptr<Shared> shared);
// Reads one connection until it ends: the End and whether its first event was handled.
boost::asio::awaitable<std::pair<End, bool>> run_stream(Shared& shared, EventStream stream);
// Applies one server event.
boost::asio::awaitable<void> on_event(Shared& shared, api::ServerEvent event);
// Waits the delay, cut short by the reconnect signal: true when the link stops.
boost::asio::awaitable<bool> pause(Shared& shared, Duration delay);
// Ends when the stop value is true or its sender is gone.
boost::asio::awaitable<void> stopped(async::WatchReceiver<bool> stop);

}  // namespace kivo::link
