// The receive task from the offer to accepting or ending, against a scripted sender on a
// live session: what it tells the sender, the states it shows, what it stores and which
// part files it leaves in the save folder.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "engine_test_support.hpp"
#include "kivo-core/engine/receive/entry.hpp"
#include "kivo-core/engine/receive/task.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/probe_store.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace receive_task_test {

using receive::Task;
using receive::TaskEnd;

// A real engine talks over a live session to a peer that the tests drive by hand, and the receive
// task between them is steered by messages put in its queue. Each test checks up to four things:
// what reaches the peer's control stream, which states the engine reports, what the store holds
// and what remains in the save folder. The probe store sits under the engine and lets a test fail
// chosen operations or look in at the moment of a write. The later fixture builds a task without
// starting it, so that single steps can be called directly. Control messages and events are
// separate queues: order is checked within each, not between them.
peer::FileEntry entry(std::string name, std::uint64_t size) {
  peer::FileEntry f;
  f.name = std::move(name);
  f.size = size;
  f.leaf_log2 = 18;
  return f;
}

peer::Offer offer_of(const TransferId& id, std::vector<peer::FileEntry> files) {
  peer::Offer o;
  o.transfer_id = id;
  o.files = std::move(files);
  return o;
}

// The engine runs as device 1 and the scripted peer as device 2. Everything received is read
// through helpers that take the next item in order, so a test has to consume what it caused before
// it can check what comes later.
class ReceiveTest : public EngineTest {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    // SetUp can throw half way, and gtest still runs TearDown, so each part is stopped only if it
    // was made.
    if (engine) {
      EXPECT_TRUE(run(engine->stop()));
    }
    if (raw) run(raw->close());
  }

  void start() {
    testing::EngineOptions options;
    // The probe is shared with the engine, so faults set later in a test reach the running engine.
    options.store = probe;
    engine.emplace(rt, TestDevice::make(1), std::move(options));
    raw.emplace(TestDevice::make(2));
    // The engine must know the peer and be accepting before the handshake below can give a
    // session.
    engine->know(raw->device(), raw->addr());
    engine->accept_peers();
    control = connect();
    session = current_session();
  }

  // A new session from the raw peer (a restart of it), which displaces the old one.
  RawStream connect() {
    raw->instance += 1;
    // Each connection uses a higher instance and a fresh session id, so the engine sees a newer
    // run of the same device.
    auto r = run(raw->handshake(engine->addr(), raw->hello(++session_ids, 0)));
    if (!r || !std::holds_alternative<peer::Hello>(r->answer)) throw std::runtime_error("no session");
    return std::move(r->stream);
  }

  // The engine's session with the raw peer once its registration is done.
  std::shared_ptr<Session> current_session(std::shared_ptr<Session> not_this = nullptr) {
    // The handshake can finish before the engine has registered the session, so this polls. After
    // a reconnect the old session may still be listed, hence not_this. The lambda is a named local
    // because a coroutine reads its captures from the closure, which has to live until run
    // returns. There is no time limit.
    auto wait = [&]() -> awaitable<std::shared_ptr<Session>> {
      for (;;) {
        auto s = engine->session_with(peer());
        if (s && s != not_this) co_return s;
        co_await async::sleep_for(std::chrono::milliseconds(5));
      }
    };
    return run(wait());
  }

  DeviceKey peer() const { return raw->device().device_key(); }
  Inner& inner() { return *engine->inner(); }

  std::shared_ptr<IncomingTransfer> offer(const peer::Offer& o, bool waits,
                                          DeferReason reason = DeferReason::Other) {
    auto [t, rx] = IncomingTransfer::make(o.transfer_id, peer());
    // Entered in the incoming map before the task starts, because wait_gone takes the absence from
    // that map as the end of the task.
    inner().add_incoming(t);
    store::IncomingRecord record;
    record.offer = o;
    record.peer = peer();
    record.save_dir = dir.path();
    // The task gets the session current at this moment; a test that reconnects updates the member
    // itself.
    receive::start_offer(engine->inner(), t, std::move(rx), std::move(record), session, waits, reason);
    return t;
  }

  // The next state the engine reports for the transfer.
  TransferState next_state(const TransferId& id) {
    // Events of other kinds or other transfers are dropped on the way and cannot be read
    // afterwards. Expect states in the order they are reported, including the ones caused by
    // earlier steps.
    auto wait = [&]() -> awaitable<TransferState> {
      for (;;) {
        auto e = co_await testing::next_event(engine->events());
        if (!e) throw std::runtime_error("events closed");
        if (auto* s = std::get_if<TransferEvent::State>(&e->value); s && s->id == id) co_return s->state;
      }
    };
    return run(wait());
  }

  peer::ControlMessage next_message(RawStream& s) {
    auto m = run(s.next_message());
    if (!m) throw std::runtime_error("control stream ended");
    return *m;
  }
  peer::ControlMessage next_message() { return next_message(control); }

  // Waits until the task has ended and left the incoming map.
  void wait_gone(const TransferId& id) {
    auto wait = [&]() -> awaitable<void> {
      while (inner().incoming(id)) co_await async::sleep_for(std::chrono::milliseconds(5));
    };
    run(wait());
  }

  // Waits until the ended task has removed the stored transfer (its last step).
  void wait_forgotten(const TransferId& id) {
    auto wait = [&]() -> awaitable<void> {
      while (stored(id)) co_await async::sleep_for(std::chrono::milliseconds(5));
    };
    run(wait());
  }

  std::optional<store::StoredTransfer> stored(const TransferId& id) {
    // Reads the store beneath the probe, so faults set for the engine do not disturb what the test
    // sees.
    auto all = probe->inner().load();
    if (!all) throw std::runtime_error(all.error().text());
    for (auto& t : *all) {
      if (t.id() == id) return std::move(t);
    }
    return std::nullopt;
  }
  // The reference points into the member that holds the last loaded copy. The next call replaces
  // that copy, so do not keep an earlier result across it.
  const store::StoredTransfer::Incoming& stored_incoming(const TransferId& id) {
    kept = stored(id);
    if (!kept) throw std::runtime_error("not stored");
    return std::get<store::StoredTransfer::Incoming>(kept->value);
  }

  // Declared first and so destroyed last: the folder outlives the engine that writes into it.
  testing::TempDir dir;
  std::shared_ptr<testing::ProbeStore> probe = std::make_shared<testing::ProbeStore>();
  std::optional<TestEngine> engine;
  std::optional<RawPeer> raw;
  RawStream control;
  std::shared_ptr<Session> session;
  std::uint64_t session_ids = 0;
  std::optional<store::StoredTransfer> kept;
};

