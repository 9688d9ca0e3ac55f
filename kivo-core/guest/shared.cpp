/*
 * Runs the receiving side of a guest link, from the batches it knows to the final name of each
 * file. Chunks go through write_chunk into a temporary file; start_verify then has that file
 * hashed, moved to a free name and marked, and check_done reports the batch once no file is
 * pending. Failures and endings go through discard, which removes the temporary file and gives its
 * bytes back. Methods that take a BatchInner rely on the caller holding that batch's lock, also
 * while they are suspended for work on the blocking pool.
 */
#include "kivo-core/guest/shared.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "kivo-core/files/landing.hpp"
#include "kivo-core/guest/label.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/task.hpp"

namespace kivo::guest {

using boost::asio::awaitable;
using engine::TransferEvent;
using engine::TransferState;

namespace {

constexpr std::uint8_t kMinChunkLog2 = 16;
constexpr std::uint8_t kMaxChunkLog2 = 24;

// A value of 8 becomes 16 (64 KiB chunks) and 30 becomes 24 (16 MiB), so shifts by
// config.chunk_log2 stay well below 64.
GuestConfig clamped(GuestConfig c) {
  c.chunk_log2 = std::clamp(c.chunk_log2, kMinChunkLog2, kMaxChunkLog2);
  return c;
}

// Rounds up without adding to size, which could overflow near the top of the range. With log2 22,
// 4194304 bytes give 1 chunk and 4194305 give 2; an empty file still counts one.
std::uint64_t chunk_count(std::uint64_t size, std::uint8_t log2) {
  const std::uint64_t n = (size >> log2) + ((size & ((std::uint64_t{1} << log2) - 1)) != 0 ? 1 : 0);
  return std::max<std::uint64_t>(1, n);
}

// Sticks at the maximum, since a wrapped sum would make a huge batch look small.
std::uint64_t saturating_sum(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t total = 0;
  for (const auto s : sizes) {
    if (__builtin_add_overflow(total, s, &total)) return UINT64_MAX;
  }
  return total;
}

// A blocking job's own result, or the failure of the job itself.
template <class T>
IoResult<T> flatten(IoResult<IoResult<T>> r) {
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

template <class T>
std::unexpected<IoError> failure(const IoResult<T>& r) {
  return std::unexpected(r.error());
}

}  // namespace

// ---- Batch ----

Batch::Batch(Init init)
    : id(init.id),
      transfer_id(init.transfer_id),
      label(std::move(init.label)),
      address(init.address),
      names(std::move(init.names)),
      sizes(std::move(init.sizes)),
      total(saturating_sum(sizes)) {
  // init.sizes has been moved from by now, so total and the loop below read the member sizes; it
  // has to be declared before total.
  inner_.last_counter = init.counter;
  inner_.created = inner_.progressed = inner_.heard = init.now;
  inner_.files.resize(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) inner_.files[i].chunks = chunk_count(sizes[i], init.chunk_log2);
}

std::shared_ptr<Batch> Batch::from_manifest(const GuestBatchId& id, const TransferId& transfer_id,
                                            const api::GuestManifest& manifest, boost::asio::ip::address address,
                                            std::uint64_t counter, std::uint8_t chunk_log2, Instant now) {
  Init init{id, transfer_id, clean_label(manifest.device), address, {}, {}, counter, chunk_log2, now};
  for (const auto& f : manifest.files) {
    init.names.push_back(names::sanitize(f.name));
    init.sizes.push_back(f.size);
  }
  return std::make_shared<Batch>(std::move(init));
}

awaitable<Batch::Guard> Batch::lock() {
  auto g = co_await mutex_.lock();
  co_return Guard(std::move(g), &inner_);
}

GuestOffer Batch::offer() const {
  GuestOffer o{id, label, address, {}, total};
  const std::size_t n = std::min(names.size(), sizes.size());
  for (std::size_t i = 0; i < n; ++i) o.files.push_back({names[i], sizes[i]});
  return o;
}

// ---- Shared: the link ----

Shared::Shared(SharedInit init)
    : config(clamped(std::move(init.config))),
      started(init.hooks.mono_clock->now()),
      link_id(init.link_id),
      link_key(init.link_key),
      events_(std::move(init.events)),
      notices_(std::move(init.notices)),
      executor_(std::move(init.executor)),
      blocking_(std::move(init.blocking)),
      hooks_(std::move(init.hooks)) {}

// Stops at zero: 901 seconds into a 900-second window nothing is left, rather than minus one
// second, which info would turn into a huge unsigned count.
std::chrono::steady_clock::duration Shared::window_left() const {
  const auto left = config.window - (now() - started);
  return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
}

api::GuestInfo Shared::info() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(window_left()).count();
  return api::GuestInfo{api::kVersion, config.owner, static_cast<std::uint64_t>(secs), config.chunk_log2,
                        {config.max_file_bytes, config.max_files, config.max_link_bytes}};
}

// A free-space query that fails counts as no space.
bool Shared::has_space(std::uint64_t bytes) const {
  auto free = config.space(config.save_dir);
  return free && *free >= bytes;
}

// A failed exchange reloads old, so the result is worked out again from the current count.
// Refunding 10 from 4 gives 0 rather than wrapping.
void Shared::refund(std::uint64_t bytes) {
  std::uint64_t old = link_bytes.load();
  while (!link_bytes.compare_exchange_weak(old, bytes > old ? 0 : old - bytes)) {
  }
}

void Shared::leave_waiting() {
  state.with([](LinkState& s) {
    if (s.waiting > 0) --s.waiting;
  });
}

void Shared::add_batch(std::shared_ptr<Batch> batch) {
  state.with([&](LinkState& s) { s.batches[batch->id] = std::move(batch); });
}

std::shared_ptr<Batch> Shared::find(const GuestBatchId& id) const {
  return state.with([&](const LinkState& s) -> std::shared_ptr<Batch> {
    auto it = s.batches.find(id);
    return it == s.batches.end() ? nullptr : it->second;
  });
}

// Copies the pointers out, so a caller can go through the batches outside state.with, and one
// removed meanwhile stays alive.
std::vector<std::shared_ptr<Batch>> Shared::batches() const {
  return state.with([](const LinkState& s) {
    std::vector<std::shared_ptr<Batch>> out;
    out.reserve(s.batches.size());
    for (const auto& [id, b] : s.batches) out.push_back(b);
    return out;
  });
}

void Shared::emit(TransferEvent event) { (void)events_.send(std::move(event)); }

void Shared::notify(GuestNotice notice) { (void)notices_.send(std::move(notice)); }

// ---- Shared: a batch ----

void Shared::allow_batch(const Batch& batch, BatchInner& inner) {
  leave_waiting();
  log::debug("guest batch allowed (files {}, total {})", batch.sizes.size(), batch.total);
  const Instant t = now();
  inner.state = GuestBatchState::Allowed;
  inner.allowed = true;
  // The wait for the user's answer must not count as time without progress or as silence.
  inner.progressed = t;
  inner.heard = t;
  TransferEvent::Added added{batch.transfer_id, batch.offer().files, std::nullopt, true, DeviceKey{}, std::nullopt};
  // Added goes first, as it introduces the transfer id that the route and state events refer to.
  emit(TransferEvent{std::move(added)});
  emit(TransferEvent{TransferEvent::Route{batch.transfer_id, engine::Route::Direct}});
  emit(TransferEvent{TransferEvent::State{batch.transfer_id, TransferState::receiving()}});
}

api::GuestBatchStatus Shared::status(const BatchInner& inner) const {
  api::GuestBatchStatus s{inner.state, {}};
  if (inner.state != GuestBatchState::Allowed) return s;
  for (const auto& f : inner.files) s.files.push_back({f.acked, f.state, f.root});
  return s;
}

void Shared::progress(const Batch& batch, BatchInner& inner, bool force) {
  const Instant t = now();
  // The first call gets through because last_progress is still empty; later ones inside
  // kProgressEvery are dropped unless forced.
  if (inner.last_progress && t - *inner.last_progress < kProgressEvery && !force) return;
  inner.last_progress = t;
  std::uint64_t done = 0;
  for (const auto& f : inner.files) done += f.bytes;
  emit(TransferEvent{TransferEvent::Progress{batch.transfer_id, done, batch.total}});
}

void Shared::check_done(const Batch& batch, BatchInner& inner) {
  if (inner.done || !inner.allowed) return;
  for (const auto& f : inner.files) {
    if (f.state == GuestFileState::Receiving || f.state == GuestFileState::Verifying) return;
  }
  inner.done = true;
  inner.done_at = now();
  // Forced, so the final byte count goes out ahead of the closing state even right after another
  // progress event.
  progress(batch, inner, true);
  // One failed file makes the whole batch failed, with the code of the first by index: Saved,
  // Failed, Failed reports the second file's code.
  for (const auto& f : inner.files) {
    if (f.state == GuestFileState::Failed) {
      emit(TransferEvent{TransferEvent::State{batch.transfer_id, TransferState::failed(f.code.value_or(ErrorCode::Internal))}});
      return;
    }
  }
  emit(TransferEvent{TransferEvent::State{batch.transfer_id, TransferState::saved()}});
}

// Ending a batch twice does nothing. Saved files are kept and their bytes stay counted; the others
// are discarded. An allowed batch that is not done closes its transfer with a state event, while a
// waiting one had no Added event and is only withdrawn by a notice.
awaitable<void> Shared::end_batch(const Batch& batch, BatchInner& inner, EndReason reason) {
  if (inner.state == GuestBatchState::Declined || inner.state == GuestBatchState::Ended) co_return;
  const bool was_waiting = inner.state == GuestBatchState::Waiting;
  // A verify still hashing finds this state once it gets the lock, and leaves the files alone.
  inner.state = GuestBatchState::Ended;
  for (auto& f : inner.files) {
    if (f.state == GuestFileState::Saved) continue;
    co_await discard(f);
    f.state = GuestFileState::Failed;
  }
  if (inner.allowed && !inner.done) {
    inner.done = true;
    TransferState s = TransferState::expired();
    if (reason == EndReason::GuestCancelled) s = TransferState::cancelled(true);
    if (reason == EndReason::Stopped) s = TransferState::cancelled(false);
    emit(TransferEvent{TransferEvent::State{batch.transfer_id, s}});
  }
  if (was_waiting) {
    leave_waiting();
    notify(GuestNotice{GuestNotice::Gone{batch.id, reason}});
  }
}

// Empties the slot's path before suspending and zeroes bytes after the refund, so a second discard
// refunds nothing. A slot in verification has given up its file but still holds the path, which is
// removed all the same.
awaitable<void> Shared::discard(FileSlot& slot) {
  files::TempFile file = std::move(slot.file);
  auto temp = std::exchange(slot.temp, std::nullopt);
  if (file.is_open() || temp) {
    // Closing and removing are file work: both on the blocking pool.
    auto remove = [f = std::move(file), p = std::move(temp)]() mutable {
      f.close();
      if (p) {
        std::error_code ec;
        std::filesystem::remove(*p, ec);
      }
    };
    (void)co_await async::blocking(blocking_, std::move(remove));
  }
  refund(slot.bytes);
  slot.bytes = 0;
}

awaitable<void> Shared::fail_file(const Batch& batch, BatchInner& inner, std::uint32_t index, ErrorCode code) {
  log::debug("guest file failed (file {}, code {})", index, peer::wire_name(code));
  FileSlot& slot = inner.files.at(index);
  co_await discard(slot);
  slot.state = GuestFileState::Failed;
  slot.code = code;
  emit(TransferEvent{TransferEvent::FileFailed{batch.transfer_id, index, code}});
  check_done(batch, inner);
}

// The first chunk to come creates the temporary file, whatever its index. A failed creation leaves
// the slot without a path, so a later chunk tries again. The slot's byte count is not changed
// here.
awaitable<IoResult<void>> Shared::write_chunk(const Batch& batch, BatchInner& inner, std::uint32_t index,
                                              std::uint64_t chunk, std::span<const std::uint8_t> plaintext) {
  FileSlot& slot = inner.files.at(index);
  if (!slot.file.is_open()) {
    // A path without an open file means the file was given up, as for verification, so late chunks
    // are refused.
    if (slot.temp) co_return std::unexpected(IoError::make(IoKind::Other, "the temporary file is not open"));
    auto create = [this, size = batch.sizes.at(index)]() -> IoResult<files::Created> {
      if (!has_space(size)) return std::unexpected(IoError::make(IoKind::StorageFull, "not enough free space"));
      return files::create_temp(config.save_dir, hooks_.random);
    };
    auto created = flatten(co_await async::blocking(blocking_, std::move(create)));
    if (!created) co_return failure(created);
    slot.temp = std::move(created->path);
    slot.file = std::move(created->file);
  }
  std::uint64_t offset = 0;
  // Keeps the shift from losing high bits: with chunk_log2 22 the last index accepted is 2^42 - 1,
  // and chunk 3 starts at byte 12582912.
  if (chunk > (UINT64_MAX >> config.chunk_log2)) {
    co_return std::unexpected(IoError::make(IoKind::InvalidInput, "chunk index out of range"));
  }
  offset = chunk << config.chunk_log2;
  const files::TempFile& file = slot.file;
  const std::filesystem::path& temp = *slot.temp;
  // The references into the slot and the plaintext must stay valid until the job ends; this
  // coroutine waits for it, and the batch lock keeps the slot unchanged.
  auto write = [&file, &temp, plaintext, offset]() -> IoResult<void> {
    if (const auto fault = injected_file_fault(FileStage::Write, temp)) return std::unexpected(IoError::os(fault.value()));
    return file.write_at(plaintext, offset);
  };
  co_return flatten(co_await async::blocking(blocking_, std::move(write)));
}

// Runs detached, so self and batch are held by value to keep both alive. Hashing goes on without
// the batch lock, hence the state check after it; once taken, the lock is kept to the end.
awaitable<void> Shared::verify(std::shared_ptr<Shared> self, std::shared_ptr<Batch> batch, std::uint32_t index,
                               files::TempFile file, Hash root) {
  // Flush and hash; the file is closed afterwards. No write is pending: the slot gave the
  // file up, and chunks are written only through the slot.
  auto hash = [f = std::move(file)]() mutable {
    auto r = files::sync_and_hash(f);
    f.close();
    return r;
  };
  const auto hashed = flatten(co_await async::blocking(self->blocking_, std::move(hash)));

  auto guard = co_await batch->lock();
  BatchInner& inner = *guard;
  if (index >= inner.files.size()) co_return;
  FileSlot& slot = inner.files[index];
  // The batch ended or the file failed meanwhile: that already cleaned up.
  if (inner.state != GuestBatchState::Allowed || slot.state != GuestFileState::Verifying) co_return;

  if (!hashed || hashed->length != batch->sizes[index] || hashed->hash != root) {
    if (!hashed) log::debug("guest file not hashed: {}", hashed.error().text());
    co_await self->fail_file(*batch, inner, index, ErrorCode::VerificationFailed);
    co_return;
  }
  if (!slot.temp) {
    co_await self->fail_file(*batch, inner, index, ErrorCode::Internal);
    co_return;
  }

  // The final name: chosen and taken in one step across the link's batches. A name that
  // another program took after the check is never replaced; the next free one is tried.
  IoResult<std::string> landed = std::unexpected(IoError::make(IoKind::Other, "not moved"));
  {
    // Taken while the batch lock is held, so code holding naming_lock must not wait for a batch
    // lock, or both could block forever. It is released before the marking.
    auto naming = co_await self->naming_lock.lock();
    auto land = [sh = self.get(), dir = slot.temp->parent_path(), stem = files::temp_stem(*slot.temp),
                 wanted = batch->names[index], taken = inner.taken]() mutable -> IoResult<std::string> {
      auto name = kivo::files::move_to_free_name(dir, stem, wanted, std::move(taken), sh->hooks_.move);
      // The new name is on disk once the folder is flushed; a folder that cannot be
      // flushed does not undo the move.
      if (name) {
        if (auto synced = sync_dir(dir); !synced) log::debug("save folder not flushed: {}", synced.error().text());
      }
      return name;
    };
    landed = flatten(co_await async::blocking(self->blocking_, std::move(land)));
  }
  if (!landed) {
    log::debug("guest file not moved: {}", landed.error().text());
    co_await self->fail_file(*batch, inner, index, ErrorCode::Internal);
    co_return;
  }
  // From here discard finds no path to remove, so a later failure has to delete final_path itself,
  // as the marking branch does.
  slot.temp.reset();
  const std::filesystem::path final_path = self->config.save_dir / *landed;

  if (self->config.quarantine) {
    auto mark = [sh = self.get(), &final_path] { return sh->hooks_.quarantine(final_path); };
    const auto marked = flatten(co_await async::blocking(self->blocking_, std::move(mark)));
    if (!marked && marked.error().kind == IoKind::Unsupported) {
      // The save folder's file system holds no user attributes (vfat, exFAT, some network
      // mounts): keep what arrived, unmarked, and say so once per link.
      if (!self->quarantine_warned_.exchange(true)) {
        log::warn("received files are saved without the quarantine mark: the save folder cannot hold it (error: {})",
                  marked.error().text());
      }
    } else if (!marked) {
      log::debug("guest file not marked: {}", marked.error().text());
      auto remove = [&final_path] {
        std::error_code ec;
        std::filesystem::remove(final_path, ec);
      };
      (void)co_await async::blocking(self->blocking_, std::move(remove));
      co_await self->fail_file(*batch, inner, index, ErrorCode::Internal);
      co_return;
    }
  }

  // Added only now that the file is kept, so a file that failed its marking reserves no name.
  inner.taken.insert(names::lowercase(*landed));
  slot.state = GuestFileState::Saved;
  slot.root = hashed->hash;
  self->emit(TransferEvent{TransferEvent::FileDone{batch->transfer_id, index, final_path.string()}});
  self->check_done(*batch, inner);
}

// The coroutine takes root by value, so the caller's reference need not outlive this call.
void Shared::start_verify(const std::shared_ptr<Shared>& self, std::shared_ptr<Batch> batch, std::uint32_t index,
                          files::TempFile file, const Hash& root) {
  async::spawn(self->executor_, verify(self, std::move(batch), index, std::move(file), root));
}

}  // namespace kivo::guest
