// Sends to an away receiver parked on the in-memory hold server: when the upload starts,
// what the server ends up holding (opened with the receiver's hold secret), the states
// shown, the resume after a restart, the exclusion of creates, the server's refusals and
// the other faults, the release of holds at the end and the outcomes of a hold.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>

#include "engine_test_support.hpp"
#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/hold/hold_upload_msg.hpp"
#include "kivo-core/store/file_store.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "kivo-proto/hold/layout.hpp"
#include "testing/event_log.hpp"
#include "testing/fake_clock.hpp"
#include "testing/hold_store.hpp"
#include "testing/log_capture.hpp"
#include "testing/probe_store.hpp"
#include "testing/random_bytes.hpp"
#include "testing/raw_peer.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace hold_upload_test {

using namespace std::chrono_literals;
using testing::HoldOp;
using testing::HoldServer;
using testing::StartedEngine;
namespace fs = std::filesystem;

// Runs a real engine as the sender against the in-memory hold server and reads the result from
// three places: the engine's event log, the server's holds and call counts, and the contents
// opened as the receiver would. HeldSend builds the engine and can stop and start it again on the
// same store, which is how a restart is played. HeldSendAbandons adds a fixed first and second
// run, and HeldOutcome starts from a finished upload and hands outcomes straight to the engine.
// Conditions on the server, such as presence, delays and failures, are mostly set before start(),
// because the send acts on them at once.
constexpr std::uint64_t kLeaf = 1u << 18;

class HeldSend : public EngineTest {
 protected:
  // Reads mine at the time of the call, so a test that swaps the server and its store must do so
  // before it starts the engine. Retries are kept short to let the tests run in real time.
  EngineConfig config(std::shared_ptr<store::TransferStore> st) {
    // The receiver is a contact before the engine starts: a restored send dials at once.
    auto contacts = std::make_shared<testing::FakeContacts>();
    contacts->add(other, std::nullopt);
    auto c = testing::loopback_config(me, contacts);
    c.seams.store = std::move(st);
    c.limits.retry_min = 50ms;
    c.limits.retry_max = 200ms;
    c.seams.hold_service = mine;
    c.limits.hold_limits.hold_after = 400ms;
    return c;
  }
  // A given configuration already carries its store, so st is ignored then and may be null. Each
  // start also makes a new event log: after a restart, the waits see the second run's states and
  // cannot be satisfied by those of the first.
  void start(std::shared_ptr<store::TransferStore> st, std::optional<EngineConfig> cfg = std::nullopt) {
    engine.emplace(rt, me, cfg ? std::move(*cfg) : config(std::move(st)));
    log = std::make_shared<testing::EventLog>();
    async::spawn(rt.executor(), testing::pump(std::move(engine->events()), log));
  }
  void start() { start(std::make_shared<store::MemoryStore>()); }
  // The configuration with the send's deadlines on the fake clock.
  EngineConfig on_clock(const testing::FakeClock& clock) {
    auto c = config(std::make_shared<store::MemoryStore>());
    // The clock and the sleep must come from the same fake clock. With one of them real, a
    // deadline would be worked out on one time line and waited for on another.
    c.test.send_clock = clock.mono();
    c.test.send_sleep_until = clock.sleep_fn();
    return c;
  }
  // The instant the send sleeps until, once it sleeps past the clock's reading.
  testing::FakeClock::Instant next_wake(const testing::FakeClock& clock) {
    std::optional<testing::FakeClock::Instant> at;
    run(testing::eventually([&] {
      const auto s = clock.sleeps();
      // An entry at or before the present belongs to a sleep that is already due and about to end.
      // Taking it would return the old deadline and not the next one.
      if (s.empty() || s.front() <= clock.now()) return false;
      at = s.front();
      return true;
    }));
    return *at;
  }
  // Does nothing when no engine is running, so a test may stop the engine itself and TearDown can
  // still call this. The log is kept and can be read afterwards.
  void stop() {
    if (engine) run(engine->shutdown());
    engine.reset();
  }
  void TearDown() override { stop(); }