// Follows one offer through its whole undecided time: told, told again on each occasion, then
// accepted on a session other than the one it came in on.
TEST_F(ReceiveTest, AnUndecidedOfferIsDeferredUntilTheUserAccepts) {
  const auto id = tid(1);
  auto t = offer(offer_of(id, {entry("a.txt", 5)}), true, DeferReason::LowStorage);
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Defer{id, DeferReason::LowStorage}));
  EXPECT_EQ(next_state(id), TransferState::paused_deferred(DeferReason::LowStorage));
  // Stored undecided, with its reason and no names yet.
  EXPECT_EQ(stored_incoming(id).record.deferred, DeferReason::LowStorage);
  EXPECT_TRUE(stored_incoming(id).record.names.empty());

  // A re-offer and a new session are each told again.
  t->send(InMsg{InMsg::Reoffer{}});
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Defer{id, DeferReason::LowStorage}));
  // The old control stream belongs to the displaced session, so from here on messages are read
  // from the new one.
  auto second = connect();
  session = current_session(session);
  EXPECT_EQ(next_message(second), peer::ControlMessage(peer::Defer{id, DeferReason::LowStorage}));

  t->send(InMsg{InMsg::Accept{}});
  EXPECT_EQ(next_message(second), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next_state(id), TransferState::receiving());
  const auto& in = stored_incoming(id);
  EXPECT_EQ(in.record.names, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(in.record.deferred);
  // Stored with nothing received yet (the pull may have reserved leaves meanwhile).
  ASSERT_TRUE(in.state);
  ASSERT_EQ(in.state->files.size(), 1u);
  EXPECT_TRUE(in.state->files[0].verified.empty());
  EXPECT_FALSE(in.state->files[0].saved);
  // The part file already has its full 5 bytes although no leaf is verified: size on disk says
  // nothing about progress.
  EXPECT_EQ(std::filesystem::file_size(dir / "a.txt.kivopart"), 5u);
}

