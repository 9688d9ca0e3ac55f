#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

#include "app_fixture.hpp"
#include "kivo-core/guest/candidates.hpp"
#include "kivo-ffi/app/guest_control.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "testing/fake_clock.hpp"
#include "testing/guest_client/guest_client.hpp"
#include "testing/netns.hpp"

namespace kivo::app::test {
namespace guest_control_test {

using Code = KivoErrorCode;
using guest::Candidate;
using guest::InterfaceKind;
using Listed = IoResult<std::vector<Candidate>>;

Candidate nic(std::string name, const char* address, std::uint8_t prefix) {
  Candidate c;
  c.name = std::move(name);
  c.ipv4.emplace_back(boost::asio::ip::make_address_v4(address), prefix);
  c.kind = InterfaceKind::Ethernet;
  c.up = true;
  c.physical = true;
  return c;
}

// What the candidate source answers, set by the test; the calls it had.
struct Listing {
  std::mutex mutex;
  Listed now = std::vector<Candidate>{};
  int calls = 0;

  void set(Listed l) {
    std::lock_guard lk(mutex);
    now = std::move(l);
  }
  int count() {
    std::lock_guard lk(mutex);
    return calls;
  }
};

// The transfer events the test pump applied to the model, in order.
struct Applied {
  std::mutex mutex;
  std::vector<engine::TransferEvent> events;

  std::vector<engine::TransferEvent> all() {
    std::lock_guard lk(mutex);
    return events;
  }
};

// A pump that folds the engine's transfer events into the model (and nothing else) and
// ends with the shutdown.
awaitable<void> apply_transfers(std::shared_ptr<App> app, async::Receiver<Input> inputs,
                                std::shared_ptr<Applied> applied) {
  auto down = AppInternals::watch_shutdown(*app);
  auto is_down = [](bool v) { return v; };
  for (;;) {
    auto next = inputs.recv();
    auto stop = down.wait_for(is_down);
    auto r = co_await async::first_of(std::move(next), std::move(stop));
    if (r.index() != 0 || !std::get<0>(r)) co_return;
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { v.event; }) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v.event)>, engine::TransferEvent>) {
              const auto& clock = AppInternals::mono_clock(*app);
              auto records =
                  AppInternals::model(*app).with([&](Model& m) { return m.apply(v.event, clock->now(), now_ms()); });
              if (!records.empty()) AppInternals::history(*app).put(std::move(records));
              std::lock_guard lk(applied->mutex);
              applied->events.push_back(v.event);
            }
          }
        },
        std::get<0>(r)->value);
  }
}

