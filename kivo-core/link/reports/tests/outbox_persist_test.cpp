/*
 * Runs a ReportQueue against a real file in a temporary directory and compares what is on disk
 * with the document the queue holds in memory. A submit alone writes nothing: a later step or
 * flush takes the reports in and writes the change. Opening a second queue on the same path plays
 * the part of a restart. The scripted sink is shared by the queues of a test, so its list of sends
 * runs on across a reopen. File faults are set for a scope, and the writes after that scope must
 * succeed again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kivo-core/link/reports/ids.hpp"
#include "kivo-core/link/reports/report_queue.hpp"
#include "kivo-core/util/private_file.hpp"
#include "reports_fixture.hpp"
#include "testing/async_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::reports::test {
namespace outbox_persist_test {

using testing::run_awaitable;

// Handed to step and flush as the current time, so expected times are exact sums such as kNow +
// 601, not clock readings.
constexpr std::int64_t kNow = 1700000000;

// Counts matches that do not overlap, since each search resumes after the last match. `what` must
// not be empty: the position would then never move on and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Keeps the order of the entries, so comparing the result checks order as well as membership.
std::vector<TransferId> ids_of(const Doc& d) {
  std::vector<TransferId> out;
  for (const Pending& p : d.entries) out.push_back(p.report.transfer_id);
  return out;
}

class OutboxFiles : public testing::RuntimeFixture {
 protected:
  testing::TempDir dir;
  std::filesystem::path path = dir / "outbox.cbor";
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();

  std::shared_ptr<ReportQueue> open_queue() { return ReportQueue::open(path, sink, rt.blocking_executor()); }
  // A file that does not decode fails the test without ending it; the empty Doc returned then lets
  // the remaining checks run.
  Doc on_disk() {
    auto d = decode_doc(testing::read_file(path));
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : Doc{};
  }
};

TEST_F(OutboxFiles, EveryChangeIsWrittenAndAReopenKeepsAllButThePause) {
  auto q = open_queue();
  q->submit(reports_range(1, 4));
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written at open or submit";
  // Answers are used up in send order: report 1 gets sent, report 2 gets the retry with a 600 s
  // wait.
  sink->script({SinkOutcome::sent(), SinkOutcome::retry(600)});

  run_awaitable(q->step(kNow));  // report 1 is sent
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_EQ(on_disk(), q->document());
  EXPECT_EQ(ids_of(on_disk()), (std::vector{id_n(2), id_n(3)}));

  run_awaitable(q->step(kNow + 1));  // report 2 fails: postponed by 600 s, the outbox paused
  const Doc before = q->document();
  // The wait counts from the time given to the step: kNow + 1 + 600.
  EXPECT_EQ(q->paused_until(), kNow + 601);
  ASSERT_EQ(on_disk(), before);
  EXPECT_EQ(before.entries.at(0).attempts, 1u);
  EXPECT_EQ(before.entries.at(0).next_at, kNow + 601);
  EXPECT_EQ(before.seen, (std::vector{id_n(1), id_n(2), id_n(3)}));

  // A step that changes nothing does not write.
  std::filesystem::remove(path);
  // Report 3 is due by its own next_at but held by the pause, so no send is tried. The file was
  // removed first so that a needless write would show as a new file.
  EXPECT_EQ(run_awaitable(q->step(kNow + 2)), (ReportQueue::Step{false, kNow + 601}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Puts back the file removed above, because the reopen below must find the state left by the
  // failed send.
  testing::write_file(path, encode_doc(before));

  auto again = open_queue();
  EXPECT_EQ(again->document(), before) << "entries, attempts, next_at and seen ids survive";
  EXPECT_EQ(again->paused_until(), 0) << "a restart lifts the pause";
  // Report 3 was only held by the pause and goes at once; report 2 keeps its next_at.
  EXPECT_EQ(run_awaitable(again->step(kNow + 3)), (ReportQueue::Step{true, kNow + 601}));
  EXPECT_EQ(sink->sent().back(), id_n(3));
  EXPECT_EQ(ids_of(on_disk()), std::vector{id_n(2)});
  // Both reports have left the entries, so only the seen ids can stop them. Report 2 is not due
  // before kNow + 601, hence the sink stays at three sends: 1, 2 and 3.
  again->submit({report_n(1), report_n(3)});
  run_awaitable(again->step(kNow + 4));
  EXPECT_EQ(sink->sent().size(), 3u) << "remembered ids still block duplicates";
  EXPECT_EQ(ids_of(on_disk()), std::vector{id_n(2)});
}

TEST_F(OutboxFiles, AFailedWriteKeepsTheOldFileAndIsTriedAgain) {
  for (const FileStage stage : {FileStage::OpenTemp, FileStage::Write, FileStage::Flush, FileStage::Rename}) {
    SCOPED_TRACE(static_cast<int>(stage));
    std::filesystem::remove(path);
    // Starts from an empty Doc rather than from the file, so report 1 is new again in every round
    // although the sink and path are shared.
    auto q = ReportQueue::with(path, Doc{}, sink, rt.blocking_executor());
    q->submit({report_n(1)});
    // A flush writes without sending: report 1 is still among the entries afterwards.
    run_awaitable(q->flush(kNow));
    const auto old_bytes = testing::read_file(path);
    ASSERT_EQ(ids_of(on_disk()), std::vector{id_n(1)});

    q->submit({report_n(2)});
    {
      // The fault covers just this block; the step further down has to write without it.
      ScopedFileFault fault(stage, std::errc::io_error);
      testing::LogCapture logs;
      run_awaitable(q->flush(kNow));
      EXPECT_EQ(logs.text(), "could not write the report outbox\n");
    }
    EXPECT_EQ(testing::read_file(path), old_bytes) << "the old file is intact";
    EXPECT_EQ(ids_of(q->document()), (std::vector{id_n(1), id_n(2)})) << "nothing is lost in memory";
    if (stage == FileStage::Rename) {
      // As if the process died between the write and the rename: a restart reads the old file.
      EXPECT_TRUE(std::filesystem::exists(private_temp_path(path)));
      EXPECT_EQ(ReportQueue::open(path, sink, rt.blocking_executor())->document(), decode_doc(old_bytes).value());
    }

    // The outbox stayed dirty: the next step writes, with nothing new to send.
    sink->script({SinkOutcome::retry()});
    // Report 1 is sent again here and the scripted retry keeps it in the outbox. With the sink's
    // default answer it would leave, and one entry would remain instead of two.
    run_awaitable(q->step(kNow));
    EXPECT_EQ(on_disk(), q->document());
    EXPECT_EQ(on_disk().entries.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(private_temp_path(path)));
  }
}

TEST_F(OutboxFiles, ALoadedFileIsRewrittenInItsCurrentForm) {
  // Version 7, an unknown key at the top and in an entry: accepted, and gone at the next write.
  Doc doc;
  doc.version = 7;
  doc.entries = {Pending{report_n(1), kNow, 2, kNow + 60}};
  doc.seen = {id_n(1)};
  auto bytes = encode_doc(doc);
  // The count in the map header must match the pairs that follow, so it is raised together with
  // the insertion of the extra key and value right behind it.
  bytes[0] = 0xa4;  // one more entry in the top map
  const std::vector<std::uint8_t> extra = {0x65, 'e', 'x', 't', 'r', 'a', 0x82, 0x01, 0x02};
  bytes.insert(bytes.begin() + 1, extra.begin(), extra.end());
  testing::write_file(path, bytes);

  auto q = open_queue();
  EXPECT_EQ(q->document(), doc);
  // Moves next_at from kNow + 60 to 0 and leaves attempts at 2. The flush then writes the entry
  // that way, with version 1 in place of the loaded 7.
  q->retry_now();
  run_awaitable(q->flush(kNow));
  Doc expected = doc;
  expected.version = 1;
  expected.entries[0].next_at = 0;
  EXPECT_EQ(testing::read_file(path), encode_doc(expected));

  // 600 entries load as they are; the first report accepted trims to the 500 newest.
  Doc big;
  for (std::uint32_t n = 0; n < 600; ++n) {
    big.entries.push_back(Pending{report_n(n), kNow, 0, 0});
    big.seen.push_back(id_n(n));
  }
  testing::write_file(path, encode_doc(big));
  auto loaded = open_queue();
  EXPECT_EQ(loaded->document().entries.size(), 600u);
  run_awaitable(loaded->flush(kNow));
  EXPECT_EQ(loaded->document().entries.size(), 600u) << "an ingest without a new report trims nothing";
  testing::LogCapture logs;
  loaded->submit({report_n(600)});
  run_awaitable(loaded->flush(kNow));
  const Doc trimmed = on_disk();
  ASSERT_EQ(trimmed.entries.size(), 500u);
  // 600 loaded entries and one new make 601, so the 101 oldest go, ids 0 to 100, and 101 to 600
  // stay.
  EXPECT_EQ(trimmed.entries.front().report.transfer_id, id_n(101));
  EXPECT_EQ(trimmed.entries.back().report.transfer_id, id_n(600));
  EXPECT_EQ(count_of(logs.text(), "report dropped: the outbox is full transfer="), 101u);
  EXPECT_EQ(trimmed.seen.size(), 601u) << "ids are trimmed only beyond 1000";

  // A damaged file starts the outbox empty and stays until the next write replaces it.
  testing::write_file(path, std::string("\xa3garbage"));
  auto fresh = open_queue();
  EXPECT_EQ(fresh->document(), Doc{});
  fresh->submit({report_n(9)});
  run_awaitable(fresh->flush(kNow));
  EXPECT_EQ(ids_of(on_disk()), std::vector{id_n(9)});
}

TEST_F(OutboxFiles, OpeningTheReportsDirectory) {
  const auto reports_dir = dir / "data" / "reports";
  // This open takes the directory, not the file: it creates the missing levels and puts
  // outbox.cbor inside.
  auto q = open(reports_dir, sink, rt.blocking_executor());
  ASSERT_TRUE(q->path());
  EXPECT_EQ(*q->path(), reports_dir / "outbox.cbor");
  EXPECT_EQ(testing::mode_of(reports_dir), 0700u);
  q->submit({report_n(1)});
  run_awaitable(q->flush(kNow));
  EXPECT_TRUE(std::filesystem::exists(reports_dir / "outbox.cbor"));

  // A directory that cannot be made: the outbox lives in memory and never touches the disk.
  const auto other = dir / "other" / "reports";
  std::shared_ptr<ReportQueue> memory;
  {
    ScopedFileFault fault(FileStage::CreateDir, std::errc::io_error);
    testing::LogCapture logs;
    memory = open(other, sink, rt.blocking_executor());
    // rfind from position 0 tests for a prefix; the error text after it is left open.
    EXPECT_EQ(logs.text().rfind("the report outbox could not be opened; reports are kept in memory this run error=", 0),
              0u)
        << logs.text();
  }
  // An empty path marks the queue that lives in memory. Step and flush still work on it, they just
  // have nothing to write to.
  EXPECT_FALSE(memory->path());
  memory->submit({report_n(1), report_n(2)});
  sink->script({SinkOutcome::retry()});
  EXPECT_EQ(run_awaitable(memory->step(kNow)), (ReportQueue::Step{true, kNow + 30}));
  run_awaitable(memory->flush(kNow));
  EXPECT_EQ(ids_of(memory->document()), (std::vector{id_n(1), id_n(2)}));
  // Checks the parent as well: the failed open and the later flush must not leave even that
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

}  // namespace outbox_persist_test
}  // namespace kivo::reports::test