// Seven files go through every way a name can be taken: twice in one offer, differing only in
// case, held by another part file, held by a finished file, and holding a path.
TEST_F(ReceiveTest, AnOfferAcceptedAtOnceReservesNamesAndSendsAcceptOnly) {
  // Only the part name is taken here, and only the final name for "c.txt" below; either is enough
  // to move a file on to " (1)".
  testing::write_file(dir / "b.txt.kivopart", "another transfer's");
  testing::write_file(dir / "c.txt", "already here");
  const auto id = tid(2);
  // The stored record and the folder as the reservation stores the fresh state. They are
  // looked at there because the pull that follows the accept soon fails the transfer (the
  // empty file does not hash to its zero root) and removes the part files.
  struct Reserved {
    // The hook is called from the engine's side, so the flag is atomic. The other two fields are
    // plain and are read only after the accept has arrived.
    std::atomic<bool> seen{false};
    std::optional<store::StoredTransfer> stored;
    std::map<std::string, std::uintmax_t> folder;
  };
  // Shared because the probe keeps the hook after the test body has returned, while the engine is
  // still running until TearDown.
  auto reserved = std::make_shared<Reserved>();
  probe->on_incoming_state = [this, reserved, id](const TransferId& t, const store::IncomingState&) {
    // The exchange lets only the first write for this transfer through, so later progress writes
    // by the pull cannot overwrite the snapshot.
    if (t != id || reserved->seen.exchange(true)) return;
    reserved->stored = stored(id);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      reserved->folder[e.path().filename().string()] = e.file_size();
  };
  offer(offer_of(id, {entry("a.txt", 3), entry("a.txt", 0), entry("Photo.JPG", 1), entry("photo.jpg", 2),
                      entry("b.txt", 4), entry("c.txt", 5), entry("../x/y", 6)}),
        false);
  // No defer comes first.
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next_state(id), TransferState::receiving());
  ASSERT_TRUE(reserved->seen.load());
  ASSERT_TRUE(reserved->stored);
  const auto& record = std::get<store::StoredTransfer::Incoming>(reserved->stored->value).record;
  ASSERT_FALSE(record.names.empty());
  // The last entry is copied from the result, so the exact form of the cleaned name is left open;
  // the check below only demands that it has no slash.
  const std::vector<std::string> names{"a.txt",     "a (1).txt", "Photo.JPG", "photo (1).jpg",
                                       "b (1).txt", "c (1).txt", record.names.back()};
  EXPECT_EQ(record.names, names);
  EXPECT_EQ(names.back().find('/'), std::string::npos);
  // In the order of the offer, so index i has to mean the same file in names and sizes. The empty
  // file gets a part file as well.
  const std::uint64_t sizes[] = {3, 0, 1, 2, 4, 5, 6};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto part = files::part_path(dir.path(), names[i]).filename().string();
    ASSERT_TRUE(reserved->folder.contains(part)) << part;
    EXPECT_EQ(reserved->folder.at(part), sizes[i]) << part;
  }
  // What was there before is untouched.
  EXPECT_EQ(testing::read_file(dir / "b.txt.kivopart").size(), 18u);
}

TEST_F(ReceiveTest, PausingBeforeAcceptStartsTheTransferPausedWithoutTellingTheSender) {
  const auto id = tid(3);
  auto t = offer(offer_of(id, {entry("a.txt", 1)}), true);
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Defer{id, DeferReason::Other}));
  t->send(InMsg{InMsg::Pause{}});
  t->send(InMsg{InMsg::Accept{}});
  // The first state is left over from the offer; the second is the result of pause and accept
  // together. The transfer counts as accepted but does not show as receiving.
  EXPECT_EQ(next_state(id), TransferState::paused_deferred(DeferReason::Other));
  EXPECT_EQ(next_state(id), TransferState::paused_user());
  // The pause is part of the stored state, so it survives a restart.
  EXPECT_TRUE(stored_incoming(id).state->paused);

  // The accept waits for the resume: nothing was sent for the pause.
  t->send(InMsg{InMsg::Resume{}});
  // Messages come in order, so an accept as the very next one proves that neither the pause nor
  // the held accept sent anything.
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next_state(id), TransferState::receiving());
  // Once accepted, each effective pause tells the sender once.
  t->send(InMsg{InMsg::Pause{}});
  t->send(InMsg{InMsg::Pause{}});
  // Queued behind the two pauses to make the silence of the second one visible: exactly one paused
  // error may come before the cancel.
  t->send(InMsg{InMsg::Cancel{}});
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::PeerError{id, ErrorCode::Paused, "paused by the receiver"}));
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Cancel{id, peer::CancelReason::User, std::nullopt}));
}

