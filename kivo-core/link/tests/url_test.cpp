/*
 * Pins down URL handling from raw text to request target. One test checks which URLs are admitted,
 * the next how a URL is taken apart, the third how a client keeps its base URL and joins paths to
 * it, and the last covers path templates, object timeouts and byte ranges. Failures are compared
 * by their full text, so rewording a message breaks these tests. The io_context objects are never
 * run, so nothing here connects.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "kivo-core/link/client.hpp"
#include "kivo-core/link/url.hpp"

namespace kivo::link {
namespace url_test {

// The text of a failure, or "ok".
std::string outcome(const ApiResult<void>& r) { return r ? "ok" : r.error().text(); }

// The two texts differ only in their last words, so a refused case also shows which rule refused
// it, the release one or the debug one.
constexpr const char* kRelease = "unexpected server response: the server URL must use https:// (plain http:// is "
                                 "allowed only for loopback hosts in release builds)";
constexpr const char* kDebug = "unexpected server response: the server URL must use https:// (plain http:// is "
                               "allowed only for loopback and private-network hosts in debug builds)";

// Passes the flags in by hand, so one build of the test exercises both the release and the debug
// rule.
TEST(UrlRule, TableOfCases) {
  struct Case {
    const char* url;
    // Selects "relay URL" or "server URL" in the message.
    bool relay;
    bool debug;
    bool opt_in;
    std::string expect;
  };
  const Case cases[] = {
      // https is always accepted.
      {"https://kivo.example", false, false, false, "ok"},
      {"  https://127.0.0.1:8443/api  ", false, false, false, "ok"},
      // The release rule: loopback and localhost names, with or without a port.
      {"http://localhost", false, false, false, "ok"},
      {"http://LOCALHOST./", false, false, false, "ok"},
      {"http://api.localhost:8080", false, false, false, "ok"},
      {"http://127.0.0.53", false, false, false, "ok"},
      {"http://[::1]:80/x", false, false, false, "ok"},
      {"http://127.1", false, false, false, "ok"},  // IPv4 in a short form is read as 127.0.0.1
      {"http://0x7f.1", false, false, false, "ok"},
      {"http://192.168.1.10", false, false, false, kRelease},
      {"http://localhost.example", false, false, false, kRelease},
      {"http://kivo", false, false, false, kRelease},
      {"http://[::ffff:127.0.0.1]", false, false, false, kRelease},
      // The debug rule adds private networks and single labels.
      {"http://192.168.1.10", false, true, false, "ok"},
      {"http://10.1.2.3:9", false, true, false, "ok"},
      {"http://169.254.0.1", false, true, false, "ok"},
      {"http://172.16.0.1", false, true, false, "ok"},
      {"http://kivo", false, true, false, "ok"},
      {"http://[fe80::1]", false, true, false, "ok"},
      {"http://[fd00::2]", false, true, false, "ok"},
      {"http://172.32.0.1", false, true, false, kDebug},
      {"http://kivo.example", false, true, false, kDebug},
      {"http://[::ffff:127.0.0.1]", false, true, false, kDebug},
      // The operator's opt-in admits any host.
      {"http://192.168.1.10", false, false, true, "ok"},
      {"http://kivo.example:8080", false, false, true, "ok"},
      // Other schemes, and texts that are no URL.
      {"ftp://kivo.example", false, false, false, "unexpected server response: the server URL must start with https://"},
      {"wss://relay.example", true, false, false, "unexpected server response: the relay URL must start with https://"},
      {"not a url", true, false, false, "unexpected server response: the relay URL is not a valid URL"},
      {"https://", false, false, false, "unexpected server response: the server URL is not a valid URL"},
      {"https://exa mple.com", false, false, false, "unexpected server response: the server URL is not a valid URL"},
      {"https://[::1", false, false, false, "unexpected server response: the server URL is not a valid URL"},
      {"https://example.com:99999", false, false, false, "unexpected server response: the server URL is not a valid URL"},
      {"https://1.2.3.256", false, false, false, "unexpected server response: the server URL is not a valid URL"},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT line, so the trace is what names the failing URL.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(check_url_inner(c.url, c.relay, c.debug, c.opt_in)), c.expect);
  }
  // The three entry points fix their flags.
  EXPECT_EQ(outcome(check_url("http://192.168.1.10", false)), kRelease);
  // The address refused just above passes here and below once the third argument is true, so a
  // flag that got lost on the way would show.
  EXPECT_EQ(outcome(check_url_with("http://192.168.1.10", false, true)), "ok");
  EXPECT_EQ(outcome(check_url_for_build("http://192.168.1.10", false, true)), "ok");
}

// Compares the normalized parts, not the input text: scheme and host case, escapes in the host,
// number forms and dot segments are all resolved by then.
TEST(UrlParse, HostsPortsAndPathsAsBrowsersReadThem) {
  struct Case {
    const char* in;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  // In the first case "." vanishes and "b/.." cancels out, so /a/./b/../c becomes /a/c; the space
  // becomes %20 and the fragment is no part of the target. Of two equally long zero runs in an
  // IPv6 address the first is shortened. 3232235786 is 192*2^24 + 168*2^16 + 1*2^8 + 10, hence
  // 192.168.1.10.
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a/./b/../c?x=1 2#frag", "example.com", 443, "/a/c?x=1%202"},
      {"https://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example", 443, "/"},
      {"https://[0:0:0:0:0:0:0:1]:8443", "[::1]", 8443, "/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", 443, "/"},
      {"https://user:pw@10.0.0.1:81\\v1\\me", "10.0.0.1", 81, "/v1/me"},
      {"https://%6c%6fcalhost/{x}", "localhost", 443, "/%7Bx%7D"},
      {"http://3232235786/", "192.168.1.10", 80, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    // Must be an ASSERT, since the lines below dereference the result, which holds no URL after a
    // failure.
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port_or_default(), c.port);
    EXPECT_EQ(u->target(), c.target);
  }
  EXPECT_FALSE(parse_url("https://a..b%zz/"));  // "%" stays and is forbidden in a domain
  EXPECT_FALSE(parse_url("https://exa<mple.com/"));
  EXPECT_FALSE(parse_url("https://1.2.3.4.5/"));  // ends in a number but is no IPv4 address
}

TEST(ServerClientUrl, BaseUrlsTrimmedAndPrefixChecked) {
  boost::asio::io_context io;
  // The executor is only handed over; creating a client and building a request need no running
  // loop here.
  const auto make = [&](const char* base) { return ServerClient::create(io.get_executor(), base, TlsRoots::system(), {}); };
  struct Case {
    const char* base;
    const char* kept;
    const char* me;  // the request target of "/v1/me"
  };
  // Outer whitespace goes first, then every trailing slash, so "/api//" is kept as "/api". Joining
  // "/v1/me" then gives "/api/v1/me" with no doubled slash.
  const Case ok[] = {
      {" https://127.0.0.1:8443/ \n", "https://127.0.0.1:8443", "/v1/me"},
      {"https://127.0.0.1:8443/api//", "https://127.0.0.1:8443/api", "/api/v1/me"},
      {"http://localhost:8080", "http://localhost:8080", "/v1/me"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.base);
    auto client = make(c.base);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->base_url(), c.kept);
    EXPECT_EQ(client->debug(), std::string("ServerClient(") + c.kept + ")");
    auto req = client->request(api::Method::Get, "/v1/me", std::nullopt);
    ASSERT_TRUE(req.url());
    EXPECT_EQ(req.url()->target(), c.me);
  }
  for (const char* bad : {"", "https://", "HTTPS://kivo.example", "ftp://kivo.example", "  "}) {
    SCOPED_TRACE(bad);
    auto client = make(bad);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(),
              "unexpected server response: the server URL must start with http:// or https://");
  }
  // The URL rule applies to the base URL itself, with the caller's opt-in.
  auto lan = make("http://192.168.1.10");
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().text(), kRelease);
  // The same address is accepted once the last argument, the opt-in, is true.
  EXPECT_TRUE(ServerClient::with_plain_http(io.get_executor(), "http://192.168.1.10", TlsRoots::system(), {}, true));
}

TEST(ServerClientPaths, FillHoldObjectPathsAndObjectTimeouts) {
  // Replaces only the named placeholder, braces included: {hold_id} stays, an absent name changes
  // nothing, and {a} is filled each time it occurs while {aa} is left alone.
  EXPECT_EQ(link::fill("/v1/holds/{hold_id}/chunks/{index}", "index", "7"), "/v1/holds/{hold_id}/chunks/7");
  EXPECT_EQ(link::fill("/v1/invites/{invite_id}", "hold_id", "x"), "/v1/invites/{invite_id}");
  EXPECT_EQ(link::fill("{a}{a}{aa}", "a", "1"), "11{aa}");

  HoldId hold;
  // Gives each byte a different value, from 0xf0 up to 0xff, so an id with bytes lost or reordered
  // would not look the same.
  for (std::size_t i = 0; i < hold.bytes.size(); ++i) hold.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  const std::string id = hold.to_base64();
  // 16 bytes are 128 bits; at 6 bits a character that rounds up to 22, with no padding.
  ASSERT_EQ(id.size(), 22u);
  EXPECT_EQ(hold_object_path(hold, HoldObject::header()), "/v1/holds/" + id + "/header");
  EXPECT_EQ(hold_object_path(hold, HoldObject::chunk_at(0)), "/v1/holds/" + id + "/chunks/0");
  // This index does not fit in 32 bits, so a narrower type anywhere on the way would alter the
  // path.
  EXPECT_EQ(hold_object_path(hold, HoldObject::chunk_at(1234567890123)), "/v1/holds/" + id + "/chunks/1234567890123");

  boost::asio::io_context io;
  ClientOptions o;
  // The odd 5 ns show that the configured timeout is carried at full precision and not rounded to
  // seconds.
  o.request_timeout = std::chrono::seconds(30) + std::chrono::nanoseconds(5);
  auto client = ServerClient::create(io.get_executor(), "https://kivo.example", TlsRoots::system(), o);
  ASSERT_TRUE(client);
  using std::chrono::seconds;
  const auto ns5 = std::chrono::nanoseconds(5);
  EXPECT_EQ(client->object_timeout(0), seconds(30) + ns5);
  EXPECT_EQ(client->object_timeout(8191), seconds(30) + ns5);
  // One second is added for each full 8192 bytes: 8191 adds none, 8192 adds one, and 2^20 bytes
  // add 128, giving 158 seconds.
  EXPECT_EQ(client->object_timeout(8192), seconds(31) + ns5);
  EXPECT_EQ(client->object_timeout(1u << 20), seconds(158) + ns5);
  EXPECT_EQ(client->object_timeout(~std::uint64_t{0}), Duration::max());  // saturates, never wraps

  // The second field is the end, exclusive, while the header's last byte is inclusive: 65536
  // becomes 65535. The empty range at 5 gives 5-4, and an end of 0 stays 0 instead of wrapping.
  EXPECT_EQ((ByteRange{0, 65536}).header_value(), "bytes=0-65535");
  EXPECT_EQ((ByteRange{5, 5}).header_value(), "bytes=5-4");
  EXPECT_EQ((ByteRange{0, 0}).header_value(), "bytes=0-0");
}

}  // namespace url_test
}  // namespace kivo::link
