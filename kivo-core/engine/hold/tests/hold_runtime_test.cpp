// The hold runtime of an engine with a hold service: its bookkeeping (pending held
// sends, examine's memory, the owned set, the ended map), the check of an opened held
// header, the hand-out of a hold's outcome to every send, and on a started engine over
// the in-memory hold server: the delete queue with its janitor, the ended log, the
// control handle's hold messages and the answer to an offer of an ended transfer.

#include <chrono>
#include <filesystem>
#include <mutex>

#include "engine_test_support.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/store/file_store.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "kivo-core/tree/tree.hpp"
#include "testing/hold_store.hpp"
#include "testing/lane_server.hpp"
#include "testing/probe_store.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace hold_runtime_test {

using namespace std::chrono_literals;
using hold::HeldHeader;
using hold::HoldAttach;
using hold::PendingSend;
using hold::Runtime;
using hold::Seen;
using testing::HoldOp;
using testing::HoldServer;
using testing::StartedEngine;

// Tests the hold bookkeeping on its own first, then through a started engine whose hold service is
// one device's view of an in-memory server. Work goes in through queue_deletes, note_ended,
// broadcast or a peer's offer, and shows up as cancel calls, saved ids, notices to sends or
// messages to the peer. The ids made here repeat one byte, so a hold's number is easy to match
// across the maps. Deletes run in the background, so their results are polled with eventually, and
// each started engine is shut down before its test ends.
HoldId hid(std::uint8_t n) {
  HoldId h;
  h.bytes.fill(n);
  return h;
}

// The hold number fills both the id and the content key, so attach(1, 0) belongs to hid(1). The
// file entry and manifest stay empty, as the bookkeeping tests do not look at them.
HoldAttach attach(std::uint8_t hold, std::uint32_t index) {
  std::array<std::uint8_t, 32> key{};
  key.fill(hold);
  return HoldAttach{.file = {}, .manifest = {}, .hold_id = hid(hold), .content_key = hold::ContentKey(key),
                    .file_index = index};
}

// Builds a send in which every file has its attachment, as file_count is the size of the list.
// Attachments are keyed by file index, and of two with the same index emplace would keep the
// first.
PendingSend pending_from(const DeviceKey& sender, std::vector<HoldAttach> files) {
  PendingSend p;
  p.sender = sender;
  p.file_count = static_cast<std::uint32_t>(files.size());
  for (auto& a : files) {
    // Copied out before the attachment is moved into the map, so the key does not depend on a
    // moved-from object.
    const auto i = a.file_index;
    p.attaches.emplace(i, std::move(a));
  }
  return p;
}

// A service that knows no peers and fails each server call as unreachable. A runtime built on it
// can pass a test by its own maps alone.
class NoService final : public HoldService {
 public:
  std::string debug() const override { return "none"; }
  PeerPresence peer_presence(const DeviceKey&) const override { return PeerPresence::Unknown; }
  std::optional<DeviceCert> peer_cert(const DeviceKey&) const override { return std::nullopt; }
  std::optional<HoldSecret> hold_secret() const override { return std::nullopt; }
  awaitable<HoldResult<api::HoldStatus>> create(api::CreateHoldRequest) override { co_return fail(); }
  awaitable<HoldResult<api::HoldStatus>> status(HoldId) override { co_return fail(); }
  awaitable<HoldResult<void>> put_header(HoldId, SharedBytes) override { co_return fail(); }
  awaitable<HoldResult<void>> put_segment(HoldId, std::uint64_t, SharedBytes) override { co_return fail(); }
  awaitable<HoldResult<api::HoldStatus>> complete(HoldId) override { co_return fail(); }
  awaitable<HoldResult<void>> cancel(HoldId) override { co_return fail(); }
  awaitable<HoldResult<std::vector<api::HoldStatus>>> list(HoldRole) override { co_return fail(); }
  awaitable<HoldResult<std::vector<std::uint8_t>>> get_header(HoldId, std::uint64_t) override { co_return fail(); }
  awaitable<HoldResult<std::unique_ptr<HoldBody>>> get_segment(HoldId, std::uint64_t, std::uint64_t,
                                                               std::uint64_t) override {
    co_return fail();
  }
  awaitable<HoldResult<void>> delivered(HoldId, SharedBytes) override { co_return fail(); }

