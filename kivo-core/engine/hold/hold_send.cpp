/*
 * Uploads the files of one outgoing transfer as held files on the server, one after another, and
 * reports progress to the transfer as messages stamped with this run's generation. `run` calls
 * `Ctx::upload_file` for a job until its outcome says to move on, and turns the other outcomes
 * into immediate retries, pauses or failures. An attempt asks the server what it already has,
 * creates or resumes a hold, seals and puts the header, then gives the lacking segments to
 * `upload_segments` and completes the hold. Changes the next attempt relies on are recorded and
 * confirmed before the work goes on.
 */
#include "kivo-core/engine/hold/hold_send.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <string>

#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/send/lane.hpp"
#include "kivo-core/engine/send/outgoing.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine::hold_send {

using boost::asio::awaitable;
using peer::ErrorCode;

// Matches on the text of the refusal, so the spelling and case in `detail` matter. It only picks
// the error code, TooLarge or Internal, once `run` has given a file up.
bool refused_as_too_large(const HoldError& e) {
  return e.kind == HoldError::Kind::Refused && e.detail.find("PayloadTooLarge") != std::string::npos;
}

// ---- Building one segment ----

TransferResult<std::vector<std::uint8_t>> build_segment(const OutgoingTransfer& transfer, std::uint32_t file,
                                                        const LeafLayout& layout, std::uint64_t s,
                                                        const hold::LeafCipher& cipher) {
  // Both are none when `s` lies outside the layout. `want` counts the leaves with their tags, so
  // it serves as the reservation here and as the final check on the result.
  const auto leaves = layout.segment_leaves(s);
  const auto want = layout.held_segment_len(s);
  if (!leaves || !want) return std::unexpected(TransferError::protocol("segment out of range"));
  std::vector<std::uint8_t> out;
  out.reserve(*want);
  const auto list = transfer.files();
  // `handle` and `leaf` live outside the loop, so each read is given what the previous one left in
  // them.
  std::optional<files::File> handle;
  std::vector<std::uint8_t> leaf;
  for (std::uint64_t n = leaves->start; n < leaves->end; ++n) {
    if (auto r = send::read_checked(list.get(), file, n, handle, leaf); !r) return std::unexpected(std::move(r.error()));
    const auto len = layout.leaf_len(n);
    // The leaf must have exactly the length the layout gives it, since the sealed bytes are placed
    // by that length alone.
    if (!len || *len >= (1ull << 32) || leaf.size() != *len) {
      return std::unexpected(TransferError::protocol(std::string(hold::to_text(hold::HoldCryptoError::LeafAuth))));
    }
    const auto at = out.size();
    out.insert(out.end(), leaf.begin(), leaf.end());
    // Makes room for the tag behind the leaf, so that `seal` works in place on leaf and tag
    // together. The span is taken after the resize because growing the vector could move its
    // bytes.
    out.resize(at + *len + hold::kLeafTagSize);
    if (!cipher.seal(layout, n, std::span<std::uint8_t>(out.data() + at, *len + hold::kLeafTagSize))) {
      return std::unexpected(TransferError::protocol(std::string(hold::to_text(hold::HoldCryptoError::SealFailed))));
    }
  }
  if (out.size() != *want) return std::unexpected(TransferError::protocol("segment length"));
  return out;
}

// ---- The segment pipeline ----

namespace {

using Clock = std::chrono::steady_clock;

// A finished job: a build (bytes or error) or a store (length, own time, result).
struct Done {
  bool is_store = false;
  std::uint64_t index = 0;
  // Two layers: the outer optional tells whether the job gave a result at all, the inner one
  // whether that result is bytes or an error.
  std::optional<TransferResult<std::vector<std::uint8_t>>> built;  // none: the job ended without a result
  std::uint64_t length = 0;
  Clock::duration took{};
  std::optional<HoldResult<void>> stored;  // none: the job ended without a result
};

// Posts what a job gave, or that it gave nothing, when its frame goes.
class DoneSlot {
 public:
  DoneSlot(async::Sender<Done> tx, Done d) : tx_(std::move(tx)), d_(std::move(d)) {}
  DoneSlot(const DoneSlot&) = delete;
  DoneSlot& operator=(const DoneSlot&) = delete;
  // Posting from the destructor also covers a job that throws or is aborted while it waits.
  // `upload_segments` counts its running jobs down by these messages and holds a sender itself, so
  // a silent job would leave it waiting on a channel that never closes.
  ~DoneSlot() { (void)tx_.send(std::move(d_)); }
  Done& value() { return d_; }

