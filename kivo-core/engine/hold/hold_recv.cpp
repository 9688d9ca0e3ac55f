#include "kivo-core/engine/hold/hold_recv.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/net/error.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/io_error.hpp"

namespace kivo::engine::hold_recv {

using boost::asio::awaitable;
using peer::LeafRange;

hold::Sample SharedSample::take() {
  std::lock_guard lk(mutex);
  return std::exchange(sample, hold::Sample{});
}

void SharedSample::add(const hold::Sample& s) {
  std::lock_guard lk(mutex);
  sample.add(s);
}

std::vector<Piece> cut_pieces(const std::vector<LeafRange>& ranges) {
  std::vector<Piece> out;
  for (const auto& r : ranges) {
    for (std::uint64_t a = r.start; a < r.end;) {
      const std::uint64_t b = std::min(r.end, (a / kLeavesPerSegment + 1) * kLeavesPerSegment);
      out.push_back(Piece{a / kLeavesPerSegment, r.file_index, a, b});
      a = b;
    }
  }
  return out;
}

TransferError from_hold(const HoldError& e) {
  switch (e.kind) {
    case HoldError::Kind::Unreachable: return TransferError::from_net(net::NetError::lost(e.detail));
    case HoldError::Kind::Expired: return TransferError::hold_expired();
    case HoldError::Kind::QuotaExceeded:
    case HoldError::Kind::Gone:
    case HoldError::Kind::NotContact:
    case HoldError::Kind::Conflict:
    case HoldError::Kind::Refused: return TransferError::hold_gone();
  }
  return TransferError::hold_gone();
}

namespace {

inline constexpr std::string_view kEndedEarly = "the download ended early";

// Where a failed batch goes on from: the leaves of piece `piece` from `from` on, and the
// pieces after it, go back to the schedule.
struct Failure {
  TransferError error;
  std::size_t piece = 0;
  std::uint64_t from = 0;
};

// One sealed leaf for the blocking step.
struct LeafJob {
  std::shared_ptr<const Source> source;
  LeafLayout layout;
  std::uint64_t leaf = 0;
  std::uint32_t file = 0;
  std::vector<std::uint8_t> buffer;
};

// What the blocking step hands back: the leaf buffer and whether the leaf opened,
// verified and was written; or the failure of the job itself (the buffer is then lost).
struct Opened {
  std::vector<std::uint8_t> buffer;
  TransferResult<bool> result = false;
  std::optional<IoError> failed;
};

// The worker's blocking steps, one after another, each leaf opened in place and handed
// to the tree check and part-file write. Ends when the worker lets its jobs go; a job
// that runs when the worker stops finishes first.
awaitable<void> open_leaves(std::shared_ptr<Inner> engine, std::shared_ptr<receive::Shared> shared,
                            async::Receiver<LeafJob> jobs, async::Sender<Opened> done) {
  for (;;) {
    auto next = co_await jobs.recv();
    if (!next) co_return;
    auto job = [sh = shared, j = std::move(*next)]() mutable {
      Opened out;
      if (j.source->cipher.open(j.layout, j.leaf, j.buffer)) out.result = sh->verify_and_write(j.file, j.leaf, j.buffer);
      out.buffer = std::move(j.buffer);
      return out;
    };
    auto ran = co_await engine->blocking(std::move(job));
    if (ran) {
      (void)done.send(std::move(*ran));
    } else {
      (void)done.send(Opened{{}, false, std::move(ran.error())});
    }
  }
}

LeafRange whole(const Piece& p) { return LeafRange{p.file, p.first, p.end}; }

// A worker's leaves on their way through the blocking step: at most one is there, and
// the next one's bytes are read from the body meanwhile. The step runs in a task of its
// own, which ends with the worker (after the leaf it holds, if any).
class Steps {
 public:
  Steps(const std::shared_ptr<Inner>& engine, const std::shared_ptr<receive::Shared>& shared) : shared_(shared) {
    auto [jobs_tx, jobs_rx] = async::channel<LeafJob>();
    auto [done_tx, done_rx] = async::channel<Opened>();
    to_ = std::move(jobs_tx);
    from_.emplace(std::move(done_rx));
    task_.emplace(engine->spawn_abortable(open_leaves(engine, shared, std::move(jobs_rx), std::move(done_tx))));
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  ~Steps() { task_->abort(); }

  // The buffer the next leaf is read into: the one the last settled leaf came back in.
  std::vector<std::uint8_t>& spare() { return spare_; }

  // Hands a sealed leaf to the blocking step; the one there before must be settled.
  bool start(std::size_t piece, std::uint32_t file, std::uint64_t leaf, std::uint64_t plain,
             std::shared_ptr<const Source> source, const LeafLayout& layout, std::vector<std::uint8_t> sealed) {
    InStep in{piece, file, leaf, plain, plain + hold::kLeafTagSize};
    if (to_->send(LeafJob{std::move(source), layout, leaf, file, std::move(sealed)}) != async::SendStatus::Sent) {
      return false;
    }
    in_step_ = in;
    return true;
  }

  // Waits for the leaf in the blocking step, if any, and reports it to the schedule.
  awaitable<std::optional<Failure>> settle() {
    if (!in_step_) co_return std::nullopt;
    const InStep in = *in_step_;
    in_step_.reset();
    auto got = co_await from_->recv();
    const auto failed = [&](std::string text) {
      return Failure{TransferError::storage(IoError::make(IoKind::Other, std::move(text))), in.piece, in.leaf};
    };
    if (!got) co_return failed("the blocking step ended");
    if (got->failed) co_return failed(got->failed->text());
    spare_ = std::move(got->buffer);
    if (!got->result) co_return Failure{std::move(got->result.error()), in.piece, in.leaf};
    if (*got->result) {
      if (shared_->wants_leaf(in.file, in.leaf)) shared_->leaf_held(in.plain);
      shared_->leaf_ok(in.file, in.leaf, in.plain, in.sealed);
    } else if (auto q = shared_->requeue(in.file, {in.leaf}); !q) {
      co_return Failure{std::move(q.error()), in.piece, in.leaf + 1};
    }
    co_return std::nullopt;
  }

 private:
  struct InStep {
    std::size_t piece = 0;
    std::uint32_t file = 0;
    std::uint64_t leaf = 0;
    std::uint64_t plain = 0;
    std::uint64_t sealed = 0;
  };
  std::shared_ptr<receive::Shared> shared_;
  std::optional<async::Sender<LeafJob>> to_;
  std::optional<async::Receiver<Opened>> from_;
  std::optional<async::AbortHandle> task_;
  std::optional<InStep> in_step_;
  std::vector<std::uint8_t> spare_;
};

// One ranged download of the sealed leaves of piece `i`, each leaf read from the body
// straight into its buffer and handed to the blocking step as soon as its bytes are in,
// while the next one is read; the last one is settled before the download ends. A
// failure leaves the leaf still in the blocking step to the caller, who settles it first.
awaitable<std::optional<Failure>> fetch_run(const std::shared_ptr<hold::Runtime>& runtime,
                                            const std::shared_ptr<receive::Shared>& shared, const Sources& sources,
                                            const std::vector<Piece>& pieces, std::size_t i, Steps& steps) {
  const Piece& piece = pieces[i];
  const auto found = sources.find(piece.file);
  if (found == sources.end()) co_return Failure{TransferError::protocol("leaf of a file without a hold"), i, piece.end};
  const std::shared_ptr<const Source> source = found->second;

  const auto outside = [&] { return Failure{TransferError::protocol("leaf range outside its segment"), i, piece.first}; };
  if (piece.file >= shared->files.size() || piece.end <= piece.first) co_return outside();
  const LeafLayout layout = shared->files[piece.file].layout;
  const auto first = layout.held_leaf_range(piece.first);
  const auto last = layout.held_leaf_range(piece.end - 1);
  if (!first || !last || first->first != piece.segment || last->first != piece.segment) co_return outside();

  auto asked = runtime->service()->get_segment(source->hold_id, piece.segment, first->second.start, last->second.end);
  auto body = co_await std::move(asked);
  if (!body) co_return Failure{from_hold(body.error()), i, piece.first};

  for (std::uint64_t g = piece.first; g < piece.end; ++g) {
    const std::uint64_t plain = layout.leaf_len(g).value_or(0);
    const std::uint64_t sealed = plain + hold::kLeafTagSize;
    std::vector<std::uint8_t>& buffer = steps.spare();
    buffer.resize(sealed);
    for (std::size_t filled = 0; filled < sealed;) {
      auto n = co_await (*body)->read_into(std::span<std::uint8_t>(buffer).subspan(filled));
      if (!n) co_return Failure{from_hold(n.error()), i, g};
      if (*n == 0) co_return Failure{from_hold(HoldError::unreachable(std::string(kEndedEarly))), i, g};
      filled += *n;
    }
    // The leaf before this one leaves the blocking step, this one goes in.
    std::vector<std::uint8_t> leaf = std::move(buffer);
    auto earlier = co_await steps.settle();
    if (earlier) co_return earlier;
    if (!steps.start(i, piece.file, g, plain, source, layout, std::move(leaf))) {
      co_return Failure{TransferError::storage(IoError::make(IoKind::Other, "the blocking step ended")), i, g};
    }
  }
  // The piece's last leaf counts before the next ranged request, which may wait long.
  co_return co_await steps.settle();
}

}  // namespace

awaitable<TransferResult<std::uint64_t>> worker(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime,
                                                std::shared_ptr<receive::Shared> shared,
                                                std::shared_ptr<const Sources> sources,
                                                std::shared_ptr<SharedSample> sample, std::uint64_t lane) {
  using Clock = std::chrono::steady_clock;
  Steps steps(engine, shared);
  for (;;) {
    auto woken = shared->work.prepare();
    receive::Next n = shared->next(lane);
    if (n.kind == receive::Next::Kind::Wait) {
      co_await woken.wait();
      continue;
    }
    if (n.kind != receive::Next::Kind::Window) co_return lane;

    const auto pieces = cut_pieces(n.window);
    const auto started = Clock::now();
    std::optional<Failure> failure;
    for (std::size_t i = 0; i < pieces.size() && !failure; ++i) {
      failure = co_await fetch_run(runtime, shared, *sources, pieces, i, steps);
    }
    // The leaf still in the blocking step comes before any failure of a later one.
    auto earlier = co_await steps.settle();
    if (earlier) failure = std::move(earlier);
    if (failure) {
      std::vector<LeafRange> back;
      const Piece& at = pieces[failure->piece];
      if (failure->from < at.end) back.push_back(LeafRange{at.file, failure->from, at.end});
      for (std::size_t k = failure->piece + 1; k < pieces.size(); ++k) back.push_back(whole(pieces[k]));
      shared->requeue_quiet(back);
      shared->batch_done();
      co_return std::unexpected(std::move(failure->error));
    }
    shared->batch_done();

    std::uint64_t bytes = 0;
    for (const auto& p : pieces) {
      if (p.file < shared->files.size()) bytes += receive::span_bytes(shared->files[p.file].layout, p.first, p.end);
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    sample->add(hold::Sample{1, bytes, 0, hold::is_slow(bytes, took) ? 1u : 0u, std::chrono::nanoseconds(0)});
  }
}

}  // namespace kivo::engine::hold_recv