 private:
  // The unexpected value converts to a HoldResult of whatever type the caller returns, so one
  // helper serves the void, status and body calls alike.
  static std::unexpected<HoldError> fail() { return std::unexpected(HoldError::unreachable("no server")); }
};

// The hold service of a device, noting when each cancel call starts.
class TimedCancels final : public HoldService {
 public:
  explicit TimedCancels(std::shared_ptr<HoldService> inner) : inner_(std::move(inner)) {}
  // Returns a copy made under the lock, since the engine may add another time while the test is
  // reading.
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lk(mu_);
    return times_;
  }

  std::string debug() const override { return inner_->debug(); }
  PeerPresence peer_presence(const DeviceKey& d) const override { return inner_->peer_presence(d); }
  std::optional<DeviceCert> peer_cert(const DeviceKey& d) const override { return inner_->peer_cert(d); }
  std::optional<HoldSecret> hold_secret() const override { return inner_->hold_secret(); }
  // The forwarding calls are plain functions that hand back the inner service's awaitable, so they
  // add no coroutine of their own.
  awaitable<HoldResult<api::HoldStatus>> create(api::CreateHoldRequest r) override { return inner_->create(r); }
  awaitable<HoldResult<api::HoldStatus>> status(HoldId h) override { return inner_->status(h); }
  awaitable<HoldResult<void>> put_header(HoldId h, SharedBytes b) override { return inner_->put_header(h, b); }
  awaitable<HoldResult<void>> put_segment(HoldId h, std::uint64_t i, SharedBytes b) override {
    return inner_->put_segment(h, i, b);
  }
  awaitable<HoldResult<api::HoldStatus>> complete(HoldId h) override { return inner_->complete(h); }
  // The time is taken when cancel is called, before its awaitable is awaited. The inner block
  // releases the lock before the call is passed on.
  awaitable<HoldResult<void>> cancel(HoldId h) override {
    {
      std::lock_guard lk(mu_);
      times_.push_back(std::chrono::steady_clock::now());
    }
    return inner_->cancel(h);
  }
  awaitable<HoldResult<std::vector<api::HoldStatus>>> list(HoldRole r) override { return inner_->list(r); }
  awaitable<HoldResult<std::vector<std::uint8_t>>> get_header(HoldId h, std::uint64_t l) override {
    return inner_->get_header(h, l);
  }
  awaitable<HoldResult<std::unique_ptr<HoldBody>>> get_segment(HoldId h, std::uint64_t i, std::uint64_t a,
                                                               std::uint64_t b) override {
    return inner_->get_segment(h, i, a, b);
  }
  awaitable<HoldResult<void>> delivered(HoldId h, SharedBytes r) override { return inner_->delivered(h, r); }

 private:
  std::shared_ptr<HoldService> inner_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Keeps just the first part of what make returns. These tests call the runtime directly and start
// no engine around it.
std::shared_ptr<Runtime> runtime() { return Runtime::make(std::make_shared<NoService>(), HoldLimits{}).first; }

TEST(HoldRuntime, PendingSendsGoOnlyToTheirSenderAndOnlyOnce) {
  auto rt = runtime();
  const auto sender = TestDevice::make(1).device_key();
  const auto other = TestDevice::make(2).device_key();
  const auto id = tid(7);

  EXPECT_TRUE(rt->take_pending(id, sender).empty());  // no pending send at all

  std::vector<HoldAttach> files;
  files.push_back(attach(1, 0));
  files.push_back(attach(2, 1));
  rt->put_pending(id, pending_from(sender, std::move(files)));
  // Both holds are marked Pending by hand, so the change to Attached further down has to come from
  // take_pending.
  rt->set_seen(hid(1), Seen::Pending);
  rt->set_seen(hid(2), Seen::Pending);

  // Asking as the wrong device gives an empty list and changes nothing: the send stays pending and
  // its holds are not marked Attached.
  EXPECT_TRUE(rt->take_pending(id, other).empty());
  EXPECT_TRUE(rt->has_pending(id));
  EXPECT_EQ(rt->seen(hid(1)), Seen::Pending);

  auto got = rt->take_pending(id, sender);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::uint32_t> indexes;
  for (const auto& a : got) {
    // Collected in a set because the order of the returned files is not part of what is checked.
    indexes.insert(a.file_index);
    EXPECT_EQ(rt->seen(a.hold_id), Seen::Attached);
    // The debug text gives the file index and leaves out the hold id and the content key.
    EXPECT_EQ(a.debug(), "HoldAttach(file " + std::to_string(a.file_index) + ")");
  }
  EXPECT_EQ(indexes, (std::set<std::uint32_t>{0, 1}));
  EXPECT_FALSE(rt->has_pending(id));
  EXPECT_TRUE(rt->take_pending(id, sender).empty());
}

