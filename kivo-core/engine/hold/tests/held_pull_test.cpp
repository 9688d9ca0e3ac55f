// The held pull of a receive on a started engine over the in-memory hold server: a send
// parked while its sender is away is fetched, verified, saved and confirmed; damaged or
// cut held data is refused and nothing corrupt is saved; an expired copy without a
// session ends the transfer, a vanished one is given up; the download window starts at
// four workers and a failed pull halves it for the next; a receive stopped mid-download
// resumes after its restart without fetching the leaves it had stored.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "kivo-core/engine/hold/hold_manager.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/store/file_store.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-proto/hold/receipt.hpp"
#include "testing/held_sender.hpp"
#include "testing/hold_store.hpp"
#include "testing/log_capture.hpp"
#include "testing/random_bytes.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace held_pull_test {

using namespace std::chrono_literals;
using hold::Seen;
using testing::HeldFile;
using testing::HoldOp;
using testing::HoldServer;
using testing::HoldStore;

constexpr std::uint64_t kLeaf = 1u << 18;
constexpr std::uint64_t kStride = kLeaf + 16;

class HeldPullTest : public EngineTest {
 protected:
  HeldPullTest() {
    mine->pin(anna.cert());
    mine->set_hold_secret(me.hold_secret());
  }
  ~HeldPullTest() override {
    if (e) run(e->shutdown());
  }

  EngineConfig config() {
    // The sender is a contact without an address: only its held copies can be had.
    auto contacts = std::make_shared<testing::FakeContacts>();
    contacts->add(anna, std::nullopt);
    auto c = testing::loopback_config(me, contacts);
    c.device.save_dir = save.path();
    c.limits.retry_min = 20ms;
    c.limits.retry_max = 80ms;
    c.seams.hold_service = mine;
    c.limits.hold_limits.sync_interval = 3600s;
    return c;
  }
  // The engine, with the server's hold events unless `events` is false.
  void start(EngineConfig c, bool events = true) {
    e.emplace(rt, me, std::move(c));
    if (events) mine->attach(e->engine().control());
    async::spawn(rt.executor(), testing::pump(&e->events(), log));
  }
  std::vector<testing::ParkedFile> park(const std::vector<HeldFile>& files) {
    headers = testing::held_send(id, files, 1700000000);
    auto parked = run(sender.park(me.cert(), headers, files));
    if (!parked) throw std::runtime_error(parked.error().text());
    return *parked;
  }
  hold::Runtime& runtime() { return *e->inner()->hold; }
  std::vector<std::string> saved_names() const {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(save.path())) out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir save;
  const testing::TestDevice me = testing::TestDevice::make(1);
  const testing::TestDevice anna = testing::TestDevice::make(2);
  std::shared_ptr<HoldServer> server = HoldServer::make();
  std::shared_ptr<HoldStore> mine = server->device(me.device_key());
  std::shared_ptr<HoldStore> annas = server->device(anna.device_key());
  testing::HeldSender sender{anna.identity(), *annas};
  std::shared_ptr<testing::EventLog> log = std::make_shared<testing::EventLog>();
  const TransferId id = tid(40);
  std::vector<hold::HeldHeader> headers;
  std::optional<testing::StartedEngine> e;
};

TEST_F(HeldPullTest, ASendParkedWhileTheSenderIsAwayIsFetchedVerifiedSavedAndConfirmed) {
  const std::vector<HeldFile> files = {{"empty.txt", {}},
                                       {"one.bin", testing::random_bytes(1000, 1)},
                                       {"edge.bin", testing::random_bytes(kLeaf + 1, 2)},
                                       {"big.bin", testing::random_bytes(37 * kLeaf + 7, 3)}};
  start(config());
  const auto held = park(files);
  run(testing::eventually([&] { return log->last(id) == TransferState::saved() && runtime().ended(id) == true; }));

  EXPECT_EQ(saved_names(), (std::vector<std::string>{"big.bin", "edge.bin", "empty.txt", "one.bin"}));
  for (const auto& f : files) EXPECT_EQ(testing::read_file(save.path() / f.name), f.bytes) << f.name;
  const auto routes = log->of<TransferEvent::Route>(id);
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes.front().route, Route::Held);

  // Each piece one request inside one segment, no sealed byte fetched twice.
  std::uint64_t fetched = 0;
  for (const auto& c : server->calls(HoldOp::GetSegment)) {
    EXPECT_LE(c.end - c.start, 16 * kStride);
    fetched += c.end - c.start;
  }
  std::uint64_t sealed = 0;
  for (const auto& f : files) sealed += f.bytes.size() + 16 * ((f.bytes.size() + kLeaf - 1) / kLeaf);
  EXPECT_EQ(fetched, sealed);
  EXPECT_LE(server->max_in_flight(HoldOp::GetSegment), 4u);

  for (std::uint32_t i = 0; i < files.size(); ++i) {
    const auto st = server->status_of(held[i].hold);
    EXPECT_EQ(st->state, api::HoldState::Delivered) << i;
    ASSERT_TRUE(st->receipt);
    EXPECT_TRUE(hold::verify_hold_receipt(st->receipt->data, me.device_key(), 1, held[i].hold, id, i,
                                          headers[i].file.root));
  }
}

