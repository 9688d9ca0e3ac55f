/*
 * Keeps the state of one pull and moves each leaf through it. A leaf starts in the fresh queue, is
 * cut into a window by cut_persist, enters the reserved queue once persist_stored confirms the
 * write, and is handed to a lane by next. The lane's bytes pass verify_and_write and are then
 * recorded by leaf_ok, which sends a completed file to the finisher; bad leaves return through
 * requeue or reopen. One mutex guards the scheduler and is released before `work` or
 * `persist_wanted` is notified, while the stored copy has its own awaitable lock.
 */
#include "kivo-core/engine/receive/pull/sched.hpp"

#include <algorithm>

#include "kivo-core/files/part.hpp"
#include "kivo-core/files/source.hpp"

namespace kivo::engine::receive {

namespace {

// Windows are bound by the protocol's limits for one request, so a window from next can be asked
// for in a single message.
constexpr std::size_t kMaxWindowRanges = peer::kMaxLeafItems;
constexpr std::uint64_t kMaxWindowLeaves = peer::kMaxLeavesPerRequest;

std::uint64_t range_len(const LeafRange& r) { return r.end > r.start ? r.end - r.start : 0; }

// The stored ranges clipped to [0, n); the walk stops after the first range past n.
IndexSet clipped(const IndexSet& stored, std::uint64_t n) {
  IndexSet out;
  for (const auto& [s, e] : stored.ranges()) {
    const std::uint64_t end = std::min(e, n);
    if (s < end) out.insert_range(s, end);
    if (e > n) break;
  }
  return out;
}

// Appends, range by range, the missing ranges inside the set (or outside it).
void intersect_into(std::vector<LeafRange>& out, std::uint32_t file, const std::vector<IndexSet::Range>& missing,
                    const IndexSet& set, bool inside) {
  // Both lists must be ascending. Missing [0, 10) against the set [2, 4), [6, 12) gives [2, 4),
  // [6, 10) inside and [0, 2), [4, 6) outside; `at` marks how far the missing range has been dealt
  // with.
  for (const auto& [ms, me] : missing) {
    std::uint64_t at = ms;
    for (const auto& [s, e] : set.ranges()) {
      if (e <= at) continue;
      if (s >= me) break;
      const std::uint64_t is = std::max(s, at);
      const std::uint64_t ie = std::min(e, me);
      if (!inside && at < is) out.push_back({file, at, is});
      if (inside && is < ie) out.push_back({file, is, ie});
      at = ie;
      if (at >= me) break;
    }
    if (!inside && at < me) out.push_back({file, at, me});
  }
}

// True only if a single range of the set covers all of r; once a range starts after r does, no
// later one can.
bool all_in(const IndexSet& set, const LeafRange& r) {
  for (const auto& [s, e] : set.ranges()) {
    if (s <= r.start && r.end <= e) return true;
    if (s > r.start) break;
  }
  return false;
}

}  // namespace

// LeafQueue

LeafQueue LeafQueue::from_ranges(const std::vector<LeafRange>& ranges) {
  LeafQueue q;
  for (const auto& r : ranges) q.push_back(r);
  return q;
}

// Empty or reversed ranges are dropped here and in push_back, so the front range always has a leaf
// to take and `leaves_` equals the sum of the queued lengths.
void LeafQueue::push_front(LeafRange r) {
  if (range_len(r) == 0) return;
  leaves_ += range_len(r);
  ranges_.push_front(r);
}

void LeafQueue::push_back(LeafRange r) {
  if (range_len(r) == 0) return;
  leaves_ += range_len(r);
  ranges_.push_back(r);
}

void LeafQueue::clear() {
  ranges_.clear();
  leaves_ = 0;
}

// Takes leaves off the front until the byte, leaf or range limit stops it. With 4-byte leaves and
// a budget of 10 bytes, Reach takes 3 leaves (the budget is reached) and Fit takes 2 (the budget
// is not passed). Fit still takes one leaf when nothing has been taken yet, or a leaf larger than
// the budget would block the queue for good.
std::vector<LeafRange> LeafQueue::take_window(const std::vector<PullFile>& files, const Limits& limits) {
  std::vector<LeafRange> out;
  std::uint64_t taken = 0;   // bytes
  std::uint64_t count = 0;   // leaves
  while (!ranges_.empty() && count < limits.leaves) {
    LeafRange& front = ranges_.front();
    const std::uint64_t len = range_len(front);
    // The leaves of the front range that may be taken, by the byte budget.
    std::uint64_t n = 0;
    if (front.file_index < files.size()) {
      const auto& l = files[front.file_index].layout;
      const std::uint64_t leaf = l.leaf_size();
      if (limits.cut == Limits::Cut::Reach) {
        if (taken >= limits.bytes) break;
        const std::uint64_t open = limits.bytes - taken;
        // The whole range is measured first because the last leaf of a file may be short: 10 bytes
        // in 4-byte leaves fit a budget of 10 as 3 leaves, where dividing 10 by 4 would allow 2.
        n = span_bytes(l, front.start, front.end) <= open ? len : std::min(len, (open + leaf - 1) / leaf);
      } else {
        const std::uint64_t open = limits.bytes > taken ? limits.bytes - taken : 0;
        n = span_bytes(l, front.start, front.end) <= open ? len : std::min(len, open / leaf);
        if (n == 0 && count == 0) n = 1;
      }
    } else {
      // A range of no file counts a window unit per leaf.
      if (limits.cut == Limits::Cut::Reach && taken >= limits.bytes) break;
      const std::uint64_t open = limits.bytes > taken ? limits.bytes - taken : 0;
      n = std::min(len, limits.cut == Limits::Cut::Reach ? (open + kWindowUnit - 1) / kWindowUnit : open / kWindowUnit);
      if (n == 0 && count == 0) n = 1;
    }
    // The loop condition keeps count below limits.leaves, so this cannot wrap.
    n = std::min(n, limits.leaves - count);
    if (n == 0) break;
    // Adjacent leaves join the previous range and use up no further entry of limits.ranges. That
    // matters for requeued leaves, which come back as ranges of one.
    const bool extends = !out.empty() && out.back().file_index == front.file_index && out.back().end == front.start;
    if (!extends && out.size() >= limits.ranges) break;
    const LeafRange part{front.file_index, front.start, front.start + n};
    if (extends) {
      out.back().end = part.end;
    } else {
      out.push_back(part);
    }
    taken += front.file_index < files.size() ? span_bytes(files[front.file_index].layout, part.start, part.end)
                                             : n * kWindowUnit;
    count += n;
    leaves_ -= n;
    if (part.end == front.end) {
      ranges_.pop_front();
    } else {
      front.start = part.end;
    }
  }
  return out;
}

// With a 10-byte file and 4-byte leaves, leaf 2 spans bytes 8 to 10, so [2, 3) is 2 bytes. Indexes
// past the end are compared before they are shifted, so a huge index gives the file size instead
// of an overflowed offset.
std::uint64_t span_bytes(const LeafLayout& l, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t size = l.file_size();
  const auto offset = [&](std::uint64_t i) {
    return i > (size >> l.leaf_log2()) ? size : std::min(i << l.leaf_log2(), size);
  };
  const std::uint64_t lo = offset(start);
  const std::uint64_t hi = offset(end);
  return hi > lo ? hi - lo : 0;
}

std::uint64_t leaves_in(const std::vector<LeafRange>& ranges) {
  std::uint64_t n = 0;
  for (const auto& r : ranges) n += range_len(r);
  return n;
}

// File indexes are ignored, so the result makes sense only for ranges of one file.
IndexSet union_of(const std::vector<LeafRange>& a, const std::vector<LeafRange>& b) {
  IndexSet s;
  for (const auto& r : a)
    if (range_len(r)) s.insert_range(r.start, r.end);
  for (const auto& r : b)
    if (range_len(r)) s.insert_range(r.start, r.end);
  return s;
}

// PullFile

files::ManifestRef PullFile::manifest() const {
  std::lock_guard lk(slot_->mutex);
  return slot_->manifest;
}

void PullFile::set_manifest(files::ManifestRef m) const {
  std::lock_guard lk(slot_->mutex);
  slot_->manifest = std::move(m);
}

// Swaps only if the slot still holds the manifest the caller saw; one set in the meantime wins and
// the call returns false.
bool PullFile::replace_manifest(const files::ManifestRef& seen, files::ManifestRef m) const {
  std::lock_guard lk(slot_->mutex);
  if (slot_->manifest != seen) return false;
  slot_->manifest = std::move(m);
  return true;
}

// Sched

store::IncomingState Sched::state() const {
  // Leaves out what holds for this run only, such as `missing` and `finishing`; share counts
  // `missing` anew from the stored sets.
  store::IncomingState s;
  s.files.reserve(files.size());
  for (const auto& f : files) {
    store::IncomingFileState fs;
    fs.verified = f.verified;
    fs.reserved = f.reserved;
    fs.saving_as = f.saving_as;
    fs.saved = f.saved;
    fs.failed = f.failed;
    fs.hold = f.hold;
    fs.hold_confirmed = f.hold_confirmed;
    s.files.push_back(std::move(fs));
  }
  s.paused = paused;
  s.settled_at = settled_at;
  return s;
}

bool Sched::any_finishing() const {
  return std::any_of(files.begin(), files.end(), [](const FileSched& f) { return f.finishing; });
}

// The test for topping up: without fresh leaves there is nothing to reserve, so a short reserved
// queue alone does not ask for a persist.
bool Sched::reserve_low() const { return pulling && !fresh_queue.empty() && reserved_queue.leaves() < reserve_target; }

// Shared

namespace {
std::uint64_t total_of(const std::vector<PullFile>& files) {
  std::uint64_t t = 0;
  for (const auto& f : files) t += f.layout.file_size();
  return t;
}
}  // namespace

// total_bytes is summed from the member `files`, as the parameter has been moved from; members
// initialise in declaration order, so `files` must stay declared before it. The durable copy
// starts equal to the given file states, which are therefore taken as already stored.
Shared::Shared(Settings settings, std::vector<PullFile> pull_files, std::vector<FileSched> scheds, Sched base,
               async::Sender<std::uint32_t> to_finisher)
    : save_dir(std::move(settings.save_dir)),
      files(std::move(pull_files)),
      persist_bytes(settings.persist_bytes),
      reserve_bytes(settings.reserve_bytes),
      persist_interval(settings.persist_interval),
      transfer_id(settings.transfer_id),
      total_bytes(total_of(files)),
      sync_part(files::sync_part_if_present),
      sched_(std::move(base)),
      to_finisher_(std::move(to_finisher)) {
  sched_.files = std::move(scheds);
  for (const auto& f : sched_.files) {
    durable_.verified.push_back(f.verified);
    durable_.saved.push_back(f.saved.has_value());
  }
}

// Keeps twice what the lanes can have in flight: 2 lanes, windows of 4 and a depth of 3 give 48
// leaves. The floor of 4 also covers a plan with a zero in it. The caller holds the mutex.
void Shared::plan_locked(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth) {
  sched_.lanes = lanes;
  sched_.window = window;
  sched_.depth = depth;
  sched_.reserve_target = std::max<std::uint64_t>(4, 2 * lanes * window * depth);
}

// Rebuilds both queues from the verified and reserved sets. With 10 leaves, [0, 4) verified and
// [0, 6) reserved, [4, 6) can be asked for at once and [6, 10) must first be stored as reserved.
// `only` limits what is queued, but `missing` is recounted for the other unsettled files too, as
// completion is judged by it. Returns the number of leaves queued.
std::uint64_t Shared::start_pull(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth,
                                 const std::optional<std::set<std::uint32_t>>& only) {
  std::uint64_t queued = 0;
  {
    std::lock_guard lk(mutex_);
    std::vector<LeafRange> reserved;
    std::vector<LeafRange> fresh;
    for (std::uint32_t i = 0; i < sched_.files.size(); ++i) {
      auto& f = sched_.files[i];
      if (f.saved || f.failed || f.finishing) continue;
      const auto m = f.verified.missing(files[i].layout.leaf_count());
      std::uint64_t n = 0;
      for (const auto& [s, e] : m) n += e - s;
      f.missing = n;
      if (only && !only->contains(i)) continue;
      intersect_into(reserved, i, m, f.reserved, true);
      intersect_into(fresh, i, m, f.reserved, false);
    }
    sched_.reserved_queue = LeafQueue::from_ranges(reserved);
    sched_.fresh_queue = LeafQueue::from_ranges(fresh);
    sched_.windows = 0;
    sched_.error.reset();
    sched_.pulling = true;
    plan_locked(lanes, window, depth);
    queued = sched_.reserved_queue.leaves() + sched_.fresh_queue.leaves();
  }
  // Files with nothing missing get no leaf_ok call to complete them, so they are handed to the
  // finisher here.
  queue_complete();
  persist_wanted.notify_one();
  return queued;
}

// `reserving` is left alone: a persist still running subtracts its own window later, and sees from
// `pulling` that the window must not be queued. Dropped leaves are still missing in the file
// state, so the next start_pull finds them.
void Shared::end_pull() {
  std::lock_guard lk(mutex_);
  sched_.pulling = false;
  sched_.reserved_queue.clear();
  sched_.fresh_queue.clear();
  sched_.windows = 0;
}

void Shared::set_plan(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth) {
  {
    std::lock_guard lk(mutex_);
    plan_locked(lanes, window, depth);
  }
  // Waiting lanes must look again, since a smaller plan may tell them to close.
  work.notify_waiters();
  persist_wanted.notify_one();
}

// With 3 leaves queued and 8 lanes planned the answer is 3, and with empty queues it is 0, so no
// lane is started without work.
std::uint64_t Shared::lanes_wanted() const {
  std::lock_guard lk(mutex_);
  return std::min(sched_.reserved_queue.leaves() + sched_.fresh_queue.leaves(), std::max<std::uint64_t>(sched_.lanes, 1));
}

std::uint64_t Shared::depth() const {
  std::lock_guard lk(mutex_);
  return std::max<std::uint64_t>(sched_.depth, 1);
}

Next Shared::next(std::uint64_t lane) {
  Next out;
  bool ask_persist = false;
  {
    std::lock_guard lk(mutex_);
    // Checked before anything is taken, so a reduced plan retires the lanes with the highest
    // indexes. Lane 0 never gets Close, even with a plan of zero lanes.
    if (lane >= std::max<std::uint64_t>(sched_.lanes, 1)) {
      out.kind = Next::Kind::Close;
      return out;
    }
    auto& q = sched_.reserved_queue;
    if (q.empty()) {
      if (!sched_.fresh_queue.empty()) {
        // Fresh leaves may not be handed out before a persist has stored them as reserved, so the
        // lane asks for one and waits.
        ask_persist = true;
        out.kind = Next::Kind::Wait;
      } else if (sched_.windows == 0 && sched_.reserving == 0 && !sched_.any_finishing()) {
        // Empty queues alone do not end a lane: a window in flight may be requeued, a window being
        // stored is about to arrive, and a file being finished may be reopened.
        out.kind = Next::Kind::Done;
      } else {
        out.kind = Next::Kind::Wait;
      }
    } else {
      const LeafQueue::Limits limits{std::max<std::uint64_t>(sched_.window, 1) * kWindowUnit,
                                     LeafQueue::Limits::Cut::Fit, kMaxWindowLeaves, kMaxWindowRanges};
      out.window = q.take_window(files, limits);
      out.kind = Next::Kind::Window;
      // Each window handed out must be matched by one batch_done, or the pull never counts as
      // idle.
      ++sched_.windows;
      ask_persist = sched_.reserve_low();
    }
  }
  if (ask_persist) persist_wanted.notify_one();
  return out;
}

void Shared::batch_done() {
  bool wake = false;
  {
    std::lock_guard lk(mutex_);
    if (sched_.windows > 0) --sched_.windows;
    // The persister looks again only when the last window ended (the pull may be done or
    // stalled) or the reserve wants topping up: once per window would wake it for nothing.
    wake = sched_.windows == 0 || sched_.reserve_low();
  }
  // Waiting lanes are woken for each window, since the end of the last one can turn their Wait
  // into Done.
  work.notify_waiters();
  if (wake) persist_wanted.notify_one();
}

bool Shared::wants_leaf(std::uint32_t file, std::uint64_t leaf) const {
  std::lock_guard lk(mutex_);
  if (file >= sched_.files.size()) return false;
  const auto& f = sched_.files[file];
  return !f.verified.contains(leaf) && !f.saved && !f.failed;
}

void Shared::leaf_ok(std::uint32_t file, std::uint64_t leaf, std::uint64_t plain, std::uint64_t wire) {
  bool complete = false;
  bool crossed = false;
  {
    // Only records the leaf. verify_and_write must have returned true for it first, or the next
    // stored state would count bytes the part file lacks.
    std::lock_guard lk(mutex_);
    if (file >= sched_.files.size()) return;
    auto& f = sched_.files[file];
    // A leaf that arrives twice changes nothing, neither the traffic figures nor `missing`.
    if (f.verified.contains(leaf)) return;
    sched_.raw_bytes += plain;
    sched_.wire_bytes += wire;
    f.verified.insert(leaf);
    const std::uint64_t before = f.missing;
    if (f.missing > 0) --f.missing;
    // The last missing leaf completes the file. `finishing` is set under the same lock, so no
    // other call can hand the file over a second time.
    if (before <= 1 && !f.saved && !f.failed && !f.finishing) {
      f.finishing = true;
      complete = true;
    }
    sched_.progress_files.insert(file);
    sched_.store_files.insert(file);
    sched_.dirty = true;
    // Only the leaf that passes the threshold wakes the persister: with a threshold of 100 and 90
    // unsaved, a leaf of 20 does and the next does not, until cut_persist sets the sum back to
    // zero.
    crossed = sched_.unsaved_bytes < persist_bytes && sched_.unsaved_bytes + plain >= persist_bytes;
    sched_.unsaved_bytes += plain;
  }
  if (complete) {
    // The shared writer is let go before the finisher hears of the file.
    close_part(file);
    to_finisher(file);
  }
  if (crossed) persist_wanted.notify_one();
}

// A leaf may fail kMaxLeafFailures times and be queued again; one more failure returns false. A
// reserved leaf goes to the back of its queue, behind leaves not yet tried, and an unreserved one
// to the front of the fresh queue, for the next persist to reserve. The counts outlive a pull, as
// start_pull does not reset them.
bool Shared::requeue_locked(std::uint32_t file, const std::vector<std::uint64_t>& leaves) {
  for (const std::uint64_t leaf : leaves) {
    if (++sched_.failures[{file, leaf}] > kMaxLeafFailures) return false;
    const bool reserved = file < sched_.files.size() && sched_.files[file].reserved.contains(leaf);
    if (reserved) {
      sched_.reserved_queue.push_back({file, leaf, leaf + 1});
    } else {
      sched_.fresh_queue.push_front({file, leaf, leaf + 1});
    }
  }
  return true;
}

TransferResult<void> Shared::requeue(std::uint32_t file, const std::vector<std::uint64_t>& leaves) {
  {
    std::lock_guard lk(mutex_);
    if (!requeue_locked(file, leaves)) return std::unexpected(TransferError::verification_failed());
  }
  work.notify_waiters();
  persist_wanted.notify_one();
  return {};
}

// Returns ranges without counting a failure against their leaves. Walking backwards while pushing
// to the front keeps their order. A range goes to the reserved queue only if all of it is
// reserved. The window itself is not ended here; that is left to batch_done.
void Shared::requeue_quiet(const std::vector<LeafRange>& ranges) {
  {
    std::lock_guard lk(mutex_);
    if (!sched_.pulling) return;
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      if (range_len(*it) == 0) continue;
      const bool reserved = it->file_index < sched_.files.size() && all_in(sched_.files[it->file_index].reserved, *it);
      if (reserved) {
        sched_.reserved_queue.push_front(*it);
      } else {
        sched_.fresh_queue.push_front(*it);
      }
    }
  }
  work.notify_waiters();
  persist_wanted.notify_one();
}

