// The life of a guest link: start, the sweep's ends of stale batches and of the link, stop
// and the drop of the last handle. The link's clock is the rig's fake one: durations pass
// when the test moves it, while the sweep looks every 10 ms of real time, so a test that
// expects nothing to happen gives the sweep several passes first.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivo-core/tree/blake3.hpp"
#include "link_rig.hpp"

namespace kivo::guest {
namespace receiver_test {

using engine::TransferEvent;
using engine::TransferState;
using rig::eventually;
using rig::kChunk;
using rig::LinkRig;
using rig::state_event;
using testing::GuestAnswer;
using testing::GuestBatch;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Throws because a gtest ASSERT cannot be used in a function that returns a value; no check then
// runs on an empty optional.
GuestAnswer must(std::optional<GuestAnswer> a) {
  if (!a) throw std::runtime_error("no answer came");
  return std::move(*a);
}

api::GuestManifest one_file(std::uint64_t size) { return {"Test browser", {{"a.bin", size}}}; }

// Waits until the sweep has run since the clock last moved (it sleeps again, until after
// now), for a test that expects it not to act.
void let_sweeps_run(LinkRig& rig) {
  // A front deadline later than the present time means the sweep has looked at this time and gone
  // back to sleep. An empty list means it is between two sleeps, so the wait goes on. A failed
  // ASSERT returns from this helper alone, and the caller continues.
  ASSERT_TRUE(rig::eventually([&] {
    const auto sleeps = rig.clock.sleeps();
    return !sleeps.empty() && sleeps.front() > rig.clock.now();
  })) << "the sweep did not run";
}

api::GuestBatchState state_of(LinkRig& rig, const GuestBatchId& id) {
  // Read straight from the batch and not through a status request, because an accepted request
  // would restart the silence that the sweep measures.
  return rig.with_batch(id, [](BatchInner& in) { return in.state; });
}

// A batch created and allowed, its one file's chunks all in and finished, then saved.
void land(LinkRig& rig, GuestBatch& b, const Bytes& content) {
  // The order matters: chunks are refused until the batch is allowed, and so is a finish before
  // the last chunk. A failed ASSERT leaves land but not the calling test.
  ASSERT_EQ(must(rig.run(b.create(one_file(content.size())))).status, 201u);
  rig.allow(b.id());
  // Rounded up, and at least 1: an empty file gives (0 + kChunk - 1) / kChunk = 0 and still needs
  // one empty chunk to carry the last flag. 2 * kChunk bytes give exactly 2.
  const std::size_t chunks = std::max<std::size_t>(1, (content.size() + kChunk - 1) / kChunk);
  for (std::size_t n = 0; n < chunks; ++n) {
    const auto piece = std::span(content).subspan(n * kChunk, std::min(kChunk, content.size() - n * kChunk));
    // The last flag is part of what a chunk is sealed with, so a wrong one would keep the chunk
    // from opening.
    ASSERT_EQ(must(rig.run(b.put_plain(0, n, piece, n + 1 == chunks))).status, 204u);
  }
  ASSERT_EQ(must(rig.run(b.finish_root(0, blake3::hash(content)))).status, 202u);
  ASSERT_TRUE(eventually([&] {
    const auto s = must(rig.run(b.status())).batch_status();
    return s && s->files[0].state == api::GuestFileState::Saved;
  }));
}

// The chunk size, given as a power of two, is held within 16 to 24: 12 is raised to 16, 30 lowered
// to 24, and 22 is taken as asked. A value out of range does not make the start fail.
TEST(GuestReceiver, StartClampsTheChunkSizeAndRemovesWhatAnEarlierRunLeft) {
  IN_NAMESPACE({
    const std::string leftover = ".kivo-guest-" + std::string(32, 'a') + ".kivopart";
    for (const auto& [asked, taken] : std::vector<std::pair<int, int>>{{12, 16}, {30, 24}, {22, 22}}) {
      // The config hook runs before the link starts, so both files are in the save folder when
      // start looks for leftovers.
      LinkRig rig({[&, a = asked](GuestConfig& c) {
        c.chunk_log2 = static_cast<std::uint8_t>(a);
        testing::write_file(c.save_dir / leftover, "stale");
        // Same ending but another name: the cleanup must match more than ".kivopart", or it would
        // delete a file that is not the link's.
        testing::write_file(c.save_dir / "kept.kivopart", "not ours");
      }});
      ASSERT_TRUE(rig.receiver) << to_text(*rig.error);
      EXPECT_EQ(rig.shared()->config.chunk_log2, taken) << asked;
      auto client = rig.client();
      const auto info = must(rig.run(client->get("info")));
      EXPECT_NE(info.body.find("\"chunk_log2\":" + std::to_string(taken) + ","), std::string::npos) << info.body;
      EXPECT_EQ(testing::list_dir(rig.dir.path()), std::vector<std::string>{"kept.kivopart"});
      EXPECT_EQ(rig.receiver->window_left(), 900s);
      rig.clock.advance(899500ms);
      // Kept finer than seconds: 900 s less 899.5 s is 500 ms. The next second overshoots the end
      // by 500 ms, and the result stays at 0 instead of going negative.
      EXPECT_EQ(rig.receiver->window_left(), 500ms);
      rig.clock.advance(1s);
      EXPECT_EQ(rig.receiver->window_left(), 0s);
      EXPECT_FALSE(rig.receiver->link() == LinkRig().receiver->link()) << "two links with one id and key";
    }
  });
}

TEST(GuestReceiver, AStartThatCannotListenOrDrawItsKeysLeavesNothing) {
  IN_NAMESPACE({
    {
      Hooks hooks;
      hooks.random = [](std::span<std::uint8_t>) { return false; };
      LinkRig rig({{}, hooks});
      ASSERT_TRUE(rig.error);
      EXPECT_EQ(to_text(*rig.error), "cannot listen: no randomness");
    }
    {
      // An address of the private network that no interface here has.
      LinkRig rig({[](GuestConfig& c) {
        // The interface itself is well formed, so make takes it and the start gets as far as
        // listening. The message is compared by its prefix alone, since what follows depends on
        // the system's own wording.
        c.interface = *GuestInterface::make(boost::asio::ip::make_address_v4("10.9.5.1"), 24);
      }});
      ASSERT_TRUE(rig.error);
      EXPECT_EQ(rig.error->kind, GuestError::Kind::Listen);
      EXPECT_TRUE(to_text(*rig.error).starts_with("cannot listen: ")) << to_text(*rig.error);
    }
  });
}

// A refused allow must leave the batch waiting, so that the user can free space and try again. The
// room is measured against the declared total: with 1000 bytes offered, 999 free is refused and
// 1000 is enough. After the stop, the ended link is reported ahead of the batch's own state.
TEST(GuestReceiver, AllowTakesOnlyAWaitingBatchThereIsRoomFor) {
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    GuestBatch b(*client);
    ASSERT_EQ(must(rig.run(b.create(one_file(1000)))).status, 201u);
    const auto refused = [&](const GuestBatchId& id) {
      const auto r = rig.run(rig.receiver->allow(id));
      return r ? std::string("allowed") : to_text(r.error());
    };
    EXPECT_EQ(refused(*GuestBatchId::random()), "no such batch");
    rig.set_free(999);
    EXPECT_EQ(refused(b.id()), "not enough free space");
    EXPECT_EQ(state_of(rig, b.id()), api::GuestBatchState::Waiting);
    rig.set_free(1000);
    EXPECT_EQ(refused(b.id()), "allowed");
    EXPECT_EQ(refused(b.id()), "the batch is not waiting");
    rig.run(rig.receiver->stop());
    EXPECT_EQ(refused(b.id()), "the link has ended");
  });
}

