// Registration and recovery against the account server's real proof checks: the
// username as typed and as registered, what is stored, the outcomes of the server's
// answers (lost ones included), the signer's failures, and a recovery's road from its
// start to registered, rejected or closed.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "account_support.hpp"
#include "kivo-core/device/descriptor.hpp"
#include "kivo-core/link/account_file.hpp"
#include "testing/log_capture.hpp"

namespace kivo::link::test {
namespace registration_test {

using kivo::testing::LogCapture;
using Kind = LinkError::Kind;
using Act = ScriptedSigner::Act;
using Outcome = RecoveryOutcome::Kind;

DeviceDescriptor laptop(std::string stable_id = "machine-1") {
  return {"linux", std::move(stable_id), "ThinkPad", "Debian 12", "work laptop"};
}

// A certificate of another device.
DeviceCert other_cert() {
  auto s = *SoftwareDeviceSigner::generate();
  auto secrets = *new_secrets();
  return LocalIdentity::certify(s, secrets.transport, secrets.hold, 1, kNow)->cert();
}

class RegistrationTest : public AccountTest {
 protected:
  LinkResult<Username> register_name(std::string text, DeviceDescriptor d = laptop()) {
    return run(link->register_name(std::move(text), std::move(d)));
  }

  const Username blue = user("blue_fox");
};

TEST_F(RegistrationTest, RegisteringStoresTheIdentityAndTheSessionAndReadsTheStatusAfresh) {
  kivo::testing::write_file(tmp / "link" / "account", std::string_view("rejected"));
  accounts.set_status(blue, api::AccountStatus::Approved);
  LogCapture log;
  auto r = register_name("@Blue_Fox");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, blue);

  const auto held = accounts.account(blue);
  ASSERT_TRUE(held);
  EXPECT_EQ(keys.username(), blue);
  EXPECT_EQ(keys.cert(), held->cert);
  EXPECT_EQ(keys.cert()->generation, 1u);
  EXPECT_EQ(keys.cert()->issued_at, kNow);
  EXPECT_EQ(keys.cert()->transport_key, *keys.transport_key());
  EXPECT_EQ(keys.session()->token, accounts.sessions().back());
  EXPECT_NE(log.text().find("device registered"), std::string::npos);

  // The status is forgotten and read afresh with the new session.
  EXPECT_EQ(calls("GET", "/v1/me"), 1u);
  EXPECT_EQ(link->account_status(), api::AccountStatus::Approved);
  EXPECT_EQ(read_account_file(tmp / "link"), api::AccountStatus::Approved);
  EXPECT_EQ(drain(), std::vector<LinkEvent>{LinkEvent::Account{api::AccountStatus::Approved}});

  // One request of two signatures by the device key, for a registration.
  const auto signs = signer->calls();
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].purpose, SignPurpose::Register);
  EXPECT_EQ(signs[0].messages, 2u);
  const auto sent = server.requests("POST", "/v1/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("\"device\""), std::string::npos);
  EXPECT_EQ(server.requests("POST", "/v1/register/challenge").at(0).header("authorization"), std::nullopt);

  // Registered now: neither road can start again.
  auto again = register_name("other_name");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "this device is already registered as @blue_fox");
}

TEST_F(RegistrationTest, OutcomesOfTheServersAnswers) {
  // Each case arranges a server of its own; `mine` is a certificate of this device.
  using Arrange = std::function<void(AccountServer&, AccountModel&, const DeviceCert& mine)>;
  const auto script = [](std::string path, Step step) {
    return Arrange([path, step](AccountServer& s, AccountModel&, const DeviceCert&) { s.script("POST", path, {step}); });
  };
  const auto answer = [&](unsigned status, api::ApiErrorCode code, std::string message = {}) {
    return script("/v1/register", Step::answer(Reply::error(status, code, std::move(message))));
  };
  struct Case {
    const char* what;
    Arrange arrange;
    std::optional<std::string> error;  // none: registered as blue_fox
    std::size_t register_calls;
    std::size_t login_calls;
  };
  const Username blue_fox = blue;
  const std::vector<Case> cases = {
      {"taken at the challenge by this device, whose earlier answer was lost",
       [&](AccountServer&, AccountModel& m, const DeviceCert& mine) { m.add_account(blue_fox, mine); }, std::nullopt,
       0, 1},
      {"taken at the challenge by another device",
       [&](AccountServer&, AccountModel& m, const DeviceCert&) { m.add_account(blue_fox, other_cert()); },
       "the username @blue_fox is taken", 0, 1},
      {"the registration answered Expired", answer(410, api::ApiErrorCode::Expired),
       "the request expired before it was signed; try again", 1, 0},
      {"the registration answered Unauthorized", answer(401, api::ApiErrorCode::Unauthorized),
       "the request expired before it was signed; try again", 1, 0},
      {"the registration answered Conflict", answer(409, api::ApiErrorCode::Conflict),
       "the username @blue_fox is taken", 1, 0},
      {"the registration answered 500: not resent", answer(500, api::ApiErrorCode::Internal, "x"),
       "server answered 500 Internal: x", 1, 0},
      {"the registration's answer lost after the server acted: settled by login",
       [](AccountServer&, AccountModel& m, const DeviceCert&) { m.lose_answer_once("POST", "/v1/register"); },
       std::nullopt, 1, 1},
      {"the registration lost before the server acted", script("/v1/register", Step::close()),
       "cannot reach the server: ", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccountServer own;
    AccountModel model(own, AccountModel::Options{clock, 3600, 300, api::AccountStatus::Approved});
    KeyStore device = *KeyStore::open(std::make_shared<MemorySecretStore>(), signer, clock);
    const auto secrets = *device.current_secrets();
    c.arrange(own, model, LocalIdentity::certify(signer->software(), secrets.transport, secrets.hold, 1, kNow)->cert());
    LinkConfig cfg;
    cfg.server_url = own.https_url();
    cfg.link_dir = tmp / c.what;
    cfg.tls_roots = TlsRoots::custom({own.ca_der()});
    cfg.client = quick_options();
    cfg.clock = clock;
    auto opened = *ServerLink::open(std::move(cfg), device, engine::Executors::of(rt));
    auto r = run(opened.link.register_name("@Blue_Fox", laptop()));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(*c.error)) << r.error().text();
      EXPECT_EQ(device.username(), std::nullopt);
      EXPECT_EQ(device.session(), std::nullopt);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, blue);
      EXPECT_EQ(device.username(), blue);
      EXPECT_EQ(device.cert(), model.account(blue)->cert);
      EXPECT_EQ(device.session()->token, model.sessions().back());
    }
    EXPECT_EQ(own.count("POST", "/v1/register"), c.register_calls);
    EXPECT_EQ(own.count("POST", "/v1/login"), c.login_calls);
    run(opened.link.shutdown());
  }
}