// Marks every leaf verified except the bad ones: for 10 leaves and bad {3, 7} the set becomes [0,
// 3), [4, 7), [8, 10). `bad` must be ascending and free of duplicates, since its size becomes
// `missing`. Clearing `finishing` lets the file complete again.
TransferResult<void> Shared::reopen(std::uint32_t file, const std::vector<std::uint64_t>& bad) {
  {
    std::lock_guard lk(mutex_);
    if (file >= sched_.files.size()) return {};
    auto& f = sched_.files[file];
    const std::uint64_t n = files[file].layout.leaf_count();
    IndexSet v;
    std::uint64_t at = 0;
    for (const std::uint64_t b : bad) {
      if (b > at) v.insert_range(at, std::min(b, n));
      at = std::max(at, b + 1);
    }
    if (at < n) v.insert_range(at, n);
    f.verified = std::move(v);
    f.missing = bad.size();
    f.finishing = false;
    sched_.progress_files.insert(file);
    sched_.dirty = true;
    // Without a pull there are no queues to fill; start_pull finds the leaves by what is missing.
    if (!sched_.pulling) return {};
  }
  // Called after the lock is released, because requeue takes the same mutex.
  return requeue(file, bad);
}

// A file of several leaves is passed over until its manifest is there. Reading the manifest takes
// the slot's lock inside the scheduler's; PullFile's methods never take the scheduler's, so the
// order cannot reverse. The caller holds the mutex.
std::vector<std::uint32_t> Shared::complete_locked() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < sched_.files.size(); ++i) {
    auto& f = sched_.files[i];
    if (f.missing > 0 || f.saved || f.failed || f.finishing) continue;
    if (files[i].layout.leaf_count() > 1 && !files[i].manifest()) continue;
    f.finishing = true;
    out.push_back(i);
  }
  return out;
}