// A waiting batch lives 300 s: the pass at 299 s leaves it, the one at 300 s ends it. The user
// learns of this through a Gone notice and not a transfer event, as a batch becomes a transfer
// once it is allowed. The link goes on, since its 900 s window is still open.
TEST(GuestReceiver, AWaitingBatchEndsAtItsLimitAndItsOfferIsWithdrawn) {
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    GuestBatch b(*client);
    ASSERT_EQ(must(rig.run(b.create(one_file(10)))).status, 201u);
    ASSERT_TRUE(std::holds_alternative<GuestNotice::Offer>(rig.next_notice().value));
    rig.clock.advance(299s);
    let_sweeps_run(rig);
    EXPECT_EQ(state_of(rig, b.id()), api::GuestBatchState::Waiting);
    EXPECT_EQ(rig.run(rig.receiver->waiting()).size(), 1u);
    rig.clock.advance(1s);
    EXPECT_EQ(rig.next_notice(), (GuestNotice{GuestNotice::Gone{b.id(), EndReason::Expired}}));
    EXPECT_EQ(state_of(rig, b.id()), api::GuestBatchState::Ended);
    EXPECT_TRUE(rig.run(rig.receiver->waiting()).empty());
    EXPECT_EQ(must(rig.run(b.status())).body, R"({"state":"ended","files":[]})");
    EXPECT_TRUE(rig.drain_events().empty()) << "a batch never allowed showed as a transfer";
    EXPECT_FALSE(rig.receiver->is_closed());
  });
}

