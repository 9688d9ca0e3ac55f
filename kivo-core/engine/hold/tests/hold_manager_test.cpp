// The hold manager, examine and the hold sync on a started engine over the in-memory hold
// server: every refusal logged once and never examined again, the passing conditions that
// leave no entry, the pending budget, held files of ended, own and running transfers, a
// held send collected into one incoming transfer, the sync's two passes, and the
// manager's posts and tick.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/hold/hold_manager.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-proto/hold/receipt.hpp"
#include "testing/fake_clock.hpp"
#include "testing/held_sender.hpp"
#include "testing/hold_store.hpp"
#include "testing/log_capture.hpp"
#include "testing/probe_store.hpp"
#include "testing/random_bytes.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"
#include "testing/transfer_stubs.hpp"

namespace kivo::engine {
namespace hold_manager_test {

using namespace std::chrono_literals;
using hold::Seen;
using testing::HeldFile;
using testing::HeldSender;
using testing::HoldOp;
using testing::HoldServer;
using testing::HoldStore;
using testing::StartedEngine;

constexpr std::size_t kLeaf = 1u << 18;

// How many times the text occurs in the log.
std::size_t occurrences(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

std::optional<store::StoredTransfer::Incoming> stored_incoming(store::TransferStore& s, const TransferId& id) {
  auto all = s.load();
  if (!all) return std::nullopt;
  for (auto& t : *all) {
    if (auto* in = std::get_if<store::StoredTransfer::Incoming>(&t.value); in && in->id == id) return *in;
  }
  return std::nullopt;
}

std::string refusal(std::string_view reason) { return "held file refused reason=" + std::string(reason); }

// A device's side of the in-memory hold server: its service and a sender over it.
struct Party {
  Party(std::shared_ptr<HoldServer> server, testing::TestDevice d)
      : device(std::move(d)), service(server->device(device.device_key())), sender(device.identity(), *service) {}
  testing::TestDevice device;
  std::shared_ptr<HoldStore> service;
  HeldSender sender;
};

class HoldManagerTest : public EngineTest {
 protected:
  HoldManagerTest() {
    mine->pin(anna.device.cert());
    mine->pin(carl.device.cert());
    mine->set_hold_secret(me.hold_secret());
  }

  EngineConfig config() {
    // The senders are contacts without an address: their receives wait offline.
    auto contacts = std::make_shared<testing::FakeContacts>();
    contacts->add(anna.device, std::nullopt);
    contacts->add(carl.device, std::nullopt);
    auto c = testing::loopback_config(me, contacts);
    c.device.save_dir = save.path();
    c.limits.retry_min = 20ms;
    c.limits.retry_max = 80ms;
    c.seams.hold_service = mine;
    c.limits.hold_limits.sync_interval = 3600s;
    return c;
  }
  // The engine, without its hold events unless `events`.
  StartedEngine& start(bool events = false) {
    e.emplace(rt, me, config());
    if (events) mine->attach(e->engine().control());
    return *e;
  }
  Inner& inner() { return *e->inner(); }
  hold::Runtime& runtime() { return *e->inner()->hold; }

  // A send of `n` files of `leaves` leaves each from the party, parked.
  std::vector<testing::ParkedFile> park(Party& p, const TransferId& id, std::size_t n, std::size_t leaves = 2,
                                        std::int64_t sent_at = 1700000000) {
    std::vector<HeldFile> files;
    for (std::size_t i = 0; i < n; ++i) {
      files.push_back({"file " + std::to_string(i) + ".bin", testing::random_bytes(leaves * kLeaf - 7, 10 + i)});
    }
    auto headers = testing::held_send(id, files, sent_at);
    auto parked = run(p.sender.park(me.cert(), std::move(headers), std::move(files)));
    if (!parked) throw std::runtime_error(parked.error().text());
    return *parked;
  }
  api::HoldStatus status(const HoldId& h) { return *server->status_of(h); }
  void examine_hold(const HoldId& h) { run(examine(e->inner(), e->inner()->hold, status(h))); }

  testing::TempDir save;
  const testing::TestDevice me = testing::TestDevice::make(1);
  std::shared_ptr<HoldServer> server = HoldServer::make();
  std::shared_ptr<HoldStore> mine = server->device(me.device_key());
  Party anna{server, testing::TestDevice::make(2)};
  Party carl{server, testing::TestDevice::make(3)};
  Party stranger{server, testing::TestDevice::make(4)};
  std::optional<StartedEngine> e;
};

TEST_F(HoldManagerTest, EachRefusalIsLoggedOnceAndTheHoldIsNotExaminedAgain) {
  testing::LogCapture log;
  start();
  const auto one_file = [&](Party& p, std::uint8_t n) { return park(p, tid(n), 1).front().hold; };

  struct Case {
    std::string reason;
    HoldId hold;
  };
  std::vector<Case> cases;
  cases.push_back({"the sender is not a connected contact", one_file(stranger, 1)});
  {
    // The directory holds anna's certificate for another device key.
    Party mallory{server, testing::TestDevice::make(5)};
    mine->pin_as(mallory.device.device_key(), anna.device.cert());
    cases.push_back({"the sender's certificate does not verify", one_file(mallory, 2)});
  }
  {
    auto big = run(anna.sender.park_raw(me.device_key(), std::vector<std::uint8_t>(hold::kMaxEnvelopeSize + 1, 7)));
    ASSERT_TRUE(big);
    cases.push_back({"the header object is unusable", *big});
  }
  {
    anna.sender.tamper = [](std::vector<std::uint8_t>& b) { b[b.size() / 2] ^= 0x10; };
    cases.push_back({std::string(hold::to_text(hold::HoldCryptoError::BadSignature)), one_file(anna, 3)});
    anna.sender.tamper = nullptr;
  }
  {
    anna.sender.edit = [](hold::HeldHeader& h) { h.file_count = 0; };
    cases.push_back({"the header's contents are invalid", one_file(anna, 4)});
    anna.sender.edit = [](hold::HeldHeader& h) { h.manifest.data[5] ^= 1; };
    cases.push_back({"the header's contents are invalid", one_file(anna, 5)});
    anna.sender.edit = nullptr;
  }
  {
    // The send's running transfer comes from carl.
    auto theirs = testing::stub_receive(inner(), tid(6), carl.device.device_key());
    cases.push_back({"the send belongs to another contact", one_file(anna, 6)});
  }
  {
    // The second file of a send of two says another sent_at, the third another note.
    auto first = park(anna, tid(7), 2);
    anna.sender.edit = [](hold::HeldHeader& h) { h.sent_at += 1; };
    auto later = park(anna, tid(7), 2);
    anna.sender.edit = [](hold::HeldHeader& h) { h.note = *peer::Note::make("another note"); };
    auto noted = park(anna, tid(7), 2);
    anna.sender.edit = nullptr;
    examine_hold(first[0].hold);
    ASSERT_EQ(runtime().seen(first[0].hold), Seen::Pending);
    cases.push_back({"headers of one send disagree", later[1].hold});
    cases.push_back({"headers of one send disagree", noted[1].hold});
  }

  for (const auto& c : cases) examine_hold(c.hold);
  // Again, as a later event or sync would: nothing more is fetched or logged.
  const auto fetched = server->count(HoldOp::GetHeader);
  for (const auto& c : cases) examine_hold(c.hold);
  EXPECT_EQ(server->count(HoldOp::GetHeader), fetched);

  const auto text = log.text();
  std::map<std::string, std::size_t> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(runtime().seen(c.hold), Seen::Rejected) << c.reason;
    ++expected[c.reason];
  }
  for (const auto& [reason, n] : expected) EXPECT_EQ(occurrences(text, refusal(reason)), n) << reason;
  EXPECT_EQ(occurrences(text, "held file refused"), cases.size());
  // The first file of the disagreeing send still waits.
  EXPECT_EQ(runtime().seen(park(anna, tid(99), 1).front().hold), std::nullopt);
  EXPECT_TRUE(runtime().has_pending(tid(7)));
}

TEST_F(HoldManagerTest, PassingConditionsLeaveNoEntryAndTheNextLookDecides) {
  testing::LogCapture log;
  start();
  // Unreachable during the header download.
  const auto held = park(anna, tid(1), 2);
  server->fail_next(HoldOp::GetHeader, HoldError::unreachable("down"));
  examine_hold(held[0].hold);
  EXPECT_EQ(runtime().seen(held[0].hold), std::nullopt);
  examine_hold(held[0].hold);
  EXPECT_EQ(runtime().seen(held[0].hold), Seen::Pending);

  // No hold secret.
  mine->set_hold_secret(std::nullopt);
  examine_hold(held[1].hold);
  EXPECT_EQ(runtime().seen(held[1].hold), std::nullopt);
  mine->set_hold_secret(me.hold_secret());

  // The pending budget: 32 MiB - 100 bytes waiting and a 128-byte manifest is too much;
  // exactly 32 MiB is allowed.
  hold::PendingSend filler;
  filler.sender = carl.device.device_key();
  filler.file_count = 2;
  filler.manifest_bytes = hold::kPendingManifestBudget - 100 - 64;  // with the 64 bytes of tid(1)'s first file
  runtime().put_pending(tid(50), std::move(filler));
  const auto four_leaves = park(anna, tid(2), 2, 4);
  examine_hold(four_leaves[0].hold);
  EXPECT_EQ(runtime().seen(four_leaves[0].hold), std::nullopt);
  EXPECT_FALSE(runtime().has_pending(tid(2)));
  hold::PendingSend exact;
  exact.sender = carl.device.device_key();
  exact.file_count = 2;
  exact.manifest_bytes = hold::kPendingManifestBudget - 128 - 64;
  runtime().put_pending(tid(50), std::move(exact));
  examine_hold(four_leaves[0].hold);
  EXPECT_EQ(runtime().seen(four_leaves[0].hold), Seen::Pending);

  EXPECT_EQ(occurrences(log.text(), "held file refused"), 0u);
}

TEST_F(HoldManagerTest, HeldFilesOfEndedOwnAndRunningTransfers) {
  testing::LogCapture log;
  start();
  // Ended here with every file saved: a signed receipt goes to the server, no transfer.
  const auto saved = park(anna, tid(1), 1).front();
  runtime().set_ended(tid(1), true);
  examine_hold(saved.hold);
  EXPECT_EQ(runtime().seen(saved.hold), Seen::Rejected);
  run(testing::eventually([&] { return server->count(HoldOp::Delivered) == 1; }));
  const auto receipt = server->status_of(saved.hold)->receipt;
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(hold::verify_hold_receipt(receipt->data, me.device_key(), 1, saved.hold, tid(1), 0,
                                        saved.header.file.root));
  EXPECT_FALSE(inner().incoming(tid(1)));

  // Ended otherwise, and one of this device's own sends: refused without a line.
  const auto failed = park(anna, tid(2), 1).front();
  runtime().set_ended(tid(2), false);
  examine_hold(failed.hold);
  const auto own = park(anna, tid(3), 1).front();
  auto sending = testing::stub_send(inner(), tid(3), anna.device.device_key());
  examine_hold(own.hold);
  EXPECT_EQ(runtime().seen(failed.hold), Seen::Rejected);
  EXPECT_EQ(runtime().seen(own.hold), Seen::Rejected);
  EXPECT_EQ(server->count(HoldOp::Delivered), 1u);

  // A running receive from the same sender gets the file at once.
  auto receiving = testing::stub_receive(inner(), tid(4), anna.device.device_key());
  const auto live = park(anna, tid(4), 3);
  examine_hold(live[1].hold);
  EXPECT_EQ(runtime().seen(live[1].hold), Seen::Attached);
  auto attached = run(receiving.log->wait_for<InMsg::HoldAttach>());
  ASSERT_TRUE(attached.copy);
  EXPECT_EQ(attached.copy->hold_id, live[1].hold);
  EXPECT_EQ(attached.copy->file_index, 1u);
  EXPECT_EQ(attached.copy->file, live[1].header.file);

  EXPECT_EQ(occurrences(log.text(), "held file refused"), 0u);
}

TEST_F(HoldManagerTest, HoldReadyEventsCollectASendIntoOneIncomingTransfer) {
  start(true);
  const auto held = park(anna, tid(1), 3);
  run(testing::eventually([&] { return inner().incoming(tid(1)) != nullptr; }));
  for (const auto& h : held) EXPECT_EQ(runtime().seen(h.hold), Seen::Attached);
  EXPECT_FALSE(runtime().has_pending(tid(1)));

  // Each file is registered to its hold with its manifest stored, in index order.
  auto& store = *inner().config.seams.store;
  std::optional<store::StoredTransfer::Incoming> stored;
  run(testing::eventually([&] {
    stored = stored_incoming(store, tid(1));
    if (!stored || !stored->state) return false;
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (stored->state->files[i].hold != held[i].hold) return false;
    }
    return true;
  }));
  EXPECT_EQ(stored->record.peer, anna.device.device_key());
  ASSERT_EQ(stored->record.offer.files.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(stored->record.offer.files[i], held[i].header.file);
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto m = store.manifest(tid(1), i);
    ASSERT_TRUE(m && *m);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE((*m)->read(0, 2, bytes));
    EXPECT_EQ(bytes, held[i].header.manifest.data);
  }
}


// ---- the sync ----

class HoldSyncTest : public HoldManagerTest {
 protected:
  // A hold this device created for anna, left uploading.
  HoldId uploading() {
    api::CreateHoldRequest r{anna.device.device_key(), 1000, 18, 4096};
    return run(mine->create(r))->hold_id;
  }
  bool synced() { return !runtime().syncing(); }
};

TEST_F(HoldSyncTest, TwoCallsInARowRunOneSyncAndALaterCallRunsAnother) {
  start();
  server->delay(HoldOp::List, 100ms);
  spawn_sync(e->inner(), e->inner()->hold);
  spawn_sync(e->inner(), e->inner()->hold);
  run(testing::eventually([&] { return synced(); }));
  EXPECT_EQ(server->count(HoldOp::List), 2u);  // one receiver and one sender list
  spawn_sync(e->inner(), e->inner()->hold);
  run(testing::eventually([&] { return synced() && server->count(HoldOp::List) == 4; }));
}

TEST_F(HoldSyncTest, TheSenderPassQueuesOrphanUploadsAndBroadcastsFinalStatesEveryTime) {
  testing::LogCapture log;
  start();
  const auto orphan = uploading();
  const auto owned = uploading();
  runtime().own(owned);
  HeldSender mine_sender{me.identity(), *mine};
  const auto to_anna = [&](std::uint8_t n) {
    std::vector<HeldFile> f{{"a", testing::random_bytes(1000, n)}};
    return run(mine_sender.park(anna.device.cert(), testing::held_send(tid(n), f, 1), f))->front().hold;
  };
  const auto ready = to_anna(1);  // nothing owns it, but it is no upload
  const auto delivered = to_anna(2);
  const auto expired = to_anna(3);
  const auto cancelled = to_anna(4);
  const std::vector<std::uint8_t> receipt{1, 2, 3};
  ASSERT_TRUE(run(anna.service->delivered(delivered, std::make_shared<const std::vector<std::uint8_t>>(receipt))));
  server->expire(expired);
  server->change(cancelled, [](api::HoldStatus& st) { st.state = api::HoldState::Cancelled; });
  auto send = testing::stub_send(inner(), tid(9), carl.device.device_key());

  run(sync(e->inner(), e->inner()->hold));
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) == 1; }));
  EXPECT_EQ(server->calls(HoldOp::Cancel).front().hold, orphan);
  EXPECT_TRUE(server->status_of(owned));
  EXPECT_TRUE(server->status_of(ready));
  EXPECT_EQ(occurrences(log.text(), "removing holds nothing refers to count=1"), 1u);

  const auto notices = [&] {
    std::vector<std::pair<HoldId, hold::HoldOutcome>> out;
    for (const auto& m : send.log->messages()) {
      if (const auto* n = std::get_if<OutMsg::HoldNotice>(&m.value)) out.emplace_back(n->hold, n->outcome);
    }
    return out;
  };
  const std::vector<std::pair<HoldId, hold::HoldOutcome>> once{
      {delivered, hold::HoldOutcome{hold::HoldOutcome::Delivered{receipt}}},
      {expired, hold::HoldOutcome{hold::HoldOutcome::Expired{}}},
      {cancelled, hold::HoldOutcome{hold::HoldOutcome::Cancelled{}}},
  };
  run(testing::eventually([&] { return notices().size() == 3; }));
  EXPECT_EQ(notices(), once);
  // Listed again at the next sync, broadcast again; the orphan is gone.
  run(sync(e->inner(), e->inner()->hold));
  run(testing::eventually([&] { return notices().size() == 6; }));
  const auto all = notices();
  EXPECT_EQ(std::vector(all.begin() + 3, all.end()), once);
  EXPECT_EQ(server->count(HoldOp::Cancel), 1u);
}

