// The history directory: loading tidies leftovers and skips what does not read, puts
// replace a record's one file, removes report whether there was one, and failures carry
// their context.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivo-core/history/store.hpp"
#include "kivo-core/util/private_file.hpp"
#include "testing/log_capture.hpp"
#include "testing/random_bytes.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::history {
namespace history_store_test {

using testing::list_dir;
using testing::TempDir;

TransferId tid(std::uint8_t first, std::uint8_t last = 0) {
  TransferId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

HistoryRecord record(const TransferId& id, std::int64_t created_at, std::string name = "a.txt") {
  HistoryRecord r;
  r.id = id;
  r.direction = HistoryDirection::Outgoing;
  r.peer.bytes.fill(0x04);
  r.files = {HistoryFile{std::move(name), 10, FileOutcome::done(), std::nullopt, std::filesystem::path("/src/a")}};
  r.outcome = HistoryOutcome::delivered();
  r.created_at = created_at;
  return r;
}

std::vector<TransferId> ids_of(const std::vector<HistoryRecord>& records) {
  std::vector<TransferId> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  HistoryStore open() {
    auto s = HistoryStore::open(dir.path() / "history");
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
  std::vector<HistoryRecord> load(const HistoryStore& s) {
    auto r = s.load();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::vector<HistoryRecord>{};
  }

  TempDir dir;
};

TEST_F(HistoryStoreTest, OpenMakesAPrivateDirectoryAndAnEmptyHistory) {
  auto s = HistoryStore::open(dir.path() / "data" / "history");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(testing::mode_of(dir.path() / "data"), 0700u);
  EXPECT_EQ(testing::mode_of(dir.path() / "data" / "history"), 0700u);
  EXPECT_TRUE(load(*s).empty());
  EXPECT_TRUE(HistoryStore::open(dir.path() / "data" / "history").has_value());

  ScopedFileFault fault(FileStage::CreateDir, std::errc::io_error);
  auto failed = HistoryStore::open(dir.path() / "other");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "history: creating the history directory: Input/output error (os error 5)");
}

TEST_F(HistoryStoreTest, LoadSortsByCreationThenIdBytes) {
  auto s = open();
  const std::vector<HistoryRecord> records{record(tid(0x80), 7), record(tid(0x01, 2), 0), record(tid(0x01, 1), 0),
                                           record(tid(0x02), -3), record(tid(0x00), 7)};
  for (const auto& r : records) ASSERT_TRUE(s.put(r).has_value());
  const auto loaded = load(s);
  EXPECT_EQ(ids_of(loaded), (std::vector<TransferId>{tid(0x02), tid(0x01, 1), tid(0x01, 2), tid(0x00), tid(0x80)}));
  EXPECT_EQ(loaded[0], records[3]);
}

TEST_F(HistoryStoreTest, LoadTidiesLeftoversAndSkipsWhatDoesNotRead) {
  auto s = open();
  const auto good = record(tid(1), 1);
  const auto upper = record(tid(0xab), 2);
  ASSERT_TRUE(s.put(good).has_value());
  ASSERT_TRUE(s.put(upper).has_value());
  const auto h = s.dir();
  // A record under the upper-case form of its name.
  std::string upper_name = file_name(upper.id);
  std::transform(upper_name.begin(), upper_name.end() - 5, upper_name.begin(), ::toupper);
  std::filesystem::rename(s.path(upper.id), h / upper_name);
  // A record under another record's name.
  std::filesystem::copy_file(s.path(good.id), h / file_name(tid(2)));
  // Random bytes under a record's name, a directory named like a record, leftovers of
  // interrupted writes and names that are not the store's.
  testing::write_file(h / file_name(tid(3)), testing::random_bytes(300, 9));
  std::filesystem::create_directory(h / file_name(tid(4)));
  testing::write_file(h / (file_name(tid(5)) + ".tmp"), "half a record");
  testing::write_file(h / ".tmp", "");
  testing::write_file(h / "notes.txt", "keep");
  testing::write_file(h / std::string("\xff\xfe.tmp"), "not UTF-8");

  testing::LogCapture log;
  const auto loaded = load(s);
  EXPECT_EQ(ids_of(loaded), std::vector<TransferId>{good.id});
  EXPECT_EQ(count(log.text(), std::string(kDamagedRecord)), 1u) << log.text();

  EXPECT_EQ(list_dir(h),
            (std::vector<std::string>{file_name(tid(1)), file_name(tid(2)), file_name(tid(3)), file_name(tid(4)),
                                      upper_name, "notes.txt", std::string("\xff\xfe.tmp")}));
}

TEST_F(HistoryStoreTest, PutReplacesTheOneFileAndRemoveSaysWhetherThereWasOne) {
  auto s = open();
  const auto first = record(tid(7), 1, "first.txt");
  const auto second = record(tid(7), 1, "second.txt");
  ASSERT_TRUE(s.put(first).has_value());
  ASSERT_TRUE(s.put(second).has_value());
  EXPECT_EQ(list_dir(s.dir()), std::vector<std::string>{file_name(tid(7))});
  EXPECT_EQ(testing::mode_of(s.path(tid(7))), 0600u);
  EXPECT_EQ(load(s), std::vector<HistoryRecord>{second});

  EXPECT_EQ(s.remove(tid(7)), HistoryResult<bool>(true));
  EXPECT_TRUE(list_dir(s.dir()).empty());
  EXPECT_EQ(s.remove(tid(7)), HistoryResult<bool>(false));
}

TEST_F(HistoryStoreTest, FailuresNameTheirStepAndKeepThePreviousRecord) {
  auto s = open();
  const auto first = record(tid(7), 1, "first.txt");
  ASSERT_TRUE(s.put(first).has_value());
  {
    ScopedFileFault fault(FileStage::Rename, std::errc::no_space_on_device);
    auto r = s.put(record(tid(7), 1, "second.txt"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "history: writing a history record: No space left on device (os error 28)");
  }
  EXPECT_EQ(load(s), std::vector<HistoryRecord>{first});  // and the leftover is gone
  EXPECT_EQ(list_dir(s.dir()), std::vector<std::string>{file_name(tid(7))});
  {
    ScopedFileFault fault(FileStage::SyncDir, std::errc::io_error);
    auto r = s.remove(tid(7));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "history: deleting a history record: Input/output error (os error 5)");
  }

  std::filesystem::remove_all(s.dir());
  auto put = s.put(first);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(), "history: writing a history record: No such file or directory (os error 2)");
  auto loaded = s.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "history: reading the history: No such file or directory (os error 2)");
}

}  // namespace history_store_test
}  // namespace kivo::history
