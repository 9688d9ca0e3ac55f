// The App's account calls against the local server, whose model checks every signature:
// registration with its lost answers and refusals, the signing prompt's outcomes,
// username recovery to each of its ends, the account status and login, and the wipe.

#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-proto/api/json.hpp"
#include "testing/test_device.hpp"

namespace kivo::app::test {
namespace account_test {

using Code = KivoErrorCode;
using kivo::testing::Reply;
using kivo::testing::Step;

constexpr std::string_view kPushPath = "/v1/push-token";

SignAnswer refused(SignOutcome outcome) { return SignAnswer{outcome, {}, std::nullopt}; }

std::vector<Step> closes(int n) { return std::vector<Step>(static_cast<std::size_t>(n), Step::close()); }

class AccountTest : public AppTest {
 protected:
  AccountTest() { pumpless = true; }

  // A device with its key, a link and no username; the UI signs with the device key.
  std::shared_ptr<App> fresh() {
    keys = new_keys();
    keys->device_answer = ready;
    keys->sign_fn = signing_with(device);
    return start(keys);
  }
  // Registered through the App with an approved account.
  std::shared_ptr<App> registered(std::string_view name = "meg") {
    auto app = fresh();
    if (!app) return nullptr;
    auto r = run(app->register_device(std::string(name), desc));
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return app;
  }

  // "team" on another device, so that this one can ask for it.
  void other_device_holds_team() { accounts.add_account(team, other.cert()); }

  KeyStore& store(App& a) { return link_shared(*a.link())->key_store(); }
  fs::path keys_dir() const { return tmp / "data" / "keys-wrapped"; }
  std::vector<std::uint8_t> item(const char* name) const { return kivo::testing::read_file(keys_dir() / name); }
  std::size_t all_requests() const { return server.requests().size(); }

  IdentityStatus identity_of(App& a) { return *run(a.identity_status()); }

  const DeviceDescriptor desc{"macos", "mac-1", "MacBookPro18,1", "14.1", "Meg's Mac"};
  const Username team = user("team");
  kivo::testing::TestDevice other = kivo::testing::TestDevice::make(7);
  std::shared_ptr<ScriptedKeys> keys;
};

// ---- registration ----

// The typed name is claimed in its normal form; one signing request carries the
// certificate and the proof, the server's checks pass, and what follows a registration
// runs: the early push token goes out and the approved account starts the engine.
TEST_F(AccountTest, ARegistrationClaimsTheNormalisedNameWithOneSigning) {
  auto app = fresh();
  ASSERT_TRUE(app);
  ASSERT_TRUE(run(app->set_push_token("android_fcm", "early-token")));
  server.script("PUT", std::string(kPushPath), {Step::answer(Reply::empty(204))});

  auto r = run(app->register_device("@Team.Box", desc));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->kind, IdentityKind::Registered);
  EXPECT_EQ(r->username, "team.box");
  EXPECT_EQ(r->account, AccountStatusKind::Approved);

  const auto challenge = server.requests("POST", "/v1/register/challenge");
  ASSERT_EQ(challenge.size(), 1u);
  EXPECT_NE(challenge[0].body.find(R"("username":"team.box")"), std::string::npos) << challenge[0].body;
  const auto posted = server.requests("POST", "/v1/register");
  ASSERT_EQ(posted.size(), 1u);
  auto request = api::read_json<api::RegisterRequest>(posted[0].body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->username.text(), "team.box");
  ASSERT_TRUE(request->device);
  EXPECT_EQ(request->device->model, "MacBookPro18,1");