// Storing the undecided record fails: declined for now, forgotten. Accepting fails: the
// transfer stays, shown paused, and is accepted once the store takes the write; a failed
// attempt leaves no part file behind.
TEST_F(ReceiveTest, AStoreFailureDeclinesForNowOrWaitsToAcceptAndLeavesNothingBehind) {
  // With ask the offer waits for the user, so the first write is the undecided record. Without it
  // the task accepts at once and fails at the names or at the fresh state. The full flag decides
  // between StorageFull and Internal as the code sent.
  struct Case {
    const char* name;
    bool ask;
    const char* op;
    bool full;
  };
  const Case cases[] = {
      {"storing the undecided record", true, "save_incoming", false},
      {"storing the names", false, "save_incoming", true},
      {"storing the fresh state", false, "save_incoming_state", false},
  };
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each row, since the rows share one engine and one store.
    const auto id = tid(++n);
    // The operation keeps failing until it is healed, which is what holds the accepting rows in
    // their retry loop.
    probe->fail(c.op, store::StoreError{"disk says no", c.full});
    auto t = offer(offer_of(id, {entry("a.txt", 1), entry("b.txt", 2)}), c.ask);
    const auto code = c.full ? ErrorCode::StorageFull : ErrorCode::Internal;
    EXPECT_EQ(next_message(), peer::ControlMessage(peer::PeerError{id, code, "could not accept now"}));
    EXPECT_EQ(next_state(id), TransferState::paused_peer(code));
    if (c.ask) {
      wait_gone(id);
      probe->heal(c.op);
      wait_forgotten(id);
      // The offer was put off, not cancelled, so nothing may be kept that would answer for it
      // later.
      EXPECT_FALSE(inner().tombstone(id));
    } else {
      // Two further calls after this count show that the task tries again by itself, with no
      // message from the test.
      const int tried = probe->calls(c.op);
      auto tries = [&]() -> awaitable<void> {
        while (probe->calls(c.op) < tried + 2) co_await async::sleep_for(std::chrono::milliseconds(5));
      };
      run(tries());
      EXPECT_TRUE(inner().incoming(id));
      probe->heal(c.op);
      EXPECT_EQ(next_message(), peer::ControlMessage(peer::Accept{id}));
      t->send(InMsg{InMsg::Cancel{}});
      const peer::ControlMessage cancel{peer::Cancel{id, peer::CancelReason::User, std::nullopt}};
      // The pull started by the accept may send messages of its own first, so everything before
      // the cancel is skipped.
      while (next_message() != cancel) {
      }
      wait_gone(id);
    }
    // Covers the failed attempts as well as the cancel. The next row offers the same names and
    // needs them free.
    EXPECT_TRUE(testing::list_dir(dir.path()).empty());
  }
}

TEST_F(ReceiveTest, AUserCancelTellsTheSenderKeepsATombstoneAndRemovesPartFiles) {
  const auto id = tid(4);
  auto t = offer(offer_of(id, {entry("a.txt", 7)}), false);
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Accept{id}));
  // The accept has been read by now, so the part file must exist: it is made before the sender is
  // told.
  ASSERT_TRUE(std::filesystem::exists(dir / "a.txt.kivopart"));
  t->send(InMsg{InMsg::Cancel{}});
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Cancel{id, peer::CancelReason::User, std::nullopt}));
  EXPECT_EQ(next_state(id), TransferState::receiving());
  // The argument tells who cancelled: false for this side, true when the peer did.
  EXPECT_EQ(next_state(id), TransferState::cancelled(false));
  wait_gone(id);
  const auto tomb = inner().tombstone(id);
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->peer, peer());
  EXPECT_EQ(tomb->cancel, (store::CancelRecord{peer::CancelReason::User, std::nullopt}));
  // The cancel is kept in the store, so a restart still tells the sender.
  EXPECT_EQ(stored_incoming(id).state->cancel, tomb->cancel);
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());
}

