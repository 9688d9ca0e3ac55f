#include "kivo-core/engine/receive/pull/sched.hpp"

#include <algorithm>

#include "kivo-core/files/part.hpp"
#include "kivo-core/files/source.hpp"

namespace kivo::engine::receive {

namespace {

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

std::vector<LeafRange> LeafQueue::take_window(const std::vector<PullFile>& files, std::uint64_t budget) {
  std::vector<LeafRange> out;
  std::uint64_t taken = 0;
  while (!ranges_.empty() && taken < budget) {
    LeafRange& front = ranges_.front();
    std::uint64_t bytes = 0;
    std::uint64_t leaf_size = kWindowUnit;
    if (front.file_index < files.size()) {
      const auto& l = files[front.file_index].layout;
      leaf_size = l.leaf_size();
      bytes = span_bytes(l, front.start, front.end);
    }
    const std::uint64_t open = budget - taken;
    LeafRange part = front;
    if (bytes > open) {
      const std::uint64_t n = std::max<std::uint64_t>(1, (open + leaf_size - 1) / leaf_size);
      part.end = std::min(front.end, front.start + n);
      bytes = front.file_index < files.size() ? span_bytes(files[front.file_index].layout, part.start, part.end) : 0;
    }
    leaves_ -= range_len(part);
    if (part.end == front.end) {
      ranges_.pop_front();
    } else {
      front.start = part.end;
    }
    out.push_back(part);
    taken += bytes;
  }
  return out;
}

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

bool PullFile::replace_manifest(const files::ManifestRef& seen, files::ManifestRef m) const {
  std::lock_guard lk(slot_->mutex);
  if (slot_->manifest != seen) return false;
  slot_->manifest = std::move(m);
  return true;
}

// Sched

store::IncomingState Sched::state() const {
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

// Shared

namespace {
std::uint64_t total_of(const std::vector<PullFile>& files) {
  std::uint64_t t = 0;
  for (const auto& f : files) t += f.layout.file_size();
  return t;
}
}  // namespace

Shared::Shared(Settings settings, std::vector<PullFile> pull_files, std::vector<FileSched> scheds, Sched base,
               async::Sender<std::uint32_t> to_finisher)
    : save_dir(std::move(settings.save_dir)),
      files(std::move(pull_files)),
      persist_bytes(settings.persist_bytes),
      reserve_bytes(settings.reserve_bytes),
      persist_interval(settings.persist_interval),
      transfer_id(settings.transfer_id),
      total_bytes(total_of(files)),
      sched(std::move(base)),
      sync_part(files::sync_part_if_present),
      to_finisher_(std::move(to_finisher)) {
  sched.files = std::move(scheds);
  for (const auto& f : sched.files) {
    durable.verified.push_back(f.verified);
    durable.saved.push_back(f.saved.has_value());
  }
}

void Shared::plan_locked(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth) {
  sched.lanes = lanes;
  sched.window = window;
  sched.depth = depth;
  sched.reserve_target = std::max<std::uint64_t>(4, 2 * lanes * window * depth);
}

std::uint64_t Shared::start_pull(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth,
                                 const std::optional<std::set<std::uint32_t>>& only) {
  std::uint64_t queued = 0;
  {
    std::lock_guard lk(mutex);
    std::vector<LeafRange> reserved;
    std::vector<LeafRange> fresh;
    for (std::uint32_t i = 0; i < sched.files.size(); ++i) {
      auto& f = sched.files[i];
      if (f.saved || f.failed || f.finishing) continue;
      const auto m = f.verified.missing(files[i].layout.leaf_count());
      std::uint64_t n = 0;
      for (const auto& [s, e] : m) n += e - s;
      f.missing = n;
      if (only && !only->contains(i)) continue;
      intersect_into(reserved, i, m, f.reserved, true);
      intersect_into(fresh, i, m, f.reserved, false);
    }
    sched.reserved_queue = LeafQueue::from_ranges(reserved);
    sched.fresh_queue = LeafQueue::from_ranges(fresh);
    sched.windows = 0;
    sched.error.reset();
    sched.pulling = true;
    plan_locked(lanes, window, depth);
    queued = sched.reserved_queue.leaves() + sched.fresh_queue.leaves();
  }
  queue_complete();
  persist_wanted.notify_one();
  return queued;
}

void Shared::end_pull() {
  std::lock_guard lk(mutex);
  sched.pulling = false;
  sched.reserved_queue.clear();
  sched.fresh_queue.clear();
  sched.windows = 0;
}

void Shared::set_plan(std::uint64_t lanes, std::uint64_t window, std::uint64_t depth) {
  {
    std::lock_guard lk(mutex);
    plan_locked(lanes, window, depth);
  }
  work.notify_waiters();
  persist_wanted.notify_one();
}

std::uint64_t Shared::lanes_wanted() const {
  std::lock_guard lk(mutex);
  return std::min(sched.reserved_queue.leaves() + sched.fresh_queue.leaves(), std::max<std::uint64_t>(sched.lanes, 1));
}

std::uint64_t Shared::depth() const {
  std::lock_guard lk(mutex);
  return std::max<std::uint64_t>(sched.depth, 1);
}

Next Shared::next(std::uint64_t lane) {
  Next out;
  bool ask_persist = false;
  {
    std::lock_guard lk(mutex);
    if (lane >= std::max<std::uint64_t>(sched.lanes, 1)) {
      out.kind = Next::Kind::Close;
      return out;
    }
    auto& q = sched.reserved_queue;
    if (q.empty()) {
      if (!sched.fresh_queue.empty()) {
        ask_persist = true;
        out.kind = Next::Kind::Wait;
      } else if (sched.windows == 0 && sched.reserving == 0 && !sched.any_finishing()) {
        out.kind = Next::Kind::Done;
      } else {
        out.kind = Next::Kind::Wait;
      }
    } else {
      const std::uint64_t cap = std::max<std::uint64_t>(sched.window, 1) * kWindowUnit;
      std::uint64_t bytes = 0;
      std::uint64_t count = 0;
      auto& ranges = q.ranges_mut();
      while (!ranges.empty() && count < kMaxWindowLeaves) {
        LeafRange& front = ranges.front();
        const std::uint64_t leaf = front.start;
        std::uint64_t len = kWindowUnit;
        if (front.file_index < files.size()) {
          const auto& l = files[front.file_index].layout;
          len = l.leaf_len(leaf).value_or(l.leaf_size());
        }
        if (count > 0 && bytes + len > cap) break;
        const bool extends = !out.window.empty() && out.window.back().file_index == front.file_index &&
                             out.window.back().end == leaf;
        if (!extends && out.window.size() >= kMaxWindowRanges) break;
        if (extends) {
          out.window.back().end = leaf + 1;
        } else {
          out.window.push_back({front.file_index, leaf, leaf + 1});
        }
        bytes += len;
        ++count;
        ++front.start;
        if (front.start >= front.end) ranges.pop_front();
        q.drop_leaves(1);
      }
      out.kind = Next::Kind::Window;
      ++sched.windows;
      ask_persist =
          sched.pulling && !sched.fresh_queue.empty() && sched.reserved_queue.leaves() < sched.reserve_target;
    }
  }
  if (ask_persist) persist_wanted.notify_one();
  return out;
}

void Shared::batch_done() {
  {
    std::lock_guard lk(mutex);
    if (sched.windows > 0) --sched.windows;
  }
  work.notify_waiters();
  persist_wanted.notify_one();
}

bool Shared::wants_leaf(std::uint32_t file, std::uint64_t leaf) const {
  std::lock_guard lk(mutex);
  if (file >= sched.files.size()) return false;
  const auto& f = sched.files[file];
  return !f.verified.contains(leaf) && !f.saved && !f.failed;
}

void Shared::leaf_ok(std::uint32_t file, std::uint64_t leaf, std::uint64_t plain, std::uint64_t wire) {
  bool complete = false;
  bool crossed = false;
  {
    std::lock_guard lk(mutex);
    if (file >= sched.files.size()) return;
    auto& f = sched.files[file];
    if (f.verified.contains(leaf)) return;
    sched.raw_bytes += plain;
    sched.wire_bytes += wire;
    f.verified.insert(leaf);
    const std::uint64_t before = f.missing;
    if (f.missing > 0) --f.missing;
    if (before <= 1 && !f.saved && !f.failed && !f.finishing) {
      f.finishing = true;
      complete = true;
    }
    sched.progress_files.insert(file);
    sched.store_files.insert(file);
    sched.dirty = true;
    crossed = sched.unsaved_bytes < persist_bytes && sched.unsaved_bytes + plain >= persist_bytes;
    sched.unsaved_bytes += plain;
  }
  if (complete) {
    close_part(file);
    to_finisher(file);
  }
  if (crossed) persist_wanted.notify_one();
}

bool Shared::requeue_locked(std::uint32_t file, const std::vector<std::uint64_t>& leaves) {
  for (const std::uint64_t leaf : leaves) {
    if (++sched.failures[{file, leaf}] > kMaxLeafFailures) return false;
    const bool reserved = file < sched.files.size() && sched.files[file].reserved.contains(leaf);
    if (reserved) {
      sched.reserved_queue.push_back({file, leaf, leaf + 1});
    } else {
      sched.fresh_queue.push_front({file, leaf, leaf + 1});
    }
  }
  return true;
}

TransferResult<void> Shared::requeue(std::uint32_t file, const std::vector<std::uint64_t>& leaves) {
  {
    std::lock_guard lk(mutex);
    if (!requeue_locked(file, leaves)) return std::unexpected(TransferError::verification_failed());
  }
  work.notify_waiters();
  persist_wanted.notify_one();
  return {};
}

void Shared::requeue_quiet(const std::vector<LeafRange>& ranges) {
  {
    std::lock_guard lk(mutex);
    if (!sched.pulling) return;
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      if (range_len(*it) == 0) continue;
      const bool reserved = it->file_index < sched.files.size() && all_in(sched.files[it->file_index].reserved, *it);
      if (reserved) {
        sched.reserved_queue.push_front(*it);
      } else {
        sched.fresh_queue.push_front(*it);
      }
    }
  }
  work.notify_waiters();
  persist_wanted.notify_one();
}

TransferResult<void> Shared::reopen(std::uint32_t file, const std::vector<std::uint64_t>& bad) {
  {
    std::lock_guard lk(mutex);
    if (file >= sched.files.size()) return {};
    auto& f = sched.files[file];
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
    sched.progress_files.insert(file);
    sched.dirty = true;
    if (!sched.pulling) return {};
  }
  return requeue(file, bad);
}

std::vector<std::uint32_t> Shared::complete_locked() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < sched.files.size(); ++i) {
    auto& f = sched.files[i];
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
    std::lock_guard lk(mutex);
    done = complete_locked();
  }
  for (const auto i : done) to_finisher(i);
}

