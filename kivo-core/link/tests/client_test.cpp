// The server client against the local account server: trust roots and host checks,
// the headers of every request, where the token may never show, the texts of the two
// error types, redirects, body limits, the loopback rule and connection reuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "link_test_support.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-proto/api/account.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "testing/log_capture.hpp"

namespace kivo::link::test {
namespace client_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using kivo::testing::RouteAuth;
using Names = std::vector<std::string>;

// Runs a ServerClient over real sockets against the fixture's AccountServer and checks both ends:
// the result or error text the client returns, and the requests and connections the server
// recorded. Scripted steps are used up in order, one for each request, and take the place of the
// normal route, so a test's calls must keep the order of its script. Server records add up over a
// test, which is why some checks compare against a count taken earlier. Addresses and name
// look-ups are replaced where a test must show that no connection was made.
constexpr const char* kMeJson = R"({"username":"alice","status":"approved"})";

// The route wants a session, so a request without a bearer token would be answered Unauthorized
// instead of with the JSON.
void serve_me(AccountServer& server) {
  server.route(
      "GET", "/v1/me", [](const auto&, const auto&) { return Reply::json(200, kMeJson); }, RouteAuth::Session);
}

// Marked repeatable, so connect failures are retried. In run(me(client())) the temporary client
// lives until the whole expression ends, which is after run has returned.
awaitable<ApiResult<api::MeResponse>> me(const ServerClient& c) {
  return c.json<api::MeResponse>(api::Method::Get, "/v1/me", test_token(), no_body, true);
}

// Plain connections are left out, since they have no handshake to fail.
std::size_t failed_handshakes(const AccountServer& s) {
  std::size_t n = 0;
  for (const auto& c : s.connections()) n += c.tls && !c.handshake_ok ? 1 : 0;
  return n;
}

TEST_F(LinkTest, CustomRootsWithTheServersCaWorkAndOtherRootsFailAtConnect) {
  serve_me(server);
  auto good = run(me(client()));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->username.text(), "alice");
  // The name path: SNI and the name check against the certificate's DNS name.
  auto by_name = make("https://localhost:" + std::to_string(server.https_port()), TlsRoots::custom({server.ca_der()}));
  EXPECT_TRUE(run(me(by_name)));

  // Guards the embedded case below: with an empty built-in set it would fail as well, but would
  // prove nothing about real roots.
  EXPECT_GT(embedded_root_count(), 100u);
  // Roots without the server's CA: every attempt fails in the handshake and, being a
  // connect failure, is retried.
  for (const TlsRoots& roots : {TlsRoots::embedded(), TlsRoots::system(), TlsRoots::custom({})}) {
    SCOPED_TRACE(roots.debug());
    // Both counts go on growing from one pass of the loop to the next, so each pass compares with
    // its own starting point.
    const std::size_t before = failed_handshakes(server);
    const std::size_t requests = server.requests().size();
    auto r = run(me(make(server.https_url(), roots)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiCallError::Kind::Unreachable);
    EXPECT_THAT(r.error().text(), StartsWith("cannot reach the server: TLS handshake: "));
    // One failed handshake for each attempt: the first and three retries.
    EXPECT_EQ(failed_handshakes(server) - before, 4u);
    // No request arrived, so the bearer token did not leave the client before the server was
    // verified.
    EXPECT_EQ(server.requests().size(), requests);
  }
}

TEST_F(LinkTest, ACertificateForAnotherNameIsRefusedAndBadRootsFailConstruction) {
  // The client trusts this server's own CA below, which leaves the name as the one reason for
  // refusal. The certificate names other.test, while the two base URLs use an address and
  // localhost.
  AccountServer other({.cert_names = {"DNS:other.test"}});
  serve_me(other);
  for (const std::string& base : {other.https_url(), "https://localhost:" + std::to_string(other.https_port())}) {
    SCOPED_TRACE(base);
    ClientOptions o = quick_options();
    // A single attempt is enough, as a mismatch would repeat on each retry.
    o.max_attempts = 1;
    auto r = run(me(make(base, TlsRoots::custom({other.ca_der()}), o)));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith("cannot reach the server: TLS handshake: "));
    EXPECT_THAT(r.error().text(), HasSubstr("mismatch"));
  }
  EXPECT_EQ(other.requests().size(), 0u);

