#pragma once
// The pull scheduler of one incoming transfer: which leaves of each file are verified and
// which are reserved in the part file, the two queues of leaves still to fetch, the
// request windows handed to lanes, failure counts per leaf, and the check and write of
// every received leaf. One `Shared` per pull set-up, held by the receive task, its lanes,
// the persister and the finisher; its changing part (`Sched`) sits behind one plain
// mutex that is never held across a wait, a file write or network I/O. Notifications
// are sent after the mutex is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivo-core/engine/compression.hpp"
#include "kivo-core/engine/config.hpp"
#include "kivo-core/engine/errors.hpp"
#include "kivo-core/files/manifest.hpp"
#include "kivo-core/files/part_writer.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/peer/control.hpp"
#include "kivo-proto/peer/lane.hpp"
#include "kivo-proto/peer/limits.hpp"

namespace kivo::engine::receive {

using peer::LeafRange;

// The bytes of one leaf unit of a window (an offered leaf): windows hold at most `window`
// of them.
inline constexpr std::uint64_t kWindowUnit = std::uint64_t{1} << peer::kOfferLeafLog2;
// A leaf that fails verification this many times fails the pull at the next failure.
inline constexpr std::uint32_t kMaxLeafFailures = 3;

struct PullFile;

// Leaf ranges still to fetch, in order, with their total leaf count. No stored range is
// empty.
class LeafQueue {
 public:
  static LeafQueue from_ranges(const std::vector<LeafRange>& ranges);

  void push_front(LeafRange r);
  void push_back(LeafRange r);
  // Takes ranges from the front until their bytes reach the budget; a range that would
  // pass it is cut after ceil(open budget / leaf size) leaves (at least one).
  std::vector<LeafRange> take_window(const std::vector<PullFile>& files, std::uint64_t budget);
  void clear();

  bool empty() const { return ranges_.empty(); }
  std::uint64_t leaves() const { return leaves_; }
  const std::deque<LeafRange>& ranges() const { return ranges_; }
  std::deque<LeafRange>& ranges_mut() { return ranges_; }
  void drop_leaves(std::uint64_t n) { leaves_ -= n; }

 private:
  std::deque<LeafRange> ranges_;
  std::uint64_t leaves_ = 0;
};

// Bytes of leaves [start, end) of a file, the last leaf counting up to the file size
// (0 outside the file).
std::uint64_t span_bytes(const LeafLayout& layout, std::uint64_t start, std::uint64_t end);
// The leaves in the ranges (a range with end <= start counts 0).
std::uint64_t leaves_in(const std::vector<LeafRange>& ranges);
// a's ranges with every range of b inserted.
IndexSet union_of(const std::vector<LeafRange>& a, const std::vector<LeafRange>& b);

// One offered file as the pull sees it; only its manifest changes.
struct PullFile {
  std::string name;  // the reserved final name; the part file is name + ".kivopart"
  LeafLayout layout;
  Hash root;

  PullFile(std::string n, LeafLayout l, Hash r) : name(std::move(n)), layout(l), root(r) {}
  PullFile(PullFile&&) noexcept = default;

  files::ManifestRef manifest() const;
  void set_manifest(files::ManifestRef m) const;
  // Replaces the manifest only while it is still `seen`; whether it did.
  bool replace_manifest(const files::ManifestRef& seen, files::ManifestRef m) const;

 private:
  struct Slot {
    std::mutex mutex;
    files::ManifestRef manifest;
  };
  std::unique_ptr<Slot> slot_ = std::make_unique<Slot>();
};

// One file's pull state, under the sched mutex.
struct FileSched {
  IndexSet verified;  // verified and written
  IndexSet reserved;  // named as reserved by a stored state (may already hold data)
  std::optional<std::string> saving_as;
  std::optional<std::string> saved;
  std::uint64_t missing = 0;
  bool finishing = false;
  std::optional<HoldId> hold;
  bool hold_confirmed = false;
  std::optional<ErrorCode> failed;
};

struct Sched {
  std::optional<std::int64_t> settled_at;
  bool paused = false;
  LeafQueue reserved_queue;  // missing leaves inside their file's reserved set
  LeafQueue fresh_queue;     // missing leaves outside it
  std::vector<FileSched> files;
  std::optional<TransferError> error;
  std::set<std::uint32_t> progress_files;
  std::set<std::uint32_t> store_files;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> failures;
  std::uint64_t windows = 0;
  std::uint64_t reserving = 0;
  std::uint64_t lanes = 1;
  std::uint64_t window = 1;
  std::uint64_t depth = 1;
  std::uint64_t raw_bytes = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t held_bytes = 0;
  std::uint64_t unsaved_bytes = 0;
  std::uint64_t reserve_target = 0;
  bool dirty = false;
  bool pulling = false;
  bool closing = false;

