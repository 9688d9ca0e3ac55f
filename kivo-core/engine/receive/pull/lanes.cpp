#include "kivo-core/engine/receive/pull/lanes.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "kivo-core/engine/compression.hpp"
#include "kivo-core/engine/receive/pull/persist.hpp"
#include "kivo-core/tree/tree.hpp"
#include "kivo-core/util/exit_report.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/wire/frame.hpp"
#include "kivo-core/wire/lane.hpp"
#include "kivo-proto/codec/frame.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

namespace {

// The sender's Error frame: its payload names the code the lane ends with.
awaitable<TransferError> read_peer_error(net::RecvHalf& recv, const peer::FrameHeader& h) {
  if (h.wire_len > peer::kMaxErrorPayload) co_return TransferError::protocol("error frame too large");
  std::vector<std::uint8_t> body(h.wire_len);
  if (auto r = co_await recv.read_exact(body); !r) co_return TransferError::from_net(r.error());
  auto e = codec::from_cbor<peer::PeerError>(body);
  if (!e) co_return TransferError::protocol("bad error frame: " + e.error().text());
  co_return TransferError::peer(e->code);
}

TransferError job_failure(const IoError& e) {
  return TransferError::storage(IoError::make(IoKind::Other, e.text()));
}

// Leaves of one lane read in one visit to the stream and checked and written by one job.
constexpr std::size_t kBatchLeaves = 8;
// Batches of one lane checked and written at once.
constexpr std::size_t kBatchJobs = 2;
// How far the adaptive plan's in-flight cap may grow beyond the tuning's.
constexpr std::uint64_t kInFlightGrowth = 4;

std::optional<std::chrono::nanoseconds> selected_rtt(const std::vector<net::PathInfo>& paths) {
  for (const auto& p : paths) {
    if (p.selected && p.stats.rtt.count() > 0) return p.stats.rtt;
  }
  return std::nullopt;
}

}  // namespace

// First plan

PullStart first_plan(const Tuning& t) {
  const std::uint64_t m = std::max<std::uint64_t>(t.max_in_flight_leaves, 1);
  PullStart s;
  if (!t.adaptive) {
    s.plan = Plan{t.lanes, t.leaves_per_request, t.pipeline_depth}.bounded(m);
    return s;
  }
  // The cap may grow to four times its start with the bandwidth-delay product, as the
  // flow-control windows do.
  s.policy.emplace(m, kInFlightGrowth * m);
  s.plan = Plan{m < 4 ? 1u : 2u, 1, m < 2 ? 1u : 2u};
  return s;
}

// Meter

Meter::Meter(const Shared& shared, Clock::time_point now)
    : last_sample_(now), last_progress_(now), raw_bytes_(shared.counters().raw_bytes) {}

MeterSample Meter::sample(const Shared& shared, const std::vector<net::PathInfo>& paths, Clock::time_point now) {
  const PullCounters counts = shared.counters();
  const std::uint64_t windows = counts.windows;
  const std::uint64_t raw = counts.raw_bytes;
  const net::PathInfo* sel = nullptr;
  for (const auto& p : paths)
    if (p.selected) sel = &p;

  MeterSample s;
  std::optional<std::pair<net::PathKind, std::string>> id;
  std::optional<std::chrono::nanoseconds> rtt;
  if (sel) {
    id.emplace(sel->kind, sel->addr);
    if (sel->stats.rtt.count() > 0) rtt = sel->stats.rtt;
  }
  const auto diff = [](std::uint64_t now_v, std::uint64_t then) { return now_v > then ? now_v - then : 0; };
  const bool comparable = rtt && rtt_ && id && path_ == id;
  if (comparable) {
    s.path_bytes = diff(sel->stats.bytes_received, counters_.bytes_received);
    s.sent = diff(sel->stats.packets_sent, counters_.packets_sent);
    s.lost = diff(sel->stats.packets_lost, counters_.packets_lost);
  } else {
    s.reset = true;
  }
  s.rtt = rtt;
  s.leaf_bytes = diff(raw, raw_bytes_);
  if (s.leaf_bytes > 0 || s.path_bytes.value_or(0) >= 4096) last_progress_ = now;
  s.interval = now - last_sample_;
  const bool in_flight = windows > 0;
  if (in_flight) {
    s.active = busy_;
    if (s.active) s.stall = now - last_progress_;
  } else {
    last_progress_ = now;
  }

  last_sample_ = now;
  rtt_ = rtt;
  path_ = id;
  counters_ = sel ? sel->stats : net::PathStats{};
  raw_bytes_ = raw;
  busy_ = in_flight;
  return s;
}