  fs::path source(const std::string& name, std::uint64_t size, std::uint64_t seed) {
    const auto p = dir.path() / name;
    testing::write_random_file(p, size, seed);
    return p;
  }
  TransferId send(std::vector<fs::path> paths) {
    // The names are sized from paths before paths is moved away in the call below; there has to be
    // one entry for each file, here without a name.
    std::vector<std::optional<std::string>> names(paths.size());
    auto r = run(engine->engine().send_album(other.device_key(), std::move(paths), std::move(names), std::nullopt,
                                             std::nullopt));
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }
  // Satisfied if the state was shown at some point in this run, even if another followed. For a
  // state that must be the latest one, use wait_final.
  void wait_state(const TransferId& id, const TransferState& s) {
    run(testing::eventually([&] { return log->showed(id, s); }));
  }
  void wait_final(const TransferId& id, const TransferState& s) {
    run(testing::eventually([&] {
      auto last = log->last(id);
      return last && *last == s;
    }));
  }
  // Returns once the send task has handled every message sent to it so far: a message of
  // an older upload about another hold is answered and changes nothing.
  void settle(const TransferId& id) {
    using M = hold_send::UploadMsg;
    auto t = engine->inner()->outgoing(id);
    // On failure this returns from settle and not from the test that called it.
    ASSERT_TRUE(t);
    HoldId stray;
    stray.bytes.fill(0x5b);
    // One slot is enough for the one answer, and lets the task reply without having to wait for
    // this side. Messages are handled in order, so the reply proves that the earlier ones are
    // done. Tests use this before checking that something did not happen.
    auto [tx, rx] = async::bounded_channel<bool>(1);
    M::Completed m{stray, 0, 0, hold_send::Reply(std::move(tx))};
    t->send(OutMsg{OutMsg::Upload{M{std::move(m)}, 99}});
    (void)run(rx.recv());
  }
  // Every hold of this send that is complete on the server, in creation order.
  std::vector<HoldId> ready() const {
    std::vector<HoldId> out;
    for (const auto& h : server->holds()) {
      auto st = server->status_of(h);
      // A hold can be deleted between the listing and this query, so a missing status is skipped.
      if (st && st->state == api::HoldState::Ready) out.push_back(h);
    }
    return out;
  }

