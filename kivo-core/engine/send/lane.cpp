#include "kivo-core/engine/send/lane.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "kivo-core/engine/send/prepare.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/wire/frame.hpp"
#include "kivo-core/wire/lane.hpp"
#include "kivo-proto/codec/frame.hpp"

namespace kivo::engine::send {

using boost::asio::awaitable;
using peer::ErrorCode;

awaitable<wire::WireResult<void>> error_frame(net::SendHalf& send, peer::PeerError error) {
  auto body = codec::to_cbor(error);
  if (!body) co_return std::unexpected(wire::WireError::encode(body.error()));
  peer::FrameHeader h;
  h.kind = peer::FrameKind::Error;
  h.encoding = peer::Encoding::Raw;
  h.raw_len = h.wire_len = static_cast<std::uint32_t>(body->size());
  co_return co_await wire::write_lane_frame(send, h, *body);
}

TransferResult<void> read_checked(const ServingList* list, std::uint32_t file, std::uint64_t leaf,
                                  std::optional<files::File>& handle, std::vector<std::uint8_t>& buffer) {
  if (list == nullptr || file >= list->size()) {
    handle.reset();
    return std::unexpected(TransferError::protocol("file index"));
  }
  const auto& f = *(*list)[file];
  auto fail = [&](TransferError e) -> TransferResult<void> {
    handle.reset();
    return std::unexpected(std::move(e));
  };
  if (f.failed.load()) return fail(TransferError::source_changed());
  auto layout = LeafLayout::make(f.size, f.leaf_log2);
  if (!layout) return fail(TransferError::protocol(to_text(layout.error())));
  if (!handle) {
    if (!f.path) return fail(TransferError::source_unavailable(IoError::make(IoKind::NotFound, "no readable source")));
    auto opened = files::File::open_read(*f.path);
    if (!opened) return fail(source_error(std::move(opened.error())));
    handle.emplace(std::move(*opened));
  }
  if (auto r = files::read_leaf(*handle, *layout, leaf, buffer); !r) return fail(source_error(std::move(r.error())));
  const auto manifest = f.manifest();
  auto ok = files::leaf_matches(*layout, leaf, buffer, manifest.get(), f.root);
  if (!ok) return fail(TransferError::source_unavailable(std::move(ok.error())));
  if (!*ok) return fail(TransferError::source_changed());
  return {};
}

TransferResult<std::optional<std::size_t>> prepare_leaf(const Tuning& tuning, const TransferId& transfer,
                                                        const ServingList& list, std::uint32_t file,
                                                        std::uint64_t leaf, bool zstd, LaneState& lane,
                                                        std::span<const std::uint8_t>& compressed) {
  std::optional<files::File> handle;
  if (lane.cached && lane.cached->transfer == transfer && lane.cached->file == file) {
    handle.emplace(std::move(lane.cached->handle));
  }
  lane.cached.reset();
  if (auto r = read_checked(&list, file, leaf, handle, lane.buffer); !r) return std::unexpected(std::move(r.error()));
  lane.cached.emplace(CachedFile{transfer, file, std::move(*handle)});

  std::optional<std::size_t> out;
  auto& codec = list[file]->codec;
  if (zstd && codec.wants(leaf, lane.buffer)) {
    if (!lane.encoder) {
      if (auto e = LeafEncoder::make(tuning.zstd_level)) lane.encoder.emplace(std::move(*e));
    }
    if (lane.encoder) {
      auto c = lane.encoder->encode(lane.buffer);
      codec.record(lane.buffer.size(), c ? c->size() : lane.buffer.size());
      if (c) {
        compressed = *c;
        out = c->size();
      }
    }
  }
  return out;
}

IoResult<std::vector<std::uint8_t>> manifest_bytes(const ServingList* list, std::uint32_t file) {
  if (list == nullptr || file >= list->size()) return std::unexpected(IoError::make(IoKind::InvalidInput, "file index"));
  const auto& f = *(*list)[file];
  auto layout = LeafLayout::make(f.size, f.leaf_log2);
  if (!layout) return std::unexpected(IoError::make(IoKind::InvalidInput, to_text(layout.error())));
  std::vector<std::uint8_t> out;
  if (layout->leaf_count() < 2) return out;
  const auto m = f.manifest();
  if (!m) return std::unexpected(IoError::make(IoKind::NotFound, "no manifest"));
  if (auto r = m->read(0, layout->leaf_count(), out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::uint64_t verified_bytes(const LeafLayout& layout, const IndexSet& leaves) {
  const auto count = layout.leaf_count();
  const auto size = layout.file_size();
  const auto log2 = layout.leaf_log2();
  std::uint64_t total = 0;
  for (const auto& r : leaves.ranges()) {
    const auto b = std::min(r.second, count);
    if (r.first >= b) continue;
    total += std::min(b << log2, size) - (r.first << log2);
  }
  return total;
}

std::uint64_t held_bytes(const LeafLayout& layout, const std::optional<store::HoldUpload>& hold) {
  if (!hold) return 0;
  if (hold->expires_at) return layout.file_size();
  const auto segments = layout.segment_count();
  IndexSet leaves;
  for (const auto& r : hold->uploaded.ranges()) {
    for (auto s = r.first; s < std::min(r.second, segments); ++s) {
      if (auto l = layout.segment_leaves(s)) leaves.insert_range(l->start, l->end);
    }
  }
  return verified_bytes(layout, leaves);
}

namespace {

struct Refusal {
  ErrorCode code;
  std::string_view detail;
};

std::vector<std::uint64_t> leaf_counts(const ServingList& list) {
  std::vector<std::uint64_t> out;
  out.reserve(list.size());
  for (const auto& f : list) {
    auto l = LeafLayout::make(f->size, f->leaf_log2);
    out.push_back(l ? l->leaf_count() : 0);
  }
  return out;
}

Refusal refusal_of(ErrorCode servable_code, bool before_leaf) {
  if (before_leaf) return {servable_code, kNotServedNow};
  switch (servable_code) {
    case ErrorCode::Paused: return {ErrorCode::Paused, kPausedBySender};
    default: return {servable_code, kNotServed};
  }
}

// What one request led to: go on with the next, or end the lane (after a refusal, when
// one is due).
struct Outcome {
  bool go_on = true;
  std::optional<Refusal> refusal;
  static Outcome next() { return {}; }
  static Outcome end() { return {false, std::nullopt}; }
  static Outcome refuse(Refusal r) { return {false, r}; }
};

awaitable<Outcome> serve_manifest(Inner& engine, net::SendHalf& send, const ServingList& list,
                                  const peer::ManifestRequest& r) {
  const auto counts = leaf_counts(list);
  if (!peer::within_limits(r, counts)) co_return Outcome::refuse({ErrorCode::BadMessage, kBadManifestRange});
  auto handle = list[r.file_index]->manifest();
  if (!handle) co_return Outcome::refuse({ErrorCode::SourceUnavailable, kManifestUnavailable});
  std::vector<std::uint8_t> bytes;
  auto job = [&handle, &bytes, start = r.start, end = r.end]() { return handle->read(start, end, bytes); };
  auto read = co_await engine.blocking(std::move(job));
  if (!read) co_return Outcome::end();
  if (!*read || bytes.size() != (r.end - r.start) * 32) {
    co_return Outcome::refuse({ErrorCode::SourceUnavailable, kManifestUnavailable});
  }
  peer::FrameHeader h;
  h.kind = peer::FrameKind::Manifest;
  h.file_index = r.file_index;
  h.index = r.start;
  h.raw_len = h.wire_len = static_cast<std::uint32_t>(bytes.size());
  if (!co_await wire::write_lane_frame(send, h, bytes)) co_return Outcome::end();
  co_return Outcome::next();
}

// One leaf's bytes. Its frame's payload is handed to the stream, which may keep it until
// the peer acknowledged it, so a slot goes back to its lane's pool only once the stream
// let go of it.
struct LeafSlot {
  std::vector<std::uint8_t> buffer;  // the leaf
  std::vector<std::uint8_t> packed;  // its compressed form, when that is sent
  std::size_t raw_len = 0;
  std::optional<std::size_t> compressed_len;
};

// Slots per lane: one being prepared, the others with the stream. The receiver keeps a
// few requests of a few leaves each in flight on a lane, so the stream rarely holds more
// than eight; a lane that has all of them out waits for acknowledgements.
constexpr std::size_t kLaneSlots = 16;

class SlotPool {
 public:
  explicit SlotPool(std::size_t bound) : state_(std::make_shared<State>(bound)) {}

  // A free slot, or a new one while fewer than the bound exist; none when all are out.
  std::shared_ptr<LeafSlot> try_take() {
    std::unique_ptr<LeafSlot> slot;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->free.empty()) {
        slot = std::move(state_->free.back());
        state_->free.pop_back();
      } else if (state_->made < state_->bound) {
        slot = std::make_unique<LeafSlot>();
        ++state_->made;
      } else {
        return nullptr;
      }
    }
    return std::shared_ptr<LeafSlot>(slot.release(), Return{state_});
  }

  // A slot, waiting for one to come back when all are out.
  awaitable<std::shared_ptr<LeafSlot>> take() {
    for (;;) {
      auto back = state_->returned.prepare();
      if (auto slot = try_take()) co_return slot;
      co_await back.wait();
    }
  }

 private:
  struct State {
    explicit State(std::size_t b) : bound(b) {}
    std::mutex mutex;
    std::vector<std::unique_ptr<LeafSlot>> free;
    std::size_t made = 0;
    const std::size_t bound;
    async::Notify returned;
  };
  // Runs where the last owner lets go (the connection's strand for a slot the stream
  // kept); a slot outliving its lane is freed.
  struct Return {
    std::weak_ptr<State> pool;
    void operator()(LeafSlot* p) const {
      std::unique_ptr<LeafSlot> slot(p);
      auto state = pool.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mutex);
        state->free.push_back(std::move(slot));
      }
      state->returned.notify_waiters();
    }
  };
  std::shared_ptr<State> state_;
};

// Leaves of a request prepared by one job and written in one visit to the stream: with
// kLaneSlots slots, one batch is prepared while the one before it is with the stream.
constexpr std::size_t kBatchLeaves = kLaneSlots / 2;

// What a batch's job did: the leaves ready, in order, and the error that stopped it at
// the next one.
struct BatchDone {
  std::size_t ready = 0;
  std::optional<TransferError> error;
};
using Prepared = async::Pending<BatchDone>;
using LeafRef = std::pair<std::uint32_t, std::uint64_t>;

// Starts preparing `leaves` into `into` (one slot each) with the lane's encoder and open
// file, in one job (one job of a lane at a time); the job owns what it uses, so a lane
// that is stopped meanwhile leaves it nothing to lose.
Prepared start_batch(const std::shared_ptr<Inner>& engine, const std::shared_ptr<OutgoingTransfer>& t,
                     std::shared_ptr<const ServingList> list, std::vector<LeafRef> leaves, bool zstd,
                     const std::shared_ptr<LaneState>& lane, std::vector<std::shared_ptr<LeafSlot>> into) {
  auto job = [engine, id = t->id, list = std::move(list), leaves = std::move(leaves), zstd, lane,
              slots = std::move(into)]() {
    BatchDone done;
    for (std::size_t k = 0; k < leaves.size(); ++k) {
      auto& slot = *slots[k];
      std::span<const std::uint8_t> compressed;
      lane->buffer.swap(slot.buffer);
      auto r = prepare_leaf(engine->config.tuning, id, *list, leaves[k].first, leaves[k].second,
                            zstd && engine->config.compresses(), *lane, compressed);
      lane->buffer.swap(slot.buffer);
      if (!r) {
        done.error = std::move(r.error());
        break;
      }
      slot.raw_len = slot.buffer.size();
      slot.compressed_len = *r;
      // The encoder's output is the lane's, reused by the next leaf.
      if (*r) slot.packed.assign(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(**r));
      ++done.ready;
    }
    return done;
  };
  return engine->start_blocking(std::move(job));
}

awaitable<Outcome> serve_leaves(std::shared_ptr<Inner> engine, const Session& s, net::SendHalf& send,
                                const std::shared_ptr<OutgoingTransfer>& t, const ServingList& list,
                                const peer::LeafRequest& r, const std::shared_ptr<LaneState>& lane, SlotPool& pool) {
  const auto counts = leaf_counts(list);
  if (!peer::within_limits(r, counts)) co_return Outcome::refuse({ErrorCode::BadMessage, kBadLeafRequest});
  // The leaves in order, in batches; each batch is prepared while the one before it is
  // written.
  std::vector<LeafRef> leaves;
  for (const auto& item : r.items) {
    for (auto i = item.start; i < item.end; ++i) leaves.emplace_back(item.file_index, i);
  }
  if (leaves.empty()) co_return Outcome::next();
  const auto batch_of = [&](std::size_t b) {
    const std::size_t from = b * kBatchLeaves;
    return std::pair{from, std::min(leaves.size(), from + kBatchLeaves)};
  };
  const std::size_t batches = (leaves.size() + kBatchLeaves - 1) / kBatchLeaves;

  Prepared pending;
  std::vector<std::shared_ptr<LeafSlot>> next;
  std::optional<Refusal> refused;
  // Checks servability before preparing batch b; a refusal waits until the leaves before
  // it are written.
  auto begin = [&](std::size_t b, std::vector<std::shared_ptr<LeafSlot>> into) {
    auto now = t->servable(s.peer);
    if (!now) {
      refused = refusal_of(now.error(), true);
      return;
    }
    const auto [from, to] = batch_of(b);
    std::vector<LeafRef> part(leaves.begin() + static_cast<std::ptrdiff_t>(from),
                              leaves.begin() + static_cast<std::ptrdiff_t>(to));
    next = into;
    pending = start_batch(engine, t, std::move(*now), std::move(part), r.zstd, lane, std::move(into));
  };
  // Slots for batch b: all at once when they are free, else none.
  auto try_slots = [&](std::size_t b) {
    const auto [from, to] = batch_of(b);
    std::vector<std::shared_ptr<LeafSlot>> out;
    for (std::size_t k = from; k < to; ++k) {
      auto slot = pool.try_take();
      if (!slot) return std::vector<std::shared_ptr<LeafSlot>>{};
      out.push_back(std::move(slot));
    }
    return out;
  };
  auto take_slots = [&](std::size_t b) -> awaitable<std::vector<std::shared_ptr<LeafSlot>>> {
    const auto range = batch_of(b);
    std::vector<std::shared_ptr<LeafSlot>> out;
    for (std::size_t k = range.first; k < range.second; ++k) {
      auto slot = co_await pool.take();
      out.push_back(std::move(slot));
    }
    co_return out;
  };
  auto first = co_await take_slots(0);
  begin(0, std::move(first));
  bool ended = false;
  for (std::size_t b = 0; b < batches && !refused; ++b) {
    auto prepared = co_await pending.result();
    if (!prepared) co_return Outcome::end();
    std::vector<std::shared_ptr<LeafSlot>> slots = std::move(next);
    next.clear();
    const bool failed = prepared->error.has_value();
    const bool more = !failed && b + 1 < batches;
    // The next batch starts now when its slots are free, else once this one is written.
    bool started = false;
    if (more) {
      if (auto free = try_slots(b + 1); !free.empty()) {
        begin(b + 1, std::move(free));
        started = true;
      }
    }
    const std::size_t from = batch_of(b).first;
    std::vector<wire::SharedLaneFrame> frames;
    frames.reserve(prepared->ready);
    for (std::size_t k = 0; k < prepared->ready && !ended; ++k) {
      std::shared_ptr<LeafSlot>& slot = slots[k];
      const auto& c = slot->compressed_len;
      const std::span<const std::uint8_t> payload =
          c ? std::span<const std::uint8_t>(slot->packed) : std::span<const std::uint8_t>(slot->buffer);
      if (slot->raw_len > std::numeric_limits<std::uint32_t>::max()) {
        ended = true;
        break;
      }
      peer::FrameHeader h;
      h.kind = peer::FrameKind::Leaf;
      h.encoding = c ? peer::Encoding::Zstd : peer::Encoding::Raw;
      h.file_index = leaves[from + k].first;
      h.index = leaves[from + k].second;
      h.raw_len = static_cast<std::uint32_t>(slot->raw_len);
      h.wire_len = static_cast<std::uint32_t>(payload.size());
      t->served_raw.fetch_add(slot->raw_len);
      t->served_wire.fetch_add(payload.size());
      frames.push_back(wire::SharedLaneFrame{h, net::SharedBytes{std::move(slot), payload}});
    }
    slots.clear();
    if (!frames.empty()) {
      auto written = co_await wire::write_shared_lane_frames(send, std::move(frames));
      if (!written) ended = true;
    }
    if (ended) break;
    if (failed) {
      const std::uint32_t file = leaves[from + prepared->ready].first;
      const auto code = prepared->error->code().value_or(ErrorCode::Internal);
      t->send(OutMsg{OutMsg::LaneError{code, file}});
      co_return Outcome::refuse({code, kCannotServeLeaf});
    }
    if (more && !started) {
      auto free = co_await take_slots(b + 1);
      begin(b + 1, std::move(free));
    }
  }
  // A batch still being prepared when the lane ends is not served.
  if (pending) (void)co_await pending.result();
  if (ended) co_return Outcome::end();
  if (refused) co_return Outcome::refuse(*refused);
  co_return Outcome::next();
}

// The next request's body, its length prefix and bytes in one read of the stream; none
// once the lane ends, fails or announces more than a frame may hold.
awaitable<std::optional<cbor::Bytes>> read_request(net::RecvHalf& recv) {
  std::array<std::uint8_t, 4> prefix{};
  cbor::Bytes body;
  bool fits = true;
  const net::RecvHalf::BodyFor pick = [&](std::span<const std::uint8_t> head) -> std::span<std::uint8_t> {
    const std::uint32_t n = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                            std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]};
    if (n > wire::MAX_FRAME) {
      fits = false;
      return {};
    }
    body.resize(n);
    return body;
  };
  auto r = co_await recv.read_head_body(prefix, pick);
  if (!r || !fits) co_return std::nullopt;
  co_return body;
}

}  // namespace