TEST_F(HoldSyncTest, AnUploadCreatingUnderTheLockIsNeverTakenForAnOrphan) {
  start();
  // An upload's creation turn, held until the test lets go.
  auto let_go = std::make_shared<async::Notify>();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto hold_turn = [](std::shared_ptr<async::Notify> n, std::shared_ptr<std::atomic<bool>> h) -> awaitable<void> {
    h->store(true);
    co_await n->wait();
  };
  e->inner()->spawn(runtime().in_creation_turn(hold_turn(let_go, holding)));
  run(testing::eventually([&] { return holding->load(); }));
  spawn_sync(e->inner(), e->inner()->hold);
  // The receiver pass has listed; the sender pass waits for the turn the upload holds.
  run(testing::eventually([&] { return server->count(HoldOp::List) == 1; }));
  const auto fresh = uploading();
  runtime().own(fresh);
  let_go->notify_one();
  run(testing::eventually([&] { return synced(); }));
  EXPECT_EQ(server->count(HoldOp::List), 2u);
  EXPECT_EQ(server->count(HoldOp::Cancel), 0u);
  EXPECT_TRUE(runtime().owns(fresh));
}

TEST_F(HoldSyncTest, TheReceiverPassExaminesListedHoldsAndAFailedListSkipsOnlyItsPass) {
  start();
  const auto held = park(anna, tid(1), 2);
  server->fail_next(HoldOp::GetHeader, HoldError::unreachable("down"));
  run(sync(e->inner(), e->inner()->hold));
  EXPECT_EQ(runtime().seen(held[0].hold), std::nullopt);  // unreachable: looked at again later
  EXPECT_EQ(runtime().seen(held[1].hold), Seen::Pending);
  run(sync(e->inner(), e->inner()->hold));
  run(testing::eventually([&] { return inner().incoming(tid(1)) != nullptr; }));

  // The receiver list fails: the sender pass still runs.
  const auto orphan = uploading();
  server->fail_next(HoldOp::List, HoldError::unreachable("down"));
  run(sync(e->inner(), e->inner()->hold));
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) == 1; }));
  EXPECT_EQ(server->calls(HoldOp::Cancel).front().hold, orphan);
}