  // What the receiver gets out of a hold: the header, and the file's bytes from its
  // segments, each checked at its exact held length.
  struct Opened {
    hold::HeldHeader header;
    std::vector<std::uint8_t> bytes;
  };
  // Follows the receiver's path: check the sender's envelope for this hold and this receiver, open
  // the header with the receiver's hold secret, then use the key found inside to open the leaves.
  // Each step needs the result of the one before. A failure throws with the name of its stage,
  // which the test framework reports as a failed test.
  Opened open(const HoldId& h) {
    const auto st = server->status_of(h);
    if (!st) throw std::runtime_error("no hold");
    const auto envelope_bytes = server->header_of(h);
    if (!envelope_bytes) throw std::runtime_error("no header");
    auto envelope = hold::verify_envelope(*envelope_bytes, h, other.device_key(), me.cert());
    if (!envelope) throw std::runtime_error("envelope: " + std::string(hold::to_text(envelope.error())));
    auto opened = hold::open_header(*envelope, other.hold_secret(), h, me.device_key(), other.device_key());
    if (!opened) throw std::runtime_error("open: " + std::string(hold::to_text(opened.error())));
    const auto layout = *LeafLayout::make(st->size, st->leaf_log2);
    hold::LeafCipher cipher(opened->key);
    Opened out{opened->header, {}};
    for (std::uint64_t s = 0; s < layout.segment_count(); ++s) {
      const auto seg = server->segment_of(h, s);
      if (!seg) throw std::runtime_error("no segment " + std::to_string(s));
      EXPECT_EQ(seg->size(), *layout.held_segment_len(s)) << "segment " << s;
      const auto leaves = *layout.segment_leaves(s);
      std::size_t at = 0;
      for (auto n = leaves.start; n < leaves.end; ++n) {
        // A held leaf is its plain bytes plus the tag. In a file of 16 leaves and 5 bytes, the
        // second segment is a single leaf of 5 bytes and its tag.
        const auto len = *layout.leaf_len(n) + hold::kLeafTagSize;
        std::vector<std::uint8_t> leaf(seg->begin() + static_cast<std::ptrdiff_t>(at),
                                       seg->begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
        // Opens the leaf in place and leaves just the plain bytes in the vector. The number n
        // counts through the whole file and does not restart with each segment.
        if (!cipher.open(layout, n, leaf)) throw std::runtime_error("leaf " + std::to_string(n));
        out.bytes.insert(out.bytes.end(), leaf.begin(), leaf.end());
      }
    }
    EXPECT_FALSE(server->segment_of(h, layout.segment_count())) << "no segment past the last";
    return out;
  }

  const TestDevice me = TestDevice::make(1);
  const TestDevice other = TestDevice::make(2);
  std::shared_ptr<HoldServer> server = HoldServer::make();
  // Uses me, other and server, which must therefore be declared above it. The receiver's
  // certificate is pinned here because it carries the hold key that a header is sealed for.
  std::shared_ptr<testing::HoldStore> mine = [this] {
    auto s = server->device(me.device_key());
    s->pin(other.cert());
    return s;
  }();
  testing::TempDir dir;
  // Declared after the server and the directory, so it is destroyed before them even if TearDown
  // did not run.
  std::optional<StartedEngine> engine;
  std::shared_ptr<testing::EventLog> log;
};

TEST_F(HeldSend, AnOfflineReceiverGetsItsFilesParkedAndTheReceiverOpensThem) {
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  server->set_now(1'800'000'000);
  start();
  // The sizes sit on the borders of the layout: no leaf, one full leaf, two leaves in one segment,
  // and 17 leaves in two segments.
  const std::vector<std::uint64_t> sizes{0, kLeaf, kLeaf + 1, 16 * kLeaf + 5};
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) paths.push_back(source("f" + std::to_string(i), sizes[i], 10 + i));
  const auto id = send(paths);

  // The server's clock was set above, so the expiry shown must be that instant plus the lifetime
  // in seconds. The other tests expect 1700000000 as the base because they leave the clock alone.
  const auto expiry = static_cast<std::uint64_t>(1'800'000'000 + std::chrono::seconds(server->lifetime).count());
  wait_state(id, TransferState::held(expiry));
  const auto states = log->states(id);
  EXPECT_NE(std::find(states.begin(), states.end(), TransferState::sending()), states.end());
  EXPECT_FALSE(log->of<TransferEvent::Route>(id).empty());
  EXPECT_EQ(log->of<TransferEvent::Route>(id).front().route, Route::Held);
  // Offline: no wait for the hold delay (the first create came at once).
  EXPECT_EQ(server->count(HoldOp::Create), sizes.size());

  const auto holds = ready();
  ASSERT_EQ(holds.size(), sizes.size());
  // Holds are listed in creation order, which is the order of the files, so i stands for the same
  // file in the sizes, the create calls and the paths.
  for (std::size_t i = 0; i < holds.size(); ++i) {
    const auto st = *server->status_of(holds[i]);
    EXPECT_EQ(st.size, sizes[i]);
    const auto create = server->calls(HoldOp::Create)[i];
    EXPECT_EQ(server->header_of(holds[i])->size(), create.request->header_len) << "file " << i;
    auto got = open(holds[i]);
    EXPECT_EQ(got.bytes, testing::read_file(paths[i])) << "file " << i;
    EXPECT_EQ(got.header.transfer_id, id);
    EXPECT_EQ(got.header.file_index, i);
    EXPECT_EQ(got.header.file_count, sizes.size());
    // A manifest has 32 bytes for each leaf and is present only when there is more than one. One
    // full leaf gives 0 bytes, kLeaf + 1 gives 2 * 32 = 64, and 17 leaves give 544.
    EXPECT_EQ(got.header.manifest.data.size(), sizes[i] > kLeaf ? 32 * ((sizes[i] + kLeaf - 1) / kLeaf) : 0u);
    EXPECT_TRUE(hold::validate_header(got.header)) << "file " << i;
  }
  // An empty file has no segment to send, so the four files need 0 + 1 + 1 + 2 = 4 uploads, none
  // of them repeated.
  EXPECT_EQ(server->count(HoldOp::PutSegment), 0u + 1 + 1 + 2);
}

TEST_F(HeldSend, AnUnknownPresenceWaitsForTheHoldDelay) {
  testing::FakeClock clock;
  start(nullptr, on_clock(clock));
  const auto began = clock.now();
  const auto id = send({source("a", 1000, 1)});
  // No presence was set, so it is unknown, and the send waits for hold_after from the
  // configuration.
  EXPECT_EQ(next_wake(clock) - began, 400ms) << "the send sleeps until the hold delay has passed";
  clock.advance(399ms);
  // Without this the check below could pass merely because the send had not yet run since the
  // clock moved.
  settle(id);
  EXPECT_EQ(server->count(HoldOp::Create), 0u) << "no hold before the delay";
  clock.advance(1ms);
  run(testing::eventually([&] { return server->count(HoldOp::Create) == 1; }));
  wait_state(id, TransferState::held(static_cast<std::uint64_t>(1700000000 + server->lifetime.count())));
}

TEST_F(HeldSend, TwoSendsToAwayReceiversNeverCreateAtOnce) {
  const auto third = TestDevice::make(3);
  mine->pin(third.cert());
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  mine->set_presence(third.device_key(), PeerPresence::Offline);
  // Holds each create open for 60 ms, long enough for a second one to overlap if the engine
  // allowed it.
  server->delay(HoldOp::Create, 60ms);
  start();
  engine->know(third);
  const auto a = send({source("a", 10, 1), source("b", 10, 2)});
  std::vector<fs::path> more{source("c", 10, 3), source("d", 10, 4)};
  std::vector<std::optional<std::string>> names(2);
  // Calls the engine directly because send() is tied to the other receiver.
  const auto b = *run(engine->engine().send_album(third.device_key(), more, names, std::nullopt, std::nullopt));
  run(testing::eventually([&] { return ready().size() == 4; }));
  EXPECT_EQ(server->max_in_flight(HoldOp::Create), 1u);
  (void)a;
  (void)b;
}

TEST_F(HeldSend, AStoppedUploadResumesWithoutSendingWhatTheServerHas) {
  auto st = std::make_shared<store::MemoryStore>();
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  auto cfg = config(st);
  cfg.limits.hold_limits.upload_window_start = 1;
  // A window of one sends the segments one after another, 80 ms each, so the engine can be stopped
  // with some stored and some missing.
  cfg.limits.hold_limits.upload_window_max = 1;
  server->delay(HoldOp::PutSegment, 80ms);
  start(st, std::move(cfg));
  const auto path = source("ten", 10 * 16 * kLeaf, 5);  // ten segments
  const auto id = send({path});
  run(testing::eventually([&] {
    const auto h = server->holds();
    return !h.empty() && server->status_of(h[0])->uploaded.count() >= 3;
  }));
  stop();
  const auto hold = server->holds().at(0);
  // Taken after the stop: more segments than the three waited for may have arrived in the
  // meantime, and they must not be expected again.
  const auto had = server->status_of(hold)->uploaded;
  ASSERT_TRUE(server->status_of(hold)->header_uploaded);
  const auto creates = server->count(HoldOp::Create);
  const auto headers = server->count(HoldOp::PutHeader);
  const auto puts = server->count(HoldOp::PutSegment);

  server->delay(HoldOp::PutSegment, 0ms);
  start(st);
  wait_state(id, TransferState::held(static_cast<std::uint64_t>(1700000000 + server->lifetime.count())));
  EXPECT_EQ(server->count(HoldOp::Create), creates) << "no new hold";
  EXPECT_EQ(server->count(HoldOp::PutHeader), headers) << "the header is not sent again";
  // One status query tells the second run what the server already has.
  EXPECT_EQ(server->count(HoldOp::Status), 1u);
  const auto calls = server->calls(HoldOp::PutSegment);
  std::vector<std::uint64_t> again;
  // Entries before puts belong to the first run and are left out.
  for (std::size_t i = puts; i < calls.size(); ++i) again.push_back(calls[i].index);
  std::vector<std::uint64_t> want;
  for (std::uint64_t s = 0; s < 10; ++s) {
    if (!had.contains(s)) want.push_back(s);
  }
  // The second run uses the default window, so the order in which uploads start is not part of the
  // check.
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, want) << "exactly the missing segments";
  EXPECT_EQ(open(hold).bytes, testing::read_file(path));
  EXPECT_TRUE(engine->inner()->hold->owns(hold)) << "a restored hold is this device's";
}

// A hold created and sealed in a first run, stopped before its segments; the second run
// meets a changed condition and must abandon the hold and upload anew.
class HeldSendAbandons : public HeldSend {
 protected:
  HoldId first_run(const std::shared_ptr<store::TransferStore>& st, const fs::path& path) {
    mine->set_presence(other.device_key(), PeerPresence::Offline);
    // The long delay keeps every segment from being stored, so the first run ends with a hold that
    // has its header and nothing more.
    server->delay(HoldOp::PutSegment, 10s);
    start(st);
    id = send({path});
    run(testing::eventually([&] {
      const auto h = server->holds();
      return !h.empty() && server->status_of(h[0])->header_uploaded;
    }));
    // The server has the header before the store records it. A stop between the two would leave a
    // different state on disk, and the second run would take another path than the one under test.
    run(testing::eventually([&] { return header_stored(*st); }));
    stop();
    server->delay(HoldOp::PutSegment, 0ms);
    return server->holds().at(0);
  }
  // Whether the store records the first file's header as uploaded.
  bool header_stored(store::TransferStore& st) const {
    auto loaded = st.load();
    if (!loaded) return false;
    // Passes over other transfers and over a send that has no state, no file or no hold yet. All
    // of these count as not recorded, so the caller keeps waiting.
    for (const auto& t : *loaded) {
      const auto* out = std::get_if<store::StoredTransfer::Outgoing>(&t.value);
      if (out && out->id == id && out->state && !out->state->files.empty() && out->state->files[0].hold)
        return out->state->files[0].hold->header_uploaded;
    }
    return false;
  }
  void second_run(const std::shared_ptr<store::TransferStore>& st, const HoldId& old, const fs::path& path) {
    start(st);
    run(testing::eventually([&] { return ready().size() == 1; }));
    EXPECT_NE(ready()[0], old);
    run(testing::eventually([&] { return !server->status_of(old); }));  // the old hold is deleted
    // One create for each run: the replacement was made once.
    EXPECT_EQ(server->count(HoldOp::Create), 2u);
    (void)path;
  }
  TransferId id;
};

TEST_F(HeldSendAbandons, WhenTheReceiverRotatedItsHoldKey) {
  auto st = std::make_shared<store::MemoryStore>();
  const auto path = source("a", 3 * kLeaf, 1);
  const auto old = first_run(st, path);
  auto rotated = other.cert();
  // The device stays the same and just its hold key changes. The header sealed in the first run is
  // for the earlier key, so the hold cannot be continued. The bytes are not opened in this test,
  // as open() uses the secret of the unchanged device.
  rotated.hold_key = TestDevice::make(9).cert().hold_key;
  mine->pin(rotated);
  second_run(st, old, path);
}

TEST_F(HeldSendAbandons, WhenTheSealedCopyIsLost) {
  auto probe = std::make_shared<testing::ProbeStore>();
  const auto path = source("a", 3 * kLeaf, 1);
  const auto old = first_run(probe, path);
  // Set between the runs: the first one could save its sealed copy, and the second cannot read it
  // back. The failure is not lifted, so the new upload has to manage without that copy.
  probe->fail("hold_sealed", store::StoreError::other("lost"));
  second_run(probe, old, path);
  EXPECT_EQ(open(ready()[0]).bytes, testing::read_file(path));
}

TEST_F(HeldSend, ACreatedHoldTheSendCannotStoreIsDeletedAndAnotherMade) {
  auto probe = std::make_shared<testing::ProbeStore>();
  start(probe);
  const auto id = send({source("a", 1000, 1)});
  // The presence is unknown, so the send pauses until the hold delay is over. The store starts to
  // fail in that gap, after the send itself was saved and before its first hold is created.
  wait_state(id, TransferState::paused_offline());
  probe->fail("save_outgoing_state", store::StoreError::other("disk"));
  // The hold the send could not record is queued for deletion and deleted.
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) >= 1; }));
  const auto first = *server->calls(HoldOp::Cancel).at(0).hold;
  EXPECT_FALSE(server->status_of(first));
  probe->heal("save_outgoing_state");
  run(testing::eventually([&] { return ready().size() == 1; }));
  EXPECT_NE(ready()[0], first);
}

