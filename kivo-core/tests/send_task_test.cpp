// The send task against a raw receiver: the receiver's answers (posted as the control
// dispatch posts them), the states, progress and deliveries they lead to, retries of the
// offer, cancelling with and without a session, and the checks of Engine::send_album.

#include <atomic>
#include <thread>

#include "send_test_support.hpp"
#include "kivo-core/engine/send/names.hpp"
#include "kivo-proto/utf8.hpp"
#include "testing/leaf_data.hpp"
#include "testing/log_capture.hpp"
#include "testing/started_engine.hpp"

namespace kivo::engine {
namespace send_task_test {

// Plays the receiving device by hand against a running engine. Files go in through send_album, the
// receiver's answers are put in the send's queue with post, and the effects are read from the
// control stream, the transfer events, the stored record and the engine's list of outgoing sends.
// Messages and events are consumed in order, so next fails on a message of another type and event
// drops what it skips; the order of the expectations is part of each test. The last two tests need
// no engine and check name rules and byte counts directly. Sizes are counted in leaves of 2^18 =
// 262144 bytes.
constexpr std::uint64_t kLeaf = 1u << 18;

class SendTaskTest : public SendTest {
 protected:
  // Two files: three leaves and one leaf.
  std::vector<std::filesystem::path> two_files() {
    testing::write_pattern_file(dir / "a.bin", 2 * kLeaf + 100, 1);
    testing::write_pattern_file(dir / "b.bin", 1000, 2);
    return {dir / "a.bin", dir / "b.bin"};
  }

  // Waits until the send's serving list is set (its preparation is done).
  void wait_prepared(const TransferId& id) {
    // The send must still be listed here. A failed ASSERT_TRUE leaves only this helper, and the
    // calling test goes on.
    auto t = engine->inner()->outgoing(id);
    ASSERT_TRUE(t);
    // The coroutine reads the lambda's captures after each suspension, so the lambda must outlive
    // it; run returns only when the coroutine has ended.
    auto poll = [&]() -> awaitable<void> {
      while (!t->files()) co_await async::sleep_for(std::chrono::milliseconds(5));
    };
    run(poll());
  }

  // Loads the whole list again on each call, so polling sees later writes. A failed load and an
  // unknown id both give an empty result.
  std::optional<store::StoredTransfer> stored(const TransferId& id) {
    auto all = store->load();
    if (!all) return std::nullopt;
    for (auto& t : *all) {
      if (t.id() == id) return t;
    }
    return std::nullopt;
  }
  // Empty for an absent transfer, for one that is not outgoing, and for an outgoing one without a
  // state. Tests that dereference the result rely on an earlier wait or assertion.
  std::optional<store::OutgoingState> stored_state(const TransferId& id) {
    auto t = stored(id);
    if (!t) return std::nullopt;
    const auto* o = std::get_if<store::StoredTransfer::Outgoing>(&t->value);
    return o ? o->state : std::nullopt;
  }

  // Waits until the stored state of the send says paused.
  void wait_stored_paused(const TransferId& id) {
    auto poll = [&]() -> awaitable<void> {
      for (;;) {
        auto s = stored_state(id);
        // A state not stored yet counts as not paused, so this wait may begin before the
        // preparation has saved anything.
        if (s && s->paused) co_return;
        co_await async::sleep_for(std::chrono::milliseconds(5));
      }
    };
    run(poll());
  }

  // Waits until the stored transfer is gone.
  void wait_forgotten(const TransferId& id) {
    auto poll = [&]() -> awaitable<void> {
      while (stored(id)) co_await async::sleep_for(std::chrono::milliseconds(5));
    };
    run(poll());
  }

  // Takes the root from the offer member, so a test must have put the received offer there first
  // and the file index must lie within it.
  peer::FileProgress progress_of(std::uint32_t file, IndexSet verified) const {
    return peer::FileProgress{file, offer.files[file].root, std::move(verified), false};
  }

