#include <gtest/gtest.h>

#include <sodium/crypto_hash_sha256.h>
#include <sodium/utils.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "kivo-core/guest/shared.hpp"
#include "kivo-core/net/guest_http/message.hpp"
#include "testing/async_support.hpp"
#include "testing/fake_clock.hpp"

namespace kivo::guest {
namespace admission_test {

namespace asio = boost::asio;
using asio::awaitable;
using engine::TransferEvent;
using engine::TransferState;
using net::guest_http::Endpoint;
using testing::FakeClock;
using testing::run_on;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 50123;
constexpr std::string_view kListener = "192.168.1.20:50123";

std::string text_of(const Reply& r) {
  const auto b = r.bytes();
  return {b.begin(), b.end()};
}

bool is_ended(const std::optional<Reply>& r) {
  return r && r->status == 410 && text_of(*r) == R"({"error":"ended"})" && r->content_type == "application/json" &&
         r->headers.empty();
}

class GuestAdmission : public testing::RuntimeFixture {
 protected:
  GuestAdmission() { open("192.168.1.20", 24); }

  void open(const char* ip, std::uint8_t prefix) {
    auto [etx, erx] = async::channel<TransferEvent>();
    auto [ntx, nrx] = async::channel<GuestNotice>();
    GuestConfig cfg("alice", "/nonexistent", *GuestInterface::make(asio::ip::make_address_v4(ip), prefix));
    cfg.ended_grace = 0ms;  // no listener to keep
    token.bytes.fill(0x11);
    GuestKey key;
    key.bytes.fill(0x22);
    Hooks hooks;
    hooks.mono_clock = clock.mono();
    shared = std::make_shared<Shared>(SharedInit{std::move(cfg), token, key, std::move(etx), std::move(ntx),
                                                 rt.executor(), rt.blocking_executor(), std::move(hooks)});
    events.emplace(std::move(erx));
    notices.emplace(std::move(nrx));
    local = Endpoint(asio::ip::make_address(ip), kPort);
  }

  // A request that admission lets through: GET of the page from a neighbour.
  RequestHead good(std::string_view rest = "/") const {
    RequestHead h;
    h.method = "GET";
    h.path = "/g/" + token.to_base64() + std::string(rest);
    h.host = fmt::format("{}:{}", local.address().to_string(), kPort);
    h.peer = Endpoint(asio::ip::make_address("192.168.1.77"), 40000);
    h.local = local;
    return h;
  }
  RequestHead from(const char* peer) const {
    RequestHead h = good();
    h.peer = Endpoint(asio::ip::make_address(peer), 40000);
    return h;
  }
  RequestHead bad_host(const char* peer = "192.168.1.77") const {
    RequestHead h = from(peer);
    h.host = "localhost:50123";
    return h;
  }
  RequestHead bad_token(const char* peer = "192.168.1.77") const {
    RequestHead h = from(peer);
    h.path = "/g/" + GuestToken{}.to_base64() + "/";
    return h;
  }

  bool admitted(const RequestHead& h) { return !shared->admit(h); }
  bool locked(const char* peer = "192.168.1.77") const {
    return shared->is_locked(asio::ip::make_address(peer));
  }
  void refuse(int n, const RequestHead& h) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(is_ended(shared->admit(h)));
  }

