#pragma once
// The state of one guest link and of its batches: `Shared` (one per link, shared by the
// receiver, the HTTP service, the sweep and the verification tasks), `Batch` with its
// changing part `BatchInner` behind an asynchronous lock, one `FileSlot` per file, the
// link's byte budget, the notices to the application object and the transfer events that
// show an allowed batch as an incoming transfer. The operations below move batches and
// files from state to state; the HTTP routes decide when they run.
//
// Locks: a batch's lock, then the link's `naming_lock`, never the other way round. The
// link-state mutex is held only for short steps that never wait. Operations given a
// `BatchInner&` expect the caller to hold that batch's lock.
//
// `Shared` is the link's `GuestService`: `admit` (admission.cpp) and `handle`, the API
// routes (routes.cpp). Its listener, once bound, sits in a slot of its own; the sweep and
// the end of the link are in lifecycle.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/guest/files.hpp"
#include "kivo-core/guest/keys.hpp"
#include "kivo-core/guest/hooks.hpp"
#include "kivo-core/guest/lockout.hpp"
#include "kivo-core/guest/notices.hpp"
#include "kivo-core/guest/paths.hpp"
#include "kivo-core/guest/replies.hpp"
#include "kivo-core/guest/settings.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/net/guest_http/listener.hpp"
#include "kivo-core/net/guest_http/service.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/util/watch.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/guest/ids.hpp"
#include "kivo-proto/guest/records.hpp"
#include "kivo-proto/peer/values.hpp"

namespace kivo::guest {

using peer::ErrorCode;
using api::GuestBatchState;
using api::GuestFileState;

// Progress events of a batch come at most this often, apart from the final forced one.
inline constexpr std::chrono::milliseconds kProgressEvery{100};
// Batch ids a link takes in its life, and batches waiting for the user at once.
inline constexpr std::size_t kMaxBatchIds = 256;
inline constexpr std::size_t kMaxWaiting = 3;
// Sealed chunks or roots of one file that may fail to open; the file fails at this one.
inline constexpr std::uint8_t kMaxBadTags = 3;

struct FileSlot {
  std::optional<std::filesystem::path> temp;  // the temporary file, while one exists
  std::uint64_t acked = 0;                    // chunks accepted: the next chunk expected
  std::uint64_t bytes = 0;                    // plaintext written and counted in link_bytes
  std::uint64_t chunks = 1;                   // max(1, ceil(size / chunk size))
  files::TempFile file;                       // open while chunks are written
  std::optional<Hash> root;                   // the saved file's hash
  GuestFileState state = GuestFileState::Receiving;
  std::optional<ErrorCode> code;  // why it failed
  std::uint8_t bad_tags = 0;      // sealed chunks or roots that did not open
};

struct BatchInner {
  std::optional<std::uint64_t> last_counter;  // highest request counter accepted
  std::vector<FileSlot> files;                // in manifest order
  Instant created;
  Instant progressed;  // last chunk written or finish accepted (also set on allow)
  Instant heard;       // last authenticated request accepted (also set on allow)
  std::optional<Instant> done_at;
  std::optional<Instant> last_progress;
  names::TakenNames taken;  // lower-cased final names of this batch's saved files
  bool stalled = false;     // a paused state was reported and not cleared
  bool allowed = false;     // the user allowed the batch at some time
  bool done = false;        // the final outcome was reported
  GuestBatchState state = GuestBatchState::Waiting;
};

// One upload batch. Everything but the inner state is fixed when it is created.
class Batch {
 public:
  struct Init {
    GuestBatchId id;
    TransferId transfer_id;
    std::string label;  // already cleaned
    boost::asio::ip::address address;
    std::vector<std::string> names;  // already made safe
    std::vector<std::uint64_t> sizes;
    std::uint64_t counter = 0;  // of the creating request
    std::uint8_t chunk_log2 = 22;
    Instant now;
  };

  // The inner state, held locked.
  class Guard {
   public:
    BatchInner& operator*() const { return *inner_; }
    BatchInner* operator->() const { return inner_; }

   private:
    friend class Batch;
    Guard(async::Mutex::Guard g, BatchInner* inner) : guard_(std::move(g)), inner_(inner) {}
    async::Mutex::Guard guard_;
    BatchInner* inner_;
  };