class GuestControlTest : public AppTest {
 protected:
  AppOptions guest_options(guest::CandidateSource source) {
    AppOptions o = options();
    o.candidates = std::move(source);
    o.guest_timing.watch_tick = 100ms;
    o.pump = [applied = applied](std::shared_ptr<App> a, async::Receiver<Input> in) {
      return apply_transfers(std::move(a), std::move(in), applied);
    };
    return o;
  }
  AppOptions listing_options() {
    return guest_options([l = listing]() -> Listed {
      std::lock_guard lk(l->mutex);
      ++l->calls;
      return l->now;
    });
  }
  std::shared_ptr<App> app_with(AppOptions o) {
    auto keys = new_keys();
    keys->device_answer = ready;
    auto r = init_with(config(), keys, std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r ? r->app : nullptr;
  }
  // Registered as alice, with an approved account; the model shows the username.
  void register_app(App& app) {
    enrol(app, user("alice"));
    AppInternals::refresh_identity(app);
  }
  void start_engine(App& app) {
    auto started = run(locked_start(app));
    ASSERT_TRUE(started) << started.error().debug();
  }
  static awaitable<AppResult<>> locked_start(App& app) {
    auto guard = co_await AppInternals::control(app).lock();
    co_return co_await AppInternals::start_engine(app);
  }
  static awaitable<void> locked_stop(App& app) {
    auto guard = co_await AppInternals::control(app).lock();
    co_await AppInternals::stop_engine(app);
  }
  static std::vector<Notice> notices(App& app) {
    return AppInternals::model(app).with(
        [](Model& m) { return std::vector<Notice>(m.outbox().notices.begin(), m.outbox().notices.end()); });
  }
  template <class N>
  static std::vector<N> notices_of(App& app) {
    std::vector<N> out;
    for (auto& n : notices(app)) {
      if (auto* p = std::get_if<N>(&n)) out.push_back(*p);
    }
    return out;
  }

  std::shared_ptr<Listing> listing = std::make_shared<Listing>();
  std::shared_ptr<Applied> applied = std::make_shared<Applied>();
};

// Every failing start, in the order the start checks: each names its cause and leaves
// the slot empty.
TEST_F(GuestControlTest, AStartThatCannotRunSaysWhyAndLeavesNoLink) {
  auto app = app_with(listing_options());
  ASSERT_TRUE(app);
  listing->set(std::vector<Candidate>{nic("en0", "10.254.254.254", 24)});

  const auto start = [&] { return run(app->guest_start()); };
  const auto expect_fails = [&](Code code, const std::string& message, const char* what) {
    const auto r = start();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), KivoError::make(code, message)) << what;
    EXPECT_FALSE(AppInternals::guest_running(*app)) << what;
  };

  expect_fails(Code::NotRegistered, "this device is not registered", "no username");
  EXPECT_EQ(listing->count(), 0) << "nothing is listed for an unregistered device";

  register_app(*app);
  listing->set(std::unexpected(IoError::os(EIO)));
  expect_fails(Code::Internal, "could not list the network", "the listing failed");
  listing->set(std::vector<Candidate>{nic("docker0", "172.17.0.1", 16), nic("en0", "203.0.113.7", 24)});
  expect_fails(Code::NoLocalNetwork, "no local network", "no usable interface");
  listing->set(std::vector<Candidate>{nic("en0", "10.254.254.254", 24)});
  expect_fails(Code::EngineNotRunning, "the engine is not running", "no engine");

  // With the engine, an address this machine does not have cannot be listened on.
  start_engine(*app);
  const auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::NetworkUnavailable);
  EXPECT_TRUE(r.error().message.starts_with("cannot listen: ")) << r.error().message;
  EXPECT_GT(r.error().message.size(), std::string("cannot listen: ").size());
  EXPECT_FALSE(AppInternals::guest_running(*app));
  EXPECT_TRUE(notices_of<GuestEnded>(*app).empty()) << "no link, no end";

  // A stop without a link returns at once; after the shutdown every start is refused.
  run(app->guest_stop());
  run(app->shutdown());
  expect_fails(Code::ShutDown, "the engine has shut down", "shut down");
}