 private:
  async::Sender<Done> tx_;
  Done d_;
};

// `build` is taken by value so that the callable lives in this frame. The coroutine it returns
// reads the captures of that callable, which must outlive it.
awaitable<void> build_job(std::function<awaitable<TransferResult<std::vector<std::uint8_t>>>(std::uint64_t)> build,
                          std::uint64_t index, async::Sender<Done> tx) {
  Done d;
  d.index = index;
  DoneSlot slot(std::move(tx), std::move(d));
  auto job = build(index);
  auto r = co_await std::move(job);
  slot.value().built = std::move(r);
}

awaitable<void> store_job(std::function<awaitable<HoldResult<void>>(std::uint64_t, SharedBytes)> store,
                          std::uint64_t index, SharedBytes bytes, async::Sender<Done> tx) {
  const auto start = Clock::now();
  Done d;
  d.is_store = true;
  d.index = index;
  // Read before the bytes are moved into the store call; the window needs the length when the job
  // is done.
  d.length = bytes->size();
  DoneSlot slot(std::move(tx), std::move(d));
  auto job = store(index, std::move(bytes));
  auto r = co_await std::move(job);
  slot.value().took = Clock::now() - start;
  slot.value().stored = std::move(r);
}

// This is a transfer error and not a `HoldError`, so `on_failed` in `upload_file` does not count
// it as a refusal by the server.
SegmentError lost_job() {
  return SegmentError{TransferError::storage(IoError::make(IoKind::Other, "a segment job ended without a result"))};
}

// Aborts the stores still running when the pipeline is left.
struct Running {
  std::vector<async::AbortHandle> handles;
  ~Running() {
    for (const auto& h : handles) h.abort();
  }
};

}  // namespace

// Builds and stores segments side by side and returns once every job it started has reported. This
// one loop owns the counters and makes the callbacks, so they need no lock. After a failure
// nothing new is started, but running jobs are still awaited: `on_stored` may follow `on_failed`,
// and `on_failed` may come more than once. With no indexes it returns without a callback.
awaitable<void> upload_segments(std::vector<std::uint64_t> indexes, hold::Window& window, std::uint64_t extra,
                                SegmentCalls calls) {
  auto [tx, rx] = async::channel<Done>();
  std::size_t queue_at = 0;
  std::map<std::uint64_t, SharedBytes> built;
  std::size_t builds = 0;
  std::size_t stores = 0;
  bool failed = false;
  auto last_done = Clock::now();
  std::vector<Done> ready;
  Running running;

  for (;;) {
    if (!failed) {
      // The window is read anew each round. When it shrinks, running stores go on and only new
      // ones are held back. The map is ordered, so the lowest built index goes first even when
      // builds finish out of order.
      while (stores < window.current() && !built.empty()) {
        auto first = built.begin();
        auto task = store_job(calls.store, first->first, std::move(first->second), tx);
        built.erase(first);
        running.handles.push_back(calls.spawn(std::move(task)));
        ++stores;
      }
      // The cap limits segments being built, waiting and being stored together, which bounds the
      // memory. With a window of 4 and 2 extra the cap is 6, if `kSegmentsInMemory` allows it: 4
      // stores, 1 built segment and 1 build fill it, and the next build starts only when a store
      // ends.
      const auto cap = std::min<std::uint64_t>(window.current() + extra, kSegmentsInMemory);
      while (builds < kBuildJobs && builds + stores + built.size() < cap && queue_at < indexes.size()) {
        auto task = build_job(calls.build, indexes[queue_at++], tx);
        (void)calls.spawn(std::move(task));
        ++builds;
      }
    }
    // After the fill step above, no running job means nothing is left to start, provided the
    // window and the cap are at least one. After a failure it means that the last running job has
    // reported.
    if (builds == 0 && stores == 0) break;

    // The next finished job; among those already finished, one at random.
    if (ready.empty()) {
      // Waits only when no finished job is left over. One is handled per round, so the fill step
      // runs between them and a freed place is used at once.
      auto first = co_await rx.recv();
      if (!first) break;
      ready.push_back(std::move(*first));
      while (auto more = rx.try_recv()) ready.push_back(std::move(*more));
    }
    const auto pick = async::detail::random_index(ready.size());
    Done d = std::move(ready[pick]);
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));

    if (!d.is_store) {
      --builds;
      if (!d.built) {
        failed = true;
        calls.on_failed(lost_job());
      } else if (!*d.built) {
        failed = true;
        calls.on_failed(SegmentError{std::move(d.built->error())});
      } else if (!failed) {
        built[d.index] = std::make_shared<const std::vector<std::uint8_t>>(std::move(**d.built));
      }
    } else {
      --stores;
      const auto now = Clock::now();
      // The time since the last store ended, not how long this one took. Four parallel stores of
      // 400 ms each may end 100 ms apart: `took` is then 400 ms and judges the single store, while
      // `since` is 100 ms and shows the joint pace.
      const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_done);
      last_done = now;
      if (d.stored && *d.stored) {
        const bool slow = hold::is_slow(d.length, std::chrono::duration_cast<std::chrono::nanoseconds>(d.took));
        window.observe(hold::Sample{.count = 1, .bytes = d.length, .failed = 0, .slow = slow ? 1u : 0u,
                                    .elapsed = since});
        calls.on_stored(d.index, d.length);
      } else {
        window.observe(hold::Sample{.count = 0, .bytes = 0, .failed = 1, .slow = 0, .elapsed = since});
        failed = true;
        if (d.stored) {
          calls.on_failed(SegmentError{std::move(d.stored->error())});
        } else {
          calls.on_failed(lost_job());
        }
      }
    }
    // Built segments are dropped once the upload has failed; a later attempt builds again what the
    // server still lacks.
    if (failed) built.clear();
  }
}

