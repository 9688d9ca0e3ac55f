#include "kivo-core/util/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kivo-core/util/posix_file.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

std::atomic<std::shared_ptr<const FileFault>> g_fault;

// The injected error for a stage, or 0.
int injected(FileStage stage, const fs::path& path) {
  auto hook = g_fault.load(std::memory_order_acquire);
  if (!hook) return 0;
  const std::error_code e = (*hook)(stage, path);
  return e ? e.value() : 0;
}

std::unexpected<IoError> err(int e) { return std::unexpected(IoError::os(e)); }

// The system's error number of a failed step; 0 for success.
int os_error(const IoResult<void>& r) { return r ? 0 : r.error().os_error; }

// Writers of one target share its temporary file, so within the process they take
// turns: one truncating it while another renames it would fail the other's rename and
// leave the target half written meanwhile.
class TargetTurn {
 public:
  explicit TargetTurn(const fs::path& target) : key_(target.lexically_normal().string()) {
    Turns& t = turns();
    std::unique_lock lock(t.mutex);
    t.ended.wait(lock, [&] { return !t.busy.contains(key_); });
    t.busy.insert(key_);
  }
  TargetTurn(const TargetTurn&) = delete;
  TargetTurn& operator=(const TargetTurn&) = delete;
  ~TargetTurn() {
    Turns& t = turns();
    {
      const std::lock_guard lock(t.mutex);
      t.busy.erase(key_);
    }
    t.ended.notify_all();
  }

 private:
  struct Turns {
    std::mutex mutex;
    std::condition_variable ended;
    std::unordered_set<std::string> busy;
  };
  // Never destroyed: a writer may still be at work while the process exits.
  static Turns& turns() {
    static Turns* t = new Turns;
    return *t;
  }

  std::string key_;
};

}  // namespace

std::error_code injected_file_fault(FileStage stage, const fs::path& path) {
  auto hook = g_fault.load(std::memory_order_acquire);
  if (!hook) return {};
  return (*hook)(stage, path);
}

fs::path private_temp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

IoResult<void> write_private_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::make(IoKind::InvalidInput, "no parent directory"));
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = private_temp_path(path);
  const TargetTurn turn(path);

  int e = injected(FileStage::OpenTemp, path);
  if (e) return err(e);
  // Never through a link; a leftover temporary file is truncated and reused, and its
  // mode is forced back to private whatever an earlier run left.
  posix::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return err(errno);
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return err(errno);

  e = injected(FileStage::Write, path);
  if (!e) e = os_error(posix::write_all(fd.get(), bytes));
  if (e) return err(e);

  e = injected(FileStage::Flush, path);
  if (!e) e = os_error(posix::flush(fd.get(), posix::Flush::Data));
  if (e) return err(e);
  if ((e = os_error(fd.close()))) return err(e);

  e = injected(FileStage::Rename, path);
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e) return err(e);

  return sync_dir(dir);
}

IoResult<void> write_private_atomic(const fs::path& path, std::string_view text) {
  return write_private_atomic(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

IoResult<void> create_private_dir(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();  // "a/b/" is "a/b"
  // Walk up to the deepest level that exists, then create the rest downwards.
  std::vector<fs::path> missing;
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return err(errno);
    missing.push_back(p);
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int e = injected(FileStage::CreateDir, *it);
    if (!e && ::mkdir(it->c_str(), kPrivateDirMode) != 0) e = errno;
    if (e == EEXIST && posix::is_dir(*it)) continue;  // made meanwhile by someone else
    if (e) return err(e);
    // The process umask may have taken bits away; the mode is exactly 0700.
    if (::chmod(it->c_str(), kPrivateDirMode) != 0) return err(errno);
  }
  return {};
}

IoResult<void> sync_dir(const fs::path& path) {
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return err(errno);
  int e = injected(FileStage::SyncDir, path);
  if (!e) e = os_error(posix::flush(fd.get(), posix::Flush::Full));
  if (e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) e = 0;
  if (e) return err(e);
  if ((e = os_error(fd.close()))) return err(e);
  return {};
}

ScopedFileFault::ScopedFileFault(FileFault fault)
    : previous_(g_fault.exchange(std::make_shared<const FileFault>(std::move(fault)), std::memory_order_acq_rel)) {}

ScopedFileFault::ScopedFileFault(FileStage stage, std::errc error)
    : ScopedFileFault([stage, error](FileStage s, const fs::path&) {
        return s == stage ? std::make_error_code(error) : std::error_code{};
      }) {}

ScopedFileFault::~ScopedFileFault() { g_fault.store(previous_, std::memory_order_release); }

}  // namespace kivo