  FakeClock clock;
  GuestToken token;
  Endpoint local;
  std::shared_ptr<Shared> shared;
  std::optional<async::Receiver<TransferEvent>> events;
  std::optional<async::Receiver<GuestNotice>> notices;
};

TEST_F(GuestAdmission, EachStepAdmitsOrRefusesAndSaysWhetherTheRefusalCounts) {
  const std::string t = token.to_base64();
  enum class Verdict { Admitted, Counted, NotCounted };
  using V = Verdict;
  struct Case {
    const char* what;
    std::function<void(RequestHead&)> change;
    Verdict verdict;
  };
  const auto set = [](std::optional<std::string> RequestHead::*field, std::optional<std::string> v) {
    return [field, v](RequestHead& h) { h.*field = v; };
  };
  const auto upload = [&](std::string method, std::string rest, std::optional<std::string> type) {
    return [=](RequestHead& h) {
      h.method = method;
      h.path = "/g/" + t + rest;
      h.content_type = type;
    };
  };
  const std::string chunk = "/batches/" + GuestBatchId{}.to_base64() + "/files/0/chunks/0";
  const std::string finish = "/batches/" + GuestBatchId{}.to_base64() + "/files/0/finish";
  const Case cases[] = {
      {"the page from a neighbour", [](RequestHead&) {}, V::Admitted},
      {"info without a content type", [&](RequestHead& h) { h.path = "/g/" + t + "/info"; }, V::Admitted},
      {"a query is not admission's business", [](RequestHead& h) { h.query = true; }, V::Admitted},
      // Host
      {"no host", set(&RequestHead::host, std::nullopt), V::Counted},
      {"host with a trailing dot", set(&RequestHead::host, "192.168.1.20.:50123"), V::Counted},
      {"host with a dot after the port", set(&RequestHead::host, "192.168.1.20:50123."), V::Counted},
      {"localhost", set(&RequestHead::host, "localhost:50123"), V::Counted},
      {"host without the port", set(&RequestHead::host, "192.168.1.20"), V::Counted},
      {"host with another port", set(&RequestHead::host, "192.168.1.20:80"), V::Counted},
      // Origin
      {"the listener's origin", set(&RequestHead::origin, "http://192.168.1.20:50123"), V::Admitted},
      {"https", set(&RequestHead::origin, "https://192.168.1.20:50123"), V::Counted},
      {"the origin null", set(&RequestHead::origin, "null"), V::Counted},
      {"an origin with a path", set(&RequestHead::origin, "http://192.168.1.20:50123/"), V::Counted},
      // Content types of the upload routes
      {"batches as JSON", upload("POST", "/batches", "application/json"), V::Admitted},
      {"batches as JSON with a charset", upload("POST", "/batches", "Application/JSON; charset=utf-8"), V::Admitted},
      {"batches as JSON with spaces", upload("POST", "/batches", "  application/json ;x"), V::Admitted},
      {"batches as text", upload("POST", "/batches", "text/plain"), V::Counted},
      {"batches without a type", upload("POST", "/batches", std::nullopt), V::Counted},
      {"batches as a longer type", upload("POST", "/batches", "application/jsonx"), V::Counted},
      {"a chunk as bytes", upload("PUT", chunk, "application/octet-stream"), V::Admitted},
      {"a chunk without a type", upload("PUT", chunk, std::nullopt), V::Counted},
      {"a chunk as JSON", upload("PUT", chunk, "application/json"), V::Counted},
      {"a finish as bytes", upload("POST", finish, "application/octet-stream"), V::Admitted},
      {"a finish as JSON", upload("POST", finish, "application/json"), V::Counted},
      {"GET of a chunk path needs no type", upload("GET", chunk, std::nullopt), V::Admitted},
      // Family and network
      {"an IPv6 client",
       [](RequestHead& h) { h.peer = Endpoint(asio::ip::make_address("fe80::1"), 40000); }, V::Counted},
      {"a client of another /24",
       [](RequestHead& h) { h.peer = Endpoint(asio::ip::make_address("192.168.2.77"), 40000); }, V::Counted},
      // Path and token
      {"a path without /g/", [](RequestHead& h) { h.path = "/"; }, V::Counted},
      {"a path under another prefix", [&](RequestHead& h) { h.path = "/x/" + t + "/"; }, V::Counted},
      {"an empty token", [](RequestHead& h) { h.path = "/g/"; }, V::Counted},
      {"a wrong token", [](RequestHead& h) { h.path = "/g/" + GuestToken{}.to_base64() + "/"; }, V::Counted},
      {"a token of 15 bytes", [&](RequestHead& h) { h.path = "/g/" + t.substr(0, 20) + "/"; }, V::Counted},
      {"a token padded with =", [&](RequestHead& h) { h.path = "/g/" + t + "==/"; }, V::Counted},
  };
  for (const auto& c : cases) {
    open("192.168.1.20", 24);
    RequestHead h = good();
    c.change(h);
    const auto reply = shared->admit(h);
    const bool counted = shared->lockouts().size() == 1;
    EXPECT_EQ(!reply, c.verdict == V::Admitted) << c.what;
    if (reply) {
      EXPECT_TRUE(is_ended(reply)) << c.what;
    }
    EXPECT_EQ(counted, c.verdict == V::Counted) << c.what;
  }
}

TEST_F(GuestAdmission, TheNetworkIsTheInterfacesPrefix) {
  open("10.0.0.1", 8);
  EXPECT_TRUE(admitted(from("10.9.9.9")));
  EXPECT_FALSE(admitted(from("11.0.0.1")));
  open("192.168.1.20", 32);
  EXPECT_FALSE(admitted(from("192.168.1.21")));
  RequestHead self = from("192.168.1.20");
  EXPECT_TRUE(admitted(self));
}

TEST_F(GuestAdmission, ALinkThatIsOverRefusesWithoutCountingButEarlierStepsStillCount) {
  shared->over = true;
  for (const char* rest : {"/", "/info", "/guest.wasm"}) EXPECT_TRUE(is_ended(shared->admit(good(rest))));
  EXPECT_EQ(shared->lockouts().size(), 0u);
  refuse(10, bad_host());
  EXPECT_TRUE(locked());
}

TEST_F(GuestAdmission, TheTenthCountedRefusalWithinAMinuteLocksTheAddressForAMinute) {
  refuse(9, bad_token());
  EXPECT_FALSE(locked());
  EXPECT_TRUE(admitted(good()));  // and admitting one does not clear the nine
  refuse(1, bad_host());
  EXPECT_TRUE(locked());
  EXPECT_FALSE(locked("192.168.1.78"));
  EXPECT_TRUE(admitted(from("192.168.1.78")));

  // While locked, everything that passes the address checks is refused and not counted.
  clock.advance(30s);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(admitted(good()));
    EXPECT_FALSE(admitted(bad_token()));
  }
  clock.advance(30s - 1ns);
  EXPECT_TRUE(locked());
  clock.advance(1ns);
  EXPECT_FALSE(locked());
  EXPECT_TRUE(admitted(good()));
  // The count starts again from none.
  refuse(1, bad_token());
  EXPECT_FALSE(locked());
  refuse(8, bad_token());
  EXPECT_FALSE(locked());
  refuse(1, bad_token());
  EXPECT_TRUE(locked());
}

