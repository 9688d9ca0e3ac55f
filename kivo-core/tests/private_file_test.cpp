/*
 * Exercises the atomic private write on a real temporary directory. A write goes to a sibling
 * ".tmp" file and is then renamed over the target, so the tests look at the target, the temporary
 * and their modes after success, after a fault and after a clash. ScopedFileFault hooks the named
 * stages of an operation while it is in scope: it can make one stage fail, or just watch them
 * pass. Faults are therefore put in after the set-up writes, and dropped before a write that has
 * to succeed.
 */
#include "kivo-core/util/private_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/temp_dir.hpp"

namespace kivo {
namespace private_file_test {

namespace fs = std::filesystem;
using testing::list_dir;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PrivateFile, WritesAPrivateFileAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "b";
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  const fs::path target = dir / "contacts.cbor";
  ASSERT_TRUE(write_private_atomic(target, std::string_view("first")));
  // Writing again over an existing target shows that the rename replaces it; the directory listing
  // below then proves that neither write left its temporary behind.
  ASSERT_TRUE(write_private_atomic(target, std::string_view("second")));
  EXPECT_EQ(read_file(target), bytes("second"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"contacts.cbor"});
  EXPECT_EQ(private_temp_path(target), dir / "contacts.cbor.tmp");
}

TEST(PrivateFile, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  // 0755 differs from the 0700 given to new directories, so a call that also changed the mode of a
  // directory it found would show here.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dir(tmp.path()));
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  // A trailing separator names the same directory.
  ASSERT_TRUE(create_private_dir(tmp.path().string() + "/x/"));
  EXPECT_EQ(mode_of(tmp / "x"), 0700u);
}

TEST(PrivateFile, CreateDirRefusesAFileAndReportsAFailedLevel) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // A regular file stands where a parent directory is needed, which the system reports as ENOTDIR.
  auto r = create_private_dir(tmp / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os_error == ENOTDIR);

  const ScopedFileFault fault(FileStage::CreateDir, std::errc::no_space_on_device);
  // Two levels are missing. The fault hits the first one, so the call has to stop there and leave
  // neither "new" nor "deeper" behind.
  r = create_private_dir(tmp / "new" / "deeper");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os_error == ENOSPC);
  EXPECT_FALSE(fs::exists(tmp / "new"));
}