TEST_F(HeldSend, TheServersRefusalsAndFailures) {
  using Kind = HoldError::Kind;
  struct Case {
    const char* name;
    HoldOp op;
    HoldError error;
    TransferState final;
    std::size_t calls;  // of the operation, when the send has ended
  };
  // An error on create ends the send after one call. For the other operations 6 calls are one
  // attempt and five immediate retries. Refusals are told apart by their text: the one with 413
  // ends as TooLarge, the ones with 400 as Internal.
  const Case cases[] = {
      {"quota", HoldOp::Create, HoldError::quota_exceeded(), TransferState::failed(ErrorCode::QuotaExceeded), 1},
      {"forbidden", HoldOp::Create, HoldError::not_contact(), TransferState::failed(ErrorCode::NotContact), 1},
      {"refused create", HoldOp::Create, HoldError::refused("server answered 400 BadRequest"),
       TransferState::failed(ErrorCode::Internal), 1},
      {"bad request", HoldOp::PutHeader, HoldError::refused("server answered 400 BadRequest: no"),
       TransferState::failed(ErrorCode::Internal), 6},
      {"too large", HoldOp::PutSegment, HoldError::refused("server answered 413 PayloadTooLarge"),
       TransferState::failed(ErrorCode::TooLarge), 6},
      {"unsupported", HoldOp::Complete, HoldError::refused("server answered 400 UnsupportedVersion"),
       TransferState::failed(ErrorCode::Internal), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the counts at zero. The store has to be replaced with it,
    // since the old one still points at the old server.
    server = HoldServer::make();
    mine = server->device(me.device_key());
    mine->pin(other.cert());
    mine->set_presence(other.device_key(), PeerPresence::Offline);
    server->fail_always(c.op, c.error);
    testing::LogCapture logs;
    start();
    const auto id = send({source("a", 1000, 1), source("b", 1000, 2)});
    if (c.op == HoldOp::Create) {
      wait_final(id, c.final);
      // There are two files but a single call, because a refused create ends the whole send and
      // not just its file.
      EXPECT_EQ(server->count(c.op), c.calls) << "no later file is tried";
    } else {
      // The first file fails after one round of immediate retries; the second the same way.
      wait_final(id, c.final);
      // These failures end one file at a time, so both files go through a full round: 2 * 6 = 12
      // calls.
      EXPECT_EQ(server->count(c.op), 2 * c.calls);
      EXPECT_NE(logs.text().find(c.error.text()), std::string::npos) << "the server's text is logged";
    }
    // The engine must be stopped before the next round starts a new one in the same place.
    stop();
  }
  (void)Kind::Refused;
}

TEST_F(HeldSend, ARepeatedConflictRetriesFiveTimesAtOnceThenWaitsLonger) {
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  server->fail_always(HoldOp::PutHeader, HoldError::conflict("busy"));
  testing::FakeClock clock;
  auto cfg = config(std::make_shared<store::MemoryStore>());
  cfg.limits.retry_min = 300ms;
  cfg.limits.retry_max = 600ms;
  // Only the sleep between rounds is on the fake clock, so the send's own deadlines still run in
  // real time.
  cfg.test.hold_retry_sleep = clock.sleep_for_fn();
  start(nullptr, std::move(cfg));
  const auto id = send({source("a", 1000, 1)});
  // The wait that follows each round, once it has begun.
  auto waiting = [&] {
    // Exactly one sleeper means that the round is over and its wait has begun. The five immediate
    // retries do not sleep on this clock.
    run(testing::eventually([&] { return clock.sleeps().size() == 1; }));
    return clock.sleeps()[0] - clock.now();
  };
  EXPECT_EQ(waiting(), 300ms) << "the first wait";
  EXPECT_EQ(server->count(HoldOp::PutHeader), 6u);
  wait_state(id, TransferState::paused_offline());  // waiting shows the send paused
  clock.advance(300ms);
  // Waits for the second round to finish first; otherwise the sleep that is just ending could be
  // taken for the next one. 6 + 6 = 12 calls.
  run(testing::eventually([&] { return server->count(HoldOp::PutHeader) == 12; }));
  // Twice the first wait, 2 * 300 ms, which is also the maximum set above.
  EXPECT_EQ(waiting(), 600ms) << "the second wait, doubled";
  EXPECT_EQ(server->count(HoldOp::PutHeader), 12u);
  server->clear_failures(HoldOp::PutHeader);
  clock.advance(600ms);
  run(testing::eventually([&] { return ready().size() == 1; }));
  EXPECT_FALSE(log->last(id) == TransferState::failed(ErrorCode::Internal)) << "a conflict never fails the file";
}

TEST_F(HeldSend, AChangedSourceFailsItsFileAndTheNextGoesOn) {
  start();
  const auto a = source("a", 3 * kLeaf, 1);
  const auto b = source("b", 1000, 2);
  const auto id = send({a, b});
  // The file is rewritten only after the send has taken it in and is waiting for the hold delay.
  // Done earlier, the new bytes could simply become the source.
  wait_state(id, TransferState::paused_offline());
  testing::write_random_file(a, 3 * kLeaf, 99);  // same size, other bytes
  run(testing::eventually([&] { return ready().size() == 1; }));
  const auto failed = log->of<TransferEvent::FileFailed>(id);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].file, 0u);
  EXPECT_EQ(failed[0].code, ErrorCode::SourceChanged);
  EXPECT_EQ(open(ready()[0]).bytes, testing::read_file(b));
}