TEST(HoldRuntime, BookkeepingOfSeenOwnedAndEnded) {
  auto rt = runtime();
  EXPECT_EQ(rt->debug(), "held route");
  EXPECT_EQ(rt->seen(hid(1)), std::nullopt);
  rt->set_seen(hid(1), Seen::Pending);
  // Reject overwrites the Pending mark of hold 1 and also records hold 2, which had no mark
  // before.
  rt->reject({hid(1), hid(2)});
  EXPECT_EQ(rt->seen(hid(1)), Seen::Rejected);
  EXPECT_EQ(rt->seen(hid(2)), Seen::Rejected);

  rt->own(hid(3));
  // Owning a hold twice is allowed, as is disowning one that is not owned or naming the same one
  // twice in a list.
  rt->own(hid(3));
  rt->disown({hid(4)});
  EXPECT_TRUE(rt->owns(hid(3)));
  rt->disown({hid(3), hid(3)});
  EXPECT_FALSE(rt->owns(hid(3)));

  EXPECT_EQ(rt->ended(tid(1)), std::nullopt);
  rt->set_ended(tid(1), true);
  // The later record replaces the earlier one. The answer has three states: nullopt for a transfer
  // with no record, true when it ended with its files saved, and false when it ended without.
  rt->set_ended(tid(1), false);
  EXPECT_EQ(rt->ended(tid(1)), false);
}

// A held header of one file with `size` bytes whose manifest is the true one.
HeldHeader header_of(std::uint64_t size) {
  HeldHeader h;
  h.file_count = 1;
  h.file_index = 0;
  h.file.size = size;
  h.file.leaf_log2 = 18;
  auto layout = *LeafLayout::make(size, 18);
  std::vector<std::uint8_t> data(size);
  // A fixed pattern that starts 7, 38, 69 and wraps at 256, so each run builds the same header.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::uint64_t n = layout.leaf_count();
  std::vector<std::uint8_t> cvs;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = i << 18;
    // The last leaf may be short. For 262,145 bytes, leaf 0 has 262,144 bytes and leaf 1 has one.
    const std::uint64_t len = std::min<std::uint64_t>(size - at, 1u << 18);
    auto cv = *tree::leaf_cv(layout, i, std::span(data).subspan(at, len));
    cvs.insert(cvs.end(), cv.begin(), cv.end());
  }
  // With two or more leaves the manifest is the leaf values joined in order, 32 bytes each, and
  // the root is computed from them. Smaller files keep an empty manifest, which validate_header
  // requires of them.
  if (n >= 2) {
    h.file.root.bytes = tree::merge(cvs, size, 18, true);
    h.manifest.data = cvs;
  } else {
    h.file.root.bytes.fill(9);  // one leaf or none: the download checks it, not this
  }
  return h;
}