void Shared::queue_complete() {
  std::vector<std::uint32_t> done;
  {
    std::lock_guard lk(mutex_);
    done = complete_locked();
  }
  for (const auto i : done) to_finisher(i);
}

void Shared::close_part(std::uint32_t file) {
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the writer closes without holding up lanes that need the parts lock.
  // close_all_parts does the same.
  std::shared_ptr<files::PartWriter> drop;
  std::lock_guard lk(parts_mutex_);
  if (auto it = open_parts_.find(file); it != open_parts_.end()) {
    drop = std::move(it->second);
    open_parts_.erase(it);
  }
}

void Shared::close_all_parts() {
  std::map<std::uint32_t, std::shared_ptr<files::PartWriter>> drop;
  std::lock_guard lk(parts_mutex_);
  drop.swap(open_parts_);
}

void Shared::to_finisher(std::uint32_t file) { (void)to_finisher_.send(file); }

TransferResult<bool> Shared::verify_and_write(std::uint32_t file, std::uint64_t leaf,
                                              std::span<const std::uint8_t> bytes) {
  // Checks the bytes before it writes them, so a leaf that does not match never reaches the part
  // file. False means a mismatch, which the caller can fetch again; an error means the disk failed
  // or is full. The scheduler's mutex is not held here, so lanes can check and write side by side.
  const PullFile& pf = files.at(file);
  const auto manifest = pf.manifest();
  auto match = files::leaf_matches(pf.layout, leaf, bytes, manifest.get(), pf.root);
  if (!match) return std::unexpected(TransferError::storage(match.error()));
  if (!*match) return false;

  std::shared_ptr<files::PartWriter> part;
  {
    std::lock_guard lk(parts_mutex_);
    // Opening under the lock gives lanes that arrive together one writer. The lookup creates an
    // empty slot, which is removed again if the open fails. The copy in `part` keeps the writer
    // alive if close_part drops the entry during the write.
    auto& slot = open_parts_[file];
    if (!slot) {
      auto opened = files::PartWriter::open(files::part_path(save_dir, pf.name));
      if (!opened) {
        open_parts_.erase(file);
        return std::unexpected(TransferError::storage(opened.error()));
      }
      slot = std::move(*opened);
    }
    part = slot;
  }
  if (space_budget) {
    const auto n = static_cast<std::int64_t>(bytes.size());
    // fetch_sub returns the earlier value: with 100 left, a leaf of 64 passes and leaves 36; the
    // next finds 36, gives its 64 back and fails as a full disk.
    if (space_budget->fetch_sub(n) < n) {
      space_budget->fetch_add(n);
      return std::unexpected(TransferError::storage(IoError::make(IoKind::StorageFull, "no space left on device")));
    }
  }
  if (auto w = part->write_at(bytes, leaf << pf.layout.leaf_log2()); !w) {
    return std::unexpected(TransferError::storage(w.error()));
  }
  return true;
}