awaitable<void> serve_lane(std::shared_ptr<Inner> engine, std::shared_ptr<Session> s, net::StreamPair lane) {
  SlotPool pool(kLaneSlots);
  auto state = std::make_shared<LaneState>();
  for (;;) {
    auto body = co_await read_request(*lane.recv);
    if (!body) break;
    auto request = peer::decode_lane_request(*body);
    if (!request) break;
    const TransferId id =
        std::visit([](const auto& r) { return r.transfer_id; }, static_cast<const peer::LaneVariant&>(*request));
    Outcome outcome;
    auto t = engine->outgoing(id);
    if (!t) {
      outcome = Outcome::refuse({ErrorCode::UnknownTransfer, kUnknownTransfer});
    } else if (auto list = t->servable(s->peer); !list) {
      outcome = Outcome::refuse(refusal_of(list.error(), false));
    } else if (const auto* m = std::get_if<peer::ManifestRequest>(&*request)) {
      outcome = co_await serve_manifest(*engine, *lane.send, **list, *m);
    } else {
      const auto& leaves = std::get<peer::LeafRequest>(*request);
      outcome = co_await serve_leaves(engine, *s, *lane.send, t, **list, leaves, state, pool);
    }
    if (outcome.refusal) {
      peer::PeerError e{id, outcome.refusal->code, std::string(outcome.refusal->detail)};
      (void)co_await error_frame(*lane.send, std::move(e));
    }
    if (!outcome.go_on) break;
  }
  (void)lane.send->finish();
}

}  // namespace kivo::engine::send