TEST(HoldRuntime, ValidateHeaderTakesOnlySoundHeaders) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::function<void(HeldHeader&)> change;
    bool sound;
  };
  // The sizes sit on the leaf boundary: 262,144 bytes are one leaf and 262,145 are two, with a
  // manifest of 64 bytes. Byte 40 lies in the second leaf's value, cutting to 32 drops that value,
  // and one more byte makes 65. The file count is accepted up to and including 10,000.
  const Case cases[] = {
      {"an empty file", 0, [](HeldHeader&) {}, true},
      {"one leaf without a manifest", 262144, [](HeldHeader&) {}, true},
      {"one leaf with a 32-byte manifest", 262144, [](HeldHeader& h) { h.manifest.data.assign(32, 1); }, false},
      {"an empty file with a manifest", 0, [](HeldHeader& h) { h.manifest.data.assign(32, 1); }, false},
      {"two leaves with their manifest", 262145, [](HeldHeader&) {}, true},
      {"two leaves, one manifest byte changed", 262145, [](HeldHeader& h) { h.manifest.data[40] ^= 1; }, false},
      {"two leaves, the manifest cut short", 262145, [](HeldHeader& h) { h.manifest.data.resize(32); }, false},
      {"two leaves, the manifest one byte long", 262145, [](HeldHeader& h) { h.manifest.data.push_back(0); },
       false},
      {"no files", 10, [](HeldHeader& h) { h.file_count = 0; }, false},
      {"10,000 files", 10, [](HeldHeader& h) { h.file_count = 10000; }, true},
      {"10,001 files", 10, [](HeldHeader& h) { h.file_count = 10001; }, false},
      {"the index equal to the count", 10,
       [](HeldHeader& h) {
         // With three files the valid indexes are 0 to 2, so 3 is the first one out of range.
         h.file_count = 3;
         h.file_index = 3;
       },
       false},
      {"leaves of 2^17 bytes", 10, [](HeldHeader& h) { h.file.leaf_log2 = 17; }, false},
      {"leaves of 2^19 bytes", 10, [](HeldHeader& h) { h.file.leaf_log2 = 19; }, false},
      {"a file too large for a layout", 10, [](HeldHeader& h) { h.file.size = (1ull << 50) + 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = header_of(c.size);
    // Applied after a sound header is built, so a case differs from a valid one in what it
    // changes. The oversized file also costs no memory this way, as its data was made for 10
    // bytes.
    c.change(h);
    auto layout = hold::validate_header(h);
    ASSERT_EQ(layout.has_value(), c.sound);
    if (layout) {
      // Leaves are counted rounding up: 262,145 + 262,143 = 524,288, which shifted by 18 gives 2.
      // An empty file gives 0.
      EXPECT_EQ(layout->leaf_count(), (h.file.size + (1u << 18) - 1) >> 18);
    }
  }
}

// The server belongs to the fixture and not to an engine, so its holds and call log outlive an
// engine that is shut down and started again within a test.
class HeldEngine : public EngineTest {
 protected:
  EngineConfig config(std::shared_ptr<store::TransferStore> store) {
    auto c = testing::loopback_config(me, std::make_shared<testing::FakeContacts>());
    c.seams.store = std::move(store);
    // Short waits let the retry tests finish quickly. The doubling test relies on exactly these
    // two values.
    c.limits.retry_min = 20ms;
    c.limits.retry_max = 80ms;
    c.seams.hold_service = server->device(me.device_key());
    return c;
  }
  // Creates the holds straight at the server as this device, going round the engine. The engine
  // knows nothing of them until a test calls own or queue_deletes.
  std::vector<HoldId> make_holds(int n) {
    auto store = server->device(me.device_key());
    std::vector<HoldId> out;
    for (int i = 0; i < n; ++i) {
      api::CreateHoldRequest r;
      r.receiver_device_key = other.device_key();
      r.size = 1000;
      r.leaf_log2 = 18;
      r.header_len = 4096;
      out.push_back(run(store->create(r))->hold_id);
    }
    return out;
  }
  // Lists the hold of each cancel call in order, including calls the server answered with an
  // error, so a retried id appears again.
  std::vector<HoldId> cancelled() const {
    std::vector<HoldId> out;
    for (const auto& c : server->calls(HoldOp::Cancel)) out.push_back(*c.hold);
    return out;
  }
  // A store that cannot be read gives one id, hid(0), so a read error cannot pass for an empty
  // queue.
  static std::vector<HoldId> saved(store::TransferStore& s) { return s.hold_deletes().value_or(std::vector<HoldId>{hid(0)}); }

  const TestDevice me = TestDevice::make(1);
  const TestDevice other = TestDevice::make(2);
  std::shared_ptr<HoldServer> server = HoldServer::make();
};

TEST_F(HeldEngine, QueuedHoldsAreDeletedInOrderAndLeaveTheSavedQueue) {
  auto store = std::make_shared<testing::ProbeStore>();
  StartedEngine e(rt, me, config(store));
  const auto holds = make_holds(3);
  auto& inner = *e.inner();
  ASSERT_TRUE(inner.hold);
  for (const auto& h : holds) inner.hold->own(h);

  // The first hold is queued twice, yet the check below expects one cancel for it, in its first
  // position.
  run(queue_deletes(inner, {holds[0], holds[1], holds[0], holds[2]}));
  // Ownership is given up by the time queue_deletes returns, without waiting for the server to
  // delete anything.
  for (const auto& h : holds) EXPECT_FALSE(inner.hold->owns(h));
  run(testing::eventually([&] { return server->holds().empty(); }));
  EXPECT_EQ(cancelled(), holds);
  // Polled separately, because the server drops a hold before the engine has saved the shorter
  // queue.
  run(testing::eventually([&] { return saved(*store).empty(); }));

  // Nothing to queue: nothing is saved, and the janitor, not woken, deletes nothing.
  const auto saves = store->calls("save_hold_deletes");
  run(queue_deletes(inner, {}));
  EXPECT_EQ(store->calls("save_hold_deletes"), saves);
  EXPECT_EQ(server->count(HoldOp::Cancel), 3u);
  run(e.shutdown());
}

TEST_F(HeldEngine, WhileTheServerIsUnreachableNothingLeavesTheQueueAndTheWaitsDouble) {
  auto store = std::make_shared<store::MemoryStore>();
  auto cfg = config(store);
  auto timed = std::make_shared<TimedCancels>(cfg.seams.hold_service);
  cfg.seams.hold_service = timed;
  StartedEngine e(rt, me, std::move(cfg));
  const auto holds = make_holds(3);
  // Set before anything is queued, so that even the first pass fails.
  server->fail_always(HoldOp::Cancel, HoldError::unreachable("down"));

  run(queue_deletes(*e.inner(), holds));
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) >= 6; }));
  // A time is noted before its call reaches the server, so six counted calls mean at least six
  // times here, enough for the five waits checked below.
  const auto at = timed->times();
  // Each pass stops at the first id; nothing was removed.
  for (const auto& c : server->calls(HoldOp::Cancel)) EXPECT_EQ(*c.hold, holds[0]);
  EXPECT_EQ(saved(*store), holds);
  EXPECT_EQ(server->holds().size(), 3u);
  // The waits are at least 20, 40, 80 ms and then stay at the 80 ms cap.
  const std::chrono::milliseconds least[] = {20ms, 40ms, 80ms, 80ms, 80ms};
  // Just a lower bound is checked, since a timer can fire late on a busy machine but not early.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(at[i + 1] - at[i], least[i]) << "wait " << i;

  server->clear_failures(HoldOp::Cancel);
  run(testing::eventually([&] { return server->holds().empty(); }));
  run(testing::eventually([&] { return saved(*store).empty(); }));
  run(e.shutdown());
}

