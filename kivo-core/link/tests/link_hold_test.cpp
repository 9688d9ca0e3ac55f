// The link's hold client against the account server's hold routes: the whole life of a
// hold as the server sees it (paths, bodies, headers), the mapping of every client error
// to a hold error, the retries and the one new login of the authenticated call, the
// checks of downloaded objects, and the immediate answers from the contact directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_support.hpp"
#include "contacts_support.hpp"
#include "kivo-core/link/hold.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/hold_routes.hpp"
#include "testing/started_engine.hpp"

namespace kivo::link::test {
namespace link_hold_test {

using namespace std::chrono_literals;
using engine::HoldError;
using engine::HoldRole;
using engine::PeerPresence;
using kivo::testing::HoldRoutes;
using kivo::testing::RecordedRequest;
using kivo::testing::Reply;
using kivo::testing::Step;
using Code = api::ApiErrorCode;

constexpr std::uint64_t kMiB = 1u << 20;

// Byte i is i * 7 + seed, wrapped at 256: seed 2 gives 2, 9, 16 and so on. Different seeds keep a
// header, a segment and a receipt from being mistaken for one another.
engine::SharedBytes shared_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

// Runs the hold client of an enrolled account against hold routes on the local server. The members
// are built in the constructor, before SetUp enrols the account, so the routes fall back to the
// current certificate's key when no enrolment exists yet.
class LinkHoldTest : public AccountTest {
 protected:
  void SetUp() override { enrol(user("blue_fox")); }

  template <class T>
  T run_hold(boost::asio::awaitable<T> a) {
    return run(std::move(a));
  }
  // The receiver is always device B, and leaf_log2 is 18, so a leaf holds 2^18 bytes (256 KiB) and
  // four leaves make 1 MiB. Tests vary the size and the header length.
  api::CreateHoldRequest request(std::uint64_t size, std::uint32_t header_len = 4096) const {
    return {dev_b().device_key(), size, 18, header_len};
  }
  // Gives the newest matching request. When there is none it records a failure and returns an
  // empty record, since back() on an empty vector is undefined and the test would not end cleanly.
  RecordedRequest last(std::string_view method, std::string_view path) const {
    auto all = server.requests(method, path);
    EXPECT_FALSE(all.empty()) << method << " " << path;
    return all.empty() ? RecordedRequest{} : all.back();
  }
  // Reads the token at the time of the call, so a session must exist by then, and after a new
  // login the value differs.
  std::string bearer() const { return "Bearer " + keys.session()->token.to_base64(); }
  // Reads a body to its end and returns what arrived, including the bytes before an error. err is
  // written on failure and never cleared, so a caller that uses the same variable again after an
  // error must reset it first.
  static std::vector<std::uint8_t> drain_body(LinkHoldTest& t, engine::HoldBody& body, std::optional<HoldError>& err) {
    std::vector<std::uint8_t> out;
    for (;;) {
      auto piece = t.run(body.chunk());
      if (!piece) {
        err = piece.error();
        return out;
      }
      // A successful result holding no piece marks the end of the body; an error was handled
      // above.
      if (!*piece) return out;
      out.insert(out.end(), (**piece)->begin(), (**piece)->end());
    }
  }
  // A ready hold of one 1 MiB file (one segment of 4 leaves) with its objects stored.
  api::HoldStatus ready_hold() {
    // These checks use EXPECT because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    auto made = run(hold->create(request(kMiB, 100)));
    EXPECT_TRUE(made) << made.error().text();
    EXPECT_TRUE(run(hold->put_header(made->hold_id, shared_bytes(100, 1))));
    // A stored segment is its bytes and a 16-byte tag per leaf: 1 MiB in 4 leaves gives 1048576 +
    // 64.
    EXPECT_TRUE(run(hold->put_segment(made->hold_id, 0, shared_bytes(kMiB + 64, 2))));
    // Completing has to come last: while a segment is missing the server answers with a conflict.
    auto done = run(hold->complete(made->hold_id));
    EXPECT_TRUE(done);
    return *done;
  }

