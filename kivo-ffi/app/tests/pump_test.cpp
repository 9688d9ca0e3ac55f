#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/util/task.hpp"
#include "kivo-ffi/app/pump.hpp"
#include "model_fixture.hpp"
#include "testing/async_support.hpp"
#include "testing/fake_clock.hpp"

namespace kivo::app {
namespace pump_test {

using namespace test;
using boost::asio::awaitable;
using LE = link::LinkEvent;

const std::vector<engine::FileSummary> kOneFile{{"a.txt", 1000}};

class ProbeSink final : public EventSink {
 public:
  bool post(const AppEvent& e) override {
    std::lock_guard lk(mutex);
    events.push_back(e);
    return true;
  }
  std::size_t count(AppEventKind k) const {
    std::lock_guard lk(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == k;
    return n;
  }
  std::vector<AppEvent> of(AppEventKind k) const {
    std::lock_guard lk(mutex);
    std::vector<AppEvent> out;
    for (const auto& e : events)
      if (e.kind == k) out.push_back(e);
    return out;
  }
  mutable std::mutex mutex;
  std::vector<AppEvent> events;
};

// What the pump had done at one flush.
struct Flushed {
  std::size_t entries = 0;  // transfers in the model
  int album_reloads = 0;
};

albums::Album an_album() {
  albums::Album a;
  a.id.bytes[0] = 7;
  a.name = "Trip";
  a.owner = user("ann");
  a.members = {user("ann")};
  a.created_at = kWallSecs;
  a.version = 1;
  return a;
}

// A real model and flush over a recording sink; every other duty of the application is
// counted.
class ProbeHost final : public PumpHost {
 public:
  explicit ProbeHost(boost::asio::any_io_executor ex) : ex_(std::move(ex)) { subscribe(slot, cell, sink); }

  ModelCell& model() override { return cell; }
  async::Notify& wake() override { return wake_; }
  async::WatchReceiver<bool> watch_shutdown() const override { return down->subscribe(); }
  std::optional<Instant> flush() override {
    auto due = flush_events(slot, cell, *mono);
    const auto entries = cell.with([](Model& m) { return m.size(); });
    std::lock_guard lk(mutex);
    flushes.push_back({entries, album_reloads});
    return due;
  }
  void put_history(std::vector<HistoryRecord> records) override {
    std::lock_guard lk(mutex);
    history += records.size();
  }
  void queue_reports() override {
    auto taken = take_reports(cell);
    std::lock_guard lk(mutex);
    reports += taken.size();
  }
  void retry_reports_now() override { ++report_retries; }
  void refresh_identity() override { ++identity_refreshes; }
  void refresh_contacts_model() override { ++contact_refreshes; }
  void refresh_albums() override {
    cell.with([](Model& m) { m.set_albums({an_album()}); });
    std::lock_guard lk(mutex);
    ++album_reloads;
  }

  boost::asio::any_io_executor executor() override { return ex_; }
  async::Mutex& account_lock() override {
    ++lock_asks;
    return lock_;
  }
  bool is_shut_down() const override {
    ++shutdown_reads;
    return shut_down;
  }
  bool is_registered() const override {
    ++registered_reads;
    return registered;
  }
  bool account_allows_engine() const override { return allows; }
  awaitable<bool> engine_running() override { co_return running.load(); }
  awaitable<std::expected<void, KivoError>> start_engine() override {
    record("start");
    running = true;
    co_return std::expected<void, KivoError>{};
  }
  awaitable<void> stop_engine() override {
    record("stop");
    running = false;
    co_return;
  }

  void record(std::string what) {
    std::lock_guard lk(mutex);
    engine_calls.push_back(std::move(what));
  }
  std::vector<Flushed> flushed() const {
    std::lock_guard lk(mutex);
    return flushes;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mutex);
    return engine_calls;
  }
  // The account lock is free again after a task that took it.
  bool lock_free() { return lock_.try_lock().has_value(); }

  std::shared_ptr<testing::FixedClock> wall = std::make_shared<testing::FixedClock>(kWallSecs);
  testing::FakeClock clock;
  std::shared_ptr<const MonoClock> mono = clock.mono();
  ModelCell cell{Model(IdentityStatus{}, wall)};
  SinkSlot slot;
  std::shared_ptr<ProbeSink> sink = std::make_shared<ProbeSink>();
  std::optional<async::Watch<bool>> down{std::in_place, false};