// Two separate timers run here. Silence counts from the last accepted request, a status poll
// included, and shows the batch as paused after 10 s; the stall limit, set to 100 s, counts from
// the last stored chunk and ends it. In the first loop the expected pause is the last event
// collected, so the address comparison lets that one through and catches an earlier equal one.
TEST(GuestReceiver, ASilentBatchShowsPausedThenReceivingAndExpiresWithoutProgressEvenWhilePolled) {
  IN_NAMESPACE({
    LinkRig rig({[](GuestConfig& c) { c.stall_limit = 100s; }});
    auto client = rig.client();
    GuestBatch b(*client);
    const Bytes content = testing::pattern(2 * kChunk, 5);
    ASSERT_EQ(must(rig.run(b.create(one_file(content.size())))).status, 201u);
    rig.allow(b.id());
    const TransferId tid = rig.receiver->find(b.id())->transfer_id;
    const auto receiving = state_event(tid, TransferState::receiving());
    const auto offline = state_event(tid, TransferState::paused_offline());
    ASSERT_FALSE(rig.events_until(receiving).empty());
    ASSERT_EQ(must(rig.run(b.put_plain(0, 0, std::span(content).first(kChunk), false))).status, 204u);

    rig.clock.advance(9s);
    let_sweeps_run(rig);
    rig.clock.advance(1s);
    auto seen = rig.events_until(offline);
    ASSERT_FALSE(seen.empty()) << "no paused state after 10 s of silence";
    for (const auto& e : seen) EXPECT_FALSE(e == offline && &e != &seen.back()) << "paused twice";
    // Its next accepted request shows it receiving again.
    ASSERT_EQ(must(rig.run(b.status())).status, 200u);
    ASSERT_FALSE(rig.events_until(receiving).empty());

    // Polled every 9 s, it never looks silent, but without a chunk it expires once 100 s
    // have passed since the last one: 10 s above, 81 s here, then 9 s more.
    const TransferEvent expired = state_event(tid, TransferState::expired());
    for (int i = 0; i < 9; ++i) {
      // Each step stays below the 10 s of silence and its poll restarts that count, while the
      // stall count runs on to 91 s by the end of the loop.
      rig.clock.advance(9s);
      ASSERT_EQ(must(rig.run(b.status())).status, 200u);
    }
    let_sweeps_run(rig);
    EXPECT_EQ(state_of(rig, b.id()), api::GuestBatchState::Allowed);
    rig.clock.advance(9s);
    seen = rig.events_until(expired);
    ASSERT_FALSE(seen.empty()) << "the batch did not expire";
    for (const auto& e : seen) EXPECT_FALSE(e == offline) << "a polled batch showed as paused";
    EXPECT_EQ(must(rig.run(b.status())).body, R"({"state":"ended","files":[]})");
    EXPECT_TRUE(testing::list_dir(rig.dir.path()).empty()) << "the expired file's data stayed";
  });
}