TEST_F(GuestAdmission, RefusalsBeforeTheLockTestCountWhileLockedAndRenewTheLock) {
  refuse(10, bad_host());
  ASSERT_TRUE(locked());
  clock.advance(30s);
  refuse(10, bad_host());  // a wrong host is counted even while locked
  clock.advance(31s);
  EXPECT_TRUE(locked());  // 61 s after the first lock
  clock.advance(29s);
  EXPECT_FALSE(locked());
}

TEST_F(GuestAdmission, RefusalsAMinuteOldNoLongerCount) {
  // Ten spread over ten minutes never lock.
  for (int i = 0; i < 10; ++i) {
    refuse(1, bad_token());
    clock.advance(60s);
  }
  EXPECT_FALSE(locked());
  // Nine, then one a minute later: the nine have aged out.
  refuse(9, bad_token());
  clock.advance(60s);
  refuse(1, bad_token());
  EXPECT_FALSE(locked());
  // Nine, then one just under a minute later: all ten count.
  clock.advance(60s);
  refuse(9, bad_token());
  clock.advance(60s - 1ms);
  refuse(1, bad_token());
  EXPECT_TRUE(locked());
}

// A browser asks for its icons and such on every load: an uncounted 404, however often
// and even while locked; near misses and other methods are refusals that count.
TEST_F(GuestAdmission, WhatABrowserAsksForOnItsOwnIsAnUncounted404) {
  const auto not_found = [](const std::optional<Reply>& r) {
    return r && r->status == 404 && text_of(*r) == R"({"error":"not_found"})" && r->headers.empty();
  };
  const auto at = [&](std::string method, std::string path) {
    RequestHead h = good();
    h.method = std::move(method);
    h.path = std::move(path);
    return h;
  };
  for (const char* path : {"/favicon.ico", "/robots.txt", "/apple-touch-icon.png", "/apple-touch-icon-precomposed.png",
                           "/.well-known/change-password", "/.well-known/"}) {
    open("192.168.1.20", 24);
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(not_found(shared->admit(at("GET", path)))) << path;
      EXPECT_TRUE(not_found(shared->admit(at("HEAD", path)))) << path;
    }
    EXPECT_EQ(shared->lockouts().size(), 0u) << path;
    EXPECT_TRUE(admitted(good())) << path;
  }
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/favicon.ico"}, {"GET", "/favicon.ico/"}, {"GET", "/favicon.icon"}, {"GET", "/.well-known"},
           {"GET", "/x/favicon.ico"}, {"GET", "/g/favicon.ico"}, {"GET", "/"}}) {
    open("192.168.1.20", 24);
    EXPECT_TRUE(is_ended(shared->admit(at(method, path)))) << method << " " << path;
    EXPECT_EQ(shared->lockouts().size(), 1u) << method << " " << path;
  }
  // Locked: still the 404, and still not counted. (The last round counted one.)
  refuse(9, bad_token());
  ASSERT_TRUE(locked());
  EXPECT_TRUE(not_found(shared->admit(at("GET", "/favicon.ico"))));
  // A wrong host is a refusal whatever the path.
  open("192.168.1.20", 24);
  RequestHead elsewhere = at("GET", "/favicon.ico");
  elsewhere.host = "localhost:50123";
  EXPECT_TRUE(is_ended(shared->admit(elsewhere)));
  EXPECT_EQ(shared->lockouts().size(), 1u);
}