  HoldRoutes routes{server, enrolled ? enrolled->device_key : current_cert().device_key};
  // Declared after the routes and so destroyed before them. It is built from the fixture's link,
  // which the base class must already have made.
  std::shared_ptr<LinkHold> hold = std::make_shared<LinkHold>(link_shared(*link));
};

TEST_F(LinkHoldTest, TheWholeLifeOfAHoldAsTheServerSeesIt) {
  EXPECT_EQ(hold->debug(), "LinkHold(" + server.https_url() + ")");
  // One byte over 1 MiB: 1048577 bytes need a fifth leaf for the last byte, yet still fit one
  // segment, as chunk_count shows.
  auto made = run(hold->create(request(kMiB + 1, 100)));
  ASSERT_TRUE(made) << made.error().text();
  const HoldId id = made->hold_id;
  const std::string text = id.to_base64();
  // 16 bytes are 128 bits, which take 22 characters without padding.
  ASSERT_EQ(text.size(), 22u);
  EXPECT_EQ(made->state, api::HoldState::Uploading);
  EXPECT_EQ(made->chunk_count, 1u);

  const RecordedRequest post = last("POST", "/v1/holds");
  // Compared as text, so the field names, their order and the plain decimal numbers are all part
  // of what is checked.
  EXPECT_EQ(post.body, R"({"receiver_device_key":")" + dev_b().device_key().to_base64() +
                           R"(","size":1048577,"leaf_log2":18,"header_len":100})");
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.header("authorization"), bearer());
  EXPECT_EQ(post.header("kivo-protocol"), "1");

  const auto header = shared_bytes(100, 1);
  ASSERT_TRUE(run(hold->put_header(id, header)));
  const RecordedRequest put = last("PUT", "/v1/holds/" + text + "/header");
  EXPECT_EQ(put.header("content-type"), "application/octet-stream");
  EXPECT_EQ(put.body.size(), 100u);

  // Five leaves in one segment: its held length is the bytes and a tag per leaf.
  auto early = run(hold->complete(id));
  // The header is stored but the segment is not, so completing is refused. The refusal must leave
  // the hold open, since the same hold is filled and completed below.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, HoldError::Kind::Conflict);
  // 1048577 bytes and 5 tags of 16 make 1048657.
  const auto seg0 = shared_bytes(kMiB + 1 + 5 * 16, 2);
  ASSERT_TRUE(run(hold->put_segment(id, 0, seg0)));
  const RecordedRequest chunk = last("PUT", "/v1/holds/" + text + "/chunks/0");
  EXPECT_EQ(chunk.header("content-type"), "application/octet-stream");
  EXPECT_EQ(chunk.body.size(), seg0->size());
  // The header was uploaded as well, but the count covers segments alone.
  EXPECT_EQ(run(hold->status(id))->uploaded.count(), 1u);

  auto ready = run(hold->complete(id));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->state, api::HoldState::Ready);
  EXPECT_EQ(server.count("POST", "/v1/holds/" + text + "/complete"), 2u) << "the early one and this one";

  auto sent = run(hold->list(HoldRole::Sender));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(sent->front(), *ready);
  auto received = run(hold->list(HoldRole::Receiver));
  ASSERT_TRUE(received);
  // The hold was made for device B, so this account, its sender, has nothing to receive.
  EXPECT_TRUE(received->empty());
  const auto lists = server.requests("GET", "/v1/holds");
  // Requests are looked up by path without the query, so both roles are found here; the target
  // keeps the query that tells them apart.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].target, "/v1/holds?role=sender");
  EXPECT_EQ(lists[1].target, "/v1/holds?role=receiver");

  auto whole = run(hold->get_header(id, 100));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, *header);
  // The second argument is an upper limit that may be reached: 100 let the 100-byte header
  // through, while 99 refuses it with an error made by the client, not the server.
  auto too_long = run(hold->get_header(id, 99));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), HoldError::refused("the header object is too large"));
  EXPECT_EQ(too_long.error().text(), "hold request refused: the header object is too large");

  auto body = run(hold->get_segment(id, 0, 0, kMiB));
  ASSERT_TRUE(body) << body.error().text();
  // The range given is half open and the header's is inclusive, so an end of 1048576 is sent as
  // 1048575.
  EXPECT_EQ(last("GET", "/v1/holds/" + text + "/chunks/0").header("range"), "bytes=0-1048575");
  std::optional<HoldError> err;
  auto got = drain_body(*this, **body, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, std::vector<std::uint8_t>(seg0->begin(), seg0->begin() + kMiB));
  // The rest of the segment, from 1048576 to 1048657, is 81 bytes. Together the two reads cover it
  // with no gap or overlap.
  auto tail = run(hold->get_segment(id, 0, kMiB, seg0->size()));
  ASSERT_TRUE(tail);
  EXPECT_EQ(drain_body(*this, **tail, err), std::vector<std::uint8_t>(seg0->begin() + kMiB, seg0->end()));

  const auto receipt = shared_bytes(90, 4);
  ASSERT_TRUE(run(hold->delivered(id, receipt)));
  EXPECT_EQ(last("POST", "/v1/holds/" + text + "/delivered").body,
            R"({"receipt":")" + encode_base64(*receipt) + R"("})");
  // The receipt travels as base64 inside JSON; the server must hold the same raw bytes after
  // decoding.
  EXPECT_EQ(routes.receipt_of(id), *receipt);

  ASSERT_TRUE(run(hold->cancel(id)));
  EXPECT_EQ(server.count("DELETE", "/v1/holds/" + text), 1u);
  auto gone = run(hold->status(id));
  ASSERT_FALSE(gone);
  // A cancelled hold is no longer known to the server, and its "not found" reaches the caller as
  // gone.
  EXPECT_EQ(gone.error(), HoldError::gone());
  EXPECT_EQ(calls("POST", "/v1/login"), 1u) << "one session serves every call";
}