// ---- the manager ----

TEST_F(HoldManagerTest, PresenceReachesEverySendToThatDeviceOnlineAndOffline) {
  start();
  auto one = testing::stub_send(inner(), tid(1), anna.device.device_key());
  auto two = testing::stub_send(inner(), tid(2), anna.device.device_key());
  auto other = testing::stub_send(inner(), tid(3), carl.device.device_key());
  auto receiving = testing::stub_receive(inner(), tid(4), anna.device.device_key());
  const auto control = e->engine().control();
  control.peer_presence(anna.device.device_key(), true);
  control.peer_presence(anna.device.device_key(), false);
  for (auto* s : {&one, &two}) {
    EXPECT_TRUE(run(s->log->wait_for<OutMsg::PresenceChanged>(1)).online);
    EXPECT_FALSE(run(s->log->wait_for<OutMsg::PresenceChanged>(2)).online);
  }
  // A connect after them shows that nothing else was posted meanwhile.
  control.link_connected();
  (void)run(other.log->wait_for<OutMsg::LinkUp>());
  (void)run(receiving.log->wait_for<InMsg::LinkUp>());
  EXPECT_EQ(other.log->count<OutMsg::PresenceChanged>(), 0u);
  EXPECT_EQ(receiving.log->messages().size(), 1u);
}

