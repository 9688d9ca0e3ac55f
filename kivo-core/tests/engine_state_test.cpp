// The engine's shared state and owner handle: transfer commands, counted tasks and jobs,
// tombstones, per-peer notifications and what keeps a peer wanted.

#include "engine_test_support.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/probe_store.hpp"

namespace kivo::engine {
namespace engine_state_test {

using testing::StubReceive;
using testing::StubSend;

// Exercises the engine's owner handle and the shared Inner behind it, with stub transfers that log
// each message they are sent and, for tombstones, a probe store that counts calls and can fail
// them. Work started here finishes later on the runtime, so tests wait on a stub's log or drain
// the active count before checking results. Every StateTest gets a fresh engine for device 1 in
// SetUp, and TearDown expects its stop to succeed even when the test has already set shutdown or
// let go of the events.
class StateTest : public EngineTest {
 protected:
  // Built here and not in a constructor because options() is virtual: by SetUp the derived fixture
  // and its store exist, so its override is the one called.
  void SetUp() override { engine.emplace(rt, TestDevice::make(1), options()); }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp threw, when the optional is still empty.
    if (engine) {
      EXPECT_TRUE(run(engine->stop()));
    }
  }
  virtual testing::EngineOptions options() { return {}; }

  Inner& inner() { return *engine->inner(); }
  // Waits until no counted task or job runs.
  void drain() { EXPECT_TRUE(run(inner().active->wait_drained(std::chrono::seconds(60)))); }

  std::optional<TestEngine> engine;
  const DeviceKey peer = TestDevice::make(2).device_key();
  const DeviceKey other = TestDevice::make(3).device_key();
};

// Ids 1 and 2 are known on one side only, id 3 as both a send and a receive, and id 9 not at all.
TEST_F(StateTest, TransferCommandsReachTheSendFirstThenTheReceive) {
  auto send = testing::stub_send(inner(), tid(1), peer);
  auto receive = testing::stub_receive(inner(), tid(2), peer);
  auto both_send = testing::stub_send(inner(), tid(3), peer);
  auto both_receive = testing::stub_receive(inner(), tid(3), peer);
  auto& e = engine->engine();

  ASSERT_TRUE(e.pause(tid(1)));
  ASSERT_TRUE(e.resume(tid(1)));
  ASSERT_TRUE(e.cancel(tid(1)));
  // Cancel was issued last, so once it is logged the earlier pause and resume are too, and the
  // counts below need no wait of their own.
  run(send.log->wait_for<OutMsg::Cancel>());
  EXPECT_EQ(send.log->count<OutMsg::Pause>(), 1u);
  EXPECT_EQ(send.log->count<OutMsg::Resume>(), 1u);

  ASSERT_TRUE(e.pause(tid(2)));
  ASSERT_TRUE(e.accept(tid(2)));
  run(receive.log->wait_for<InMsg::Accept>());
  EXPECT_EQ(receive.log->count<InMsg::Pause>(), 1u);

  // An id in both maps reaches only the send; accept never looks at sends.
  ASSERT_TRUE(e.pause(tid(3)));
  run(both_send.log->wait_for<OutMsg::Pause>());
  EXPECT_EQ(e.accept(tid(1)), std::unexpected(EngineError::unknown_transfer()));
  ASSERT_TRUE(e.accept(tid(3)));
  run(both_receive.log->wait_for<InMsg::Accept>());
  // The pause went out before the accept that was just awaited, so a pause sent to the receive as
  // well would be logged by now.
  EXPECT_EQ(both_receive.log->count<InMsg::Pause>(), 0u);

  for (auto r : {e.pause(tid(9)), e.resume(tid(9)), e.cancel(tid(9)), e.accept(tid(9))}) {
    EXPECT_EQ(r, std::unexpected(EngineError::unknown_transfer()));
  }
}

// Resume follows pause, so waiting for each Resume also settles the Pause counts.
TEST_F(StateTest, PauseAllAndResumeAllReachEveryTransfer) {
  engine->engine().pause_all();  // nothing to pause
  auto send = testing::stub_send(inner(), tid(1), peer);
  auto receive = testing::stub_receive(inner(), tid(2), other);
  engine->engine().pause_all();
  engine->engine().resume_all();
  run(send.log->wait_for<OutMsg::Resume>());
  run(receive.log->wait_for<InMsg::Resume>());
  EXPECT_EQ(send.log->count<OutMsg::Pause>(), 1u);
  EXPECT_EQ(receive.log->count<InMsg::Pause>(), 1u);
}

TEST_F(StateTest, TransfersByPeerAndRemoval) {
  // Id 2 is added before id 1, so the order checked below comes from the map's keys and not from
  // insertion.
  auto a = testing::stub_send(inner(), tid(2), peer);
  auto b = testing::stub_send(inner(), tid(1), peer);
  auto c = testing::stub_send(inner(), tid(3), other);
  auto d = testing::stub_receive(inner(), tid(4), peer);
  const auto sends = inner().outgoing_with(peer);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]->id, tid(1));  // map order
  EXPECT_EQ(sends[1]->id, tid(2));
  EXPECT_EQ(inner().incoming_with(peer).size(), 1u);
  EXPECT_TRUE(inner().incoming_with(other).empty());
  inner().remove_outgoing(tid(1));
  // Removing an id that is not there changes nothing.
  inner().remove_outgoing(tid(7));
  EXPECT_EQ(inner().outgoing(tid(1)), nullptr);
  EXPECT_EQ(inner().outgoing(tid(2)), a.transfer);
  inner().remove_incoming(tid(4));
  EXPECT_EQ(inner().incoming(tid(4)), nullptr);
}