// Manifests

awaitable<TransferResult<void>> fetch_manifests(std::shared_ptr<Inner> engine, std::shared_ptr<Shared> shared,
                                                net::Conn conn, std::uint64_t depth) {
  std::vector<std::uint32_t> wanted = shared->manifests_wanted();
  if (wanted.empty()) co_return TransferResult<void>{};

  auto stream = co_await conn.open();
  if (!stream) co_return std::unexpected(TransferError::from_net(stream.error()));
  auto& send = *stream->send;
  auto& recv = *stream->recv;
  const std::size_t max_in_flight = std::max<std::uint64_t>(depth, 2);

  struct Ask {
    std::uint32_t file;
    std::uint64_t start;
    std::uint64_t end;
  };
  for (unsigned pass = 0; pass < kManifestPasses && !wanted.empty(); ++pass) {
    std::deque<Ask> queued;
    for (const auto f : wanted) {
      const std::uint64_t n = shared->files[f].layout.leaf_count();
      for (std::uint64_t s = 0; s < n; s += kManifestChunk) queued.push_back({f, s, std::min(n, s + kManifestChunk)});
    }
    std::deque<Ask> in_flight;
    // Each file's chaining values as far as they have arrived: grown chunk by chunk, so
    // what is held never runs ahead of what the sender really sent.
    std::map<std::uint32_t, std::vector<std::uint8_t>> assembly;
    std::vector<std::uint32_t> retry;
    while (!queued.empty() || !in_flight.empty()) {
      if (!queued.empty() && in_flight.size() < max_in_flight) {
        const Ask a = queued.front();
        queued.pop_front();
        peer::LaneRequest req{peer::ManifestRequest{shared->transfer_id, a.file, a.start, a.end}};
        if (auto w = co_await wire::write_frame(send, req); !w) co_return std::unexpected(TransferError::from_wire(w.error()));
        in_flight.push_back(a);
        continue;
      }
      const Ask a = in_flight.front();
      in_flight.pop_front();
      auto h = co_await wire::read_lane_header(recv);
      if (!h) co_return std::unexpected(TransferError::from_wire(h.error()));
      if (h->kind == peer::FrameKind::Error) co_return std::unexpected(co_await read_peer_error(recv, *h));
      const std::uint64_t len = (a.end - a.start) * 32;
      if (h->kind != peer::FrameKind::Manifest || h->encoding != peer::Encoding::Raw || h->file_index != a.file ||
          h->index != a.start || h->raw_len != len || h->wire_len != h->raw_len) {
        co_return std::unexpected(TransferError::protocol("unexpected manifest frame " + h->debug()));
      }
      auto& buf = assembly[a.file];
      if (buf.size() != a.start * 32) co_return std::unexpected(TransferError::protocol("unexpected manifest frame " + h->debug()));
      buf.resize(buf.size() + len);
      if (auto r = co_await recv.read_exact(std::span(buf).subspan(a.start * 32)); !r)
        co_return std::unexpected(TransferError::from_net(r.error()));

      const PullFile& pf = shared->files[a.file];
      if (a.end < pf.layout.leaf_count()) continue;
      std::vector<std::uint8_t> whole = std::move(buf);
      assembly.erase(a.file);
      const bool right = tree::verify_manifest(pf.layout, whole, pf.root).has_value();
      if (!right) {
        retry.push_back(a.file);
        continue;
      }
      const TransferId id = shared->transfer_id;
      const std::uint32_t file = a.file;
      auto job = [id, file, bytes = std::move(whole)](store::TransferStore& s) -> store::StoreResult<files::ManifestRef> {
        if (auto r = s.save_manifest(id, file, bytes); !r) return std::unexpected(r.error());
        return s.manifest(id, file);
      };
      auto saved = co_await engine->store_op(std::move(job));
      if (!saved) co_return std::unexpected(TransferError::from_store(saved.error()));
      if (!*saved) co_return std::unexpected(TransferError::from_store(store::StoreError::other("manifest not stored")));
      pf.set_manifest(std::move(*saved));
    }
    wanted = std::move(retry);
  }
  if (!wanted.empty()) co_return std::unexpected(TransferError::verification_failed());
  (void)send.finish();
  co_return TransferResult<void>{};
}