bool Shared::all_done() const {
  std::lock_guard lk(mutex_);
  return std::all_of(sched_.files.begin(), sched_.files.end(),
                     [](const FileSched& f) { return (f.saved || f.failed) && !f.finishing; });
}

bool Shared::busy() const {
  std::lock_guard lk(mutex_);
  return sched_.windows > 0 || sched_.reserving > 0 || !sched_.reserved_queue.empty() || !sched_.fresh_queue.empty() ||
         sched_.any_finishing();
}

bool Shared::stalled() const {
  std::lock_guard lk(mutex_);
  // Stalled means nothing is queued, in flight or finishing and yet a file is neither saved nor
  // failed. A recorded error is excluded, as take_error reports that case.
  if (sched_.error || sched_.windows > 0 || sched_.reserving > 0 || !sched_.reserved_queue.empty() ||
      !sched_.fresh_queue.empty() || sched_.any_finishing())
    return false;
  return std::any_of(sched_.files.begin(), sched_.files.end(), [](const FileSched& f) { return !f.saved && !f.failed; });
}

bool Shared::wants_persist() const {
  std::lock_guard lk(mutex_);
  return sched_.reserve_low() || sched_.unsaved_bytes >= persist_bytes;
}

// Counts what is left to write: a 10-byte file with its first 4-byte leaf verified needs 6. The
// sum is capped at reserve_bytes, so a large transfer asks for no more than that at a time.
std::uint64_t Shared::space_needed() const {
  std::lock_guard lk(mutex_);
  std::uint64_t sum = 0;
  const std::size_t n = std::min(files.size(), sched_.files.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = sched_.files[i];
    if (f.saved || f.failed) continue;
    const auto& l = files[i].layout;
    std::uint64_t left = l.file_size();
    for (const auto& [s, e] : f.verified.ranges()) {
      const std::uint64_t covered = span_bytes(l, s, std::min(e, l.leaf_count()));
      left = covered >= left ? 0 : left - covered;
    }
    sum += left;
  }
  return std::min(sum, reserve_bytes);
}