  std::atomic<int> report_retries{0}, identity_refreshes{0}, contact_refreshes{0};
  mutable std::atomic<int> registered_reads{0}, shutdown_reads{0};
  std::atomic<int> lock_asks{0};
  std::atomic<bool> shut_down{false}, registered{true}, allows{true}, running{false};

  mutable std::mutex mutex;
  std::vector<Flushed> flushes;
  std::vector<std::string> engine_calls;
  std::size_t history = 0;
  std::size_t reports = 0;
  int album_reloads = 0;

 private:
  boost::asio::any_io_executor ex_;
  async::Notify wake_;
  async::Mutex lock_;
};

template <class F>
bool wait_until(F condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Input transfer(engine::TransferEvent e) { return {Input::Transfer{std::move(e)}}; }
Input link_event(LE e) { return {Input::Link{std::move(e)}}; }
Input album_changes() { return {Input::Albums{{albums::AlbumChange{albums::AlbumChange::Kind::Updated, {}}}}}; }

class Pump : public testing::RuntimeFixture {
 protected:
  Pump() {
    auto [tx, rx] = async::channel<Input>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  ~Pump() override {
    if (!ended) host->down->set(true);
    wait_until([&] { return ended.load(); });
  }

  PumpClocks clocks(std::chrono::steady_clock::duration period = std::chrono::hours(1)) {
    return PumpClocks{host->mono, host->wall, period, host->clock.sleep_fn()};
  }
  static awaitable<void> run(std::shared_ptr<PumpHost> h, InputReceiver rx, PumpClocks c, std::atomic<bool>* ended) {
    co_await pump(std::move(h), std::move(rx), std::move(c));
    *ended = true;
  }
  void start(std::chrono::steady_clock::duration period = std::chrono::hours(1)) {
    async::spawn(rt.executor(), run(host, std::move(*receiver), clocks(period), &ended));
    receiver.reset();
  }
  void send(Input in) { ASSERT_EQ(sender->send(std::move(in)), async::SendStatus::Sent); }
  std::size_t flush_count() const { return host->flushed().size(); }

  std::shared_ptr<ProbeHost> host = std::make_shared<ProbeHost>(rt.executor());
  std::optional<InputSender> sender;
  std::optional<InputReceiver> receiver;
  std::atomic<bool> ended{false};
};

TEST_F(Pump, ABurstIsAppliedInCyclesOfAtMost1025WithAFlushAfterEach) {
  constexpr std::size_t kBurst = 5000;
  for (std::size_t i = 0; i < kBurst; ++i)
    send(transfer(added(tid(static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256)), kOneFile)));
  start();
  ASSERT_TRUE(wait_until([&] {
    auto f = host->flushed();
    return !f.empty() && f.back().entries == kBurst;
  }));

  std::size_t before = 0, cycles_with_input = 0;
  for (const auto& f : host->flushed()) {
    EXPECT_LE(f.entries - before, kMoreInputs + 1);
    cycles_with_input += f.entries > before;
    before = f.entries;
  }
  EXPECT_GE(cycles_with_input, 5u);
  EXPECT_EQ(host->sink->count(AppEventKind::TransferUpdated), kBurst);
  {
    std::lock_guard lk(host->mutex);
    EXPECT_EQ(host->history, kBurst) << "every new transfer's record goes to the history writer";
  }

  // A finished transfer's reports move to the outbox from the pump.
  const auto id = tid(1, 99);
  send(transfer(added(id, kOneFile)));
  send(transfer(state(id, TransferState::sending())));
  send(transfer(progress(id, 1000, 1000)));
  send(transfer(state(id, TransferState::delivered())));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(host->mutex);
    return host->reports == 1;
  }));
}