// ---- The upload task ----

namespace {

// What one attempt means for `run`. Done goes on to the next file, also when the hold has expired
// or was delivered. Retry tries again at once while immediate retries are left, Wait pauses first,
// FileFailed gives up this file only, and Stop ends the run for the remaining files too.
struct Outcome {
  enum class Kind : std::uint8_t { Done, Retry, Wait, FileFailed, Stop };
  Kind kind = Kind::Done;
  ErrorCode code = ErrorCode::Internal;   // FileFailed, Stop
  std::optional<HoldError> refusal;       // Retry after a lasting kind of refusal

  static Outcome done() { return {Kind::Done, ErrorCode::Internal, {}}; }
  static Outcome retry() { return {Kind::Retry, ErrorCode::Internal, {}}; }
  static Outcome refused(HoldError e) { return {Kind::Retry, ErrorCode::Internal, std::move(e)}; }
  static Outcome wait() { return {Kind::Wait, ErrorCode::Internal, {}}; }
  static Outcome file_failed(ErrorCode c) { return {Kind::FileFailed, c, {}}; }
  static Outcome stop(ErrorCode c) { return {Kind::Stop, c, {}}; }
};

Outcome later(const std::string& error) {
  log::debug("hold upload waits: error={}", error);
  return Outcome::wait();
}

// A refusal of put_header, put_segment or complete: Conflict may clear by itself (complete
// can race the last chunk); a refusal is noted, so that one that lasts fails the file.
Outcome refusal_of(const HoldError& e) {
  // Only the Refused kind carries its error along. A Conflict becomes a plain retry, which sets
  // the count of equal refusals in `run` back to zero.
  if (e.kind == HoldError::Kind::Refused) return Outcome::refused(e);
  return Outcome::retry();
}

// The progress an attempt works with.
struct Progress {
  // The defaults describe a new hold: no header and no segment on the server, so everything is
  // still to be sent.
  bool header = false;
  IndexSet uploaded;
};

// What a resumed or new hold can go on with: the sealed header and its content key.
struct Material {
  std::vector<std::uint8_t> sealed;
  std::array<std::uint8_t, hold::kEncSize> enc{};
  hold::ContentKey key;
};

// Keeps a reference to the plan, so the plan must outlive it; `run` holds both in its own frame.
class Ctx {
 public:
  Ctx(std::shared_ptr<Inner> inner, std::shared_ptr<hold::Runtime> runtime, std::shared_ptr<OutgoingTransfer> transfer,
      const UploadPlan& plan, std::uint64_t generation)
      : inner_(std::move(inner)),
        runtime_(std::move(runtime)),
        transfer_(std::move(transfer)),
        plan_(plan),
        generation_(generation) {}

  void tell(UploadMsg::Ended m) { post(UploadMsg{std::move(m)}); }
  // Does not wait for the change to be stored. That is enough for header and segment progress,
  // because the next attempt takes this from the server's status.
  void post(UploadMsg m) { transfer_->send(OutMsg{OutMsg::Upload{std::move(m), generation_}}); }