void Shared::close_part(std::uint32_t file) {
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
  const PullFile& pf = files.at(file);
  const auto manifest = pf.manifest();
  auto match = files::leaf_matches(pf.layout, leaf, bytes, manifest.get(), pf.root);
  if (!match) return std::unexpected(TransferError::storage(match.error()));
  if (!*match) return false;

  std::shared_ptr<files::PartWriter> part;
  {
    std::lock_guard lk(parts_mutex_);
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
  std::lock_guard lk(mutex);
  return std::all_of(sched.files.begin(), sched.files.end(),
                     [](const FileSched& f) { return (f.saved || f.failed) && !f.finishing; });
}

bool Shared::busy() const {
  std::lock_guard lk(mutex);
  return sched.windows > 0 || sched.reserving > 0 || !sched.reserved_queue.empty() || !sched.fresh_queue.empty() ||
         sched.any_finishing();
}

bool Shared::stalled() const {
  std::lock_guard lk(mutex);
  if (sched.error || sched.windows > 0 || sched.reserving > 0 || !sched.reserved_queue.empty() ||
      !sched.fresh_queue.empty() || sched.any_finishing())
    return false;
  return std::any_of(sched.files.begin(), sched.files.end(), [](const FileSched& f) { return !f.saved && !f.failed; });
}

bool Shared::wants_persist() const {
  std::lock_guard lk(mutex);
  return (sched.pulling && !sched.fresh_queue.empty() && sched.reserved_queue.leaves() < sched.reserve_target) ||
         sched.unsaved_bytes >= persist_bytes;
}

std::uint64_t Shared::space_needed() const {
  std::lock_guard lk(mutex);
  std::uint64_t sum = 0;
  const std::size_t n = std::min(files.size(), sched.files.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = sched.files[i];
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
  auto free = files::available_space(save_dir);
  if (!free) return free;
  if (space_budget) {
    const std::int64_t b = space_budget->load();
    return std::min<std::uint64_t>(*free, b > 0 ? static_cast<std::uint64_t>(b) : 0);
  }
  return free;
}

std::optional<ErrorCode> Shared::first_failure() const {
  std::lock_guard lk(mutex);
  for (const auto& f : sched.files)
    if (f.failed) return f.failed;
  return std::nullopt;
}

std::optional<TransferError> Shared::take_error() {
  std::lock_guard lk(mutex);
  return std::exchange(sched.error, std::nullopt);
}

std::vector<std::pair<std::uint32_t, std::string>> Shared::saved_files() const {
  std::lock_guard lk(mutex);
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::uint32_t i = 0; i < sched.files.size(); ++i)
    if (sched.files[i].saved) out.emplace_back(i, *sched.files[i].saved);
  return out;
}

std::vector<std::string> Shared::unsaved_names() const {
  std::lock_guard lk(mutex);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sched.files.size() && i < files.size(); ++i)
    if (!sched.files[i].saved) out.push_back(files[i].name);
  return out;
}

