/*
 * Turns URL text into a Url whose fields are already serialised, then judges from those fields
 * whether the client may use it. parse_url cuts the text from the front: scheme, authority, path,
 * query, with the fragment dropped early. A special scheme's host goes through percent-decoding,
 * IDNA and the IPv4 number check in that order, so different spellings of one address end as one
 * value. The accessors and plain_http_allowed read only that result, so a change in host parsing
 * also changes which hosts count as loopback. Failures are short texts that leave out the URL. The
 * only shared state is the IDNA handle, opened once on first use.
 */
#include "kivo-core/link/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kivo-proto/utf8.hpp"

namespace kivo::link {

namespace {

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts; anything else falls through to the last line and gives a
// meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Does double duty: parse_port drops a port equal to this value, and is_special treats any scheme
// with a default port as special. Adding a scheme here therefore also changes how its slashes,
// host and path are parsed.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" has no default port, so it has to be named separately to get the special host and path
// rules.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Stricter than the plain host set, because it runs on a name that is already percent-decoded: a
// "%" still there cannot be the start of an escape to keep.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// Percent-encode sets of the rules, over bytes.
bool in_c0_control_set(unsigned char c) { return c <= 0x1f || c >= 0x7f; }
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is encoded only in the queries of special schemes.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

// "%" is in none of the sets used here, so text that is already encoded passes unchanged: "%20"
// stays "%20" and does not become "%2520".
template <class InSet>
void percent_encode(std::string& out, std::string_view in, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

// Decodes once and leaves malformed escapes as they stand: "%6C" becomes "l", while "%zz" or a
// "%4" at the end is copied. The result can hold any byte, NUL and "/" included, so the caller
// must check it afterwards.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---- IPv4 -----------------------------------------------------------------------------

// A number of the IPv4 parser (decimal, 0x hex, 0 octal); capped above 2^32 so that it
// cannot overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A lone "0" never gets here empty, because the octal branch needs
  // at least two characters.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_digit(c) || static_cast<unsigned>(c - '0') >= radix) return std::nullopt;
      d = static_cast<unsigned>(c - '0');
    }
    v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
  }
  return v;
}

// Always returns at least one part, even for empty text, so callers may use back() without a
// check. A trailing dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. A host that passes here and then fails
// parse_ipv4 is refused, not kept as a name. One trailing dot is ignored, so "127.0.0.1." is still
// numeric.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Needed besides ipv4_number: "08" is all digits but not valid octal, and must still count as a
  // number so that the host is refused and not taken for a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave over. With two numbers the limit is
  // 2^24, with four it is 2^8. "0x7f.1" gives 127 and 1, so the value is (127 << 24) + 1, which is
  // 127.0.0.1. A single number may go up to 2^32 - 1; the cap in ipv4_number lies above that, so a
  // capped value is refused here.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string ipv4_text(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

// ---- IPv6 -----------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Wider than the 16-bit pieces of the result; the values are narrowed only at the end.
  std::array<std::uint32_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so the parser can look ahead without separate bounds checks.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A "::" uses up one piece, which stays zero, and compress remembers the index after it. A
    // second "::" is refused below, since the split between the two would be ambiguous.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal. The tail fills two pieces, hence the limit of 6 on the index.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<std::uint32_t> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const auto n = static_cast<std::uint32_t>(at(p) - '0');
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            // A leading zero is refused, so unlike in a plain IPv4 host there is no octal form
            // here.
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        a[piece] = a[piece] * 0x100 + *v4;
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" at the end is an error. In "1::" the second colon is still to come, so that
      // passes and is handled at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = value;
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the gap.
    // For "::1", compress is 1 and piece is 2, so one swap takes a[1] to a[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be present.
    return std::nullopt;
  }
  std::array<std::uint16_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint16_t>(a[i]);
  return out;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best = 8;
  // Starting at 1 means that only a run of two or more can win, and the strict comparison below
  // keeps the first of equally long runs.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon is already written, so a single one completes the "::";
      // at the very start both are needed. For example, 1,0,0,0,0,0,0,2 gives "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    for (std::uint16_t v = a[i];; v = static_cast<std::uint16_t>(v >> 4)) {
      h.insert(h.begin(), kHex[v & 0xf]);
      if ((v >> 4) == 0) break;
    }
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Hosts ----------------------------------------------------------------------------

const UIDNA* idna() {
  struct Close {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  // Opened on the first call and closed at program exit; the initialisation of a local static is
  // thread-safe. A failed open is remembered as null and not tried again, after which only plain
  // ASCII names without "xn--" can be converted.
  static const std::unique_ptr<UIDNA, Close> instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    return std::unique_ptr<UIDNA, Close>(U_SUCCESS(err) ? p : nullptr);
  }();
  return instance.get();
}