// With no batch to wait for, the end of the window is enough: open at 899 s, closed at 900 s. The
// client drops its kept connection before the last check, so that its request has to connect anew
// and finds no listener.
TEST(GuestReceiver, ALinkWithoutBatchesClosesOnTheFirstSweepAfterItsWindow) {
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    ASSERT_EQ(must(rig.run(client->get("info"))).status, 200u);
    rig.clock.advance(899s);
    let_sweeps_run(rig);
    EXPECT_FALSE(rig.receiver->is_closed());
    rig.clock.advance(1s);
    rig.run(rig.receiver->closed());
    EXPECT_TRUE(rig.receiver->is_closed());
    EXPECT_TRUE(rig.receiver->is_over());
    // The listener is gone with its connections.
    client->close();
    EXPECT_TRUE(eventually([&] { return !rig.run(client->get("info")); }));
  });
}

// The link closes at the later of two moments: the end of the window, and 15 s after the finish.
// Finished at 890 s that is max(900, 905) = 905 s, so it is still open at 904 s. Finished at 880 s
// it is max(900, 895) = 900 s, and the linger adds nothing.
TEST(GuestReceiver, ABatchFinishedShortlyBeforeTheWindowEndsKeepsTheLinkForItsLinger) {
  IN_NAMESPACE({
    const Bytes content = testing::pattern(1000, 6);
    // Finished 10 s before the window ends: open until 15 s after the finish.
    {
      LinkRig rig;
      auto client = rig.client();
      rig.clock.advance(890s);
      GuestBatch b(*client);
      land(rig, b, content);
      rig.clock.advance(14s);
      let_sweeps_run(rig);
      EXPECT_FALSE(rig.receiver->is_closed()) << "closed within the linger";
      EXPECT_EQ(must(rig.run(b.status())).status, 200u);
      rig.clock.advance(1s);
      rig.run(rig.receiver->closed());
    }
    // Finished 20 s before: closed on the first sweep after the window.
    {
      LinkRig rig;
      auto client = rig.client();
      rig.clock.advance(880s);
      GuestBatch b(*client);
      land(rig, b, content);
      rig.clock.advance(19s);
      let_sweeps_run(rig);
      EXPECT_FALSE(rig.receiver->is_closed());
      rig.clock.advance(1s);
      rig.run(rig.receiver->closed());
    }
  });
}

// The outcome depends on the batch's state: the waiting one gets a Gone notice, the allowed one a
// cancelled event and the loss of its temporary file, the saved one nothing new. The offers are
// drained before the stop, so the notices compared afterwards are those the stop itself sent.
TEST(GuestReceiver, StopEndsEveryBatchOnceAndASecondStopChangesNothing) {
  IN_NAMESPACE({
    LinkRig rig;
    auto client = rig.client();
    GuestBatch waiting(*client);
    GuestBatch sending(*client);
    GuestBatch saved(*client);
    const Bytes content = testing::pattern(2 * kChunk, 8);
    land(rig, saved, content);
    ASSERT_EQ(must(rig.run(waiting.create(one_file(10)))).status, 201u);
    ASSERT_EQ(must(rig.run(sending.create(one_file(content.size())))).status, 201u);
    rig.allow(sending.id());
    ASSERT_EQ(must(rig.run(sending.put_plain(0, 0, std::span(content).first(kChunk), false))).status, 204u);
    (void)rig.drain_notices();
    const TransferId sending_id = rig.receiver->find(sending.id())->transfer_id;
    const TransferId saved_id = rig.receiver->find(saved.id())->transfer_id;
    const auto cancelled = state_event(sending_id, TransferState::cancelled(false));
    ASSERT_EQ(testing::list_dir(rig.dir.path()).size(), 2u);  // the saved file and a temporary one

    rig.run(rig.receiver->stop());
    EXPECT_TRUE(rig.receiver->is_closed());
    EXPECT_EQ(rig.drain_notices(), (std::vector<GuestNotice>{GuestNotice{GuestNotice::Gone{waiting.id(), EndReason::Stopped}}}));
    const auto seen = rig.events_until(cancelled);
    ASSERT_FALSE(seen.empty());
    for (const auto& e : seen) {
      // The queue still holds events from the uploads, so the saved batch's earlier states are let
      // through and just a cancelled one counts against it.
      if (const auto* s = std::get_if<TransferEvent::State>(&e.value)) {
        EXPECT_FALSE(s->id == saved_id && s->state.kind == engine::StateKind::Cancelled) << "a saved batch was cancelled";
      }
    }
    EXPECT_EQ(testing::list_dir(rig.dir.path()), std::vector<std::string>{"a.bin"});
    // The finished batch ends too, without a second outcome; its file stays.
    for (const auto& id : {waiting.id(), sending.id(), saved.id()}) {
      EXPECT_EQ(state_of(rig, id), api::GuestBatchState::Ended);
    }

    rig.run(rig.receiver->stop());
    EXPECT_TRUE(rig.drain_notices().empty());
    EXPECT_TRUE(rig.drain_events().empty());
    EXPECT_TRUE(rig.receiver->is_closed());
    client->close();
    EXPECT_TRUE(eventually([&] { return !rig.run(client->get("info")); }));
  });
}