  const auto signs = keys->sign_requests();
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].purpose, SignPurposeKind::Register);
  ASSERT_EQ(signs[0].payloads.size(), 2u);
  const auto layout = request->cert.signing_bytes();
  EXPECT_EQ(signs[0].payloads[0].data, std::vector<std::uint8_t>(layout.begin(), layout.end())) << "certificate first";

  KeyStore& ks = store(*app);
  EXPECT_EQ(ks.username(), user("team.box"));
  EXPECT_EQ(ks.cert(), request->cert);
  ASSERT_TRUE(ks.session());
  EXPECT_EQ(ks.session()->token, accounts.sessions().back());

  const auto puts = server.requests("PUT", kPushPath);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].body.find("\"early-token\""), std::string::npos);
  EXPECT_TRUE(run(AppInternals::engine_running(*app)));

  // A second registration meets the first.
  auto again = run(app->register_device("other", desc));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::AlreadyRegistered);
  EXPECT_EQ(again.error().message, "this device is already registered as @team.box");
}

// A name that breaks the rules fails before the lock and before any request; a blank
// stable id sends no "device" member at all.
TEST_F(AccountTest, TheNameIsCheckedFirstAndABlankStableIdSendsNoDevice) {
  auto app = fresh();
  ASSERT_TRUE(app);
  const auto before = all_requests();
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ab", "a username has 3 to 24 characters"},
      {"@ab", "a username has 3 to 24 characters"},
      {"not ok", "a username uses only a-z, 0-9, dot, and underscore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by someone else the whole time: the answer must not wait for it.
    auto r = run([](App& a, std::string name, DeviceDescriptor d) -> awaitable<std::optional<AppResult<IdentityStatus>>> {
      auto guard = co_await AppInternals::control(a).lock();
      auto call = a.register_device(std::move(name), std::move(d));
      co_return co_await async::with_timeout(std::chrono::seconds(5), std::move(call));
    }(*app, c.name, desc));
    ASSERT_TRUE(r) << "waited for the account lock";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code, Code::InvalidUsername);
    EXPECT_EQ(r->error().message, c.message);
  }
  EXPECT_EQ(all_requests(), before);

  DeviceDescriptor blank = desc;
  blank.stable_id = " \t ";
  auto r = run(app->register_device("meg", blank));
  ASSERT_TRUE(r) << r.error().debug();
  const auto posted = server.requests("POST", "/v1/register");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body.find("\"device\""), std::string::npos) << posted[0].body;
}

// The server registered the device but its answer was lost and so was the login that
// followed: the attempt fails unreachable. The next one meets conflict at the challenge,
// logs in with the device's transport key and takes the server's certificate and session.
TEST_F(AccountTest, ALostAnswerIsFoundByTheNextRegistration) {
  auto app = fresh();
  ASSERT_TRUE(app);
  accounts.lose_answer_once("POST", "/v1/register");
  server.script("POST", "/v1/login/challenge", closes(8));
  auto first = run(app->register_device("meg", desc));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, Code::ServerUnreachable);
  EXPECT_TRUE(accounts.account(user("meg"))) << "the server holds the registration";
  EXPECT_FALSE(store(*app).is_registered());
  server.clear_scripts();

  const auto signs = keys->sign_requests().size();
  auto second = run(app->register_device("Meg", desc));
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->kind, IdentityKind::Registered);
  EXPECT_EQ(second->username, "meg");
  EXPECT_EQ(server.count("POST", "/v1/register"), 1u) << "the conflict ends at the challenge";
  EXPECT_EQ(keys->sign_requests().size(), signs) << "nothing new is signed";
  KeyStore& ks = store(*app);
  EXPECT_EQ(ks.cert(), accounts.account(user("meg"))->cert);
  ASSERT_TRUE(ks.session());
  // The link's event stream may log in beside it: any session the server gave counts.
  const auto given = accounts.sessions();
  EXPECT_NE(std::find(given.begin(), given.end(), ks.session()->token), given.end());
}

