#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <utility>

#include "app_fixture.hpp"
#include "kivo-core/history/store.hpp"
#include "kivo-core/store/file_store.hpp"
#include "kivo-core/util/private_file.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/raw_peer.hpp"
#include "testing/relay_server.hpp"

namespace kivo::app::test {
namespace engine_control_test {

using Code = KivoErrorCode;

TransferId tid(std::uint8_t b) {
  TransferId id;
  id.bytes.fill(b);
  return id;
}

class EngineControlTest : public AppTest {
 protected:
  // A registered device with an approved account, its App running without an engine and
  // with no state/: the approved account, once read, starts the engine through the
  // pump's account task, which is let finish before the engine is stopped again.
  std::shared_ptr<App> registered(std::string_view name = "alice") {
    auto keys = new_keys();
    keys->device_answer = ready;
    auto app = start(keys);
    if (!app) return nullptr;
    enrol(*app, user(name));
    eventually([&] { return run(AppInternals::engine_running(*app)); });
    run(locked_stop(*app));
    fs::remove_all(state());
    return app;
  }
  // The same device started again.
  std::shared_ptr<App> restart(std::shared_ptr<App>& app, std::shared_ptr<ScriptedKeys> keys = nullptr) {
    stop(app);
    if (!keys) {
      keys = new_keys();
      keys->device_answer = ready;
    }
    return start(keys);
  }
  static awaitable<AppResult<>> locked_start(App& app) {
    auto guard = co_await AppInternals::control(app).lock();
    co_return co_await AppInternals::start_engine(app);
  }
  static awaitable<std::optional<async::Mutex::Guard>> hold(App& app) {
    co_return co_await AppInternals::control(app).lock();
  }
  static awaitable<void> locked_stop(App& app) {
    auto guard = co_await AppInternals::control(app).lock();
    co_await AppInternals::stop_engine(app);
  }
  LinkStatus link_status(App& app) {
    return AppInternals::model(app).with([](Model& m) { return m.link(); });
  }
  fs::path state() const { return tmp / "data" / "state"; }