TEST_F(HeldPullTest, DamagedOrCutHeldDataIsRefusedAndNothingCorruptIsSaved) {
  struct Case {
    std::string name;
    bool cut;  // else one byte of leaf 3 is flipped
    bool logged;
  };
  const std::vector<Case> cases = {{"damaged", false, true}, {"cut short", true, false}};
  std::uint8_t n = 41;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    const TransferId this_id = tid(n++);
    const std::vector<HeldFile> files = {{"small.bin", testing::random_bytes(5000, 4)},
                                         {"big.bin", testing::random_bytes(6 * kLeaf, 5)}};
    // The big file's segment is changed on the server before the receiver looks.
    start(config(), false);
    auto held = run(sender.park(me.cert(), testing::held_send(this_id, files, 1700000000), files));
    ASSERT_TRUE(held);
    const auto small = held->at(0);
    const auto big = held->at(1);
    auto segment = *server->segment_of(big.hold, 0);
    if (c.cut) {
      segment.resize(segment.size() - 100);
    } else {
      segment[3 * kStride + 77] ^= 1;
    }
    server->replace_segment(big.hold, 0, std::move(segment));
    run(sync(e->inner(), e->inner()->hold));

    run(testing::eventually([&] { return runtime().seen(big.hold) == Seen::Rejected; }));
    run(testing::eventually([&] { return log->last(this_id) == TransferState::paused_offline(); }));
    EXPECT_EQ(runtime().seen(small.hold), Seen::Rejected);
    EXPECT_EQ(capture.text().find("held data failed verification; waiting for the sender") != std::string::npos,
              c.logged);
    // The small file may be saved, whole; the big one is not.
    for (const auto& name : saved_names()) {
      if (name == "small.bin") {
        EXPECT_EQ(testing::read_file(save.path() / name), files[0].bytes);
      }
      EXPECT_NE(name, "big.bin");
    }
    run(e->shutdown());
    e.reset();
    for (const auto& h : *held) (void)run(annas->cancel(h.hold));
    std::filesystem::remove_all(save.path());
    std::filesystem::create_directories(save.path());
  }
}

TEST_F(HeldPullTest, AnExpiredCopyWithoutASessionEndsTheTransferAndAVanishedOneIsGivenUp) {
  struct Case {
    HoldError error;
    TransferState state;
    bool ends;  // else the copy is given up and the transfer waits for the sender
  };
  const std::vector<Case> cases = {{HoldError::expired(), TransferState::expired(), true},
                                   {HoldError::gone(), TransferState::paused_offline(), false}};
  std::uint8_t n = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    server->fail_always(HoldOp::GetSegment, c.error);
    start(config());
    const TransferId this_id = tid(n++);
    const std::vector<HeldFile> files = {{"f" + std::to_string(n) + ".bin", testing::random_bytes(3 * kLeaf, n)}};
    auto held = run(sender.park(me.cert(), testing::held_send(this_id, files, 1700000000), files));
    ASSERT_TRUE(held);
    run(testing::eventually(
        [&] { return log->last(this_id) == c.state && log->showed(this_id, TransferState::receiving()); }));
    if (c.ends) {
      run(testing::eventually([&] { return e->inner()->incoming(this_id) == nullptr; }));
    } else {
      run(testing::eventually([&] { return runtime().seen(held->front().hold) == Seen::Rejected; }));
    }
    run(e->shutdown());
    e.reset();
    server->clear_failures(HoldOp::GetSegment);
    for (const auto& h : *held) (void)run(annas->cancel(h.hold));
  }
}

