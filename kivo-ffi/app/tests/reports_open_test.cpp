/*
 * Checks how the report outbox is opened in a reports folder and what becomes of its reports when
 * the folder or file is unusable. Each test opens a queue through the fixture, submits reports,
 * and drives it by hand with flush or step at a fixed time, then looks at the queue's document,
 * the file and the log. The application is handed over as a weak pointer and has no server link,
 * so nothing can be delivered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kivo-core/link/reports/outbox_file.hpp"
#include "kivo-ffi/app/reports_open.hpp"
#include "testing/async_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/random_bytes.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::app {
namespace reports_open_test {

using kivo::reports::Doc;
using kivo::reports::SinkOutcome;

constexpr std::int64_t kNow = 1'800'000'000;
// Compared with the captured log word for word, so a change of the logged text must be made here
// too.
constexpr std::string_view kDamaged = "the report outbox is damaged; starting empty";
constexpr std::string_view kInMemory = "the report outbox could not be opened; reports are kept in memory this run";

// Stands in for the application: no server link yet.
struct NoLinkApp {
  std::optional<link::ServerLink> link() {
    ++asked;
    return std::nullopt;
  }
  // Atomic because the lookup happens while a step runs on the runtime, and the test reads the
  // count from its own thread.
  std::atomic<int> asked{0};
};

// The same n gives the same transfer id, so a test can build the report again to compare ids.
api::TransferReportRequest a_report(std::uint8_t n) {
  api::TransferReportRequest r;
  r.transfer_id.bytes.fill(n);
  r.direction = api::ReportDirection::Received;
  r.file_name = "f.bin";
  r.size_bytes = 10;
  r.route = api::ReportRoute::Direct;
  r.started_at = kNow - 10;
  r.finished_at = kNow;
  r.duration_ms = 10'000;
  r.outcome = api::ReportOutcome::Saved;
  return r;
}

class ReportsOpen : public kivo::testing::RuntimeFixture {
 protected:
  std::shared_ptr<kivo::reports::ReportQueue> open_at(const std::filesystem::path& reports) {
    return kivo::reports::open(reports, std::weak_ptr<NoLinkApp>(app), rt.blocking_executor());
  }
  // Expects rather than asserts, since gtest's fatal assertions need a function returning void; an
  // unreadable file therefore fails the test and gives an empty list.
  std::vector<TransferId> stored(const std::filesystem::path& file) {
    auto doc = kivo::reports::decode_doc(kivo::testing::read_file(file));
    EXPECT_TRUE(doc) << "the outbox wrote a readable file";
    std::vector<TransferId> out;
    if (doc)
      for (const auto& p : doc->entries) out.push_back(p.report.transfer_id);
    return out;
  }

  kivo::testing::TempDir dir;
  std::shared_ptr<NoLinkApp> app = std::make_shared<NoLinkApp>();
};

TEST_F(ReportsOpen, AFirstStartCreatesTheFolderSilently) {
  // Neither level exists yet, so opening has to create the parent as well.
  const auto reports = dir / "data" / "reports";
  kivo::testing::LogCapture logs;
  auto q = open_at(reports);
  EXPECT_TRUE(std::filesystem::is_directory(reports));
  ASSERT_TRUE(q->path());
  EXPECT_EQ(*q->path(), reports / "outbox.cbor");
  EXPECT_EQ(q->document(), Doc{});
  EXPECT_EQ(logs.text(), "");
}

TEST_F(ReportsOpen, ADamagedFileStartsEmptyWithAWarningAndIsReplacedAtTheNextSave) {
  const auto reports = dir / "reports";
  std::filesystem::create_directories(reports);
  const auto file = reports / "outbox.cbor";
  // An empty file counts as damaged, just like 300 random bytes. The second round overwrites the
  // good file that the first one saved.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, kivo::testing::random_bytes(300, 7)}) {
    kivo::testing::write_file(file, bytes);
    kivo::testing::LogCapture logs;
    auto q = open_at(reports);
    EXPECT_EQ(logs.text(), std::string(kDamaged) + "\n") << bytes.size();
    EXPECT_EQ(q->document(), Doc{});
    EXPECT_EQ(kivo::testing::read_file(file), bytes) << "not removed when opening";
    q->submit({a_report(1)});
    kivo::testing::run_on(rt, q->flush(kNow));
    EXPECT_EQ(stored(file), std::vector{a_report(1).transfer_id});
  }
}

TEST_F(ReportsOpen, APlainFileInTheFoldersPlaceKeepsTheReportsInMemory) {
  const auto reports = dir / "reports";
  kivo::testing::write_file(reports, std::string_view("not a folder"));
  std::shared_ptr<kivo::reports::ReportQueue> q;
  {
    // Made before the opening, whose warning it must catch.
    kivo::testing::LogCapture logs;
    q = open_at(reports);
    // Searching backwards from position 0 can match only at the start, so the error text after the
    // prefix is left open.
    EXPECT_EQ(logs.text().rfind(std::string(kInMemory) + " error=", 0), 0u) << logs.text();
  }
  EXPECT_FALSE(q->path());
  q->submit({a_report(2)});
  kivo::testing::run_on(rt, q->flush(kNow));
  // The flush had no file to write to, yet the report stays in the queue.
  EXPECT_EQ(q->document().entries.size(), 1u);
  const auto kept = kivo::testing::read_file(reports);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "not a folder") << "nothing written there";

  // After a restart the reports of that run are gone.
  auto again = open_at(reports);
  EXPECT_EQ(again->document(), Doc{});
}

TEST_F(ReportsOpen, TheSinkHoldsTheApplicationWeaklyAndRetriesWithoutALink) {
  auto q = open_at(dir / "reports");
  q->submit({a_report(3)});
  // Submitting alone does not ask for the link; the step does, once.
  const auto step = kivo::testing::run_on(rt, q->step(kNow));
  EXPECT_TRUE(step.attempted);
  EXPECT_EQ(app->asked.load(), 1) << "the link is looked up at the send";
  EXPECT_GT(q->paused_until(), kNow) << "no link: a transient failure";

  // The fixture's pointer is the only owner, so the weak one expires at the reset unless the queue
  // holds a strong one.
  std::weak_ptr<NoLinkApp> weak = app;
  app.reset();
  EXPECT_TRUE(weak.expired()) << "the outbox does not keep the application alive";
  // Ends the pause left by the first failure; the next step runs at the same kNow, which lies
  // before paused_until.
  q->retry_now();
  EXPECT_TRUE(kivo::testing::run_on(rt, q->step(kNow)).attempted);
  // With the application gone the send fails like one without a link, and the report is not
  // dropped.
  EXPECT_EQ(q->document().entries.size(), 1u) << "kept for later";
}

}  // namespace reports_open_test
}  // namespace kivo::app