  const Username alice = user("alice");
};

// A registered device starting again: every item unwrapped once, the link logged in with
// its event stream, the engine over state/ with the stored transfer back and the history
// entry it did not restore interrupted, presence published.
TEST_F(EngineControlTest, ARegisteredDeviceComesBackWithLinkAndEngine) {
  auto app = registered();
  ASSERT_TRUE(app);
  const auto items = kivo::testing::list_dir(tmp / "data" / "keys-wrapped");

  // What the last run left: a send in the transfer store, an active history entry that no
  // store holds any more.
  const TransferId stored = tid(0x51);
  const TransferId lost = tid(0x52);
  kivo::testing::write_file(tmp / "source.txt", std::string("hello there"));
  {
    fs::create_directories(state() / "transfers");
    fs::create_directories(state() / "peers");
    fs::create_directories(state() / "holds");
    store::FileStore files(state());
    store::OutgoingRecord r;
    r.offer.transfer_id = stored;
    r.offer.files.push_back(peer::FileEntry{"source.txt", 11, {}, 18, {}});
    r.peer = kivo::testing::TestDevice::make(9).device_key();
    r.sources.push_back(store::SourceFile{store::SourceRef{tmp / "source.txt", {}, {}, {}}, 11, std::nullopt});
    ASSERT_TRUE(files.save_outgoing(stored, r));
    auto history = history::HistoryStore::open(tmp / "data" / "history");
    ASSERT_TRUE(history);
    history::HistoryRecord h;
    h.id = lost;
    h.peer = r.peer;
    h.files.push_back(history::HistoryFile{"gone.txt", 5, {}, {}, {}});
    h.created_at = 1'700'000'000'000;
    ASSERT_TRUE(history->put(h));
  }

  // Back with a relay, through which presence goes out.
  kivo::testing::RelayServer relay;
  stop(app);
  auto keys = new_keys();
  keys->device_answer = ready;
  KivoConfig c = config();
  c.relay_url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/relay";
  AppOptions o = options();
  o.engine_binding->relay_roots_pem = relay.certificate_pem();
  auto again = init_with(c, keys, o);
  ASSERT_TRUE(again) << again.error().debug();
  app = again->app;
  const auto log = keys->log();
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), "unwrap")), items.size());
  EXPECT_TRUE(AppInternals::is_registered(*app));
  EXPECT_TRUE(run(AppInternals::engine_running(*app)));
  EXPECT_TRUE(fs::is_directory(state() / "transfers"));
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "albums"));
  EXPECT_TRUE(link_status(*app).engine_running);
  EXPECT_TRUE(AppInternals::albums(*app));
  AppInternals::model(*app).with([&](Model& m) {
    EXPECT_TRUE(m.has(stored)) << "the stored send shows again";
    if (m.entry(stored)) {
      EXPECT_TRUE(m.entry(stored)->live) << "with the engine's state";
    }
    ASSERT_TRUE(m.entry(lost));
    EXPECT_EQ(m.entry(lost)->record.outcome.kind, history::HistoryOutcome::Kind::Interrupted);
  });
  EXPECT_TRUE(server.wait_event_sockets(1));
  EXPECT_GE(server.count("POST", "/v1/login"), 1u);
  eventually([&] { return accounts.published(alice).has_value(); });
  auto identity = AppInternals::model(*app).with([](Model& m) { return m.identity(); });
  EXPECT_EQ(identity.kind, IdentityKind::Registered);
  EXPECT_EQ(identity.username, "alice");
  EXPECT_EQ(identity.account, AccountStatusKind::Approved);
  // The interrupted entry was written back.
  eventually([&] {
    auto h = history::HistoryStore::open(tmp / "data" / "history");
    auto all = h->load();
    return all && std::any_of(all->begin(), all->end(), [&](const history::HistoryRecord& r) {
             return r.id == lost && r.outcome.kind == history::HistoryOutcome::Kind::Interrupted;
           });
  });

  // A second attempt with an engine installed does nothing.
  EXPECT_TRUE(run(locked_start(*app)));
  EXPECT_FALSE(AppInternals::retry_pending(*app));

  // Stop: the slot empties, the model shows the engine stopped and no live state.
  run(locked_stop(*app));
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
  EXPECT_FALSE(link_status(*app).engine_running);
  AppInternals::model(*app).with([&](Model& m) {
    ASSERT_TRUE(m.entry(stored));
    EXPECT_FALSE(m.entry(stored)->live);
  });
  // And a stop without an engine is still a stop.
  run(locked_stop(*app));
  EXPECT_FALSE(link_status(*app).engine_error);
}

// A blocked transfer store fails the start with its text, shown in the model; one retry
// loop (also after a second failure) starts the engine once the blocker is gone.
TEST_F(EngineControlTest, ABlockedStoreIsRetriedUntilTheEngineStarts) {
  auto app = registered();
  ASSERT_TRUE(app);
  fs::create_directories(state());
  kivo::testing::write_file(state() / "transfers", std::string("in the way"));
  kivo::testing::LogCapture logs;
  auto failed = run(locked_start(*app));
  ASSERT_FALSE(failed);
  const std::string want =
      "transfer store: creating " + (data() / "state" / "transfers").string() + ": Not a directory (os error 20)";
  EXPECT_EQ(failed.error(), KivoError::make(Code::Storage, want));
  EXPECT_EQ(link_status(*app).engine_error, failed.error());
  EXPECT_FALSE(link_status(*app).engine_running);
  EXPECT_NE(logs.text().find("the engine could not start; retrying error=" + want), std::string::npos);
  EXPECT_TRUE(AppInternals::retry_pending(*app));
  EXPECT_FALSE(run(locked_start(*app)));
  EXPECT_EQ(AppInternals::retry_loops(*app), 1u) << "two failures, one loop";

  fs::remove(state() / "transfers");
  eventually([&] { return !AppInternals::retry_pending(*app); });
  EXPECT_TRUE(run(AppInternals::engine_running(*app)));
  EXPECT_TRUE(link_status(*app).engine_running);
  EXPECT_EQ(AppInternals::retry_loops(*app), 1u);
}

