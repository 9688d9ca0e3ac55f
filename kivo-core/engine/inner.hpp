#pragma once
// The engine's shared state, inside the engine only: its configuration and endpoint, the
// event channel to the application, the shutdown watch and the count of running tasks,
// every live transfer, the session registry and the tombstones of cancelled transfers.
// Engine tasks hold it by shared_ptr; the Engine handle owns it.
//
// The transfer maps and the tombstones each have their own plain mutex (async::Locked),
// held briefly and never across a suspension point, and only ever one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kivo-core/engine/config.hpp"
#include "kivo-core/engine/events.hpp"
#include "kivo-core/engine/executors.hpp"
#include "kivo-core/engine/receive/incoming.hpp"
#include "kivo-core/engine/send/outgoing.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/engine/session/session_registry.hpp"
#include "kivo-core/net/node.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::engine {

class Engine;
class Inner;
// The shared state of an Engine handle, and a handle owning a shared state built by hand
// (engine.hpp declares them too).
std::shared_ptr<Inner> inner_of(const Engine& engine);
Engine engine_over(std::shared_ptr<Inner> inner);

// What remains of a cancelled transfer whose task has ended, until the peer acknowledges
// the cancel or the engine gives up on the peer. In memory only.
struct Tombstone {
  store::CancelRecord cancel;
  DeviceKey peer;
  bool operator==(const Tombstone&) const = default;
};

class Inner : public std::enable_shared_from_this<Inner> {
 public:
  // What the engine start has built before the shared state exists.
  struct Parts {
    Executors executors;
    EngineConfig config;
    net::Node node;
    std::uint64_t instance = 1;  // never 0
    std::shared_ptr<hold::Runtime> hold;
  };

  // The shared state (shutdown false, nothing running, every map empty) and the first
  // subscriber of its events (queueing config.limits.event_queue), which belongs to the
  // application.
  static std::pair<std::shared_ptr<Inner>, EventSubscriber> create(Parts parts);

  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  const EngineConfig config;
  const net::Node node;
  const std::uint64_t instance;  // this run's, carried in every hello
  const Executors executors;
  const std::shared_ptr<hold::Runtime> hold;  // present with a hold service
  const std::shared_ptr<async::Active> active;
  // Turns true once, at shutdown or when the Engine handle is released.
  async::Watch<bool> shutdown{false};
  // Engine::retry_now wakes every redial that waits.
  async::Notify retry;
  // Held by the accept step of every incoming transfer, so accepts run one at a time.
  async::Mutex accept_lock;
  // The sessions with peers and what the session machinery keeps per peer.
  SessionRegistry sessions;

  bool stopping() const { return shutdown.get(); }

  // Runs the task counted in `active`; it ends at its current wait when shutdown turns
  // true, and one spawned after that never runs.
  void spawn(boost::asio::awaitable<void> task);
  // The same, with a handle that cancels the task.
  async::AbortHandle spawn_abortable(boost::asio::awaitable<void> task);

