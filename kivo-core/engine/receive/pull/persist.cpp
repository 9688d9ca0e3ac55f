/*
 * Runs one persist from start to end: cuts the unstored changes out of the scheduler, flushes and
 * writes them through the engine's blocking call, hands the result back, then tells the
 * application and the peer. When a write is needed the cut goes back through either persist_stored
 * or persist_failed; with nothing to write, only the reporting runs. The durable lock is held
 * throughout, so the stored copy, the pending progress and the last reported figures belong to one
 * call at a time.
 */
#include "kivo-core/engine/receive/pull/persist.hpp"

#include <algorithm>
#include <variant>

namespace kivo::engine::receive {

namespace {

// A set may reach past the last leaf, so ends are clipped. In a 10-byte file with 4-byte leaves,
// leaves 0 and 2 count 4 + 2 = 6 bytes.
std::uint64_t stored_bytes(const LeafLayout& l, const IndexSet& verified) {
  std::uint64_t sum = 0;
  for (const auto& [s, e] : verified.ranges()) sum += span_bytes(l, s, std::min(e, l.leaf_count()));
  return sum;
}

// The store job's failure: a flush or the state write.
using JobError = std::variant<IoError, store::StoreError>;

}  // namespace

std::uint64_t done_bytes(const Shared& shared, const Durable& durable) {
  const std::size_t n = std::min({shared.files.size(), durable.verified.size(), durable.saved.size()});
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& l = shared.files[i].layout;
    sum += durable.saved[i] ? l.file_size() : stored_bytes(l, durable.verified[i]);
  }
  return sum;
}

boost::asio::awaitable<TransferResult<void>> persist(std::shared_ptr<Inner> engine,
                                                     std::shared_ptr<IncomingTransfer> incoming,
                                                     std::shared_ptr<Shared> shared, bool force) {
  auto held = co_await shared->hold_durable();
  Durable& durable = *held;

  PersistCut cut = shared->cut_persist();
  // Kept outside the cut because a message may have to wait for its spacing or for an open
  // session; a failed write loses none of these files either.
  durable.pending_progress.insert(cut.progress.begin(), cut.progress.end());

  if (cut.write) {
    std::vector<std::string> names;
    for (const auto i : cut.flush)
      if (i < shared->files.size()) names.push_back(shared->files[i].name);
    const store::IncomingState& snapshot = cut.state;
    // Holds the snapshot by reference: the cut lives in this coroutine's frame, which waits for
    // the job. Stopping between flush and write leaves bytes that no state counts; the other order
    // could count leaves whose bytes are lost.
    auto job = [shared, store = engine->config.seams.store, names = std::move(names),
                &snapshot]() -> std::expected<void, JobError> {
      for (const auto& name : names) {
        if (auto r = shared->sync_part(shared->save_dir, name); !r) return std::unexpected(JobError{r.error()});
      }
      if (auto r = store->save_incoming_state(shared->transfer_id, snapshot); !r)
        return std::unexpected(JobError{r.error()});
      return {};
    };
    auto done = co_await engine->blocking(std::move(job));
    std::optional<TransferError> failure;
    // The outer result belongs to the blocking call, the inner one to the job's own flush or store
    // write.
    if (!done) {
      failure = TransferError::storage(IoError::make(IoKind::Other, done.error().text()));
    } else if (!*done) {
      const JobError& e = done->error();
      if (const auto* io = std::get_if<IoError>(&e)) {
        failure = TransferError::storage(*io);
      } else {
        failure = TransferError::from_store(std::get<store::StoreError>(e));
      }
    }

    if (failure) {
      shared->persist_failed(cut);
      co_return std::unexpected(std::move(*failure));
    }

    shared->persist_stored(cut);
    durable.verified.clear();
    durable.saved.clear();
    for (auto& f : cut.state.files) {
      durable.saved.push_back(f.saved.has_value());
      durable.verified.push_back(std::move(f.verified));
    }
  }

  // Events, from the stored state only.
  const std::uint64_t done = done_bytes(*shared, durable);
  // Tests for change, not growth, since reopening a file can lower the figure.
  if (durable.last_done != done) {
    durable.last_done = done;
    engine->emit(TransferEvent{TransferEvent::Progress{shared->transfer_id, done, shared->total_bytes}});
  }
  const PullCounters counts = shared->counters();
  const std::pair<std::uint64_t, std::uint64_t> traffic{counts.raw_bytes, counts.wire_bytes};
  if (traffic != durable.last_traffic) {
    durable.last_traffic = traffic;
    engine->emit(TransferEvent{TransferEvent::Compression{shared->transfer_id, traffic.first, traffic.second}});
  }

  // The peer's progress message.
  const auto now = std::chrono::steady_clock::now();
  // Unforced persists at 0, 200 and 600 ms, each with changes, send at 0 and 600; the second
  // message also covers the files changed at 200.
  const bool spaced = force || !durable.last_progress_sent || now - *durable.last_progress_sent >= kProgressSpacing;
  if (spaced && !durable.pending_progress.empty()) {
    auto session = incoming ? incoming->session.get() : nullptr;
    if (session && session->is_open()) {
      peer::Progress msg;
      msg.transfer_id = shared->transfer_id;
      for (const auto i : durable.pending_progress) {
        if (i >= shared->files.size() || i >= durable.verified.size()) continue;
        msg.files.push_back({i, shared->files[i].root, durable.verified[i], durable.saved[i]});
      }
      durable.pending_progress.clear();
      session->send(peer::ControlMessage{std::move(msg)});
      durable.last_progress_sent = now;
    }
  }

  // Files that landed, now that their saved names are stored: reported once, here.
  if (!cut.landed.empty()) {
    std::vector<std::uint32_t> landed;
    for (const auto& [i, name] : cut.landed) {
      engine->emit(TransferEvent{TransferEvent::FileDone{shared->transfer_id, i, (shared->save_dir / name).string()}});
      landed.push_back(i);
    }
    auto session = incoming ? incoming->session.get() : nullptr;
    if (session && session->is_open()) session->send(peer::Delivered{shared->transfer_id, std::move(landed)});
  }
  co_return TransferResult<void>{};
}

}  // namespace kivo::engine::receive