// The retry's attempts, seen through the directory flush that fails them; its waits run on
// a fake clock.
class RetryTimingTest : public EngineControlTest {
 protected:
  RetryTimingTest() { retry_sleep = clock.sleep_for_fn(); }
  void block() {
    fault = std::make_unique<ScopedFileFault>([this](FileStage stage, const fs::path& p) -> std::error_code {
      if (stage != FileStage::SyncDir || p.filename() != "transfers") return {};
      std::lock_guard lk(mutex);
      ++attempts;
      return blocked ? std::make_error_code(std::errc::io_error) : std::error_code{};
    });
  }
  std::size_t tries() {
    std::lock_guard lk(mutex);
    return attempts;
  }
  void unblock() {
    std::lock_guard lk(mutex);
    blocked = false;
  }
  // The retry's wait once it is parked on the clock.
  std::chrono::nanoseconds parked() {
    std::chrono::nanoseconds wait{};
    eventually([&] {
      const auto s = clock.sleeps();
      if (s.size() != 1 || s.front() <= clock.now()) return false;
      wait = s.front() - clock.now();
      return true;
    });
    return wait;
  }

  kivo::testing::FakeClock clock;
  std::mutex mutex;
  std::size_t attempts = 0;
  bool blocked = true;
  std::unique_ptr<ScopedFileFault> fault;
};

TEST_F(RetryTimingTest, TheWaitsDoubleUpToTheirCeiling) {
  auto app = registered();
  ASSERT_TRUE(app);
  block();
  auto failed = run(locked_start(*app));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "transfer store: creating " + (data() / "state" / "transfers").string() +
                                        ": Input/output error (os error 5)");
  // 100, 200, 400, then the 800 ms ceiling (the options' shortened 2 s and 60 s); each
  // attempt comes when its wait has passed, and not before.
  for (const auto want : {100ms, 200ms, 400ms, 800ms, 800ms, 800ms}) {
    const auto wait = parked();
    EXPECT_EQ(wait, want);
    const auto before = tries();
    clock.advance(wait - 1ns);
    EXPECT_EQ(tries(), before);
    EXPECT_TRUE(AppInternals::retry_pending(*app));
    clock.advance(1ns);
    eventually([&] { return tries() == before + 1; });
  }
  unblock();
  clock.advance(parked());
  eventually([&] { return !AppInternals::retry_pending(*app); });
  EXPECT_TRUE(run(AppInternals::engine_running(*app)));
  EXPECT_EQ(AppInternals::retry_loops(*app), 1u);
}