TEST(GuestViews, LifetimeIsWholeSecondsCappedAtTheLargestU32) {
  using std::chrono::seconds;
  const struct {
    std::chrono::steady_clock::duration left;
    std::uint32_t want;
  } cases[] = {
      {std::chrono::steady_clock::duration::zero(), 0},
      {-seconds(3), 0},
      {std::chrono::milliseconds(999), 0},
      {std::chrono::milliseconds(1999), 1},
      {seconds(900), 900},
      {seconds(4'294'967'295LL), 4'294'967'295u},
      {seconds(4'294'967'296LL), 4'294'967'295u},
      {seconds(9'000'000'000LL), 4'294'967'295u},
      {std::chrono::steady_clock::duration::max(), 4'294'967'295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lifetime_of(c.left), c.want) << std::chrono::duration_cast<std::chrono::milliseconds>(c.left).count();
  }
}

TEST(GuestViews, AnOfferAsTheUISeesItAndBatchIdsFromItsText) {
  guest::GuestOffer offer;
  offer.id.bytes.fill(0xfb);
  offer.label = "Sam's phone";
  offer.address = boost::asio::ip::make_address("192.168.1.31");
  offer.files = {{"a.jpg", 10}, {"big.bin", std::uint64_t{1} << 63}};
  offer.total = std::numeric_limits<std::uint64_t>::max();
  const GuestOfferView v = guest_offer_view(offer);
  EXPECT_EQ(v.id, offer.id.to_base64());
  EXPECT_EQ(v.name, "Sam's phone");
  EXPECT_EQ(v.address, "192.168.1.31");
  const std::vector<GuestFileView> files{{"a.jpg", 10}, {"big.bin", std::numeric_limits<std::int64_t>::max()}};
  EXPECT_EQ(v.files, files);
  EXPECT_EQ(v.total_bytes, std::numeric_limits<std::int64_t>::max());

  auto id = AppInternals::guest_batch("  " + offer.id.to_base64() + "\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, offer.id);
  for (const std::string& bad : std::vector<std::string>{"", "nope!", offer.id.to_base64() + "AA", "+/+/+/+/+/+/+/+/+/+/+w"}) {
    EXPECT_EQ(AppInternals::guest_batch(bad).error(), KivoError::make(Code::UnknownTransfer, "unknown batch")) << bad;
  }
}

// A notice that comes once the App is gone ends the forwarder and goes nowhere.
TEST_F(GuestControlTest, ANoticeAfterTheAppIsGoneIsDropped) {
  auto [tx, rx] = async::channel<guest::GuestNotice>();
  guest::GuestOffer offer;
  offer.id.bytes.fill(1);
  ASSERT_EQ(tx.send(guest::GuestNotice{guest::GuestNotice::Offer{offer}}), async::SendStatus::Sent);
  const std::weak_ptr<App> gone;
  run(forward_guest_notices(std::move(rx), gone));
  EXPECT_EQ(tx.send(guest::GuestNotice{guest::GuestNotice::Offer{offer}}), async::SendStatus::Closed)
      << "the forwarder ended with the App";
}

// ---- in a network namespace ----

inline constexpr const char* kLink = "kq0";
inline constexpr const char* kDevice = "10.77.0.1";
inline constexpr const char* kBrowser = "10.77.0.2";

std::optional<std::string> add_network() {
  if (auto why = kivo::testing::NetNamespace::add_link(kLink)) return why;
  for (const char* a : {kDevice, kBrowser}) {
    if (!kivo::testing::NetNamespace::ip({"addr", "add", std::string(a) + "/24", "dev", kLink})) return "ip addr add";
  }
  if (!kivo::testing::NetNamespace::ip({"link", "set", kLink, "up"})) return "ip link set up";
  return std::nullopt;
}

// The system's interfaces, with the test link counted as physical Ethernet.
Listed test_link_as_physical() {
  auto all = guest::local_candidates();
  if (all) {
    for (auto& c : *all) {
      if (c.name == kLink) {
        c.physical = true;
        c.kind = InterfaceKind::Ethernet;
      }
    }
  }
  return all;
}

// The whole fixture made on the namespace's thread, so the runtime, the account server
// and the engine live in it.
class NamespaceRig : public GuestControlTest {
 public:
  void TestBody() override {}
  using GuestControlTest::app_with;
  using GuestControlTest::guest_options;
  using GuestControlTest::locked_stop;
  using GuestControlTest::notices_of;
  using GuestControlTest::register_app;
  using GuestControlTest::run;
  using GuestControlTest::start_engine;
  using GuestControlTest::applied;
  using GuestControlTest::rt;
  using GuestControlTest::tmp;
};

// Runs fn with a rig in a fresh namespace holding the test link; skips where it cannot.
#define IN_NAMESPACE(...)                                                                  \
  do {                                                                                     \
    std::optional<std::string> why_not;                                                    \
    const auto cannot = kivo::testing::NetNamespace::run([&] {                             \
      if (auto why = add_network()) {                                                      \
        why_not = *why;                                                                    \
        return;                                                                            \
      }                                                                                    \
      ASSERT_TRUE(kivo::testing::NetNamespace::ip({"link", "set", "lo", "up"}));           \
      NamespaceRig rig;                                                                    \
      [&] __VA_ARGS__();                                                                   \
    });                                                                                    \
    if (cannot) GTEST_SKIP() << *cannot;                                                   \
    if (why_not) GTEST_SKIP() << "cannot make the test link: " << *why_not;                \
  } while (false)

bool poll(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The road of a link: started on the test link, started again, a batch offered, allowed
// and saved as an incoming transfer, a batch left waiting, the link ended by its
// interface going away, a second link ended by the engine's stop.
TEST(GuestControlNamespace, ALinkFromStartToEnd) {
  IN_NAMESPACE({
    kivo::testing::FakeClock clock;
    auto on_clock = rig.guest_options(test_link_as_physical);
    on_clock.guest_hooks.mono_clock = clock.mono();
    on_clock.guest_hooks.sleep_until = clock.sleep_fn();
    auto app = rig.app_with(std::move(on_clock));
    ASSERT_TRUE(app);
    rig.register_app(*app);
    rig.start_engine(*app);

    // The link serves the test link's address.
    auto first = rig.run(app->guest_start());
    ASSERT_TRUE(first) << first.error().debug();
    auto link = kivo::testing::GuestLink::parse(first->url);
    ASSERT_TRUE(link) << first->url;
    EXPECT_EQ(link->at.address().to_string(), kDevice);
    EXPECT_EQ(first->seconds_left, 900u);
    auto receiver = AppInternals::guest_running(*app);
    ASSERT_TRUE(receiver);

    // Started again: the same link with less time left, nothing new.
    clock.advance(1s);
    auto again = rig.run(app->guest_start());
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(again->url, first->url);
    EXPECT_EQ(again->seconds_left, first->seconds_left - 1);
    EXPECT_EQ(AppInternals::guest_running(*app), receiver);

    // A batch: offered to the model, allowed, saved as an incoming transfer.
    kivo::testing::GuestClient client(rig.rt.executor(), *link, boost::asio::ip::make_address_v4(kBrowser));
    const auto bytes = kivo::testing::pattern(300'000, 7);
    kivo::testing::GuestBatch batch(client);
    kivo::testing::GuestSendOptions options;
    options.device = "Sam's laptop";
    std::optional<GuestOfferView> offered;
    options.on_waiting = [&] {
      std::thread([&] {
        ASSERT_TRUE(poll([&] { return !rig.notices_of<GuestWaiting>(*app).empty(); })) << "no guestWaiting";
        offered = rig.notices_of<GuestWaiting>(*app).front().offer;
        auto allowed = rig.run(receiver->allow(batch.id()));
        ASSERT_TRUE(allowed) << guest::to_text(allowed.error());
      }).join();
    };
    std::vector<kivo::testing::GuestFile> files{kivo::testing::GuestFile::of("notes.bin", bytes)};
    const auto sent = rig.run(batch.send(std::move(files), options));
    EXPECT_EQ(sent.outcome, kivo::testing::GuestSendResult::Outcome::Done)
        << kivo::testing::outcome_name(sent.outcome);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->id, batch.id().to_base64());
    EXPECT_EQ(offered->name, "Sam's laptop");
    EXPECT_EQ(offered->address, kBrowser);
    EXPECT_EQ(offered->files, (std::vector<GuestFileView>{{"notes.bin", 300'000}}));
    EXPECT_EQ(offered->total_bytes, 300'000);
    EXPECT_EQ(kivo::testing::read_file(rig.tmp / "save" / "notes.bin"), bytes);

    // The model has it as a transfer from a guest: Added with the all-zero peer key,
    // progress, saved.
    std::optional<TransferId> id;
    ASSERT_TRUE(poll([&] {
      for (const auto& e : rig.applied->all()) {
        const auto* s = std::get_if<engine::TransferEvent::State>(&e.value);
        if (s && s->state.kind == engine::StateKind::Saved) return true;
      }
      return false;
    })) << "never saved";
    const auto events = rig.applied->all();
    ASSERT_FALSE(events.empty());
    const auto* added = std::get_if<engine::TransferEvent::Added>(&events.front().value);
    ASSERT_TRUE(added) << "the first event adds the transfer";
    EXPECT_TRUE(added->incoming);
    EXPECT_EQ(added->peer, DeviceKey{}) << "a guest has no device key";
    id = added->id;
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const engine::TransferEvent& e) {
      return std::holds_alternative<engine::TransferEvent::Progress>(e.value);
    }));
    AppInternals::model(*app).with([&](Model& m) {
      const Entry* entry = m.entry(*id);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->record.direction, history::HistoryDirection::Incoming);
      EXPECT_EQ(entry->record.peer, DeviceKey{});
      ASSERT_TRUE(entry->state);
      EXPECT_EQ(entry->state->kind, engine::StateKind::Saved);
      EXPECT_TRUE(m.view_of(*entry).from_guest);
    });

    // A second batch waits; the link's interface goes away: within a tick of the watcher
    // the link stops, the waiting batch is gone and the link has ended.
    kivo::testing::GuestBatch waiting(client);
    guest::api::GuestManifest manifest{"Sam's laptop", {{"later.txt", 5}}};
    auto created = rig.run(waiting.create(manifest));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no answer");
    ASSERT_TRUE(poll([&] { return rig.notices_of<GuestWaiting>(*app).size() == 2; }));
    client.close();
    ASSERT_TRUE(kivo::testing::NetNamespace::ip({"link", "del", kLink}));
    ASSERT_TRUE(poll([&] { return !rig.notices_of<GuestEnded>(*app).empty(); })) << "no guestEnded";
    EXPECT_TRUE(receiver->is_closed());
    EXPECT_FALSE(AppInternals::guest_running(*app));
    EXPECT_EQ(rig.notices_of<GuestGone>(*app), (std::vector<GuestGone>{{waiting.id().to_base64()}}));
    receiver.reset();

    // No usable interface now.
    auto none = rig.run(app->guest_start());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), KivoError::make(Code::NoLocalNetwork, "no local network"));

    // The network back and a new link; the engine's stop ends it first. (The notices so
    // far are taken, as a flush would: the model keeps one of each pending.)
    AppInternals::model(*app).with([](Model& m) { m.outbox().notices.clear(); });
    ASSERT_FALSE(add_network());
    auto second = rig.run(app->guest_start());
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_NE(second->url, first->url);
    receiver = AppInternals::guest_running(*app);
    ASSERT_TRUE(receiver);
    rig.run(rig.locked_stop(*app));
    EXPECT_TRUE(receiver->is_closed());
    EXPECT_FALSE(AppInternals::guest_running(*app));
    EXPECT_TRUE(poll([&] { return rig.notices_of<GuestEnded>(*app).size() == 1; })) << "no guestEnded";

    // Without the engine no link starts, and the slot stays empty.
    auto stopped = rig.run(app->guest_start());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), KivoError::make(Code::EngineNotRunning, "the engine is not running"));
    EXPECT_FALSE(AppInternals::guest_running(*app));
  });
}

// Two starts at once give one link, which the stop ends: no second listener is left out
// of its reach.
TEST(GuestControlNamespace, TwoStartsAtOnceLeaveOneLinkThatTheStopEnds) {
  IN_NAMESPACE({
    auto app = rig.app_with(rig.guest_options(test_link_as_physical));
    ASSERT_TRUE(app);
    rig.register_app(*app);
    rig.start_engine(*app);
    for (int round = 0; round < 5; ++round) {
      auto a = boost::asio::co_spawn(boost::asio::make_strand(rig.rt.executor()), app->guest_start(),
                                     boost::asio::use_future);
      auto b = boost::asio::co_spawn(boost::asio::make_strand(rig.rt.executor()), app->guest_start(),
                                     boost::asio::use_future);
      const auto ra = a.get();
      const auto rb = b.get();
      ASSERT_TRUE(ra && rb);
      EXPECT_EQ(ra->url, rb->url) << "one link, seen by both";
      auto running = AppInternals::guest_running(*app);
      ASSERT_TRUE(running);
      EXPECT_EQ(running->link(), ra->url);
      rig.run(app->guest_stop());
      EXPECT_TRUE(running->is_closed());
      EXPECT_FALSE(AppInternals::guest_running(*app));
      // The link only answers that it has ended, for its short grace.
      auto link = kivo::testing::GuestLink::parse(ra->url);
      ASSERT_TRUE(link);
      kivo::testing::GuestClient client(rig.rt.executor(), *link, boost::asio::ip::make_address_v4(kBrowser));
      client.wait = 2000ms;
      const auto answer = rig.run(client.get("info"));
      EXPECT_TRUE(!answer || (answer->status == 410 && answer->body == R"({"error":"ended"})")) << "round " << round;
    }
  });
}

// Holds the batch's lock until told.
awaitable<void> hold_batch(std::shared_ptr<guest::Batch> batch, async::Receiver<int> release, std::promise<void> locked) {
  auto guard = co_await batch->lock();
  locked.set_value();
  (void)co_await release.recv();
}

// A start raced with the engine's stop, a link already running: the start either comes
// first and its link is the one the stop ends, or it finds the stop begun and answers as
// with no engine. No link runs once both are done. On odd rounds the start comes while
// the stop is ending the old link (held there by a waiting batch's lock).
TEST(GuestControlNamespace, AStartRacedWithTheEngineStopLeavesNoLink) {
  IN_NAMESPACE({
    auto app = rig.app_with(rig.guest_options(test_link_as_physical));
    ASSERT_TRUE(app);
    rig.register_app(*app);
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      rig.start_engine(*app);
      auto first = rig.run(app->guest_start());
      ASSERT_TRUE(first) << first.error().debug();
      auto running = AppInternals::guest_running(*app);
      ASSERT_TRUE(running);
      const bool held = round % 2 == 1;
      std::optional<kivo::testing::GuestClient> client;
      std::shared_ptr<guest::Batch> batch;
      if (held) {
        auto link = kivo::testing::GuestLink::parse(first->url);
        ASSERT_TRUE(link);
        client.emplace(rig.rt.executor(), *link, boost::asio::ip::make_address_v4(kBrowser));
        kivo::testing::GuestBatch waiting(*client);
        guest::api::GuestManifest manifest{"Sam's laptop", {{"later.txt", 5}}};
        auto created = rig.run(waiting.create(manifest));
        ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no answer");
        batch = running->find(waiting.id());
        ASSERT_TRUE(batch);
      }
      auto [release, released] = async::channel<int>();
      std::future<void> holding;
      if (held) {
        std::promise<void> locked;
        auto is_locked = locked.get_future();
        holding = boost::asio::co_spawn(boost::asio::make_strand(rig.rt.executor()),
                                        hold_batch(batch, std::move(released), std::move(locked)),
                                        boost::asio::use_future);
        is_locked.get();
      }
      auto stop = boost::asio::co_spawn(boost::asio::make_strand(rig.rt.executor()), NamespaceRig::locked_stop(*app),
                                        boost::asio::use_future);
      std::optional<AppResult<GuestLinkView>> started;
      if (held) {
        ASSERT_TRUE(poll([&] { return !AppInternals::guest_running(*app); })) << "the stop never took the link";
        started = rig.run(app->guest_start());
        release.send(0);
        holding.get();
      } else {
        started = rig.run(app->guest_start());
      }
      stop.get();
      if (client) client->close();
      if (!*started) {
        EXPECT_EQ(started->error(), KivoError::make(Code::EngineNotRunning, "the engine is not running"));
      }
      EXPECT_FALSE(AppInternals::guest_running(*app)) << "a link outlived its engine";
      if (auto stray = AppInternals::guest_running(*app)) rig.run(app->guest_stop());
    }
  });
}

// The answers to waiting batches through the App: the status lists what waits, each
// batch is allowed or declined once, ids are read and looked up, and after the stop
// nothing can be answered.
TEST(GuestControlNamespace, WaitingBatchesAreAnsweredOnce) {
  IN_NAMESPACE({
    auto app = rig.app_with(rig.guest_options(test_link_as_physical));
    ASSERT_TRUE(app);
    rig.register_app(*app);
    rig.start_engine(*app);
    auto started = rig.run(app->guest_start());
    ASSERT_TRUE(started) << started.error().debug();
    auto status = rig.run(app->guest_status());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->link, *started);
    EXPECT_TRUE(status->offers.empty());

    auto link = kivo::testing::GuestLink::parse(started->url);
    ASSERT_TRUE(link);
    kivo::testing::GuestClient client(rig.rt.executor(), *link, boost::asio::ip::make_address_v4(kBrowser));
    kivo::testing::GuestBatch first(client);
    kivo::testing::GuestBatch second(client);
    for (auto* b : {&first, &second}) {
      guest::api::GuestManifest manifest{"Sam's laptop", {{"later.txt", 5}}};
      auto created = rig.run(b->create(manifest));
      ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no answer");
    }
    status = rig.run(app->guest_status());
    ASSERT_TRUE(status);
    std::vector<std::string> waiting;
    for (const auto& o : status->offers) waiting.push_back(o.id);
    std::vector<GuestBatchId> ids = {first.id(), second.id()};
    std::sort(ids.begin(), ids.end());
    const std::vector<std::string> both = {ids[0].to_base64(), ids[1].to_base64()};
    EXPECT_EQ(waiting, both) << "in the order of the ids' bytes";
    ASSERT_EQ(status->offers.size(), 2u);
    EXPECT_EQ(status->offers[0].files, (std::vector<GuestFileView>{{"later.txt", 5}}));

    const auto not_waiting = KivoError::make(Code::NotAllowed, "the batch is not waiting");
    const std::string a = first.id().to_base64();
    const std::string b = second.id().to_base64();
    ASSERT_TRUE(rig.run(app->guest_allow(" " + a + "\n")));
    EXPECT_EQ(rig.run(app->guest_allow(a)).error(), not_waiting);
    EXPECT_EQ(rig.run(app->guest_decline(a)).error(), not_waiting);
    ASSERT_TRUE(rig.run(app->guest_decline(b)));
    EXPECT_EQ(rig.run(app->guest_decline(b)).error(), not_waiting);
    EXPECT_EQ(rig.run(app->guest_allow(b)).error(), not_waiting);
    status = rig.run(app->guest_status());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->offers.empty());

    GuestBatchId stranger;
    stranger.bytes.fill(9);
    const auto no_such = KivoError::make(Code::UnknownTransfer, "no such batch");
    const auto unreadable = KivoError::make(Code::UnknownTransfer, "unknown batch");
    EXPECT_EQ(rig.run(app->guest_allow(stranger.to_base64())).error(), no_such);
    EXPECT_EQ(rig.run(app->guest_decline(stranger.to_base64())).error(), no_such);
    EXPECT_EQ(rig.run(app->guest_allow("nope!")).error(), unreadable);
    EXPECT_EQ(rig.run(app->guest_decline("")).error(), unreadable);

    client.close();
    rig.run(app->guest_stop());
    rig.run(app->guest_stop());
    const auto ended = KivoError::make(Code::NotAllowed, "the link has ended");
    EXPECT_EQ(rig.run(app->guest_allow(a)).error(), ended);
    EXPECT_EQ(rig.run(app->guest_decline(b)).error(), ended);
    status = rig.run(app->guest_status());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->link);
    EXPECT_TRUE(status->offers.empty());
  });
}

// Without a link: an empty status even with no engine, nothing to answer; after the
// shutdown the status is refused.
TEST_F(GuestControlTest, WithoutALinkThereIsNothingToAnswer) {
  auto app = app_with(listing_options());
  ASSERT_TRUE(app);
  auto status = run(app->guest_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, GuestStatusView{});
  GuestBatchId id;
  id.bytes.fill(5);
  const auto ended = KivoError::make(Code::NotAllowed, "the link has ended");
  EXPECT_EQ(run(app->guest_allow(id.to_base64())).error(), ended);
  EXPECT_EQ(run(app->guest_decline(id.to_base64())).error(), ended);
  run(app->shutdown());
  EXPECT_EQ(run(app->guest_status()).error(), KivoError::make(Code::ShutDown, "the engine has shut down"));
  run(app->guest_stop());
}

}  // namespace guest_control_test
}  // namespace kivo::app::test