// A name held by another device is taken; a registration whose connection broke after it
// was sent, when the login then shows the server does not know the device, reports the
// broken connection.
TEST_F(AccountTest, TakenNamesAndABrokenRegistrationAreTold) {
  auto app = fresh();
  ASSERT_TRUE(app);
  other_device_holds_team();
  auto taken = run(app->register_device("Team", desc));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, Code::UsernameTaken);
  EXPECT_EQ(taken.error().message, "the username @team is taken");
  EXPECT_EQ(server.count("POST", "/v1/login"), 1u) << "the login tells a lost answer from another device";
  EXPECT_EQ(server.count("POST", "/v1/register"), 0u);

  server.script("POST", "/v1/register", {Step::close()});
  auto broken = run(app->register_device("meg", desc));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, Code::ServerUnreachable);
  EXPECT_TRUE(broken.error().message.starts_with("cannot reach the server: ")) << broken.error().message;
  EXPECT_EQ(server.count("POST", "/v1/register"), 1u) << "never sent twice";
  EXPECT_FALSE(accounts.account(user("meg")));
  EXPECT_EQ(identity_of(*app).kind, IdentityKind::Unregistered);
}

// A cancelled prompt changes nothing and the next try works; a key invalidated for good
// resets the identity.
TEST_F(AccountTest, TheSigningPromptDecidesTheRegistration) {
  auto app = fresh();
  ASSERT_TRUE(app);
  const auto identity_item = item("identity");
  keys->set_sign_fn([](const SignRequest&) { return refused(SignOutcome::Cancelled); });
  auto cancelled = run(app->register_device("meg", desc));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, Code::UnlockCancelled);
  EXPECT_EQ(cancelled.error().message, "the unlock was cancelled");
  EXPECT_EQ(item("identity"), identity_item);
  EXPECT_EQ(server.count("POST", "/v1/register"), 0u);

  keys->set_sign_fn(signing_with(device));
  auto retried = run(app->register_device("meg", desc));
  ASSERT_TRUE(retried) << retried.error().debug();
  EXPECT_EQ(retried->kind, IdentityKind::Registered);
}

TEST_F(AccountTest, AnInvalidatedDeviceKeyResetsTheIdentity) {
  auto app = fresh();
  ASSERT_TRUE(app);
  keys->set_sign_fn([](const SignRequest&) { return refused(SignOutcome::Invalidated); });
  auto r = run(app->register_device("meg", desc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::KeyInvalidated);
  EXPECT_EQ(r.error().message, "the device key is permanently invalidated; register again");
  EXPECT_FALSE(r.error().retry_after);
  EXPECT_FALSE(app->link());
  EXPECT_FALSE(fs::exists(keys_dir() / "identity"));
  EXPECT_EQ(identity_of(*app).kind, IdentityKind::KeyInvalidated);

  // The next registration starts with a new key store.
  keys->set_sign_fn(signing_with(device));
  auto again = run(app->register_device("meg", desc));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->kind, IdentityKind::Registered);
}

// Registration and recovery share their first steps: a name that breaks the rules fails
// before the lock and before any request, and an invalidated device key resets the
// identity. Each call then says how to go on in its own words.
TEST_F(AccountTest, BothClaimsCheckTheNameFirstAndEndAnInvalidatedKeyInTheirOwnWords) {
  auto app = fresh();
  ASSERT_TRUE(app);
  other_device_holds_team();
  using Call = awaitable<AppResult<IdentityStatus>> (App::*)(std::string, DeviceDescriptor);
  struct Case {
    std::string label;
    Call call;
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"register", &App::register_device, "meg", "the device key is permanently invalidated; register again"},
      {"recover", &App::recover_username, "team", "the device key is permanently invalidated; try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = all_requests();
    auto bad = run([](App& a, Call call, DeviceDescriptor d) -> awaitable<std::optional<AppResult<IdentityStatus>>> {
      auto guard = co_await AppInternals::control(a).lock();
      auto claim = (a.*call)("not ok", std::move(d));
      co_return co_await async::with_timeout(std::chrono::seconds(5), std::move(claim));
    }(*app, c.call, desc));
    ASSERT_TRUE(bad) << "waited for the account lock";
    ASSERT_FALSE(*bad);
    EXPECT_EQ(bad->error().code, Code::InvalidUsername);
    EXPECT_EQ(all_requests(), before);

    keys->set_sign_fn([](const SignRequest&) { return refused(SignOutcome::Invalidated); });
    auto r = run(((*app).*c.call)(c.name, desc));
    keys->set_sign_fn(signing_with(device));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::KeyInvalidated);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(app->link());
    const auto now = identity_of(*app);
    EXPECT_EQ(now.kind, IdentityKind::KeyInvalidated);
    EXPECT_FALSE(now.pending_recovery);
  }
}