TEST_F(HoldManagerTest, AConnectWithNoTransfersWakesTheJanitorAndStartsASync) {
  start();
  // A queued delete that nobody woke the janitor for, of a completed upload: the sync
  // leaves it alone, so only the connect's wake-up deletes it. (An upload still in
  // progress would be an orphan to the sync, which may list it before the janitor's
  // delete and queue it once more.)
  HeldSender mine_sender{me.identity(), *mine};
  std::vector<HeldFile> f{{"a", testing::random_bytes(1000, 1)}};
  const auto queued = run(mine_sender.park(anna.device.cert(), testing::held_send(tid(1), f, 1), f))->front().hold;
  run(runtime().load_deletes({queued}));
  e->engine().control().link_connected();
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) >= 1 && server->count(HoldOp::List) >= 2; }));
  EXPECT_EQ(server->count(HoldOp::Cancel), 1u);
  EXPECT_EQ(server->count(HoldOp::List), 2u);
  EXPECT_EQ(server->calls(HoldOp::Cancel).front().hold, queued);
}

TEST(HoldManagerTick, TheSyncPeriodIsTheIntervalButAtLeastOneSecond) {
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases{
      {0ms, 1000ms}, {500ms, 1000ms}, {1000ms, 1000ms}, {1500ms, 1500ms}, {300s, 300s}};
  for (const auto& [interval, period] : cases) {
    HoldLimits l;
    l.sync_interval = interval;
    EXPECT_EQ(sync_period(l), period) << interval.count();
  }
}