  explicit Batch(Init init);
  // A batch from an opened manifest: the label cleaned, every name made safe.
  static std::shared_ptr<Batch> from_manifest(const GuestBatchId& id, const TransferId& transfer_id,
                                              const api::GuestManifest& manifest, boost::asio::ip::address address,
                                              std::uint64_t counter, std::uint8_t chunk_log2, Instant now);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Waits while a request, a verification or the sweep holds the batch.
  boost::asio::awaitable<Guard> lock();

  GuestOffer offer() const;
  std::string debug() const { return id.debug(); }

  const GuestBatchId id;
  const TransferId transfer_id;  // names the batch in every transfer event
  const std::string label;
  const boost::asio::ip::address address;
  const std::vector<std::string> names;
  const std::vector<std::uint64_t> sizes;
  const std::uint64_t total;

 private:
  async::Mutex mutex_;
  BatchInner inner_;
};

// The batches of a link, behind the link-state mutex.
struct LinkState {
  std::map<GuestBatchId, std::shared_ptr<Batch>> batches;  // never removed while the link lives
  std::set<GuestBatchId> seen;                              // every batch id admitted
  std::size_t waiting = 0;                                  // batches waiting for the user
};

struct SharedInit {
  GuestConfig config;
  GuestToken link_id;
  GuestKey link_key;
  async::Sender<engine::TransferEvent> events;  // the engine's event channel
  async::Sender<GuestNotice> notices;
  boost::asio::any_io_executor executor;  // the runtime's: verification tasks
  boost::asio::any_io_executor blocking;  // its blocking pool: all file work
  Hooks hooks;
};

// A chunk upload's body while it arrives: hashed for the request tag, then opened in
// place, so that neither waits for the whole body. Made for one request's batch, file,
// chunk index and last flag; its keys are wiped when it is dropped.
class ChunkReader final : public net::guest_http::BodyReader {
 public:
  ChunkReader(const Key& session, const Aad& aad) : opener_(session, aad) {}

  void arrived(std::span<std::uint8_t> so_far) override;
  // BLAKE3 of the whole sealed body.
  Hash body_hash(std::span<std::uint8_t> whole);
  // The chunk opened in place, as `BatchKeys::open_chunk_in_place` answers. Once, after
  // `body_hash`.
  std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> whole);

 private:
  // Hashes what came after the last piece it was handed.
  void catch_up(std::span<std::uint8_t> whole);

  blake3::Hasher hasher_;
  std::size_t hashed_ = 0;
  seal::Opener opener_;
};

class Shared : public net::guest_http::GuestService, public std::enable_shared_from_this<Shared> {
 public:
  // The chunk size is clamped to 2^16..2^24.
  explicit Shared(SharedInit init);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // ---- the link ----

  // The window minus the time since the start; zero once passed.
  std::chrono::steady_clock::duration window_left() const;
  // The link information for GET info.
  api::GuestInfo info() const;
  // Whether the save folder's volume has at least `bytes` free; a failing space
  // function counts as no.
  bool has_space(std::uint64_t bytes) const;
  // Gives bytes back to the link's budget, not below zero.
  void refund(std::uint64_t bytes);
  // One less batch waiting for the user, not below zero.
  void leave_waiting();
  // Puts a new batch into the link's table.
  void add_batch(std::shared_ptr<Batch> batch);
  // The batch of an id, or none.
  std::shared_ptr<Batch> find(const GuestBatchId& id) const;
  // A snapshot of every batch, in id order.
  std::vector<std::shared_ptr<Batch>> batches() const;
  bool is_over() const { return over.load(); }

  // Sends on the engine's event channel; dropped when it is closed.
  void emit(engine::TransferEvent event);
  // Sends on the notice channel; dropped when it is closed.
  void notify(GuestNotice notice);

  // ---- a batch (its lock held) ----

  // The user allowed the waiting batch: it counts as waiting no more, and shows as an
  // incoming transfer (Added, Route direct, Receiving).
  void allow_batch(const Batch& batch, BatchInner& inner);
  // The batch status for GET batches/<id>: files only while allowed.
  api::GuestBatchStatus status(const BatchInner& inner) const;
  // Progress over all files, at most once per 100 ms unless forced.
  void progress(const Batch& batch, BatchInner& inner, bool force);
  // Once every file of an allowed batch is saved or failed: the final progress and
  // Saved, or Failed with the first failed file's code. Reported once.
  void check_done(const Batch& batch, BatchInner& inner);