// Lanes

namespace {

enum class WindowEnd { Read, Abandoned };

// One leaf read and handed on to be checked and written.
struct ReadLeaf {
  std::uint32_t file = 0;
  std::uint64_t leaf = 0;
  std::uint64_t plain = 0;
  std::uint64_t wire = 0;
  bool compressed = false;
};

// The batches of leaves a lane has handed to the blocking pool, oldest first, with a mark
// where each window read ends, so that a lane reads the next leaves from its stream while
// the earlier ones are checked and written. Each job counts its leaves (leaf_ok) or gives
// them back (requeue) itself once their writes have ended, so that a leaf that arrived
// counts even while the lane waits for the next one; a window is done once every job
// before its mark has ended, and a job's error ends the lane when it is settled, in order.
// At most kBatchJobs batches are in flight, each leaf in buffers of its own.
class LeafJobs {
 public:
  LeafJobs(std::shared_ptr<Inner> engine, std::shared_ptr<Shared> shared)
      : engine_(std::move(engine)), shared_(std::move(shared)) {}

  bool empty() const { return queue_.empty(); }

  // Buffers to read the next leaf into: a free set, else the oldest batch's once it is
  // settled.
  awaitable<TransferResult<std::shared_ptr<LaneBuffers>>> buffers() {
    while (free_.empty() && jobs_ >= kBatchJobs) {
      if (auto r = co_await settle_one(); !r) co_return std::unexpected(r.error());
    }
    if (free_.empty()) co_return std::make_shared<LaneBuffers>();
    auto b = std::move(free_.back());
    free_.pop_back();
    co_return b;
  }
  // Buffers that were read into but are not handed on.
  void give_back(std::shared_ptr<LaneBuffers> b) { free_.push_back(std::move(b)); }

  // Starts the check and write of `leaves`, leaf k from `b[k]`, in one job.
  void start(std::vector<ReadLeaf> leaves, std::vector<std::shared_ptr<LaneBuffers>> b) {
    auto job = [sh = shared_, leaves = std::move(leaves), b]() -> TransferResult<void> {
      // One decoder serves the whole batch.
      std::optional<LeafDecoder> decoder;
      decoder.swap(b.front()->decoder);
      for (std::size_t k = 0; k < leaves.size(); ++k) {
        const ReadLeaf& l = leaves[k];
        b[k]->decoder.swap(decoder);
        auto done = decode_and_write(*sh, l.file, l.leaf, l.plain, l.compressed, *b[k]);
        b[k]->decoder.swap(decoder);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) {
          sh->leaf_ok(l.file, l.leaf, l.plain, l.wire);
        } else if (auto q = sh->requeue(l.file, {l.leaf}); !q) {
          return q;
        }
      }
      b.front()->decoder.swap(decoder);
      return {};
    };
    queue_.push_back(Entry{std::move(b), engine_->start_blocking(std::move(job))});
    ++jobs_;
  }
  // The window read so far is complete.
  void mark_window() { queue_.push_back(Entry{}); }