// UTS #46 to ASCII without the hyphen and length checks (CheckHyphens and
// VerifyDnsLength false, as the rules ask).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string low = lower(domain);
  // Plain ASCII names skip ICU. A name with "xn--" in it does not, because its encoded labels have
  // to be validated.
  if (ascii && low.find("xn--") == std::string::npos) return low;
  const UIDNA* u = idna();
  if (u == nullptr) return std::nullopt;
  // If the result does not fit, ICU reports a buffer overflow, which counts as a failure below, so
  // a host is never cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(u, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err) || n < 0) return std::nullopt;
  // ICU reports these hyphen, length and empty-label problems in info.errors even when the call
  // succeeds. They are masked out; any other bit refuses the name.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

// "[...]": an IPv6 address in brackets, as both host kinds take it.
bool parse_bracketed_ipv6(std::string_view in, Url& url) {
  // The caller has checked that the text starts with "[", so it is not empty, and a closing "]"
  // means it has at least two characters, which keeps the substr below in range.
  if (in.back() != ']') return false;
  auto a = parse_ipv6(in.substr(1, in.size() - 2));
  if (!a) return false;
  url.host_kind = HostKind::Ipv6;
  url.ipv6 = *a;
  url.host = ipv6_text(*a);
  return true;
}

bool parse_special_host(std::string_view in, Url& url) {
  if (!in.empty() && in.front() == '[') return parse_bracketed_ipv6(in, url);
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return false;
  // Runs after decoding and IDNA, since either can bring in such characters: "%2F" in a host
  // becomes "/" and is refused here.
  if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); })) {
    return false;
  }
  // The number check must also follow the conversion, which maps full-width digits to ASCII ones;
  // tested earlier, such an address would pass as a name.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return false;
    url.host_kind = HostKind::Ipv4;
    url.ipv4 = *v4;
    url.host = ipv4_text(*v4);
    return true;
  }
  url.host_kind = HostKind::Name;
  url.host = std::move(*ascii);
  return true;
}

bool parse_opaque_host(std::string_view in, Url& url) {
  if (!in.empty() && in.front() == '[') return parse_bracketed_ipv6(in, url);
  if (std::any_of(in.begin(), in.end(), [](char c) { return c != '%' && forbidden_host_char(static_cast<unsigned char>(c)); })) {
    return false;
  }
  url.host_kind = in.empty() ? HostKind::None : HostKind::Opaque;
  url.host.clear();
  percent_encode(url.host, in, in_c0_control_set);
  return true;
}

bool parse_port(std::string_view in, Url& url) {
  if (in.empty()) return true;
  if (!std::all_of(in.begin(), in.end(), is_digit)) return false;
  std::uint32_t v = 0;
  for (const char c : in) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is; leading zeros are
    // harmless.
    if (v > 65535) return false;
  }
  if (default_port(url.scheme) != static_cast<std::uint16_t>(v)) url.port = static_cast<std::uint16_t>(v);
  return true;
}