TEST_F(HoldManagerTest, TheTickStartsSyncsWithoutAnyConnect) {
  auto c = config();
  c.limits.hold_limits.sync_interval = 500ms;
  e.emplace(rt, me, std::move(c));
  run(testing::eventually([&] { return server->count(HoldOp::List) >= 4; }));  // two ticks
}


// ---- held copies in a receive ----

class HeldCopiesTest : public HoldManagerTest {
 protected:
  HeldCopiesTest() {
    for (std::uint32_t i = 0; i < 2; ++i) {
      files.push_back({"f" + std::to_string(i) + ".bin", testing::random_bytes(2 * kLeaf - 11, 40 + i)});
    }
    headers = testing::held_send(id, files, 1700000000);
  }
  // The receive from anna stored as a restart finds it: accepted, with every file saved
  // (on disk) or none.
  void store_receive(bool saved) {
    store::IncomingRecord rec;
    rec.peer = anna.device.device_key();
    rec.save_dir = save.path();
    rec.offer.transfer_id = id;
    rec.offer.sent_at = 1700000000;
    auto st = store::IncomingState::make(files.size());
    for (std::uint32_t i = 0; i < files.size(); ++i) {
      rec.offer.files.push_back(headers[i].file);
      rec.names.push_back(files[i].name);
      if (saved) {
        testing::write_file(save.path() / files[i].name, files[i].bytes);
        st.files[i].verified = IndexSet::full(2);
        st.files[i].saved = files[i].name;
      }
    }
    ASSERT_TRUE(probe->save_incoming(id, rec));
    ASSERT_TRUE(probe->save_incoming_state(id, st));
  }
  EngineConfig config() {
    auto c = HoldManagerTest::config();
    c.seams.store = probe;
    return c;
  }
  void start_receiver(async::SleepFor retry_sleep = async::sleep_for) {
    auto c = config();
    c.test.hold_retry_sleep = std::move(retry_sleep);
    e.emplace(rt, me, std::move(c));
  }
  std::vector<testing::ParkedFile> park_copies() {
    auto parked = run(anna.sender.park(me.cert(), headers, files));
    if (!parked) throw std::runtime_error(parked.error().text());
    return *parked;
  }
  std::optional<store::IncomingState> state() {
    auto in = stored_incoming(*probe, id);
    return in ? in->state : std::nullopt;
  }

