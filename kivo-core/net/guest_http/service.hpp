#pragma once
// What the guest HTTP server and the guest service say to each other: a request as the
// service sees it (`RequestHead`, with the body passed beside it), the service's answer
// (`Reply`) and the service itself (`GuestService`). The server knows nothing of
// batches, keys or routes; the service knows nothing of sockets or HTTP framing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kivo::net::guest_http {

using Endpoint = boost::asio::ip::tcp::endpoint;

// A request without its body.
struct RequestHead {
  std::string method;  // as sent: "GET", "PUT", or an extension method's own text
  std::string path;    // the target's path as sent, without the query; "/" when empty
  bool query = false;  // the target carried a "?"
  // The headers "host", "origin", "content-type", "x-kivo-auth" and "accept", each only
  // when it occurs exactly once and holds nothing but visible ASCII and tab.
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> content_type;
  std::optional<std::string> auth;
  std::optional<std::string> accept;
  bool last = false;  // "x-kivo-last" read as exactly "1"
  Endpoint peer;      // the client's socket address
  Endpoint local;     // the listener's address
};

// The service's answer. The server adds its fixed security headers to every one.
struct Reply {
  std::uint16_t status = 200;
  std::string_view content_type;  // a fixed text
  // Sent after the fixed headers, in order; one of the same name replaces it.
  std::vector<std::pair<std::string_view, std::string>> headers;
  // Owned bytes, or constant bytes of the program (page files) that are not copied.
  std::variant<std::vector<std::uint8_t>, std::span<const std::uint8_t>> body;

  // A JSON answer without extra headers.
  static Reply json(std::uint16_t status, std::vector<std::uint8_t> body);
  static Reply json(std::uint16_t status, std::string_view body);

  std::span<const std::uint8_t> bytes() const;
};

// A service's work on a request's body while it arrives, so that the work overlaps the
// upload. The server hands it the body so far each time more has come, on the
// connection's task, and passes it to `handle` with the whole body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The body's bytes so far, in the body's own buffer: each time the same bytes as
  // before, then more. The reader may change the bytes it was handed.
  virtual void arrived(std::span<std::uint8_t> so_far) = 0;
};

class GuestService {
 public:
  virtual ~GuestService() = default;

  // None admits the request; a reply refuses it and is sent unchanged (after the body
  // was read, unless its declared length is over the limit). Never waits.
  virtual std::optional<Reply> admit(const RequestHead& head) = 0;
  // The reader of an admitted request's body, or none (the body is then only kept).
  virtual std::unique_ptr<BodyReader> reader(const RequestHead&) { return nullptr; }
  // Answers an admitted request whose body arrived whole, with the reader that saw it
  // arrive (none when `reader` gave none).
  virtual boost::asio::awaitable<Reply> handle(RequestHead head, std::vector<std::uint8_t> body,
                                               std::unique_ptr<BodyReader> reader) = 0;
};

}  // namespace kivo::net::guest_http