TEST_F(ReceiveTest, AUserCancelWithoutASessionIsLeftToTheTombstone) {
  const auto id = tid(5);
  auto t = offer(offer_of(id, {entry("a.txt", 7)}), true);
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Defer{id, DeferReason::Other}));
  // The session goes away before the user cancels.
  session->close_normal("gone");
  auto gone = [&]() -> awaitable<void> {
    while (engine->session_with(peer())) co_await async::sleep_for(std::chrono::milliseconds(5));
  };
  run(gone());
  t->send(InMsg{InMsg::Cancel{}});
  EXPECT_EQ(next_state(id), TransferState::paused_deferred(DeferReason::Other));
  EXPECT_EQ(next_state(id), TransferState::cancelled(false));
  wait_gone(id);
  // Nobody could be told, so the tombstone is what carries the cancel to the next session.
  EXPECT_TRUE(inner().tombstone(id));
  // The next session is sent the cancel by the registry, first of all.
  auto second = connect();
  EXPECT_EQ(next_message(second), peer::ControlMessage(peer::Cancel{id, peer::CancelReason::User, std::nullopt}));
}

TEST_F(ReceiveTest, APeerCancelIsAcknowledgedAndEndsTheTransfer) {
  // How a peer's cancel is shown depends on its reason: User gives cancelled by the peer, Failed
  // gives failed with the code sent along, and Other without a code gives failed with Cancelled.
  struct Case {
    peer::CancelReason reason;
    std::optional<ErrorCode> code;
    TransferState end;
  };
  const Case cases[] = {
      {peer::CancelReason::User, std::nullopt, TransferState::cancelled(true)},
      {peer::CancelReason::Failed, ErrorCode::TooLarge, TransferState::failed(ErrorCode::TooLarge)},
      {peer::CancelReason::Other, std::nullopt, TransferState::failed(ErrorCode::Cancelled)},
  };
  std::uint8_t n = 20;
  for (const auto& c : cases) {
    const auto id = tid(++n);
    auto t = offer(offer_of(id, {entry("a.txt", 7)}), false);
    EXPECT_EQ(next_message(), peer::ControlMessage(peer::Accept{id}));
    t->send(InMsg{command::PeerCancel{c.reason, c.code}});
    EXPECT_EQ(next_message(), peer::ControlMessage(peer::CancelAck{id}));
    EXPECT_EQ(next_state(id), TransferState::receiving());
    EXPECT_EQ(next_state(id), c.end);
    wait_gone(id);
    // The sender made this cancel itself and has its acknowledgement, so there is nothing to
    // repeat to it later.
    EXPECT_FALSE(inner().tombstone(id));
    // Removing the stored transfer is the task's last step, so after it the folder can be checked
    // without racing the cleanup.
    wait_forgotten(id);
    EXPECT_TRUE(testing::list_dir(dir.path()).empty());
  }
}

TEST_F(ReceiveTest, OnlyAFailingPeerErrorEndsTheTransfer) {
  std::uint8_t n = 30;
  for (const auto code : {ErrorCode::Busy, ErrorCode::Paused, ErrorCode::StorageFull, ErrorCode::SourceUnavailable,
                          ErrorCode::Internal, ErrorCode::Unknown, ErrorCode::Unsupported, ErrorCode::TooLarge}) {
    SCOPED_TRACE(static_cast<int>(code));
    const auto id = tid(++n);
    auto t = offer(offer_of(id, {entry("a.txt", 1)}), true);
    EXPECT_EQ(next_message(), peer::ControlMessage(peer::Defer{id, DeferReason::Other}));
    EXPECT_EQ(next_state(id), TransferState::paused_deferred(DeferReason::Other));
    t->send(InMsg{command::PeerError{code}});
    // Queued straight behind the error to make both outcomes end. A failing code ends the task
    // before the cancel is taken; any other code leaves the transfer alive, and the cancel ends
    // it.
    t->send(InMsg{InMsg::Cancel{}});
    // No cancel goes back for a peer's failure.
    const bool failing = receive::is_failing(code);
    EXPECT_EQ(next_state(id), failing ? TransferState::failed(code) : TransferState::cancelled(false));
    if (!failing) {
      EXPECT_EQ(next_message(), peer::ControlMessage(peer::Cancel{id, peer::CancelReason::User, std::nullopt}));
    }
    wait_gone(id);
    // Only the user's cancel leaves a tombstone; a failure reported by the peer needs no answer.
    EXPECT_EQ(inner().tombstone(id).has_value(), !failing);
  }
}

