#pragma once
// URLs read as browsers read them (the WHATWG URL rules) as far as the server link needs
// them: the special schemes with their hosts (names through IDNA, IPv4 in every numeric
// form, IPv6), ports, paths and queries; other schemes only as far as whether they parse.
// And the rule that says where plain http:// is allowed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-core/link/errors.hpp"

namespace kivo::link {

enum class HostKind { None, Name, Ipv4, Ipv6, Opaque };

struct Url {
  std::string scheme;  // lower case, without ":"
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised: a name in lower-case ASCII, dotted IPv4, "[<IPv6>]"
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised; at least "/" for a special scheme
  std::optional<std::string> query;   // without its "?"

  bool special() const;
  // The port, else the scheme's default (443 for https and wss, 80 for http and ws).
  std::uint16_t port_or_default() const;
  // The request target: path and query.
  std::string target() const;
  // The value of the Host header: host, and ":port" when the URL has a port.
  std::string host_header() const;
  // The host as a resolver or an address parser takes it: without IPv6 brackets.
  std::string bare_host() const;
};

// The URL, or why it does not parse (without the text itself). Surrounding C0 controls
// and spaces are dropped and tabs and line breaks removed, as the rules say.
std::expected<Url, std::string> parse_url(std::string_view text);

// Whether plain http is allowed to the URL's host: loopback addresses and localhost
// names; with debug_build also private-network addresses and single-label names.
bool plain_http_allowed(const Url& url, bool debug_build);

// The URL rule for the server URL (is_relay false) and the relay URL (is_relay true):
// https always; http only with the operator's opt-in or where plain_http_allowed says so.
ApiResult<void> check_url_inner(std::string_view url, bool is_relay, bool debug_build, bool opt_in);
inline ApiResult<void> check_url(std::string_view url, bool is_relay) {
  return check_url_inner(url, is_relay, false, false);
}
inline ApiResult<void> check_url_with(std::string_view url, bool is_relay, bool opt_in) {
  return check_url_inner(url, is_relay, false, opt_in);
}
inline ApiResult<void> check_url_for_build(std::string_view url, bool is_relay, bool debug_build) {
  return check_url_inner(url, is_relay, debug_build, false);
}

}  // namespace kivo::link
