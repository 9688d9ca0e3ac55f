// The link's session against the account server's real proof checks: when a cached
// session is used, logins (one at a time, challenges, what is resent), the completion of
// a pending key rotation, the authenticated call and the account status.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_support.hpp"
#include "kivo-core/link/account_file.hpp"
#include "testing/log_capture.hpp"

namespace kivo::link::test {
namespace session_test {

using kivo::testing::LogCapture;
using kivo::testing::RouteAuth;
using Kind = LinkError::Kind;

// Each test starts with a device enrolled as `blue` and works on the link's shared state directly,
// counting the requests that reached the server and comparing the session in `keys` with what the
// call returned.
class SessionTest : public AccountTest {
 protected:
  void SetUp() override { enrol(blue); }

  // Gives the cached session if it is fresh enough and logs in otherwise, whereas `login` below
  // asks the server even when the cache is fresh.
  LinkResult<SessionToken> session() { return run(shared().session()); }
  LinkResult<Session> login() { return run(shared().login()); }

  // A session route of the test's own, answered by `reply` for every call.
  void thing_answers(Reply reply) {
    // Setting the route again replaces the answer, which the tests that go through several replies
    // rely on. The server checks the session before the handler runs.
    server.route("GET", "/v1/thing", [reply](auto&, const auto&) { return reply; }, RouteAuth::Session);
  }
  // GET /v1/thing through authed.
  LinkResult<void> thing() {
    // The token is a parameter and not captured, so that `authed` can run the same operation again
    // with a new one.
    auto op = [](const ServerClient& c, const SessionToken& t) {
      return c.no_content(api::Method::Get, "/v1/thing", t, no_body, true);
    };
    return run(shared().authed(op));
  }

  const Username blue = user("blue_fox");
};

// ---- freshness ----

TEST_F(SessionTest, ACachedSessionIsUsedOnlyWhileItExpiresMoreThan60SecondsAhead) {
  // The limit is strict: a session that ends at now + 60 is replaced, one at now + 61 is used.
  // With the clock at -1000, now counts as 0, so 60 is refused; measured from -1000 it would have
  // looked 1060 s ahead.
  struct Case {
    const char* what;
    std::int64_t now;
    std::int64_t expires_at;
    bool used;
  };
  const std::vector<Case> cases = {
      {"exactly now + 60", kNow, kNow + 60, false},
      {"now + 61", kNow, kNow + 61, true},
      {"already expired", kNow, kNow - 5, false},
      {"a clock before the epoch counts as 0", -1000, 61, true},
      {"a clock before the epoch, at the boundary", -1000, 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock->set(c.now);
    // The server never issued this token. That does no harm, because a cached session is returned
    // without asking the server, and it makes the token a sure sign of which way was taken.
    const Session cached{*SessionToken::random(), c.expires_at};
    ASSERT_TRUE(keys.save_session(cached));
    // The records grow over the cases, so each one compares with the count before it.
    const auto logins = calls("POST", "/v1/login");
    auto token = session();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token == cached.token, c.used);
    EXPECT_EQ(calls("POST", "/v1/login") - logins, c.used ? 0u : 1u);
    if (!c.used) {
      // The new session must also have replaced the old one in the key store, or the next call
      // would log in again.
      EXPECT_EQ(keys.session()->token, *token);
    }
  }
}

// ---- logins ----

TEST_F(SessionTest, ALoginIsSignedWithTheTransportKeyAndSaved) {
  LogCapture log;
  auto s = login();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(keys.session(), *s);
  EXPECT_EQ(s->expires_at, kNow + 3600);
  // The server holds exactly this one session, so the login opened no second one.
  EXPECT_EQ(accounts.sessions(), std::vector<SessionToken>{s->token});
  EXPECT_NE(log.text().find("logged in"), std::string::npos);
  // The server's certificate is this device's own: nothing changes in the key store.
  EXPECT_EQ(keys.cert(), enrolled);

  // An explicit login logs in again even while the session is fresh.
  auto again = login();
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, s->token);
  EXPECT_EQ(calls("POST", "/v1/login"), 2u);
  // A login by itself does not make the link connected.
  EXPECT_EQ(link->state(), LinkState::Connecting);
}

TEST_F(SessionTest, TwoTasksFindingAStaleSessionMakeOneLogin) {
  // The challenge is slow, so that the second task queues behind the first's login.
  server.script("POST", "/v1/login/challenge", {Step::route([](Reply& r) { r.delay = 300ms; })});
  // Both start without a usable session. The second waits for the first login, then finds a
  // session it had not seen before and takes that one.
  auto first = start(shared().session());
  auto second = start(shared().session());
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, *b);
  // One challenge as well as one login: the second task sent nothing at all.
  EXPECT_EQ(calls("POST", "/v1/login/challenge"), 1u);
  EXPECT_EQ(calls("POST", "/v1/login"), 1u);
}