TEST_F(HeldEngine, ANewQueueEndsTheRetryWaitAndGoneLeavesTheQueue) {
  auto store = std::make_shared<store::MemoryStore>();
  auto cfg = config(store);
  // With an hour to wait, a second cancel call within the test must come from the new
  // queue_deletes.
  cfg.limits.retry_min = 1h;  // only a wake-up ends this wait within the test
  cfg.limits.retry_max = 1h;
  StartedEngine e(rt, me, std::move(cfg));
  const auto holds = make_holds(3);
  server->fail_next(HoldOp::Cancel, HoldError::unreachable("down"));
  run(queue_deletes(*e.inner(), {holds[0]}));
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) == 1; }));

  // The server answers "gone" for the first id now: it leaves the queue all the same.
  server->fail_next(HoldOp::Cancel, HoldError::gone());
  run(queue_deletes(*e.inner(), {holds[1], holds[2]}));
  // One failed call, the retry answered with "gone", and the two new holds make four. The older id
  // is tried again before the new ones.
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) == 4; }));
  EXPECT_EQ(cancelled(), (std::vector<HoldId>{holds[0], holds[0], holds[1], holds[2]}));
  run(testing::eventually([&] { return saved(*store).empty(); }));
  EXPECT_EQ(server->holds(), std::vector<HoldId>{holds[0]});  // refused as gone, kept by the server
  run(e.shutdown());
}