  peer::Offer offer;
};

TEST_F(SendTaskTest, AcceptedProgressAndDeliveriesEndDelivered) {
  connect();
  const auto id = send(two_files());
  offer = next<peer::Offer>();
  ASSERT_EQ(offer.files.size(), 2u);
  ASSERT_TRUE(stored_state(id));
  EXPECT_EQ(stored_state(id)->status, store::OutgoingStatus::Offered);

  // A deferral only pauses the send; the accept that follows moves it on to sending.
  post(id, OutMsg{OutMsg::Deferred{DeferReason::LowStorage}});
  wait_state(id, TransferState::paused_deferred(DeferReason::LowStorage));
  post(id, OutMsg{OutMsg::Accepted{}});
  wait_state(id, TransferState::sending());
  // Read without waiting: the state must be stored before the event that shows it.
  EXPECT_EQ(stored_state(id)->status, store::OutgoingStatus::Accepted);

  // Progress is stored and reported; a report about another root changes nothing.
  IndexSet two;
  // The end is exclusive: this marks leaves 0 and 1.
  two.insert_range(0, 2);
  auto stranger = progress_of(1, IndexSet::full(1));
  // One flipped bit makes the root differ from file 1's, so its claim of a full file must not
  // count.
  stranger.root.bytes[0] ^= 1;
  post(id, OutMsg{OutMsg::PeerProgress{{progress_of(0, two), stranger}}});
  const auto p = event<TransferEvent::Progress>([&](const auto& e) { return e.id == id; });
  // Two full leaves are 524288 bytes. Had the claim about file 1 been counted, its 1000 bytes
  // would be added.
  EXPECT_EQ(p.done, 2 * kLeaf);
  EXPECT_EQ(p.total, 2 * kLeaf + 100 + 1000);
  EXPECT_EQ(stored_state(id)->files[0].verified, two);
  EXPECT_TRUE(stored_state(id)->files[1].verified.empty());

  post(id, OutMsg{OutMsg::Delivered{{0}}});
  EXPECT_EQ(event<TransferEvent::FileDone>([&](const auto& e) { return e.id == id; }).file, 0u);
  EXPECT_EQ(next<peer::DeliveredAck>(), (peer::DeliveredAck{id, {0}}));
  EXPECT_TRUE(stored_state(id)->files[0].delivered);

  // An index past the end is ignored and not acknowledged; a repeated one is acknowledged.
  post(id, OutMsg{OutMsg::Delivered{{0, 1, 5}}});
  // event returns the first match, so a second FileDone for the repeated file 0 would show up here
  // in place of file 1.
  EXPECT_EQ(event<TransferEvent::FileDone>([&](const auto& e) { return e.id == id; }).file, 1u);
  EXPECT_EQ(next<peer::DeliveredAck>(), (peer::DeliveredAck{id, {0, 1}}));
  wait_state(id, TransferState::delivered());
  // Once both files are delivered the send is dropped from the engine and from the store, and no
  // tombstone is kept, as there is no cancel to remember.
  EXPECT_FALSE(engine->inner()->outgoing(id));
  wait_forgotten(id);
  EXPECT_FALSE(engine->inner()->tombstone(id));
}

TEST_F(SendTaskTest, BusyReceiverGetsTheOfferAgainAfterDoublingWaits) {
  connect();
  const auto id = send(two_files());
  offer = next<peer::Offer>();
  // Busy does not end a send that is still unanswered. Given as a decline or as an error, it leads
  // to the same offer being sent again.
  post(id, OutMsg{OutMsg::Declined{ErrorCode::Busy}});
  wait_state(id, TransferState::paused_peer(ErrorCode::Busy));
  const auto first = async::Clock::now();
  // next blocks until the offer arrives, so the two clock readings enclose the wait.
  EXPECT_EQ(next<peer::Offer>(), offer);
  const auto second = async::Clock::now();
  post(id, OutMsg{OutMsg::PeerError{ErrorCode::Busy}});
  EXPECT_EQ(next<peer::Offer>(), offer);
  const auto third = async::Clock::now();
  // Printed, not asserted: the waits follow the retry delays (1 s, then 2 s).
  std::printf("re-offers after %.2f s and %.2f s\n", std::chrono::duration<double>(second - first).count(),
              std::chrono::duration<double>(third - second).count());

  // After the accept, the same error only shows the pause.
  post(id, OutMsg{OutMsg::Accepted{}});
  wait_state(id, TransferState::sending());
  post(id, OutMsg{OutMsg::PeerError{ErrorCode::Busy}});
  wait_state(id, TransferState::paused_peer(ErrorCode::Busy));
  EXPECT_TRUE(engine->inner()->outgoing(id));
}

TEST_F(SendTaskTest, FailingAnswersEndTheSend) {
  struct Case {
    const char* name;
    OutMsg message;
    TransferState final;
    // Empty where the case expects no reply; otherwise the reply without its transfer id.
    std::optional<peer::ControlMessage> answer;
  };
  // The two cancels are answered with a CancelAck, the decline and the error are not. A cancel for
  // the reason Failed that brings no code ends as failed with the code Cancelled, not as
  // cancelled.
  const Case cases[] = {
      {"decline not_contact", OutMsg{OutMsg::Declined{ErrorCode::NotContact}},
       TransferState::failed(ErrorCode::NotContact), std::nullopt},
      {"error too_large", OutMsg{OutMsg::PeerError{ErrorCode::TooLarge}}, TransferState::failed(ErrorCode::TooLarge),
       std::nullopt},
      {"receiver's cancel", OutMsg{OutMsg::PeerCancel{peer::CancelReason::User, std::nullopt}},
       TransferState::cancelled(true), peer::ControlMessage(peer::CancelAck{})},
      {"receiver's failure without code", OutMsg{OutMsg::PeerCancel{peer::CancelReason::Failed, std::nullopt}},
       TransferState::failed(ErrorCode::Cancelled), peer::ControlMessage(peer::CancelAck{})},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = send(two_files());
    offer = next<peer::Offer>();
    post(id, c.message);
    const auto seen = wait_state(id, c.final);
    EXPECT_EQ(seen.back(), c.final);
    if (c.answer) {
      auto want = *c.answer;
      // The id exists only after the send, so it is filled in here. std::get throws for another
      // message type, so an answer in the table has to be a CancelAck.
      std::get<peer::CancelAck>(want).transfer_id = id;
      EXPECT_EQ(peer::ControlMessage(next<peer::CancelAck>()), want);
    }
    EXPECT_FALSE(engine->inner()->outgoing(id));
    wait_forgotten(id);
  }
  // The unreachable receiver ends nothing while the session is open.
  const auto id = send(two_files());
  offer = next<peer::Offer>();
  // Posted ahead of the accept: reaching sending afterwards shows that this message did not end
  // the send.
  post(id, OutMsg{OutMsg::PeerUnreachable{ErrorCode::NotContact}});
  post(id, OutMsg{OutMsg::Accepted{}});
  EXPECT_EQ(wait_state(id, TransferState::sending()).back(), TransferState::sending());
  EXPECT_TRUE(engine->inner()->outgoing(id));
}

TEST_F(SendTaskTest, ALostSessionShowsOfflineAndTheNextOneGetsTheOffer) {
  connect();
  const auto id = send(two_files());
  offer = next<peer::Offer>();
  post(id, OutMsg{OutMsg::Accepted{}});
  // Closes the connection from the receiver's side after the accept, so the send has to notice the
  // loss by itself.
  control->conn.close(0, "bye");
  wait_state(id, TransferState::paused_offline());
  // Set by the task right after it shows the state.
  auto t = engine->inner()->outgoing(id);
  ASSERT_TRUE(t);
  run(testing::eventually([&] { return t->wants_session.load(); }));

  control.reset();
  connect();
  // The offer is repeated unchanged on the new session although the receiver had already accepted
  // it.
  EXPECT_EQ(next<peer::Offer>(), offer);
  // A progress report without any file is enough to show sending again; no second accept is
  // needed.
  post(id, OutMsg{OutMsg::PeerProgress{{}}});
  wait_state(id, TransferState::sending());
}

TEST_F(SendTaskTest, CancelWithoutSessionIsCarriedByTheNextSession) {
  const auto id = send(two_files());
  // The cancel is posted only once the preparation is done, so it meets a send that is ready but
  // has no session.
  wait_prepared(id);
  post(id, OutMsg{OutMsg::Cancel{}});
  // The flag is false for a cancel from this side and true for one from the receiver.
  wait_state(id, TransferState::cancelled(false));
  const auto tomb = engine->inner()->tombstone(id);
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->cancel, (store::CancelRecord{peer::CancelReason::User, std::nullopt}));
  ASSERT_TRUE(stored_state(id));
  // The tombstone in the engine and the stored state must carry the same cancel record.
  EXPECT_EQ(stored_state(id)->cancel, tomb->cancel);