TEST_F(ReceiveTest, PeerUnreachableEndsOnlyATransferWithoutASession) {
  const auto id = tid(6);
  auto t = offer(offer_of(id, {entry("a.txt", 1)}), false);
  EXPECT_EQ(next_message(), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next_state(id), TransferState::receiving());
  // With its session open the transfer goes on: the pause after it is taken.
  t->send(InMsg{command::PeerUnreachable{ErrorCode::NotContact}});
  // A message that does nothing cannot be seen directly, so a pause follows it. Reaching
  // paused_user shows that the task was still running after the unreachable report.
  t->send(InMsg{InMsg::Pause{}});
  EXPECT_EQ(next_state(id), TransferState::paused_user());
  session->close_normal("gone");
  auto closed = [&]() -> awaitable<void> {
    while (engine->session_with(peer())) co_await async::sleep_for(std::chrono::milliseconds(5));
  };
  run(closed());
  // With the session gone a resume cannot lead back to receiving, so the state becomes offline.
  // The same report that was ignored before now ends the transfer.
  t->send(InMsg{InMsg::Resume{}});
  EXPECT_EQ(next_state(id), TransferState::paused_offline());
  t->send(InMsg{command::PeerUnreachable{ErrorCode::NotContact}});
  EXPECT_EQ(next_state(id), TransferState::failed(ErrorCode::NotContact));
}

// ---- the task on its own ----

class ReceiveTaskTest : public ReceiveTest {
 protected:
  struct Made {
    std::shared_ptr<IncomingTransfer> transfer;
    std::unique_ptr<Task> task;
  };
  // The task is neither started nor entered in the incoming map, so nothing reaches it except what
  // the test sends or calls. It is bound to the session by hand, because its messages to the
  // sender go out there.
  Made make(const TransferId& id) {
    auto [t, rx] = IncomingTransfer::make(id, peer());
    store::IncomingRecord record;
    record.offer = offer_of(id, {entry("a.txt", 1)});
    record.peer = peer();
    record.save_dir = dir.path();
    auto task = std::make_unique<Task>(engine->inner(), t, std::move(rx), std::move(record));
    task->bind(session);
    return {t, std::move(task)};
  }
  // False for no end and for an end that is only put off, so a match means the task finished for
  // good in exactly this state.
  static bool ends_in(const std::optional<TaskEnd>& e, const TransferState& s) {
    if (!e) return false;
    if (const auto* f = std::get_if<TaskEnd::Final>(&e->value)) return f->state == s;
    return false;
  }
};

TEST_F(ReceiveTaskTest, DeclineTellsAPausingCodeAsAnErrorAndAFailingOneAsADecline) {
  struct Case {
    TransferError error;
    peer::ControlMessage sent;
    bool later;
  };
  const auto id = tid(7);
  const Case cases[] = {
      {TransferError::from_store(store::StoreError{"x", false}),
       peer::PeerError{id, ErrorCode::Internal, "could not accept now"}, true},
      {TransferError::from_store(store::StoreError{"x", true}),
       peer::PeerError{id, ErrorCode::StorageFull, "could not accept now"}, true},
      {TransferError::peer(ErrorCode::Busy), peer::PeerError{id, ErrorCode::Busy, "could not accept now"}, true},
      {TransferError::hold_gone(), peer::PeerError{id, ErrorCode::Internal, "could not accept now"}, true},
      {TransferError::peer(ErrorCode::Unsupported), peer::Decline{id, ErrorCode::Unsupported}, false},
      {TransferError::protocol("bad"), peer::Decline{id, ErrorCode::BadMessage}, false},
  };
  // One task serves all rows: decline only sends its message and returns the end, and acting on
  // that end is left to the caller.
  auto made = make(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    const auto end = made.task->decline(c.error);
    EXPECT_EQ(next_message(), c.sent);
    // Errors without a code of their own are reported as Internal.
    const auto code = c.error.code().value_or(ErrorCode::Internal);
    // Errors that may pass give a Later end with a paused state, so the transfer can be taken up
    // again. The others give a Final one without a cancel, as the decline has already told the
    // sender.
    if (c.later) {
      ASSERT_TRUE(std::holds_alternative<TaskEnd::Later>(end.value));
      EXPECT_EQ(std::get<TaskEnd::Later>(end.value).state, TransferState::paused_peer(code));
    } else {
      ASSERT_TRUE(std::holds_alternative<TaskEnd::Final>(end.value));
      EXPECT_EQ(std::get<TaskEnd::Final>(end.value).state, TransferState::failed(code));
      EXPECT_FALSE(std::get<TaskEnd::Final>(end.value).cancel);
    }
  }
}