  // Runs fn on the blocking pool as a counted job; fn's result, or an I/O error of kind
  // Other when the job could not complete.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<IoResult<R>> blocking(F fn) {
    auto job = [guard = active->guard(), fn = std::move(fn)]() mutable -> R { return fn(); };
    co_return co_await async::blocking(executors.blocking, std::move(job));
  }

  // Starts fn on the blocking pool as a counted job, awaited later through the Pending;
  // fn must own what it uses (see async::start_blocking).
  template <class F, class R = std::invoke_result_t<F&>>
  async::Pending<R> start_blocking(F fn) {
    auto job = [guard = active->guard(), fn = std::move(fn)]() mutable -> R { return fn(); };
    return async::start_blocking(executors.blocking, std::move(job));
  }

  // Runs fn(store) through blocking(); fn gives a StoreResult, and a job that could not
  // complete gives a StoreError with the I/O error's text.
  template <class F, class R = std::invoke_result_t<F&, store::TransferStore&>>
  boost::asio::awaitable<R> store_op(F fn) {
    auto job = [store = config.seams.store, fn = std::move(fn)]() mutable -> R { return fn(*store); };
    auto r = co_await blocking(std::move(job));
    if (!r) co_return std::unexpected(store::StoreError::other(r.error().text()));
    co_return std::move(*r);
  }

  // Hands the event to every subscriber; dropped when there is none.
  void emit(TransferEvent e);
  void emit_state(const TransferId& id, const TransferState& state, std::optional<std::string> reason = std::nullopt);
  // A new subscriber of every event from now on.
  EventSubscriber subscribe(std::size_t capacity);
  // Ends every subscriber (at the end of shutdown); later events are dropped.
  void close_events();

  // The channel of one event sender (Engine::event_sender) and whether its task holds an
  // event taken from it but not yet handed on.
  struct EventForward {
    explicit EventForward(async::Receiver<TransferEvent> r) : rx(std::move(r)) {}
    async::Receiver<TransferEvent> rx;
    std::atomic<bool> in_hand{false};
  };
  void add_forward(const std::shared_ptr<EventForward>& f);
  // Nothing waits in an event sender's channel or in its task's hands.
  bool forwards_idle();

  // The steps of a command's hand-over to a transfer task, for tests that force an order
  // between a dispatcher and a task that ends. Only tests set the hook; it runs on the
  // thread that takes the step.
  enum class HandOver {
    Found,    // a dispatcher found the task and is about to post to it
    Leaving,  // the task is about to leave its map
    Closed,   // the task has left its map and taken its last command
  };
  std::function<void(HandOver, const TransferId&)> hand_over_hook;
  void hand_over(HandOver step, const TransferId& id) const {
    if (hand_over_hook) hand_over_hook(step, id);
  }

  // Live transfers.
  std::shared_ptr<OutgoingTransfer> outgoing(const TransferId& id) const;
  std::shared_ptr<IncomingTransfer> incoming(const TransferId& id) const;
  // Every live transfer, in id order.
  std::vector<std::shared_ptr<OutgoingTransfer>> all_outgoing() const;
  std::vector<std::shared_ptr<IncomingTransfer>> all_incoming() const;
  // Every live transfer with the peer (the receiver of a send, the sender of a receive),
  // in id order.
  std::vector<std::shared_ptr<OutgoingTransfer>> outgoing_with(const DeviceKey& peer) const;
  std::vector<std::shared_ptr<IncomingTransfer>> incoming_with(const DeviceKey& peer) const;
  // Posts the command to the live send (receive) of the id, when `from` is none or its
  // peer. A task that left its map stops taking commands at once; when the one found has
  // stopped in between, the command goes to the transfer that took its place, if any.
  // Whether a task took it.
  bool post_outgoing(const TransferId& id, OutMsg m, const DeviceKey* from = nullptr) const;
  bool post_incoming(const TransferId& id, InMsg m, const DeviceKey* from = nullptr) const;
  // Enters the transfer, replacing one of the same id.
  void add_outgoing(std::shared_ptr<OutgoingTransfer> t);
  void add_incoming(std::shared_ptr<IncomingTransfer> t);
  // Enters the receive unless one of its id is live; the one found then.
  std::shared_ptr<IncomingTransfer> add_incoming_if_new(const std::shared_ptr<IncomingTransfer>& t);
  void remove_outgoing(const TransferId& id);
  void remove_incoming(const TransferId& id);

  // Tombstones.
  void add_tombstone(const TransferId& id, const DeviceKey& peer, store::CancelRecord cancel);
  std::optional<Tombstone> tombstone(const TransferId& id) const;
  // The cancels still owed to the peer, by transfer id.
  std::vector<std::pair<TransferId, store::CancelRecord>> tombstones_of(const DeviceKey& peer) const;
  bool has_tombstone_for(const DeviceKey& peer) const;
  // A cancel_ack from `from`: removes the tombstone when it names that peer, and forgets
  // the stored transfer in a task; otherwise nothing changes.
  void on_cancel_ack(const TransferId& id, const DeviceKey& from);
  // Gives up the peer's cancels: removes its tombstones and forgets their transfers.
  void drop_tombstones_for(const DeviceKey& peer);
  // Removes the stored transfer; a failure is ignored (the record comes back as a
  // tombstone at the next start).
  boost::asio::awaitable<void> forget(TransferId id);

 private:
  explicit Inner(Parts parts);

  async::Broadcast<TransferEvent> events_;
  std::mutex forwards_mutex_;
  std::vector<std::weak_ptr<EventForward>> forwards_;
  async::Locked<std::map<TransferId, std::shared_ptr<OutgoingTransfer>>> outgoing_by_id_;
  async::Locked<std::map<TransferId, std::shared_ptr<IncomingTransfer>>> incoming_by_id_;
  async::Locked<std::map<TransferId, Tombstone>> tombstones_;
};

}  // namespace kivo::engine
