/*
 * Tests how changes recorded in a Model become numbered events posted to a subscribed sink. A rig
 * holds the model cell, the sink slot and a hand-moved clock. A test changes the model, calls
 * flush and takes what the sink received. Flush sends what is due and returns the deadline of an
 * update it held back, or nothing. The cases cover the spacing per transfer, the order and
 * numbering of events, snapshots, and changing or losing the subscriber, and end with a seeded
 * random run over all of this but the last.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kivo-ffi/app/model/flush.hpp"
#include "model_fixture.hpp"
#include "testing/fake_clock.hpp"

namespace kivo::app {
namespace flush_test {

using namespace test;

// Records what is posted. With refuse_after set it returns false once that many events are held;
// because take() empties the list, the count starts again after each take.
class FakeSink final : public EventSink {
 public:
  bool post(const AppEvent& e) override {
    if (refuse_after && events.size() >= *refuse_after) return false;
    events.push_back(e);
    return true;
  }
  std::vector<AppEvent> events;
  std::optional<std::size_t> refuse_after;
};

// Members are built in declaration order: wall must come before cell, which passes it to the
// Model. The sink is subscribed in the constructor, so changes made by a test are pending for it
// from the start.
struct FlushRig {
  std::shared_ptr<testing::FixedClock> wall = std::make_shared<testing::FixedClock>(kWallSecs);
  ModelCell cell{Model(IdentityStatus{}, wall)};
  SinkSlot slot;
  testing::FakeClock clock;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  // Wall time in milliseconds, handed to the model beside the monotonic time. It moves only in
  // advance(), together with clock; moving clock directly would let the two drift apart.
  std::int64_t ms = kWallSecs * 1000;

  FlushRig() { subscribe(slot, cell, sink); }

  void apply(const TransferEvent& e) {
    cell.with([&](Model& m) { m.apply(e, clock.now(), ms); });
  }
  template <class F>
  void with(F f) {
    cell.with(f);
  }
  // Gives the time at which to flush again when an update was held back, and nullopt when nothing
  // is left waiting.
  std::optional<Instant> flush() { return flush_events(slot, cell, *clock.mono()); }
  // The events since the last call.
  std::vector<AppEvent> take() { return std::exchange(sink->events, {}); }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    ms += d.count();
  }
};

std::vector<AppEventKind> kinds(const std::vector<AppEvent>& events) {
  std::vector<AppEventKind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

const std::vector<engine::FileSummary> kFile{{"a", 1000}};

// On a time line from the first send at 0: changes at 30 and 60 ms are held back, the flush at 100
// sends them as one event, and a change at 200 goes out without waiting.
TEST(Flush, UpdatesOfOneTransferAreSpacedBy100Ms) {
  FlushRig rig;
  const auto id = tid(1);
  rig.apply(added(id, kFile));
  EXPECT_FALSE(rig.flush().has_value());
  const auto sent_at = rig.clock.now();
  ASSERT_EQ(kinds(rig.take()), std::vector{AppEventKind::TransferUpdated});

  rig.advance(30ms);
  rig.apply(progress(id, 100));
  rig.advance(30ms);
  rig.apply(progress(id, 200));
  const auto due = rig.flush();
  ASSERT_TRUE(due.has_value());
  // The deadline counts from the last send, not from the change: 0 + 100 ms, although the first
  // held change came at 30.
  EXPECT_EQ(*due, sent_at + kUpdateSpacing);
  EXPECT_TRUE(rig.take().empty());

  rig.advance(40ms);  // exactly at the deadline
  EXPECT_FALSE(rig.flush().has_value());
  const auto events = rig.take();
  ASSERT_EQ(events.size(), 1u);
  // The two held changes merge, and the event shows the newer state, 200 bytes and not 100.
  EXPECT_EQ(events[0].transfer->done_bytes, 200);

  // Quiet for 100 ms: the next change goes out at once.
  rig.advance(100ms);
  // Nothing is pending here. The update below still goes out at this same instant, so an empty
  // flush does not start a new spacing period.
  rig.flush();
  rig.apply(progress(id, 300));
  EXPECT_FALSE(rig.flush().has_value());
  EXPECT_EQ(rig.take().size(), 1u);
}

// Both objects appear and vanish between two flushes. Their updates are dropped, but the removals
// are sent even though the sink never heard of either object.
TEST(Flush, ChangedThenDeletedGivesOnlyTheRemoval) {
  FlushRig rig;
  const albums::Album album{AlbumId{{1}}, "A", user("ann"), {user("ann")}, 1, 1, false};
  rig.apply(added(tid(1), kFile));
  rig.with([&](Model& m) {
    m.set_albums({album});
    m.remove({tid(1)});
    m.set_albums({});
  });
  rig.flush();
  const auto events = rig.take();
  EXPECT_EQ(kinds(events), (std::vector{AppEventKind::AlbumRemoved, AppEventKind::TransferRemoved}));
  EXPECT_EQ(events[0].album_id, id_text(album.id));
  EXPECT_EQ(events[1].transfer_id, id_text(tid(1)));
}

TEST(Flush, EventsComeInTheFixedOrderWithConsecutiveNumbers) {
  FlushRig rig;
  rig.apply(added(tid(1), kFile));
  rig.apply(added(tid(2), kFile));
  rig.flush();
  rig.take();
  // Moves past the 100 ms spacing of the first updates; otherwise the progress of transfer 1 below
  // would be held back and missing from the list.
  rig.advance(200ms);
  rig.flush();
  const auto before = rig.cell.with([](Model& m) { return m.seq(); });

  // Made in the reverse of the order they are sent in.
  rig.with([&](Model& m) {
    m.notice(ContactOnline{"bob"});
    m.notice(GuestEnded{});
    m.notice(IdentityInvalidated{});
    m.apply(progress(tid(2), 5), rig.clock.now(), rig.ms);
    m.apply(progress(tid(1), 5), rig.clock.now(), rig.ms);
    // Transfer 2 has a pending update from the progress above. The removal replaces it, so the one
    // TransferUpdated expected below belongs to transfer 1.
    m.remove({tid(2)});
    m.set_albums({{AlbumId{{3}}, "A", user("ann"), {user("ann")}, 1, 1, false}});
    m.set_contacts({{user("bob"), peer_key(9), {}, 0, link::ContactStatus::connected(), true, false}}, {});
    m.set_engine(true, std::nullopt);
    m.set_identity(identity_status(user("meg"), false, AccountStatusKind::Approved));
    m.outbox().resync = true;
  });
  rig.flush();
  const auto events = rig.take();
  using K = AppEventKind;
  EXPECT_EQ(kinds(events), (std::vector{K::Resync, K::IdentityChanged, K::LinkChanged, K::ContactsChanged,
                                        K::AlbumUpdated, K::TransferRemoved, K::TransferUpdated, K::ContactOnline,
                                        K::GuestEnded, K::IdentityInvalidated}));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, static_cast<std::int64_t>(before + 1 + i));
  }
  EXPECT_EQ(events[1].identity->username, "meg");
  EXPECT_TRUE(events[2].link->engine_running);
  EXPECT_EQ(events[3].contacts->contacts.at(0).username, "bob");
  EXPECT_EQ(events[6].transfer->id, id_text(tid(1)));
  EXPECT_EQ(events[7].username, "bob");
  // The notice was recorded before the identity was set to meg, yet its event shows meg: the
  // identity is filled in at the flush, not when the notice is made.
  EXPECT_EQ(events[9].identity->username, "meg");

  // Nothing pending: nothing sent, no number used.
  rig.flush();
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.cell.with([](Model& m) { return m.seq(); }), before + events.size());
}

TEST(Flush, ASnapshotCarriesTheLastEventsNumber) {
  FlushRig rig;
  rig.apply(added(tid(2), kFile));
  // Transfer 2 is added first and 1 ms earlier, so finding it first in the snapshot shows that
  // transfers are not sorted by id.
  rig.advance(1ms);
  rig.apply(added(tid(1), kFile));
  rig.with([](Model& m) {
    // Given with the larger id first, so the ascending ids checked below cannot come from the
    // input order.
    m.set_albums({{AlbumId{{9}}, "Z", user("ann"), {user("ann")}, 1, 1, false},
                  {AlbumId{{1}}, "A", user("ann"), {user("ann")}, 1, 1, false}});
    m.set_metered(true);
  });
  rig.flush();
  const auto events = rig.take();
  ASSERT_FALSE(events.empty());
  rig.apply(progress(tid(1), 10));  // pending, not yet an event
  const auto snap = snapshot_of(rig.cell);
  // The snapshot already holds the 10 bytes, but its number stays that of the last event sent. The
  // pending change follows later as number seq + 1, so a reader that continues from seq sees it
  // again and misses nothing.
  EXPECT_EQ(snap.seq, events.back().seq);
  ASSERT_EQ(snap.transfers.size(), 2u);
  EXPECT_EQ(snap.transfers[0].id, id_text(tid(2)));
  EXPECT_EQ(snap.transfers[1].done_bytes, 10);
  ASSERT_EQ(snap.albums.size(), 2u);
  EXPECT_LT(snap.albums[0].id, snap.albums[1].id);
  EXPECT_TRUE(snap.metered);
  // The snapshot leaves the outbox alone.
  rig.advance(200ms);
  rig.flush();
  const auto later = rig.take();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].seq, snap.seq + 1);
}

TEST(Flush, ARefusedPostEndsTheSubscription) {
  FlushRig rig;
  // The first post is accepted and the second refused. The flush then clears the slot and the
  // outbox, so the update of transfer 2 is not kept for a retry.
  rig.sink->refuse_after = 1;
  rig.apply(added(tid(1), kFile));
  rig.apply(added(tid(2), kFile));
  rig.flush();
  EXPECT_EQ(rig.take().size(), 1u);
  EXPECT_EQ(rig.slot.with([](auto& s) { return s; }), nullptr);
  EXPECT_TRUE(rig.cell.with([](Model& m) { return m.outbox().empty(); }));

  // Nobody listens: changes are dropped, not kept.
  rig.advance(200ms);
  rig.apply(progress(tid(1), 1));
  rig.flush();
  EXPECT_TRUE(rig.cell.with([](Model& m) { return m.outbox().empty(); }));

  // A new subscriber gets only what changes after it subscribed.
  rig.apply(progress(tid(2), 2));
  auto next = std::make_shared<FakeSink>();
  subscribe(rig.slot, rig.cell, next);
  // The change to transfer 2 was made before next subscribed, so this flush has nothing for it.
  rig.flush();
  EXPECT_TRUE(next->events.empty());
  rig.apply(progress(tid(1), 3));
  rig.flush();
  ASSERT_EQ(next->events.size(), 1u);
  EXPECT_EQ(next->events[0].transfer->id, id_text(tid(1)));
}

// The spacing belongs to the transfer, not to the sink: the update sent to the old sink at 0 ms
// still holds back the new sink's first one until 100 ms.
TEST(Flush, SubscribingAgainKeepsTheSpacingAndReplacesTheSink) {
  FlushRig rig;
  rig.apply(added(tid(1), kFile));
  rig.flush();
  rig.take();
  auto next = std::make_shared<FakeSink>();
  subscribe(rig.slot, rig.cell, next);
  rig.advance(10ms);
  rig.apply(progress(tid(1), 1));
  EXPECT_TRUE(rig.flush().has_value());  // still within 100 ms of the last update sent
  rig.advance(90ms);
  rig.flush();
  EXPECT_EQ(next->events.size(), 1u);
  // take() reads the rig's first sink, which must get nothing after being replaced.
  EXPECT_TRUE(rig.take().empty());
}

// Random events over 20 transfers, flushed at random times: per transfer the updates
// sent are at least 100 ms apart, the last one sent is the final view, and the numbers
// rise by one.
TEST(Flush, RandomEventsKeepSpacingOrderAndTheFinalView) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    FlushRig rig;
    constexpr std::uint8_t kTransfers = 20;
    std::vector<std::uint64_t> done(kTransfers, 0);
    for (std::uint8_t i = 0; i < kTransfers; ++i) rig.apply(added(tid(i), {{"f", 100000}}, i % 2 == 1));
    std::map<std::string, Instant> last_update;
    std::map<std::string, TransferView> last_view;
    std::int64_t last_seq = 0;
    std::optional<Instant> due;

    // Numbers are checked across all kinds of event, starting at 1 in a new rig, while the spacing
    // is checked per transfer and for updates only. The caller reads the time before flushing; the
    // fake clock stands still during the flush, so that is the send time.
    auto check = [&](const std::vector<AppEvent>& events, Instant at) {
      for (const auto& e : events) {
        EXPECT_EQ(e.seq, last_seq + 1);
        last_seq = e.seq;
        if (e.kind != AppEventKind::TransferUpdated) continue;
        const auto& id = e.transfer->id;
        if (auto it = last_update.find(id); it != last_update.end()) {
          EXPECT_GE(at - it->second, kUpdateSpacing) << "seed " << seed;
        }
        last_update[id] = at;
        last_view[id] = *e.transfer;
      }
    };

    for (int step = 0; step < 2000; ++step) {
      const int what = static_cast<int>(rng() % 10);
      const auto i = static_cast<std::uint8_t>(rng() % kTransfers);
      // Out of ten values, six make progress, one changes the state, one the route, and two let
      // time pass. Flushes happen only in those last two.
      if (what < 6) {
        // Byte counts only grow. A transfer gets about 60 such steps of at most 499 bytes, which
        // keeps it well below its 100000.
        done[i] += rng() % 500;
        rig.apply(progress(tid(i), done[i]));
      } else if (what == 6) {
        rig.apply(state(tid(i), rng() % 2 ? TransferState::paused_user() : TransferState::sending()));
      } else if (what == 7) {
        rig.apply(route(tid(i), rng() % 2 ? engine::Route::Direct : engine::Route::Relayed));
      } else {
        rig.advance(std::chrono::milliseconds(rng() % 60));
        // Flushes early in about a third of the cases, and whenever the last returned deadline has
        // passed, so both held-back and due updates occur.
        if (rng() % 3 == 0 || (due && rig.clock.now() >= *due)) {
          const auto at = rig.clock.now();
          due = rig.flush();
          check(rig.take(), at);
        }
      }
    }
    // Flush at each deadline until nothing is held back.
    for (;;) {
      const auto at = rig.clock.now();
      due = rig.flush();
      check(rig.take(), at);
      if (!due) break;
      // The cast cuts off any part of a millisecond, so 1 ms is added to be sure to reach the
      // deadline: with 40 ms left the clock moves 41.
      rig.advance(std::chrono::duration_cast<std::chrono::milliseconds>(*due - rig.clock.now()) + 1ms);
    }
    const auto snap = snapshot_of(rig.cell);
    EXPECT_EQ(snap.seq, last_seq);
    ASSERT_EQ(snap.transfers.size(), kTransfers);
    // Compares whole views, so a change of state or route that was held back and never sent would
    // show here, not just missing bytes.
    for (const auto& v : snap.transfers) EXPECT_EQ(last_view[v.id], v) << "seed " << seed;
  }
}

}  // namespace flush_test
}  // namespace kivo::app