  // Settles everything in flight.
  awaitable<TransferResult<void>> settle_all() {
    while (!queue_.empty()) {
      if (auto r = co_await settle_one(); !r) co_return r;
    }
    co_return TransferResult<void>{};
  }
  // The lane ends with an error: waits for the jobs still running, marks no window done.
  awaitable<void> drain() {
    while (!queue_.empty()) {
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      if (e.done) (void)co_await e.done.result();
    }
    jobs_ = 0;
  }

 private:
  struct Entry {
    std::vector<std::shared_ptr<LaneBuffers>> buffers;
    async::Pending<TransferResult<void>> done;  // none: a window's mark
  };

  awaitable<TransferResult<void>> settle_one() {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    if (!e.done) {
      shared_->batch_done();
      co_return TransferResult<void>{};
    }
    --jobs_;
    auto done = co_await e.done.result();
    for (auto& b : e.buffers) free_.push_back(std::move(b));
    if (!done) co_return std::unexpected(job_failure(done.error()));
    co_return std::move(*done);
  }

  std::shared_ptr<Inner> engine_;
  std::shared_ptr<Shared> shared_;
  std::deque<Entry> queue_;
  std::vector<std::shared_ptr<LaneBuffers>> free_;
  std::size_t jobs_ = 0;
};

// The leaves of a window in order.
std::vector<std::pair<std::uint32_t, std::uint64_t>> leaves_of(const std::vector<LeafRange>& window) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const auto& r : window) {
    for (std::uint64_t i = r.start; i < r.end; ++i) out.emplace_back(r.file_index, i);
  }
  return out;
}

// Leaves in order as ranges, neighbours of one file joined.
std::vector<LeafRange> ranges_of(std::span<const std::pair<std::uint32_t, std::uint64_t>> leaves) {
  std::vector<LeafRange> out;
  for (const auto& [f, i] : leaves) {
    if (!out.empty() && out.back().file_index == f && out.back().end == i) {
      ++out.back().end;
    } else {
      out.push_back({f, i, i + 1});
    }
  }
  return out;
}