  const TransferId id = tid(20);
  std::vector<HeldFile> files;
  std::vector<hold::HeldHeader> headers;
  std::shared_ptr<testing::ProbeStore> probe = std::make_shared<testing::ProbeStore>();
};

TEST_F(HeldCopiesTest, SavedFilesAreConfirmedThroughTheirCopiesAndCountAsAcknowledged) {
  store_receive(true);
  start_receiver();
  // The first receipt finds the server unreachable: that file stays unconfirmed until a
  // later turn of the delivery phase succeeds. No delivered_ack ever comes.
  server->fail_next(HoldOp::Delivered, HoldError::unreachable("down"));
  const auto held = park_copies();
  for (const auto& h : held) examine_hold(h.hold);
  for (const auto& h : held) EXPECT_EQ(runtime().seen(h.hold), Seen::Attached);

  run(testing::eventually([&] { return runtime().ended(id) == true; }));
  EXPECT_EQ(server->count(HoldOp::Delivered), 3u);
  EXPECT_FALSE(inner().incoming(id));
  for (std::uint32_t i = 0; i < 2; ++i) {
    const auto st = server->status_of(held[i].hold);
    EXPECT_EQ(st->state, api::HoldState::Delivered);
    ASSERT_TRUE(st->receipt);
    EXPECT_TRUE(hold::verify_hold_receipt(st->receipt->data, me.device_key(), 1, held[i].hold, id, i,
                                          headers[i].file.root));
  }
}