  // Ends the batch (nothing for one already declined or ended): unsaved files are
  // discarded and failed, an allowed unfinished batch shows Cancelled or Expired, a
  // waiting one is withdrawn with a Gone notice.
  boost::asio::awaitable<void> end_batch(const Batch& batch, BatchInner& inner, EndReason reason);
  // Closes and removes the file's temporary data and gives its bytes back.
  boost::asio::awaitable<void> discard(FileSlot& slot);
  // Discards the file and reports it failed with the code.
  boost::asio::awaitable<void> fail_file(const Batch& batch, BatchInner& inner, std::uint32_t index, ErrorCode code);
  // Writes a chunk's plaintext at its offset in the file's temporary file, creating that
  // file at the first chunk when the volume has room for the whole file (else a
  // StorageFull error). The accounting is the caller's.
  boost::asio::awaitable<IoResult<void>> write_chunk(const Batch& batch, BatchInner& inner, std::uint32_t index,
                                                     std::uint64_t chunk, std::span<const std::uint8_t> plaintext);

  // Verifies a finished file against the root the browser sent and saves it under a free
  // name in the save folder, marked as quarantined; the file must be in state verifying
  // and `file` its open temporary file, taken out of the slot. Takes the batch's lock
  // itself; does nothing when the batch or the file ended meanwhile.
  static boost::asio::awaitable<void> verify(std::shared_ptr<Shared> self, std::shared_ptr<Batch> batch,
                                             std::uint32_t index, files::TempFile file, Hash root);
  // Starts `verify` as a task of its own.
  static void start_verify(const std::shared_ptr<Shared>& self, std::shared_ptr<Batch> batch, std::uint32_t index,
                           files::TempFile file, const Hash& root);

  // ---- admission and authentication ----

  // Every request before it is answered, page files included: addressed to this
  // listener ("host", and "origin" when given), with the content type its route needs,
  // from the interface's own network, not locked out, naming this link, on a link not
  // over. None admits it; a refusal is 410 {"error":"ended"} (an HTML page for a
  // navigation, in words for why), counted against the client's address unless it is
  // locked or the link is over (ten counted within 60 seconds lock the address for 60
  // seconds; a locked address's refusal says when with "retry-after"). What a browser
  // asks for on its own (`is_automatic`) is an uncounted 404.
  std::optional<Reply> admit(const RequestHead& head) override;
  bool is_locked(const boost::asio::ip::address& ip) const;
  const Lockouts& lockouts() const { return lockouts_; }

  struct AuthCheck {
    bool ok = false;
    std::uint64_t counter = 0;  // meaningful only when ok
  };
  // "x-kivo-auth" as "<counter>.<tag>": a decimal u64 (one leading "+" allowed) and the
  // request tag in unpadded base64url, checked against the method, the path, the
  // counter and the whole body under the batch's keys.
  static AuthCheck check_auth(const RequestHead& head, std::span<const std::uint8_t> body, const BatchKeys& keys);
  // The same for a body whose BLAKE3 hash is given.
  static AuthCheck check_auth_hashed(const RequestHead& head, const Hash& body_hash, const BatchKeys& keys);

  struct Authenticated {
    std::shared_ptr<Batch> batch;
    BatchKeys keys;
    std::uint64_t counter = 0;
  };
  // A request about an existing batch: its keys derived, its tag checked (else the
  // unsigned 403 {"error":"auth"}) and the batch found (else 404 not_found, signed).
  // The tag covers BLAKE3 of the body: `body_hash` when given, else hashed here.
  std::variant<Authenticated, Reply> authenticate(const RequestHead& head, std::span<const std::uint8_t> body,
                                                  const GuestBatchId& id,
                                                  const std::optional<Hash>& body_hash = std::nullopt) const;
  // Takes the counter when it is above every one the batch took before: the batch was
  // heard from now, and a stalled allowed batch shows as receiving again. False changes
  // nothing.
  bool enter(const Batch& batch, BatchInner& inner, std::uint64_t counter);

  // ---- the routes ----

  // Answers an admitted request: the page files, the redirect and the link information
  // unsigned; the batch API with the keyed check, every answer after it signed. Whatever
  // it does not know is 410 {"error":"ended"}. Never fails.
  boost::asio::awaitable<Reply> handle(RequestHead head, std::vector<std::uint8_t> body,
                                       std::unique_ptr<net::guest_http::BodyReader> reader) override;
  // A chunk upload's body is hashed and opened while it arrives (`ChunkReader`); every
  // other body is only kept.
  std::unique_ptr<net::guest_http::BodyReader> reader(const RequestHead& head) override;