IoResult<std::uint64_t> Shared::free_space() const {
  auto free = space_source ? space_source(save_dir) : files::available_space(save_dir);
  if (!free) return free;
  if (space_budget) {
    // The budget can be below zero for a moment while verify_and_write takes and gives back, so a
    // negative value counts as no space.
    const std::int64_t b = space_budget->load();
    return std::min<std::uint64_t>(*free, b > 0 ? static_cast<std::uint64_t>(b) : 0);
  }
  return free;
}

std::optional<ErrorCode> Shared::first_failure() const {
  std::lock_guard lk(mutex_);
  for (const auto& f : sched_.files)
    if (f.failed) return f.failed;
  return std::nullopt;
}

std::size_t Shared::failed_count() const {
  std::lock_guard lk(mutex_);
  return static_cast<std::size_t>(
      std::count_if(sched_.files.begin(), sched_.files.end(), [](const FileSched& f) { return f.failed.has_value(); }));
}

std::optional<ErrorCode> Shared::first_failure_here() const {
  std::lock_guard lk(mutex_);
  for (const auto& f : sched_.files)
    if (f.failed && *f.failed != ErrorCode::SourceChanged) return f.failed;
  return std::nullopt;
}

std::optional<TransferError> Shared::take_error() {
  std::lock_guard lk(mutex_);
  // Clears the error as it reads it, so one failure is reported once.
  return std::exchange(sched_.error, std::nullopt);
}

std::vector<std::pair<std::uint32_t, std::string>> Shared::saved_files() const {
  std::lock_guard lk(mutex_);
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::uint32_t i = 0; i < sched_.files.size(); ++i)
    if (sched_.files[i].saved) out.emplace_back(i, *sched_.files[i].saved);
  return out;
}

std::vector<std::string> Shared::unsaved_names() const {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sched_.files.size() && i < files.size(); ++i)
    if (!sched_.files[i].saved) out.push_back(files[i].name);
  return out;
}

