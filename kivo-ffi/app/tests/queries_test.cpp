/*
 * Checks the functions behind the UI's queries and commands: transfer details, history deletion,
 * album pinning and username lists. The numeric detail tests fill an Entry and a TransferView by
 * hand and compare the computed values, so time enters only as samples and stamps. The deletion
 * tests feed events to a model, hand what it returns to a history writer, then look at the posted
 * events and the stored records. The album tests run an album service in a temporary folder beside
 * a model cell that learns of its albums through the calls under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kivo-core/albums/peers.hpp"
#include "kivo-ffi/app/queries.hpp"
#include "model_fixture.hpp"
#include "testing/async_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::app {
namespace queries_test {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Also the least number of bytes that must lie between the first and last sample before a time
// left is given.
constexpr std::uint64_t kMiB = 1'048'576;

history::HistoryFile hfile(std::uint64_t size) {
  history::HistoryFile f;
  f.name = "f";
  f.size = size;
  return f;
}

// ---- transfer details ----

struct SpeedCase {
  const char* name;
  Phase phase;
  std::optional<double> rate;
  std::uint64_t moved;                         // between the first and the last sample
  milliseconds window;                         // between them
  std::uint64_t total, done;                   // the entry's file sizes and done bytes
  // When empty, speed_entry sets no restart sample and the time left rests on the rate alone.
  std::optional<std::uint64_t> since_restart;  // bytes from the restart sample to the last
  milliseconds restart_age{0};                 // how long before the last sample
  // The expected results. Empty means the value must be absent, which is not the same as 0: a
  // transfer with nothing left has 0 seconds to go.
  std::optional<double> speed;
  std::optional<std::int64_t> left;
};

// Turns a case into an entry whose samples are spaced as the case asks. For the 2 s restart the
// last sample is at t0 + 20 s with 2,098,152 bytes, and the restart sample at t0 + 18 s with
// 1,498,152, so 600,000 bytes lie between them.
Entry speed_entry(const SpeedCase& c) {
  Entry e;
  const Instant t0 = Instant{} + std::chrono::hours(1);
  e.record.files = {hfile(c.total)};
  e.record.done_bytes = c.done;
  e.speed.rate = c.rate;
  // The count starts at 1000, not 0, so a result that used the last sample's total instead of the
  // difference would miss the limit by 1000 bytes: the "one byte short" case would then wrongly
  // get a time.
  e.speed.first = Speed::Sample{t0, 1000};
  e.speed.last = Speed::Sample{t0 + c.window, 1000 + c.moved};
  if (c.since_restart)
    e.speed.restart = Speed::Sample{t0 + c.window - c.restart_age, 1000 + c.moved - *c.since_restart};
  return e;
}

// The phase that decides whether a speed is shown comes from here; speed_entry sets none.
TransferView view_in(Phase p, std::vector<FileView> files = {}) {
  TransferView v;
  v.status.phase = p;
  v.files = std::move(files);
  return v;
}

// A speed needs a moving phase and a rate above 0. A time left needs more: 1 MiB and five whole
// seconds between the samples, and a result of at most seven days.
TEST(TransferDetails, SpeedAndTimeLeft) {
  const auto S = Phase::Sending;
  // Time left is the remaining bytes over the rate: 2 MiB at 209,715.2 bytes a second is 10 s. A
  // restart at least 2 s back is averaged in: 600,000 bytes in 2 s is 300,000 a second, the mean
  // with 100,000 is 200,000, and 2,000,000 remaining bytes take 10 s instead of 20. The speed
  // itself stays at the plain rate.
  const std::vector<SpeedCase> cases{
      {"paused: neither, even with a rate", Phase::Paused, 5e5, 4 * kMiB, seconds(8), 8 * kMiB, kMiB, {}, {}, {}, {}},
      {"one byte short of the window", S, 2e5, kMiB - 1, seconds(10), 3 * kMiB, kMiB, {}, {}, 2e5, {}},
      {"exactly the window", S, 209715.2, kMiB, seconds(5), 3 * kMiB, kMiB, {}, {}, 209715.2, 10},
      {"under five whole seconds", S, 2e5, 2 * kMiB, milliseconds(4999), 3 * kMiB, kMiB, {}, {}, 2e5, {}},
      {"receiving counts too", Phase::Receiving, 1e6, 2 * kMiB, seconds(6), 2'500'000, 500'000, {}, {}, 1e6, 2},
      {"seven days is shown", S, 1.0, 2 * kMiB, seconds(6), 604'800 + 100, 100, {}, {}, 1.0, 604'800},
      {"beyond seven days is absent, not capped", S, 1.0, 2 * kMiB, seconds(6), 604'801 + 100, 100, {}, {}, 1.0, {}},
      {"nothing left is 0", S, 1e5, 2 * kMiB, seconds(6), 5000, 5000, {}, {}, 1e5, 0},
      {"no rate: neither", S, {}, 2 * kMiB, seconds(6), 3 * kMiB, kMiB, {}, {}, {}, {}},
      {"a zero rate: neither", S, 0.0, 2 * kMiB, seconds(6), 3 * kMiB, kMiB, {}, {}, {}, {}},
      {"a restart 2 s back blends", S, 1e5, 2 * kMiB, seconds(20), 2'000'000 + kMiB, kMiB, 600'000, seconds(2), 1e5,
       10},
      {"a restart under 2 whole seconds back does not", S, 1e5, 2 * kMiB, seconds(20), 2'000'000 + kMiB, kMiB, 600'000,
       milliseconds(1999), 1e5, 20},
  };
  for (const auto& c : cases) {
    const auto d = details_of(speed_entry(c), view_in(c.phase));
    EXPECT_EQ(d.speed, c.speed) << c.name;
    EXPECT_EQ(d.seconds_left, c.left) << c.name;
  }
}

TEST(TransferDetails, BlocksTotalsAndTimes) {
  Entry e;
  // A part is 262,144 bytes and a begun one counts in the total, so these sizes give 2, 2, 0 and
  // 1. An empty file has no parts.
  e.record.files = {hfile(262'145), hfile(524'288), hfile(0), hfile(262'144)};
  // Does not fit the signed result, which must stop at its maximum rather than turn negative.
  e.record.done_bytes = std::numeric_limits<std::uint64_t>::max();
  // Raw bytes first, then bytes on the wire.
  e.compression = std::pair<std::uint64_t, std::uint64_t>{100, 150};
  e.via_server = std::pair<std::uint64_t, std::uint64_t>{std::numeric_limits<std::uint64_t>::max(), 7};
  e.started = std::pair<std::int64_t, std::uint64_t>{1000, 0};
  // Waiting runs from the start at 1000 to this stamp, 500 ms. Moving runs from here to data_done,
  // which lies 100 ms earlier, so the difference must be held at 0.
  e.first_byte = 1500;
  e.data_done = 1400;
  e.held_expiry = 99'000;
  e.route_changed = 1200;

  auto file = [](std::int64_t size, std::int64_t done) {
    FileView f;
    f.size = size;
    f.done_bytes = done;
    return f;
  };
  const auto d = details_of(
      e, view_in(Phase::Sending, {file(262'145, 262'145), file(524'288, 262'143), file(0, 0), file(262'144, -5)}));
  EXPECT_EQ(d.parts_done, 2) << "a finished 262,145 bytes is 2; 262,143 of more is 0; negative is 0";
  EXPECT_EQ(d.parts_total, 2 + 2 + 0 + 1);
  EXPECT_EQ(d.done_bytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(d.raw_bytes, 100);
  EXPECT_EQ(d.wire_bytes, 150);
  EXPECT_EQ(d.saved_bytes, 0) << "more on the wire than raw saves nothing";
  EXPECT_EQ(d.server_done_bytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(d.server_total_bytes, 7);
  EXPECT_EQ(d.waiting_ms, 500);
  EXPECT_EQ(d.moving_ms, 0) << "never below 0";
  // The entry has no end stamp, so this duration is absent rather than 0.
  EXPECT_EQ(d.finishing_ms, std::nullopt);
  EXPECT_EQ(d.held_until_ms, 99'000);
  EXPECT_EQ(d.route_changed_ms, 1200);

  // The ordinary case: 1000 raw bytes sent as 400 save 600, and a finished file of 10 bytes is one
  // whole part. Stamps and server counts that were never set stay absent.
  Entry plain;
  plain.record.files = {hfile(10)};
  plain.compression = std::pair<std::uint64_t, std::uint64_t>{1000, 400};
  const auto p = details_of(plain, view_in(Phase::Delivered, {file(10, 10)}));
  EXPECT_EQ(p.saved_bytes, 600);
  EXPECT_EQ(p.parts_done, 1);
  EXPECT_EQ(p.waiting_ms, std::nullopt);
  EXPECT_EQ(p.server_done_bytes, std::nullopt);
}

TEST(TransferDetails, ByIdText) {
  ModelRig rig;
  const auto id = tid(1);
  // Must come before the model is moved into the cell, since the rig's own model is not usable
  // afterwards.
  rig.apply(added(id, {{"a.txt", 300}}));
  ModelCell cell(std::move(rig.model));
  const auto unknown = KivoError::make(KivoErrorCode::UnknownTransfer, "unknown transfer");
  // Text that does not parse and a well-formed id the model lacks give the same error, so a caller
  // cannot tell them apart. Added padding makes even a known id unknown.
  for (const std::string& text :
       std::vector<std::string>{"not base64!", "", tid(2).to_base64(), tid(1).to_base64() + "=="})
    EXPECT_EQ(transfer_details(cell, text).error(), unknown) << text;
  auto d = transfer_details(cell, "  " + id.to_base64() + "\n");
  ASSERT_TRUE(d) << "white space is trimmed";
  EXPECT_EQ(d->view.id, id.to_base64());
  EXPECT_EQ(d->parts_total, 1);
}

// ---- deleting history ----

class DeleteHistory : public testing::RuntimeFixture {
 protected:
  struct Sink final : EventSink {
    // Accepts every event, so a missing one was never posted.
    bool post(const AppEvent& e) override {
      events.push_back(e);
      return true;
    }
    std::vector<AppEvent> events;
  };

  DeleteHistory() { subscribe(slot, cell, sink); }
  void apply(const TransferEvent& e) {
    // What the model returns for an event goes straight to the writer, but reaches the store only
    // when a test runs write_batch.
    writer.put(cell.with([&](Model& m) { return m.apply(e, mono, ms); }));
  }
  // Returns just the events posted since the last call, because the sink's list is swapped for an
  // empty one. The clock is built from mono, so a test moves time by adding to mono first.
  std::vector<AppEventKind> flush() {
    flush_events(slot, cell, ManualMonoClock(mono));
    std::vector<AppEventKind> out;
    for (const auto& e : std::exchange(sink->events, {})) out.push_back(e.kind);
    return out;
  }

  // The order of these members matters: the store opens inside dir, the writer takes the store,
  // and the cell's model takes wall. Each must be declared after what it uses.
  testing::TempDir dir;
  history::HistoryStore store = history::HistoryStore::open(dir / "history").value();
  HistoryWriter writer{store, rt.blocking_executor()};
  std::shared_ptr<testing::FixedClock> wall = std::make_shared<testing::FixedClock>(kWallSecs);
  ModelCell cell{Model(IdentityStatus{}, wall)};
  SinkSlot slot;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  Instant mono = Instant{} + std::chrono::hours(1);
  std::int64_t ms = kWallSecs * 1000;
};

TEST_F(DeleteHistory, OnlyFinishedTransfersGoAndTheUiHearsOfEachOnce) {
  const auto done = tid(1), active = tid(2);
  apply(added(done, {{"a", 10}}));
  apply(state(done, TransferState::sending()));
  apply(state(done, TransferState::delivered()));
  apply(added(active, {{"b", 10}}));
  apply(state(active, TransferState::sending()));
  // Clears the updates of the set-up, so the later flush shows the removal alone. The batch after
  // it puts both records in the store, giving the deletion something to remove.
  flush();
  testing::run_on(rt, writer.write_batch());
  ASSERT_EQ(store.load().value().size(), 2u);

  // Of five texts only the first counts: the second transfer is still sending, the third is
  // unknown, the fourth does not parse, and the last names the first again after a space.
  const auto n = delete_history(
      cell, writer, {done.to_base64(), active.to_base64(), tid(3).to_base64(), "not an id!", " " + done.to_base64()});
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(flush(), std::vector{AppEventKind::TransferRemoved});
  EXPECT_FALSE(cell.with([&](Model& m) { return m.has(done); }));
  EXPECT_TRUE(cell.with([&](Model& m) { return m.has(active); }));
  EXPECT_EQ(writer.pending(), 1u) << "the stored record's removal";
  testing::run_on(rt, writer.write_batch());
  EXPECT_EQ(store.load().value().size(), 1u);
}

TEST_F(DeleteHistory, AnUpdateHeldBackByTheRateLimitIsNeverSentAfterTheRemoval) {
  const auto id = tid(4);
  apply(added(id, {{"a", 10}}));
  apply(state(id, TransferState::sending()));
  // Two applied events give one update, as the flush reports a transfer's latest state once.
  EXPECT_EQ(flush(), std::vector{AppEventKind::TransferUpdated});
  mono += milliseconds(10);
  apply(state(id, TransferState::failed(peer::ErrorCode::Unknown)));
  EXPECT_TRUE(flush().empty()) << "held back: less than 100 ms since the last";
  EXPECT_EQ(delete_history(cell, writer, {id.to_base64()}), 1u);
  // Well past the 100 ms limit, so the held update would be due now if the deletion had not
  // dropped it.
  mono += milliseconds(500);
  EXPECT_EQ(flush(), std::vector{AppEventKind::TransferRemoved});
  mono += milliseconds(500);
  EXPECT_TRUE(flush().empty());
}

// ---- albums ----

class OnlyMe final : public albums::AlbumPeers {
 public:
  // With no other user or device to look up, the albums here belong to ann alone.
  std::string debug() const override { return "OnlyMe"; }
  std::optional<Username> me() override { return user("ann"); }
  std::optional<Username> username_of(const DeviceKey&) override { return std::nullopt; }
  std::optional<DeviceKey> device_of(const Username&) override { return std::nullopt; }
};

TEST(Albums, PinningReloadsTheModelAndAThirdPinFailsWithTheAlbumText) {
  testing::TempDir dir;
  auto service = albums::AlbumService::open(dir / "albums", std::make_shared<OnlyMe>()).value();
  std::vector<AlbumId> ids;
  // Created in the service directly, so the cell starts with no album views.
  for (const char* name : {"one", "two", "three"}) ids.push_back(service->create(name, {}).value().album.id);
  ModelCell cell{Model(IdentityStatus{})};

  EXPECT_EQ(need_albums(nullptr).error(), KivoError::make(KivoErrorCode::EngineNotRunning, "albums are not ready"));
  for (int i = 0; i < 2; ++i) {
    auto v = set_album_pinned(cell, *service, " " + ids[i].to_base64(), true);
    ASSERT_TRUE(v) << i;
    EXPECT_TRUE(v->pinned);
  }
  EXPECT_EQ(cell.with([](Model& m) { return m.album_views().size(); }), 3u) << "the pin reloaded every album";
  EXPECT_EQ(set_album_pinned(cell, *service, ids[2].to_base64(), true).error(),
            KivoError::make(KivoErrorCode::AlbumPinLimit, std::string(albums::to_text(albums::AlbumError::PinLimit))));
  // Text that is no album id gets the same error as an album that is gone.
  EXPECT_EQ(set_album_pinned(cell, *service, "%%", true).error(),
            KivoError::make(KivoErrorCode::UnknownAlbum, "unknown album"));

  // An album that went away since the last reload is unknown.
  ASSERT_TRUE(service->leave(ids[2]));
  // The cell may still hold a view of this album from the last reload, so the answer has to follow
  // the service.
  EXPECT_EQ(album_view(cell, service.get(), ids[2]).error(),
            KivoError::make(KivoErrorCode::UnknownAlbum, "unknown album"));
  EXPECT_TRUE(album_view(cell, service.get(), ids[0]));
  refresh_albums(cell, nullptr);
  EXPECT_TRUE(cell.with([](Model& m) { return m.album_views().empty(); })) << "no service: no albums";
}

TEST(Usernames, OneBadMemberFailsTheWholeList) {
  // Names are trimmed and keep their order.
  EXPECT_EQ(usernames({" ann ", "bob"}).value(), (std::vector{user("ann"), user("bob")}));
  const auto bad = usernames({"ann", "no spaces allowed", "bob"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, KivoErrorCode::InvalidArgument);
  // The parser's own text is passed on, so the message tells what is wrong with the name.
  EXPECT_EQ(bad.error().message, to_text(Username::parse("no spaces allowed").error()));
  EXPECT_TRUE(usernames({}).value().empty());
}

}  // namespace queries_test
}  // namespace kivo::app
