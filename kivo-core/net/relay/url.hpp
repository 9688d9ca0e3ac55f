#pragma once
// The relay URL: https or wss (the same relay either way), a host (a name, a dotted IPv4
// address or a bracketed IPv6 address), an optional port (443 when absent) and the
// request target of the relay's WebSocket (path and query; "/" when absent).

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo-core/net/stream.hpp"

namespace kivo::net::relay {

struct RelayUrl {
  std::string text;  // as configured
  std::string host;  // IPv6 without its brackets; names in lower case
  std::uint16_t port = 443;
  std::string target = "/";
  bool host_is_ip = false;

  // The same relay: host, port and target equal.
  bool same_relay(const RelayUrl& o) const { return host == o.host && port == o.port && target == o.target; }
  // The HTTP Host header's value.
  std::string host_header() const;
};

// BadAddress "bad relay URL <text>: <why>" when the text is not such a URL.
NetResult<RelayUrl> parse_relay_url(std::string_view text);

}  // namespace kivo::net::relay