TEST_F(Pump, AlbumInputsOfOneCycleReloadEachTimeAndFlushTheDifferenceOnce) {
  for (int i = 0; i < 3; ++i) send(album_changes());
  start();
  ASSERT_TRUE(wait_until([&] {
    auto f = host->flushed();
    return !f.empty() && f.back().album_reloads == 3;
  }));
  int seen = 0;
  for (const auto& f : host->flushed()) {
    EXPECT_TRUE(f.album_reloads == 0 || f.album_reloads == 3) << "the three were handled in one cycle";
    seen = f.album_reloads;
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(host->sink->count(AppEventKind::AlbumUpdated), 1u);
}

TEST_F(Pump, WithoutInputItFlushesAtStartAndThenOnEveryTick) {
  // A held transfer whose hours go down when the wall clock moves on.
  host->cell.with([&](Model& m) {
    m.apply(added(tid(1), kOneFile), host->mono->now(), kWallSecs * 1000);
    m.apply(state(tid(1), TransferState::held(kWallSecs + 3 * 3600)), host->mono->now(), kWallSecs * 1000);
  });
  start(std::chrono::minutes(1));
  ASSERT_TRUE(wait_until([&] { return flush_count() >= 1; }));
  const auto first = host->sink->of(AppEventKind::TransferUpdated);
  ASSERT_EQ(first.size(), 1u) << "the flush at start";
  EXPECT_EQ(first[0].transfer->status.held_hours, 3u);

  // Each tick refreshes the held transfers; only a tick does.
  for (const std::uint32_t hours : {2u, 1u}) {
    SCOPED_TRACE(hours);
    host->wall->advance(std::chrono::hours(1));
    const auto updates = host->sink->count(AppEventKind::TransferUpdated);
    // Half a period after the last tick a wake flushes, and no tick came before it.
    host->clock.advance(std::chrono::seconds(30));
    const auto flushes = flush_count();
    host->wake().notify_one();
    ASSERT_TRUE(wait_until([&] { return flush_count() > flushes; }));
    EXPECT_EQ(host->sink->count(AppEventKind::TransferUpdated), updates) << "ticks never come early";
    // A period after the last tick.
    host->clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(wait_until([&] { return host->sink->count(AppEventKind::TransferUpdated) == updates + 1; }));
    EXPECT_EQ(host->sink->of(AppEventKind::TransferUpdated).back().transfer->status.held_hours, hours)
        << "a tick refreshes the held transfers";
  }
}

TEST_F(Pump, ALongPeriodLeavesOnlyTheFirstTickAndAWakeFlushesOnce) {
  start();
  ASSERT_TRUE(wait_until([&] { return flush_count() == 1; }));
  // Just short of the period, an input's cycle is the next flush: no tick came first.
  host->clock.advance(std::chrono::minutes(59));
  send(transfer(added(tid(1), kOneFile)));
  ASSERT_TRUE(wait_until([&] { return flush_count() >= 2; }));
  EXPECT_EQ(host->flushed()[1].entries, 1u) << "the second flush is the input's";

  // Wakes before the pump gets to them collapse into one stored permit: the waiting pump
  // takes one, the stored permit the other. An input after them marks their end.
  host->wake().notify_one();
  host->wake().notify_one();
  ASSERT_TRUE(wait_until([&] { return flush_count() >= 3; }));
  send(transfer(added(tid(2), kOneFile)));
  ASSERT_TRUE(wait_until([&] { return host->flushed().back().entries == 2; }));
  EXPECT_LE(flush_count(), 5u) << "at most one flush per wake";
}

TEST_F(Pump, AHeldBackUpdateIsFlushedAtTheDeadline) {
  const auto id = tid(3);
  send(transfer(added(id, kOneFile)));
  start();
  ASSERT_TRUE(wait_until([&] { return host->sink->count(AppEventKind::TransferUpdated) == 1; }));
  // Within 100 ms of the last update the next waits; the pump flushes again when due.
  send(transfer(state(id, TransferState::sending())));
  ASSERT_TRUE(wait_until([&] { return host->cell.with([](Model& m) { return m.outbox().changed.size(); }) == 1; }));
  host->clock.advance(std::chrono::milliseconds(150));
  ASSERT_TRUE(wait_until([&] { return host->sink->count(AppEventKind::TransferUpdated) == 2; }));
}

TEST_F(Pump, AfterShutdownNothingIsFlushedOrApplied) {
  start();
  ASSERT_TRUE(wait_until([&] { return flush_count() == 1; }));
  host->down->set(true);
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
  EXPECT_EQ(flush_count(), 1u) << "no flush on the way out";
  EXPECT_EQ(sender->send(transfer(added(tid(9), kOneFile))), async::SendStatus::Closed);
  host->wake().notify_one();  // the pump has returned: nothing is left to take it
  EXPECT_EQ(host->cell.with([](Model& m) { return m.size(); }), 0u);
  EXPECT_EQ(flush_count(), 1u);
}

TEST_F(Pump, AShutdownBeforeTheFirstCycleWinsOverWaitingInput) {
  for (std::uint8_t i = 0; i < 10; ++i) send(transfer(added(tid(i), kOneFile)));
  host->wake().notify_one();
  host->down->set(true);
  start(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
  EXPECT_EQ(flush_count(), 0u);
  EXPECT_EQ(host->cell.with([](Model& m) { return m.size(); }), 0u);
}

TEST_F(Pump, TheShutdownWatchsSenderGoingEndsThePump) {
  start();
  ASSERT_TRUE(wait_until([&] { return flush_count() == 1; }));
  host->down.reset();
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
  EXPECT_EQ(flush_count(), 1u);
}

TEST_F(Pump, AClosedInputChannelIsNotPolledAgain) {
  start();
  ASSERT_TRUE(wait_until([&] { return flush_count() >= 1; }));
  const auto before = flush_count();
  sender.reset();  // every sender gone
  ASSERT_TRUE(wait_until([&] { return flush_count() > before; })) << "the end of the input is one cycle";
  host->wake().notify_one();
  ASSERT_TRUE(wait_until([&] { return flush_count() > before + 1; }));
  EXPECT_EQ(flush_count(), before + 2) << "not a spin";
  EXPECT_FALSE(ended.load());
}

// ---- one input at a time ----

class Handle : public testing::RuntimeFixture {
 protected:
  void apply(LE e) { handle(host, link_event(std::move(e)), PumpClocks{host->mono, host->wall}); }
  bool link_marked() {
    return host->cell.with([](Model& m) { return std::exchange(m.outbox().link_changed, false); });
  }
  LinkStatus link() {
    return host->cell.with([](Model& m) { return m.link(); });
  }
  std::vector<Notice> notices() {
    return host->cell.with([](Model& m) {
      std::vector<Notice> out(m.outbox().notices.begin(), m.outbox().notices.end());
      m.outbox().notices.clear();
      return out;
    });
  }
  // Waits until a spawned account or restart task read the registration and let go of
  // the lock.
  void settle(int reads) {
    ASSERT_TRUE(wait_until([&] { return host->registered_reads.load() >= reads && host->lock_free(); }));
  }

  std::shared_ptr<ProbeHost> host = std::make_shared<ProbeHost>(rt.executor());
};

TEST_F(Handle, LinkStatesMarkOnlyChangesAndAlwaysRefreshTheIdentity) {
  struct Case {
    link::LinkState state;
    bool marked;
    int retries;  // report retries so far
    LinkStateKind stored;
  };
  const std::vector<Case> cases{
      {link::LinkState::Connecting, true, 0, LinkStateKind::Connecting},
      {link::LinkState::Connecting, false, 0, LinkStateKind::Connecting},
      {link::LinkState::Online, true, 1, LinkStateKind::Online},
      {link::LinkState::Online, false, 2, LinkStateKind::Online},  // online always retries the outbox
      {link::LinkState::Offline, true, 2, LinkStateKind::Offline},
      {link::LinkState::Stopped, true, 2, LinkStateKind::Stopped},
  };
  int n = 0;
  for (const auto& c : cases) {
    apply(LE::State{c.state});
    ++n;
    EXPECT_EQ(link_marked(), c.marked) << n;
    EXPECT_EQ(host->report_retries.load(), c.retries) << n;
    EXPECT_EQ(link().state, c.stored) << n;
    EXPECT_EQ(host->identity_refreshes.load(), n) << n;
  }
}

TEST_F(Handle, RelayStatesMarkOnlyWhenKindOrTextDiffer) {
  struct Case {
    net::RelayState relay;
    bool marked;
    RelayStateKind kind;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {net::RelayState::connecting(), true, RelayStateKind::Connecting, std::nullopt},
      {net::RelayState::connecting(), false, RelayStateKind::Connecting, std::nullopt},
      {net::RelayState::refused("relay is full"), true, RelayStateKind::Refused, "relay is full"},
      {net::RelayState::refused("relay is full"), false, RelayStateKind::Refused, "relay is full"},
      {net::RelayState::refused("quota used"), true, RelayStateKind::Refused, "quota used"},
      {net::RelayState::connected(), true, RelayStateKind::Connected, std::nullopt},
      {net::RelayState{}, true, RelayStateKind::Disabled, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    apply(LE::Relay{c.relay});
    ++n;
    EXPECT_EQ(link_marked(), c.marked) << n;
    EXPECT_EQ(link().relay, c.kind) << n;
    EXPECT_EQ(link().relay_detail, c.text) << n;
  }
  EXPECT_EQ(host->identity_refreshes.load(), 0);
}

TEST_F(Handle, ContactEventsRefreshTheContactsAndQueueTheirNotices) {
  apply(LE::ContactsChanged{});
  EXPECT_EQ(host->contact_refreshes.load(), 1);
  EXPECT_TRUE(notices().empty());
  apply(LE::ContactOnline{"bob", peer_key(2)});
  apply(LE::ContactOffline{"dan", peer_key(5)});
  apply(LE::KeyChanged{"carol", peer_key(3), peer_key(4)});
  EXPECT_EQ(host->contact_refreshes.load(), 4);
  EXPECT_EQ(notices(), (std::vector<Notice>{ContactOnline{"bob"}, ContactOffline{"dan"}, KeyChanged{"carol"}}));
  apply(LE::RecoveryChanged{});
  EXPECT_EQ(host->identity_refreshes.load(), 1);
  EXPECT_EQ(host->contact_refreshes.load(), 4);
}

TEST_F(Handle, AKeyRotationRestartsTheEngineEvenWhenNoneRuns) {
  apply(LE::KeysRotated{2});
  ASSERT_TRUE(wait_until([&] { return host->calls().size() == 2 && host->lock_free(); }));
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"stop", "start"}));

  // A rotation after shutdown does nothing; the restart waits for the account lock.
  host->shut_down = true;
  auto held = host->account_lock().try_lock();
  ASSERT_TRUE(held);
  const int asks = host->lock_asks.load();
  apply(LE::KeysRotated{3});
  ASSERT_TRUE(wait_until([&] { return host->lock_asks.load() > asks; })) << "the restart asks for the lock";
  host->shut_down = false;
  held.reset();
  ASSERT_TRUE(wait_until([&] { return host->calls().size() == 4; })) << "it ran once the lock was free";
  host->shut_down = true;
  const int reads = host->shutdown_reads.load();
  apply(LE::KeysRotated{4});
  ASSERT_TRUE(wait_until([&] { return host->shutdown_reads.load() > reads && host->lock_free(); }))
      << "the restart looked at the shutdown and let go of the lock";
  EXPECT_EQ(host->calls().size(), 4u);
}

