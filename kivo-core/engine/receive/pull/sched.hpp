#pragma once
// The pull scheduler of one incoming transfer: which leaves of each file are verified and
// which are reserved in the part file, the two queues of leaves still to fetch, the
// request windows handed to lanes, failure counts per leaf, and the check and write of
// every received leaf. One `Shared` per pull set-up, held by the receive task, its lanes,
// the persister and the finisher. Its changing part (`Sched`) is reached only through
// the methods below, each a short hold of one plain mutex that is never held across a
// wait, a file write or network I/O; notifications are sent after it is released. What
// the persister last made durable (`Durable`) is reached only while holding it
// (hold_durable), a lock taken before the mutex.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <climits>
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
#include "kivo-core/files/landing.hpp"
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

  // How much a window may take. Reach: leaves until their bytes reach `bytes` (none when
  // it is 0), so the last leaf may pass it. Fit: leaves while their bytes stay within
  // `bytes`, and always at least one. Either way at most `leaves` leaves in at most
  // `ranges` ranges; leaves that follow each other in a file join one range.
  struct Limits {
    enum class Cut { Reach, Fit };
    std::uint64_t bytes = 0;
    Cut cut = Cut::Reach;
    std::uint64_t leaves = UINT64_MAX;
    std::size_t ranges = SIZE_MAX;
  };
  // Takes a window from the front: the one way windows are cut, for lanes and for
  // reservations alike.
  std::vector<LeafRange> take_window(const std::vector<PullFile>& files, const Limits& limits);
  // Leaves until their bytes reach the budget.
  std::vector<LeafRange> take_window(const std::vector<PullFile>& files, std::uint64_t budget) {
    return take_window(files, Limits{budget});
  }
  void clear();

  bool empty() const { return ranges_.empty(); }
  std::uint64_t leaves() const { return leaves_; }
  const std::deque<LeafRange>& ranges() const { return ranges_; }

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
  std::uint32_t name_refusals = 0;  // moves refused because the chosen name was taken
};

// How many times a file's move may find its chosen name taken before the file fails.
using files::kNameRefusals;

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
  // Files moved to their final names whose saved name no stored state holds yet: they
  // are reported (FileDone, `delivered`) by the persist that stores it.
  std::map<std::uint32_t, std::string> landed;

  // The state to store: every file's sets and names copied, no cancel.
  store::IncomingState state() const;
  bool any_finishing() const;
  // The pull has fresh leaves and too few reserved ones: the persister reserves more.
  bool reserve_low() const;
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

// What one persist stores, cut from the scheduler at once: the fresh leaves it reserves,
// the state to store (naming them reserved), the files whose part files are flushed
// before it, the files whose progress the peer is told, and whether anything changed.
struct PersistCut {
  std::vector<LeafRange> window;
  std::uint64_t window_leaves = 0;
  store::IncomingState state;
  std::vector<std::uint32_t> flush;
  std::set<std::uint32_t> progress;
  // Files that landed, with their final names, that this state records as saved.
  std::map<std::uint32_t, std::string> landed;
  bool write = false;
};

// What recovery starts from for one file that is neither saved, failed nor finishing.
struct RecoveryStart {
  std::uint32_t index = 0;
  IndexSet verified;
  IndexSet reserved;
  std::optional<std::string> saving_as;
};

// What recovery found on disk for one file.
struct Recovered {
  IndexSet verified;
  IndexSet reserved;
  std::optional<std::string> saved;  // the file lies complete under this final name
  files::ManifestRef manifest;       // the valid stored manifest of a file of two or more leaves
  bool part_changed = false;         // re-created, resized or leaves taken in: flush before storing
};

// The scheduler's running counts, for the meter.
struct PullCounters {
  std::uint64_t raw_bytes = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t windows = 0;  // windows handed out and not done
};

// The files of a finished batch by what the move did.
struct MovedFiles {
  std::vector<std::uint32_t> saved;   // moved and now saved
  std::vector<std::uint32_t> retry;   // their name was taken meanwhile
  std::vector<std::uint32_t> failed;  // their name was taken kNameRefusals times: failed
};

class Shared;

// The persister's hold on what was last made durable.
class DurableHold {
 public:
  Durable& operator*() const { return *durable_; }
  Durable* operator->() const { return durable_; }