// Dot segments also count when percent-encoded, in either case, so "%2E%2e" goes up a level just
// as ".." does.
bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL: "\" counts as "/", dot segments are resolved.
std::string special_path(std::string_view in) {
  std::vector<std::string> segments;
  if (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);
  for (;;) {
    std::size_t end = 0;
    while (end < in.size() && in[end] != '/' && in[end] != '\\') ++end;
    const std::string_view seg = in.substr(0, end);
    const bool last = end == in.size();
    if (double_dot(seg)) {
      // Going up from the root stays at the root: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty segment behind, which keeps the trailing slash:
      // "/a/b/.." gives "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      percent_encode(enc, seg, in_path_set);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    in.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

// Gives 0 when there is neither a port nor a default, as for "file" or an unknown scheme.
std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

std::string Url::target() const { return query ? path + "?" + *query : path; }

// Brackets stay around an IPv6 host, so the port's colon cannot be confused with those of the
// address. A default port does not appear, since parse_port never stores it.
std::string Url::host_header() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::bare_host() const {
  if (host_kind == HostKind::Ipv6) return host.substr(1, host.size() - 2);
  return host;
}

std::expected<Url, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (const char c : raw) {
    // Removed from the whole text before any splitting, so a line break inside the scheme or host
    // cannot hide a delimiter: "ht\ntp:" reads as "http:".
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view in = text;

  Url url;
  std::size_t colon = 0;
  if (in.empty() || !is_alpha(in[0])) return Fail("no scheme");
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.')) {
    ++colon;
  }
  if (colon == in.size() || in[colon] != ':') return Fail("no scheme");
  url.scheme = lower(in.substr(0, colon));
  in.remove_prefix(colon + 1);
  // The fragment is not part of anything the link uses.
  if (const std::size_t hash = in.find('#'); hash != std::string_view::npos) in = in.substr(0, hash);

  const bool special = url.special();
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view authority;
  bool has_authority = false;
  // For these schemes any number of slashes or backslashes may come before the host, even none:
  // "https:example.com" and "https:\\example.com" both have the host example.com. Other schemes,
  // and "file", need exactly the two.
  if (special && url.scheme != "file") {
    while (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
    has_authority = true;
  } else if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
    in.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < in.size() && !is_slash(in[end]) && in[end] != '?') ++end;
    authority = in.substr(0, end);
    in.remove_prefix(end);
    // The last "@" ends the user information, so in "a@b@host" the host is "host". What comes
    // before it is thrown away and not kept in the Url.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
      if (authority.empty()) return Fail("no host after the user information");
    }
    std::string_view host = authority;
    std::string_view port;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      // Only a colon outside brackets starts the port; those inside belong to an IPv6 address.
      if (authority[i] == ':' && !in_brackets) {
        host = authority.substr(0, i);
        port = authority.substr(i + 1);
        break;
      }
    }
    if (url.scheme == "file") {
      // The size comparison also catches a colon with nothing after it, where port is empty but
      // host is shorter than authority.
      if (!port.empty() || host.size() != authority.size()) return Fail("a file URL has no port");
      if (!host.empty() && !parse_special_host(host, url)) return Fail("bad host");
      // Compared after parsing, so "LOCALHOST" matches too. A file URL on localhost ends up the
      // same as one without a host.
      if (url.host == "localhost") {
        url.host.clear();
        url.host_kind = HostKind::None;
      }
    } else if (special) {
      if (host.empty()) return Fail("no host");
      if (!parse_special_host(host, url)) return Fail("bad host");
      if (!parse_port(port, url)) return Fail("bad port");
    } else {
      if (!parse_opaque_host(host, url)) return Fail("bad host");
      if (!parse_port(port, url)) return Fail("bad port");
    }
  }

  const std::size_t q = in.find('?');
  const std::string_view path = in.substr(0, q);
  if (special) {
    url.path = special_path(path);
  } else {
    // Dot segments and backslashes are left alone for other schemes. Without an authority only
    // control and non-ASCII bytes are encoded.
    percent_encode(url.path, path, has_authority ? in_path_set : in_c0_control_set);
  }
  if (q != std::string_view::npos) {
    std::string query;
    percent_encode(query, in.substr(q + 1), special ? in_special_query_set : in_query_set);
    // "?" with nothing after it gives an empty query, not an absent one, so target() still ends in
    // "?".
    url.query = std::move(query);
  }
  return url;
}

// Judges the parsed host alone and looks nothing up. The scheme is not checked here; the caller
// does that.
bool plain_http_allowed(const Url& url, bool debug_build) {
  switch (url.host_kind) {
    case HostKind::None:
    case HostKind::Opaque:
      return false;
    case HostKind::Ipv4: {
      const std::uint32_t a = url.ipv4;
      if ((a >> 24) == 127) return true;
      if (!debug_build) return false;
      return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
             (a >> 16) == ((169u << 8) | 254u);
    }
    case HostKind::Ipv6: {
      const auto& p = url.ipv6;
      const bool loopback = std::all_of(p.begin(), p.begin() + 7, [](std::uint16_t v) { return v == 0; }) && p[7] == 1;
      if (loopback) return true;
      if (!debug_build) return false;
      return (p[0] & 0xfe00) == 0xfc00 || (p[0] & 0xffc0) == 0xfe80;
    }
    case HostKind::Name: {
      std::string_view name = url.host;
      while (!name.empty() && name.back() == '.') name.remove_suffix(1);
      if (name.empty()) return false;
      const std::string low = lower(name);
      // The dot in the suffix matters: "app.localhost" passes, "mylocalhost" does not. Trailing
      // dots are already gone, so "localhost." passes as well.
      if (low == "localhost" || low.ends_with(".localhost")) return true;
      return debug_build && low.find('.') == std::string::npos;
    }
  }
  return false;
}

ApiResult<void> check_url_inner(std::string_view text, bool is_relay, bool debug_build, bool opt_in) {
  const std::string kind = is_relay ? "relay" : "server";
  auto url = parse_url(trim_white_space(text));
  // The reason from parse_url is dropped; the caller learns only which of the two URLs is wrong.
  if (!url) return std::unexpected(ApiCallError::unexpected("the " + kind + " URL is not a valid URL"));
  if (url->scheme == "https") return {};
  if (url->scheme == "http") {
    // The opt-in is tested first and admits any host, public ones included; it has no effect on
    // schemes other than http.
    if (opt_in && url->host_kind != HostKind::None) return {};
    if (plain_http_allowed(*url, debug_build)) return {};
    const std::string hosts =
        debug_build ? "loopback and private-network hosts in debug builds" : "loopback hosts in release builds";
    return std::unexpected(ApiCallError::unexpected("the " + kind +
                                                    " URL must use https:// (plain http:// is allowed only for " +
                                                    hosts + ")"));
  }
  return std::unexpected(ApiCallError::unexpected("the " + kind + " URL must start with https://"));
}

}  // namespace kivo::link