TEST_F(HeldPullTest, APullStartsWithFourWorkersAndAFailedPullHalvesTheWindowOfTheNext) {
  auto c = config();
  c.limits.hold_limits.download_limit = 1;  // one leaf a batch: every worker keeps a request open
  c.limits.retry_min = 300ms;
  c.limits.retry_max = 300ms;
  start(std::move(c));
  server->delay(HoldOp::GetSegment, 20ms);

  // A pull that goes through: four at once.
  const std::vector<HeldFile> first = {{"first.bin", testing::random_bytes(40 * kLeaf, 6)}};
  run(sender.park(me.cert(), testing::held_send(tid(60), first, 1700000000), first));
  run(testing::eventually([&] { return log->last(tid(60)) == TransferState::saved(); }));
  EXPECT_EQ(server->max_in_flight(HoldOp::GetSegment), 4u);

  // A pull whose first request fails; the next pull runs two workers.
  server->fail_next(HoldOp::GetSegment, HoldError::unreachable("down"));
  const std::vector<HeldFile> second = {{"second.bin", testing::random_bytes(40 * kLeaf, 7)}};
  run(sender.park(me.cert(), testing::held_send(tid(61), second, 1700000000), second));
  // Offline after a pull (the first wait for a route may show it before any pull too).
  run(testing::eventually([&] {
    const auto st = log->states(tid(61));
    const auto pulled = std::find(st.begin(), st.end(), TransferState::receiving());
    return pulled != st.end() && std::find(pulled, st.end(), TransferState::paused_offline()) != st.end();
  }));
  server->reset_max_in_flight(HoldOp::GetSegment);
  run(testing::eventually([&] { return log->last(tid(61)) == TransferState::saved(); }));
  EXPECT_EQ(server->max_in_flight(HoldOp::GetSegment), 2u);
  EXPECT_EQ(testing::read_file(save.path() / "second.bin"), second[0].bytes);
}

TEST_F(HeldPullTest, AReceiveStoppedMidDownloadResumesWithoutFetchingTheLeavesItStored) {
  testing::TempDir state;
  ASSERT_TRUE(store::create_state_layout(state.path()));
  const auto stored_config = [&] {
    auto c = config();
    c.seams.store = std::make_shared<store::FileStore>(state.path());
    c.limits.hold_limits.download_limit = 1;
    c.limits.receive_interval = 20ms;
    return c;
  };
  const auto stored_leaves = [&]() -> IndexSet {
    auto all = e->inner()->config.seams.store->load();
    if (!all) return {};
    for (auto& t : *all) {
      auto* in = std::get_if<store::StoredTransfer::Incoming>(&t.value);
      if (in && in->id == id && in->state && !in->state->files.empty()) return in->state->files[0].verified;
    }
    return {};
  };
  const auto count = [](const IndexSet& s) {
    std::uint64_t n = 0;
    for (const auto& [a, b] : s.ranges()) n += b - a;
    return n;
  };
  server->delay(HoldOp::GetSegment, 10ms);
  // One leaf a request: 24 leaves come, then what is asked never comes.
  server->delay_after(HoldOp::GetSegment, 24, std::chrono::hours(1));
  start(stored_config());
  const std::vector<HeldFile> files = {{"resumed.bin", testing::random_bytes(60 * kLeaf - 9, 8)}};
  park(files);
  // Progress events show stored progress only; the store is read once the engine is down.
  run(testing::eventually([&] { return log->done(id) >= 20 * kLeaf; }));
  run(e->shutdown());
  server->delay(HoldOp::GetSegment, 10ms);
  const IndexSet had = stored_leaves();
  e.reset();
  const auto before = server->calls(HoldOp::GetSegment).size();
  ASSERT_LT(count(had), 60u);

  // The restored receive gets its copy again from the next sync.
  start(stored_config());
  run(sync(e->inner(), e->inner()->hold));
  run(testing::eventually([&] { return log->last(id) == TransferState::saved(); }));
  EXPECT_EQ(testing::read_file(save.path() / "resumed.bin"), files[0].bytes);
  const auto calls = server->calls(HoldOp::GetSegment);
  for (std::size_t i = before; i < calls.size(); ++i) {
    const std::uint64_t first = calls[i].index * 16 + calls[i].start / kStride;
    const std::uint64_t last = calls[i].index * 16 + (calls[i].end - 1) / kStride;
    for (auto leaf = first; leaf <= last; ++leaf) EXPECT_FALSE(had.contains(leaf)) << "leaf " << leaf << " again";
  }
}

}  // namespace held_pull_test
}  // namespace kivo::engine