TEST_F(RegistrationTest, WithoutAStableIdTheDeviceKeyIsLeftOut) {
  ASSERT_TRUE(register_name("blue_fox", laptop("  ")));
  const auto sent = server.requests("POST", "/v1/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.find("\"device\""), std::string::npos);
}

TEST_F(RegistrationTest, SignerFailuresSendNoRegistration) {
  struct Case {
    Act act;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Act::count_of(1), "device key signing failed: wrong number of signatures"},
      {Act::count_of(3), "device key signing failed: wrong number of signatures"},
      {Act::cancel(), SignError::cancelled().text()},
      {Act::fail("the key is gone"), "device key signing failed: the key is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    signer->script({c.act});
    auto r = register_name("blue_fox");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Sign);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(calls("POST", "/v1/register"), 0u);
    EXPECT_EQ(keys.username(), std::nullopt);
  }
  EXPECT_EQ(calls("POST", "/v1/register/challenge"), cases.size());
}

TEST_F(RegistrationTest, TheTypedTextMustBeAUsername) {
  auto r = register_name("@b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidUsername);
  EXPECT_TRUE(server.requests().empty());
}

// ---- recovery ----

class RecoveryTest : public RegistrationTest {
 protected:
  void SetUp() override { accounts.add_account(blue, other_cert()); }

  LinkResult<PendingRecovery> start_recovery(std::string text = "@Blue_Fox") {
    return run(link->recover_start(std::move(text), laptop()));
  }
  LinkResult<RecoveryOutcome> status() { return run(link->recover_status()); }
  LinkResult<RecoveryOutcome> cancel() { return run(link->recover_cancel()); }
  RecoveryId open_id() const { return accounts.recoveries().back().id; }
};

TEST_F(RecoveryTest, StartStoresTheRequestAndItStaysOpenWhilePending) {
  LogCapture log;
  auto p = start_recovery();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->username, blue);
  EXPECT_EQ(link->pending_recovery(), *p);
  const auto rec = accounts.recoveries();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].id, p->recovery_id);
  EXPECT_EQ(rec[0].cert.device_key, keys.device_key());
  EXPECT_TRUE(rec[0].device);  // always sent
  EXPECT_EQ(drain(), std::vector<LinkEvent>{LinkEvent::RecoveryChanged{}});
  EXPECT_NE(log.text().find("username recovery requested recovery_id=" + p->recovery_id.to_base64()),
            std::string::npos);

  EXPECT_EQ(status(), RecoveryOutcome::of(Outcome::Open));
  EXPECT_TRUE(link->pending_recovery());
  // While it is open, neither road starts again.
  auto again = start_recovery();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a recovery request for @blue_fox is already open");
  auto reg = register_name("another");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind, Kind::RecoveryPending);
  EXPECT_TRUE(drain().empty());
}