// Reads the leaves of one window in order, a batch per read of the stream, handing each
// batch to `jobs`. Abandoned: an oversized frame left the stream out of step; everything
// in flight was settled and the rest of the window (and of `in_flight`) went back to the
// scheduler.
awaitable<TransferResult<WindowEnd>> read_window(const std::shared_ptr<Shared>& shared, net::RecvHalf& recv,
                                                 const std::vector<LeafRange>& window,
                                                 std::deque<std::vector<LeafRange>>& in_flight, bool zstd,
                                                 LeafJobs& jobs) {
  const auto leaves = leaves_of(window);
  std::size_t at = 0;
  while (at < leaves.size()) {
    const std::size_t count = std::min(kBatchLeaves, leaves.size() - at);
    std::vector<std::shared_ptr<LaneBuffers>> buffers;
    for (std::size_t k = 0; k < count; ++k) {
      auto got = co_await jobs.buffers();
      if (!got) co_return std::unexpected(got.error());
      buffers.push_back(std::move(*got));
    }
    // A payload is read with its header when the frame is the expected leaf of an
    // acceptable size, and the batch goes on only after such a frame; every other frame
    // is judged below, its payload still unread.
    std::vector<ReadLeaf> read(count);
    std::vector<bool> acceptable(count, false);
    const wire::PayloadsFor pick = [&](std::size_t k, const peer::FrameHeader& h) -> wire::PayloadPick {
      const auto [f, i] = leaves[at + k];
      const PullFile& pf = shared->files.at(f);
      const auto len = pf.layout.leaf_len(i);
      if (h.kind == peer::FrameKind::Error || h.kind == peer::FrameKind::Manifest) return {};
      if (!len || h.file_index != f || h.index != i || h.wire_len > max_wire_len(pf.layout.leaf_size())) return {};
      const bool compressed = h.encoding == peer::Encoding::Zstd;
      const bool ok = h.raw_len == *len && ((!compressed && h.wire_len == h.raw_len) ||
                                            (compressed && zstd && h.wire_len <= max_wire_len(*len)));
      read[k] = ReadLeaf{f, i, *len, h.wire_len, compressed};
      acceptable[k] = ok;
      auto& into = compressed || !ok ? buffers[k]->wire : buffers[k]->raw;
      into.resize(h.wire_len);
      return {into, ok && k + 1 < count};
    };
    auto headers = co_await wire::read_lane_frames(recv, count, pick);
    if (!headers) co_return std::unexpected(TransferError::from_wire(headers.error()));
    const std::size_t n = headers->size();

    // Every frame but the last was an acceptable leaf; the last is judged here.
    std::size_t accepted = n - 1;
    if (acceptable[n - 1]) accepted = n;
    if (accepted > 0) {
      std::vector<ReadLeaf> batch(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(accepted));
      std::vector<std::shared_ptr<LaneBuffers>> used(buffers.begin(),
                                                     buffers.begin() + static_cast<std::ptrdiff_t>(accepted));
      jobs.start(std::move(batch), std::move(used));
    }
    for (std::size_t k = accepted; k < count; ++k) jobs.give_back(std::move(buffers[k]));
    if (accepted == n) {
      at += n;
      continue;
    }

    const peer::FrameHeader& h = headers->back();
    const std::uint32_t f = leaves[at + n - 1].first;
    const std::uint64_t i = leaves[at + n - 1].second;
    const PullFile& pf = shared->files.at(f);
    const auto len = pf.layout.leaf_len(i);
    if (h.kind == peer::FrameKind::Error) co_return std::unexpected(co_await read_peer_error(recv, h));
    if (h.kind == peer::FrameKind::Manifest) co_return std::unexpected(TransferError::protocol("unexpected manifest frame"));

    if (!len) co_return std::unexpected(TransferError::protocol("leaf out of range"));
    if (h.file_index != f || h.index != i)
      co_return std::unexpected(TransferError::protocol("unexpected leaf frame " + h.debug()));

    if (h.wire_len > max_wire_len(pf.layout.leaf_size())) {
      if (auto s = co_await jobs.settle_all(); !s) co_return std::unexpected(s.error());
      if (auto q = shared->requeue(f, {i}); !q) co_return std::unexpected(q.error());
      std::vector<LeafRange> rest = ranges_of(std::span(leaves).subspan(at + n));
      for (const auto& w : in_flight) rest.insert(rest.end(), w.begin(), w.end());
      std::erase_if(rest, [](const LeafRange& x) { return x.end <= x.start; });
      shared->requeue_quiet(rest);
      for (std::size_t k = 0; k < in_flight.size() + 1; ++k) shared->batch_done();
      in_flight.clear();
      co_return WindowEnd::Abandoned;
    }

    // Not acceptable: its payload was read and is dropped.
    if (auto q = shared->requeue(f, {i}); !q) co_return std::unexpected(q.error());
    at += n;
  }
  co_return WindowEnd::Read;
}

// One stream of a lane: requests up to `depth` windows ahead and reads them. None: the
// stream was abandoned and the lane opens another.
awaitable<TransferResult<std::optional<std::uint64_t>>> run_stream(const std::shared_ptr<Shared>& shared,
                                                                  net::StreamPair& stream, std::uint64_t index,
                                                                  bool zstd, LeafJobs& jobs) {
  std::deque<std::vector<LeafRange>> in_flight;
  for (;;) {
    auto woken = shared->work.prepare();
    bool finish = false;
    if (in_flight.size() < shared->depth()) {
      Next n = shared->next(index);
      if (n.kind == Next::Kind::Window) {
        peer::LaneRequest req{peer::LeafRequest{shared->transfer_id, n.window, zstd}};
        auto w = co_await wire::write_frame(*stream.send, req);
        if (!w) {
          shared->batch_done();
          co_return std::unexpected(TransferError::from_wire(w.error()));
        }
        in_flight.push_back(std::move(n.window));
        continue;
      }
      finish = n.kind == Next::Kind::Done || n.kind == Next::Kind::Close;
    }
    if (!in_flight.empty()) {
      std::vector<LeafRange> window = std::move(in_flight.front());
      in_flight.pop_front();
      auto r = co_await read_window(shared, *stream.recv, window, in_flight, zstd, jobs);
      if (!r) co_return std::unexpected(r.error());
      if (*r == WindowEnd::Abandoned) co_return std::nullopt;
      jobs.mark_window();
      continue;
    }
    // Nothing to read: what is in flight settles before the lane waits or ends.
    if (!jobs.empty()) {
      if (auto s = co_await jobs.settle_all(); !s) co_return std::unexpected(s.error());
      continue;
    }
    if (finish) {
      (void)stream.send->finish();
      co_return index;
    }
    co_await woken.wait();
  }
}

}  // namespace