TEST_F(HeldSend, EndingTheSendQueuesEveryRemainingHoldForDeletion) {
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  server->delay(HoldOp::PutSegment, 10s);
  start();
  // The empty file has no segment and completes; the other waits in its store.
  const auto id = send({source("a", 0, 1), source("b", 3 * kLeaf, 2)});
  // Both conditions are needed: one hold complete and one in the middle of its upload, so that the
  // cancel meets a hold in each state.
  run(testing::eventually([&] { return ready().size() == 1 && server->in_flight(HoldOp::PutSegment) == 1; }));
  ASSERT_TRUE(engine->engine().cancel(id));
  wait_final(id, TransferState::cancelled(false));
  run(testing::eventually([&] { return server->holds().empty(); }));
  EXPECT_EQ(server->count(HoldOp::Cancel), 2u) << "the complete hold and the one still uploading";
}

TEST_F(HeldSend, ASessionThatComesUpAbortsTheUploadAndTheSendGoesOnOverIt) {
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  server->delay(HoldOp::PutSegment, 10s);
  start();
  const auto id = send({source("a", 3 * kLeaf, 1)});
  run(testing::eventually([&] { return server->in_flight(HoldOp::PutSegment) == 1; }));

  // Connects under the identity of the receiver, so the engine sees the device it is sending to
  // come online.
  testing::RawPeer raw(other);
  auto hs = run(raw.handshake(engine->addr(), raw.hello()));
  ASSERT_TRUE(hs && std::holds_alternative<peer::Hello>(hs->answer));
  auto offer = run(hs->stream.next_message());
  ASSERT_TRUE(offer && std::holds_alternative<peer::Offer>(*offer));
  // The same transfer is offered over the session; no second one is started.
  EXPECT_EQ(std::get<peer::Offer>(*offer).transfer_id, id);
  run(testing::eventually([&] { return server->in_flight(HoldOp::PutSegment) == 0; }));  // the store was aborted
  EXPECT_EQ(server->count(HoldOp::Cancel), 0u) << "the hold stays recorded";
  EXPECT_EQ(server->holds().size(), 1u);
  EXPECT_TRUE(engine->inner()->outgoing(id));

  // With the session, an expiry only drops that hold; the send goes on.
  broadcast(*engine->inner(), server->holds()[0], hold::HoldOutcome{hold::HoldOutcome::Expired{}});
  // The next two checks look for things that must not happen, so the outcome has to be handled
  // first.
  settle(id);
  EXPECT_TRUE(engine->inner()->outgoing(id));
  EXPECT_FALSE(log->showed(id, TransferState::expired()));
  run(raw.close());
}

