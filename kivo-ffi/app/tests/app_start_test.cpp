/*
 * Starts Apps on a temporary data directory with scripted key callbacks and checks what a start
 * does, in which order, and what it leaves on disk. Tests place wrapped items as files first; the
 * start unwraps them through the callbacks and only then asks for the device key, and the
 * callbacks' log shows that order. A second init for a directory finds the App already running
 * there: an equal configuration gets the same App with new callbacks, another one is refused.
 * After a shutdown the directory is free again for a new App. Failure cases compare both code and
 * message, so a changed text breaks them too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <boost/asio/use_future.hpp>

#include "app_fixture.hpp"
#include "kivo-core/keystore/file_secret_store.hpp"
#include "testing/log_capture.hpp"

namespace kivo::app::test {
namespace app_start_test {

using Code = KivoErrorCode;

// Wrapped as the scripted keys wrap by default.
std::vector<std::uint8_t> wrapped(std::string_view plain) {
  // The form is "w:" followed by the plain bytes reversed, so "first" becomes the 7 bytes
  // "w:tsrif". Tests that look into wrapped bytes rely on this layout.
  std::vector<std::uint8_t> out(2 + plain.size());
  out[0] = 'w';
  out[1] = ':';
  std::copy(plain.rbegin(), plain.rend(), out.begin() + 2);
  return out;
}

class AppStartTest : public AppTest {
 public:
  // Public because the case lambdas get a plain AppStartTest&, and a test body, being in a derived
  // class, can't reach protected members through a reference to its base.
  const fs::path& base() const { return tmp.path(); }

 protected:
  fs::path keys_dir() const { return tmp / "data" / "keys-wrapped"; }
  // Stores an item as an earlier run would have left it. The directory is made here because no App
  // has started yet to lay it out.
  void put_item(const std::string& name, std::string_view plain) {
    fs::create_directories(keys_dir());
    kivo::testing::write_file(keys_dir() / name, wrapped(plain));
  }
};

TEST_F(AppStartTest, AFirstStartLaysTheDirectoryOutAndStaysUnregistered) {
  auto keys = new_keys();
  auto app = start(keys);
  ASSERT_TRUE(app);
  const fs::path d = tmp / "data";
  EXPECT_TRUE(fs::is_directory(tmp / "save"));
  EXPECT_EQ(kivo::testing::mode_of(d / "history"), 0700u);
  EXPECT_EQ(kivo::testing::mode_of(d / "keys-wrapped"), 0700u);
  EXPECT_TRUE(fs::is_directory(d / "reports"));
  // With no stored items there is nothing to unwrap, so the one device key call is the whole log.
  // An extra key call during a first start would fail here.
  EXPECT_EQ(keys->log(), (std::vector<std::string>{"device_key(false)", "device_key(false) answered"}));
  EXPECT_FALSE(app->link());
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
  EXPECT_FALSE(fs::exists(d / "link")) << "no link was opened";
  EXPECT_FALSE(fs::exists(d / "state")) << "no engine was started";
  auto identity = AppInternals::model(*app).with([](Model& m) { return m.identity(); });
  EXPECT_EQ(identity.kind, IdentityKind::Unregistered);
  EXPECT_EQ(AppInternals::policy(*app)->prompt_bytes(), kDefaultPromptBytes);
  EXPECT_EQ(app->debug(), "App(" + (tmp / "data").string() + ")");
}

// Every stored item is unwrapped once, in turn, before the device key is asked for;
// temporary files and names that are no item names are never read; an invalidated item
// goes with one warning and the start goes on.
TEST_F(AppStartTest, ItemsAreUnwrappedOneByOneBeforeTheDeviceKeyIsAsked) {
  put_item("alpha", "first");
  put_item("beta", "second");
  put_item("gone", "third");
  // This file and the next hold properly wrapped bytes, so only their names can keep them from
  // being unwrapped.
  put_item("alpha.tmp", "half written");
  put_item("Upper", "not an item");
  auto keys = new_keys();
  keys->unwrap_fn = [](const SecretBytes& w) {
    // Picks out "gone" alone: "third" wraps to "w:driht", 7 bytes with 'd' at index 2. The length
    // is needed as well, since "second" wraps to "w:dnoces", which also has 'd' there but is 8
    // bytes long; "first" has the length but a 't'.
    if (w.span().size() == 2 + 5 && w.span()[2] == 'd') return SecretAnswer{SecretOutcome::Invalidated, {}, {}};
    return ScriptedKeys::unwrap_of_default(w);
  };
  kivo::testing::LogCapture logs;
  auto app = start(keys);
  ASSERT_TRUE(app);
  const auto log = keys->log();
  const auto first_device = std::find(log.begin(), log.end(), "device_key(false)");
  ASSERT_NE(first_device, log.end());
  EXPECT_EQ(std::count(log.begin(), log.end(), "unwrap"), 3) << "alpha, beta and gone; never .tmp or Upper";
  std::vector<std::string> before(log.begin(), first_device);
  // Each answer stands before the next request, which shows that the unwraps never overlap. A
  // count alone would not show it.
  EXPECT_EQ(before, (std::vector<std::string>{"unwrap", "unwrap answered", "unwrap", "unwrap answered", "unwrap",
                                              "unwrap answered"}));
  EXPECT_FALSE(fs::exists(keys_dir() / "gone"));
  EXPECT_TRUE(fs::exists(keys_dir() / "alpha.tmp"));
  EXPECT_TRUE(fs::exists(keys_dir() / "Upper"));
  const std::string text = logs.text();
  std::size_t warnings = 0;
  // Stepping one past each match lets the search find the next one; without the step it would find
  // the same warning forever.
  for (std::size_t at = 0; (at = text.find("a wrapped key item can no longer be unwrapped; deleting it", at)) !=
                           std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

// Steps 2 to 5 fail with their code and text before any task exists (the report folder
// is made only after them) and leave the items where they were.
TEST_F(AppStartTest, EarlyFailuresComeBeforeAnyTaskAndLeaveTheItems) {
  struct Case {
    // Each case changes only its own part of the fresh keys, configuration or options, and names
    // the error that must come out.
    std::string name;
    std::function<void(AppStartTest&, ScriptedKeys&, KivoConfig&, AppOptions&)> set_up;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"save folder under a file",
       [](AppStartTest& t, ScriptedKeys&, KivoConfig& c, AppOptions&) {
         // A regular file where a parent directory is needed makes creating the save folder fail
         // with ENOTDIR, which is error 20 on Linux.
         kivo::testing::write_file(t.base() / "plain", std::string("x"));
         c.save_dir = (t.base() / "plain" / "save").string();
       },
       Code::Storage, "Not a directory (os error 20)"},
      {"unwrap unavailable",
       [](AppStartTest&, ScriptedKeys& k, KivoConfig&, AppOptions&) {
         // The function is cleared so that the fixed answer decides the outcome. The detail
         // "locked" does not show in the expected message, whereas the Failed case below carries
         // its "bad tag" through.
         k.unwrap_fn = nullptr;
         k.unwrap_answer = SecretAnswer{SecretOutcome::Unavailable, std::nullopt, "locked"};
       },
       Code::KeyUnavailable, "the key store is locked; try again after unlocking the device"},
      {"unwrap failed",
       [](AppStartTest&, ScriptedKeys& k, KivoConfig&, AppOptions&) {
         k.unwrap_fn = nullptr;
         k.unwrap_answer = SecretAnswer{SecretOutcome::Failed, std::nullopt, "bad tag"};
       },
       Code::KeyStore, "key store: unwrapping failed (Failed): bad tag"},
      {"unwrap never answered",
       [](AppStartTest&, ScriptedKeys& k, KivoConfig&, AppOptions& o) {
         k.unwrap_script.mode = scripted::Mode::Silent;
         // A silent callback ends only by timeout, so the limit is cut to 200 ms to keep the case
         // short.
         o.key_timing.secret = 200ms;
       },
       Code::KeyUnavailable, "the app did not answer in time"},
      {"unwrap call failed",
       [](AppStartTest&, ScriptedKeys& k, KivoConfig&, AppOptions&) { k.unwrap_script.mode = scripted::Mode::Throw; },
       Code::KeyUnavailable, "the platform key call failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round because the cleanup below deletes the data directory. Without a
    // stored item nothing would be unwrapped and the unwrap cases could not fail.
    put_item("identity", "secret");
    auto keys = new_keys();
    KivoConfig config = this->config();
    AppOptions o = options();
    c.set_up(*this, *keys, config, o);
    auto r = init_with(config, keys, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    const auto log = keys->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "device_key(false)"), 0);
    EXPECT_TRUE(fs::exists(keys_dir() / "identity"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "reports")) << "nothing after step 5 ran";
    // A failed init must not stay registered for the directory, or a retry would meet a
    // half-started App.
    EXPECT_FALSE(running_app(data()));
    fs::remove_all(tmp / "data");
    // Only the first case makes this file; removing a path that does not exist returns false and
    // is no error.
    fs::remove(tmp / "plain");
  }
}

TEST_F(AppStartTest, PromptBytesComeFromTheConfiguration) {
  // Absent and negative values both give the default of 100,000,000, while 0 is kept as a real
  // threshold and not read as unset.
  const std::vector<std::pair<std::optional<std::int64_t>, std::uint64_t>> cases = {
      {std::nullopt, 100'000'000}, {-1, 100'000'000}, {0, 0}, {5000, 5000}};
  for (const auto& [given, want] : cases) {
    KivoConfig c;
    c.metered_prompt_bytes = given;
    EXPECT_EQ(prompt_bytes_of(c), want);
  }
}

// ---- init ----

class InitTest : public AppTest {};

TEST_F(InitTest, AnEqualConfigurationReattachesAndTakesOverTheKeyCalls) {
  auto first = new_keys();
  auto a = init_with(first);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->reattached);
  // A call that waits on the first callbacks.
  first->device_script.mode = scripted::Mode::Silent;
  // Spawned with a future because the call hangs on the silent callbacks while the test goes on to
  // the second init.
  auto pending = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                       AppInternals::slot(*a->app)->device_key(false), boost::asio::use_future);
  // The start itself made the first call, so a count of 2 means the pending one has reached the
  // first callbacks. Re-attaching earlier could send it to the second ones instead.
  eventually([&] { return first->started.load() >= 2; });

  auto second = new_keys();
  second->device_answer = DeviceKeyAnswer{DeviceKeyState::Missing, std::nullopt, "from the second"};
  kivo::testing::LogCapture logs;
  auto b = init_with(second);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->reattached);
  EXPECT_EQ(b->app, a->app);
  // Bounded, so a call that is never released fails the test instead of blocking in get().
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto ended = pending.get();
  ASSERT_FALSE(ended);
  // Replacing the callbacks ends a call still waiting on the old ones with an error; it is not
  // repeated on the new ones.
  EXPECT_EQ(ended.error(), CallError::NotAttached);
  EXPECT_NE(logs.text().find("re-attached to the running engine"), std::string::npos);
  auto next = run(AppInternals::slot(*a->app)->device_key(true));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->detail, "from the second");
  // Exactly one entry: re-attaching asked the new callbacks for no device key, and the only
  // request is the one made just above.
  EXPECT_EQ(second->creates(), std::vector<bool>{true});
}

TEST_F(InitTest, AnotherConfigurationForTheDirectoryIsRefusedAndLeavesTheAppBe) {
  auto a = init_with(new_keys());
  ASSERT_TRUE(a);
  // The alias leads to the same directory under another path, so the running App must be found by
  // the directory itself, while the configurations still differ as text. The trailing slash below
  // tests the same.
  fs::create_directory_symlink(tmp / "data", tmp / "alias");
  std::vector<std::pair<std::string, KivoConfig>> others;
  auto c = config();
  c.data_dir = (tmp / "alias").string();
  others.emplace_back("through a symbolic link", c);
  c = config();
  c.data_dir += "/";
  others.emplace_back("with a trailing slash", c);
  c = config();
  c.metered_prompt_bytes = 5;
  others.emplace_back("another prompt size", c);
  c = config();
  c.save_dir = (tmp / "elsewhere").string();
  others.emplace_back("another save folder", c);
  for (auto& [name, other] : others) {
    SCOPED_TRACE(name);
    auto r = init_with(other, new_keys(), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::ConfigMismatch);
    EXPECT_EQ(r.error().message,
              "an engine with another configuration runs for this data directory; shut it down first");
    EXPECT_EQ(running_app(data()), a->app);
    EXPECT_EQ(AppInternals::config(*a->app), config());
    EXPECT_TRUE(AppInternals::check(*a->app));
  }
  // The refusal comes before the new save folder would be made.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST_F(InitTest, ConfigurationsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::function<void(KivoConfig&)> change;
    bool callbacks;
    Code code;
    std::string message;
  };
  // Some cases break two things to fix the order of the checks: the blank server also has a blank
  // save_dir, yet the server is reported, and the blank save_dir comes without callbacks, yet
  // save_dir is reported.
  const std::vector<Case> cases = {
      {"blank server", [](KivoConfig& c) { c.server_url = "  "; c.save_dir = ""; }, true, Code::InvalidArgument,
       "server_url and data_dir are required"},
      {"blank data", [](KivoConfig& c) { c.data_dir = " "; }, true, Code::InvalidArgument,
       "server_url and data_dir are required"},
      {"blank save", [](KivoConfig& c) { c.save_dir = "\t"; }, false, Code::InvalidArgument, "save_dir is required"},
      {"plain http server", [](KivoConfig& c) { c.server_url = "http://example.com"; }, true, Code::InvalidArgument,
       "the server URL must use https:// (plain http:// is allowed only for loopback hosts in release builds)"},
      {"bad relay", [](KivoConfig& c) { c.relay_url = "ftp://relay.example.com"; }, true, Code::InvalidArgument,
       "the relay URL must start with https://"},
      {"no callbacks", [](KivoConfig&) {}, false, Code::InsecureKeysDisabled,
       "software keys are not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KivoConfig config = this->config();
    c.change(config);
    auto r = init_with(config, c.callbacks ? new_keys() : nullptr, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().retry_after);
  }
  EXPECT_FALSE(fs::exists(tmp / "data")) << "nothing was created";

  // A blank relay URL is no relay URL.
  KivoConfig blank_relay = config();
  blank_relay.relay_url = "   ";
  EXPECT_TRUE(check_urls(blank_relay));
}

TEST_F(InitTest, ADataDirectoryThatCannotBeMadeFailsWithStorage) {
  kivo::testing::write_file(tmp / "file", std::string("x"));
  KivoConfig c = config();
  c.data_dir = (tmp / "file" / "data").string();
  auto r = init_with(c, new_keys(), options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Storage);
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
}

TEST_F(InitTest, AfterAShutdownTheAppRefusesWorkAndTheNextInitStartsAFreshOne) {
  auto a = init_with(new_keys());
  ASSERT_TRUE(a);
  // Holding the old App keeps its address in use, so the comparison at the end cannot be confused
  // by a new App placed at the same address.
  auto old = a->app;
  run(old->shutdown());
  auto refused = AppInternals::check(*old);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KivoError::make(Code::ShutDown, "the engine has shut down"));
  EXPECT_FALSE(running_app(data()));
  auto b = init_with(new_keys());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->reattached);
  EXPECT_NE(b->app, old);
}

}  // namespace app_start_test
}  // namespace kivo::app::test

namespace kivo::app::test {
namespace app_start_test {

// A device key found invalidated at start wipes the identity and still starts.
TEST_F(AppStartTest, AnInvalidatedDeviceKeyResetsTheIdentityAndTheStartGoesOn) {
  // Two items belong to the identity and must go; "other" shows that the reset does not empty the
  // whole key directory.
  put_item("identity", "old identity");
  put_item("session", "old session");
  put_item("other", "kept");
  fs::create_directories(tmp / "data" / "link");
  // The contacts file is written by hand, since no link is opened in this start, and its removal
  // shows that the reset reaches beyond the key items.
  kivo::testing::write_file(tmp / "data" / "link" / "contacts.cbor", std::string("pins"));
  auto keys = new_keys();
  keys->device_answer = DeviceKeyAnswer{DeviceKeyState::Invalidated, std::nullopt, std::nullopt};
  auto app = start(keys);
  ASSERT_TRUE(app);
  EXPECT_TRUE(AppInternals::key_invalidated(*app));
  EXPECT_FALSE(app->link());
  EXPECT_FALSE(fs::exists(keys_dir() / "identity"));
  EXPECT_FALSE(fs::exists(keys_dir() / "session"));
  EXPECT_TRUE(fs::exists(keys_dir() / "other"));
  EXPECT_FALSE(fs::exists(tmp / "data" / "link" / "contacts.cbor"));
  AppInternals::model(*app).with([](Model& m) {
    // The model tells this state apart from Unregistered, which a first start on an empty
    // directory gives.
    EXPECT_EQ(m.identity().kind, IdentityKind::KeyInvalidated);
    EXPECT_FALSE(m.identity().username);
  });
}

}  // namespace app_start_test
}  // namespace kivo::app::test