// However the link ends, its listener answers every request with the ended answer for
// the grace, on kept and new connections alike, and closes once the grace has passed.
TEST(GuestReceiver, AnEndedLinkAnswersEndedForItsGraceThenCloses) {
  IN_NAMESPACE({
    enum class End { Stop, Window, Drop };
    for (const End end : {End::Stop, End::Window, End::Drop}) {
      const auto what = static_cast<int>(end);
      LinkRig rig({.config = [](GuestConfig& c) { c.ended_grace = 8s; }});
      auto client = rig.client();
      GuestBatch waiting(*client);
      ASSERT_EQ(must(rig.run(waiting.create(one_file(10)))).status, 201u) << what;
      const std::weak_ptr<Shared> shared = rig.shared();
      switch (end) {
        case End::Stop:
          rig.run(rig.receiver->stop());
          break;
        case End::Window:
          // Cancelled first, as a batch that is still waiting can hold the link open past its
          // window.
          rig.run(waiting.cancel());
          rig.clock.advance(900s);
          rig.run(rig.receiver->closed());
          break;
        case End::Drop:
          // The reset has to happen on the runtime, since a drop elsewhere does not end the
          // batches. The rig is a parameter and not a capture: a coroutine's frame keeps its
          // parameters, not the lambda object.
          rig.run([](LinkRig& r) -> boost::asio::awaitable<void> {
            r.receiver.reset();
            co_return;
          }(rig));
          break;
      }
      const auto is_ended = [](const std::optional<GuestAnswer>& a) {
        return a && a->status == 410 && a->body == R"({"error":"ended"})";
      };
      // The grace counts from the end of the link, so the closed signal is awaited before the
      // clock moves. If the state is already gone, there is nothing to wait for.
      if (auto s = shared.lock()) {
        EXPECT_TRUE(eventually([&] { return s->is_closed(); })) << what;
      }
      // One millisecond short of the grace: the answers below must still come, and the next step
      // lands exactly on its end.
      rig.clock.advance(8s - 1ms);
      let_sweeps_run(rig);
      EXPECT_TRUE(is_ended(rig.run(waiting.status()))) << what;  // the kept connection
      auto fresh = rig.client(3);
      EXPECT_TRUE(is_ended(rig.run(fresh->get("info")))) << what;
      EXPECT_TRUE(is_ended(rig.run(fresh->get("")))) << what;

      rig.clock.advance(1ms);
      EXPECT_TRUE(eventually([&] { return !rig.run(client->get("info")); })) << what;
      fresh->close();
      EXPECT_FALSE(rig.run(fresh->get("info"))) << what;
    }
  });
}