// The interrupted check is asked with the session a pull runs on. The test changes one of its
// inputs at a time: the pending code, the bound session and the pause.
TEST_F(ReceiveTaskTest, APullIsInterruptedByAPauseAnotherSessionOrAPeerCode) {
  auto made = make(tid(9));
  auto& task = *made.task;
  using K = receive::Interruption::Kind;
  // The default value means that nothing stands in the way of the pull.
  EXPECT_EQ(task.interrupted(*session), receive::Interruption{});
  // A pending code is handed out once.
  EXPECT_EQ(run(task.on_msg(InMsg{command::PeerError{ErrorCode::Busy}})).kind, receive::Step::Kind::Changed);
  EXPECT_EQ(task.interrupted(*session), (receive::Interruption{K::PeerCode, ErrorCode::Busy}));
  // The call above took the code away, so the same error cannot stop the next pull as well.
  EXPECT_EQ(task.interrupted(*session), receive::Interruption{});
  // A session that is not the bound one.
  auto second = connect();
  auto other = current_session(session);
  // The task is still bound to the first session, so a pull on any other one has to stop. Once
  // SessionUp binds the new session, the same question gets the opposite answer.
  EXPECT_EQ(task.interrupted(*other).kind, K::Interrupted);
  run(task.on_msg(InMsg{InMsg::SessionUp{other}}));
  EXPECT_EQ(task.interrupted(*other).kind, K::None);
  // The user's pause, which also tells the sender.
  run(task.set_paused(true));
  EXPECT_EQ(task.interrupted(*other).kind, K::Interrupted);
  // Read from the second stream because the pause is sent on the session bound at that time.
  EXPECT_EQ(next_message(second),
            peer::ControlMessage(peer::PeerError{tid(9), ErrorCode::Paused, "paused by the receiver"}));
}

TEST_F(ReceiveTaskTest, AStopRequestIsAnsweredAndTheTaskGoesOn) {
  auto made = make(tid(10));
  // Room for one answer lets the task reply before anyone is reading, and the test can collect it
  // afterwards without waiting.
  auto [reply, answer] = async::bounded_channel<std::monostate>(1);
  EXPECT_EQ(run(made.task->on_msg(InMsg{InMsg::Request{reply}})).kind, receive::Step::Kind::Unchanged);
  EXPECT_TRUE(answer.try_recv());
}

TEST_F(ReceiveTaskTest, ARestoredAcceptedTransferShowsItsPauseAndItsSavedFilesAgain) {
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    const auto id = tid(paused ? 11 : 12);
    auto [t, rx] = IncomingTransfer::make(id, peer());
    store::IncomingRecord record;
    record.offer = offer_of(id, {entry("a.txt", 1), entry("b.txt", 1)});
    record.peer = peer();
    record.save_dir = dir.path();
    record.names = {"a.txt", "b.txt"};
    auto state = store::IncomingState::make(2);
    state.paused = paused;
    // Differs from the reserved name "b.txt", so the event below shows whether the path is built
    // from the name the file was really saved under.
    state.files[1].saved = "b (1).txt";
    // The part file of the unsaved file is there: recovery finds nothing to repair.
    ASSERT_TRUE(files::create_part(dir.path(), "a.txt", 1) || std::filesystem::exists(dir / "a.txt.kivopart"));
    Task task(engine->inner(), t, std::move(rx), std::move(record));
    // Already queued when the task starts, so run restores, shows its states, meets the cancel and
    // returns. Without it the call would wait for a session.
    t->send(InMsg{InMsg::Cancel{}});
    run(task.run(receive::Begin{receive::Begin::Restored{state}}));

    std::vector<TransferEvent> events;
    // The task has finished, so its events are all queued and can be drained without waiting.
    while (auto e = testing::try_next_event(engine->events())) {
      const bool shown = std::holds_alternative<TransferEvent::State>(e->value) ||
                         std::holds_alternative<TransferEvent::FileDone>(e->value);
      if (shown) events.push_back(std::move(*e));
    }
    // The task is never bound to a session here, so without a pause it shows offline, not
    // receiving. Saved files follow the first state, with their index in the offer.
    const std::vector<TransferEvent> expected{
        {TransferEvent::State{id, paused ? TransferState::paused_user() : TransferState::paused_offline()}},
        {TransferEvent::FileDone{id, 1, (dir / "b (1).txt").string()}},
        {TransferEvent::State{id, TransferState::cancelled(false)}},
    };
    EXPECT_EQ(events, expected);
  }
}

