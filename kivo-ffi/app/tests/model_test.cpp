/*
 * Drives a Model through engine events and app calls and checks what comes out: the history
 * records a call returns, the reports taken afterwards, the views built from entries and the
 * changes gathered in the outbox. A typical test adds a transfer, sends it states and progress,
 * then reads its entry or view. The outbox accumulates over calls, so a test resets it where
 * earlier calls would blur the result. ReportRig adds a timed run to the shared rig, for the tests
 * that need a known duration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo-core/link/reports/ids.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "model_fixture.hpp"

namespace kivo::app {
namespace model_test {

using namespace test;
using engine::StateKind;
using history::FileOutcome;
using history::HistoryOutcome;

// 300 + 700 = 1000 bytes in all. The sizes matter: a repeated Added matches files by size.
const std::vector<engine::FileSummary> kTwoFiles{{"a.txt", 300}, {"b.txt", 700}};

// How many history records each event hands back, over whole sequences.
TEST(Model, HistoryCopiesAtTheEventsThatChangeTheRecord) {
  const auto id = tid(1);
  struct Step {
    TransferEvent event;
    // Expected size of what apply returns for this event: 1 where the history changes, 0 where
    // only the live entry does.
    std::size_t records;
  };
  // The steps share one model, so each relies on those before it. The first must come before Added
  // to hit an unknown id, and the failure after the delivery shows that a second final state still
  // hands back a record.
  const std::vector<Step> steps{
      {state(id, TransferState::sending()), 0},  // before Added: not known yet
      {added(id, kTwoFiles), 1},
      {state(id, TransferState::sending()), 0},
      {route(id, engine::Route::Direct), 0},
      {progress(id, 100), 0},
      {compression(id, 100, 80), 0},
      {file_done(id, 0), 1},
      {file_failed(id, 7, peer::ErrorCode::Busy), 1},  // out of range: record still handed back
      {state(id, TransferState::paused_user()), 0},
      {state(id, TransferState::held(kWallSecs + 3600)), 0},
      {via_server(id, 10, 1000), 0},
      {state(id, TransferState::delivered()), 1},
      {state(id, TransferState::failed(peer::ErrorCode::Busy)), 1},
      {progress(tid(9), 5), 0},  // unknown transfer
  };
  ModelRig rig;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(rig.apply(steps[i].event).size(), steps[i].records) << "step " << i;
    rig.advance(10ms);
  }
  // Not live any more: dropped.
  rig.model.engine_stopped();
  // Progress hands back nothing even for a live transfer, but file_done returned a record in the
  // sequence above. The second check is the one that shows events being dropped after the stop.
  EXPECT_TRUE(rig.apply(progress(id, 1)).empty());
  EXPECT_TRUE(rig.apply(file_done(id, 0)).empty());
}

TEST(Model, DeliveredClosesPendingFilesAndSumsDoneBytes) {
  ModelRig rig;
  const auto id = tid(1);
  rig.apply(added(id, {{"a", 300}, {"b", 700}, {"c", 50}}));
  rig.apply(file_failed(id, 2, peer::ErrorCode::SourceChanged));
  // Well short of the 1000 bytes that will count as done, so the final sum cannot come from the
  // last progress report.
  rig.apply(progress(id, 120));
  const auto out = rig.apply(state(id, TransferState::delivered()));
  ASSERT_EQ(out.size(), 1u);
  const auto& r = out[0];
  EXPECT_EQ(r.outcome, HistoryOutcome::delivered());
  // No file_done came for the first two files: the delivered state itself closes those still
  // pending. The third already has an outcome and keeps it.
  EXPECT_EQ(r.files[0].outcome, FileOutcome::done());
  EXPECT_EQ(r.files[1].outcome, FileOutcome::done());
  EXPECT_EQ(r.files[2].outcome, FileOutcome::failed(peer::ErrorCode::SourceChanged));
  // 300 + 700; the 50 bytes of the failed file are left out and the 120 from progress is replaced.
  EXPECT_EQ(r.done_bytes, 1000u);
  EXPECT_EQ(r.finished_at, rig.ms);
}

TEST(Model, AddedKeepsOutcomesOfSameSizedFilesAndUsesPendingSources) {
  ModelRig rig;
  const auto id = tid(1);
  // The id is not known yet, so there is no record to hand back. Both calls are remembered until
  // the Added event takes them up.
  EXPECT_TRUE(rig.model.set_sources(id, {"/src/a", "/src/b", "/src/extra"}).empty());
  EXPECT_TRUE(rig.model.mark_album_only(id).empty());
  // The third source path has no file to belong to, since this event lists two.
  rig.apply(added(id, kTwoFiles, false, peer_key(1), "hi"));
  rig.apply(file_done(id, 0, "/saved/a"));
  const auto created = rig.model.entry(id)->record.created_at;
  // Moves the time so that a created_at taken anew by the second Added would differ from the
  // first.
  rig.advance(1s);
  // Restored after a restart: the second file changed size, the note went away.
  const auto out = rig.apply(added(id, {{"a.txt", 300}, {"b.txt", 701}}));
  ASSERT_EQ(out.size(), 1u);
  const auto& r = out[0];
  EXPECT_EQ(r.created_at, created);
  // Set before the first Added, and kept through the second, whose event says nothing of albums.
  // The note is part of the event, so its absence there clears it.
  EXPECT_TRUE(r.album_only);
  EXPECT_FALSE(r.note.has_value());
  EXPECT_EQ(r.files[0].outcome, FileOutcome::done());
  EXPECT_EQ(r.files[0].saved_path, std::filesystem::path("/saved/a"));
  EXPECT_EQ(r.files[0].source_path, std::filesystem::path("/src/a"));
  // 700 bytes became 701, so this counts as another file: it starts as pending and loses the
  // source path /src/b. The first file kept its 300 bytes and with them its outcome and both
  // paths.
  EXPECT_EQ(r.files[1].outcome, FileOutcome::pending());
  EXPECT_FALSE(r.files[1].saved_path.has_value());
  EXPECT_FALSE(r.files[1].source_path.has_value());
}

TEST(Model, HeldHours) {
  struct Case {
    std::int64_t ahead;
    std::uint32_t hours;
  };
  // A hold that outlasts a day keeps its true hours (39 h for a deadline 39 h away), so
  // that they agree with the deadline the details show.
  for (const auto& c : std::vector<Case>{{5400, 2}, {90000, 25}, {140400, 39}, {1799, 0}, {1800, 1}, {-50, 0}}) {
    // Hours are rounded to the nearest, with a half going up: 5400 s is 1.5 h and gives 2, 1800 s
    // gives 1, 1799 s gives 0. A deadline 50 s in the past gives 0, not a negative number.
    EXPECT_EQ(held_hours(kWallSecs + c.ahead, kWallSecs), c.hours) << c.ahead;
    ModelRig rig;
    const auto id = tid(1);
    rig.apply(added(id, kTwoFiles));
    // The cast is sound for the past deadline too, since kWallSecs - 50 is still positive.
    rig.apply(state(id, TransferState::held(static_cast<std::uint64_t>(kWallSecs + c.ahead))));
    EXPECT_EQ(rig.model.entry(id)->held_hours, c.hours) << c.ahead;
    const auto v = rig.view(id);
    EXPECT_EQ(v.status.phase, Phase::Held);
    EXPECT_EQ(v.status.held_hours, c.hours);
    // Each file repeats the hours of the transfer; the first one stands for them here.
    EXPECT_EQ(v.files[0].held_hours, c.hours);
  }
  // The plain difference would overflow a signed 64-bit integer, and the hours would not fit in 32
  // bits. The result stops at the largest value instead.
  EXPECT_EQ(held_hours(std::numeric_limits<std::int64_t>::max(), -10), std::numeric_limits<std::uint32_t>::max());
}

TEST(Model, RefreshHeldMarksOnlyChangedEntries) {
  ModelRig rig;
  const auto id = tid(1);
  rig.apply(added(id, kTwoFiles));
  // 6000 s is about 1.67 h, shown as 2.
  rig.apply(state(id, TransferState::held(kWallSecs + 6000)));
  EXPECT_EQ(rig.model.entry(id)->held_hours, 2u);
  // Adding and holding the transfer marked it as changed; without the reset the next check would
  // see those marks.
  rig.model.outbox().reset();
  // 5940 s are left, about 1.65 h, which still rounds to 2, so nothing is marked.
  rig.model.refresh_held(kWallSecs + 60);
  EXPECT_TRUE(rig.model.outbox().changed.empty());
  // 1000 s are left, about 0.28 h, which rounds to 0. The shown number changes and the entry is
  // marked.
  rig.model.refresh_held(kWallSecs + 5000);
  EXPECT_EQ(rig.model.entry(id)->held_hours, 0u);
  EXPECT_EQ(rig.model.outbox().changed, std::vector{id});
}

TEST(Model, RateIgnoresSamplesCloserThan250Ms) {
  ModelRig rig;
  const auto id = tid(1);
  rig.apply(added(id, kTwoFiles));
  rig.apply(state(id, TransferState::sending()));
  // The first sample only sets the base. The rate needs a second one at least 250 ms later.
  rig.apply(progress(id, 0));
  rig.advance(500ms);
  rig.apply(progress(id, 500));
  const auto rate = rig.model.entry(id)->speed.rate;
  ASSERT_TRUE(rate.has_value());
  // 500 bytes in 0.5 s. With no earlier rate to blend with, the first one is taken as it is.
  EXPECT_DOUBLE_EQ(*rate, 1000.0);
  rig.advance(100ms);
  // 100 ms after the last sample: the byte count is taken over at once, but the rate and its base
  // stay as they were.
  rig.apply(progress(id, 900));
  EXPECT_EQ(rig.model.entry(id)->record.done_bytes, 900u);
  EXPECT_EQ(rig.model.entry(id)->speed.rate, rate);
  rig.advance(400ms);
  rig.apply(progress(id, 1000));  // 500 bytes in 0.5 s since the last sample
  // The base is still the sample at 500 bytes. Had the early one at 900 replaced it, the new rate
  // would be 100 bytes in 0.4 s, or 250 per second, and the blend would fall below 1000.
  EXPECT_DOUBLE_EQ(*rig.model.entry(id)->speed.rate, 0.3 * 1000.0 + 0.7 * 1000.0);
  // A pause clears the rate, so that no old speed is shown while nothing moves.
  rig.apply(state(id, TransferState::paused_user()));
  EXPECT_FALSE(rig.model.entry(id)->speed.rate.has_value());
}

// A transfer driven to its end; reports of its files.
struct ReportRig : ModelRig {
  TransferId id = tid(3);
  // Only adds the transfer. A test then calls run for a timed course, or leaves it out for a
  // transfer that never started.
  explicit ReportRig(std::vector<engine::FileSummary> files, bool incoming = false, DeviceKey peer = peer_key(1)) {
    apply(added(id, std::move(files), incoming, peer));
  }
  // Waits 1 s before the first byte and takes 4 s from there to the last, so a duration counted
  // from the start of sending would be 5000 ms and not the expected 4000.
  void run(std::uint64_t done) {
    apply(state(id, incoming() ? TransferState::receiving() : TransferState::sending()));
    advance(1000ms);
    apply(progress(id, 1));  // first byte
    advance(4000ms);
    apply(progress(id, done));
  }
  // Reads the direction back from the record, so the constructor's flag need not be stored.
  bool incoming() const { return model.entry(id)->record.direction == history::HistoryDirection::Incoming; }
};

TEST(ModelReports, DeliveredFilesShareTheDurationBySize) {
  ReportRig rig({{"a.txt", 250}, {"b.txt", 750}});
  rig.model.set_contacts({link::ContactInfo{user("bob"), peer_key(1), {}, 0, link::ContactStatus::connected()}}, {});
  rig.apply(added(rig.id, {{"a.txt", 250}, {"b.txt", 750}}));  // takes up the username
  // Taken before the run: started_at is compared with this time, not with that of the first byte 1
  // s later.
  const auto start_ms = rig.ms;
  rig.run(1000);
  // Time between the last byte and the final state counts towards finished_at but not towards the
  // duration.
  rig.advance(500ms);
  rig.apply(state(rig.id, TransferState::delivered()));
  const auto reports = rig.model.take_reports();
  ASSERT_EQ(reports.size(), 2u);
  // Data moved from the first byte to the last in 4 s.
  EXPECT_EQ(reports[0].duration_ms, 1000u);
  // The 4000 ms are split by size: 4000 * 750 / 1000 = 3000 here and 4000 * 250 / 1000 = 1000 for
  // the first file. Each file's average is therefore that of the whole transfer, 250 bytes per
  // second.
  EXPECT_EQ(reports[1].duration_ms, 3000u);
  EXPECT_EQ(reports[0].avg_bytes_per_sec, 250u);
  EXPECT_EQ(reports[1].avg_bytes_per_sec, 250u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Each file is reported under an id of its own, derived from the transfer's id and the file's
    // index.
    EXPECT_EQ(reports[i].transfer_id, reports::file_transfer_id(rig.id, i));
    EXPECT_EQ(reports[i].outcome, api::ReportOutcome::Delivered);
    EXPECT_EQ(reports[i].direction, api::ReportDirection::Sent);
    EXPECT_EQ(reports[i].peer, user("bob"));
    // Neither a route event nor progress through the server came, and the report then says Direct.
    EXPECT_EQ(reports[i].route, api::ReportRoute::Direct);
    EXPECT_EQ(reports[i].started_at, start_ms / 1000);
    // Report times are whole seconds, record times milliseconds. The end lies 5500 ms after the
    // start and so reads as 5 s later.
    EXPECT_EQ(reports[i].finished_at, rig.ms / 1000);
  }
  // Reports come once: a second final state finds the outcome no longer active.
  rig.apply(state(rig.id, TransferState::failed(peer::ErrorCode::Busy)));
  EXPECT_TRUE(rig.model.take_reports().empty());
}

TEST(ModelReports, OutcomesByFinalState) {
  struct Case {
    const char* what;
    TransferState final_state;
    bool started;
    bool incoming;
    std::vector<std::optional<api::ReportOutcome>> outcomes;  // per file; none: no report
  };
  using O = api::ReportOutcome;
  // The first two files are settled before the end in each case, so they keep their own outcome.
  // Only the third takes its outcome from the final state, and it gets no report if the transfer
  // was cancelled before it started.
  const std::vector<Case> cases{
      {"expired", TransferState::expired(), true, false, {O::Delivered, O::Failed, O::Expired}},
      {"failed", TransferState::failed(peer::ErrorCode::Busy), true, true, {O::Saved, O::Failed, O::Failed}},
      {"cancelled after starting", TransferState::cancelled(false), true, false, {O::Delivered, O::Failed, O::Cancelled}},
      {"cancelled before starting", TransferState::cancelled(true), false, false, {O::Delivered, O::Failed, std::nullopt}},
  };
  for (const auto& c : cases) {
    ReportRig rig({{"a", 10}, {"b", 10}, {"c", 10}}, c.incoming);
    if (c.started) rig.run(15);
    rig.apply(file_done(rig.id, 0));
    rig.apply(file_failed(rig.id, 1, peer::ErrorCode::StorageFull));
    // Lets time pass in the case that skips run as well.
    rig.advance(1s);
    rig.apply(state(rig.id, c.final_state));
    const auto reports = rig.model.take_reports();
    std::vector<std::optional<O>> got(3);
    for (const auto& r : reports) {
      for (std::uint32_t i = 0; i < 3; ++i) {
        // Matched by id and not by position, because a file without a report leaves no gap in the
        // list. Its slot in got stays empty.
        if (r.transfer_id == reports::file_transfer_id(rig.id, i)) got[i] = r.outcome;
      }
      const bool arrived = r.outcome == O::Delivered || r.outcome == O::Saved;
      // Files that arrived carry an average speed, even the one done in the transfer that never
      // ran. Failed, expired and cancelled files have none.
      EXPECT_EQ(r.avg_bytes_per_sec.has_value(), arrived) << c.what;
    }
    EXPECT_EQ(got, c.outcomes) << c.what;
  }
}

TEST(ModelReports, NoneForABrowserAndNoneForNamesThatCleanToNothing) {
  // The all-default key marks the peer as a guest, and a transfer with a guest yields no reports
  // even when it is saved.
  ReportRig guest({{"a", 10}}, true, DeviceKey{});
  guest.run(10);
  guest.apply(state(guest.id, TransferState::saved()));
  EXPECT_TRUE(guest.model.take_reports().empty());

  // The first name is all control characters and cleans to nothing. The second loses its outer
  // spaces, the 0x7f and the two-byte U+0085. Its literal is split in two because the hex escape
  // would otherwise swallow the following "a" as one more digit.
  ReportRig rig({{"\x01\x1f\t", 10}, {"  n\x7f" "ame\xc2\x85 ", 10}, {std::string(300, 'x'), 0}});
  rig.run(20);
  rig.apply(via_server(rig.id, 5, 20));
  rig.apply(state(rig.id, TransferState::delivered()));
  const auto reports = rig.model.take_reports();
  ASSERT_EQ(reports.size(), 2u);
  // The file whose name vanished has no report, so the second file comes first.
  EXPECT_EQ(reports[0].file_name, "name");
  // The 300 characters are cut to 255.
  EXPECT_EQ(reports[1].file_name, std::string(255, 'x'));
  EXPECT_EQ(reports[1].duration_ms, 0u);  // an empty file's share
  EXPECT_FALSE(reports[1].avg_bytes_per_sec.has_value());
}

TEST(ModelReports, RouteWithoutARouteEvent) {
  ReportRig rig({{"a", 10}});
  rig.run(10);
  // Progress through the server is the only hint of the route here, and it is enough for the
  // report to say Held.
  rig.apply(via_server(rig.id, 10, 10));
  rig.apply(state(rig.id, TransferState::delivered()));
  EXPECT_EQ(rig.model.take_reports().at(0).route, api::ReportRoute::Held);
}

TEST(ModelView, StatusFromStateAndOutcome) {
  // One engine state and the status expected from it. The metered flag and the direction are
  // inputs too, because metered_wait needs both besides the wait for Wi-Fi.
  struct Case {
    const char* what;
    bool incoming;
    bool metered;
    TransferState st;
    Phase phase;
    PauseKind pause;
    bool by_peer;
    bool metered_wait;
    std::optional<std::string> error;
  };
  using peer::DeferReason;
  // The three Wi-Fi cases differ only in direction and metering, and metered_wait is set for the
  // incoming, metered one alone. A pause by the peer counts as PeerPaused only with the code
  // Paused; with Busy it becomes an error that shows its code.
  const std::vector<Case> cases{
      {"sending", false, false, TransferState::sending(), Phase::Sending, PauseKind::None, false, false, {}},
      {"wifi metered in", true, true, TransferState::paused_deferred(DeferReason::WaitingForWifi), Phase::Paused,
       PauseKind::WaitingForWifi, false, true, {}},
      {"wifi metered out", false, true, TransferState::paused_deferred(DeferReason::WaitingForWifi), Phase::Paused,
       PauseKind::WaitingForWifi, false, false, {}},
      {"wifi unmetered", true, false, TransferState::paused_deferred(DeferReason::WaitingForWifi), Phase::Paused,
       PauseKind::WaitingForWifi, false, false, {}},
      {"low storage", true, false, TransferState::paused_deferred(DeferReason::LowStorage), Phase::Paused,
       PauseKind::LowStorage, false, false, {}},
      {"deferred other", true, false, TransferState::paused_deferred(DeferReason::Other), Phase::Paused,
       PauseKind::Offline, false, false, {}},
      {"peer paused", false, false, TransferState::paused_peer(peer::ErrorCode::Paused), Phase::Paused,
       PauseKind::PeerPaused, true, false, {}},
      {"peer busy", false, false, TransferState::paused_peer(peer::ErrorCode::Busy), Phase::Paused, PauseKind::Error,
       false, false, "busy"},
      {"failed", false, false, TransferState::failed(peer::ErrorCode::NotContact), Phase::Failed, PauseKind::None,
       false, false, "not_contact"},
      {"cancelled by peer", false, false, TransferState::cancelled(true), Phase::Cancelled, PauseKind::None, true,
       false, {}},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.model.set_metered(c.metered);
    const auto id = tid(1);
    rig.apply(added(id, kTwoFiles, c.incoming));
    rig.apply(state(id, c.st));
    const auto v = rig.view(id);
    EXPECT_EQ(v.status.phase, c.phase) << c.what;
    EXPECT_EQ(v.status.pause, c.pause) << c.what;
    EXPECT_EQ(v.status.by_peer, c.by_peer) << c.what;
    EXPECT_EQ(v.status.metered_wait, c.metered_wait) << c.what;
    EXPECT_EQ(v.status.error_code, c.error) << c.what;
    // Only the NotContact failure is a problem with the contact. One side is made a std::string so
    // that the texts are compared and not two pointers.
    EXPECT_EQ(v.status.contact_problem, c.what == std::string("failed")) << c.what;
  }
}

// A pause for a local failure shows the engine's reason (the folder and the system's
// words) in place of the code's text, until a state without one comes.
TEST(ModelView, APauseWithAReasonShowsIt) {
  ModelRig rig;
  const auto id = tid(1);
  rig.apply(added(id, kTwoFiles, true));
  const auto paused = TransferState::paused_peer(peer::ErrorCode::Internal);
  // Written out because the state helper takes no reason.
  rig.apply({TransferEvent::State{id, paused, "/home/me/Downloads: Read-only file system"}});
  auto v = rig.view(id);
  EXPECT_EQ(v.status.pause, PauseKind::Error);
  EXPECT_EQ(v.status.error_code, "internal");
  EXPECT_EQ(v.status.error_text, "/home/me/Downloads: Read-only file system");
  // The same state without a reason: the earlier text must not linger, so the view falls back to
  // the text of the code.
  rig.apply(state(id, paused));
  EXPECT_EQ(rig.view(id).status.error_text, std::string(errors::code_text(peer::ErrorCode::Internal)));
}

TEST(ModelView, AnActiveEntryIsOfflineUntilTheEngineStartsWithoutIt) {
  // No outcome is set, so the record loads as a transfer that was still active.
  history::HistoryRecord r;
  r.id = tid(1);
  r.peer = peer_key(1);
  r.files = {{"a", 100, FileOutcome::pending(), std::nullopt, std::nullopt}};
  r.created_at = 5;
  r.done_bytes = 40;
  ModelRig rig;
  rig.model.load_history({r});
  auto v = rig.view(r.id);
  EXPECT_EQ(v.status.phase, Phase::Paused);
  EXPECT_EQ(v.status.pause, PauseKind::Offline);
  // The only file takes all 40 of the record's done bytes.
  EXPECT_EQ(v.files[0].done_bytes, 40);
  EXPECT_EQ(v.updated_ms, 5);

  // The empty list means the engine knows no transfer. The active entry is closed as interrupted,
  // and its record is handed back as a history change.
  const auto out = rig.model.engine_started({}, rig.mono, rig.ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].outcome, HistoryOutcome::interrupted());
  v = rig.view(r.id);
  EXPECT_EQ(v.status.phase, Phase::Failed);
  EXPECT_EQ(v.status.error_code, "interrupted");
  EXPECT_EQ(v.status.error_text, "the app stopped before this send finished");
  EXPECT_EQ(v.files[0].error_code, "interrupted");
  EXPECT_EQ(v.finished_ms, rig.ms);
}

TEST(ModelView, FilesShareTheDoneBytesInOrder) {
  ModelRig rig;
  const auto id = tid(1);
  // The total includes all four files, 400 bytes, even after the last one fails.
  rig.apply(added(id, {{"a", 100}, {"b", 100}, {"c", 100}, {"d", 100}}, true));
  rig.apply(state(id, TransferState::receiving()));
  rig.apply(file_done(id, 1, "/dl/b"));
  rig.apply(file_failed(id, 3, peer::ErrorCode::StorageFull));
  rig.apply(progress(id, 250));
  const auto v = rig.view(id);
  ASSERT_EQ(v.files.size(), 4u);
  EXPECT_EQ(v.files[0].done_bytes, 100);
  // All 100 bytes of this file are in, yet it stays Receiving until its own file_done comes.
  EXPECT_EQ(v.files[0].phase, Phase::Receiving);
  EXPECT_EQ(v.files[1].phase, Phase::Saved);
  EXPECT_EQ(v.files[1].saved_path, "/dl/b");
  // 250 bytes less 100 for each of the first two files leaves 50 for the third.
  EXPECT_EQ(v.files[2].done_bytes, 50);
  EXPECT_EQ(v.files[3].phase, Phase::Failed);
  EXPECT_EQ(v.files[3].error_code, "storage_full");
  EXPECT_EQ(v.total_bytes, 400);
  EXPECT_EQ(v.done_bytes, 250);
  EXPECT_TRUE(v.live);
}

TEST(ModelView, GuestPeerAndViewsOrder) {
  ModelRig rig;
  // Same created time: id byte order decides; a later one comes last.
  rig.apply(added(tid(2, 1), kTwoFiles, true, DeviceKey{}));
  // Added out of id order within the same millisecond, so that views sorted by arrival would fail
  // the checks.
  rig.apply(added(tid(1, 9), kTwoFiles));
  rig.apply(added(tid(2, 0), kTwoFiles));
  // One millisecond is enough to put the next transfer last, although its id is the smallest.
  rig.advance(1ms);
  rig.apply(added(tid(0, 0), kTwoFiles));
  const auto views = rig.model.views();
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].id, id_text(tid(1, 9)));
  EXPECT_EQ(views[1].id, id_text(tid(2, 0)));
  EXPECT_EQ(views[2].id, id_text(tid(2, 1)));
  EXPECT_EQ(views[3].id, id_text(tid(0, 0)));
  EXPECT_TRUE(views[2].from_guest);
  EXPECT_FALSE(views[0].from_guest);
}

TEST(ModelNotices, ContactNoticesReplaceAndOverflowResyncs) {
  ModelRig rig;
  // A reference into the model's outbox, so each check below sees the queue as it is at that
  // moment.
  auto& q = rig.model.outbox().notices;
  rig.model.notice(ContactOnline{"ann"});
  rig.model.notice(KeyChanged{"ann"});
  rig.model.notice(KeyChanged{"ann"});  // equal to a queued one: dropped
  rig.model.notice(ContactOffline{"ann"});
  // Going offline replaced the queued online notice for the same contact and took a new place at
  // the end. KeyChanged is not replaced this way and stays first.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], Notice(KeyChanged{"ann"}));
  EXPECT_EQ(q[1], Notice(ContactOffline{"ann"}));

  // Full: the oldest contact notice goes first.
  for (int i = 0; q.size() < kMaxNotices; ++i) rig.model.notice(GuestGone{std::to_string(i)});
  // The filler notices differ in their number, so none is dropped as a duplicate. This one finds
  // the queue full and takes the place of ContactOffline, which keeps the size at the limit
  // without a resync.
  rig.model.notice(GuestEnded{});
  EXPECT_EQ(q.size(), kMaxNotices);
  EXPECT_EQ(std::count(q.begin(), q.end(), Notice(ContactOffline{"ann"})), 0);
  EXPECT_FALSE(rig.model.outbox().resync);

  // Full without contact notices: emptied, resync, then the new one alone.
  rig.model.notice(IdentityInvalidated{});
  ASSERT_EQ(q.size(), 1u);
  // The KeyChanged notice still in the queue does not count as one that may make room, so it was
  // cleared with the rest.
  EXPECT_EQ(q[0], Notice(IdentityInvalidated{}));
  EXPECT_TRUE(rig.model.outbox().resync);
}

TEST(ModelNotices, GuestOffersCompareEveryField) {
  ModelRig rig;
  GuestOfferView offer{"id", "phone", "10.0.0.2", {{"a", 1}}, 1};
  rig.model.notice(GuestWaiting{offer});
  rig.model.notice(GuestWaiting{offer});
  // A change deep inside the offer, in one file's size, is enough to make it a new notice. The
  // exact repeat before it was dropped, which leaves two.
  offer.files[0].size = 2;
  rig.model.notice(GuestWaiting{offer});
  EXPECT_EQ(rig.model.outbox().notices.size(), 2u);
}

TEST(Model, SetContactsNamesEarlierEntries) {
  ModelRig rig;
  rig.apply(added(tid(1), kTwoFiles, false, peer_key(1)));
  rig.apply(added(tid(2), kTwoFiles, false, peer_key(2)));
  // Clears the marks from adding the two transfers, so that only those of set_contacts remain.
  rig.model.outbox().reset();
  const std::vector<link::ContactInfo> contacts{
      {user("cara"), peer_key(1), {}, 1'700'000'000, link::ContactStatus::connected(), true, false}};
  const std::vector<api::WaitingAdd> waiting{{user("dan"), 1'700'000'100}};
  const auto out = rig.model.set_contacts(contacts, waiting);
  // Contacts are matched to transfers by key: the second transfer has peer_key(2), which is not in
  // the list, and is left alone.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, tid(1));
  EXPECT_EQ(out[0].peer_username, user("cara"));
  EXPECT_EQ(rig.model.outbox().changed, std::vector{tid(1)});
  EXPECT_TRUE(rig.model.outbox().contacts_changed);
  ASSERT_EQ(rig.model.contacts().contacts.size(), 1u);
  EXPECT_EQ(rig.model.contacts().contacts[0],
            (ContactView{"cara", true, false, ContactStatusKind::Connected, 1'700'000'000'000}));
  // Contact times arrive in seconds and are shown in milliseconds, hence the factor of 1000.
  EXPECT_EQ(rig.model.contacts().waiting[0], (WaitingView{"dan", 1'700'000'100'000}));
  EXPECT_EQ(rig.view(tid(1)).peer, "cara");
  // The same list again changes nothing.
  rig.model.outbox().reset();
  EXPECT_TRUE(rig.model.set_contacts(contacts, waiting).empty());
  EXPECT_TRUE(rig.model.outbox().empty());
  // A new transfer with the peer takes up the name.
  rig.apply(added(tid(3), kTwoFiles, false, peer_key(1)));
  EXPECT_EQ(rig.model.entry(tid(3))->record.peer_username, user("cara"));
}

TEST(Model, SendAgainPlan) {
  ModelRig rig;
  rig.model.set_contacts({{user("eve"), peer_key(1), {}, 0, link::ContactStatus::connected(), false, false}}, {});
  const auto id = tid(1);
  // The second file is sent under a name that differs from that of its source, which the plan
  // below has to carry along.
  rig.apply(added(id, {{"a.txt", 10}, {"renamed.txt", 20}}, false, peer_key(1), "note"));
  EXPECT_FALSE(rig.model.send_again(id).has_value());  // still sending
  rig.apply(state(id, TransferState::failed(peer::ErrorCode::Busy)));
  EXPECT_FALSE(rig.view(id).can_send_again);  // sources unknown
  // The transfer is known here, so the paths go to its files at once and do not wait for an Added.
  rig.model.set_sources(id, {"/home/u/a.txt", "/home/u/b.txt"});
  EXPECT_TRUE(rig.view(id).can_send_again);
  const auto plan = rig.model.send_again(id);
  ASSERT_TRUE(plan.has_value());
  // A name is given only where it differs from that of the source file: none for a.txt, but
  // renamed.txt for b.txt.
  EXPECT_EQ(*plan, (SendAgainPlan{"eve",
                                  {"/home/u/a.txt", "/home/u/b.txt"},
                                  {std::nullopt, std::optional<std::string>("renamed.txt")},
                                  "note"}));

  // Without a peer username it cannot be sent again.
  ModelRig other;
  other.apply(added(id, {{"a.txt", 10}}, false, peer_key(7)));
  // With the sources known and the transfer failed, the missing username is the only thing left
  // that rules out sending again.
  other.model.set_sources(id, {"/a.txt"});
  other.apply(state(id, TransferState::failed(peer::ErrorCode::Busy)));
  EXPECT_FALSE(other.view(id).can_send_again);
  EXPECT_FALSE(other.model.send_again(id).has_value());
}

TEST(Model, SettersFlagOnlyRealChanges) {
  ModelRig rig;
  // The link of a new model is already in its reset state, so this sets no flag.
  rig.model.link_reset();
  EXPECT_FALSE(rig.model.outbox().link_changed);
  rig.model.set_engine(true, std::nullopt);
  EXPECT_TRUE(rig.model.outbox().link_changed);
  EXPECT_TRUE(rig.model.link().engine_running);

  rig.apply(added(tid(1), kTwoFiles, true));
  rig.apply(state(tid(1), TransferState::paused_deferred(peer::DeferReason::WaitingForWifi)));
  rig.apply(added(tid(2), kTwoFiles, false));
  rig.apply(state(tid(2), TransferState::paused_deferred(peer::DeferReason::WaitingForWifi)));
  // Both transfers wait for Wi-Fi, but only the incoming one is listed.
  EXPECT_EQ(rig.model.waiting_for_wifi(), std::vector{tid(1)});

  rig.model.outbox().reset();
  // The model starts as unmetered, so this is no change.
  rig.model.set_metered(false);
  EXPECT_TRUE(rig.model.outbox().changed.empty());
  rig.model.set_metered(true);
  // Both waiting transfers are marked, the outgoing one too.
  EXPECT_EQ(rig.model.outbox().changed.size(), 2u);

  rig.model.outbox().reset();
  rig.model.engine_stopped();
  EXPECT_EQ(rig.model.outbox().changed.size(), 2u);
  EXPECT_FALSE(rig.model.entry(tid(1))->live);
  // The wait belonged to the running engine, so no transfer counts as waiting once it has stopped.
  EXPECT_TRUE(rig.model.waiting_for_wifi().empty());
}

TEST(Model, AlbumChangesAndRemovals) {
  ModelRig rig;
  albums::Album a{AlbumId{{1}}, "Trip", user("ann"), {user("ann"), user("bob")}, 100, 1, false};
  albums::Album b{AlbumId{{2}}, "Home", user("ann"), {user("ann")}, 200, 1, false};
  rig.model.set_albums({a, b});
  EXPECT_EQ(rig.model.outbox().changed_albums.size(), 2u);
  // Albums carry their creation time in seconds, views in milliseconds.
  EXPECT_EQ(rig.model.album(a.id)->created_ms, 100'000);
  EXPECT_EQ(rig.model.album(a.id)->members, (std::vector<std::string>{"ann", "bob"}));
  rig.model.outbox().reset();
  b.pinned = true;
  // The list replaces the whole set: the album missing from it is reported as removed, and the
  // other as changed because its pin differs.
  rig.model.set_albums({b});
  EXPECT_EQ(rig.model.outbox().changed_albums, std::vector{b.id});
  EXPECT_EQ(rig.model.outbox().removed_albums, std::vector{a.id});
  ASSERT_EQ(rig.model.album_views().size(), 1u);
  EXPECT_TRUE(rig.model.album_views()[0].pinned);
}

TEST(Model, IdentityStatus) {
  // An invalidated key wins over all else: both the username and the account status are dropped.
  EXPECT_EQ(identity_status(user("amy"), true, AccountStatusKind::Approved),
            (IdentityStatus{IdentityKind::KeyInvalidated, std::nullopt, AccountStatusKind::Unknown, std::nullopt}));
  // Without a username the account status has nothing to belong to and becomes Unknown.
  EXPECT_EQ(identity_status(std::nullopt, false, AccountStatusKind::Approved),
            (IdentityStatus{IdentityKind::Unregistered, std::nullopt, AccountStatusKind::Unknown, std::nullopt}));
  EXPECT_EQ(identity_status(user("amy"), false, std::nullopt),
            (IdentityStatus{IdentityKind::Registered, "amy", AccountStatusKind::Unknown, std::nullopt}));
  EXPECT_EQ(identity_status(user("amy"), false, AccountStatusKind::Pending).account, AccountStatusKind::Pending);
}

}  // namespace model_test
}  // namespace kivo::app