// ---- recovery ----

TEST_F(AccountTest, AnApprovedRecoveryRegistersTheDevice) {
  auto app = fresh();
  ASSERT_TRUE(app);
  EXPECT_EQ(run(app->recovery_status()).error().code, Code::NoRecovery);
  EXPECT_EQ(server.count("POST", "/v1/recover/status"), 0u);
  EXPECT_EQ(run(app->recover_username("nobody", desc)).error().code, Code::UsernameNotTaken);

  other_device_holds_team();
  auto asked = run(app->recover_username("@Team", desc));
  ASSERT_TRUE(asked) << asked.error().debug();
  EXPECT_EQ(asked->kind, IdentityKind::Unregistered);
  ASSERT_TRUE(asked->pending_recovery);
  EXPECT_EQ(asked->pending_recovery->username, "team");
  EXPECT_EQ(run(app->register_device("meg", desc)).error().code, Code::RecoveryPending);
  EXPECT_EQ(run(app->recover_username("team", desc)).error().message,
            "a recovery request for @team is already open");

  auto waiting = run(app->recovery_status());
  ASSERT_TRUE(waiting) << waiting.error().debug();
  EXPECT_EQ(*waiting, (RecoveryProgress{RecoveryState::Pending, "team"}));

  accounts.decide_recovery(accounts.recoveries().back().id, api::RecoveryStatus::Approved);
  auto approved = run(app->recovery_status());
  ASSERT_TRUE(approved) << approved.error().debug();
  EXPECT_EQ(*approved, (RecoveryProgress{RecoveryState::Approved, "team"}));
  const auto now = identity_of(*app);
  EXPECT_EQ(now.kind, IdentityKind::Registered);
  EXPECT_EQ(now.username, "team");
  EXPECT_FALSE(now.pending_recovery);
  EXPECT_TRUE(run(AppInternals::engine_running(*app)));
}

// The server has forgotten the request: it ends here as closed, with its username.
TEST_F(AccountTest, ARecoveryTheServerForgotEndsClosed) {
  auto app = fresh();
  ASSERT_TRUE(app);
  other_device_holds_team();
  ASSERT_TRUE(run(app->recover_username("team", desc)));
  server.script("POST", "/v1/recover/status", {Step::answer(Reply::error(404, api::ApiErrorCode::NotFound))});
  auto r = run(app->recovery_status());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (RecoveryProgress{RecoveryState::Closed, "team"}));
  EXPECT_FALSE(identity_of(*app).pending_recovery);
  EXPECT_EQ(identity_of(*app).kind, IdentityKind::Unregistered);
}

// An approval that crossed the cancel stands.
TEST_F(AccountTest, ACancelRacingAnApprovalEndsApproved) {
  auto app = fresh();
  ASSERT_TRUE(app);
  other_device_holds_team();
  ASSERT_TRUE(run(app->recover_username("team", desc)));
  accounts.decide_recovery(accounts.recoveries().back().id, api::RecoveryStatus::Approved);
  auto r = run(app->cancel_recovery());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (RecoveryProgress{RecoveryState::Approved, "team"}));
  EXPECT_EQ(identity_of(*app).username, "team");
}

// The server took the cancel but its status could not be asked: the request stays here
// until the next poll finds it gone.
TEST_F(AccountTest, ACancelWhoseStatusCannotBeAskedClosesAtTheNextPoll) {
  auto app = fresh();
  ASSERT_TRUE(app);
  other_device_holds_team();
  ASSERT_TRUE(run(app->recover_username("team", desc)));
  server.script("POST", "/v1/recover/status", closes(8));
  auto r = run(app->cancel_recovery());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::ServerUnreachable);
  EXPECT_EQ(server.count("POST", "/v1/recover/cancel"), 1u);
  EXPECT_TRUE(identity_of(*app).pending_recovery);
  server.clear_scripts();

  auto polled = run(app->recovery_status());
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_EQ(*polled, (RecoveryProgress{RecoveryState::Closed, "team"}));
  EXPECT_FALSE(identity_of(*app).pending_recovery);
}