TEST_F(StateTest, ATaskSpawnedAfterShutdownNeverRuns) {
  bool ran = false;
  inner().shutdown.set(true);
  const auto before = inner().active->count();
  auto task = [](bool* flag) -> awaitable<void> {
    *flag = true;
    // Nothing else in the body makes it a coroutine; as one, it runs when awaited and not at the
    // call, so the flag stays false unless the task is really run.
    co_return;
  };
  inner().spawn(task(&ran));
  drain();
  EXPECT_FALSE(ran);
  // The drain ends with nothing counted, so equality also means that nothing was counted when
  // shutdown was set.
  EXPECT_EQ(inner().active->count(), before);
}

TEST_F(StateTest, ShutdownEndsCountedTasksAtTheirWait) {
  // The sleep lasts an hour and drain() waits 60 seconds at most, so the test passes only if
  // shutdown cuts the sleep short.
  auto forever = []() -> awaitable<void> { co_await async::sleep_for(std::chrono::hours(1)); };
  inner().spawn(forever());
  EXPECT_EQ(inner().active->count(), 1u);
  inner().shutdown.set(true);
  drain();
}

TEST_F(StateTest, BlockingJobsAreCountedAndTheirFailuresAreValues) {
  auto job = [&]() -> awaitable<std::pair<std::size_t, IoResult<int>>> {
    // Read from inside the blocking job: the coroutine given to run() is not counted, so the value
    // is exactly 1.
    auto seen = [this] { return inner().active->count(); };
    auto counted = co_await inner().blocking(std::move(seen));
    // The explicit return type is needed, as a body that only throws would deduce void. The
    // exception comes back as an error value with its text and does not leave the co_await.
    auto failing = []() -> int { throw std::runtime_error("the disk caught fire"); };
    auto failed = co_await inner().blocking(std::move(failing));
    co_return std::pair{counted.value(), std::move(failed)};
  };
  const auto [count, failed] = run(job());
  EXPECT_EQ(count, 1u);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoKind::Other);
  EXPECT_EQ(failed.error().text(), "the disk caught fire");

  auto store_job = [&]() -> awaitable<store::StoreResult<int>> {
    auto failing = [](store::TransferStore&) -> store::StoreResult<int> { throw std::runtime_error("gone"); };
    co_return co_await inner().store_op(std::move(failing));
  };
  EXPECT_EQ(run(store_job()), std::unexpected(store::StoreError::other("gone")));
}