 private:
  friend class Shared;
  DurableHold(async::Mutex::Guard g, Durable& d) : guard_(std::move(g)), durable_(&d) {}
  async::Mutex::Guard guard_;
  Durable* durable_;
};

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

  async::Notify work;            // notify_waiters: every lane re-checks
  async::Notify persist_wanted;  // notify_one: the persister
  std::shared_ptr<std::atomic<std::int64_t>> space_budget;  // none unless installed
  FreeSpace space_source;                                   // none: the volume's free space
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
  std::size_t failed_count() const;
  // The first file this side failed (any code but source_changed, which comes from the
  // sender): the sender has not heard of it.
  std::optional<ErrorCode> first_failure_here() const;
  std::optional<TransferError> take_error();
  std::vector<std::pair<std::uint32_t, std::string>> saved_files() const;
  std::vector<std::string> unsaved_names() const;
  std::vector<std::uint32_t> hold_confirmed_files() const;
  // Held copies: whether the file is saved or failed; registers the hold as the file's
  // copy (unconfirmed) unless it is already; the saved files whose copy is not confirmed;
  // the server's answer to the file's receipt, taken only while the file's hold is still
  // `hold` (confirmed, or refused: the hold is cleared), whether it was.
  bool file_settled(std::uint32_t file) const;
  void register_hold(std::uint32_t file, const HoldId& hold);
  std::vector<std::pair<std::uint32_t, HoldId>> holds_to_confirm() const;
  bool hold_answered(std::uint32_t file, const HoldId& hold, bool confirmed);
  void leaf_held(std::uint64_t bytes);
  // Of these files, those a held copy can serve now: pending (neither saved, failed nor
  // being finished) and, with two or more leaves, with their manifest loaded.
  std::vector<std::uint32_t> hold_servable(const std::vector<std::uint32_t>& which) const;
  // Of these files, the pending ones of two or more leaves whose manifest is not loaded.
  std::vector<std::uint32_t> hold_lacks_manifest(const std::vector<std::uint32_t>& which) const;
  // Every held copy is given up: files not saved lose their hold (saved ones keep it, so
  // that it can still be confirmed); with `reset_failures` the per-leaf failure counts
  // start again.
  void drop_holds(bool reset_failures);

  // Releases the part-file handle of the file (writes in progress keep it open).
  void close_part(std::uint32_t file);
  // Releases every cached part-file handle.
  void close_all_parts();
  // Sends the file to the finisher (a closed channel drops it).
  void to_finisher(std::uint32_t file);

  // ---- the receive task ----
  // The user's pause, stored with the next state.
  void set_paused(bool paused);
  // The transfer ends: the finisher takes no more batches.
  void close();
  bool closing() const;
  // The state to store now: every file's sets and names, no cancel.
  store::IncomingState state() const;
  // The time the receive first settled (`now` when it had not), stored with the next state.
  std::int64_t settle(std::int64_t now);
  // Fails the files that are neither saved, failed nor finishing with `code`; those marked.
  std::vector<std::uint32_t> fail_files(const std::vector<std::uint32_t>& files, ErrorCode code);

  // ---- the persister ----
  boost::asio::awaitable<DurableHold> hold_durable();
  // A copy of what was last made durable.
  boost::asio::awaitable<Durable> durable_copy();
  // Every file's progress as last made durable, for the resume message.
  boost::asio::awaitable<std::vector<peer::FileProgress>> stored_progress();
  // Cuts the next stored state: fresh leaves up to reserve_bytes are reserved while the
  // reserved queue is short, the changed files' flushes drained, the change flags cleared.
  PersistCut cut_persist();
  // Whether a file landed that no stored state records as saved yet.
  bool landing_unstored() const;
  // The cut could not be stored: everything it took goes back.
  void persist_failed(const PersistCut& cut);
  // The cut is stored: its reserved leaves may be fetched now.
  void persist_stored(const PersistCut& cut);
  PullCounters counters() const;

  // ---- the pull ----
  // The files of two or more leaves still waiting for their manifest.
  std::vector<std::uint32_t> manifests_wanted() const;
  std::uint64_t planned_lanes() const;

  // ---- the finisher ----
  // Runs the step in the finisher's turn: a batch of the finisher and the closing of the
  // part files at the pull's end take turns, each across its waits, so no part file
  // closes under a batch.
  template <class T>
  boost::asio::awaitable<T> in_finishing_turn(boost::asio::awaitable<T> step) {
    auto turn = co_await finish_lock_.lock();
    co_return co_await std::move(step);
  }
  // Whether the file has leaves written since its part file was last flushed.
  bool needs_flush(std::uint32_t file) const;
  // Its part file was flushed whole.
  void flushed(std::uint32_t file);
  // The final names chosen for the files, stored as `saving_as` before they move.
  void saving_as(const std::vector<std::uint32_t>& files, const std::vector<std::string>& names);
  // What the move did to the files (`moved` may be shorter: the files after it were not
  // reached and keep `saving_as`): moved files are saved (and landed until a stored state
  // records it), the others named again later.
  MovedFiles files_moved(const std::vector<std::uint32_t>& files, const std::vector<std::string>& names,
                         const std::vector<bool>& moved);
  // The files are done with: no longer finishing.
  void finished(const std::vector<std::uint32_t>& files);
  // A batch failed: its files are no longer finishing, and the pull ends with `error`.
  void batch_failed(const std::vector<std::uint32_t>& files, TransferError error);

  // ---- recovery ----
  std::vector<RecoveryStart> recovery_starts() const;
  // Folds what recovery found into the file unless it was saved, failed or taken by the
  // finisher meanwhile; `seen` is the manifest recovery started from.
  void recovered(std::uint32_t file, const files::ManifestRef& seen, Recovered found);

  // A copy of the scheduler, for tests and diagnostics.
  Sched snapshot() const;

 private:
  void plan_locked(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth);
  bool requeue_locked(std::uint32_t file, const std::vector<std::uint64_t>& leaves);
  std::vector<std::uint32_t> complete_locked();

  mutable std::mutex mutex_;  // guards `sched_`
  Sched sched_;
  async::Mutex durable_lock_;  // guards `durable_`; taken before `mutex_`
  Durable durable_;
  async::Sender<std::uint32_t> to_finisher_;
  async::Mutex finish_lock_;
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
  const EngineConfig* config = nullptr;                 // limits: persist_bytes, receive_bytes, receive_interval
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