TEST(PrivateFile, LeftoverTemporaryIsTruncatedAndMadePrivate) {
  TempDir tmp;
  const fs::path target = tmp / "identity";
  const fs::path leftover = private_temp_path(target);
  write_file(leftover, "a much longer leftover from an interrupted write");
  ASSERT_EQ(::chmod(leftover.c_str(), 0644), 0);

  {
    // Stop right after the open: the leftover is already truncated and 0600.
    const ScopedFileFault fault(FileStage::Write, std::errc::io_error);
    ASSERT_FALSE(write_private_atomic(target, std::string_view("new")));
    // The mode is tightened before the content goes in; otherwise the new bytes would sit for a
    // moment in a file that others can read. The failed write also leaves the temporary in place,
    // and the next write has to cope with it.
    EXPECT_EQ(mode_of(leftover), 0600u);
    EXPECT_EQ(fs::file_size(leftover), 0u);
  }
  ASSERT_TRUE(write_private_atomic(target, std::string_view("new")));
  // "new" is much shorter than the leftover, so comparing the whole content would reveal old bytes
  // surviving past its end.
  EXPECT_EQ(read_file(target), bytes("new"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(PrivateFile, NeverWritesThroughALinkedTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "identity";
  const fs::path victim = tmp / "victim";
  write_file(victim, "keep me");
  write_file(target, "old");
  // If the open followed this link, it would truncate the victim and then fill it with the secret.
  // ELOOP is what an open that refuses links reports.
  fs::create_symlink(victim, private_temp_path(target));

  auto r = write_private_atomic(target, std::string_view("secret"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os_error == ELOOP);
  EXPECT_EQ(read_file(victim), bytes("keep me"));
  EXPECT_EQ(read_file(target), bytes("old"));
}

// The rename is the dividing line: a fault before it leaves "old" in the target, a fault after it
// finds "new" already there, whatever the write reports.
TEST(PrivateFile, AFailedStageLeavesTheTargetAsItWas) {
  struct Case {
    FileStage stage;
    std::errc error;
    bool ok;          // the write reports success
    bool new_target;  // the target holds the new content afterwards
  } cases[] = {
      {FileStage::OpenTemp, std::errc::permission_denied, false, false},
      {FileStage::Write, std::errc::no_space_on_device, false, false},
      {FileStage::Flush, std::errc::io_error, false, false},
      {FileStage::Rename, std::errc::io_error, false, false},
      // After the rename the new content is in place; a failed directory flush is
      // still reported, except where the file system cannot flush directories.
      {FileStage::SyncDir, std::errc::io_error, false, true},
      {FileStage::SyncDir, std::errc::invalid_argument, true, true},
      {FileStage::SyncDir, std::errc::not_supported, true, true},
      {FileStage::SyncDir, std::errc::function_not_supported, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    SCOPED_TRACE(std::make_error_code(c.error).message());
    TempDir tmp;
    const fs::path target = tmp / "history.cbor";
    // This write runs before the fault exists, so there is old content to keep.
    ASSERT_TRUE(write_private_atomic(target, std::string_view("old")));
    {
      const ScopedFileFault fault(c.stage, c.error);
      auto r = write_private_atomic(target, std::string_view("new"));
      EXPECT_EQ(r.has_value(), c.ok);
      if (!r) {
        // On POSIX systems the std::errc values are the errno numbers, so the cast gives the code
        // that the write should hand back unchanged.
        EXPECT_EQ(r.error(), IoError::os(static_cast<int>(c.error)));
      }
    }
    EXPECT_EQ(read_file(target), bytes(c.new_target ? "new" : "old"));
  }
}

TEST(PrivateFile, FaultHookSeesTheStagesInOrder) {
  TempDir tmp;
  std::vector<FileStage> seen;
  const ScopedFileFault fault([&](FileStage s, const fs::path&) {
    seen.push_back(s);
    // An empty error code lets the stage go ahead, so this hook records without disturbing the
    // write.
    return std::error_code{};
  });
  ASSERT_TRUE(write_private_atomic(tmp / "f", std::string_view("x")));
  EXPECT_EQ(seen, (std::vector<FileStage>{FileStage::OpenTemp, FileStage::Write, FileStage::Flush, FileStage::Rename,
                                          FileStage::SyncDir}));
}

// Two writers of one target share its temporary file: the second must not truncate it
// while the first is between its flush and its rename.
TEST(PrivateFile, WritersOfOneTargetTakeTurns) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const fs::path target = tmp / "session";
  // The hook runs on the thread that is writing, so a thread_local tells it whose stage it sees.
  // Both threads set their letter before they call the write.
  thread_local char who = '-';
  std::mutex m;
  std::condition_variable changed;
  std::string order;
  bool first_at_flush = false;
  const ScopedFileFault fault([&](FileStage s, const fs::path& p) {
    std::unique_lock lock(m);
    // A write passes five stages, but the expected order has four letters per writer: the
    // directory flush comes with another path and is filtered out here.
    if (p == target) order += who;
    changed.notify_all();
    // The wait releases the mutex, so the other writer's hook could add its 'b' meanwhile. When
    // the writers do take turns no 'b' comes, the wait runs out after 500 ms and the first write
    // goes on.
    if (s == FileStage::Flush && who == 'a') {
      first_at_flush = true;
      changed.notify_all();
      // Long enough for an overlapping writer to open the shared temporary file.
      changed.wait_for(lock, 500ms, [&] { return order.find('b') != std::string::npos; });
    }
    return std::error_code{};
  });

  IoResult<void> first, second;
  std::thread a([&] {
    who = 'a';
    first = write_private_atomic(target, std::string_view("first session"));
  });
  {
    std::unique_lock lock(m);
    // The second writer starts only once the first is inside its flush; without this wait either
    // could go first and the expected order would not be fixed.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return first_at_flush; }));
  }
  std::thread b([&] {
    who = 'b';
    second = write_private_atomic(target, std::string_view("second"));
  });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_EQ(order, "aaaabbbb");  // open, write, flush, rename of each; no interleaving
  EXPECT_EQ(read_file(target), bytes("second"));
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"session"});
}

TEST(PrivateFile, PathWithoutAParentIsRefused) {
  // std::filesystem finds no file name in these three, even in "some/dir/", which does have a
  // parent path. The refusal is an input error of its own, not an error from the system.
  for (const char* p : {"", "/", "some/dir/"}) {
    auto r = write_private_atomic(p, std::string_view("x"));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), "no parent directory") << p;
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput) << p;
  }
}

TEST(PrivateFile, SyncDirReportsAMissingDirectory) {
  TempDir tmp;
  EXPECT_TRUE(sync_dir(tmp.path()));
  auto r = sync_dir(tmp / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind == IoKind::NotFound);
}

}  // namespace private_file_test
}  // namespace kivo