std::vector<std::uint32_t> Shared::hold_confirmed_files() const {
  std::lock_guard lk(mutex_);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < sched_.files.size(); ++i) {
    const auto& f = sched_.files[i];
    if (f.saved && f.hold && f.hold_confirmed) out.push_back(i);
  }
  return out;
}

bool Shared::file_settled(std::uint32_t file) const {
  std::lock_guard lk(mutex_);
  if (file >= sched_.files.size()) return false;
  const auto& f = sched_.files[file];
  return f.saved.has_value() || f.failed.has_value();
}

void Shared::register_hold(std::uint32_t file, const HoldId& hold) {
  std::lock_guard lk(mutex_);
  if (file >= sched_.files.size()) return;
  auto& f = sched_.files[file];
  // Registering the same hold again keeps its confirmation; a different one starts unconfirmed.
  if (f.hold == hold) return;
  f.hold = hold;
  f.hold_confirmed = false;
  sched_.dirty = true;
}

std::vector<std::pair<std::uint32_t, HoldId>> Shared::holds_to_confirm() const {
  std::lock_guard lk(mutex_);
  std::vector<std::pair<std::uint32_t, HoldId>> out;
  for (std::uint32_t i = 0; i < sched_.files.size(); ++i) {
    const auto& f = sched_.files[i];
    if (f.saved && f.hold && !f.hold_confirmed) out.emplace_back(i, *f.hold);
  }
  return out;
}

bool Shared::hold_answered(std::uint32_t file, const HoldId& hold, bool confirmed) {
  std::lock_guard lk(mutex_);
  if (file >= sched_.files.size()) return false;
  auto& f = sched_.files[file];
  // An answer about a hold that has since been replaced or dropped is ignored. A refusal removes
  // the hold, so holds_to_confirm does not list it again.
  if (f.hold != hold) return false;
  if (confirmed) {
    f.hold_confirmed = true;
  } else {
    f.hold.reset();
    f.hold_confirmed = false;
  }
  sched_.dirty = true;
  return true;
}

void Shared::leaf_held(std::uint64_t bytes) {
  std::lock_guard lk(mutex_);
  sched_.held_bytes += bytes;
}

namespace {
bool pending(const FileSched& f) { return !f.saved && !f.failed && !f.finishing; }
}  // namespace

// Picks the files whose leaves can be checked now: a file of one leaf needs no manifest, a larger
// one does. hold_lacks_manifest returns the rest of the pending files asked about.
std::vector<std::uint32_t> Shared::hold_servable(const std::vector<std::uint32_t>& which) const {
  std::lock_guard lk(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto i : which) {
    if (i >= sched_.files.size() || !pending(sched_.files[i])) continue;
    if (files[i].layout.leaf_count() >= 2 && !files[i].manifest()) continue;
    out.push_back(i);
  }
  return out;
}

std::vector<std::uint32_t> Shared::hold_lacks_manifest(const std::vector<std::uint32_t>& which) const {
  std::lock_guard lk(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto i : which) {
    if (i >= sched_.files.size() || !pending(sched_.files[i])) continue;
    if (files[i].layout.leaf_count() >= 2 && !files[i].manifest()) out.push_back(i);
  }
  return out;
}

void Shared::drop_holds(bool reset_failures) {
  std::lock_guard lk(mutex_);
  if (reset_failures) sched_.failures.clear();
  for (auto& f : sched_.files) {
    // Saved files keep their holds, since holds_to_confirm and hold_confirmed_files still work
    // from them.
    if (f.saved || !f.hold) continue;
    f.hold.reset();
    f.hold_confirmed = false;
  }
  sched_.dirty = true;
}

// The receive task's, the persister's, the pull's, the finisher's and recovery's steps

void Shared::set_paused(bool paused) {
  std::lock_guard lk(mutex_);
  sched_.paused = paused;
  sched_.dirty = true;
}

void Shared::close() {
  std::lock_guard lk(mutex_);
  sched_.closing = true;
}

bool Shared::closing() const {
  std::lock_guard lk(mutex_);
  return sched_.closing;
}

store::IncomingState Shared::state() const {
  std::lock_guard lk(mutex_);
  return sched_.state();
}

std::int64_t Shared::settle(std::int64_t now) {
  std::lock_guard lk(mutex_);
  // The first time given stays; later calls get that one back and change nothing.
  if (!sched_.settled_at) {
    sched_.settled_at = now;
    sched_.dirty = true;
  }
  return *sched_.settled_at;
}

std::vector<std::uint32_t> Shared::fail_files(const std::vector<std::uint32_t>& which, ErrorCode code) {
  std::vector<std::uint32_t> marked;
  std::lock_guard lk(mutex_);
  for (const auto i : which) {
    if (i >= sched_.files.size()) continue;
    auto& f = sched_.files[i];
    // A file in the finisher's hands is skipped, since it may be about to be saved. The result
    // names only the files this call marked.
    if (f.saved || f.failed || f.finishing) continue;
    f.failed = code;
    marked.push_back(i);
  }
  if (!marked.empty()) sched_.dirty = true;
  return marked;
}

// Waits without blocking a thread and may be held across other waits, unlike the scheduler's
// mutex, which is never held over a co_await. A persist takes that mutex briefly while holding
// this lock, so this lock must come first.
boost::asio::awaitable<DurableHold> Shared::hold_durable() {
  auto guard = co_await durable_lock_.lock();
  co_return DurableHold(std::move(guard), durable_);
}

boost::asio::awaitable<Durable> Shared::durable_copy() {
  auto held = co_await hold_durable();
  co_return *held;
}

boost::asio::awaitable<std::vector<peer::FileProgress>> Shared::stored_progress() {
  auto held = co_await hold_durable();
  const Durable& d = *held;
  std::vector<peer::FileProgress> out;
  out.reserve(files.size());
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    peer::FileProgress p;
    p.file_index = i;
    p.root = files[i].root;
    if (i < d.verified.size()) p.verified = d.verified[i];
    p.saved = i < d.saved.size() && d.saved[i];
    out.push_back(std::move(p));
  }
  co_return out;
}

