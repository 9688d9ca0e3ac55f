#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "kivo-core/history/store.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-ffi/app/history_writer.hpp"
#include "testing/async_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::app {
namespace history_writer_test {

using namespace std::chrono_literals;
using history::HistoryRecord;

HistoryRecord record(std::uint8_t n, std::uint64_t done = 0) {
  HistoryRecord r;
  r.id.bytes[0] = n;
  r.peer.bytes[0] = 4;
  r.files = {{"f", 100, history::FileOutcome::pending(), std::nullopt, std::nullopt}};
  r.created_at = 1000 + n;
  r.done_bytes = done;
  return r;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class HistoryWriterTest : public kivo::testing::RuntimeFixture {
 protected:
  kivo::testing::TempDir dir;
  history::HistoryStore store = history::HistoryStore::open(dir / "history").value();

  // A writer whose batches the test runs itself.
  std::shared_ptr<HistoryWriter> manual() {
    return std::make_shared<HistoryWriter>(store, rt.blocking_executor());
  }
  std::size_t batch(HistoryWriter& w) { return kivo::testing::run_on(rt, w.write_batch()); }
  std::vector<HistoryRecord> on_disk() { return store.load().value(); }
};

TEST_F(HistoryWriterTest, OnlyTheLatestRecordOfATransferIsWritten) {
  auto w = manual();
  std::atomic<int> writes{0};
  ScopedFileFault counter([&](FileStage stage, const std::filesystem::path&) {
    if (stage == FileStage::OpenTemp) ++writes;
    return std::error_code{};
  });
  w->put({record(1, 10)});
  w->put({record(1, 20)});
  w->put({record(1, 30), record(2)});
  EXPECT_EQ(w->pending(), 2u);
  EXPECT_EQ(batch(*w), 2u);
  EXPECT_EQ(writes.load(), 2);
  EXPECT_EQ(on_disk(), (std::vector{record(1, 30), record(2)}));
  EXPECT_EQ(batch(*w), 0u);  // nothing pending
  EXPECT_EQ(w->batches(), 1u);
}

TEST_F(HistoryWriterTest, RemovalAndPutReplaceEachOther) {
  ASSERT_TRUE(store.put(record(1)).has_value());
  auto w = manual();
  std::atomic<int> writes{0};
  ScopedFileFault counter([&](FileStage stage, const std::filesystem::path&) {
    if (stage == FileStage::OpenTemp) ++writes;
    return std::error_code{};
  });
  w->put({record(1, 50)});
  w->remove({record(1).id});
  batch(*w);
  EXPECT_EQ(writes.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(store.path(record(1).id)));

  w->remove({record(2).id});
  w->put({record(2, 7)});
  batch(*w);
  EXPECT_EQ(on_disk(), std::vector{record(2, 7)});
}

// A failed write is kept for the next batch, unless something newer replaced it; the
// others of its batch are written.
TEST_F(HistoryWriterTest, AFailedWriteIsRetriedByTheNextBatch) {
  auto w = manual();
  kivo::testing::LogCapture logs;
  std::atomic<bool> failing{true};
  const auto bad1 = store.path(record(1).id);
  const auto bad2 = store.path(record(2).id);
  ScopedFileFault fault([&](FileStage stage, const std::filesystem::path& p) {
    if (failing && stage == FileStage::Write && (p == bad1 || p == bad2)) return std::make_error_code(std::errc::io_error);
    return std::error_code{};
  });
  w->put({record(1, 1), record(2, 1), record(3), record(4)});
  EXPECT_EQ(batch(*w), 2u);
  EXPECT_EQ(count(logs.text(), kHistoryWriteFailed), 2u);
  EXPECT_EQ(on_disk(), (std::vector{record(3), record(4)}));
  EXPECT_EQ(w->pending(), 2u);

  // A newer record of transfer 2 arrives; the disk recovers.
  w->put({record(2, 9)});
  failing = false;
  EXPECT_EQ(batch(*w), 2u);
  EXPECT_EQ(on_disk(), (std::vector{record(1, 1), record(2, 9), record(3), record(4)}));
  EXPECT_EQ(w->pending(), 0u);
}

TEST_F(HistoryWriterTest, DrainStopsWhenABatchAchievesNothing) {
  auto w = manual();
  kivo::testing::LogCapture logs;
  ScopedFileFault fault(FileStage::Write, std::errc::no_space_on_device);
  kivo::testing::run_on(rt, w->drain());  // nothing pending: at once
  w->put({record(1), record(2)});
  kivo::testing::run_on(rt, w->drain());
  EXPECT_EQ(w->batches(), 1u);
  EXPECT_EQ(w->pending(), 2u);
  EXPECT_EQ(count(logs.text(), kHistoryWriteFailed), 2u);
}

// Puts while a batch is writing wait for one more batch, which follows at once.
TEST_F(HistoryWriterTest, PutsDuringABatchMakeExactlyOneMoreBatch) {
  auto w = HistoryWriter::start(store, rt.executor(), rt.blocking_executor());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  const auto first = store.path(record(1).id);
  ScopedFileFault hold([&, released](FileStage stage, const std::filesystem::path& p) {
    if (stage == FileStage::OpenTemp && p == first && !entered.exchange(true)) released.wait();
    return std::error_code{};
  });
  w->put({record(1)});
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  for (std::uint8_t n = 2; n <= 6; ++n) w->put({record(n)});
  EXPECT_EQ(w->batches(), 1u);
  release.set_value();
  // Only the files are looked at while the writer runs: a load tidies temporary files.
  ASSERT_TRUE(wait_until([&] {
    for (std::uint8_t n = 1; n <= 6; ++n) {
      if (!std::filesystem::exists(store.path(record(n).id))) return false;
    }
    return w->pending() == 0;
  }));
  // A batch is counted when it takes records: with none left, no later one counts.
  EXPECT_EQ(w->batches(), 2u);
  EXPECT_EQ(on_disk().size(), 6u);
}

// The background task does not keep a writer that nobody else holds.
TEST_F(HistoryWriterTest, TheTaskEndsWithTheWriter) {
  auto w = HistoryWriter::start(store, rt.executor(), rt.blocking_executor());
  w->put({record(1)});
  ASSERT_TRUE(wait_until([&] { return w->pending() == 0 && std::filesystem::exists(store.path(record(1).id)); }));
  std::weak_ptr<HistoryWriter> weak = w;
  w.reset();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
}

// The shutdown's drain also waits for a batch the writer's own task took before it
// looked: nothing is pending then, yet the record is not on disk until that batch ends.
TEST_F(HistoryWriterTest, DrainWaitsForTheBatchTheTaskIsWriting) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> writing{false};
  ScopedFileFault held([&, released](FileStage stage, const std::filesystem::path&) {
    if (stage == FileStage::OpenTemp && !writing.exchange(true)) released.wait();
    return std::error_code{};
  });
  auto w = HistoryWriter::start(store, rt.executor(), rt.blocking_executor());
  w->put({record(7)});
  ASSERT_TRUE(wait_until([&] { return writing.load(); }));
  EXPECT_EQ(w->pending(), 0u) << "the task took it";
  const bool drained = testing::run_on(rt, testing::ready_now(w->drain()));
  release.set_value();
  EXPECT_FALSE(drained) << "the drain ended while the batch was still writing";
  testing::run_on(rt, w->drain());
  EXPECT_EQ(on_disk(), (std::vector{record(7)}));
}

}  // namespace history_writer_test
}  // namespace kivo::app