  // The state to store: every file's sets and names copied, no cancel.
  store::IncomingState state() const;
  bool any_finishing() const;
};

// What the persister keeps of the last stored state (behind the `durable` lock).
struct Durable {
  std::optional<std::uint64_t> last_done;
  std::vector<IndexSet> verified;
  std::vector<bool> saved;
  std::optional<std::chrono::steady_clock::time_point> last_progress_sent;
  std::set<std::uint32_t> pending_progress;
  std::pair<std::uint64_t, std::uint64_t> last_traffic{0, 0};
};

// A lane's reusable buffers, lent to the blocking step of each leaf.
struct LaneBuffers {
  std::optional<LeafDecoder> decoder;
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> wire;
};

// A request window (ranges of leaves), or why there is none.
struct Next {
  enum class Kind { Window, Wait, Done, Close };
  Kind kind = Kind::Wait;
  std::vector<LeafRange> window;
};

// Flushes one part file; the persister's step, replaceable in tests.
using PartSync = std::function<IoResult<void>(const std::filesystem::path& dir, std::string_view name)>;

class Shared {
 public:
  struct Settings {
    TransferId transfer_id;
    std::filesystem::path save_dir;
    std::uint64_t persist_bytes = 32u << 20;
    std::uint64_t reserve_bytes = 32u << 20;
    std::chrono::milliseconds persist_interval{1000};
  };

  // Built by `share`.
  Shared(Settings settings, std::vector<PullFile> files, std::vector<FileSched> scheds, Sched base,
         async::Sender<std::uint32_t> to_finisher);

  const std::filesystem::path save_dir;
  const std::vector<PullFile> files;
  const std::uint64_t persist_bytes;
  const std::uint64_t reserve_bytes;
  const std::chrono::milliseconds persist_interval;
  const TransferId transfer_id;
  const std::uint64_t total_bytes;

  mutable std::mutex mutex;  // guards `sched`
  Sched sched;
  async::Notify work;            // notify_waiters: every lane re-checks
  async::Notify persist_wanted;  // notify_one: the persister
  async::Mutex durable_lock;     // guards `durable`; taken before `mutex`
  Durable durable;
  async::Mutex finish_lock;
  std::shared_ptr<std::atomic<std::int64_t>> space_budget;  // none unless installed
  PartSync sync_part;

  // Rebuilds both queues from the verified sets (only the listed files when given) and
  // starts pulling; the leaves queued.
  std::uint64_t start_pull(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth,
                           const std::optional<std::set<std::uint32_t>>& only = std::nullopt);
  void end_pull();
  void set_plan(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth);
  std::uint64_t lanes_wanted() const;
  std::uint64_t depth() const;
  Next next(std::uint64_t lane);
  void batch_done();
  bool wants_leaf(std::uint32_t file, std::uint64_t leaf) const;
  void leaf_ok(std::uint32_t file, std::uint64_t leaf, std::uint64_t plain, std::uint64_t wire);
  TransferResult<void> requeue(std::uint32_t file, const std::vector<std::uint64_t>& leaves);
  void requeue_quiet(const std::vector<LeafRange>& ranges);
  TransferResult<void> reopen(std::uint32_t file, const std::vector<std::uint64_t>& bad);
  void queue_complete();
  // Checks the leaf against the file's tree and writes it into the part file; false when
  // it does not match (nothing written). Blocking; takes no sched lock.
  TransferResult<bool> verify_and_write(std::uint32_t file, std::uint64_t leaf, std::span<const std::uint8_t> bytes);

  bool all_done() const;
  bool busy() const;
  bool stalled() const;
  bool wants_persist() const;
  std::uint64_t space_needed() const;
  IoResult<std::uint64_t> free_space() const;
  std::optional<ErrorCode> first_failure() const;
  std::optional<TransferError> take_error();
  std::vector<std::pair<std::uint32_t, std::string>> saved_files() const;
  std::vector<std::string> unsaved_names() const;
  std::vector<std::uint32_t> hold_confirmed_files() const;
  void leaf_held(std::uint64_t bytes);

  // Releases the part-file handle of the file (writes in progress keep it open).
  void close_part(std::uint32_t file);
  // Releases every cached part-file handle.
  void close_all_parts();
  // Sends the file to the finisher (a closed channel drops it).
  void to_finisher(std::uint32_t file);

 private:
  void plan_locked(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth);
  bool requeue_locked(std::uint32_t file, const std::vector<std::uint64_t>& leaves);
  std::vector<std::uint32_t> complete_locked();

  async::Sender<std::uint32_t> to_finisher_;
  std::mutex parts_mutex_;
  std::map<std::uint32_t, std::shared_ptr<files::PartWriter>> open_parts_;
};

// What a pull set-up builds the shared state from.
struct ShareInput {
  TransferId transfer_id;
  std::filesystem::path save_dir;
  const std::vector<peer::FileEntry>* files = nullptr;  // the offer's, in order
  const std::vector<std::string>* names = nullptr;      // reserved names, in order
  const store::IncomingState* state = nullptr;          // the loaded progress, if any
  const EngineConfig* config = nullptr;                 // persist_bytes, receive_bytes, receive_interval
};

struct Shareable {
  std::shared_ptr<Shared> shared;
  async::Receiver<std::uint32_t> finisher;  // the finisher task's end of its channel
};

// Builds the shared state of a pull: Protocol "names do not match the offer" when fewer
// names than files are given, or the text of a layout error.
TransferResult<Shareable> share(const ShareInput& in);

// Decodes a compressed leaf (false when it is not a valid frame of `plain` bytes) and
// checks and writes it; a raw leaf is taken from `buffers.raw`.
TransferResult<bool> decode_and_write(Shared& shared, std::uint32_t file, std::uint64_t leaf, std::uint64_t plain,
                                      bool compressed, LaneBuffers& buffers);

}  // namespace kivo::engine::receive