  const std::vector<std::uint8_t> pem(server.ca_pem().begin(), server.ca_pem().end());
  // Three bytes of junk, PEM text where DER is expected, and an empty entry. Each stands behind a
  // valid root, so one bad entry must fail the whole construction and not be skipped.
  for (const auto& entry : {std::vector<std::uint8_t>{1, 2, 3}, pem, std::vector<std::uint8_t>{}}) {
    auto c = ServerClient::create(rt.executor(), server.https_url(), TlsRoots::custom({server.ca_der(), entry}), {});
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().text(), StartsWith("unexpected server response: bad root certificate: "));
  }
  // The same root three times still counts as three: duplicates are not merged.
  EXPECT_EQ(TlsRoots::custom({server.ca_der(), server.ca_der(), server.ca_der()}).debug(), "Custom(3 roots)");
  EXPECT_EQ(TlsRoots::embedded().debug(), "Embedded");
  EXPECT_EQ(TlsRoots::system().debug(), "System");
}

TEST_F(LinkTest, RequestsCarryExactlyTheHeadersTheProgramSets) {
  serve_me(server);
  // These two paths have no route in this test, so each gets one scripted 204.
  server.script("POST", "/v1/contacts/remove", {Step::answer(Reply::empty(204))});
  server.script("POST", "/v1/recover/cancel", {Step::answer(Reply::empty(204))});
  auto c = client();
  const SessionToken token = test_token();
  const HoldId hold{};
  const auto object = std::make_shared<const Bytes>(Bytes(100000, 7));
  const std::string range_path = hold_object_path(hold, HoldObject::chunk_at(3));
  // Stored under the name that chunk_at(3) leads to, so the ranged download below finds an object.
  // It holds 100000 bytes, more than the 65536 asked for.
  server.holds().put(hold.to_base64(), "chunks/3", std::string(100000, 'x'));

  ASSERT_TRUE(run(me(c)));
  const auto remove = api::RemoveContactRequest{*Username::parse("bob")};
  {
    auto removed = run(c.no_content(api::Method::Post, "/v1/contacts/remove", token, remove, true));
    ASSERT_TRUE(removed) << removed.error().text();
  }
  ASSERT_TRUE(run(c.no_content(api::Method::Post, "/v1/recover/cancel", std::nullopt, no_body, true)));
  ASSERT_TRUE(run(c.put_hold_object(token, hold, HoldObject::chunk_at(3), object)));
  ASSERT_TRUE(run([&]() -> awaitable<bool> {
    auto d = co_await c.open_hold_object(token, hold, HoldObject::chunk_at(3), ByteRange{0, 65536}, 65536);
    co_return d.has_value();
  }()));

  const auto reqs = server.requests();
  // One request for each call above, in that order. The expect table is matched by index, so a
  // call that is added or moved needs its row added or moved too.
  ASSERT_EQ(reqs.size(), 5u);
  const std::string bearer = "Bearer " + token.to_base64();
  // 7 characters for the word Bearer and its space, then 43, the length of 32 bytes in base64
  // without padding.
  ASSERT_EQ(bearer.size(), 7u + 43u);
  struct Expect {
    Names names;
    std::string body;
  };
  // Names are compared as ordered lists, so an extra header or a changed order fails. The rows
  // also fix how bodies are announced: a POST without a body still sends content-length but no
  // content-type, and a GET sends neither.
  const Expect expect[] = {
      {{"host", "kivo-protocol", "authorization"}, ""},
      {{"host", "kivo-protocol", "authorization", "content-type", "content-length"}, R"({"username":"bob"})"},
      {{"host", "kivo-protocol", "content-length"}, ""},
      {{"host", "kivo-protocol", "authorization", "content-type", "content-length"}, std::string(100000, '\7')},
      {{"host", "kivo-protocol", "authorization", "range"}, ""},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].method + " " + reqs[i].target);
    EXPECT_EQ(reqs[i].header_names(), expect[i].names);
    EXPECT_EQ(reqs[i].body, expect[i].body);
    EXPECT_EQ(reqs[i].header("kivo-protocol"), "1");
    EXPECT_EQ(reqs[i].header("host"), "127.0.0.1:" + std::to_string(server.https_port()));
    // The recover/cancel call was made without a token. The name list above already proves which
    // requests carry the header; this checks its value.
    if (reqs[i].header("authorization")) {
      EXPECT_EQ(reqs[i].header("authorization"), bearer);
    }
  }
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[2].header("content-length"), "0");
  EXPECT_EQ(reqs[3].header("content-type"), "application/octet-stream");
  // ByteRange excludes its end and the HTTP header includes it, so 0 to 65536 becomes 0-65535.
  EXPECT_EQ(reqs[4].header("range"), "bytes=0-65535");
  EXPECT_EQ(reqs[4].target, range_path);

  // The request itself holds the same list, the token marked sensitive.
  const Request r = c.request(api::Method::Get, "/v1/me", token);
  // The protocol header and the authorization, in that order, so index 1 is the token. The host
  // header seen by the server is added later, on sending.
  ASSERT_EQ(r.headers().size(), 2u);
  EXPECT_TRUE(r.headers()[1].sensitive);
  EXPECT_EQ(c.request(api::Method::Get, "/v1/me", std::nullopt).headers().size(), 1u);
}