// The loop ends without an attempt once the engine runs, the account no longer allows it,
// or the device is no longer registered.
TEST_F(RetryTimingTest, TheLoopEndsWhenTheEngineIsNoLongerWanted) {
  struct Case {
    std::string name;
    std::function<awaitable<void>(App&)> change;
  };
  const std::vector<Case> cases = {
      {"an engine runs",
       [this](App& a) -> awaitable<void> {
         unblock();
         auto r = co_await AppInternals::try_start_engine(a);
         EXPECT_TRUE(r);
       }},
      {"the account is pending",
       [this](App& a) -> awaitable<void> {
         // On the server too: an approved account read again would start the engine.
         accounts.set_status(*a.link()->username(), api::AccountStatus::Pending);
         co_await link_shared(*a.link())->set_account(api::AccountStatus::Pending);
       }},
      {"unregistered",
       [](App& a) -> awaitable<void> { (void)co_await AppInternals::reset_identity(a, false); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = registered("user" + std::to_string(++round));
    ASSERT_TRUE(app);
    block();
    ASSERT_FALSE(run(locked_start(*app)));
    clock.advance(parked());
    eventually([&] { return tries() == 2; });
    // Between two attempts (the caller holds `control`, as every caller does).
    auto guard = run(hold(*app));
    run(c.change(*app));
    const std::size_t before = tries();
    guard.reset();
    // The flag clears as the loop ends when its next wait has passed, with no attempt.
    clock.advance(parked());
    eventually([&] { return !AppInternals::retry_pending(*app); });
    EXPECT_EQ(tries(), before) << "no attempt after the change";
    fault.reset();
    stop(app);
    apps.clear();
    fs::remove_all(tmp / "data");
    {
      std::lock_guard lk(mutex);
      attempts = 0;
      blocked = true;
    }
  }
}

// The loop clears its flag before it lets `control` go: whoever takes the lock next and
// fails a start gets a loop of its own.
TEST_F(EngineControlTest, AStartFailingRightAfterTheLoopEndsIsRetriedAgain) {
  auto app = registered();
  ASSERT_TRUE(app);
  fs::create_directories(state());
  kivo::testing::write_file(state() / "transfers", std::string("in the way"));
  ASSERT_FALSE(run(locked_start(*app)));
  // The loop's attempt that finds the way clear is held inside `control` (at the store's
  // directory sync) until the next turn queues behind it; let go at the latest at the end.
  struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<bool> entered{false};
    bool let = false;
    ScopedFileFault fault{[this](FileStage stage, const fs::path& p) {
      if (stage == FileStage::SyncDir && p.filename() == "transfers" && !entered.exchange(true)) open.wait();
      return std::error_code{};
    }};
    void let_go() {
      if (!std::exchange(let, true)) opened.set_value();
    }
    ~Gate() { let_go(); }
  } gate;
  fs::remove(state() / "transfers");
  eventually([&] { return gate.entered.load(); });
  // Queued behind the loop: once it has its turn the loop has started the engine.
  auto next = [](std::shared_ptr<App> a, fs::path state) -> awaitable<std::pair<bool, bool>> {
    auto g = co_await AppInternals::control(*a).lock();
    const bool pending_at_entry = AppInternals::retry_pending(*a);
    co_await AppInternals::stop_engine(*a);
    fs::remove_all(state / "transfers");
    kivo::testing::write_file(state / "transfers", std::string("in the way again"));
    auto r = co_await AppInternals::start_engine(*a);
    co_return std::make_pair(pending_at_entry, r.has_value());
  };
  auto strand = boost::asio::make_strand(rt.executor());
  auto after = boost::asio::co_spawn(strand, next(app, state()), boost::asio::use_future);
  // Posted after the turn's start, so run once it waits for the lock.
  boost::asio::post(strand, boost::asio::use_future).get();
  gate.let_go();
  ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
  const auto [pending_at_entry, started] = after.get();
  EXPECT_FALSE(pending_at_entry);
  EXPECT_FALSE(started);
  EXPECT_TRUE(AppInternals::retry_pending(*app));
  EXPECT_EQ(AppInternals::retry_loops(*app), 2u);
  fs::remove(state() / "transfers");
  eventually([&] { return !AppInternals::retry_pending(*app); });
  EXPECT_TRUE(run(AppInternals::engine_running(*app)));
}

TEST_F(EngineControlTest, NoStartWithoutARegisteredLink) {
  auto keys = new_keys();
  auto app = start(keys);  // no device key: no link
  ASSERT_TRUE(app);
  auto r = run(locked_start(*app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KivoError::make(Code::NotRegistered, "this device is not registered"));
  EXPECT_TRUE(AppInternals::retry_pending(*app)) << "the loop runs and ends at its first turn";
  eventually([&] { return !AppInternals::retry_pending(*app); });
  EXPECT_FALSE(fs::exists(state()));
}

}  // namespace engine_control_test
}  // namespace kivo::app::test

namespace kivo::app::test {
namespace engine_control_test {

// A peer with a live session sees the stop close it with 0 "shutdown"; by then the slot
// is already empty.
TEST_F(EngineControlTest, StopClosesThePeersSessionWithShutdown) {
  auto app = registered();
  ASSERT_TRUE(app);
  ASSERT_TRUE(run(locked_start(*app)));
  const auto bob = kivo::testing::TestDevice::make(7);
  api::Contact contact{user("bob"), bob.device_key(), bob.cert(), 1'700'000'000};
  auto pinned = run(link_shared(*app->link())->take_contact(contact));
  ASSERT_TRUE(pinned) << pinned.error().text();
  auto addr = run([](App& a) -> awaitable<engine::PeerAddr> {
    auto slot = co_await AppInternals::engine(a).read();
    co_return (*slot)->addr();
  }(*app));
  kivo::testing::RawPeer raw(bob);
  auto shook = run(raw.handshake(addr, raw.hello()));
  ASSERT_TRUE(shook);
  ASSERT_TRUE(std::holds_alternative<peer::Hello>(shook->answer));
  auto stopping = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), locked_stop(*app),
                                        boost::asio::use_future);
  EXPECT_EQ(run(shook->stream.closed()), net::NetError::closed(0, "shutdown"));
  // The sessions close in the middle of the engine's shutdown: the slot is empty already.
  auto slot = AppInternals::engine(*app).try_read();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->operator*().has_value());
  slot.reset();
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  stopping.get();
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
  EXPECT_FALSE(link_status(*app).engine_running);
}

}  // namespace engine_control_test
}  // namespace kivo::app::test