// Takes the window, the state and the marks of what changed in one locked step, so they describe
// the same moment. The marks are cleared here: a leaf verified during the write sets them again
// and belongs to the next persist. The caller must pass a written cut to persist_stored or
// persist_failed.
PersistCut Shared::cut_persist() {
  PersistCut cut;
  std::lock_guard lk(mutex_);
  auto& s = sched_;
  if (s.reserve_low()) {
    cut.window = s.fresh_queue.take_window(files, reserve_bytes);
    cut.window_leaves = leaves_in(cut.window);
    // While the window is being stored it is in neither queue; this count keeps next from saying
    // Done and stalled from saying true.
    s.reserving += cut.window_leaves;
  }
  cut.state = s.state();
  // Only the copy to be written gains the reservation. The live sets follow in persist_stored,
  // once the write has succeeded.
  for (const auto& r : cut.window) {
    if (r.file_index < cut.state.files.size() && r.end > r.start)
      cut.state.files[r.file_index].reserved.insert_range(r.start, r.end);
  }
  cut.flush.assign(s.store_files.begin(), s.store_files.end());
  s.store_files.clear();
  cut.write = s.dirty || !cut.window.empty() || !cut.flush.empty();
  s.dirty = false;
  s.unsaved_bytes = 0;
  cut.progress = std::move(s.progress_files);
  s.progress_files.clear();
  cut.landed = std::move(s.landed);
  s.landed.clear();
  cut.write = cut.write || !cut.landed.empty();
  return cut;
}

bool Shared::landing_unstored() const {
  std::lock_guard lk(mutex_);
  return !sched_.landed.empty();
}

// Merges the marks back, as lanes may have added new ones during the write. The window is pushed
// in reverse to regain its place and order. Progress files are not restored here, because persist
// has already kept them in the durable copy.
void Shared::persist_failed(const PersistCut& cut) {
  std::lock_guard lk(mutex_);
  auto& s = sched_;
  s.store_files.insert(cut.flush.begin(), cut.flush.end());
  s.landed.insert(cut.landed.begin(), cut.landed.end());
  s.dirty = true;
  s.reserving = s.reserving > cut.window_leaves ? s.reserving - cut.window_leaves : 0;
  if (s.pulling) {
    for (auto it = cut.window.rbegin(); it != cut.window.rend(); ++it) s.fresh_queue.push_front(*it);
  }
}

void Shared::persist_stored(const PersistCut& cut) {
  {
    std::lock_guard lk(mutex_);
    auto& s = sched_;
    const std::size_t n = std::min(s.files.size(), cut.state.files.size());
    // From here on requeued leaves of this window count as reserved and need no further persist.
    for (std::size_t i = 0; i < n; ++i) s.files[i].reserved = cut.state.files[i].reserved;
    s.reserving = s.reserving > cut.window_leaves ? s.reserving - cut.window_leaves : 0;
    if (s.pulling) {
      for (const auto& r : cut.window) s.reserved_queue.push_back(r);
    }
  }
  // Lanes that found only fresh leaves have been waiting for this window.
  work.notify_waiters();
}

PullCounters Shared::counters() const {
  std::lock_guard lk(mutex_);
  return {sched_.raw_bytes, sched_.wire_bytes, sched_.windows};
}

std::vector<std::uint32_t> Shared::manifests_wanted() const {
  std::vector<std::uint32_t> out;
  std::lock_guard lk(mutex_);
  for (std::uint32_t i = 0; i < files.size() && i < sched_.files.size(); ++i) {
    const auto& f = sched_.files[i];
    if (files[i].layout.leaf_count() >= 2 && !files[i].manifest() && !f.saved && !f.failed) out.push_back(i);
  }
  return out;
}

std::uint64_t Shared::planned_lanes() const {
  std::lock_guard lk(mutex_);
  return sched_.lanes;
}

bool Shared::needs_flush(std::uint32_t file) const {
  std::lock_guard lk(mutex_);
  return sched_.store_files.contains(file);
}

void Shared::flushed(std::uint32_t file) {
  // Call only after the part file has been synced, since the next persist then skips flushing it.
  std::lock_guard lk(mutex_);
  sched_.store_files.erase(file);
}

void Shared::saving_as(const std::vector<std::uint32_t>& which, const std::vector<std::string>& names) {
  std::lock_guard lk(mutex_);
  // The chosen name is recorded ahead of the move, so recovery_starts can pass it on and a move
  // whose result was never stored can be recognised.
  for (std::size_t k = 0; k < which.size() && k < names.size(); ++k) sched_.files.at(which[k]).saving_as = names[k];
  sched_.dirty = true;
}

MovedFiles Shared::files_moved(const std::vector<std::uint32_t>& which, const std::vector<std::string>& names,
                               const std::vector<bool>& moved) {
  // Sorts the batch by what became of each move. Saved files keep `finishing` until finished is
  // called, so all_done stays false till then. A refused name is cleared and its file is returned
  // for another try, still finishing, until it has been refused kNameRefusals times.
  MovedFiles out;
  std::lock_guard lk(mutex_);
  for (std::size_t k = 0; k < which.size() && k < names.size(); ++k) {
    auto& f = sched_.files.at(which[k]);
    if (k >= moved.size()) continue;  // not reached: its name stays as `saving_as`
    f.saving_as.reset();
    if (moved[k]) {
      f.saved = names[k];
      sched_.landed.insert_or_assign(which[k], names[k]);
      sched_.progress_files.insert(which[k]);
      out.saved.push_back(which[k]);
    } else if (++f.name_refusals >= kNameRefusals) {
      // Something keeps taking the names chosen for it: the file fails rather than being
      // named again without end.
      f.failed = ErrorCode::Internal;
      f.finishing = false;
      sched_.progress_files.insert(which[k]);
      out.failed.push_back(which[k]);
    } else {
      out.retry.push_back(which[k]);
    }
  }
  sched_.dirty = true;
  return out;
}

