/*
 * Checks the message functions, the body limits and the connection counts without opening a
 * socket. Requests are built in memory and passed to request_head; replies go through
 * build_response and Beast's own serializer into a string, so the answer tests compare the bytes a
 * client would receive. The last test drives the counts directly and relies on the lifetime of its
 * guards to give places back.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/write.hpp>

#include "kivo-core/net/guest_http/listener.hpp"
#include "kivo-core/net/guest_http/message.hpp"

namespace kivo::net::guest_http {
namespace message_test {

namespace asio = boost::asio;

// The two endpoints differ in address and port, so a head that swapped peer and local would fail
// the comparison.
const Endpoint kPeer{asio::ip::make_address("10.9.0.2"), 40000};
const Endpoint kLocal{asio::ip::make_address("10.9.0.1"), 50123};

http::request_header<> request(std::string_view method, std::string_view target,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::request_header<> r;
  r.method_string(method);
  r.target(target);
  r.version(11);
  // insert keeps an earlier field of the same name, where set would replace it; the tests of
  // repeated headers depend on this.
  for (const auto& [name, value] : headers) r.insert(name, value);
  return r;
}

// A stream that keeps what is written to it.
struct TextStream {
  std::string text;
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    // Success is reported for every call and all buffers are taken, so a write to this stream is
    // never short.
    ec = {};
    std::size_t n = 0;
    for (const auto b : boost::beast::buffers_range_ref(buffers)) {
      text.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    // Beast's synchronous stream requirements ask for this form as well; as the other one never
    // sets an error, there is nothing to throw.
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }
};

std::string written(const Reply& reply) {
  // The answer borrows the reply's bytes, and the caller's reply lives until this function
  // returns, past the write. It is not const because the serializer of a buffer_body updates the
  // body as it goes.
  Answer a = build_response(reply);
  TextStream out;
  http::write(out, a);
  return out.text;
}

TEST(GuestHttpHead, TheTargetGivesThePathAndWhetherAQueryCame) {
  struct Case {
    std::string_view target;
    std::string_view path;
    bool query;
  };
  // The bare "?" still counts as a query though nothing follows it, the percent escape is not
  // decoded, and an absolute target without a path falls back to "/".
  const Case cases[] = {
      {"/g/abc/info", "/g/abc/info", false},
      {"/g/abc/info?x=1", "/g/abc/info", true},
      {"/g/abc/?", "/g/abc/", true},
      {"/g/%61bc/info", "/g/%61bc/info", false},  // as sent: the tag covers these bytes
      {"http://10.9.0.1:50123/g/abc/info?y", "/g/abc/info", true},
      {"http://10.9.0.1:50123", "/", false},
      {"*", "*", false},
  };
  for (const auto& c : cases) {
    const RequestHead h = request_head(request("GET", c.target), kPeer, kLocal);
    EXPECT_EQ(h.path, c.path) << c.target;
    EXPECT_EQ(h.query, c.query) << c.target;
  }
}

TEST(GuestHttpHead, AHeaderCountsOnlyOnceAndAsVisibleText) {
  // The two origin fields differ in case, which shows that names are matched without regard to it
  // and that both count as one header given twice.
  const RequestHead h = request_head(request("PUT", "/g/x",
                                             {{"Host", "10.9.0.1:50123"},
                                              {"Origin", "http://a"},
                                              {"origin", "http://b"},
                                              {"Content-Type", "application/octet-stream"},
                                              {"X-Kivo-Auth", "7.tag\twith tab"},
                                              {"X-Kivo-Last", "1"},
                                              {"Accept", "text/html,*/*;q=0.8"}}),
                                     kPeer, kLocal);
  EXPECT_EQ(h.method, "PUT");
  EXPECT_EQ(h.host, "10.9.0.1:50123");
  EXPECT_EQ(h.origin, std::nullopt);  // given twice
  EXPECT_EQ(h.content_type, "application/octet-stream");
  EXPECT_EQ(h.auth, "7.tag\twith tab");
  EXPECT_EQ(h.accept, "text/html,*/*;q=0.8");
  EXPECT_TRUE(h.last);
  EXPECT_EQ(h.peer, kPeer);
  EXPECT_EQ(h.local, kLocal);

  // A byte outside visible ASCII makes the header absent.
  EXPECT_EQ(request_head(request("GET", "/", {{"host", "caf\xc3\xa9"}}), kPeer, kLocal).host, std::nullopt);
  // 0x7f is 127, one past the last visible character.
  EXPECT_EQ(request_head(request("GET", "/", {{"host", "a\x7f"}}), kPeer, kLocal).host, std::nullopt);
  // An extension method keeps its own text.
  EXPECT_EQ(request_head(request("get", "/"), kPeer, kLocal).method, "get");

  // The pair of equal values fails as well: header_text gives none for a repeated header before
  // its value is looked at. The empty list stands for a request without the header.
  const std::vector<std::vector<std::pair<std::string, std::string>>> not_last = {
      {{"x-kivo-last", "true"}}, {{"x-kivo-last", "01"}}, {{"x-kivo-last", "1"}, {"x-kivo-last", "1"}}, {}};
  for (const auto& headers : not_last) EXPECT_FALSE(request_head(request("PUT", "/", headers), kPeer, kLocal).last);
}