TEST_F(HeldSend, MessagesOfAnOlderUploadOrForAnotherHoldChangeNothingAndAnswerFalse) {
  using M = hold_send::UploadMsg;
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  start();
  const auto id = send({source("a", 10, 1), source("b", 20, 2)});
  const auto held = TransferState::held(static_cast<std::uint64_t>(1700000000 + server->lifetime.count()));
  wait_state(id, held);
  const auto holds = ready();
  auto t = engine->inner()->outgoing(id);
  ASSERT_TRUE(t);
  // Upload number 99 is not the current one, which makes each message look like one from another
  // upload.
  auto post = [&](M m) { t->send(OutMsg{OutMsg::Upload{std::move(m), 99}}); };
  // Works for each message type that has a reply, which it fills in here; this is why the calls
  // below leave that field empty. A reply channel closed without an answer also counts as false.
  auto ask = [&](auto m) {
    auto [tx, rx] = async::bounded_channel<bool>(1);
    m.reply = hold_send::Reply(std::move(tx));
    post(M{std::move(m)});
    auto got = run(rx.recv());
    return got && *got;
  };
  // Not from the current upload: no wait shown, the send not ended.
  post(M{M::Waiting{}});
  post(M{M::Failed{std::nullopt, ErrorCode::QuotaExceeded}});
  post(M{M::Finished{}});
  // A new hold for a file that has one: refused, and the new hold is deleted.
  HoldId refused;
  refused.bytes.fill(0x5a);
  store::HoldUpload fresh;
  fresh.hold_id = refused;
  EXPECT_FALSE(ask(M::Created{fresh, 0, {}}));
  // Sealing a complete hold, completing or abandoning another hold id. (Another id than
  // the refused one: a delete queued while the same id is still queued is the same delete.)
  HoldId foreign;
  foreign.bytes.fill(0x6b);
  // Here the hold id is right, but the hold is already complete and must not be sealed again.
  EXPECT_FALSE(ask(M::Sealed{holds[0], 0, std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(60, 2), Hash{},
                             HoldKey{}, {}}));
  EXPECT_FALSE(ask(M::Completed{foreign, 1, 5, {}}));
  EXPECT_TRUE(ask(M::Abandoned{foreign, 1, {}})) << "always answered true";
  // The answers came after the messages before them were handled.
  EXPECT_EQ(log->last(id), held);
  EXPECT_TRUE(engine->inner()->outgoing(id)) << "the send goes on";
  // The refused new hold and the abandoned one were queued for deletion; nothing else.
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) == 2; }));
  std::set<HoldId> cancelled;
  for (const auto& c : server->calls(HoldOp::Cancel)) cancelled.insert(*c.hold);
  EXPECT_EQ(cancelled, (std::set<HoldId>{refused, foreign}));
  EXPECT_EQ(ready(), holds);
}