  // ---- the link's end ----

  // Keeps the bound listener; a second one is closed at once.
  void set_listener(net::guest_http::GuestListener listener);
  // Closes the kept listener: no new connection, every open one dropped; a grace still
  // running ends with it. Repeatable.
  void close_listener();
  // Closes the kept listener once `ended_grace` has passed on the link's clock, in a
  // task of its own that holds the link; at once when the grace is zero. Only the first
  // call starts the grace. `over` is the caller's to set first,
  // so every request meanwhile is answered ended.
  void close_listener_after_grace();
  // The link's closed signal: true once it has ended.
  async::WatchReceiver<bool> closed_signal() const { return closed_.subscribe(); }
  bool is_closed() const { return closed_.get(); }
  // One pass of the sweep: waiting batches past `waiting_limit` and allowed ones without
  // progress for `stall_limit` are ended (Expired); an allowed batch silent for
  // `quiet_after` shows paused (offline). With the window over and no batch active the
  // link closes, unless a batch finished less than `linger` ago.
  boost::asio::awaitable<void> sweep();
  // The sweep every period, from at once, until the link is over or gone.
  static boost::asio::awaitable<void> sweep_loop(std::weak_ptr<Shared> weak, std::chrono::milliseconds period);
  // Ends every batch not yet declined or ended with `Stopped`, sets the closed signal and
  // closes the listener after the grace. `over` is the caller's to set first.
  boost::asio::awaitable<void> shut_down();

  Instant now() const { return hooks_.mono_clock->now(); }
  boost::asio::awaitable<void> sleep_until(Instant t) const { return hooks_.sleep_until(t); }
  // Fills the buffer from the link's random source; false when it fails.
  bool random(std::span<std::uint8_t> out) const { return hooks_.random(out); }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const boost::asio::any_io_executor& blocking_executor() const { return blocking_; }
  std::string debug() const { return "Shared(<redacted>)"; }

  const GuestConfig config;
  const Instant started;
  const GuestToken link_id;
  const GuestKey link_key;
  async::Locked<LinkState> state;
  std::atomic<std::uint64_t> link_bytes{0};  // plaintext accepted and not given back
  async::Mutex naming_lock;                  // held while a final name is chosen and taken
  std::atomic<bool> over{false};             // set once when the link ends

 private:
  // The routes, each with the batch's lock held where it takes one.
  boost::asio::awaitable<Reply> post_batch(const RequestHead& head, std::span<const std::uint8_t> body);
  boost::asio::awaitable<Reply> admit_manifest(const RequestHead& head, const GuestBatchId& id, const BatchKeys& keys,
                                               std::uint64_t counter, std::span<const std::uint8_t> sealed);
  // A chunk's body that a reader saw arrive is hashed and opened by it, any other here.
  boost::asio::awaitable<Reply> batch_route(const RequestHead& head, std::span<std::uint8_t> body,
                                            const GuestRoute& route, ChunkReader* reader);
  boost::asio::awaitable<Reply> put_chunk(const Batch& batch, BatchInner& inner, const BatchKeys& keys,
                                          std::uint64_t counter, const RequestHead& head, std::uint32_t index,
                                          std::uint64_t chunk, std::span<std::uint8_t> sealed, ChunkReader* reader);
  boost::asio::awaitable<Reply> finish_file(const std::shared_ptr<Batch>& batch, BatchInner& inner,
                                            const BatchKeys& keys, std::uint64_t counter, std::uint32_t index,
                                            std::span<const std::uint8_t> sealed);
  // Over, the closed signal set, the listener closed after the grace.
  void close_link();
  // Why the over link's ended page says it ended: stopped, or its window passed.
  EndedWhy ended_why() const;

  async::Sender<engine::TransferEvent> events_;
  async::Sender<GuestNotice> notices_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
  Hooks hooks_;
  std::atomic<bool> quarantine_warned_{false};
  std::atomic<bool> stopped_{false};  // ended by stop or the drop, not by its window
  Lockouts lockouts_;
  std::mutex listener_mutex_;
  std::optional<net::guest_http::GuestListener> listener_;  // set once
  std::atomic<bool> grace_started_{false};
  async::Watch<bool> listener_closed_{false};  // ends the grace's wait early
  async::Watch<bool> closed_{false};
};

}  // namespace kivo::guest