void Shared::finished(const std::vector<std::uint32_t>& which) {
  std::lock_guard lk(mutex_);
  for (const auto i : which) sched_.files.at(i).finishing = false;
}

void Shared::batch_failed(const std::vector<std::uint32_t>& which, TransferError error) {
  std::lock_guard lk(mutex_);
  // The files are neither saved nor failed and miss nothing, so the next start_pull hands them to
  // the finisher again.
  for (const auto i : which) sched_.files.at(i).finishing = false;
  sched_.error = std::move(error);
}

std::vector<RecoveryStart> Shared::recovery_starts() const {
  std::vector<RecoveryStart> out;
  std::lock_guard lk(mutex_);
  for (std::uint32_t i = 0; i < sched_.files.size(); ++i) {
    const auto& f = sched_.files[i];
    if (f.saved || f.failed || f.finishing) continue;
    out.push_back(RecoveryStart{i, f.verified, f.reserved, f.saving_as});
  }
  return out;
}

void Shared::recovered(std::uint32_t file, const files::ManifestRef& seen, Recovered found) {
  std::lock_guard lk(mutex_);
  if (file >= sched_.files.size() || file >= files.size()) return;
  // Recovery works on a copy, so its result is checked against what happened meanwhile: the
  // manifest is replaced only if it is still the one seen, and a file that is finishing or settled
  // by now keeps its state.
  const auto& pf = files[file];
  (void)pf.replace_manifest(seen, found.manifest);
  auto& f = sched_.files[file];
  if (f.finishing || f.saved || f.failed) return;
  // Must be worked out before the found sets are moved into the file state below.
  const bool changed = !(found.verified == f.verified && found.reserved == f.reserved && !found.saved);
  f.missing = pf.layout.leaf_count() - found.verified.count();
  f.verified = std::move(found.verified);
  f.reserved = std::move(found.reserved);
  f.saving_as.reset();
  f.saved = std::move(found.saved);
  // A part file that recovery changed has to be flushed before a state that counts its leaves is
  // written.
  if (found.part_changed) sched_.store_files.insert(file);
  if (changed || found.part_changed) {
    sched_.progress_files.insert(file);
    sched_.dirty = true;
  }
}

Sched Shared::snapshot() const {
  std::lock_guard lk(mutex_);
  return sched_;
}

// Building

TransferResult<Shareable> share(const ShareInput& in) {
  // Builds the shared state from the offer, the chosen names and, if there is one, the stored
  // state. `files` and `names` must be set; files the stored state does not cover start empty.
  const auto& entries = *in.files;
  const auto& names = *in.names;
  const std::size_t taken = std::min(entries.size(), names.size());
  std::vector<PullFile> pull;
  std::vector<FileSched> scheds;
  pull.reserve(taken);
  scheds.reserve(taken);
  static const store::IncomingFileState kFresh;
  for (std::size_t i = 0; i < taken; ++i) {
    auto layout = LeafLayout::make(entries[i].size, entries[i].leaf_log2);
    if (!layout) return std::unexpected(TransferError::protocol(to_text(layout.error())));
    const std::uint64_t n = layout->leaf_count();
    const auto& st = in.state && i < in.state->files.size() ? in.state->files[i] : kFresh;
    FileSched f;
    // A saved file counts as complete whatever its stored set says. The other sets are clipped to
    // the leaf count, without which the subtraction for `missing` could wrap.
    f.verified = st.saved ? IndexSet::full(n) : clipped(st.verified, n);
    f.reserved = clipped(st.reserved, n);
    f.missing = n - f.verified.count();
    f.saving_as = st.saving_as;
    f.saved = st.saved;
    f.hold = st.hold;
    f.hold_confirmed = st.hold_confirmed;
    f.failed = st.failed;
    scheds.push_back(std::move(f));
    pull.emplace_back(names[i], *layout, entries[i].root);
  }
  // Too few names is an error, while extra names are ignored.
  if (taken < entries.size()) return std::unexpected(TransferError::protocol("names do not match the offer"));

  Shared::Settings settings;
  settings.transfer_id = in.transfer_id;
  settings.save_dir = in.save_dir;
  // Without a config the defaults of Settings stay.
  if (in.config) {
    settings.persist_bytes = in.config->limits.persist_bytes;
    settings.reserve_bytes = in.config->limits.receive_bytes;
    settings.persist_interval = in.config->limits.receive_interval;
  }
  Sched base;
  if (in.state) {
    base.settled_at = in.state->settled_at;
    base.paused = in.state->paused;
  }
  auto [tx, rx] = async::channel<std::uint32_t>();
  auto shared =
      std::make_shared<Shared>(std::move(settings), std::move(pull), std::move(scheds), std::move(base), std::move(tx));
  // The receiving end goes to the caller, who gets from it the indexes of the files ready to
  // finish.
  return Shareable{std::move(shared), std::move(rx)};
}

TransferResult<bool> decode_and_write(Shared& shared, std::uint32_t file, std::uint64_t leaf, std::uint64_t plain,
                                      bool compressed, LaneBuffers& buffers) {
  if (!compressed) return shared.verify_and_write(file, leaf, buffers.raw);
  // Created at the lane's first compressed leaf and reused for later ones.
  if (!buffers.decoder) buffers.decoder.emplace();
  auto decoded = buffers.decoder->decode(buffers.wire, plain);
  // Bytes that do not decode are treated like a leaf that does not match: false, not an error, so
  // the leaf can be fetched again.
  if (!decoded) return false;
  return shared.verify_and_write(file, leaf, *decoded);
}

}  // namespace kivo::engine::receive