TEST_F(LinkHoldTest, PathsCarryTheIdAs22CharactersAndTheIndexInDecimal) {
  HoldId zero{};
  EXPECT_EQ(hold_object_path(zero, HoldObject::chunk_at(0)), "/v1/holds/AAAAAAAAAAAAAAAAAAAAAA/chunks/0");
  auto r = run(hold->status(zero));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HoldError::gone());
  // One request shows two things: the client asks the server about this id without judging it
  // first, and a "not found" is final and not retried.
  EXPECT_EQ(server.count("GET", "/v1/holds/AAAAAAAAAAAAAAAAAAAAAA"), 1u);
}

TEST(LinkHoldErrors, EveryClientErrorMapsToItsHoldError) {
  struct Case {
    ApiCallError in;
    HoldError out;
  };
  const auto st = [](std::uint16_t s, Code c, std::string m = {}) { return ApiCallError::from_status(s, c, m); };
  // The status decides first for failures that say nothing about the hold: 5xx, 429 and 401 become
  // unreachable whatever the code, so a 503 with Conflict is not a conflict. So do answers without
  // an error body. Otherwise the code decides: three errors with status 403 become not_contact,
  // quota_exceeded and refused. Codes with no hold error of their own end as refused and keep the
  // server's text.
  const std::vector<Case> cases = {
      {ApiCallError::unreachable("connection refused"),
       HoldError::unreachable("cannot reach the server: connection refused")},
      {ApiCallError::from_bare_status(401), HoldError::unreachable("unexpected server response: HTTP 401 without an error body")},
      {ApiCallError::from_bare_status(404), HoldError::unreachable("unexpected server response: HTTP 404 without an error body")},
      {ApiCallError::from_bare_status(500), HoldError::unreachable("server answered 500 Internal: HTTP 500")},
      {st(429, Code::RateLimited, "slow down"), HoldError::unreachable("server answered 429 RateLimited: slow down")},
      {st(400, Code::Internal), HoldError::unreachable("server answered 400 Internal")},
      {st(503, Code::Conflict, "busy"), HoldError::unreachable("server answered 503 Conflict: busy")},
      {st(401, Code::Unauthorized), HoldError::unreachable("server answered 401 Unauthorized")},
      {st(403, Code::Forbidden, "not yours"), HoldError::not_contact()},
      {st(404, Code::NotFound), HoldError::gone()},
      {st(409, Code::Conflict, "not ready"), HoldError::conflict("server answered 409 Conflict: not ready")},
      {st(403, Code::QuotaExceeded), HoldError::quota_exceeded()},
      {st(410, Code::Expired), HoldError::expired()},
      {st(400, Code::BadRequest, "bad"), HoldError::refused("server answered 400 BadRequest: bad")},
      {st(413, Code::PayloadTooLarge), HoldError::refused("server answered 413 PayloadTooLarge")},
      {st(400, Code::UnsupportedVersion), HoldError::refused("server answered 400 UnsupportedVersion")},
      {st(403, Code::NotApproved), HoldError::refused("server answered 403 NotApproved")},
      {st(418, Code::Unknown, "teapot"), HoldError::refused("server answered 418 Unknown: teapot")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.text());
    EXPECT_EQ(from_api(c.in), c.out);
  }
  // A link error that did not come from an answer has no status to map, so it counts as
  // unreachable. One that wraps an answer goes through the same mapping as above.
  EXPECT_EQ(from_link(LinkError::plain(LinkError::Kind::NotApproved)),
            HoldError::unreachable("this account is not approved"));
  EXPECT_EQ(from_link(LinkError(st(404, Code::NotFound))), HoldError::gone());
}