TEST_F(LinkTest, TheTokenIsInNoDebugErrorOrLogText) {
  kivo::testing::LogCapture logs;
  const SessionToken token = test_token();
  const std::string secret = token.to_base64();
  // Four steps serve three calls because the 503 is retried inside the first one. Together they
  // lead through the retry log, a refusal, a redirect and a time-out.
  server.script("GET", "/v1/me",
                {Step::answer(Reply::empty(503)), Step::answer(Reply::error(401, api::ApiErrorCode::Unauthorized)),
                 Step::redirect_to_other(), Step::silence()});
  ClientOptions o = quick_options();
  o.request_timeout = 300ms;
  auto c = client(o);
  std::vector<std::string> texts;
  // Each error is noted in both its text and debug forms, bare and wrapped in a LinkError, since
  // each form is a separate chance to print the token.
  const auto note = [&](const ApiCallError& e) {
    texts.push_back(e.text());
    texts.push_back(e.debug());
    texts.push_back(LinkError(e).text());
    texts.push_back(LinkError(e).debug());
  };
  for (int i = 0; i < 3; ++i) {
    auto r = run(c.no_content(api::Method::Get, "/v1/me", token, no_body, true));
    ASSERT_FALSE(r);
    note(r.error());
  }
  // Closed port and time-outs.
  auto closed = make("https://127.0.0.1:1", TlsRoots::custom({server.ca_der()}), o);
  auto r = run(closed.no_content(api::Method::Get, "/v1/me", token, no_body, true));
  ASSERT_FALSE(r);
  note(r.error());
  auto download = run(c.open_hold_object(token, HoldId{}, HoldObject::header(), std::nullopt, std::nullopt));
  ASSERT_FALSE(download);
  note(download.error());

  texts.push_back(c.request(api::Method::Get, "/v1/me", token).debug());
  texts.push_back(c.debug());
  texts.push_back(token.debug());
  // Read after the last call, so that the log lines of all the calls above are searched.
  texts.push_back(logs.text());
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  EXPECT_THAT(logs.text(), HasSubstr("server call failed; retrying attempt=1 error=server answered 503 Internal"));
  // The server did see it.
  EXPECT_EQ(server.requests().front().header("authorization"), "Bearer " + secret);
}

