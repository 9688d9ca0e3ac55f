// The API routes of a guest link: the page files, the redirect and the link information
// unsigned; creating, reading and cancelling a batch, taking its chunks in order and the
// sealed root that finishes each file, every answer after the keyed check signed.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "kivo-core/guest/page.hpp"
#include "kivo-core/guest/paths.hpp"
#include "kivo-core/guest/replies.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/runtime.hpp"

namespace kivo::guest {

using boost::asio::awaitable;
using engine::TransferEvent;
using engine::TransferState;
using api::GuestErrorKind;
using Kind = GuestRoute::Kind;

namespace {

// One constant for the first finish and for repeats, so a client that lost the answer reads the
// same body again.
constexpr std::string_view kVerifyingBody = R"({"state":"verifying"})";

Reply redirect(std::string_view token) {
  Reply r = Reply::json(308, std::vector<std::uint8_t>{});
  // With the trailing slash, relative addresses on the page resolve below the token and not beside
  // it.
  r.headers.emplace_back("location", "/g/" + std::string(token) + "/");
  return r;
}

Reply page_reply(Kind kind) {
  // Turns a route kind into a page file by its distance from `Kind::Page`. The kinds from `Page`
  // to `Wasm` must therefore stand in the same order as `PageFile`, without gaps; a kind inserted
  // in one enum alone would serve the wrong file.
  const auto file = static_cast<PageFile>(static_cast<int>(kind) - static_cast<int>(Kind::Page));
  const PageAsset asset = page_asset(file);
  Reply r;
  r.status = 200;
  r.content_type = asset.content_type;
  r.body = asset.bytes;
  return r;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Stops at the largest value and does not wrap, so a huge sum still compares as over the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

// ---- a chunk's body while it arrives ----

void ChunkReader::arrived(std::span<std::uint8_t> so_far) {
  // Hashed before it is opened: the tag covers the sealed bytes.
  catch_up(so_far);
  opener_.arrived(so_far);
}

// `hashed_` is the length of the prefix already fed to the hasher. The span must be the same body
// from its start: with 4,096 bytes hashed and 10,000 present, only the last 5,904 are added.
// Earlier bytes are not read again, which matters because the opener may have changed them in
// place.
void ChunkReader::catch_up(std::span<std::uint8_t> whole) {
  if (whole.size() <= hashed_) return;
  hasher_.update(std::span<const std::uint8_t>(whole).subspan(hashed_));
  hashed_ = whole.size();
}

// Finishes the hasher, so call it once and with the complete body. A later `open` on the same span
// finds nothing new to hash.
Hash ChunkReader::body_hash(std::span<std::uint8_t> whole) {
  catch_up(whole);
  return hasher_.finalize();
}

std::optional<std::span<std::uint8_t>> ChunkReader::open(std::span<std::uint8_t> whole) {
  catch_up(whole);
  return opener_.finish(whole);
}

std::unique_ptr<net::guest_http::BodyReader> Shared::reader(const RequestHead& head) {
  // Returning null means the body gets no incremental reader; `handle` then passes a null
  // `ChunkReader` on.
  if (head.method != "PUT" || head.query) return nullptr;
  const auto split = split_path(head.path);
  if (!split) return nullptr;
  const GuestRoute r = route(split->rest);
  if (r.kind != Kind::Chunk) return nullptr;
  // The keys of the batch the path names, for this request only, as `authenticate`
  // derives them.
  const BatchKeys keys = BatchKeys::derive(link_key, r.batch);
  // Batch, file, chunk number and last flag are bound into the tag, so a chunk sealed for one
  // place does not open in another.
  return std::make_unique<ChunkReader>(keys.session, seal::aad(r.batch, r.file, r.chunk, head.last));
}

// Takes head, body and reader by value: they live in this frame while the handlers, which hold
// only references and spans to them, are awaited. A known path with the wrong method breaks out of
// the switch and ends in the same answer as an unknown path.
awaitable<Reply> Shared::handle(RequestHead head, std::vector<std::uint8_t> body,
                                std::unique_ptr<net::guest_http::BodyReader> reader) {
  const auto split = split_path(head.path);
  const EndedWhy mistyped = EndedWhy::mistyped();
  if (!split || head.query) co_return ended_for(head, mistyped);
  const GuestRoute r = route(split->rest);
  const std::string_view method = head.method;
  switch (r.kind) {
    case Kind::Redirect:
      if (method == "GET") co_return redirect(split->token);
      break;
    case Kind::Page:
    case Kind::Styles:
    case Kind::Script:
    case Kind::Transport:
    case Kind::Worker:
    case Kind::Wasm:
      if (method == "GET") co_return page_reply(r.kind);
      break;
    case Kind::Info:
      if (method == "GET") co_return Reply::json(200, json_body(info()));
      break;
    case Kind::Batches:
      if (method == "POST") {
        auto posted = post_batch(head, body);
        co_return co_await std::move(posted);
      }
      break;
    case Kind::BatchById:
      if (method == "GET" || method == "DELETE") {
        auto answered = batch_route(head, body, r, nullptr);
        co_return co_await std::move(answered);
      }
      break;
    case Kind::Chunk:
      if (method == "PUT") {
        // `reader` gave this head a ChunkReader; the body it saw may be opened already.
        auto answered = batch_route(head, body, r, dynamic_cast<ChunkReader*>(reader.get()));
        co_return co_await std::move(answered);
      }
      break;
    case Kind::Finish:
      if (method == "POST") {
        auto answered = batch_route(head, body, r, nullptr);
        co_return co_await std::move(answered);
      }
      break;
    case Kind::Unmatched:
      break;
  }
  co_return ended_for(head, mistyped);
}

// ---- creating a batch ----

awaitable<Reply> Shared::post_batch(const RequestHead& head, std::span<const std::uint8_t> body) {
  // Stops new batches only; the handlers for a batch that already exists make no such check.
  if (window_left() == std::chrono::steady_clock::duration::zero()) co_return ended();
  // Has to be parsed before the keyed check, because the batch id inside it is needed to derive
  // the keys. An unreadable body gets the same unsigned answer as a failed check.
  auto request = api::read_batch_request(body);
  if (!request) co_return auth_failed();
  const GuestBatchId id = request->batch_id;
  const BatchKeys keys = BatchKeys::derive(link_key, id);
  const AuthCheck check = check_auth(head, body, keys);
  if (!check.ok) co_return auth_failed();

  enum class Seat { Taken, Duplicate, Busy };
  // Looking and taking the place happen in one step under the state's lock, so two posts cannot
  // both take the last place or register the same id. The id is tested first: a repeated post
  // hears `Duplicate` even when the link is full.
  const Seat seat = state.with([&](LinkState& s) {
    if (s.seen.contains(id)) return Seat::Duplicate;
    if (s.seen.size() >= kMaxBatchIds || s.waiting >= kMaxWaiting) return Seat::Busy;
    s.seen.insert(id);
    ++s.waiting;
    return Seat::Taken;
  });
  if (seat == Seat::Duplicate) co_return signed_error(keys, check.counter, GuestErrorKind::Duplicate);
  if (seat == Seat::Busy) co_return signed_error(keys, check.counter, GuestErrorKind::Busy);

  // From here a refusal gives the waiting place back; the id stays seen.
  auto admitted = admit_manifest(head, id, keys, check.counter, request->manifest.data);
  Reply reply = co_await std::move(admitted);
  // Status 201 is the only sign of success here, so `admit_manifest` must not use it for anything
  // else. An admitted batch keeps its place until it leaves the waiting state.
  if (reply.status != 201) leave_waiting();
  co_return reply;
}

// Checks run from cheap to costly, and the batch is added only after the last one. A refusal thus
// leaves nothing behind but the waiting place, which the caller returns.
awaitable<Reply> Shared::admit_manifest(const RequestHead& head, const GuestBatchId& id, const BatchKeys& keys,
                                        std::uint64_t counter, std::span<const std::uint8_t> sealed) {
  const auto refuse = [&](GuestErrorKind kind) { return signed_error(keys, counter, kind); };
  const auto plain = keys.open_manifest(id, sealed);
  if (!plain) co_return refuse(GuestErrorKind::VerificationFailed);
  auto manifest = api::read_manifest(*plain);
  if (!manifest) co_return refuse(GuestErrorKind::VerificationFailed);
  if (manifest->files.empty() || manifest->files.size() > config.max_files) co_return refuse(GuestErrorKind::TooLarge);
  std::uint64_t total = 0;
  for (const auto& f : manifest->files) {
    if (f.size > config.max_file_bytes) co_return refuse(GuestErrorKind::TooLarge);
    // Without the overflow test, two sizes of 2^63 would add up to 0 and pass the link limit, if
    // the limit per file let them through.
    if (__builtin_add_overflow(total, f.size, &total)) co_return refuse(GuestErrorKind::TooLarge);
  }
  // Compares with the bytes counted so far but reserves nothing. With a limit of 100 and 70 used,
  // a batch of 40 is refused. Two batches of 30 would both be admitted, and `put_chunk` enforces
  // the limit again as data arrives.
  if (total > config.max_link_bytes || saturating_add(link_bytes.load(), total) > config.max_link_bytes) {
    co_return refuse(GuestErrorKind::TooLarge);
  }
  // The space function asks the file system: on the blocking pool.
  auto ask = [this, total] { return has_space(total); };
  const auto room = co_await async::blocking(blocking_, std::move(ask));
  if (!room || !*room) co_return refuse(GuestErrorKind::StorageFull);

  TransferId transfer_id;
  if (!random(transfer_id.bytes)) co_return refuse(GuestErrorKind::Unknown);
  auto batch = Batch::from_manifest(id, transfer_id, *manifest, head.peer.address(), counter, config.chunk_log2, now());
  // Added before the notice goes out, so whoever receives the offer can already find the batch by
  // its id.
  add_batch(batch);
  log::debug("guest batch offered (files {}, total {})", batch->sizes.size(), batch->total);
  notify(GuestNotice{GuestNotice::Offer{batch->offer()}});
  co_return signed_reply(keys, counter, 201, json_body(api::GuestBatchStatus{GuestBatchState::Waiting, {}}));
}

// ---- requests about a batch ----

awaitable<Reply> Shared::batch_route(const RequestHead& head, std::span<std::uint8_t> body,
                                     const GuestRoute& route, ChunkReader* reader) {
  // The reader's hash was taken over the sealed bytes as they arrived. Hashing `body` now could
  // cover bytes already opened in place, and the keyed check would fail.
  const std::optional<Hash> body_hash = reader ? std::optional(reader->body_hash(body)) : std::nullopt;
  auto found = authenticate(head, body, route.batch, body_hash);
  if (auto* refusal = std::get_if<Reply>(&found)) co_return std::move(*refusal);
  auto& a = std::get<Authenticated>(found);
  // Held until the answer is ready, including file writes, so requests for one batch run one at a
  // time and `inner` stays valid across every wait below. Other batches have their own locks.
  auto guard = co_await a.batch->lock();
  BatchInner& inner = *guard;
  // Runs under the lock, so the counter is judged in the same turn in which the request is carried
  // out.
  if (!enter(*a.batch, inner, a.counter)) co_return auth_failed();

  switch (route.kind) {
    case Kind::BatchById:
      if (head.method == "GET") co_return signed_reply(a.keys, a.counter, 200, json_body(status(inner)));
      {
        // DELETE: the guest cancels; a batch already declined or ended stays as it is.
        auto ending = end_batch(*a.batch, inner, EndReason::GuestCancelled);
        co_await std::move(ending);
      }
      co_return signed_reply(a.keys, a.counter, 204, {});
    case Kind::Chunk: {
      auto put = put_chunk(*a.batch, inner, a.keys, a.counter, head, route.file, route.chunk, body, reader);
      co_return co_await std::move(put);
    }
    case Kind::Finish: {
      auto finish = finish_file(a.batch, inner, a.keys, a.counter, route.file, body);
      co_return co_await std::move(finish);
    }
    // `handle` sends only the three kinds above; this covers the rest of the enum.
    default:
      co_return signed_error(a.keys, a.counter, GuestErrorKind::Ended);
  }
}

// Expects the batch's lock to be held. A chunk passes state, order, tag, size and link limit
// before it is written, and `acked` rises only after the write. Every earlier exit leaves `acked`
// alone, so while the file is still receiving, the same chunk number can be sent again.
awaitable<Reply> Shared::put_chunk(const Batch& batch, BatchInner& inner, const BatchKeys& keys,
                                   std::uint64_t counter, const RequestHead& head, std::uint32_t index,
                                   std::uint64_t chunk, std::span<std::uint8_t> sealed, ChunkReader* reader) {
  const auto refuse = [&](GuestErrorKind kind, std::optional<std::uint64_t> next = std::nullopt) {
    return signed_error(keys, counter, kind, next);
  };
  if (inner.state == GuestBatchState::Waiting) co_return refuse(GuestErrorKind::Forbidden);
  if (inner.state != GuestBatchState::Allowed) co_return refuse(GuestErrorKind::Ended);
  if (index >= inner.files.size()) co_return refuse(GuestErrorKind::NotFound);
  FileSlot& slot = inner.files[index];
  if (slot.state == GuestFileState::Failed) co_return refuse(GuestErrorKind::VerificationFailed);
  // The file is being verified or is saved, so all its chunks were taken and the number returned
  // equals the chunk count.
  if (slot.state != GuestFileState::Receiving) co_return refuse(GuestErrorKind::Duplicate, slot.acked);
  // Strictly in order: a repeat whose answer was lost and a chunk sent early alike learn
  // where to go on.
  if (chunk != slot.acked) co_return refuse(GuestErrorKind::Duplicate, slot.acked);
  // The chunk equals `acked` here, so this means that the announced chunks are all in and the
  // guest is sending more than the manifest said.
  if (chunk >= slot.chunks) {
    co_await fail_file(batch, inner, index, ErrorCode::TooLarge);
    co_return refuse(GuestErrorKind::TooLarge);
  }

  // Opened in the request's buffer: a chunk is never copied on its way to the file. The
  // reader was made for this batch, file, chunk and last flag, from the same head.
  const auto plain =
      reader ? reader->open(sealed) : keys.open_chunk_in_place(batch.id, index, chunk, head.last, sealed);
  if (!plain) {
    // Stops at the top of the 8-bit range; wrapping to 0 would give the guest fresh attempts.
    // Below `kMaxBadTags` the file goes on and the chunk may be resent.
    if (slot.bad_tags < UINT8_MAX) ++slot.bad_tags;
    if (slot.bad_tags >= kMaxBadTags) co_await fail_file(batch, inner, index, ErrorCode::VerificationFailed);
    co_return refuse(GuestErrorKind::VerificationFailed);
  }

  const std::uint64_t chunk_size = std::uint64_t{1} << config.chunk_log2;
  const bool last = chunk + 1 == slot.chunks;
  // For a file of 150,000 bytes in 3 chunks of 65,536, chunks 0 and 1 must be full and chunk 2
  // must hold 150,000 - 131,072 = 18,928 bytes.
  const std::uint64_t expected = last ? batch.sizes[index] - chunk * chunk_size : chunk_size;
  // The tag was right, so the guest itself sealed a chunk that contradicts its manifest. Resending
  // would not help, and the file fails at once. A wrong last flag on a chunk of the right size
  // counts as a verification failure.
  if (plain->size() != expected || head.last != last) {
    const bool longer = plain->size() > expected;
    co_await fail_file(batch, inner, index, longer ? ErrorCode::TooLarge : ErrorCode::VerificationFailed);
    co_return refuse(longer ? GuestErrorKind::TooLarge : GuestErrorKind::VerificationFailed);
  }

  const std::uint64_t len = plain->size();
  // Added first and checked after, because batches under different locks share this total: each
  // sees what the others have claimed. With a limit of 100, 90 used and 20 arriving, the sum is
  // 110 and the 20 are given back. Every failing path from here on must refund.
  const std::uint64_t before = link_bytes.fetch_add(len);
  if (saturating_add(before, len) > config.max_link_bytes) {
    refund(len);
    co_await fail_file(batch, inner, index, ErrorCode::TooLarge);
    co_return refuse(GuestErrorKind::TooLarge);
  }

  auto writing = write_chunk(batch, inner, index, chunk, *plain);
  const IoResult<void> written = co_await std::move(writing);
  if (!written) {
    refund(len);
    // The slot stays in `Receiving` with `acked` unchanged, which is what lets the repeated chunk
    // through the order check.
    if (is_storage_full(written.error())) {
      // Not the file's fault: the page sends the same chunk again once there is room.
      emit(TransferEvent{TransferEvent::State{batch.transfer_id, TransferState::paused_peer(ErrorCode::StorageFull)}});
      inner.stalled = true;
      co_return refuse(GuestErrorKind::StorageFull);
    }
    log::debug("guest chunk not written: {}", written.error().text());
    co_await fail_file(batch, inner, index, ErrorCode::Internal);
    co_return refuse(GuestErrorKind::Unknown);
  }
  // Moves only after a successful write, still under the lock; the next request is measured
  // against the new value.
  ++slot.acked;
  slot.bytes += len;
  inner.progressed = now();
  progress(batch, inner, false);
  co_return signed_reply(keys, counter, 204, {});
}

// Takes the shared pointer, unlike `put_chunk`, because verification goes on after this request
// has been answered and must keep the batch alive.
awaitable<Reply> Shared::finish_file(const std::shared_ptr<Batch>& batch, BatchInner& inner, const BatchKeys& keys,
                                     std::uint64_t counter, std::uint32_t index,
                                     std::span<const std::uint8_t> sealed) {
  const auto refuse = [&](GuestErrorKind kind, std::optional<std::uint64_t> next = std::nullopt) {
    return signed_error(keys, counter, kind, next);
  };
  if (inner.state == GuestBatchState::Waiting) co_return refuse(GuestErrorKind::Forbidden);
  if (inner.state != GuestBatchState::Allowed) co_return refuse(GuestErrorKind::Ended);
  if (index >= inner.files.size()) co_return refuse(GuestErrorKind::NotFound);
  FileSlot& slot = inner.files[index];
  // A repeated finish is answered like the first, without opening the root again or starting a
  // second verification.
  if (slot.state == GuestFileState::Verifying || slot.state == GuestFileState::Saved) {
    co_return signed_reply(keys, counter, 202, bytes_of(kVerifyingBody));
  }
  if (slot.state == GuestFileState::Failed) co_return refuse(GuestErrorKind::VerificationFailed);
  // With 2 of 3 chunks taken the answer carries 2, the chunk to send next.
  if (slot.acked != slot.chunks) co_return refuse(GuestErrorKind::Duplicate, slot.acked);

  const auto root = keys.open_root(batch->id, index, sealed);
  if (!root) {
    // The same counter as for chunks: bad chunk tags and bad roots of one file add up towards the
    // one limit.
    if (slot.bad_tags < UINT8_MAX) ++slot.bad_tags;
    if (slot.bad_tags >= kMaxBadTags) co_await fail_file(*batch, inner, index, ErrorCode::VerificationFailed);
    co_return refuse(GuestErrorKind::VerificationFailed);
  }
  if (!slot.file.is_open()) {
    co_await fail_file(*batch, inner, index, ErrorCode::Internal);
    co_return refuse(GuestErrorKind::Unknown);
  }
  // Ownership leaves the slot here and goes to the verification. The state changes under the same
  // lock, so `put_chunk` refuses further chunks and does not reach for the moved file.
  files::TempFile file = std::move(slot.file);
  slot.state = GuestFileState::Verifying;
  inner.progressed = now();
  start_verify(shared_from_this(), batch, index, std::move(file), *root);
  // Answers before the result is known; the guest learns it by reading the batch's status.
  co_return signed_reply(keys, counter, 202, bytes_of(kVerifyingBody));
}

}  // namespace kivo::guest