std::vector<std::uint32_t> Shared::hold_confirmed_files() const {
  std::lock_guard lk(mutex);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < sched.files.size(); ++i) {
    const auto& f = sched.files[i];
    if (f.saved && f.hold && f.hold_confirmed) out.push_back(i);
  }
  return out;
}

void Shared::leaf_held(std::uint64_t bytes) {
  std::lock_guard lk(mutex);
  sched.held_bytes += bytes;
}

// Building

TransferResult<Shareable> share(const ShareInput& in) {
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
  if (taken < entries.size()) return std::unexpected(TransferError::protocol("names do not match the offer"));

  Shared::Settings settings;
  settings.transfer_id = in.transfer_id;
  settings.save_dir = in.save_dir;
  if (in.config) {
    settings.persist_bytes = in.config->persist_bytes;
    settings.reserve_bytes = in.config->receive_bytes;
    settings.persist_interval = in.config->receive_interval;
  }
  Sched base;
  if (in.state) {
    base.settled_at = in.state->settled_at;
    base.paused = in.state->paused;
  }
  auto [tx, rx] = async::channel<std::uint32_t>();
  auto shared =
      std::make_shared<Shared>(std::move(settings), std::move(pull), std::move(scheds), std::move(base), std::move(tx));
  return Shareable{std::move(shared), std::move(rx)};
}

TransferResult<bool> decode_and_write(Shared& shared, std::uint32_t file, std::uint64_t leaf, std::uint64_t plain,
                                      bool compressed, LaneBuffers& buffers) {
  if (!compressed) return shared.verify_and_write(file, leaf, buffers.raw);
  if (!buffers.decoder) buffers.decoder.emplace();
  auto decoded = buffers.decoder->decode(buffers.wire, plain);
  if (!decoded) return false;
  return shared.verify_and_write(file, leaf, *decoded);
}

}  // namespace kivo::engine::receive