TEST_F(StateTest, EventsAreDroppedOnceTheApplicationLetGo) {
  inner().emit_state(tid(1), TransferState::sending());
  auto e = run(testing::next_event(engine->events()));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (TransferEvent{TransferEvent::State{tid(1), TransferState::sending()}}));
  { auto gone = std::move(engine->events()); }
  // The check is that this returns with the receiver destroyed, and that the stop in TearDown
  // still succeeds.
  inner().emit_state(tid(1), TransferState::saved());  // nothing happens
}

// Waiter and notifier each look the nudge up by key, so both must get the same object or the wake
// would miss the waiter.
TEST_F(StateTest, PeerNudgeIsOnePerPeer) {
  EXPECT_EQ(inner().sessions.nudge(peer), inner().sessions.nudge(peer));
  EXPECT_NE(inner().sessions.nudge(peer), inner().sessions.nudge(other));
}

TEST_F(StateTest, RetryNowWakesTheWaitersOfThatMoment) {
  auto waiting = [&]() -> awaitable<bool> {
    // Preparing first registers the waiter; a retry_now() before it would be missed, as the second
    // half shows.
    auto w = inner().retry.prepare();
    engine->engine().retry_now();
    co_return co_await testing::ready_now(w.wait());
  };
  EXPECT_TRUE(run(waiting()));
  // Nobody waited at that call: nothing is kept for later.
  auto later = [&]() -> awaitable<bool> {
    auto w = inner().retry.prepare();
    co_return co_await testing::ready_now(w.wait());
  };
  EXPECT_FALSE(run(later()));
}

// The test reads and writes through store->inner(), past the probe, so the probe's call counts and
// injected failures concern the engine's own calls.
class TombstoneTest : public StateTest {
 protected:
  testing::EngineOptions options() override {
    testing::EngineOptions o;
    o.store = store;
    return o;
  }
  void stored(const TransferId& id) {
    store::IncomingRecord r;
    r.offer.transfer_id = id;
    r.peer = peer;
    ASSERT_TRUE(store->inner().save_incoming(id, r));
  }
  bool in_store(const TransferId& id) {
    auto all = store->inner().load();
    for (const auto& t : all.value()) {
      if (t.id() == id) return true;
    }
    return false;
  }

  std::shared_ptr<testing::ProbeStore> store = std::make_shared<testing::ProbeStore>();
};

TEST_F(TombstoneTest, ACancelAckFromThePeerForgetsTheTransfer) {
  stored(tid(1));
  inner().add_tombstone(tid(1), peer, store::CancelRecord{peer::CancelReason::User, std::nullopt});
  // A second tombstone for the same id replaces the first, reason and error code included.
  inner().add_tombstone(tid(1), peer, store::CancelRecord{peer::CancelReason::Failed, ErrorCode::Internal});
  EXPECT_EQ(inner().tombstone(tid(1)),
            (Tombstone{store::CancelRecord{peer::CancelReason::Failed, ErrorCode::Internal}, peer}));

  // An ack counts only if id and peer both match: here the first has the wrong peer and the second
  // an unknown id. Draining before the check gives a wrongly started removal time to show up.
  inner().on_cancel_ack(tid(1), other);
  inner().on_cancel_ack(tid(2), peer);
  drain();
  EXPECT_TRUE(inner().tombstone(tid(1)));
  EXPECT_EQ(store->calls("remove"), 0);

  inner().on_cancel_ack(tid(1), peer);
  // The tombstone is gone when the call returns, but the stored record is removed by a counted
  // job, hence the drain before looking in the store.
  EXPECT_FALSE(inner().tombstone(tid(1)));
  drain();
  EXPECT_FALSE(in_store(tid(1)));
}