TEST_F(HeldCopiesTest, ConfirmationsBackOffWhileTheServiceIsUnreachable) {
  testing::FakeClock clock;
  store_receive(true);
  start_receiver(clock.sleep_for_fn());
  // Every receipt finds the server unreachable at once until it heals.
  server->fail_always(HoldOp::Delivered, HoldError::unreachable("down"));
  const auto held = park_copies();
  for (const auto& h : held) examine_hold(h.hold);
  // The wait that ends a round, once it has begun: none follows until the clock moves.
  auto waiting = [&] {
    run(testing::eventually([&] { return clock.sleeps().size() == 1; }));
    return clock.sleeps()[0] - clock.now();
  };
  std::chrono::nanoseconds before{0};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto wait = waiting();
    const auto calls = server->count(HoldOp::Delivered);
    EXPECT_GE(wait, 16ms);  // 80% of the shortest
    EXPECT_LE(wait, 96ms);  // 120% of the longest
    EXPECT_GT(wait, before) << "the waits grow";
    before = wait;
    clock.advance(wait);
    run(testing::eventually([&] { return server->count(HoldOp::Delivered) > calls; }));
  }
  EXPECT_GE(server->count(HoldOp::Delivered), 4u) << "both receipts in later rounds";
  EXPECT_TRUE(inner().incoming(id)) << "still waiting to confirm";

  (void)waiting();
  server->clear_failures(HoldOp::Delivered);
  clock.advance(1s);
  run(testing::eventually([&] { return runtime().ended(id) == true; }));
  for (const auto& h : held) EXPECT_EQ(server->status_of(h.hold)->state, api::HoldState::Delivered);
}

TEST_F(HeldCopiesTest, AStoreFailureReleasesACopyAndAWrongRootIsRejectedForGood) {
  testing::LogCapture log;
  store_receive(false);
  start_receiver();
  probe->fail("save_manifest", store::StoreError::other("disk on fire"));
  auto held = park_copies();
  // A copy of file 0 whose contents, and so root, differ from the offer.
  auto wrong_files = files;
  wrong_files[0].bytes[0] ^= 1;
  auto wrong = run(anna.sender.park(me.cert(), testing::held_send(id, wrong_files, 1700000000), {wrong_files[0]}));
  ASSERT_TRUE(wrong);
  const HoldId bad = wrong->front().hold;

  examine_hold(held[0].hold);
  examine_hold(bad);
  run(testing::eventually([&] { return runtime().seen(held[0].hold) == std::nullopt; }));
  run(testing::eventually([&] { return runtime().seen(bad) == Seen::Rejected; }));
  EXPECT_EQ(occurrences(log.text(), "a held file's manifest could not be stored; asking again"), 1u);

  // The next sync hands the released copy over again; the rejected one is not looked at.
  probe->heal("save_manifest");
  const auto fetched = server->count(HoldOp::GetHeader);
  run(sync(e->inner(), e->inner()->hold));
  EXPECT_EQ(server->count(HoldOp::GetHeader), fetched + 2);  // file 0 again, and file 1
  EXPECT_EQ(runtime().seen(bad), Seen::Rejected);
  run(testing::eventually([&] {
    auto st = state();
    return st && st->files[0].hold == held[0].hold && st->files[1].hold == held[1].hold;
  }));
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto m = probe->inner().manifest(id, i);
    ASSERT_TRUE(m && *m);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE((*m)->read(0, 2, bytes));
    EXPECT_EQ(bytes, headers[i].manifest.data);
  }
}

}  // namespace hold_manager_test
}  // namespace kivo::engine