  // Posts the message with a reply and waits for it: true once the change is stored.
  template <class M>
  awaitable<bool> record(M m) {
    // An answer that never comes counts as not stored: `recv` then gives none and the result is
    // false. Callers answer that with Wait and leave the job as it was.
    auto [reply, answer] = async::bounded_channel<bool>(1);
    m.reply = Reply(std::move(reply));
    post(UploadMsg{std::move(m)});
    auto got = co_await answer.recv();
    co_return got && *got;
  }

  awaitable<Outcome> upload_file(UploadJob& job, hold::Window& window);

 private:
  awaitable<Outcome> abandon(UploadJob& job);
  // Creates, owns and records a new hold for the job (in hold creation's turn); the
  // outcome when the job cannot go on.
  awaitable<std::optional<Outcome>> create_hold(UploadJob& job, api::CreateHoldRequest request);
  awaitable<std::optional<std::vector<std::uint8_t>>> manifest(std::uint32_t file);
  hold::HeldHeader header(const UploadJob& job, std::vector<std::uint8_t> manifest) const;
  awaitable<std::optional<Material>> material(const UploadJob& job, const DeviceCert& cert);

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<hold::Runtime> runtime_;
  std::shared_ptr<OutgoingTransfer> transfer_;
  const UploadPlan& plan_;
  std::uint64_t generation_;
};

// Needs `job.hold` to be set. The hold is forgotten in the job only after the change is recorded;
// otherwise the next attempt meets the same hold again. After success the immediate retry finds no
// hold and creates a new one.
awaitable<Outcome> Ctx::abandon(UploadJob& job) {
  const auto id = job.hold->hold_id;
  UploadMsg::Abandoned m{id, job.index, {}};
  if (!co_await record(std::move(m))) co_return Outcome::wait();
  job.hold.reset();
  co_return Outcome::retry();
}

awaitable<std::optional<std::vector<std::uint8_t>>> Ctx::manifest(std::uint32_t file) {
  // The file list is captured by value, so it stays alive while the blocking job reads it.
  auto read = [list = transfer_->files(), file] { return send::manifest_bytes(list.get(), file); };
  auto r = co_await inner_->blocking(std::move(read));
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

// Called once to size a new hold and again to seal it. Both calls must lead to the same length,
// because the hold is created with that length and the finished envelope is compared with it.
hold::HeldHeader Ctx::header(const UploadJob& job, std::vector<std::uint8_t> manifest) const {
  hold::HeldHeader h;
  h.version = 1;
  h.transfer_id = transfer_->id;
  h.file_index = job.index;
  h.file_count = plan_.file_count;
  h.file = job.file;
  h.note = plan_.note;
  h.album = plan_.album;
  h.sent_at = plan_.sent_at;
  h.manifest = ByteBuf{std::move(manifest)};
  return h;
}

// Gives back the stored sealing only when all its parts still fit together, and none otherwise. An
// empty wrapped key means that nothing was sealed under this hold yet; the caller tells that case
// from a sealing that has become unusable.
awaitable<std::optional<Material>> Ctx::material(const UploadJob& job, const DeviceCert& cert) {
  const auto& h = *job.hold;
  if (h.wrapped_key.data.empty()) co_return std::nullopt;
  // A header sealed to another hold key than the one in the receiver's present certificate is not
  // used again.
  if (!h.hold_key || !(*h.hold_key == cert.hold_key)) co_return std::nullopt;
  // The size check also protects the copy into the fixed array `enc` below.
  if (h.enc.data.size() != hold::kEncSize || !h.sealed_digest) co_return std::nullopt;
  auto read = [id = transfer_->id, file = job.index](store::TransferStore& s) { return s.hold_sealed(id, file); };
  auto sealed = co_await inner_->store_op(std::move(read));
  if (!sealed || !*sealed) co_return std::nullopt;
  // The sealed bytes are stored per transfer and file, without the hold id. The digest ties them
  // to this hold's record, so bytes left from another sealing are not taken.
  if (!(hold::digest(**sealed) == *h.sealed_digest)) co_return std::nullopt;
  auto key = hold::unwrap_content_key(inner_->config.device.identity.transport(), transfer_->id, job.index, h.hold_id,
                                      h.wrapped_key.data);
  if (!key) co_return std::nullopt;
  Material m{std::move(**sealed), {}, std::move(*key)};
  std::copy(h.enc.data.begin(), h.enc.data.end(), m.enc.begin());
  co_return m;
}

// Meant to run inside hold creation's turn. The hold is owned right after the server made it,
// before the next wait, so a sync that lists holds in the same turn finds it owned. `job.hold` is
// set only once the record is stored.
awaitable<std::optional<Outcome>> Ctx::create_hold(UploadJob& job, api::CreateHoldRequest request) {
  const std::uint32_t header_len = request.header_len;
  auto made = co_await runtime_->service()->create(request);
  if (!made) {
    const auto& e = made.error();
    switch (e.kind) {
      case HoldError::Kind::NotContact: co_return Outcome::stop(ErrorCode::NotContact);
      case HoldError::Kind::QuotaExceeded: co_return Outcome::stop(ErrorCode::QuotaExceeded);
      case HoldError::Kind::Unreachable: co_return later(e.text());
      default:
        log::warn("the server refused to create a hold: error={}", e.text());
        co_return Outcome::stop(ErrorCode::Internal);
    }
  }
  runtime_->own(made->hold_id);
  store::HoldUpload fresh;
  fresh.hold_id = made->hold_id;
  fresh.header_len = header_len;
  UploadMsg::Created m{fresh, job.index, {}};
  if (!co_await record(std::move(m))) co_return Outcome::wait();
  job.hold = std::move(fresh);
  co_return std::nullopt;
}

// Makes one attempt at one file and can be repeated from any point. `job.hold` carries the state
// from attempt to attempt, while the progress is asked of the server each time.
awaitable<Outcome> Ctx::upload_file(UploadJob& job, hold::Window& window) {
  auto& service = *runtime_->service();
  const auto receiver = transfer_->peer;
  const auto& id = transfer_->id;

  // 1. The receiver's certificate, whose hold key the header is sealed to.
  const auto cert = service.peer_cert(receiver);
  if (!cert) co_return later("the receiver has no pinned certificate");

  Progress progress;
  if (job.hold) {
    // 2. What the server holds of the stored hold.
    auto st = co_await service.status(job.hold->hold_id);
    if (!st) {
      if (st.error().kind == HoldError::Kind::Unreachable) co_return later(st.error().text());
      if (st.error().kind == HoldError::Kind::Expired) {
        tell(UploadMsg::Ended{hold::HoldOutcome{hold::HoldOutcome::Expired{}}, job.hold->hold_id});
        co_return Outcome::done();
      }
      // Any other error means the server can't go on with this hold, so it is given up for a new
      // one.
      co_return co_await abandon(job);
    }
    switch (st->state) {
      case api::HoldState::Uploading:
        post(UploadMsg{UploadMsg::ServerState{job.hold->hold_id, job.index, st->header_uploaded, st->uploaded}});
        // The server's view replaces what was noted locally, so segments whose report was lost are
        // not sent twice.
        progress = Progress{st->header_uploaded, st->uploaded};
        break;
      // Reached when an earlier `complete` took effect but its answer or its record was lost.
      // Nothing is uploaded; only the completion is recorded.
      case api::HoldState::Ready: {
        const auto at = st->expires_at.value_or(0);
        UploadMsg::Completed m{job.hold->hold_id, job.index, at, {}};
        if (!co_await record(std::move(m))) co_return Outcome::wait();
        job.hold->expires_at = at;
        co_return Outcome::done();
      }
      case api::HoldState::Delivered: {
        std::optional<std::vector<std::uint8_t>> receipt;
        if (st->receipt) receipt = st->receipt->data;
        tell(UploadMsg::Ended{hold::HoldOutcome{hold::HoldOutcome::Delivered{std::move(receipt)}}, job.hold->hold_id});
        co_return Outcome::done();
      }
      case api::HoldState::Expired:
        tell(UploadMsg::Ended{hold::HoldOutcome{hold::HoldOutcome::Expired{}}, job.hold->hold_id});
        co_return Outcome::done();
      default: co_return co_await abandon(job);
    }
  } else {
    // 3. A new hold, sized by the header it will carry.
    auto mf = co_await manifest(job.index);
    if (!mf) co_return later("the manifest could not be read");
    std::uint64_t header_len = 0;
    {
      auto padded = hold::padded_header(header(job, std::move(*mf)));
      if (!padded) co_return Outcome::file_failed(ErrorCode::TooLarge);
      // The length has to be worked out before sealing: sealing needs the hold id, the id comes
      // from creating the hold, and creating it needs the length. The sealed header is longer than
      // the padded one by the seal tag.
      auto len = hold::envelope_len(padded->size() + hold::kSealTagSize);
      // The request carries the length in 32 bits. Without this check a length of 4,294,967,296
      // would become 0 in the cast below.
      if (!len || *len >= (1ull << 32)) co_return Outcome::file_failed(ErrorCode::TooLarge);
      header_len = *len;
    }  // the padded plaintext is wiped here
    api::CreateHoldRequest request{receiver, job.layout.file_size(), job.layout.leaf_log2(),
                                   static_cast<std::uint32_t>(header_len)};
    // Calling `create_hold` only makes the coroutine; its body starts when it is awaited, which
    // happens inside the turn, under the lock.
    auto create = runtime_->in_creation_turn(create_hold(job, request));
    if (auto stopped = co_await std::move(create)) co_return *stopped;
  }

  // 4. The stored sealing, when it can still be used.
  auto& h = *job.hold;
  // `h` refers into `job.hold`, which `abandon` resets. Every call of `abandon` below therefore
  // returns at once and `h` is not touched again.
  auto mat = co_await material(job, *cert);
  if (!mat) {
    // Sealing again brings its own content key, which does not fit a header or segments already
    // stored under the earlier one. So only an untouched hold is sealed here. One with a wrapped
    // key whose sealed bytes are missing is abandoned, even if the server has nothing yet.
    if (!h.wrapped_key.data.empty() || progress.header || !progress.uploaded.empty()) co_return co_await abandon(job);
    // 5. Seal under this hold.
    auto mf = co_await manifest(job.index);
    if (!mf) co_return later("the manifest could not be read");
    auto seal = [hdr = header(job, std::move(*mf)), hold_id = h.hold_id, own = inner_->config.device.identity.cert().device_key,
                 receiver, key = cert->hold_key] { return hold::seal_header(hdr, hold_id, own, receiver, key); };
    auto sealed_job = co_await inner_->blocking(std::move(seal));
    if (!sealed_job) co_return later(sealed_job.error().text());
    auto& sealed = *sealed_job;
    if (!sealed) {
      // Missing randomness is a local matter that can pass, so it waits. Other sealing errors are
      // put down to the receiver's certificate and end the run.
      if (sealed.error() == hold::HoldCryptoError::NoRandomness) co_return later(std::string(hold::to_text(sealed.error())));
      log::warn("cannot seal for the receiver: error={}", hold::to_text(sealed.error()));
      co_return Outcome::stop(ErrorCode::BadCertificate);
    }
    auto wrapped = hold::wrap_content_key(inner_->config.device.identity.transport(), id, job.index, h.hold_id, sealed->key);
    if (!wrapped) co_return later(std::string(hold::to_text(wrapped.error())));
    // The sealed bytes are saved before the wrapped key and digest are recorded. If the run is cut
    // off in between, the record still has no wrapped key and the next attempt seals afresh. In
    // the other order the record could name bytes that were never saved.
    auto save = [id, file = job.index, bytes = sealed->sealed](store::TransferStore& s) {
      return s.save_hold_sealed(id, file, bytes);
    };
    if (auto saved = co_await inner_->store_op(std::move(save)); !saved) co_return later(saved.error().text());
    const auto digest = hold::digest(sealed->sealed);
    std::vector<std::uint8_t> enc(sealed->enc.begin(), sealed->enc.end());
    UploadMsg::Sealed m{h.hold_id, job.index, enc, *wrapped, digest, cert->hold_key, {}};
    if (!co_await record(std::move(m))) co_return Outcome::wait();
    // Copies the recorded values into the job, so that a later attempt in this run finds them in
    // `material` and does not seal again.
    h.enc = ByteBuf{std::move(enc)};
    h.wrapped_key = ByteBuf{std::move(*wrapped)};
    h.sealed_digest = digest;
    h.hold_key = cert->hold_key;
    mat.emplace(Material{std::move(sealed->sealed), sealed->enc, sealed->key});
  }

  // 6. The header object.
  if (!progress.header) {
    auto envelope = hold::sign_envelope(inner_->config.device.identity.transport(), h.hold_id, receiver, mat->enc, mat->sealed);
    if (!envelope) co_return later(std::string(hold::to_text(envelope.error())));
    // The hold was created for exactly `header_len` bytes. An envelope of another size can't go
    // into it, so a new hold is made with a newly computed length.
    if (envelope->size() != h.header_len) co_return co_await abandon(job);
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*envelope));
    auto put = co_await service.put_header(h.hold_id, std::move(bytes));
    if (!put) {
      const auto& e = put.error();
      if (e.kind == HoldError::Kind::Expired) {
        tell(UploadMsg::Ended{hold::HoldOutcome{hold::HoldOutcome::Expired{}}, h.hold_id});
        co_return Outcome::done();
      }
      if (e.kind == HoldError::Kind::Unreachable) co_return later(e.text());
      co_return refusal_of(e);
    }
    post(UploadMsg{UploadMsg::HeaderStored{h.hold_id, job.index}});
  }