TEST_F(LinkTest, ErrorTextsAsTable) {
  using K = LinkError::Kind;
  using C = api::ApiErrorCode;
  // A bare 5xx status becomes an Internal server answer, while a bare 404 or 302 counts as an
  // unexpected response. An empty message drops the colon, and the retry delay of 5 in the 429 row
  // does not show in the text.
  const std::pair<ApiCallError, std::string> api_errors[] = {
      {ApiCallError::from_bare_status(503), "server answered 503 Internal: HTTP 503"},
      {ApiCallError::from_bare_status(502), "server answered 502 Internal: HTTP 502"},
      {ApiCallError::from_bare_status(404), "unexpected server response: HTTP 404 without an error body"},
      {ApiCallError::from_bare_status(302), "unexpected server response: HTTP 302 without an error body"},
      {ApiCallError::from_status(400, C::BadRequest, ""), "server answered 400 BadRequest"},
      {ApiCallError::from_status(429, C::RateLimited, "slow down", 5), "server answered 429 RateLimited: slow down"},
      {ApiCallError::from_status(418, C::Unknown, "teapot"), "server answered 418 Unknown: teapot"},
      {ApiCallError::unreachable("the download stalled"), "cannot reach the server: the download stalled"},
      {ApiCallError::unexpected("response body: trailing characters"),
       "unexpected server response: response body: trailing characters"},
  };
  for (const auto& [e, text] : api_errors) {
    EXPECT_EQ(e.text(), text);
    // Wrapping must add no prefix: the LinkError shows the call error's text unchanged.
    EXPECT_EQ(LinkError(e).text(), text);
    EXPECT_EQ(LinkError(e).kind, K::Api);
  }
  EXPECT_EQ(ApiCallError::from_bare_status(503).code, C::Internal);
  EXPECT_FALSE(ApiCallError::from_bare_status(503).retry_after_secs);

  const std::pair<LinkError, std::string> link_errors[] = {
      {LinkError::invalid_username(UsernameError::Length), "invalid username: a username has 3 to 24 characters"},
      {LinkError::invalid_username(UsernameError::Character),
       "invalid username: a username uses only a-z, 0-9, dot, and underscore"},
      {LinkError::with_name(K::UsernameTaken, "alice"), "the username @alice is taken"},
      {LinkError::plain(K::NotRegistered), "this device is not registered"},
      {LinkError::with_name(K::AlreadyRegistered, "alice"), "this device is already registered as @alice"},
      {LinkError::plain(K::DeviceRefused), "the server no longer accepts this device"},
      {LinkError::sign(SignError::cancelled()), SignError::cancelled().text()},
      {LinkError::key_store(KeyStoreError::storage("disk full")), "key store: disk full"},
      {LinkError::with_name(K::NotAContact, "bob"), "@bob is not a connected contact"},
      {LinkError::with_name(K::KeyChanged, "bob"), "@bob presents a different device key; transfers are blocked"},
      {LinkError::plain(K::BadCertificate), "the server sent an invalid certificate"},
      {LinkError::plain(K::BadInvite), "invalid invite link or token"},
      {LinkError::plain(K::ChallengeExpired), "the request expired before it was signed; try again"},
      {LinkError::plain(K::NotApproved), "this account is not approved"},
      {LinkError::plain(K::ShutDown), "the server link has shut down"},
      {LinkError::with_name(K::UsernameNotTaken, "carol"), "the username @carol is not taken"},
      {LinkError::with_name(K::RecoveryPending, "carol"), "a recovery request for @carol is already open"},
      {LinkError::plain(K::NoRecovery), "there is no open recovery request"},
  };
  for (const auto& [e, text] : link_errors) EXPECT_EQ(e.text(), text);
  // source() gives the inner cause for an invalid username. The name carried by UsernameTaken and
  // a wrapped call error do not count as one.
  EXPECT_EQ(LinkError::invalid_username(UsernameError::Length).source(), UsernameError::Length);
  EXPECT_FALSE(LinkError::with_name(K::UsernameTaken, "alice").source());
  EXPECT_FALSE(LinkError(ApiCallError::unexpected("x")).source());
}

