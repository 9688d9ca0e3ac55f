// The App around registration and recovery: the link a registration uses, what follows a
// registration, a recovery's answer, the push token, the account status task, and the
// identity reset that they fall back on.

#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "testing/log_capture.hpp"

namespace kivo::app::test {
namespace registration_test {

using Code = KivoErrorCode;
using kivo::testing::Reply;
using kivo::testing::Step;

constexpr std::string_view kPushPath = "/v1/push-token";

class RegistrationTest : public AppTest {
 protected:
  RegistrationTest() { pumpless = true; }

  // A device with no key yet: its App runs without a link.
  std::shared_ptr<App> fresh() {
    keys = new_keys();
    return start(keys);
  }
  // A registered device with an approved account, its App running without an engine.
  std::shared_ptr<App> registered() {
    keys = new_keys();
    keys->device_answer = ready;
    auto app = start(keys);
    if (!app) return nullptr;
    enrol(*app, alice);
    return app;
  }

  AppResult<link::ServerLink> link_for_registration(App& a) {
    // Optional: the runner needs a result it can make empty.
    return *run([](App& app) -> awaitable<std::optional<AppResult<link::ServerLink>>> {
      auto guard = co_await AppInternals::control(app).lock();
      co_return co_await AppInternals::link_for_registration(app);
    }(a));
  }
  bool reset(App& a, bool invalidated) {
    return run([](App& app, bool inv) -> awaitable<bool> {
      auto guard = co_await AppInternals::control(app).lock();
      auto reset = co_await AppInternals::reset_identity(app, inv);
      co_return reset.has_value();
    }(a, invalidated));
  }
  void after_registration(App& a) {
    run([](App& app) -> awaitable<void> {
      auto guard = co_await AppInternals::control(app).lock();
      co_await AppInternals::registered(app, *app.link());
    }(a));
  }
  AppResult<> set_push_token(App& a, std::string platform, std::string token) {
    return run(a.set_push_token(std::move(platform), std::move(token)));
  }
  void apply_status(App& a) {
    run(AppInternals::apply_account_status(a));
  }
  static std::size_t invalidated_notices(App& a) {
    return AppInternals::model(a).with([](Model& m) {
      const auto& n = m.outbox().notices;
      return static_cast<std::size_t>(std::count_if(
          n.begin(), n.end(), [](const Notice& x) { return std::holds_alternative<IdentityInvalidated>(x); }));
    });
  }
  static IdentityKind identity(App& a) {
    return AppInternals::model(a).with([](Model& m) { return m.identity().kind; });
  }
  fs::path keys_dir() const { return tmp / "data" / "keys-wrapped"; }

