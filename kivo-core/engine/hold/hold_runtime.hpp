#pragma once
// The hold runtime: the shared state of held transfers inside one engine. It exists only
// when the engine runs with a hold service. It carries the way into the hold manager
// (Msg through Inbox), the holds this device created and still uses, what examine
// decided about each held file, the held sends being collected, the ended transfers,
// the delete queue and the janitor's wake-up, and the locks that keep examines, syncs and
// hold creation apart.
//
// Its locks stay inside: the runtime hands out operations that take them for their
// step. The plain mutexes are held only for map operations, never across a wait, and
// never two at once. The asynchronous locks (hold creation, examine, the delete queue)
// are held across the waits of their step; no other of them is taken while the delete
// queue is held.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-proto/api/events.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/hold/records.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine {
class Inner;
}

namespace kivo::hold {

using engine::HoldLimits;
using engine::HoldService;

// A message to the hold manager.
struct Msg {
  // A hold_ready, hold_delivered or hold_expired event of the server.
  struct Event {
    std::unique_ptr<api::ServerEvent> event;
  };
  // The server link is connected.
  struct Connected {};
  // A contact device's presence changed.
  struct Presence {
    DeviceKey device_key;
    bool online = false;
  };
  std::variant<Event, Connected, Presence> value;
};

// The hold manager's end of the message channel.
class Inbox {
 public:
  explicit Inbox(async::Receiver<Msg> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<Msg>> recv() { return rx_.recv(); }
  std::optional<Msg> try_recv() { return rx_.try_recv(); }
  std::string debug() const { return "Inbox"; }

 private:
  async::Receiver<Msg> rx_;
};

// What examine decided about one held file.
enum class Seen : std::uint8_t { Examining, Pending, Attached, Rejected };

// One held file ready to be pulled by a receive task.
struct HoldAttach {
  peer::FileEntry file;
  std::vector<std::uint8_t> manifest;  // 32 bytes per leaf; empty below two leaves
  HoldId hold_id;
  ContentKey content_key;  // zeroed when dropped
  std::uint32_t file_index = 0;

  std::string debug() const { return "HoldAttach(file " + std::to_string(file_index) + ")"; }
};

// The held files of one send, collected until the send is complete or its sender offers it.
struct PendingSend {
  DeviceKey sender;
  std::uint32_t file_count = 0;
  std::int64_t sent_at = 0;
  std::optional<peer::Note> note;
  std::optional<AlbumId> album;
  std::map<std::uint32_t, HoldAttach> attaches;
  std::uint64_t manifest_bytes = 0;
};

// The final state of a hold as its sender learns it.
struct HoldOutcome {
  struct Delivered {
    std::optional<std::vector<std::uint8_t>> receipt;
    bool operator==(const Delivered&) const = default;
  };
  struct Expired {
    bool operator==(const Expired&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  std::variant<Delivered, Expired, Cancelled> value;
  bool operator==(const HoldOutcome&) const = default;
};

// The most that the manifests of all pending sends may hold together.
inline constexpr std::uint64_t kPendingManifestBudget = 32ull << 20;

class Runtime {
 public:
  // The runtime and the hold manager's inbox.
  static std::pair<std::shared_ptr<Runtime>, Inbox> make(std::shared_ptr<HoldService> service, HoldLimits limits);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::shared_ptr<HoldService>& service() const { return service_; }
  const HoldLimits& limits() const { return limits_; }
  // Posting never fails; a message after the manager has ended is dropped.
  void post(Msg m) const { (void)messages_.send(std::move(m)); }

  // ---- turns ----
  // Runs the step in hold creation's turn: a hold is created and owned in it, and a
  // sync's sender pass lists in it, so the sender pass never takes a fresh upload for an
  // orphan.
  template <class T>
  boost::asio::awaitable<T> in_creation_turn(boost::asio::awaitable<T> step) {
    auto turn = co_await create_lock_.lock();
    co_return co_await std::move(step);
  }
  // Runs the step in examine's turn: one examine at a time.
  template <class T>
  boost::asio::awaitable<T> in_examine_turn(boost::asio::awaitable<T> step) {
    auto turn = co_await examine_lock_.lock();
    co_return co_await std::move(step);
  }

