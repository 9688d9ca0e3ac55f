#include "kivo-core/engine/hold_recv.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "kivo-core/engine/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/net/error.hpp"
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

// How one fetch ended: an error, with the leaves of the piece still to put back.
struct FetchEnd {
  std::optional<TransferError> error;
  std::optional<LeafRange> rest;
};

// What the blocking step hands back: the leaf buffer and whether the leaf opened,
// verified and was written.
struct Opened {
  std::vector<std::uint8_t> buffer;
  TransferResult<bool> result = false;
};

LeafRange whole(const Piece& p) { return LeafRange{p.file, p.first, p.end}; }

// One ranged download of the sealed leaves of the piece, each leaf opened and handed on
// as soon as its bytes are in.
awaitable<FetchEnd> fetch_run(const std::shared_ptr<Inner>& engine, const std::shared_ptr<hold::Runtime>& runtime,
                              const std::shared_ptr<receive::Shared>& shared, const Sources& sources,
                              const Piece& piece, std::vector<std::uint8_t>& buffer) {
  const auto found = sources.find(piece.file);
  if (found == sources.end()) co_return FetchEnd{TransferError::protocol("leaf of a file without a hold"), std::nullopt};
  const std::shared_ptr<const Source> source = found->second;

  const auto outside = [&] { return FetchEnd{TransferError::protocol("leaf range outside its segment"), whole(piece)}; };
  if (piece.file >= shared->files.size() || piece.end <= piece.first) co_return outside();
  const LeafLayout layout = shared->files[piece.file].layout;
  const auto first = layout.held_leaf_range(piece.first);
  const auto last = layout.held_leaf_range(piece.end - 1);
  if (!first || !last || first->first != piece.segment || last->first != piece.segment) co_return outside();

  auto asked = runtime->service->get_segment(source->hold_id, piece.segment, first->second.start, last->second.end);
  auto body = co_await std::move(asked);
  if (!body) co_return FetchEnd{from_hold(body.error()), whole(piece)};

  SharedBytes chunk;
  std::size_t at = 0;
  for (std::uint64_t g = piece.first; g < piece.end; ++g) {
    const LeafRange rest{piece.file, g, piece.end};
    const std::uint64_t plain = layout.leaf_len(g).value_or(0);
    const std::uint64_t sealed = plain + hold::kLeafTagSize;
    buffer.assign(sealed, 0);
    std::size_t filled = 0;
    while (filled < sealed) {
      if (!chunk || at >= chunk->size()) {
        auto next = co_await (*body)->chunk();
        if (!next) co_return FetchEnd{from_hold(next.error()), rest};
        if (!*next) co_return FetchEnd{from_hold(HoldError::unreachable(std::string(kEndedEarly))), rest};
        chunk = std::move(**next);
        at = 0;
        continue;
      }
      const std::size_t n = std::min<std::size_t>(sealed - filled, chunk->size() - at);
      std::memcpy(buffer.data() + filled, chunk->data() + at, n);
      filled += n;
      at += n;
    }

    auto job = [sh = shared, src = source, layout, g, file = piece.file, buf = std::move(buffer)]() mutable {
      Opened out;
      if (src->cipher.open(layout, g, buf)) out.result = sh->verify_and_write(file, g, buf);
      out.buffer = std::move(buf);
      return out;
    };
    auto done = co_await engine->blocking(std::move(job));
    if (!done) {
      buffer = {};
      co_return FetchEnd{TransferError::storage(IoError::make(IoKind::Other, done.error().text())), rest};
    }
    buffer = std::move(done->buffer);
    if (!done->result) co_return FetchEnd{done->result.error(), rest};
    if (*done->result) {
      if (shared->wants_leaf(piece.file, g)) shared->leaf_held(plain);
      shared->leaf_ok(piece.file, g, plain, sealed);
    } else if (auto q = shared->requeue(piece.file, {g}); !q) {
      co_return FetchEnd{q.error(), LeafRange{piece.file, g + 1, piece.end}};
    }
  }
  co_return FetchEnd{};
}

}  // namespace

awaitable<TransferResult<std::uint64_t>> worker(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime,
                                                std::shared_ptr<receive::Shared> shared,
                                                std::shared_ptr<const Sources> sources,
                                                std::shared_ptr<SharedSample> sample, std::uint64_t lane) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> buffer;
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
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto fetched = co_await fetch_run(engine, runtime, shared, *sources, pieces[i], buffer);
      if (!fetched.error) continue;
      std::vector<LeafRange> back;
      if (fetched.rest && fetched.rest->end > fetched.rest->start) back.push_back(*fetched.rest);
      for (std::size_t k = i + 1; k < pieces.size(); ++k) back.push_back(whole(pieces[k]));
      shared->requeue_quiet(back);
      shared->batch_done();
      co_return std::unexpected(std::move(*fetched.error));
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