TEST_F(Handle, AnAccountChangeStartsOrStopsTheEngineOnlyForARegisteredDevice) {
  struct Case {
    bool registered, allows, running;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {false, true, false, {}},      {false, false, true, {}}, {true, true, false, {"start"}},
      {true, false, true, {"stop"}}, {true, true, true, {}},   {true, false, false, {}},
  };
  int reads = 0, n = 0;
  for (const auto& c : cases) {
    host->registered = c.registered;
    host->allows = c.allows;
    host->running = c.running;
    {
      std::lock_guard lk(host->mutex);
      host->engine_calls.clear();
    }
    apply(LE::Account{api::AccountStatus::Approved});
    ++n;
    settle(++reads);
    EXPECT_EQ(host->calls(), c.calls) << n;
    EXPECT_EQ(host->identity_refreshes.load(), n) << "the identity is refreshed at once";
  }
}

TEST_F(Handle, TransferEventsGoToTheModelTheHistoryAndTheOutbox) {
  const auto id = tid(5);
  const PumpClocks c{host->mono, host->wall};
  handle(host, transfer(added(id, kOneFile)), c);
  handle(host, transfer(state(id, TransferState::sending())), c);
  handle(host, transfer(progress(id, 1000, 1000)), c);
  handle(host, transfer(state(id, TransferState::delivered())), c);
  std::lock_guard lk(host->mutex);
  EXPECT_GE(host->history, 2u);
  EXPECT_EQ(host->reports, 1u);
  EXPECT_TRUE(host->cell.with([](Model& m) { return m.reports().empty(); })) << "taken by queue_reports";
}

}  // namespace pump_test
}  // namespace kivo::app