TEST_F(SessionTest, ATaskThatStillFindsItsNotedTokenAfterAFailedLoginLogsInItself) {
  // Expires at the present moment, so it is not fresh, but its token is still there for both tasks
  // to note.
  const Session stale{*SessionToken::random(), kNow};
  ASSERT_TRUE(keys.save_session(stale));
  // One scripted refusal, slow enough for the other task to queue behind it; the next challenge
  // gets the server's normal answer.
  server.script("POST", "/v1/login/challenge",
                {Step::answer([] {
                   auto r = Reply::error(400, api::ApiErrorCode::BadRequest, "not now");
                   r.delay = 300ms;
                   return r;
                 }())});
  auto one = start(shared().login());
  auto other = start(shared().login());
  // Whichever asked first was refused; the other still found the stale token it noted.
  auto a = one.get();
  auto b = other.get();
  // Exactly one of the two succeeds. Which one depends on timing, so the checks below pick the
  // result by its outcome.
  ASSERT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error().text(), "server answered 400 BadRequest: not now");
  EXPECT_EQ(keys.session(), a ? *a : *b);
  // One refused and one answered challenge, but a single login, since the refused task never got
  // far enough to send one.
  EXPECT_EQ(calls("POST", "/v1/login/challenge"), 2u);
  EXPECT_EQ(calls("POST", "/v1/login"), 1u);
}

TEST_F(SessionTest, AnExpiredChallengeIsAskedForOnceMore) {
  const Reply expired = Reply::error(410, api::ApiErrorCode::Expired, "too late");
  // One scripted answer: the second login goes to the real route and succeeds with the new
  // challenge.
  server.script("POST", "/v1/login", {Step::answer(expired)});
  ASSERT_TRUE(login());
  EXPECT_EQ(calls("POST", "/v1/login/challenge"), 2u);
  EXPECT_EQ(calls("POST", "/v1/login"), 2u);

  server.clear_records();
  server.script("POST", "/v1/login", {Step::answer(expired), Step::answer(expired)});
  auto s = login();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Kind::Api);
  // The text is the client's own and not the server's "too late": after the second expiry it gives
  // up.
  EXPECT_EQ(s.error().text(), "server answered 410 Expired: login challenge expired");
  // Two of each and not three, so the new challenge is asked for once and not in a loop.
  EXPECT_EQ(calls("POST", "/v1/login/challenge"), 2u);
  EXPECT_EQ(calls("POST", "/v1/login"), 2u);
}

TEST_F(SessionTest, TheLoginIsNotResentAfterA5xxOrATimeOutButTheChallengeIs) {
  // Asking for a challenge can safely be repeated, so the 503 is retried and the login follows as
  // usual.
  server.script("POST", "/v1/login/challenge", {Step::answer(Reply::error(503, api::ApiErrorCode::Internal))});
  ASSERT_TRUE(login());
  EXPECT_EQ(calls("POST", "/v1/login/challenge"), 2u);
  EXPECT_EQ(calls("POST", "/v1/login"), 1u);

  // After a 5xx or a time-out the server may already have acted on the login, so it is not known
  // whether the same request may go out again. An empty `text` means the wording is not compared.
  struct Case {
    const char* what;
    Step step;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a 5xx", Step::answer(Reply::error(503, api::ApiErrorCode::Internal, "busy")),
       "server answered 503 Internal: busy"},
      {"a time-out", Step::silence(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_records();
    // One answer is scripted, so a second login would reach the real route and succeed; the
    // failure below already shows that none was sent.
    server.script("POST", "/v1/login", {c.step});
    auto s = login();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, Kind::Api);
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().text(), c.text);
    }
    EXPECT_EQ(calls("POST", "/v1/login"), 1u);
  }
}

TEST_F(SessionTest, AnUnregisteredDeviceSendsNothing) {
  // A key store over empty storage, in which no registration was ever finished.
  auto fresh_keys = *KeyStore::open(std::make_shared<MemorySecretStore>(), new_signer(), clock);
  LinkConfig c;
  c.server_url = server.https_url();
  c.link_dir = tmp / "other";
  c.tls_roots = TlsRoots::custom({server.ca_der()});
  auto other = ServerLink::open(std::move(c), fresh_keys, engine::Executors::of(rt));
  ASSERT_TRUE(other);
  auto s = run(link_shared(other->link)->session());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "this device is not registered");
  // All routes are counted, so even a challenge would show. The registration is checked before
  // anything goes out.
  EXPECT_TRUE(server.requests().empty());
}