// ---- account status and login ----

TEST_F(AccountTest, AccountStatusAndLoginNeedARegisteredDevice) {
  auto app = fresh();
  ASSERT_TRUE(app);
  const auto before = all_requests();
  EXPECT_EQ(run(app->check_account_status()).error().code, Code::NotRegistered);
  EXPECT_EQ(run(app->login()).error().message, "this device is not registered");
  EXPECT_EQ(all_requests(), before);

  ASSERT_TRUE(run(app->register_device("meg", desc)));
  // The server drops every session: the status call logs in again by itself.
  accounts.revoke_sessions();
  accounts.set_status(user("meg"), api::AccountStatus::Pending);
  const auto sessions = accounts.sessions().size();
  auto status = run(app->check_account_status());
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(status->account, AccountStatusKind::Pending);
  EXPECT_EQ(accounts.sessions().size(), sessions + 1);

  ASSERT_TRUE(run(app->login()));
  EXPECT_EQ(accounts.sessions().size(), sessions + 2) << "a login even with a fresh session";
  EXPECT_EQ(store(*app).session()->token, accounts.sessions().back());
}

// ---- wipe ----

TEST_F(AccountTest, AWipeWithoutAPushTokenAsksNothingOfTheServer) {
  auto app = registered();
  ASSERT_TRUE(app);
  auto r = run(app->wipe_identity());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->kind, IdentityKind::Unregistered);
  EXPECT_EQ(server.count("DELETE", kPushPath), 0u);
  EXPECT_FALSE(app->link());
  EXPECT_FALSE(fs::exists(keys_dir() / "identity"));
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));

  // An unregistered device wipes too.
  auto again = run(app->wipe_identity());
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->kind, IdentityKind::Unregistered);
}

// A server that never answers the token's removal holds the wipe for its limit only.
TEST_F(AccountTest, AStalledPushTokenRemovalDoesNotHoldTheWipe) {
  auto app = registered();
  ASSERT_TRUE(app);
  server.script("PUT", std::string(kPushPath), {Step::answer(Reply::empty(204))});
  ASSERT_TRUE(run(app->set_push_token("android_fcm", "tok")));
  server.script("DELETE", std::string(kPushPath), std::vector<Step>(8, Step::silence()));
  const auto started = std::chrono::steady_clock::now();
  auto r = run(app->wipe_identity());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->kind, IdentityKind::Unregistered);
  EXPECT_GE(server.count("DELETE", kPushPath), 1u);
  std::cout << "wipe with a stalled token removal took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_TRUE(AppInternals::push_token(*app)) << "the token itself stays";
  server.clear_scripts();
}

// A key item that cannot be deleted fails the wipe with the key store's error, so that
// the UI keeps the platform's device key; the other items and steps still go, and a
// second wipe deletes the rest.
TEST_F(AccountTest, AWipeThatLeavesAKeyItemSaysSo) {
  auto app = registered();
  ASSERT_TRUE(app);
  ASSERT_TRUE(fs::exists(keys_dir() / "device-key") || fs::exists(keys_dir() / "session"));
  // A directory in the item's place: its unlink fails, also for root.
  fs::remove(keys_dir() / "identity");
  fs::create_directories(keys_dir() / "identity" / "in-the-way");
  auto r = run(app->wipe_identity());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::KeyStore);
  EXPECT_TRUE(r.error().message.starts_with("key store: deleting a key item: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(keys_dir() / "session"));
  EXPECT_FALSE(fs::exists(keys_dir() / "device-key"));
  EXPECT_FALSE(app->link());
  EXPECT_EQ(identity_of(*app).kind, IdentityKind::Unregistered);

  fs::remove_all(keys_dir() / "identity");
  auto again = run(app->wipe_identity());
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(fs::exists(keys_dir() / "identity"));
}

}  // namespace account_test
}  // namespace kivo::app::test