TEST_F(RecoveryTest, AnApprovalMovesTheNameToThisDevice) {
  ASSERT_TRUE(start_recovery());
  drain();
  // Approved, but the server does not take this device's keys yet: still open, nothing said.
  accounts.decide_recovery(open_id(), api::RecoveryStatus::Approved, false);
  {
    LogCapture log;
    EXPECT_EQ(status(), RecoveryOutcome::of(Outcome::Open));
    EXPECT_EQ(log.text().find("username recovered"), std::string::npos);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(link->pending_recovery());
  }
  // The name moved, but the server answers with a certificate of another device key.
  accounts.decide_recovery(open_id(), api::RecoveryStatus::Approved, true);
  const DeviceCert mine = accounts.account(blue)->cert;
  accounts.report_cert(blue, other_cert());
  auto bad = status();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::BadCertificate);
  EXPECT_TRUE(link->pending_recovery());
  EXPECT_EQ(keys.username(), std::nullopt);

  accounts.report_cert(blue, mine);
  LogCapture log;
  EXPECT_EQ(status(), RecoveryOutcome::registered(blue));
  EXPECT_EQ(keys.username(), blue);
  EXPECT_EQ(keys.cert(), mine);
  EXPECT_EQ(link->pending_recovery(), std::nullopt);
  EXPECT_TRUE(keys.session());
  EXPECT_NE(log.text().find("username recovered"), std::string::npos);
  const auto seen = drain();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), LinkEvent{LinkEvent::RecoveryChanged{}});
  EXPECT_EQ(calls("GET", "/v1/me"), 1u);  // the status read afresh
}

TEST_F(RecoveryTest, ARejectionRenewsTheKeysAndANewStartSignsWithThem) {
  ASSERT_TRUE(start_recovery());
  const auto before = *keys.current_secrets();
  const TransportKey old_key = *keys.transport_key();
  accounts.decide_recovery(open_id(), api::RecoveryStatus::Rejected);
  drain();
  LogCapture log;
  EXPECT_EQ(status(), RecoveryOutcome::of(Outcome::Rejected));
  EXPECT_EQ(link->pending_recovery(), std::nullopt);
  EXPECT_NE(*keys.transport_key(), old_key);
  EXPECT_NE(keys.current_secrets()->hold.public_key(), before.hold.public_key());
  EXPECT_NE(log.text().find("username recovery ended without a username status=Rejected"), std::string::npos);
  EXPECT_EQ(drain(), std::vector<LinkEvent>{LinkEvent::RecoveryChanged{}});

  ASSERT_TRUE(start_recovery());
  EXPECT_EQ(accounts.recoveries().back().cert.transport_key, *keys.transport_key());
}

TEST_F(RecoveryTest, CancelAndTheStatusesThatClose) {
  // A plain cancel closes the request.
  ASSERT_TRUE(start_recovery());
  EXPECT_EQ(cancel(), RecoveryOutcome::of(Outcome::Closed));
  EXPECT_EQ(accounts.recoveries().back().status, api::RecoveryStatus::Closed);
  EXPECT_EQ(link->pending_recovery(), std::nullopt);

  // A cancel that crosses an approval ends registered.
  ASSERT_TRUE(start_recovery());
  accounts.decide_recovery(open_id(), api::RecoveryStatus::Approved);
  EXPECT_EQ(cancel(), RecoveryOutcome::registered(blue));
  EXPECT_EQ(keys.username(), blue);
}

TEST_F(RecoveryTest, AFailedCancelOrStatusQueryChangesNothing) {
  ASSERT_TRUE(start_recovery());
  server.script("POST", "/v1/recover/cancel", {Step::answer(Reply::error(400, api::ApiErrorCode::BadRequest, "no"))});
  auto c = cancel();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "server answered 400 BadRequest: no");
  // The status query after the cancel: a server fault leaves the request, an unreadable answer closes it.
  server.script("POST", "/v1/recover/status",
                {Step::answer(Reply::error(503, api::ApiErrorCode::Internal)),
                 Step::answer(Reply::error(503, api::ApiErrorCode::Internal)),
                 Step::answer(Reply::error(503, api::ApiErrorCode::Internal)),
                 Step::answer(Reply::error(503, api::ApiErrorCode::Internal))});
  auto busy = cancel();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, Kind::Api);
  EXPECT_TRUE(link->pending_recovery());
  server.script("POST", "/v1/recover/status", {Step::answer(Reply::json(200, "{\"status\": 7}"))});
  EXPECT_EQ(cancel(), RecoveryOutcome::of(Outcome::Closed));

  // A status query answered NotFound closes the request.
  ASSERT_TRUE(start_recovery());
  server.script("POST", "/v1/recover/status", {Step::answer(Reply::error(404, api::ApiErrorCode::NotFound))});
  EXPECT_EQ(status(), RecoveryOutcome::of(Outcome::Closed));
}

TEST_F(RecoveryTest, RefusalsBeforeAndAtTheStart) {
  auto unknown = start_recovery("red_fox");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::UsernameNotTaken);
  EXPECT_EQ(unknown.error().text(), "the username @red_fox is not taken");
  EXPECT_EQ(link->pending_recovery(), std::nullopt);

  for (auto none : {status(), cancel()}) {
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "there is no open recovery request");
  }

  server.script("POST", "/v1/recover", {Step::answer(Reply::error(410, api::ApiErrorCode::Expired))});
  auto late = start_recovery();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::ChallengeExpired);
  EXPECT_EQ(link->pending_recovery(), std::nullopt);

  // A registered device fails before any call.
  enrol(user("grey_owl"));
  server.clear_records();
  auto registered = start_recovery();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind, Kind::AlreadyRegistered);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace registration_test
}  // namespace kivo::link::test