TEST_F(LinkTest, RedirectsAreNotFollowed) {
  server.script("GET", "/v1/me", {Step::redirect_to_other()});
  auto r = run(me(client()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected server response: HTTP 302 without an error body");
  // One request in total shows that the 302 was neither followed nor retried.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests().front().tls);
  // The redirect leads to the other listener, so a plain connection here would mean that the
  // client had followed it.
  for (const auto& conn : server.connections()) EXPECT_TRUE(conn.tls) << "the plain listener was reached";
}

TEST_F(LinkTest, BodiesReadWholeAreBoundedAt8MiB) {
  // The limit is inclusive: 8388608 bytes pass and 8388609 are refused. The third answer shows
  // that the size error wins over a 500 status, which would otherwise be reported as a server
  // answer.
  server.script("GET", "/v1/me",
                {Step::answer(Reply::bytes(200, std::string(kMaxBodyBytes, ' '))),
                 Step::answer(Reply::bytes(200, std::string(kMaxBodyBytes + 1, ' '))),
                 Step::answer(Reply::bytes(500, std::string(kMaxBodyBytes + 1, ' ')))});
  auto c = client();
  EXPECT_TRUE(run(c.no_content(api::Method::Get, "/v1/me", test_token(), no_body, true)));
  for (int i = 0; i < 2; ++i) {
    auto r = run(c.no_content(api::Method::Get, "/v1/me", test_token(), no_body, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected server response: the answer body is larger than 8 MiB");
  }
  // Three calls gave three requests, so an oversized body ends a call at once, even a repeatable
  // one with status 500.
  EXPECT_EQ(server.count("GET", "/v1/me"), 3u);  // not retried
}

// Answers a fixed list of addresses and notes what it was asked.
class StubResolver final : public Resolver {
 public:
  explicit StubResolver(std::vector<boost::asio::ip::address> a) : answer_(std::move(a)) {}
  // The host is noted before the answer is given, so a test can check the look-up even when the
  // client then refuses the addresses. The stored list is copied out, so a second look-up gets the
  // same answer.
  awaitable<Result> resolve(std::string host, std::uint16_t) override {
    asked.push_back(std::move(host));
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  std::vector<boost::asio::ip::address> answer_;
};

// A listener on a local address that is not loopback, to show that nothing reaches it.
struct Decoy {
  // Stays -1 when no usable address was found. The tests then leave out the checks that need a
  // real listener.
  int fd = -1;
  boost::asio::ip::address addr;
  std::uint16_t port = 0;

  // Takes the first IPv4 address outside loopback on which bind, listen and getsockname all
  // succeed. On a failure the socket is closed, fd goes back to -1 and the next interface is
  // tried.
  Decoy() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface may have no address at all, so the pointer is tested before the family is
      // read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket structure holds network byte order, while address_v4 takes a number in host
      // order.
      const auto a = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      if (a.is_loopback()) continue;
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at = *sin;
      // Port 0 lets the system pick a free port, which getsockname then writes back into the same
      // structure.
      at.sin_port = 0;
      socklen_t len = sizeof(at);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(fd, 8) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      addr = a;
      port = ntohs(at.sin_port);
      break;
    }
    freeifaddrs(list);
  }
  ~Decoy() {
    if (fd >= 0) ::close(fd);
  }
  // Whether a connection is waiting to be accepted.
  bool reached() const {
    // A time-out of 0 makes this a look and not a wait. The kernel completes connections into the
    // listen queue without an accept, so a client that connected shows up as readable. With fd at
    // -1, poll ignores the entry and the answer is false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST_F(LinkTest, PlainHttpToALocalhostNameConnectsOnlyToLoopback) {
  serve_me(server);
  Decoy decoy;
  // Without a decoy, a documentation address stands in. The refusal can still be tested, as no
  // connection to it should be tried.
  const auto other = decoy.fd >= 0 ? decoy.addr : boost::asio::ip::make_address("192.0.2.1");
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  ClientOptions o = quick_options();
  o.max_attempts = 1;
  o.request_timeout = 500ms;
  // Returns the stub together with the client, so a test can read which names were looked up.
  const auto with = [&](std::vector<boost::asio::ip::address> addrs, std::string base, bool opt_in) {
    auto stub = std::make_shared<StubResolver>(std::move(addrs));
    return std::make_pair(make(base, TlsRoots::custom({server.ca_der()}), o, ClientSeams{{}, stub, async::sleep_for}, opt_in), stub);
  };
  const std::string local = "http://api.localhost:" + std::to_string(server.http_port());

  // Only a non-loopback address: refused before any connection.
  auto [only_other, stub1] = with({other}, local, false);
  auto r = run(me(only_other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot reach the server: the host name resolves to no loopback address");
  EXPECT_EQ(stub1->asked, Names{"api.localhost"});
  // A mixed answer: the loopback address serves.
  auto [mixed, stub2] = with({other, loopback}, local, false);
  EXPECT_TRUE(run(me(mixed)));
  // Exactly one request: the refused client before this one sent nothing.
  EXPECT_EQ(server.count("GET", "/v1/me"), 1u);
  if (decoy.fd >= 0) {
    // Must be checked before the opt-in case below, which leaves a connection waiting in the
    // decoy's queue.
    EXPECT_FALSE(decoy.reached());
  }

  // The operator's opt-in lifts the rule: the name may lead anywhere.
  if (decoy.fd >= 0) {
    // The decoy accepts and answers nothing, so the call runs into the 500 ms time-out. The
    // waiting connection is the proof that the address was allowed.
    auto [opted, stub3] = with({decoy.addr}, "http://kivo.test:" + std::to_string(decoy.port), true);
    auto timed_out = run(me(opted));
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(decoy.reached());
  }
  // https is not restricted: the certificate check guards it.
  auto [tls_any, stub4] = with({other, loopback}, "https://localhost:" + std::to_string(server.https_port()), false);
  EXPECT_TRUE(run(me(tls_any)));
}

TEST_F(LinkTest, OnlyRepeatableCallsReusePooledConnections) {
  server.route("GET", "/v1/me", [](const auto&, const auto&) { return Reply::empty(204); });
  server.route("POST", "/v1/login", [](const auto&, const auto&) { return Reply::empty(204); });
  auto c = client();
  const auto call = [&](api::Method m, const char* path, bool repeatable) {
    auto r = run(c.no_content(m, path, std::nullopt, no_body, repeatable));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // The connection number of the newest request; equal numbers for two calls mean that the
    // connection was reused.
    return server.requests().back().connection;
  };
  const auto first = call(api::Method::Get, "/v1/me", true);
  EXPECT_EQ(call(api::Method::Get, "/v1/me", true), first);
  // An idle connection is available here, yet the login opens its own. A pooled connection may be
  // closed by the server just as the request goes out, and a call that is not repeatable could not
  // simply be sent again.
  const auto login = call(api::Method::Post, "/v1/login", false);
  EXPECT_NE(login, first);
  const auto login2 = call(api::Method::Post, "/v1/login", false);
  EXPECT_NE(login2, first);
  EXPECT_NE(login2, login);
  // The shared GET connection and one from each login: such calls take nothing from the pool but
  // still leave their connections in it.
  EXPECT_EQ(c.idle_connections(), 3u);

  // A pooled connection that the server closes on the request: a repeatable call goes
  // once more on a fresh connection within the same attempt (no retry wait).
  kivo::testing::LogCapture logs;
  server.script("GET", "/v1/me", {Step::close()});
  const std::size_t before = server.connections().size();
  const auto again = call(api::Method::Get, "/v1/me", true);
  // Connections are numbered as they come, so after three of them a new one has a number above 3.
  EXPECT_GT(again, before);
  // Two GETs from the start, the one that was closed, and its repeat.
  EXPECT_EQ(server.count("GET", "/v1/me"), 4u);
  EXPECT_EQ(logs.text().find("retrying"), std::string::npos);
  // The same fault on the fresh connection of a call that is not repeatable ends it.
  server.script("POST", "/v1/login", {Step::close()});
  auto r = run(c.no_content(api::Method::Post, "/v1/login", std::nullopt, no_body, false));
  // The client cannot know whether the server acted on the request before closing, so the fault
  // goes back to the caller.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot reach the server: the connection closed before an answer");
}

TEST_F(LinkTest, AnAbandonedCallClosesItsConnection) {
  // The request is received but not answered, which keeps the call open until the time-out below
  // drops it.
  server.script("GET", "/v1/me", {Step::silence()});
  auto c = client();
  const bool finished = run([&]() -> awaitable<bool> {
    auto op = c.no_content(api::Method::Get, "/v1/me", test_token(), no_body, true);
    // The call is moved in, so when the 300 ms run out the operation is cancelled from outside and
    // not by the client's own time limit.
    auto r = co_await async::with_timeout(300ms, std::move(op));
    co_return r.has_value();
  }());
  EXPECT_FALSE(finished);
  // Waits for the record first, because front() below needs at least one request.
  ASSERT_TRUE(server.wait_requests(1));
  EXPECT_TRUE(server.wait_closed(server.requests().front().connection));
  // The connection must not go back to the pool: a late answer to the dropped call could be read
  // as the answer to the next one.
  EXPECT_EQ(c.idle_connections(), 0u);
}

}  // namespace client_test
}  // namespace kivo::link::test