awaitable<TransferResult<std::uint64_t>> lane(std::shared_ptr<Inner> engine, std::shared_ptr<Shared> shared,
                                              net::Conn conn, std::uint64_t index) {
  const bool zstd = engine->config.compresses();
  LeafJobs jobs(engine, shared);
  for (;;) {
    auto opened = co_await conn.open();
    if (!opened) co_return std::unexpected(TransferError::from_net(opened.error()));
    net::StreamPair stream = std::move(*opened);
    auto r = co_await run_stream(shared, stream, index, zstd, jobs);
    if (!r) {
      co_await jobs.drain();
      co_return std::unexpected(r.error());
    }
    if (*r) co_return **r;
  }
}

// The pull

awaitable<TransferResult<void>> set_up_pull(const PullContext& ctx, std::uint64_t depth) {
  if (ctx.hooks.recover) {
    auto recovering = ctx.hooks.recover();
    if (auto r = co_await std::move(recovering); !r) co_return r;
  }
  if (auto r = co_await fetch_manifests(ctx.engine, ctx.shared, ctx.conn, depth); !r) co_return r;
  co_return co_await persist(ctx.engine, ctx.incoming, ctx.shared, false);
}

namespace {

// What a lane task reports when it ends, also when it was cancelled (none).
struct LaneEnd {
  std::uint64_t index = 0;
  std::optional<TransferResult<std::uint64_t>> result;
};

using LaneExit = async::ExitReport<LaneEnd>;

awaitable<void> lane_task(std::shared_ptr<Inner> engine, std::shared_ptr<Shared> shared, net::Conn conn,
                          std::uint64_t index, LaneExit exit) {
  try {
    exit.value().result = co_await lane(engine, shared, conn, index);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    exit.value().result =
        std::unexpected(TransferError::storage(IoError::make(IoKind::Other, std::string("lane failed: ") + e.what())));
  } catch (const std::exception& e) {
    exit.value().result =
        std::unexpected(TransferError::storage(IoError::make(IoKind::Other, std::string("lane failed: ") + e.what())));
  }
}

awaitable<void> forever() { co_await async::sleep_for(std::chrono::hours(24 * 365)); }

}  // namespace