TEST(GuestHttpAnswer, EveryAnswerCarriesTheFixedHeadersAndItsBodyLength) {
  const std::string text = written(Reply::json(410, R"({"error":"ended"})"));
  // Comparing the whole text also pins the order: Content-Length comes last because build_response
  // sets it after the other headers. The body is 17 bytes long.
  EXPECT_EQ(text,
            "HTTP/1.1 410 Gone\r\n"
            "content-type: application/json\r\n"
            "cache-control: no-store\r\n"
            "referrer-policy: no-referrer\r\n"
            "x-content-type-options: nosniff\r\n"
            "content-security-policy: default-src 'self'; connect-src 'self'; worker-src 'self' blob:; "
            "script-src 'self' 'wasm-unsafe-eval'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n"
            "Content-Length: 17\r\n"
            "\r\n"
            R"({"error":"ended"})");
  // An empty body is an answer of length 0; a 204 has none.
  EXPECT_NE(written(Reply::json(200, "")).find("Content-Length: 0\r\n"), std::string::npos);
  // The empty body alone does not decide this: the same body with status 200 has a length of 0,
  // while 204 removes the field.
  EXPECT_EQ(written(Reply::json(204, "")).find("Content-Length"), std::string::npos);
}

TEST(GuestHttpAnswer, ABadStatusIs500AndBadHeadersAreLeftOut) {
  // 99 and 1000 lie just outside the accepted range, and 65535 is the largest value the status
  // field can hold.
  for (const std::uint16_t status : {0, 99, 1000, 65535}) {
    EXPECT_TRUE(written(Reply::json(status, "{}")).starts_with("HTTP/1.1 500 ")) << status;
  }
  EXPECT_TRUE(written(Reply::json(999, "{}")).starts_with("HTTP/1.1 999 "));

  Reply r = Reply::json(308, "");
  // The control case would start a header line of its own if its CR and LF got through, which is
  // why "set-cookie" is searched for below. Bytes from 128 up pass here, although header_text
  // refuses them in a request.
  r.headers = {{"location", "/g/abc/"},
               {"x-bad name", "v"},
               {"", "v"},
               {"x-control", "a\r\nset-cookie: s=1"},
               {"x-del", "a\x7f"},
               {"x-tab", "a\tb"},
               {"x-high", "caf\xc3\xa9"},
               {"cache-control", "max-age=5"}};
  const std::string text = written(r);
  EXPECT_NE(text.find("location: /g/abc/\r\n"), std::string::npos);
  EXPECT_NE(text.find("x-tab: a\tb\r\n"), std::string::npos);
  EXPECT_NE(text.find("x-high: caf\xc3\xa9\r\n"), std::string::npos);
  // The last pattern catches the field with the empty name, which has no name to search for.
  for (const char* gone : {"x-bad", "x-control", "set-cookie", "x-del", ": v\r\n"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  // A reply's own header replaces a fixed one of the same name.
  EXPECT_NE(text.find("cache-control: max-age=5\r\n"), std::string::npos);
  EXPECT_EQ(text.find("no-store"), std::string::npos);
}

TEST(GuestHttpAnswer, ConstantBytesAreSentAsTheyAre) {
  static constexpr std::uint8_t kPage[] = {'<', 'p', '>'};
  Reply r;
  r.content_type = "text/html; charset=utf-8";
  // Selects the span alternative of the body; kPage is static, so its bytes outlast the reply.
  r.body = std::span<const std::uint8_t>(kPage);
  const std::string text = written(r);
  EXPECT_TRUE(text.ends_with("Content-Length: 3\r\n\r\n<p>"));
  EXPECT_NE(text.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos);
}

TEST(GuestHttpLimits, APutTakesOneSealedChunkEverythingElseOneMebibyte) {
  // 2^22 + 40 = 4,194,344 and 2^16 + 40 = 65,576.
  EXPECT_EQ(body_limit("PUT", 22), 4'194'344u);
  EXPECT_EQ(body_limit("PUT", 16), 65'576u);
  EXPECT_EQ(body_limit("POST", 22), 1'048'576u);
  // Methods are compared with case, so "put" is not PUT and gets the general limit.
  EXPECT_EQ(body_limit("put", 22), 1'048'576u);
}

TEST(GuestHttpConns, TheCapsHoldAndAReleaseFreesItsPlace) {
  auto conns = Conns::create();
  const auto a = asio::ip::make_address("10.9.0.2");
  std::vector<Conns::Guard> held;
  // Each guard must be kept: one that is dropped gives its place back at once, and the cap would
  // never be reached.
  for (int i = 0; i < 4; ++i) held.push_back(*conns->count(a));
  EXPECT_FALSE(conns->count(a));
  EXPECT_EQ(conns->of(a), 4u);
  for (int i = 0; i < 12; ++i) held.push_back(*conns->count(asio::ip::make_address_v4(0x0a090100u + i)));
  EXPECT_EQ(conns->total(), 16u);
  // This address has no connection yet, so only the total can refuse it.
  EXPECT_FALSE(conns->count(asio::ip::make_address("10.9.0.99")));

  // erase shifts the later guards down by move assignment, which swaps, so the first guard travels
  // to the last slot and is destroyed there. Exactly one place is released, and it is the one from
  // address a.
  held.erase(held.begin());  // one of a's
  EXPECT_EQ(conns->total(), 15u);
  EXPECT_EQ(conns->of(a), 3u);
  EXPECT_TRUE(conns->count(a));  // taken and at once released again
  held.clear();
  EXPECT_EQ(conns->total(), 0u);
  EXPECT_EQ(conns->of(a), 0u);
}

}  // namespace message_test
}  // namespace kivo::net::guest_http