// A cancel is attached when this side found the failure and the sender still has to hear of it. A
// code that came from the peer, or an expired hold, gives a failed state without one.
TEST(ReceiveErrors, FailedCarriesACancelExactlyForLocalErrors) {
  struct Case {
    TransferError error;
    ErrorCode code;
    bool cancel;
  };
  const Case cases[] = {
      {TransferError::verification_failed(), ErrorCode::VerificationFailed, true},
      {TransferError::storage(IoError::make(IoKind::StorageFull, "full")), ErrorCode::StorageFull, true},
      {TransferError::protocol("x"), ErrorCode::BadMessage, true},
      {TransferError::peer(ErrorCode::TooLarge), ErrorCode::TooLarge, false},
      {TransferError::hold_expired(), ErrorCode::Internal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    const auto end = receive::failed(c.error);
    const auto& f = std::get<TaskEnd::Final>(end.value);
    EXPECT_EQ(f.state, TransferState::failed(c.code));
    if (c.cancel) {
      EXPECT_EQ(f.cancel, (store::CancelRecord{peer::CancelReason::Failed, c.code}));
    } else {
      EXPECT_FALSE(f.cancel);
    }
  }
  const auto j = receive::join_error(IoError::make(IoKind::Other, "job lost"));
  // A background job that was lost is treated as a storage failure and keeps its own text.
  EXPECT_EQ(j.kind, TransferError::Kind::Storage);
  EXPECT_EQ(j.io_error.text(), "job lost");
}

TEST_F(ReceiveTaskTest, TheRetryWaitEndsEarlyOnlyForAChangeThatIsNoPeerCode) {
  auto made = make(tid(8));
  auto& task = *made.task;
  auto& t = *made.transfer;
  // Far longer than any test run, so a wait that returns must have been ended by a message and not
  // by its timer.
  const auto long_wait = std::chrono::hours(1);

  // A new session ends the wait at once.
  t.send(InMsg{InMsg::SessionUp{session}});  // the bound one: unchanged
  auto second = connect();
  session = current_session(session);  // the registry posts nothing here: the task is in no map
  t.send(InMsg{InMsg::SessionUp{session}});
  // No value means that the task goes on and may try again; a value would be the end of the
  // transfer.
  EXPECT_FALSE(run(task.wait_retry(long_wait)));

  // A pausing code does not: the cancel behind it is what ends the wait.
  t.send(InMsg{command::PeerError{ErrorCode::Busy}});
  t.send(InMsg{command::PeerAway{}});
  // All three are queued before the wait begins. Had the Busy code ended it, the result would be
  // empty and not the cancelled end.
  t.send(InMsg{InMsg::Cancel{}});
  EXPECT_TRUE(ends_in(run(task.wait_retry(long_wait)), TransferState::cancelled(false)));
  // The wait used up the Busy code, so it cannot interrupt a later pull.
  EXPECT_FALSE(task.pending_peer_code());

  // Commands that change nothing leave the deadline where it was: a stream of them that
  // never stops still lets the timer fire.
  bool waiting = true;
  auto feed = [&]() -> awaitable<void> {
    while (waiting) {
      // Comes every 10 ms against a wait of 100 ms. If such a command restarted the timer, the
      // deadline would move on each time and never be reached.
      t.send(InMsg{command::PeerAway{}});
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto wait = [&]() -> awaitable<std::optional<TaskEnd>> {
    auto r = co_await task.wait_retry(std::chrono::milliseconds(100));
    // Stops the feeding loop, which reads the same local flag, so no more commands are sent once
    // the wait is over.
    waiting = false;
    co_return r;
  };
  auto both = [&]() -> awaitable<std::optional<TaskEnd>> {
    auto f = feed();
    auto w = wait();
    auto r = co_await async::first_of(std::move(w), std::move(f));
    // The wait was passed first, so its result is at index 0; the feed has none.
    co_return std::get<0>(std::move(r));
  };
  EXPECT_FALSE(run(both()));
}

}  // namespace receive_task_test
}  // namespace kivo::engine