// ---- a pending rotation ----

TEST_F(SessionTest, APendingRotationAtLogin) {
  // The first three flags set up the server; the rest is what the device must be left with after
  // one login.
  struct Case {
    const char* what;
    // The server turns down the current transport key, which is what makes the login try the
    // pending one.
    bool refuse_current;
    bool server_takes_pending;  // a login with the pending keys is accepted
    bool server_holds_pending;  // the server answers the current keys with the pending certificate
    // The pending certificate has become the current one. This takes a login that was accepted
    // with the pending keys; the server merely holding that certificate is not enough.
    bool promoted;
    // The pending keys stay while the server might still take them, as when it already holds their
    // certificate, and also when both keys are refused. They are dropped when the current keys are
    // accepted and the server holds some other certificate.
    bool still_pending;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"current refused, pending accepted", true, true, false, true, false, std::nullopt},
      {"current accepted, the server holds the pending certificate", false, false, true, false, true, std::nullopt},
      {"current accepted, the server holds another certificate", false, false, false, false, false, std::nullopt},
      {"both refused", true, false, false, false, true, Kind::DeviceRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A device of its own for each case.
    keys = *KeyStore::open(std::make_shared<MemorySecretStore>(), signer, clock);
    LinkConfig cfg;
    cfg.server_url = server.https_url();
    // The directory is named after the case, so that no link reads files of another.
    cfg.link_dir = tmp / c.what;
    cfg.tls_roots = TlsRoots::custom({server.ca_der()});
    cfg.clock = clock;
    auto opened = *ServerLink::open(std::move(cfg), keys, engine::Executors::of(rt));
    // The index of the case in the vector gives each account its own name, the third being
    // `rot_2`. It needs `c` to be a reference into `cases`; with a copy the subtraction would be
    // meaningless.
    const Username name = user("rot_" + std::to_string(&c - cases.data()));
    const DeviceCert current = current_cert();
    ASSERT_TRUE(keys.finish_registration(name, current));
    accounts.add_account(name, current);
    // The rotation starts from the registered keys, so it has to come after the registration
    // above.
    const DeviceCert pending = make_rotation();
    if (c.refuse_current) accounts.refuse_key(current.transport_key);
    if (c.server_takes_pending) accounts.keep_rotation(name, pending);
    if (c.server_holds_pending) accounts.report_cert(name, pending);

    LogCapture log;
    auto s = run(link_shared(opened.link)->login());
    std::vector<LinkEvent> seen;
    while (auto e = opened.events.try_recv()) seen.push_back(std::move(*e));
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, *c.error);
      EXPECT_EQ(s.error().text(), "the server no longer accepts this device");
      // A refusal of both keys is final for the link: its state changes, the application gets that
      // one event and no session is kept.
      EXPECT_EQ(opened.link.state(), LinkState::Unauthorised);
      EXPECT_EQ(keys.session(), std::nullopt);
      EXPECT_EQ(seen, std::vector<LinkEvent>{LinkEvent::State{LinkState::Unauthorised}});
    } else {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(keys.session(), *s);
      EXPECT_EQ(opened.link.state(), LinkState::Connecting);
    }
    EXPECT_EQ(keys.pending_cert().has_value(), c.still_pending);
    // Without a promotion the current certificate is untouched, whether the pending one was kept
    // or dropped.
    EXPECT_EQ(keys.cert(), c.promoted ? pending : current);
    EXPECT_EQ(log.text().find("key rotation completed at login") != std::string::npos, c.promoted);
    // The event carries the new generation, and it is the only one this login causes.
    if (c.promoted) {
      EXPECT_EQ(seen, std::vector<LinkEvent>{LinkEvent::KeysRotated{pending.generation}});
    }
    // The next case replaces `keys`, so the link using them is shut down first.
    run(opened.link.shutdown());
  }
}

// ---- the authenticated call ----

