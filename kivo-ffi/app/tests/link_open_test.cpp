/*
 * Checks how the relay address is chosen, and what a device's identity and account status lead to
 * once the app has started. The relay test is a plain table; the others run whole apps on the
 * fixture's data directory and scripted server. They change stored or model state, refresh or
 * restart, then read the outcome through the model, AppInternals or the events a sink collected.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app_fixture.hpp"

namespace kivo::app::test {
namespace link_open_test {

// A relay setting that is not blank wins and is returned exactly as written, spaces included; a
// blank one counts as unset. Otherwise the server address is trimmed, loses its trailing slashes
// and has its leading "api." label replaced by "relay.", so a path of /base// ends as /base. Plain
// http, an upper-case label, or a host such as apix yields no relay.
TEST(RelayUrlTest, TheRelayIsConfiguredOrDerivedFromAnApiHost) {
  struct Case {
    std::string server;
    std::optional<std::string> relay;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/base//", std::nullopt, "https://relay.example.com/base"},
      {"  https://api.example.com/  ", std::nullopt, "https://relay.example.com"},
      {"https://api.example.com", "   ", "https://relay.example.com"},
      {"https://api.example.com", " https://r.example.net ", " https://r.example.net "},
      {"http://api.example.com", std::nullopt, std::nullopt},
      {"https://API.example.com", std::nullopt, std::nullopt},
      {"https://example.com", std::nullopt, std::nullopt},
      {"https://apix.example.com", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.relay.value_or("(none)"));
    KivoConfig config;
    config.server_url = c.server;
    config.relay_url = c.relay;
    EXPECT_EQ(relay_url_of(config), c.want);
  }
}

// Keeps the posted events for counting by kind. The mutex guards the list because the test polls
// count while the app may be posting from another thread.
class ProbeSink final : public EventSink {
 public:
  bool post(const AppEvent& e) override {
    std::lock_guard lk(mutex);
    events.push_back(e);
    return true;
  }
  std::size_t count(AppEventKind kind) {
    std::lock_guard lk(mutex);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const AppEvent& e) { return e.kind == kind; }));
  }
  std::mutex mutex;
  std::vector<AppEvent> events;
};

class LinkOpenTest : public AppTest {
 protected:
  // The ready answer has to be set before the start, which asks for the device key. A failed start
  // is returned as null without enrolling, so callers assert the result.
  std::shared_ptr<App> registered(const Username& name) {
    auto keys = new_keys();
    keys->device_answer = ready;
    auto app = start(keys);
    if (app) enrol(*app, name);
    return app;
  }
  std::shared_ptr<App> restart(std::shared_ptr<App>& app) {
    stop(app);
    auto keys = new_keys();
    keys->device_answer = ready;
    return start(keys);
  }
  // Returns a copy, which stays usable after the access to the model has ended.
  IdentityStatus identity(App& app) {
    return AppInternals::model(app).with([](Model& m) { return m.identity(); });
  }
};

// Only a change of the identity reaches the UI; every refresh wakes the pump, whose flush
// then sends what else is pending.
TEST_F(LinkOpenTest, AnUnchangedIdentitySendsNothingButWakesThePump) {
  auto app = registered(user("alice"));
  ASSERT_TRUE(app);
  auto sink = std::make_shared<ProbeSink>();
  ASSERT_TRUE(app->subscribe(sink));
  // This refresh and the explicit flush deliver whatever identity change is still due, so that the
  // count taken next is a steady baseline.
  AppInternals::refresh_identity(*app);
  AppInternals::flush(*app);
  const auto first = sink->count(AppEventKind::IdentityChanged);
  // A change that wakes nobody, then a refresh that changes nothing.
  AppInternals::model(*app).with([](Model& m) { m.notice(ContactOnline{"bob"}); });
  // No flush is called this time: the notice can reach the sink only if this refresh wakes the
  // pump.
  AppInternals::refresh_identity(*app);
  eventually([&] { return sink->count(AppEventKind::ContactOnline) == 1; });
  EXPECT_EQ(sink->count(AppEventKind::IdentityChanged), first);
  EXPECT_EQ(identity(*app).username, "alice");
}

// An unregistered device with an open recovery shows it.
TEST_F(LinkOpenTest, AnUnregisteredDeviceShowsItsOpenRecovery) {
  auto keys = new_keys();
  keys->device_answer = ready;
  auto app = start(keys);
  ASSERT_TRUE(app);
  RecoveryDoc doc;
  doc.username = user("bob");
  doc.expires_at = 1'900'000'000;
  auto& store = link_shared(*app->link())->key_store();
  // The lambda captures nothing and takes the document by value, so the coroutine does not depend
  // on the temporary closure.
  auto saved = run([](KeyStore& k, RecoveryDoc d) -> awaitable<KeyStoreResult> { co_return k.save_recovery(d); }(
      store, doc));
  ASSERT_TRUE(saved) << saved.error().text();
  AppInternals::refresh_identity(*app);
  auto s = identity(*app);
  EXPECT_EQ(s.kind, IdentityKind::Unregistered);
  ASSERT_TRUE(s.pending_recovery);
  EXPECT_EQ(s.pending_recovery->username, "bob");
  // The stored expires_at reaches the UI unchanged as the deadline.
  EXPECT_EQ(s.pending_recovery->deadline, 1'900'000'000);
  EXPECT_EQ(s.account, AccountStatusKind::Unknown);
}

// An account status never read keeps the engine stopped; without a link the answer is yes.
TEST_F(LinkOpenTest, AnAccountNeverReadKeepsTheEngineStopped) {
  auto app = registered(user("alice"));
  ASSERT_TRUE(app);
  EXPECT_TRUE(AppInternals::account_allows_engine(*app));
  stop(app);
  // Removed between stop and start, when no app is using the directory. The next start then finds
  // a registered device whose account status is unknown.
  fs::remove(tmp / "data" / "link" / link::kAccountFileName);
  // What an engine that the approved account started may have laid out.
  fs::remove_all(tmp / "data" / "state");
  // Nothing the event stream could tell it either.
  server.script_events({kivo::testing::EventsStep::unanswered()});
  auto keys = new_keys();
  keys->device_answer = ready;
  app = start(keys);
  ASSERT_TRUE(app);
  EXPECT_TRUE(AppInternals::is_registered(*app));
  EXPECT_FALSE(AppInternals::account_allows_engine(*app));
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
  EXPECT_FALSE(AppInternals::retry_pending(*app)) << "nothing failed";
  // The directory was deleted before the restart, so its absence confirms that no engine has
  // started since.
  EXPECT_FALSE(fs::exists(tmp / "data" / "state"));

  // A second app with its own empty data directory and no ready key set, which starts without a
  // link. The account check answers yes there, so that yes does not prove a link exists; need_link
  // is what reports the device as not registered.
  auto bare = new_keys();
  KivoConfig other = config();
  other.data_dir = (tmp / "bare").string();
  auto unlinked = init_with(other, bare, options());
  ASSERT_TRUE(unlinked);
  EXPECT_FALSE(unlinked->app->link());
  EXPECT_TRUE(AppInternals::account_allows_engine(*unlinked->app));
  auto need = AppInternals::need_link(*unlinked->app);
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error(), KivoError::make(KivoErrorCode::NotRegistered, "this device is not registered"));
}

}  // namespace link_open_test
}  // namespace kivo::app::test