  std::shared_ptr<ScriptedKeys> keys;
  const Username alice = user("alice");
};

// ---- the link for a registration ----

// Without a key store the device key is asked for with create true, the link opened and
// an earlier invalidation forgotten; a link in the slot is used as it is.
TEST_F(RegistrationTest, AFirstRegistrationCreatesTheDeviceKeyAndTheLink) {
  keys = new_keys();
  keys->device_answer = DeviceKeyAnswer{DeviceKeyState::Invalidated, std::nullopt, std::nullopt};
  auto app = start(keys);
  ASSERT_TRUE(app);
  ASSERT_TRUE(AppInternals::key_invalidated(*app));
  ASSERT_FALSE(app->link());

  keys->set_device_answer(ready);
  auto l = link_for_registration(*app);
  ASSERT_TRUE(l) << l.error().debug();
  EXPECT_EQ(keys->creates().back(), true);
  EXPECT_FALSE(AppInternals::key_invalidated(*app));
  ASSERT_TRUE(app->link());
  EXPECT_EQ(link_shared(*app->link()), link_shared(*l));
  EXPECT_EQ(identity(*app), IdentityKind::Unregistered);

  const auto calls = keys->creates().size();
  auto again = link_for_registration(*app);
  ASSERT_TRUE(again);
  EXPECT_EQ(link_shared(*again), link_shared(*l));
  EXPECT_EQ(keys->creates().size(), calls) << "no device key call for a link in the slot";
}

// A device key that cannot be made gives the key store error; one invalidated for good
// resets the identity and gives keyInvalidated.
TEST_F(RegistrationTest, ARegistrationWithoutAUsableDeviceKeyFails) {
  struct Case {
    std::string name;
    DeviceKeyAnswer answer;
    Code code;
    std::string message_start;
    bool invalidated;
  };
  const std::vector<Case> cases = {
      {"missing", DeviceKeyAnswer{DeviceKeyState::Missing, std::nullopt, std::string("no secure hardware")},
       Code::KeyStore, "the device key could not be created", false},
      {"failed", DeviceKeyAnswer{DeviceKeyState::Failed, std::nullopt, std::string("broken")}, Code::KeyStore,
       "the device key could not be created", false},
      {"invalidated", DeviceKeyAnswer{DeviceKeyState::Invalidated, std::nullopt, std::nullopt}, Code::KeyInvalidated,
       "the device key is permanently invalidated", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = fresh();
    ASSERT_TRUE(app);
    keys->set_device_answer(c.answer);
    auto l = link_for_registration(*app);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, c.code);
    EXPECT_TRUE(l.error().message.starts_with(c.message_start)) << l.error().message;
    EXPECT_EQ(keys->creates().back(), true);
    EXPECT_FALSE(app->link());
    EXPECT_EQ(AppInternals::key_invalidated(*app), c.invalidated);
    EXPECT_EQ(invalidated_notices(*app), c.invalidated ? 1u : 0u);
    EXPECT_EQ(identity(*app), c.invalidated ? IdentityKind::KeyInvalidated : IdentityKind::Unregistered);
    stop(app);
    apps.clear();
    fs::remove_all(tmp / "data");
  }
}

// ---- identity reset ----

// A user reset on a platform-keys device: no identity and no key store afterwards, and the
// next registration asks for the device key with create true.
TEST_F(RegistrationTest, AUserResetLeavesTheDeviceUnregistered) {
  auto app = registered();
  ASSERT_TRUE(app);
  ASSERT_TRUE(fs::exists(keys_dir() / "identity"));
  EXPECT_TRUE(reset(*app, false));
  EXPECT_FALSE(app->link());
  EXPECT_FALSE(AppInternals::key_invalidated(*app));
  EXPECT_FALSE(fs::exists(keys_dir() / "identity"));
  EXPECT_EQ(identity(*app), IdentityKind::Unregistered);
  EXPECT_EQ(invalidated_notices(*app), 0u);

  const auto before = keys->creates().size();
  auto l = link_for_registration(*app);
  ASSERT_TRUE(l) << l.error().debug();
  ASSERT_EQ(keys->creates().size(), before + 1);
  EXPECT_EQ(keys->creates().back(), true);
  EXPECT_FALSE(l->is_registered());
}

// A key item that cannot be deleted: the reset says so and logs it once, the items after
// it are still deleted, every other step still runs.
TEST_F(RegistrationTest, AResetTellsWhenAKeyItemStayed) {
  auto app = registered();
  ASSERT_TRUE(app);
  kivo::testing::write_file(tmp / "data" / "link" / "account", std::string("approved"));
  // A directory in the item's place: its unlink fails, also for root.
  fs::remove(keys_dir() / "identity");
  fs::create_directories(keys_dir() / "identity" / "in-the-way");
  kivo::testing::write_file(keys_dir() / "device-key", std::string("w:yek"));
  kivo::testing::LogCapture logs;
  EXPECT_FALSE(reset(*app, true));
  const std::string text = logs.text();
  std::size_t warnings = 0;
  for (auto at = text.find("could not delete every key item"); at != std::string::npos;
       at = text.find("could not delete every key item", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_FALSE(fs::exists(keys_dir() / "session"));
  EXPECT_TRUE(fs::exists(keys_dir() / "identity"));
  EXPECT_FALSE(fs::exists(keys_dir() / "device-key")) << "the wipe goes on past a failed deletion";
  EXPECT_FALSE(fs::exists(tmp / "data" / "link" / "account"));
  EXPECT_FALSE(app->link());
  EXPECT_TRUE(AppInternals::key_invalidated(*app));
  EXPECT_EQ(identity(*app), IdentityKind::KeyInvalidated);
}

// ---- push tokens ----

TEST_F(RegistrationTest, PushTokensAreChecked) {
  auto app = fresh();
  ASSERT_TRUE(app);
  struct Case {
    std::string platform;
    std::string token;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"android_fcm", "!", std::nullopt},
      {"android_fcm", std::string(4096, '~'), std::nullopt},
      {"android_fcm", "abc:DEF-123_x", std::nullopt},
      {"ios_apns", "abc", "unknown push platform"},
      {"Android_FCM", "abc", "unknown push platform"},
      {"", "abc", "unknown push platform"},
      {"android_fcm", "", "not a push token"},
      {"android_fcm", std::string(4097, 'a'), "not a push token"},
      {"android_fcm", "two words", "not a push token"},
      {"android_fcm", "tab\there", "not a push token"},
      {"android_fcm", "del\x7f", "not a push token"},
      {"android_fcm", "caf\xc3\xa9", "not a push token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.token.substr(0, 20));
    auto r = set_push_token(*app, c.platform, c.token);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().debug();
      ASSERT_TRUE(AppInternals::push_token(*app));
      EXPECT_EQ(AppInternals::push_token(*app)->token, c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::InvalidArgument);
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
  EXPECT_EQ(server.count("PUT", std::string(kPushPath)), 0u) << "no server call before a registration";
}

// A token set before the registration waits for it; one set while registered goes out at
// once, and a refused one is kept and goes out with the next registration.
TEST_F(RegistrationTest, APushTokenReachesTheServerOnceRegistered) {
  auto app = fresh();
  ASSERT_TRUE(app);
  ASSERT_TRUE(set_push_token(*app, "android_fcm", "early-token"));
  EXPECT_EQ(server.count("PUT", std::string(kPushPath)), 0u);

  keys->set_device_answer(ready);
  ASSERT_TRUE(link_for_registration(*app));
  enrol(*app, alice);
  server.script("PUT", std::string(kPushPath), {Step::answer(Reply::empty(204))});
  after_registration(*app);
  auto puts = server.requests("PUT", kPushPath);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].body.find("\"early-token\""), std::string::npos) << puts[0].body;
  EXPECT_NE(puts[0].body.find("\"android_fcm\""), std::string::npos) << puts[0].body;
  EXPECT_TRUE(run(AppInternals::engine_running(*app))) << "the approved account starts the engine";

  server.script("PUT", std::string(kPushPath), {Step::answer(Reply::empty(204))});
  ASSERT_TRUE(set_push_token(*app, "android_fcm", "second-token"));
  puts = server.requests("PUT", kPushPath);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[1].body.find("\"second-token\""), std::string::npos);

  server.script("PUT", std::string(kPushPath), {Step::answer(Reply::error(403, api::ApiErrorCode::Forbidden, "no"))});
  auto refused = set_push_token(*app, "android_fcm", "third-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(server.requests("PUT", kPushPath).size(), 3u);
  ASSERT_TRUE(AppInternals::push_token(*app));
  EXPECT_EQ(AppInternals::push_token(*app)->token, "third-token");

  // The next registration sends it; a refusal there is only logged.
  server.script("PUT", std::string(kPushPath), {Step::answer(Reply::error(403, api::ApiErrorCode::Forbidden, "no"))});
  kivo::testing::LogCapture logs;
  after_registration(*app);
  puts = server.requests("PUT", kPushPath);
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_NE(puts[3].body.find("\"third-token\""), std::string::npos);
  EXPECT_NE(logs.text().find("push token not registered"), std::string::npos);
  EXPECT_EQ(AppInternals::push_token(*app)->token, "third-token");
}

// ---- recovery ----

// Each outcome gives its state with the request's username; only an approval starts the
// engine.
TEST_F(RegistrationTest, ARecoveryEndsInItsState) {
  using Kind = link::RecoveryOutcome::Kind;
  struct Case {
    link::RecoveryOutcome outcome;
    RecoveryState state;
    bool engine;
  };
  const std::vector<Case> cases = {
      {link::RecoveryOutcome::of(Kind::Open), RecoveryState::Pending, false},
      {link::RecoveryOutcome::of(Kind::Rejected), RecoveryState::Rejected, false},
      {link::RecoveryOutcome::of(Kind::Closed), RecoveryState::Closed, false},
      {link::RecoveryOutcome::registered(user("someone")), RecoveryState::Approved, true},
  };
  auto app = registered();
  ASSERT_TRUE(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.debug());
    auto p = run([](App& a, link::RecoveryOutcome o) -> awaitable<RecoveryProgress> {
      auto guard = co_await AppInternals::control(a).lock();
      co_return co_await AppInternals::recovery_ended(a, "alice", std::move(o), *a.link());
    }(*app, c.outcome));
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.username, "alice");
    EXPECT_EQ(run(AppInternals::engine_running(*app)), c.engine);
  }
}

// ---- the account status task ----

TEST_F(RegistrationTest, TheAccountStatusStartsAndStopsTheEngine) {
  auto app = registered();
  ASSERT_TRUE(app);
  // The server says the same: the event stream's online steps read the status again. A
  // step that read it before the change writes the old value after this one, until the
  // server's event puts it back; the status is applied once the link is online with it.
  auto set = [&](api::AccountStatus s) {
    accounts.set_status(alice, s);
    run(link_shared(*app->link())->set_account(s));
    eventually([&] {
      auto l = app->link();
      return l->state() == link::LinkState::Online && l->account_status() == s;
    });
  };

  apply_status(*app);
  EXPECT_TRUE(run(AppInternals::engine_running(*app))) << "approved starts a stopped engine";
  apply_status(*app);
  EXPECT_TRUE(run(AppInternals::engine_running(*app))) << "and leaves a running one";
  set(api::AccountStatus::Disabled);
  apply_status(*app);
  EXPECT_FALSE(run(AppInternals::engine_running(*app))) << "disabled stops it";
  apply_status(*app);
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
  set(api::AccountStatus::Approved);
  apply_status(*app);
  EXPECT_TRUE(run(AppInternals::engine_running(*app)));

  // After the shutdown it does nothing.
  run(app->shutdown());
  apply_status(*app);
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
}

TEST_F(RegistrationTest, TheAccountStatusOfAnUnregisteredDeviceChangesNothing) {
  auto app = fresh();
  ASSERT_TRUE(app);
  keys->set_device_answer(ready);
  ASSERT_TRUE(link_for_registration(*app));
  ASSERT_FALSE(AppInternals::is_registered(*app));
  apply_status(*app);
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
  EXPECT_FALSE(AppInternals::retry_pending(*app));
}

}  // namespace registration_test
}  // namespace kivo::app::test