// ---- Outcomes ----

class HeldOutcome : public HeldSend {
 protected:
  // A send of three files, all held.
  TransferId held_send() {
    mine->set_presence(other.device_key(), PeerPresence::Offline);
    start();
    paths = {source("a", 1000, 1), source("b", kLeaf + 1, 2), source("c", 10, 3)};
    auto id = send(paths);
    wait_state(id, TransferState::held(static_cast<std::uint64_t>(1700000000 + server->lifetime.count())));
    // In creation order, so holds[i] belongs to paths[i] and to file i.
    holds = ready();
    return id;
  }
  // A receipt is signed over the hold, the transfer, the file's index and its root, so a change to
  // the signer or the file gives one that must not verify elsewhere. The root is read from the
  // running send, so this has to be called before the send ends.
  std::vector<std::uint8_t> receipt(const TransferId& id, std::uint32_t file, const TestDevice& by) {
    const auto root = engine->inner()->outgoing(id)->files()->at(file)->root;
    return *hold::sign_receipt(by.transport_secret(), by.cert(), holds[file], id, file, root);
  }
  // Goes to the engine without the server, whose copy stays ready until the engine cancels it.
  void notice(const HoldId& h, hold::HoldOutcome o) { broadcast(*engine->inner(), h, o); }

  std::vector<fs::path> paths;
  std::vector<HoldId> holds;
};