TEST_F(LinkHoldTest, OnlyRepeatableCallsAreRetriedAndALongRateLimitIsNotWaitedFor) {
  // Login first, so that the scripts meet the hold calls.
  ASSERT_TRUE(run(shared().session()));
  // A single 503 is scripted, so a second attempt would have succeeded. The error and the count of
  // 1 show that a create is not repeated, which could leave a second hold.
  server.script("POST", "/v1/holds", {Step::answer(Reply::error(503, Code::Internal, "down"))});
  auto made = run(hold->create(request(1000)));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), HoldError::unreachable("server answered 503 Internal: down"));
  EXPECT_EQ(calls("POST", "/v1/holds"), 1u);

  auto ok = run(hold->create(request(1000)));
  ASSERT_TRUE(ok);
  const std::string path = "/v1/holds/" + ok->hold_id.to_base64();
  const auto down = Step::answer(Reply::error(503, Code::Internal, "down"));
  // Three failures and then the normal route: four requests in all, with a wait before each of the
  // three repeats.
  server.script("GET", path, {down, down, down});
  auto status = run(hold->status(ok->hold_id));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, *ok);
  ASSERT_EQ(server.requests("GET", path).size(), 4u);
  // The waits double from the first delay (shortened here from 0.5 s to 0.1 s).
  EXPECT_EQ(retry_waits.taken(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));

  // The wait asked for by this 429 is too long for the call to sit out, so the answer goes back to
  // the caller at once: four requests before, five now.
  server.script("GET", path, {Step::answer(Reply::error(429, Code::RateLimited, "later", 3))});
  auto limited = run(hold->status(ok->hold_id));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), HoldError::unreachable("server answered 429 RateLimited: later"));
  EXPECT_EQ(server.requests("GET", path).size(), 5u);
}