TEST_F(SessionTest, AnUnauthorizedAnswerLogsInOnceAndRunsTheCallOnceMore) {
  // The route refuses each session, old or new, so a call that kept logging in would never end.
  thing_answers(Reply::error(401, api::ApiErrorCode::Unauthorized, "who are you"));
  auto first = login();
  ASSERT_TRUE(first);
  // Drops the first login from the records, so that the single login counted below is the one
  // `authed` made.
  server.clear_records();

  auto r = thing();
  ASSERT_FALSE(r);
  // The second refusal is returned as it came, without another login.
  EXPECT_EQ(r.error().text(), "server answered 401 Unauthorized: who are you");
  const auto runs = server.requests("GET", "/v1/thing");
  // Stops the test here if there are fewer runs, because both entries are indexed below.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(calls("POST", "/v1/login"), 1u);
  // The first run used the old session, the second the new one, which stays cached.
  const auto second = keys.session();
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, first->token);
  EXPECT_EQ(runs[0].header("authorization"), "Bearer " + first->token.to_base64());
  EXPECT_EQ(runs[1].header("authorization"), "Bearer " + second->token.to_base64());
}

TEST_F(SessionTest, AnExpiredSessionOnTheServerIsReplacedOnce) {
  server.route("GET", "/v1/thing", [](auto&, const auto&) { return Reply::empty(204); }, RouteAuth::Session);
  auto first = login();
  ASSERT_TRUE(first);
  // Ended on the server alone. The device's copy still looks fresh, so the refusal is the first
  // sign of it.
  accounts.expire_session(first->token);
  ASSERT_TRUE(thing());
  EXPECT_EQ(calls("GET", "/v1/thing"), 2u);
  // The explicit login at the start and the one that replaced the session.
  EXPECT_EQ(calls("POST", "/v1/login"), 2u);
  // A session that another login already replaced is not cleared by the old one's refusal.
  const auto current = keys.session();
  // Clearing names the token it means. The stored one is different by now, so the call succeeds
  // and changes nothing; otherwise a late refusal would throw away a good session.
  ASSERT_TRUE(keys.clear_session(first->token));
  EXPECT_EQ(keys.session(), current);
}

// The decision rests on the error code in the body and not on the status: a 401 without a body or
// with another code is passed on like any failure.
TEST_F(SessionTest, OnlyTheUnauthorizedCodeLeadsToALogin) {
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"403 forbidden", Reply::error(403, api::ApiErrorCode::Forbidden, "no"), "server answered 403 Forbidden: no"},
      {"401 without an error body", Reply::empty(401), ""},
      {"another code with status 401", Reply::error(401, api::ApiErrorCode::BadRequest), "server answered 401 BadRequest"},
  };
  // A session is cached beforehand, so a login counted in the loop could only come from the answer
  // to the call.
  ASSERT_TRUE(login());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    thing_answers(c.reply);
    server.clear_records();
    auto r = thing();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Api);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_EQ(calls("GET", "/v1/thing"), 1u);
    EXPECT_EQ(calls("POST", "/v1/login"), 0u);
  }
}

TEST_F(SessionTest, ANotApprovedAnswerRefreshesTheAccountStatus) {
  thing_answers(Reply::empty(204));
  ASSERT_TRUE(login());
  accounts.set_status(blue, api::AccountStatus::Pending);
  // The next call is refused once; the look-up of the status that follows is answered normally.
  accounts.not_approved_once("GET", "/v1/thing");
  server.clear_records();
  // Discards earlier events, so that the account change is the only one compared below.
  drain();

  auto r = thing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NotApproved);
  EXPECT_EQ(r.error().text(), "this account is not approved");
  const auto me = server.requests("GET", "/v1/me");
  ASSERT_EQ(me.size(), 1u);
  // The look-up uses the same session as the refused call: the refusal concerns the account, and a
  // new login would not help.
  EXPECT_EQ(me[0].header("authorization"), server.requests("GET", "/v1/thing").at(0).header("authorization"));
  EXPECT_EQ(link->account_status(), api::AccountStatus::Pending);
  // The status is also written to the link's directory, next to the copy in memory and the event.
  EXPECT_EQ(read_account_file(tmp / "link"), api::AccountStatus::Pending);
  EXPECT_EQ(drain(), std::vector<LinkEvent>{LinkEvent::Account{api::AccountStatus::Pending}});

  // A look-up that fails is logged; the call still ends NotApproved.
  accounts.not_approved_once("GET", "/v1/thing");
  // A 400 is not retried, so one scripted answer is enough to make the look-up fail.
  server.script("GET", "/v1/me", {Step::answer(Reply::error(400, api::ApiErrorCode::BadRequest, "nope"))});
  LogCapture log;
  auto again = thing();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::NotApproved);
  EXPECT_NE(log.text().find("account status look-up failed error=server answered 400 BadRequest: nope"),
            std::string::npos);
  // A failed look-up leaves the last known status in place.
  EXPECT_EQ(link->account_status(), api::AccountStatus::Pending);

  // A login answered NotApproved is an Api error: only the wrapped call refreshes the status.
  ASSERT_TRUE(keys.clear_session(keys.session()->token));
  accounts.not_approved_once("POST", "/v1/login");
  server.clear_records();
  auto refused = thing();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Api);
  EXPECT_EQ(calls("GET", "/v1/me"), 0u);
}