awaitable<PullOutcome> run_pull(PullContext ctx, PullStart start) {
  const auto& engine = ctx.engine;
  const auto& shared = ctx.shared;
  shared->start_pull(start.plan.lanes, start.plan.leaves_per_request, start.plan.pipeline_depth);

  auto [lane_tx, lane_rx] = async::channel<LaneEnd>();
  std::map<std::uint64_t, async::AbortHandle> running;
  using Clock = std::chrono::steady_clock;
  const auto persist_period = std::max<Clock::duration>(shared->persist_interval, std::chrono::milliseconds(1));
  const auto plan_period =
      std::max<Clock::duration>(engine->config.tuning.adapt_interval_ms, std::chrono::milliseconds(1));
  // While the policy ramps up it samples every few round trips.
  const auto plan_wait = [&](std::optional<std::chrono::nanoseconds> rtt) -> Clock::duration {
    if (!start.policy) return plan_period;
    return std::max<Clock::duration>(start.policy->sample_interval(plan_period, rtt), std::chrono::milliseconds(1));
  };
  auto persist_at = Clock::now() + persist_period;
  auto plan_at = Clock::now() + plan_wait(selected_rtt(ctx.conn.paths()));
  Meter meter(*shared);

  std::optional<PullOutcome> outcome;
  while (!outcome) {
    const std::uint64_t wanted = shared->lanes_wanted();
    for (std::uint64_t i = 0; i < wanted; ++i) {
      if (running.contains(i)) continue;
      running.emplace(i, engine->spawn_abortable(lane_task(engine, shared, ctx.conn, i, LaneExit(lane_tx, LaneEnd{i, std::nullopt}))));
    }
    if (shared->all_done()) {
      outcome = PullOutcome::finished();
      break;
    }
    if (auto e = shared->take_error()) {
      outcome = PullOutcome::failed(std::move(*e));
      break;
    }
    if (running.empty() && shared->stalled()) {
      outcome = PullOutcome::failed(
          TransferError::storage(IoError::make(IoKind::Other, "pull ended with leaves missing")));
      break;
    }

    auto lane_ended = lane_rx.recv();
    auto persist_tick = async::sleep_until(persist_at);
    auto plan_tick = start.policy ? async::sleep_until(plan_at) : forever();
    auto wanted_persist = shared->persist_wanted.wait();
    auto command = ctx.hooks.next_command ? ctx.hooks.next_command() : []() -> awaitable<std::optional<InMsg>> {
      co_await forever();
      co_return std::nullopt;
    }();
    auto got = co_await async::first_of(std::move(lane_ended), std::move(persist_tick), std::move(plan_tick),
                                        std::move(wanted_persist), std::move(command));
    switch (got.index()) {
      case 0: {
        auto end = std::move(std::get<0>(got));
        if (!end) break;  // cannot happen: the pull holds a sender
        running.erase(end->index);
        if (!end->result) {
          outcome = PullOutcome::failed(TransferError::storage(IoError::make(IoKind::Other, "lane task cancelled")));
        } else if (!*end->result) {
          outcome = PullOutcome::failed(end->result->error());
        }
        break;
      }
      case 1: {
        persist_at = std::max(persist_at + persist_period, Clock::now());
        auto r = co_await persist(engine, ctx.incoming, shared, false);
        if (!r) outcome = PullOutcome::failed(r.error());
        break;
      }
      case 2: {
        const auto paths = ctx.conn.paths();
        const MeterSample s = meter.sample(*shared, paths);
        if (auto p = start.policy->observe(s)) shared->set_plan(p->lanes, p->leaves_per_request, p->pipeline_depth);
        plan_at = std::max(plan_at + plan_wait(s.rtt), Clock::now());
        break;
      }
      case 3: {
        if (shared->wants_persist()) {
          auto r = co_await persist(engine, ctx.incoming, shared, false);
          if (!r) outcome = PullOutcome::failed(r.error());
        }
        break;
      }
      case 4: {
        auto cmd = std::move(std::get<4>(got));
        if (!cmd) {
          outcome = PullOutcome::stopped();
          break;
        }
        auto handling = ctx.hooks.handle(std::move(*cmd));
        auto r = co_await std::move(handling);
        if (r) outcome = std::move(*r);
        break;
      }
    }
  }

  // Ending: stop every lane and wait for all of them, then a last forced persist.
  for (const auto& [i, handle] : running) handle.abort();
  while (!running.empty()) {
    auto end = co_await lane_rx.recv();
    if (!end) break;
    running.erase(end->index);
  }
  shared->end_pull();
  auto last = co_await persist(engine, ctx.incoming, shared, true);
  if (!last && outcome->kind == PullOutcome::Kind::Finished) co_return PullOutcome::failed(last.error());
  co_return std::move(*outcome);
}

awaitable<PullOutcome> pull(PullContext ctx) {
  PullStart start = first_plan(ctx.engine->config.tuning);
  if (auto r = co_await set_up_pull(ctx, start.plan.pipeline_depth); !r) co_return PullOutcome::failed(r.error());
  co_return co_await run_pull(std::move(ctx), std::move(start));
}

}  // namespace kivo::engine::receive