// A stopped link's open page lets go of its kept connections, so another browser on the
// same address (a private window, a phone behind the same router) still reaches the
// ended answer while the grace runs.
TEST(GuestReceiver, AStoppedLinksKeptConnectionsMakeRoomForAnotherBrowserOnTheirAddress) {
  // The server keeps four connections per address, so a fifth client gets no answer while the link
  // runs. idle_after is raised to 600 s so that no place comes free through idling, and the stop
  // has to be what makes room.
  IN_NAMESPACE({
    LinkRig rig({.config = [](GuestConfig& c) { c.ended_grace = 8s; },
                 .server = [](net::guest_http::ServerTiming& t) { t.idle_after = 600s; }});
    std::vector<std::unique_ptr<testing::GuestClient>> tab;
    for (int i = 0; i < 4; ++i) {
      tab.push_back(rig.client());
      ASSERT_EQ(must(rig.run(tab.back()->get("info"))).status, 200u) << i;
    }
    auto other = rig.client();
    EXPECT_FALSE(rig.run(other->get("info")));  // the address's four are taken
    rig.run(rig.receiver->stop());
    const auto is_ended = [](const std::optional<GuestAnswer>& a) {
      return a && a->status == 410 && a->body == R"({"error":"ended"})";
    };
    EXPECT_TRUE(eventually([&] { return is_ended(rig.run(other->get("info"))); }));
    EXPECT_TRUE(is_ended(rig.run(other->get("info"))));
    for (auto& t : tab) EXPECT_TRUE(is_ended(rig.run(t->get("info"))));
    rig.clock.advance(8s);  // the grace ends
  });
}

// What a drop does depends on where it happens. On the runtime the batch is ended with a Gone
// notice; off it the batch stays Waiting, no notice is sent and the closed signal stays unset. In
// both cases the listener goes and the shared state is freed.
TEST(GuestReceiver, DroppingTheLastHandleOnTheRuntimeEndsTheBatchesAndOffItOnlyClosesTheListener) {
  IN_NAMESPACE({
    for (const bool on_runtime : {true, false}) {
      LinkRig rig;
      auto client = rig.client();
      GuestBatch b(*client);
      ASSERT_EQ(must(rig.run(b.create(one_file(10)))).status, 201u);
      (void)rig.drain_notices();
      // Taken before the drop, as there is no receiver to look it up through afterwards. Holding
      // the batch must not keep the link alive, which the expiry check at the end shows.
      const auto batch = rig.receiver->find(b.id());
      const std::weak_ptr<Shared> shared = rig.shared();
      {
        // A second handle: dropping one of two changes nothing.
        { const GuestReceiver copy = *rig.receiver; }
        EXPECT_FALSE(rig.receiver->is_over());
      }
      if (on_runtime) {
        rig.run([](LinkRig& r) -> boost::asio::awaitable<void> {
          r.receiver.reset();
          co_return;
        }(rig));
        EXPECT_EQ(rig.next_notice(), (GuestNotice{GuestNotice::Gone{b.id(), EndReason::Stopped}}));
      } else {
        ASSERT_EQ(async::Runtime::current(), nullptr);
        rig.receiver.reset();
        let_sweeps_run(rig);
        EXPECT_TRUE(rig.drain_notices().empty());
        if (auto s = shared.lock()) {
          EXPECT_FALSE(s->is_closed()) << "the drop off the runtime set the closed signal";
        }
      }
      EXPECT_TRUE(batch->offer().id == b.id());
      // Reads the state under the batch's own lock. The shared_ptr is passed by value, so the
      // coroutine frame owns a reference while it waits.
      const auto state = rig.run([](std::shared_ptr<Batch> bt) -> boost::asio::awaitable<api::GuestBatchState> {
        auto g = co_await bt->lock();
        co_return g->state;
      }(batch));
      EXPECT_EQ(state, on_runtime ? api::GuestBatchState::Ended : api::GuestBatchState::Waiting) << on_runtime;
      client->close();
      EXPECT_TRUE(eventually([&] { return !rig.run(client->get("info")); })) << on_runtime;
      // Every task of the link ends, and the link with them.
      EXPECT_TRUE(eventually([&] { return shared.expired(); })) << on_runtime;
    }
  });
}

}  // namespace receiver_test
}  // namespace kivo::guest
