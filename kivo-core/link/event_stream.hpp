#pragma once
// The server's event stream: one WebSocket connection at the base URL's "/v1/events"
// (wss for https, ws for http) through the network layer's WebSocket client, opened with
// the session token, the protocol header, the client's resolver and TLS configuration,
// and read frame by frame. Pings are answered by the WebSocket layer and reported as
// Alive; binary messages are skipped; the stream keeps no idle time-out of its own.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kivo-core/link/client.hpp"
#include "kivo-proto/api/events.hpp"

namespace kivo::link {

struct EventFrame {
  struct Event {
    api::ServerEvent event;
    bool operator==(const Event&) const = default;
  };
  // The server's close: its code (0 for a close without one) and reason.
  struct Closed {
    std::uint16_t code = 0;
    std::string reason;
    bool operator==(const Closed&) const = default;
  };
  // A ping or a pong.
  struct Alive {
    bool operator==(const Alive&) const = default;
  };
  std::variant<Event, Closed, Alive> value;
  bool operator==(const EventFrame&) const = default;
};

// The stream URL of a base URL: "wss://<rest>/v1/events" for https, "ws://<rest>/v1/events"
// for http; Unexpected "server URL must be http(s)" otherwise.
ApiResult<std::string> event_stream_url(std::string_view base_url);

// One open connection, owned and read by one task. Dropping it closes the connection
// without a close message.
class EventStream {
 public:
  struct Core;
  EventStream() = default;  // no connection: next() gives the end
  explicit EventStream(std::shared_ptr<Core> core);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next frame; none at the end of the stream. A text message that is no event is
  // Unexpected "bad event: <fault>"; a failure of the connection is Unreachable.
  boost::asio::awaitable<ApiResult<std::optional<EventFrame>>> next();
  // Sends a close message without a code and ends the stream; does not wait for the
  // server's answer.
  boost::asio::awaitable<void> close();

  std::string debug() const { return "EventStream"; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kivo::link