TEST_F(HeldEngine, ASavedQueueIsDeletedAfterARestartAndTheEndedLogIsReadBack) {
  testing::TempDir dir;
  ASSERT_TRUE(store::create_state_layout(dir.path() / "state"));
  const auto holds = make_holds(2);
  {
    // The inner scope ends the first engine and its store before the same directory is opened
    // again below.
    auto files = std::make_shared<store::FileStore>(dir.path() / "state");
    // Saved directly to the store before the engine starts, as if an earlier run had left the
    // queue behind. No queue_deletes call wakes the janitor here, so it must pick up the saved ids
    // by itself.
    ASSERT_TRUE(files->save_hold_deletes(holds));
    StartedEngine e(rt, me, config(files));
    run(testing::eventually([&] { return server->holds().empty(); }));
    EXPECT_EQ(cancelled(), holds);

    run(note_ended(*e.inner(), tid(5), true));
    // The second record for the same transfer must win now and also when the log is read back
    // after the restart.
    run(note_ended(*e.inner(), tid(5), false));
    run(note_ended(*e.inner(), tid(6), true));
    EXPECT_EQ(e.inner()->hold->ended(tid(5)), false);
    run(e.shutdown());
  }
  // A new store object on the same directory, so the answers below come from what was written to
  // disk and not from memory.
  auto files = std::make_shared<store::FileStore>(dir.path() / "state");
  StartedEngine e(rt, me, config(files));
  EXPECT_EQ(e.inner()->hold->ended(tid(5)), false);
  EXPECT_EQ(e.inner()->hold->ended(tid(6)), true);
  EXPECT_EQ(e.inner()->hold->ended(tid(7)), std::nullopt);
  EXPECT_TRUE(saved(*files).empty());
  run(e.shutdown());
}

TEST_F(HeldEngine, WithoutAHoldServiceNothingIsRecorded) {
  testing::TempDir dir;
  ASSERT_TRUE(store::create_state_layout(dir.path() / "state"));
  auto files = std::make_shared<store::FileStore>(dir.path() / "state");
  auto cfg = config(files);
  // Without a service the engine creates no hold runtime, and note_ended and queue_deletes must
  // then return without writing to the store.
  cfg.seams.hold_service = nullptr;
  StartedEngine e(rt, me, std::move(cfg));
  EXPECT_FALSE(e.inner()->hold);
  run(note_ended(*e.inner(), tid(5), true));
  run(queue_deletes(*e.inner(), {hid(1)}));
  EXPECT_TRUE(files->ended()->empty());
  EXPECT_TRUE(saved(*files).empty());
  // The control handle's hold messages go nowhere and do not fail.
  auto control = e.engine().control();
  control.link_connected();
  control.peer_presence(other.device_key(), true);
  run(e.shutdown());
}

TEST_F(HeldEngine, AHoldOutcomeGoesToEverySendAndAPendingSendPendsUntilItsTransferEnds) {
  StartedEngine e(rt, me, config(std::make_shared<store::MemoryStore>()));
  auto& inner = *e.inner();
  auto a = testing::stub_send(inner, tid(1), other.device_key());
  auto b = testing::stub_send(inner, tid(2), other.device_key());
  // This send goes to a different device from the other two and must still get the notice, as
  // broadcast is given a hold and no receiver.
  auto c = testing::stub_send(inner, tid(3), TestDevice::make(3).device_key());
  const hold::HoldOutcome outcome{hold::HoldOutcome::Delivered{std::vector<std::uint8_t>{1, 2, 3}}};
  broadcast(inner, hid(9), outcome);
  for (auto* s : {&a, &b, &c}) {
    auto m = run(s->log->wait_for<OutMsg::HoldNotice>());
    EXPECT_EQ(m.hold, hid(9));
    EXPECT_EQ(m.outcome, outcome);
  }

  std::vector<HoldAttach> files;
  files.push_back(attach(4, 0));
  inner.hold->put_pending(tid(8), pending_from(other.device_key(), std::move(files)));
  // Ending the transfer also drops its pending send, even though none of its files was attached
  // and the flag is false.
  run(note_ended(inner, tid(8), false));
  EXPECT_FALSE(inner.hold->has_pending(tid(8)));
  run(e.shutdown());
}