TEST_F(LinkHoldTest, ARefusedSessionLogsInOnceAndAnUnapprovedAccountIsLookedUp) {
  auto ok = run(hold->create(request(1000)));
  ASSERT_TRUE(ok);
  const std::string path = "/v1/holds/" + ok->hold_id.to_base64();
  EXPECT_EQ(calls("POST", "/v1/login"), 1u);

  // The server forgot the session: one new login, and the call's answer is the result.
  accounts.expire_session(keys.session()->token);
  // The server has dropped this token but the client does not know yet, so it still holds the old
  // one. The next call finds out through a 401.
  const auto before = keys.session()->token;
  auto again = run(hold->status(ok->hold_id));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(calls("POST", "/v1/login"), 2u);
  EXPECT_NE(keys.session()->token, before);

  // Refused twice: no second new login.
  const auto refused = Step::answer(Reply::error(401, Code::Unauthorized, "who are you"));
  // The first 401 leads to a new login, the third in this test; the second 401 is then the result.
  // A client that logged in after each refusal could loop for as long as the server refuses.
  server.script("GET", path, {refused, refused});
  auto twice = run(hold->status(ok->hold_id));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), HoldError::unreachable("server answered 401 Unauthorized: who are you"));
  EXPECT_EQ(calls("POST", "/v1/login"), 3u);

  // A 401 without an error body is no refused session.
  server.script("GET", path, {Step::answer(Reply::empty(401))});
  auto bare = run(hold->status(ok->hold_id));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), HoldError::unreachable("unexpected server response: HTTP 401 without an error body"));
  // Still three: a bare 401 may come from something other than the account server's own session
  // check, so it does not cost a login.
  EXPECT_EQ(calls("POST", "/v1/login"), 3u);

  const auto me_before = calls("GET", "/v1/me");
  accounts.not_approved_once("DELETE", path);
  auto unapproved = run(hold->cancel(ok->hold_id));
  ASSERT_FALSE(unapproved);
  EXPECT_EQ(unapproved.error(), HoldError::unreachable("this account is not approved"));
  // Being told "not approved" makes the client ask for the account's state once. The answer says
  // approved, yet the cancel still fails and is left to the caller to repeat.
  EXPECT_EQ(calls("GET", "/v1/me"), me_before + 1);
  EXPECT_EQ(link->account_status(), api::AccountStatus::Approved);
}