  // 7. The segments the server lacks.
  auto cipher = std::make_shared<const hold::LeafCipher>(mat->key);
  // The cipher has been made from the key, so the sealed bytes and this copy of the content key
  // can go before the long segment upload.
  mat.reset();
  std::vector<std::uint64_t> missing;
  // The ranges exclude their end. With 5 segments of which 0, 1 and 3 are stored, [2, 3) and [4,
  // 5) give 2 and 4. When none is missing, the pipeline returns at once and only `complete` is
  // left.
  for (const auto& [from, to] : progress.uploaded.missing(job.layout.segment_count())) {
    for (auto s = from; s < to; ++s) missing.push_back(s);
  }
  std::optional<Outcome> slot;
  const auto hold_id = h.hold_id;
  const auto file = job.index;
  SegmentCalls calls;
  // Build jobs are not aborted when the pipeline is left, so this callable captures by value or
  // shared pointer all that a build uses. The two report callbacks below may hold `this` and a
  // reference to `slot`, since they are called only while `upload_segments` is awaited here.
  calls.build = [inner = inner_, transfer = transfer_, file, layout = job.layout,
                 cipher](std::uint64_t s) -> awaitable<TransferResult<std::vector<std::uint8_t>>> {
    auto make = [transfer, file, layout, cipher, s] { return build_segment(*transfer, file, layout, s, *cipher); };
    auto r = co_await inner->blocking(std::move(make));
    if (!r) co_return std::unexpected(TransferError::storage(std::move(r.error())));
    co_return std::move(*r);
  };
  calls.store = [runtime = runtime_, hold_id](std::uint64_t s, SharedBytes bytes) -> awaitable<HoldResult<void>> {
    auto keep = runtime;
    co_return co_await keep->service()->put_segment(hold_id, s, std::move(bytes));
  };
  calls.on_stored = [this, hold_id, file](std::uint64_t s, std::uint64_t) {
    post(UploadMsg{UploadMsg::SegmentStored{hold_id, s, file}});
  };
  // The first failure decides the outcome and later ones leave it alone. An expired hold is still
  // reported then, because the transfer has to learn of it whatever came first.
  calls.on_failed = [this, &slot, hold_id, file](const SegmentError& failure) {
    if (const auto* he = std::get_if<HoldError>(&failure.value)) {
      if (he->kind == HoldError::Kind::Expired) {
        tell(UploadMsg::Ended{hold::HoldOutcome{hold::HoldOutcome::Expired{}}, hold_id});
        if (!slot) slot = Outcome::done();
        return;
      }
      if (slot) return;
      slot = he->kind == HoldError::Kind::Unreachable ? later(he->text()) : refusal_of(*he);
      return;
    }
    if (slot) return;
    const auto& te = std::get<TransferError>(failure.value);
    // A changed source fails the file, since the transfer describes the old content. Other local
    // errors, a lost job among them, wait for another attempt.
    if (te.kind == TransferError::Kind::SourceChanged || te.code() == ErrorCode::SourceChanged) {
      slot = Outcome::file_failed(ErrorCode::SourceChanged);
    } else {
      slot = later(te.text());
    }
    (void)file;
  };
  calls.spawn = [inner = inner_](awaitable<void> task) { return inner->spawn_abortable(std::move(task)); };
  co_await upload_segments(std::move(missing), window, runtime_->limits().extra_upload_jobs, std::move(calls));
  // A set outcome means that a segment may be missing, so `complete` must not be called.
  if (slot) co_return *slot;