  // ---- the delete queue ----
  // Each change runs under the queue's lock and is saved (`save`, given the whole queue)
  // before the lock is let go.
  using SaveDeletes = std::function<boost::asio::awaitable<void>(std::vector<HoldId>)>;
  // Queues the holds (each once), saves the queue, disowns them and wakes the janitor; the
  // wake is under the lock, so the janitor's read either sees these ids or comes after it.
  boost::asio::awaitable<void> queue_deletes(const std::vector<HoldId>& holds, const SaveDeletes& save);
  // Takes the holds out of the queue and saves it.
  boost::asio::awaitable<void> unqueue_deletes(const std::vector<HoldId>& holds, const SaveDeletes& save);
  // Puts the stored queue in place of the one in memory (at start; nothing is saved).
  boost::asio::awaitable<void> load_deletes(const std::vector<HoldId>& stored);
  // The queue as the janitor reads it: the wake-ups so far are forgotten under the same
  // lock, since this read covers them.
  boost::asio::awaitable<std::vector<HoldId>> janitor_read();

  // ---- the janitor's wake-up (wake one: kept while the janitor does not wait) ----
  void wake_janitor() { janitor_wake_.notify_one(); }
  boost::asio::awaitable<void> janitor_woken() { return janitor_wake_.wait(); }

  // ---- the sync ----
  // True when this call starts a sync, false while one runs.
  bool begin_sync() { return !syncing_.exchange(true); }
  void end_sync() { syncing_.store(false); }
  bool syncing() const { return syncing_.load(); }

  void own(const HoldId& hold);
  void disown(const std::vector<HoldId>& holds);
  bool owns(const HoldId& hold) const;

  std::optional<bool> ended(const TransferId& id) const;
  void set_ended(const TransferId& id, bool all_saved);

  void reject(const std::vector<HoldId>& holds);
  std::optional<Seen> seen(const HoldId& hold) const;
  void set_seen(const HoldId& hold, Seen s);

  // Enters (replaces) the pending send of a transfer; removes one.
  void put_pending(const TransferId& id, PendingSend p);
  bool has_pending(const TransferId& id) const;
  void drop_pending(const TransferId& id);
  // The held files of the transfer's pending send when `from` is its sender, once; their
  // holds then read Attached. Nothing for another device, and the send stays.
  std::vector<HoldAttach> take_pending(const TransferId& id, const DeviceKey& from);
  // Runs f on the pending map under its mutex (examine's section).
  template <class F>
  decltype(auto) with_pending(F&& f) {
    return pending_.with(std::forward<F>(f));
  }

  // Examine's start: Examining recorded, unless the hold has an entry already (false).
  bool begin_examine(const HoldId& hold);
  // Examine's end: its decision (none: no entry) while the entry still reads Examining.
  void end_examine(const HoldId& hold, std::optional<Seen> decision);
  // Forgets the holds that read Attached, so that the next sync hands them over again;
  // other entries stay.
  void release(const std::vector<HoldId>& holds);

  std::string debug() const { return "held route"; }

 private:
  Runtime(std::shared_ptr<HoldService> s, HoldLimits l, async::Sender<Msg> tx);

  const std::shared_ptr<HoldService> service_;
  const HoldLimits limits_;
  mutable async::Sender<Msg> messages_;
  async::Mutex create_lock_;
  async::Mutex examine_lock_;
  async::Mutex deletes_lock_;
  std::vector<HoldId> deletes_;  // only under deletes_lock_
  async::Notify janitor_wake_;
  std::atomic<bool> syncing_{false};
  async::Locked<std::set<HoldId>> owned_;
  async::Locked<std::map<HoldId, Seen>> examined_;
  async::Locked<std::map<TransferId, PendingSend>> pending_;
  async::Locked<std::map<TransferId, bool>> ended_;
};

// The file's layout when an opened held header is sound: 1 to 10,000 files, its index
// below the count, leaves of 2^18 bytes, a valid layout, and a manifest of 32 bytes per
// leaf (empty below two leaves) that merges to the file's root.
std::optional<LeafLayout> validate_header(const HeldHeader& header);

}  // namespace kivo::hold

namespace kivo::engine {

// Tells every outgoing transfer of a hold's final state; each send task keeps only its own.
void broadcast(const Inner& engine, const HoldId& hold, const hold::HoldOutcome& outcome);

// Queues holds for deletion on the server (each once), saves the queue, disowns them and
// wakes the janitor. Nothing without a hold runtime or for an empty list.
boost::asio::awaitable<void> queue_deletes(Inner& engine, std::vector<HoldId> holds);

// Records that an incoming transfer ended (all_saved: every file saved) in memory and in
// the ended log, and drops its pending held send. Nothing without a hold runtime.
boost::asio::awaitable<void> note_ended(Inner& engine, TransferId id, bool all_saved);

// The janitor: deletes queued holds one by one, keeping what the server did not answer
// and retrying with a doubling delay while it is unreachable.
boost::asio::awaitable<void> janitor(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> runtime);

}  // namespace kivo::engine