TEST_F(HeldEngine, AnOfferOfATransferSavedFromItsHeldCopiesIsAnsweredDelivered) {
  StartedEngine e(rt, me, config(std::make_shared<store::MemoryStore>()));
  RawPeer raw(other);
  e.know(other, raw.addr());
  auto hs = run(raw.handshake(e.addr(), raw.hello()));
  ASSERT_TRUE(hs && std::holds_alternative<peer::Hello>(hs->answer));
  auto& s = hs->stream;

  // Three files, so that the answer has to name more than one index.
  auto offer = [&](const TransferId& id) {
    peer::Offer o;
    o.transfer_id = id;
    for (int i = 0; i < 3; ++i) {
      peer::FileEntry f;
      f.name = "f" + std::to_string(i);
      f.size = 10;
      f.leaf_log2 = 18;
      o.files.push_back(f);
    }
    return o;
  };
  run(note_ended(*e.inner(), tid(20), true));
  ASSERT_TRUE(run(s.send_message(offer(tid(20)))));
  auto m = run(s.next_message());
  ASSERT_TRUE(m);
  // The ended record holds a flag and no file list, so the indexes 0, 1 and 2 match the files of
  // the offer.
  EXPECT_EQ(*m, peer::ControlMessage(peer::Delivered{tid(20), {0, 1, 2}}));
  // The offer is answered on the spot and does not start an incoming transfer.
  EXPECT_FALSE(e.inner()->incoming(tid(20)));

  // Ended without every file saved: the offer is a new transfer.
  run(note_ended(*e.inner(), tid(21), false));
  ASSERT_TRUE(run(s.send_message(offer(tid(21)))));
  run(testing::eventually([&] { return e.inner()->incoming(tid(21)) != nullptr; }));
  run(raw.close());
  run(e.shutdown());
}

TEST_F(HeldEngine, AFinishedReceiveIsRecordedEndedAndItsOfferAgainIsAnsweredDelivered) {
  testing::TempDir save;
  auto cfg = config(std::make_shared<store::MemoryStore>());
  cfg.device.save_dir = save.path();
  StartedEngine e(rt, me, std::move(cfg));
  RawPeer raw(other);
  e.know(other, raw.addr());
  auto hs = run(raw.handshake(e.addr(), raw.hello()));
  ASSERT_TRUE(hs && std::holds_alternative<peer::Hello>(hs->answer));
  auto& s = hs->stream;

  const TransferId id = tid(30);
  std::vector<testing::ServedFile> served;
  // 5000 bytes fit in a single leaf, which keeps the download short.
  served.push_back(testing::served_file(std::vector<std::uint8_t>(5000, 0x42)));
  peer::Offer o;
  o.transfer_id = id;
  // The entry is taken from the served file here because the list is moved into the lane server
  // next.
  o.files.push_back(served.back().entry("one.bin"));
  auto lanes = std::make_shared<testing::LaneServer>(id, std::move(served));
  // Serving starts before the offer is sent, so the engine finds the lanes answered as soon as it
  // begins to fetch.
  async::spawn(rt.executor(), lanes->serve(s.conn));
  ASSERT_TRUE(run(s.send_message(o)));
  // Other messages may arrive while the file is being received, and they are skipped until
  // Delivered comes.
  for (;;) {
    auto m = run(s.next_message());
    ASSERT_TRUE(m);
    if (std::holds_alternative<peer::Delivered>(*m)) break;
  }
  ASSERT_TRUE(run(s.send_message(peer::DeliveredAck{id, {0}})));
  run(testing::eventually([&] { return e.inner()->hold->ended(id) == true; }));
  // The second offer has to meet a transfer that is fully over. Sent while the first was still
  // listed as incoming, it would not test the ended record.
  run(testing::eventually([&] { return !e.inner()->incoming(id); }));

  ASSERT_TRUE(run(s.send_message(o)));
  for (;;) {
    auto m = run(s.next_message());
    ASSERT_TRUE(m);
    // A progress message from the first transfer may still be on its way. The first message of
    // another kind must be the Delivered answer.
    if (std::holds_alternative<peer::Progress>(*m)) continue;
    EXPECT_EQ(*m, peer::ControlMessage(peer::Delivered{id, {0}}));
    break;
  }
  EXPECT_FALSE(e.inner()->incoming(id));
  run(raw.close());
  run(e.shutdown());
}

}  // namespace hold_runtime_test
}  // namespace kivo::engine