  // 8. Complete.
  auto done = co_await service.complete(hold_id);
  if (!done) {
    const auto& e = done.error();
    switch (e.kind) {
      case HoldError::Kind::NotContact: co_return Outcome::stop(ErrorCode::NotContact);
      case HoldError::Kind::Expired:
        tell(UploadMsg::Ended{hold::HoldOutcome{hold::HoldOutcome::Expired{}}, hold_id});
        co_return Outcome::done();
      case HoldError::Kind::Unreachable: co_return later(e.text());
      default: co_return refusal_of(e);
    }
  }
  const auto at = done->expires_at.value_or(0);
  UploadMsg::Completed m{hold_id, file, at, {}};
  // If the record fails, the hold is already complete on the server. The next attempt then finds
  // it Ready by its status and records it there.
  if (!co_await record(std::move(m))) co_return Outcome::wait();
  h.expires_at = at;
  co_return Outcome::done();
}

// How many refusals in a row, each as the one before, fail the file: the first and one
// round of immediate retries.
constexpr int kLastingRefusals = 6;
// With a steady refusal from the start, attempts 1 to 5 each use up one immediate retry and
// attempt 6 reaches `kLastingRefusals`, so the file fails without a pause. Raising only the other
// constant would put pauses between the refusals.
constexpr int kImmediateRetries = 5;

}  // namespace