TEST_F(TombstoneTest, GivingUpOnAPeerForgetsItsTransfersOnly) {
  for (auto n : {1, 2, 3}) stored(tid(static_cast<std::uint8_t>(n)));
  inner().add_tombstone(tid(1), peer, {});
  inner().add_tombstone(tid(2), peer, {});
  inner().add_tombstone(tid(3), other, {});
  EXPECT_TRUE(inner().has_tombstone_for(peer));
  EXPECT_EQ(inner().tombstones_of(peer).size(), 2u);
  inner().drop_tombstones_for(peer);
  EXPECT_FALSE(inner().has_tombstone_for(peer));
  EXPECT_TRUE(inner().tombstone(tid(3)));
  drain();
  EXPECT_FALSE(in_store(tid(1)));
  EXPECT_FALSE(in_store(tid(2)));
  EXPECT_TRUE(in_store(tid(3)));
}

TEST_F(TombstoneTest, AFailedForgetKeepsTheRecord) {
  stored(tid(1));
  store->fail("remove", store::StoreError::other("read-only"));
  inner().add_tombstone(tid(1), peer, {});
  inner().on_cancel_ack(tid(1), peer);
  drain();
  // One attempt only: the failure is not retried before the engine drains, and the record stays
  // for a later load.
  EXPECT_EQ(store->calls("remove"), 1);
  EXPECT_TRUE(in_store(tid(1)));
}

// Each reason is set alone and cleared before the next, so every true result has a single cause: a
// send's flag, a receive's flag, a tombstone, then owed albums.
TEST_F(StateTest, WhatKeepsAPeerWanted) {
  EXPECT_FALSE(session::wanted(inner(), peer));
  auto send = testing::stub_send(inner(), tid(1), peer);
  auto receive = testing::stub_receive(inner(), tid(2), peer);
  EXPECT_FALSE(session::wanted(inner(), peer));  // live transfers that want nothing

  send.transfer->wants_session = true;
  EXPECT_TRUE(session::wanted(inner(), peer));
  EXPECT_FALSE(session::wanted(inner(), other));
  send.transfer->wants_session = false;

  receive.transfer->wants_session = true;
  EXPECT_TRUE(session::wanted(inner(), peer));
  receive.transfer->wants_session = false;

  inner().add_tombstone(tid(3), peer, {});
  EXPECT_TRUE(session::wanted(inner(), peer));
  inner().drop_tombstones_for(peer);
  EXPECT_FALSE(session::wanted(inner(), peer));

  inner().sessions.owe_albums(peer);
  EXPECT_TRUE(session::wanted(inner(), peer));
  drain();
}

// The two blocks differ in one thing, a running task that follows the shutdown watch; only with it
// does releasing the handle set shutdown.
TEST(EngineHandleTest, ReleasingTheHandleSetsShutdownForItsFollowers) {
  async::Runtime rt(2, 1);
  {
    TestEngine quiet(rt, TestDevice::make(1));
    // Taken before the handle is replaced, so the state can still be inspected afterwards.
    auto inner = quiet.inner();
    // Nothing follows the watch: releasing changes nothing.
    quiet.engine() = engine_over(nullptr);
    EXPECT_FALSE(inner->stopping());
    // Releasing the handle did not stop this engine, so it is stopped explicitly.
    EXPECT_TRUE(testing::run_on(rt, quiet.stop()));
  }
  {
    TestEngine busy(rt, TestDevice::make(1));
    auto inner = busy.inner();
    auto forever = []() -> awaitable<void> { co_await async::sleep_for(std::chrono::hours(1)); };
    inner->spawn(forever());
    busy.engine() = engine_over(nullptr);
    EXPECT_TRUE(inner->stopping());
    // The task sleeps for an hour, so draining within 60 seconds shows that the release reached
    // it.
    EXPECT_TRUE(testing::run_on(rt, inner->active->wait_drained(std::chrono::seconds(60))));
  }
  EXPECT_EQ(engine_version(), "Kivo engine 0.5.0");
}

}  // namespace engine_state_test
}  // namespace kivo::engine
