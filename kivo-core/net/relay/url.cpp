/*
 * Splits a relay URL in stages: permitted characters, scheme, authority and target, then host,
 * port and target. The first check that fails returns BadAddress with the quoted text. Host and
 * port are stored in one normal form, so same_relay can compare plain fields, and host_header puts
 * them together again for the request.
 */
#include "kivo-core/net/relay/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

#include "kivo-proto/codec/frame.hpp"

namespace kivo::net::relay {

namespace ip = boost::asio::ip;

namespace {

// Only s is lowered, so the prefix must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The cast matters: the ctype functions are undefined for negative char values.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

}  // namespace

std::string RelayUrl::host_header() const {
  // A parsed host contains a colon only if it is an IPv6 address, since name_char admits none.
  // Host ::1 with port 8443 gives [::1]:8443; the default port 443 is left out.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 443) h += ":" + std::to_string(port);
  return h;
}

NetResult<RelayUrl> parse_relay_url(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(
        NetError::bad_address("bad relay URL " + codec::quoted(text.substr(0, 200)) + ": " + std::string(why)));
  };
  // Runs before any splitting, so no space or line break can reach the host or target used in the
  // HTTP request. Empty text passes here and fails at the scheme.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      })) {
    return bad("white space, control or non-ASCII characters");
  }
  std::string_view rest;
  if (starts_with_nocase(text, "https://")) {
    rest = text.substr(8);
  } else if (starts_with_nocase(text, "wss://")) {
    rest = text.substr(6);
  } else {
    return bad("expected https:// or wss://");
  }
  if (rest.find('#') != std::string_view::npos) return bad("a fragment is not allowed");
  // npos is the largest size_t, so min gives whichever delimiter comes first, or npos when there
  // is neither. In relay.example:8443?x=/a the authority ends at the question mark, index 18. The
  // npos test below is needed because substr(npos) would throw.
  const std::size_t end = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");

  RelayUrl url;
  url.text = std::string(text);
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after the host");
      port = after.substr(1);
      has_port = true;
    }
    boost::system::error_code ec;
    const auto a = ip::make_address_v6(std::string(host), ec);
    // A zone such as %eth0 is refused even where the address parser accepts it. The host is then
    // stored as the parser prints it, so 0:0:0:0:0:0:0:1 and ::1 compare equal.
    if (ec || host.find('%') != std::string_view::npos) return bad("bad IPv6 address");
    url.host = a.to_string();
    url.host_is_ip = true;
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: ::1 leaves an empty
    // host.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return bad("missing host");
    if (host.size() > 253 || !std::all_of(host.begin(), host.end(), name_char) || host.front() == '.' ||
        host.front() == '-' || host.find("..") != std::string_view::npos) {
      return bad("bad host name");
    }
    const bool numeric = std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
    if (numeric) {
      boost::system::error_code ec;
      const auto a = ip::make_address_v4(std::string(host), ec);
      if (ec) return bad("bad IPv4 address");
      url.host = a.to_string();
      url.host_is_ip = true;
    } else {
      url.host.resize(host.size());
      std::transform(host.begin(), host.end(), url.host.begin(),
                     [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
      // Makes relay.example. and relay.example the same relay. The host cannot become empty, as a
      // leading dot was refused above.
      if (url.host.back() == '.') url.host.pop_back();
    }
  }
  if (has_port) {
    // Five digits at most keep the sum below from overflowing. A colon with nothing after it is an
    // error, not the default port; 00443 is accepted as 443.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad("bad port");
    }
    unsigned value = 0;
    for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535) return bad("bad port");
    url.port = static_cast<std::uint16_t>(value);
  }
  // The target has to start with a slash, so ?a=1 becomes /?a=1.
  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

}  // namespace kivo::net::relay