TEST_F(LinkHoldTest, DownloadsThatDoNotFitTheAskAreRefused) {
  const auto h = ready_hold();
  const std::string path = "/v1/holds/" + h.hold_id.to_base64() + "/chunks/0";
  struct Case {
    const char* what;
    Step step;
    std::string text;
  };
  // The whole answer may take the request time-out and 128 s more; each piece only the time-out.
  Reply stall = Reply::bytes(206, std::string(kMiB + 64, 'x'));
  // The declared length fits the range asked for, so the download opens and the fault shows while
  // reading, after 10 bytes.
  stall.stall_after = 10;
  Reply longer = Reply::bytes(206, std::string(1001, 'x'));
  // Each case has one thing wrong. The 200 carries exactly the 1000 bytes asked for, so its status
  // alone refuses it; the 206 has the right status and one byte too many.
  const std::vector<Case> cases = {
      {"200 for a range", Step::answer(Reply::bytes(200, std::string(1000, 'x'))),
       "the hold store is unreachable: unexpected server response: the server ignored the byte range"},
      {"a longer Content-Length", Step::answer(longer),
       "the hold store is unreachable: unexpected server response: the object has an unexpected length"},
      {"a 404 without an error body", Step::answer(Reply::empty(404)),
       "the hold store is unreachable: unexpected server response: HTTP 404 without an error body"},
      {"a 500 without an error body", Step::answer(Reply::empty(500)),
       "the hold store is unreachable: server answered 500 Internal: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One step per case: if the client tried again, the stored segment would answer and the call
    // would succeed. An error therefore also shows that opening a segment is not retried.
    server.script("GET", path, {c.step});
    auto r = run(hold->get_segment(h.hold_id, 0, 0, 1000));
    // The refusal comes from opening, before the caller has a body to read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  server.script("GET", path, {Step::answer(stall)});
  auto opened = run(hold->get_segment(h.hold_id, 0, 0, kMiB + 64));
  ASSERT_TRUE(opened);
  std::optional<HoldError> err;
  auto got = drain_body(*this, **opened, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "the hold store is unreachable: cannot reach the server: the download stalled");

  // Without a Content-Length the body is taken and its length left to the caller.
  Reply chunked = Reply::bytes(206, std::string(7, 'y'));
  chunked.chunked = true;
  server.script("GET", path, {Step::answer(chunked)});
  auto loose = run(hold->get_segment(h.hold_id, 0, 0, 1000));
  ASSERT_TRUE(loose);
  // Still holds the stall from above, and a clean read would not clear it.
  err.reset();
  // 1000 bytes were asked for and 7 came without an error, so whoever reads a segment must count
  // the bytes.
  EXPECT_EQ(drain_body(*this, **loose, err).size(), 7u);
  EXPECT_FALSE(err);
}

TEST_F(LinkHoldTest, PresenceAndCertificatesComeFromTheDirectory) {
  // Pinned with C's key while the contact presents X's: a key change still in question. Neither
  // key may be used for holds until that is settled.
  auto questioned = pin("grey_cat", dev_c());
  questioned.presented_key = dev_x().device_key();
  shared().with_directory([&](DirState& d) {
    d.put(pin("red_owl", dev_a()));
    d.put(pin("old_elk", dev_b(), false));
    d.put(questioned);
  });
  const auto a = dev_a().device_key();
  // No snapshot has arrived, so being offline cannot be told from not being known. The certificate
  // comes from the pin and is there already.
  EXPECT_EQ(hold->peer_presence(a), PeerPresence::Unknown) << "before a snapshot";
  EXPECT_EQ(hold->peer_cert(a), dev_a().cert());

  // An empty snapshot is still an answer: a contact it does not name is offline, no longer
  // unknown.
  shared().with_directory([&](DirState& d) { d.apply_snapshot({}); });
  EXPECT_EQ(hold->peer_presence(a), PeerPresence::Offline);
  shared().with_directory(
      [&](DirState& d) { d.apply_snapshot({api::PresenceResponse{a, true, addr_of(dev_a())}}); });
  EXPECT_EQ(hold->peer_presence(a), PeerPresence::Online);
  shared().with_directory([&](DirState& d) { d.set_presence(a, Presence{false, std::nullopt}); });
  EXPECT_EQ(hold->peer_presence(a), PeerPresence::Offline);

  // B is pinned with the flag set to false, C is the questioned pin's own key and X the key
  // presented in its place. All three are treated like strangers, with no presence and no
  // certificate.
  for (const auto* d : {&dev_b(), &dev_c(), &dev_x()}) {
    EXPECT_EQ(hold->peer_presence(d->device_key()), PeerPresence::Unknown);
    EXPECT_EQ(hold->peer_cert(d->device_key()), std::nullopt);
  }
  EXPECT_TRUE(hold->hold_secret());
}

TEST_F(LinkHoldTest, AnEnginesJanitorDeletesQueuedHoldsThroughTheLink) {
  std::vector<HoldId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(run(hold->create(request(1000)))->hold_id);
  // The test keeps its own handle on the store, so it can watch the engine's queue of deletes from
  // outside.
  auto store = std::make_shared<store::MemoryStore>();
  auto cfg = kivo::testing::loopback_config(kivo::testing::TestDevice::make(5),
                                            std::make_shared<kivo::testing::FakeContacts>());
  cfg.seams.store = store;
  // Short retry delays keep the waits of this test short.
  cfg.limits.retry_min = 20ms;
  cfg.limits.retry_max = 80ms;
  cfg.seams.hold_service = link_hold(*link);
  kivo::testing::StartedEngine e(rt, kivo::testing::TestDevice::make(5), std::move(cfg));

  // The first id is gone already: the server's "not found" takes it off the queue too.
  const std::string first = "/v1/holds/" + ids[0].to_base64();
  // The scripted answer takes the place of the route, so the server's hold routes never see this
  // delete and go on listing the first hold.
  server.script("DELETE", first, {Step::answer(Reply::error(404, Code::NotFound))});
  run(engine::queue_deletes(*e.inner(), ids));
  // Deleting runs in the background, so the test waits for the result. The first hold staying
  // behind is the expected end state here.
  run(kivo::testing::eventually([&] { return routes.holds() == std::vector<HoldId>{ids[0]}; }));
  // Empty means the 404 counted as done; had it been taken as a failure, the first id would stay
  // queued and be tried again.
  run(kivo::testing::eventually([&] { return store->hold_deletes() && store->hold_deletes()->empty(); }));
  std::vector<std::string> deleted;
  for (const auto& r : server.requests()) {
    if (r.method == "DELETE") deleted.push_back(r.target);
  }
  // Compares the full list, so a repeated delete or a different order from the queue's would fail.
  EXPECT_EQ(deleted, (std::vector<std::string>{first, "/v1/holds/" + ids[1].to_base64(),
                                               "/v1/holds/" + ids[2].to_base64()}));
  // Stops the engine while the link and the server it calls still exist.
  run(e.shutdown());
}

}  // namespace link_hold_test
}  // namespace kivo::link::test