// Takes the plan by value because `ctx` refers to it across all waits. Without a hold runtime it
// ends without posting a message.
awaitable<void> run(UploadPlan plan, std::shared_ptr<Inner> inner, std::shared_ptr<OutgoingTransfer> transfer,
                    std::uint64_t generation) {
  auto runtime = inner->hold;
  if (!runtime) co_return;
  const auto& limits = runtime->limits();
  // One window serves all files, so the width found during one file carries over to the next.
  auto window = hold::Window::make(limits.upload_window_start, 1, limits.upload_window_max);
  Ctx ctx(inner, runtime, transfer, plan, generation);

  for (auto& job : plan.jobs) {
    Backoff wait(inner->config.limits.retry_min, inner->config.limits.retry_max);
    int immediate = 0;
    std::optional<HoldError> last_refusal;
    int refusals = 0;
    for (;;) {
      // Checked before each attempt, so a cancelled transfer ends here after the current attempt
      // or pause, without a Finished message.
      if (transfer->is_cancelled()) co_return;
      auto outcome = co_await ctx.upload_file(job, window);
      if (outcome.kind == Outcome::Kind::Retry && outcome.refusal) {
        // Whole errors are compared, so a refusal with a different kind or detail starts the count
        // at 1 again.
        refusals = last_refusal == outcome.refusal ? refusals + 1 : 1;
        last_refusal = outcome.refusal;
        if (refusals >= kLastingRefusals) {
          log::warn("the server keeps refusing the hold upload: error={}", last_refusal->text());
          outcome = Outcome::file_failed(refused_as_too_large(*last_refusal) ? ErrorCode::TooLarge
                                                                              : ErrorCode::Internal);
        }
      } else {
        // Every outcome without a refusal breaks the row, also a Conflict or a pause for an
        // unreachable server.
        refusals = 0;
        last_refusal.reset();
      }
      if (outcome.kind == Outcome::Kind::Done) break;
      if (outcome.kind == Outcome::Kind::Retry && immediate < kImmediateRetries) {
        ++immediate;
        continue;
      }
      if (outcome.kind == Outcome::Kind::Retry || outcome.kind == Outcome::Kind::Wait) {
        // Each pause grants a new round of immediate retries. Six Conflicts in a row give five
        // retries at once and then a pause. The delay grows over all pauses of this file and
        // starts afresh with the next file.
        immediate = 0;
        ctx.post(UploadMsg{UploadMsg::Waiting{}});
        co_await inner->config.test.hold_retry_sleep(wait.current());
        wait.grow();
        ctx.post(UploadMsg{UploadMsg::Retrying{}});
        continue;
      }
      if (outcome.kind == Outcome::Kind::FileFailed) {
        ctx.post(UploadMsg{UploadMsg::Failed{job.index, outcome.code}});
        break;
      }
      // No file index: the failure concerns the whole upload. The remaining files are not tried
      // and no Finished follows.
      ctx.post(UploadMsg{UploadMsg::Failed{std::nullopt, outcome.code}});
      co_return;
    }
  }
  // Posted when each job has ended as done or failed, so it does not mean that every file was
  // stored.
  ctx.post(UploadMsg{UploadMsg::Finished{}});
}

}  // namespace kivo::engine::hold_send