TEST_F(HeldOutcome, ADeliveryWithAReceiptThatVerifiesDeliversTheFile) {
  const auto id = held_send();
  notice(holds[0], {hold::HoldOutcome::Delivered{receipt(id, 0, other)}});
  // The first file is confirmed alone, to show that it is reported done by itself while the other
  // two are still open.
  run(testing::eventually([&] { return !log->of<TransferEvent::FileDone>(id).empty(); }));
  EXPECT_EQ(log->of<TransferEvent::FileDone>(id)[0].file, 0u);
  notice(holds[1], {hold::HoldOutcome::Delivered{receipt(id, 1, other)}});
  notice(holds[2], {hold::HoldOutcome::Delivered{receipt(id, 2, other)}});
  wait_final(id, TransferState::delivered());
  // The server copies of the delivered files are deleted by the janitor.
  run(testing::eventually([&] { return server->count(HoldOp::Cancel) == 3u; }));
  for (const auto& c : server->calls(HoldOp::Cancel)) EXPECT_TRUE(std::find(holds.begin(), holds.end(), *c.hold) != holds.end());
  EXPECT_TRUE(server->holds().empty());
}

TEST_F(HeldOutcome, AMissingOrBadReceiptLeavesTheFileUnconfirmed) {
  testing::LogCapture logs;
  const auto id = held_send();
  const auto stranger = TestDevice::make(7);
  // One case per file.
  const std::optional<std::vector<std::uint8_t>> receipts[] = {
      std::nullopt,                 // none
      receipt(id, 1, stranger),     // another device's
      receipt(id, 0, other),        // the receiver's, for another file and hold
  };
  // Entry i goes to hold i. The third receipt has a good signature from the right device, but it
  // names file 0 and that file's hold, and so does not fit hold 2.
  for (std::uint32_t i = 0; i < 3; ++i) notice(holds[i], {hold::HoldOutcome::Delivered{receipts[i]}});
  run(testing::eventually(
      [&] { return logs.text().find("held file reported delivered without a valid receipt") != std::string::npos; }));
  run(testing::eventually([&] {
    auto n = logs.text();
    std::size_t count = 0;
    // Counts how often the text occurs, searching on from one character after the last match. All
    // three must be logged before the checks below, or a file still waiting to be handled would
    // pass as unconfirmed.
    for (auto at = n.find("without a valid receipt"); at != std::string::npos; at = n.find("without a valid receipt", at + 1)) ++count;
    return count == 3;
  }));
  EXPECT_TRUE(log->of<TransferEvent::FileDone>(id).empty());
  EXPECT_TRUE(engine->inner()->outgoing(id)) << "the send goes on";
  // The unconfirmed file is never uploaded again.
  settle(id);
  EXPECT_EQ(server->count(HoldOp::Create), 3u);
}

TEST_F(HeldSend, TheExpiryCheckFindsAnExpiredHoldFiveSecondsAfterAnExpiryInThePast) {
  mine->set_presence(other.device_key(), PeerPresence::Offline);
  // The server's time 1000 gives an expiry of 1000 plus the lifetime, far behind the engine's
  // clock. A check due at the expiry itself would be overdue at once.
  server->set_now(1000);  // the holds expire long before the engine's clock says now
  testing::FakeClock clock;
  start(nullptr, on_clock(clock));
  const auto id = send({source("a", 10, 1)});
  wait_state(id, TransferState::held(static_cast<std::uint64_t>(1000 + server->lifetime.count())));
  // Changes the hold on the server but sends no outcome to the engine, so the send has to find out
  // by asking.
  server->expire(ready().at(0));
  EXPECT_EQ(next_wake(clock) - clock.now(), 5s) << "the check is due five seconds on";
  // One millisecond short of the five seconds; settle then makes sure the send has seen the new
  // time.
  clock.advance(4999ms);
  settle(id);
  EXPECT_FALSE(log->last(id) == TransferState::expired()) << "no check before it is due";
  clock.advance(1ms);
  wait_final(id, TransferState::expired());
  EXPECT_GE(server->count(HoldOp::Status), 1u);
}

TEST_F(HeldOutcome, AnExpiryWhileAloneEndsTheSendExpired) {
  const auto id = held_send();
  notice(holds[1], {hold::HoldOutcome::Expired{}});
  wait_final(id, TransferState::expired());
  // Of the three holds, the send deletes the two that were not reported expired, which leaves 3 -
  // 2 = 1. The expired one remains here because the notice did not touch the server.
  run(testing::eventually([&] { return server->holds().size() == 1; }));  // the other holds are released
}

}  // namespace hold_upload_test
}  // namespace kivo::engine