// A refusal a browser meets as a navigation is the 410 as a page of its own, with a
// policy that lets its one inline sheet apply and nothing else; every other request
// keeps the JSON answer byte for byte.
TEST_F(GuestAdmission, ANavigationIsRefusedWithTheEndedPageAndAnAPIRequestWithTheJson) {
  constexpr std::string_view kBrowser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    const char* what;
    std::function<void(RequestHead&)> change;
    bool page;
  };
  const Case cases[] = {
      {"a navigation", [&](RequestHead& h) { h.accept = std::string(kBrowser); }, true},
      {"text/html alone, another case", [](RequestHead& h) { h.accept = "Text/HTML"; }, true},
      {"text/html with a parameter", [](RequestHead& h) { h.accept = "*/*, text/html ; q=0.5"; }, true},
      {"fetch's default", [](RequestHead& h) { h.accept = "*/*"; }, false},
      {"no accept", [](RequestHead& h) { h.accept.reset(); }, false},
      {"a longer type", [](RequestHead& h) { h.accept = "text/htmlx"; }, false},
      {"with a request tag",
       [&](RequestHead& h) {
         h.accept = std::string(kBrowser);
         h.auth = "1.AAAA";
       },
       false},
      {"a HEAD",
       [&](RequestHead& h) {
         h.accept = std::string(kBrowser);
         h.method = "HEAD";
       },
       false},
      {"a POST",
       [&](RequestHead& h) {
         h.accept = std::string(kBrowser);
         h.method = "POST";
       },
       false},
  };
  for (const auto& c : cases) {
    for (const bool over : {false, true}) {
      open("192.168.1.20", 24);
      shared->over = over;
      RequestHead h = over ? good() : bad_token();
      c.change(h);
      const auto reply = shared->admit(h);
      ASSERT_TRUE(reply) << c.what;
      if (!c.page) {
        EXPECT_TRUE(is_ended(reply)) << c.what << over;
        continue;
      }
      const auto answer = net::guest_http::build_response(*reply);
      const std::string body = text_of(*reply);
      EXPECT_EQ(answer.result_int(), 410u) << c.what;
      EXPECT_EQ(answer["content-type"], "text/html; charset=utf-8") << c.what;
      EXPECT_EQ(answer["cache-control"], "no-store");
      EXPECT_EQ(answer["x-content-type-options"], "nosniff");
      EXPECT_EQ(answer["referrer-policy"], "no-referrer");
      EXPECT_EQ(answer.count("content-security-policy"), 1u);
      EXPECT_NE(body.find(over ? "<h1>This link has ended</h1>" : "<h1>This link is not right</h1>"), std::string::npos)
          << c.what;
      EXPECT_NE(body.find(over ? "Ask for a new link." : "Check that the whole link was copied"), std::string::npos)
          << c.what;
      EXPECT_EQ(body.find("\"error\""), std::string::npos) << c.what;
      EXPECT_EQ(body.find("<script"), std::string::npos) << c.what;
      // The policy names the hash of exactly the inline sheet, and allows nothing else.
      const auto open_at = body.find("<style>") + 7;
      const auto sheet = body.substr(open_at, body.find("</style>") - open_at);
      std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
      crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(sheet.data()), sheet.size());
      std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> b64{};
      sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
      EXPECT_EQ(std::string(answer["content-security-policy"]),
                std::string("default-src 'none'; style-src 'sha256-") + b64.data() +
                    "'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    }
  }
  // What the handler does not know answers the same way.
  RequestHead unknown = good("/nothing");
  unknown.accept = std::string(kBrowser);
  const Reply page = run_on(rt, shared->handle(unknown, {}, nullptr));
  EXPECT_EQ(page.status, 410u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  unknown.accept = "*/*";
  EXPECT_TRUE(is_ended(run_on(rt, shared->handle(unknown, {}, nullptr))));
}

// The table holds at most 4096 addresses: for a new one it drops the entries whose
// failures all aged out (they count as nothing), then the one refused longest ago, and
// the counts of the others go on.
TEST(GuestLockouts, AFullTableDropsForgottenEntriesFirstThenTheOldest) {
  const auto addr = [](std::uint32_t i) { return asio::ip::address(asio::ip::make_address_v4(0x0a000000u + i)); };
  const FakeClock clock;
  const auto t0 = clock.now();
  constexpr std::size_t kCap = Lockouts::kCapacity;

  // Every entry holds live failures: the oldest goes.
  {
    Lockouts table;
    for (int i = 0; i < 9; ++i) table.record(addr(0), t0);
    for (std::uint32_t i = 1; i < kCap; ++i) table.record(addr(i), t0 + 1s);
    ASSERT_EQ(table.size(), kCap);
    table.record(addr(kCap), t0 + 2s);
    EXPECT_EQ(table.size(), kCap);
    table.record(addr(0), t0 + 3s);  // its nine went with its entry
    EXPECT_FALSE(table.is_locked(addr(0), t0 + 3s));
    // The others count on: nine more for one of them lock it.
    for (int i = 0; i < 9; ++i) table.record(addr(7), t0 + 4s);
    EXPECT_TRUE(table.is_locked(addr(7), t0 + 4s));
  }
  // Entries whose failures aged out go before any live one, however old.
  {
    Lockouts table;
    for (int i = 0; i < 9; ++i) table.record(addr(0), t0 + 30s);
    for (std::uint32_t i = 1; i < kCap; ++i) table.record(addr(i), t0);
    table.record(addr(kCap), t0 + 70s);
    EXPECT_EQ(table.size(), 2u);
    table.record(addr(0), t0 + 71s);
    EXPECT_TRUE(table.is_locked(addr(0), t0 + 71s));
  }
  // A running lock is not forgotten.
  {
    Lockouts table;
    for (int i = 0; i < 10; ++i) table.record(addr(0), t0 + 50s);
    for (std::uint32_t i = 1; i < kCap; ++i) table.record(addr(i), t0);
    table.record(addr(kCap), t0 + 70s);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.is_locked(addr(0), t0 + 100s));
    EXPECT_FALSE(table.is_locked(addr(0), t0 + 110s));
  }
}