TEST_F(SessionTest, AStoppedLinkRefusesTheAuthenticatedCall) {
  auto first = login();
  ASSERT_TRUE(first);
  server.clear_records();
  // A stop while the call is answered Unauthorized: neither a login nor a second run.
  server.route(
      "GET", "/v1/thing",
      [this](auto&, const auto&) {
        // Stopping inside the handler places the stop after the request was sent and before its
        // answer is read, a moment the test could not hit reliably from outside.
        shared().stop();
        return Reply::error(401, api::ApiErrorCode::Unauthorized, "who are you");
      },
      RouteAuth::Session);
  auto during = thing();
  ASSERT_FALSE(during);
  // The stop takes precedence over the 401, which is not reported.
  EXPECT_EQ(during.error().kind, Kind::ShutDown);
  EXPECT_EQ(during.error().text(), "the server link has shut down");
  EXPECT_EQ(calls("GET", "/v1/thing"), 1u);
  EXPECT_EQ(calls("POST", "/v1/login/challenge"), 0u);
  EXPECT_EQ(calls("POST", "/v1/login"), 0u);

  // Once stopped, nothing goes out, whether a login would be needed or a session is cached.
  thing_answers(Reply::empty(204));
  // From here on the records must stay empty through both rounds, as the last line of the test
  // checks.
  server.clear_records();
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached session" : "no session");
    if (cached) {
      // The earlier session is still well within its time, so a running link would use it without
      // a login. The refusal therefore does not depend on the login step.
      ASSERT_TRUE(keys.save_session(*first));
    } else if (auto s = keys.session()) {
      ASSERT_TRUE(keys.clear_session(s->token));
    }
    auto call = thing();
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind, Kind::ShutDown);
    // The account look-up is refused in the same way as a call made through `authed`.
    auto account = run(link->fetch_account());
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().kind, Kind::ShutDown);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionTest, FetchAccountStoresTheServersStatus) {
  accounts.set_status(blue, api::AccountStatus::Disabled);
  auto s = run(link->fetch_account());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, api::AccountStatus::Disabled);
  EXPECT_EQ(link->account_status(), api::AccountStatus::Disabled);
  // The file holds the bare word and nothing else, not even a line break.
  EXPECT_EQ(kivo::testing::read_file(tmp / "link" / "account"), (std::vector<std::uint8_t>{'d', 'i', 's', 'a', 'b', 'l', 'e', 'd'}));
}

// ---- the account status ----

TEST_F(SessionTest, OverlappingStatusChangesLeaveTheLastDecidedOnDisk) {
  // nullopt stands for no known status, for which there must be no file at all.
  const std::vector<std::optional<api::AccountStatus>> values = {
      api::AccountStatus::Pending, api::AccountStatus::Approved, std::nullopt, api::AccountStatus::Unknown,
      api::AccountStatus::Rejected, api::AccountStatus::Disabled};
  // Each round starts the list one place further on, so the changes are launched in different
  // orders: round 7 begins at index 1, with Approved.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::future<void>> running;
    for (std::size_t i = 0; i < values.size(); ++i) {
      running.push_back(start(shared().set_account(values[(i + static_cast<std::size_t>(round)) % values.size()])));
    }
    // All the changes must have finished before memory and file are compared, or a write still
    // under way could make them differ.
    for (auto& f : running) f.get();
    // The order in which overlapping changes take effect is not fixed, so the test asks what the
    // link holds now and requires the file to agree, whichever value that is.
    const auto held = link->account_status();
    const auto file = tmp / "link" / "account";
    if (!held) {
      EXPECT_FALSE(std::filesystem::exists(file)) << round;
    } else {
      const std::string word(account_word(*held));
      EXPECT_EQ(kivo::testing::read_file(file), std::vector<std::uint8_t>(word.begin(), word.end())) << round;
    }
  }
}

}  // namespace session_test
}  // namespace kivo::link::test