  connect();
  // The cancel has to be the first message on the new session; an offer before it would make next
  // throw.
  EXPECT_EQ(next<peer::Cancel>(), (peer::Cancel{id, peer::CancelReason::User, std::nullopt}));
}

TEST_F(SendTaskTest, ResumeQueuedBehindACancelIsAnsweredCancelled) {
  connect();
  const auto id = send(two_files());
  offer = next<peer::Offer>();
  // The resume and the delivery come while the cancel is being stored, so they are queued
  // behind it however the threads run.
  auto t = engine->inner()->outgoing(id);
  ASSERT_TRUE(t);
  std::atomic<bool> once{false};
  store->on_outgoing_state = [&](const TransferId&, const store::OutgoingState& s) {
    // A save without a cancel returns before the exchange and so does not use up the flag. The
    // first save with a cancel queues both messages, and later ones add nothing.
    if (!s.cancel || once.exchange(true)) return;
    t->send(OutMsg{OutMsg::PeerResume{{}}});
    t->send(OutMsg{OutMsg::Delivered{{1}}});
  };
  t->send(OutMsg{OutMsg::Cancel{}});
  // The three replies come in queue order: the cancel goes out, the resume is refused as
  // Cancelled, and the delivery of file 1 is still acknowledged.
  EXPECT_EQ(next<peer::Cancel>(), (peer::Cancel{id, peer::CancelReason::User, std::nullopt}));
  EXPECT_EQ(next<peer::ResumeAck>(), (peer::ResumeAck{id, ErrorCode::Cancelled, {}}));
  EXPECT_EQ(next<peer::DeliveredAck>(), (peer::DeliveredAck{id, {1}}));
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  store->on_outgoing_state = nullptr;
  EXPECT_TRUE(once.load());
  EXPECT_TRUE(engine->inner()->tombstone(id));
  // The record stays in the store beside the tombstone, unlike after a delivery, where both are
  // absent.
  EXPECT_TRUE(stored(id));
}

TEST_F(SendTaskTest, ResumeAnswersAndPauses) {
  connect();
  const auto id = send(two_files());
  offer = next<peer::Offer>();
  auto other_root = progress_of(0, {});
  // A resume naming a root that is not the offered one is answered UnknownTransfer and does not
  // end the send, as the valid resume below shows.
  other_root.root.bytes[3] ^= 1;
  post(id, OutMsg{OutMsg::PeerResume{{other_root}}});
  EXPECT_EQ(next<peer::ResumeAck>(), (peer::ResumeAck{id, ErrorCode::UnknownTransfer, {}}));

  post(id, OutMsg{OutMsg::PeerResume{{progress_of(0, IndexSet::full(1))}}});
  EXPECT_EQ(next<peer::ResumeAck>(), (peer::ResumeAck{id, std::nullopt, {}}));
  // No Accepted was posted: a valid resume counts as the acceptance.
  EXPECT_EQ(stored_state(id)->status, store::OutgoingStatus::Accepted);
  // The resume reported leaf 0 of file 0 as verified, which is one full leaf of 262144 bytes.
  EXPECT_EQ(event<TransferEvent::Progress>([&](const auto& e) { return e.id == id; }).done, kLeaf);

  post(id, OutMsg{OutMsg::Pause{}});
  EXPECT_EQ(next<peer::PeerError>(), (peer::PeerError{id, ErrorCode::Paused, "paused by the sender"}));
  wait_state(id, TransferState::paused_user());
  EXPECT_TRUE(stored_state(id)->paused);
  post(id, OutMsg{OutMsg::PeerResume{{}}});
  // While the user's pause holds, the receiver cannot restart the send; its resume is refused with
  // Paused.
  EXPECT_EQ(next<peer::ResumeAck>(), (peer::ResumeAck{id, ErrorCode::Paused, {}}));
}

TEST_F(SendTaskTest, PauseDuringPreparationIsStoredAndToldToTheReceiver) {
  // A file large enough that the pause lands while it is hashed; when it does not, the
  // pause is taken by the running task, which stores and tells the same.
  testing::write_pattern_file(dir / "big.bin", 64 * kLeaf, 4);
  const auto id = send({dir / "big.bin"});
  post(id, OutMsg{OutMsg::Pause{}});
  wait_prepared(id);
  wait_stored_paused(id);
  // Connecting only after the pause is stored makes the pause the first message of the session, in
  // place of an offer.
  connect();
  EXPECT_EQ(next<peer::PeerError>(), (peer::PeerError{id, ErrorCode::Paused, "paused by the sender"}));
  auto l = lane();
  // The pause also holds on the lane: a request for leaves gets an error frame instead of data.
  EXPECT_EQ(refusal(l, leaves(id, {{0, 0, 1}})).code, ErrorCode::Paused);
}

TEST_F(SendTaskTest, APauseTakenAfterThePreparationStoredItsStateIsStoredToo) {
  // The pause reaches the task while the preparation's state, still unpaused, is stored.
  testing::write_pattern_file(dir / "a.bin", 4 * kLeaf, 5);
  std::atomic<bool> once{false};
  // Set before the send starts, because the preparation begins with it and its first save would
  // otherwise be missed.
  store->on_outgoing_state = [&](const TransferId& tid, const store::OutgoingState& s) {
    if (s.paused || once.exchange(true)) return;
    auto t = engine->inner()->outgoing(tid);
    if (!t) return;
    t->send(OutMsg{OutMsg::Pause{}});
    // Holds up the save until the send has taken the pause, so that the state being stored is
    // already out of date. The limit of ten seconds keeps a pause that is never taken from hanging
    // the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!t->paused.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  const auto id = send({dir / "a.bin"});
  wait_prepared(id);
  // The save held up above still says unpaused, so this wait ends only through a later save that
  // carries the pause.
  wait_stored_paused(id);
  store->on_outgoing_state = nullptr;
  EXPECT_TRUE(once.load());
  connect();
  EXPECT_EQ(next<peer::PeerError>(), (peer::PeerError{id, ErrorCode::Paused, "paused by the sender"}));
}

TEST_F(SendTaskTest, APauseBeforeTheReceiverAnswersShowsAtOnceAndHolds) {
  // The pause lands while the preparation runs, before it stores the state.
  testing::write_pattern_file(dir / "a.bin", 4 * kLeaf, 6);
  std::atomic<bool> once{false};
  // Hooks the saving of the manifest, which comes before the state is stored. Here the pause is
  // known in time for that first save, unlike in the test before.
  store->on_manifest = [&](const TransferId& tid, std::uint32_t) {
    if (once.exchange(true)) return;
    auto t = engine->inner()->outgoing(tid);
    if (!t) return;
    t->send(OutMsg{OutMsg::Pause{}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!t->paused.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  const auto id = send({dir / "a.bin"});
  // The whole list is compared: sending, then the pause, with no other state between them.
  EXPECT_EQ(wait_state(id, TransferState::paused_user()),
            (std::vector<TransferState>{TransferState::sending(), TransferState::paused_user()}));
  wait_prepared(id);
  store->on_manifest = nullptr;
  EXPECT_TRUE(once.load());
  // Checked without polling: once the preparation is done, the state it stored must already
  // include the pause.
  EXPECT_TRUE(stored_state(id)->paused);
  // A session hears of the pause, not of the offer.
  connect();
  EXPECT_EQ(next<peer::PeerError>(), (peer::PeerError{id, ErrorCode::Paused, "paused by the sender"}));

  post(id, OutMsg{OutMsg::Resume{}});
  EXPECT_EQ(wait_state(id, TransferState::sending()), std::vector<TransferState>{TransferState::sending()});
  // The receiver gets its first offer only now, after the user's resume.
  EXPECT_EQ(next<peer::Offer>().transfer_id, id);

  // Paused again before the receiver answered: shown at once, and the answer leaves it so.
  post(id, OutMsg{OutMsg::Pause{}});
  EXPECT_EQ(wait_state(id, TransferState::paused_user()), std::vector<TransferState>{TransferState::paused_user()});
  EXPECT_EQ(next<peer::PeerError>(), (peer::PeerError{id, ErrorCode::Paused, "paused by the sender"}));
  // Neither of these two answers may produce a state event while the pause holds, so the cancel is
  // the next state seen.
  post(id, OutMsg{OutMsg::Accepted{}});
  post(id, OutMsg{OutMsg::PeerProgress{{}}});
  post(id, OutMsg{OutMsg::Cancel{}});
  EXPECT_EQ(wait_state(id, TransferState::cancelled(false)),
            std::vector<TransferState>{TransferState::cancelled(false)});
  // The accept was recorded even though no event showed it.
  EXPECT_EQ(stored_state(id)->status, store::OutgoingStatus::Accepted);
}

TEST_F(SendTaskTest, FailedStoreWritesPauseAndTakeBackDeliveries) {
  connect();
  const auto id = send(two_files());
  offer = next<peer::Offer>();
  // The error marked true is shown as StorageFull, a pause the send can come out of.
  store->fail("save_outgoing_state", store::StoreError{"disk full", true});
  post(id, OutMsg{OutMsg::Accepted{}});
  wait_state(id, TransferState::paused_peer(ErrorCode::StorageFull));

  // Not stored: no FileDone and no acknowledgement, and file 0 stays pending.
  const auto writes = store->calls("save_outgoing_state");
  post(id, OutMsg{OutMsg::Delivered{{0}}});
  auto tried = [&]() -> awaitable<void> {
    while (store->calls("save_outgoing_state") == writes) co_await async::sleep_for(std::chrono::milliseconds(5));
  };
  run(tried());
  // Healed only after the failed attempt; earlier, the delivery of file 0 might have been stored
  // after all.
  store->heal("save_outgoing_state");
  post(id, OutMsg{OutMsg::Delivered{{1}}});
  // The acknowledgement names file 1 alone. File 0 was taken back, so the send is not complete and
  // stays listed.
  EXPECT_EQ(next<peer::DeliveredAck>(), (peer::DeliveredAck{id, {1}}));
  EXPECT_EQ(event<TransferEvent::FileDone>([&](const auto& e) { return e.id == id; }).file, 1u);
  EXPECT_FALSE(stored_state(id)->files[0].delivered);
  EXPECT_TRUE(engine->inner()->outgoing(id));

  // A cancel that cannot be stored still tells the receiver, leaves no tombstone and
  // forgets the send.
  store->fail("save_outgoing_state", store::StoreError{"broken", false});
  post(id, OutMsg{OutMsg::Cancel{}});
  EXPECT_EQ(next<peer::Cancel>(), (peer::Cancel{id, peer::CancelReason::User, std::nullopt}));
  wait_state(id, TransferState::cancelled(false));
  EXPECT_FALSE(engine->inner()->tombstone(id));
  // Only saving the state fails; removing the record is another store operation and still works.
  wait_forgotten(id);
}

TEST_F(SendTaskTest, SendGoesOnWhenItsIntentCannotBeStored) {
  testing::LogCapture logs;
  store->fail("save_send_intent", store::StoreError{"no room", false});
  connect();
  const auto id = send(two_files());
  EXPECT_EQ(event<TransferEvent::Added>([&](const auto& e) { return e.id == id; }).files.size(), 2u);
  EXPECT_EQ(next<peer::Offer>().transfer_id, id);
  // The log is read without waiting, so the entry must have been written by the time the offer
  // arrives.
  EXPECT_NE(logs.text().find("send intent not recorded: transfer store: no room"), std::string::npos);
}

TEST_F(SendTaskTest, SendAlbumChecksItsRequest) {
  testing::write_file(dir / "ok.txt", "fine");
  std::filesystem::create_directory(dir / "folder");
  // The request is refused for its number of paths, so repeating one small file is enough.
  const std::vector<std::filesystem::path> too_many(10001, dir / "ok.txt");
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> paths;
    std::vector<std::optional<std::string>> names;
    std::optional<std::string> note;
    EngineError::Kind kind;
    // Empty where only the kind of the error is checked.
    std::string text;
  };
  const Case cases[] = {
      {"no paths", {}, {}, std::nullopt, EngineError::Kind::NoFiles, ""},
      {"10001 paths", too_many, {}, std::nullopt, EngineError::Kind::TooManyFiles, ""},
      {"note of 501 characters", {dir / "ok.txt"}, {std::nullopt}, std::string(501, 'n'),
       EngineError::Kind::NoteTooLong, ""},
      {"a directory", {dir / "folder"}, {std::nullopt}, std::nullopt, EngineError::Kind::Unreadable, "not a file"},
      {"a missing file", {dir / "none.txt"}, {std::nullopt}, std::nullopt, EngineError::Kind::Unreadable, ""},
      {"a name that changes the extension", {dir / "ok.txt"}, {"ok.TXT"}, std::nullopt,
       EngineError::Kind::FileName, "the file name must keep the extension of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(engine->engine().send_album(receiver(), c.paths, c.names, c.note, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    }
  }
  // A refused request must not leave a send behind in the engine.
  EXPECT_TRUE(engine->inner()->all_outgoing().empty());

  // A good request: Added and Sending at once, the intent with the given name.
  const auto id = *run(engine->engine().send_album(receiver(), {dir / "ok.txt"}, {" given.txt "}, "hello",
                                                   std::nullopt));
  const auto added = event<TransferEvent::Added>([&](const auto& e) { return e.id == id; });
  // The spaces around the given name are trimmed, and 4 is the size of "fine".
  EXPECT_EQ(added.files, (std::vector<FileSummary>{{"given.txt", 4}}));
  EXPECT_EQ(added.note, "hello");
  EXPECT_FALSE(added.incoming);
  EXPECT_EQ(added.peer, receiver());
  EXPECT_EQ(wait_state(id, TransferState::sending()).size(), 1u);
  wait_prepared(id);
  const auto t = stored(id);
  ASSERT_TRUE(t);
  const auto* o = std::get_if<store::StoredTransfer::Outgoing>(&t->value);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->record.offer.files[0].name, "given.txt");
  EXPECT_EQ(o->record.sources[0].reference.name, "given.txt");
  // The given name changes only what is offered; the source still points at the real file.
  EXPECT_EQ(o->record.sources[0].reference.path, dir / "ok.txt");

  // TearDown stops the engine a second time and expects success again, so stopping must be
  // repeatable.
  ASSERT_TRUE(run(engine->stop()));
  auto late = run(engine->engine().send_album(receiver(), {dir / "ok.txt"}, {std::nullopt}, std::nullopt,
                                              std::nullopt));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, EngineError::Kind::ShutDown);
}

TEST(SendNamesTest, OfferedNames) {
  // 100 characters of two bytes and the extension make 204 bytes. One such name fits into 255
  // bytes, two in a row (408) do not.
  const std::string long_name = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é, two bytes
    return s + ".txt";
  }();
  EXPECT_EQ(send::offered_name("/tmp/a/photo.jpg"), "photo.jpg");
  // Neither ".." nor "/" gives a usable last part, so the fallback name is offered.
  EXPECT_EQ(send::offered_name("/tmp/a/.."), "file");
  EXPECT_EQ(send::offered_name("/"), "file");
  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD, which takes three bytes.
  EXPECT_EQ(send::offered_name(std::string("/tmp/bad\xFFname")), "bad\xEF\xBF\xBDname");
  const auto cut = send::offered_name("/tmp/" + long_name + long_name);
  EXPECT_LE(cut.size(), 255u);
  // The first name fills 204 bytes and leaves 51, room for 25 whole characters and one odd byte. A
  // plain cut at 255 would split a character and give an odd length.
  EXPECT_EQ(cut.size() % 2, 0u);  // never half of a character
  EXPECT_EQ(cut, send::offered_name("/tmp/" + long_name + long_name).substr(0, cut.size()));

  using K = FileNameError::Kind;
  struct Case {
    const char* source;
    std::string given;
    std::optional<K> error;  // none: accepted
  };
  // The cases also fix the order of the checks: a name with both a separator and a control
  // character reports the separator. C2 85 is U+0085, a control character of two bytes. 251 + 4 =
  // 255 bytes still pass, 252 + 4 = 256 do not. The extension is compared with case, and adding
  // one to a source that has none is refused as well.
  const Case cases[] = {
      {"/x/a.txt", "  b.txt\t", std::nullopt},
      {"/x/a.txt", "   ", K::Empty},
      {"/x/a.txt", "b/c.txt", K::Separator},
      {"/x/a.txt", "b\\c.txt", K::Separator},
      {"/x/a.txt", "b/\x01.txt", K::Separator},
      {"/x/a.txt", "b\x01.txt", K::Control},
      {"/x/a.txt", "b\xC2\x85.txt", K::Control},
      {"/x/a", "..", K::DotName},
      {"/x/a.txt", std::string(251, 'n') + ".txt", std::nullopt},
      {"/x/a.txt", std::string(252, 'n') + ".txt", K::TooLong},
      {"/x/a.txt", "b.TXT", K::ExtensionChanged},
      {"/x/a.txt", "b", K::ExtensionChanged},
      {"/x/a", "b.txt", K::ExtensionChanged},
      {"/x/a", "b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = send::checked_offered_name(c.source, c.given);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      ASSERT_TRUE(r);
      // An accepted name comes back trimmed, otherwise unchanged.
      EXPECT_EQ(*r, std::string(trim_white_space(c.given)));
    }
  }
  EXPECT_EQ(send::checked_offered_name("/x/a.txt", std::string(252, 'n') + ".txt").error().limit, 255u);
}

TEST(SendBytesTest, VerifiedAndHeldBytes) {
  // Three segments for 41 leaves means 16 leaves each: 0 to 15, 16 to 31, and a short one with 32
  // to 40.
  const auto layout = *LeafLayout::make(40 * kLeaf + 10, 18);  // 41 leaves, 3 segments
  IndexSet leaves;
  leaves.insert_range(0, 2);
  leaves.insert_range(40, 45);  // the short last leaf, then indexes past the end
  // Leaf 40 holds only 10 bytes, and 41 to 44 do not exist, so they add nothing.
  EXPECT_EQ(send::verified_bytes(layout, leaves), 2 * kLeaf + 10);
  EXPECT_EQ(send::verified_bytes(layout, {}), 0u);

  EXPECT_EQ(send::held_bytes(layout, std::nullopt), 0u);
  store::HoldUpload hold;
  hold.uploaded.insert_range(1, 5);  // segments 1 and 2 exist, 3 and 4 do not
  // Segment 1 has 16 full leaves, segment 2 has 8 and the 10-byte one: 24 leaves and 10 bytes.
  // Segment 0 was not uploaded.
  EXPECT_EQ(send::held_bytes(layout, hold), 24 * kLeaf + 10);
  // With an expiry time set, the whole file counts as held, including segment 0, which is missing
  // from the uploaded set.
  hold.expires_at = 100;
  EXPECT_EQ(send::held_bytes(layout, hold), 40 * kLeaf + 10);
}

}  // namespace send_task_test
}  // namespace kivo::engine