// The ended page says why in plain words, while the API keeps its one answer: a wrong
// token or path is a link that is not right, a lock-out says how long to wait (and so
// does the JSON answer, in "retry-after"), a link past its window has expired, and one
// that was stopped says that its owner stopped receiving.
TEST_F(GuestAdmission, TheEndedPageSaysWhyAndALockOutSaysHowLong) {
  const auto page_of = [](RequestHead h) {
    h.accept = "text/html";
    return h;
  };
  const auto words = [&](const RequestHead& h) {
    const auto reply = shared->admit(page_of(h));
    return reply ? text_of(*reply) : std::string();
  };
  const auto retry_after = [](const std::optional<Reply>& r) -> std::optional<std::string> {
    if (!r) return std::nullopt;
    for (const auto& [name, value] : r->headers) {
      if (name == "retry-after") return value;
    }
    return std::nullopt;
  };
  RequestHead outside = good();
  outside.path = "/x/y";
  for (const auto& h : {bad_token(), outside}) {
    const std::string body = words(h);
    EXPECT_NE(body.find("<h1>This link is not right</h1>"), std::string::npos) << h.path;
  }

  refuse(10, bad_host());
  ASSERT_TRUE(locked());
  clock.advance(15500ms);
  for (const auto& h : {good(), bad_token()}) {
    const auto json = shared->admit(h);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 410);
    EXPECT_EQ(text_of(*json), R"({"error":"ended"})");
    EXPECT_EQ(retry_after(json), "45");
    const auto html = shared->admit(page_of(h));
    EXPECT_EQ(retry_after(html), "45");
    EXPECT_NE(text_of(*html).find("<h1>Too many tries</h1>"), std::string::npos);
    EXPECT_NE(text_of(*html).find("Wait 45 seconds, then open the link again."), std::string::npos);
  }
  EXPECT_EQ(retry_after(shared->admit(bad_host())), std::nullopt);  // refused before the lock test
  clock.advance(45s);
  EXPECT_TRUE(admitted(good()));

  shared->over = true;
  EXPECT_NE(words(good()).find("Expired"), std::string::npos);
  EXPECT_TRUE(is_ended(shared->admit(good())));
  run_on(rt, shared->shut_down());
  const std::string stopped = words(good());
  EXPECT_NE(stopped.find("<h1>This link has ended</h1>"), std::string::npos);
  EXPECT_NE(stopped.find("@alice stopped receiving files. Ask for a new link."), std::string::npos) << stopped;
  EXPECT_TRUE(is_ended(shared->admit(good())));
}

}  // namespace admission_test

}  // namespace kivo::guest
