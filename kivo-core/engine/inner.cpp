/*
 * Keeps the live transfers and the tombstones in maps behind locks, and passes commands, events
 * and tasks between the parts of the engine. Map access runs a short function under the lock and
 * hands back shared pointers or copies, so posting, spawning and releasing a transfer happen after
 * the lock is free. Commands reach a transfer by lookup and post, with a new lookup when the one
 * found refuses. A tombstone leaves memory first, on a matching acknowledgement or when its peer
 * is given up, and a spawned task then removes the stored record.
 */
#include "kivo-core/engine/inner.hpp"

namespace kivo::engine {

namespace {

using boost::asio::awaitable;

// The engine is taken by value, so the coroutine frame keeps it alive until forget() has finished;
// the member coroutine by itself holds only a bare this.
awaitable<void> forget_task(std::shared_ptr<Inner> engine, TransferId id) { co_await engine->forget(id); }

template <class T>
std::vector<std::shared_ptr<T>> with_peer(const std::map<TransferId, std::shared_ptr<T>>& map, const DeviceKey& peer) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& [id, t] : map) {
    if (t->peer == peer) out.push_back(t);
  }
  return out;
}

template <class T>
std::vector<std::shared_ptr<T>> all_of(const std::map<TransferId, std::shared_ptr<T>>& map) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(map.size());
  for (const auto& [id, t] : map) out.push_back(t);
  return out;
}

// Enters t; the entry it replaced, if any.
template <class T>
std::shared_ptr<T> put(std::map<TransferId, std::shared_ptr<T>>& map, std::shared_ptr<T> t) {
  auto id = t->id;
  // For a new id, map[id] first makes a null entry, so the swap leaves t null; for a known id t
  // comes out holding the transfer that was there.
  std::swap(map[id], t);
  return t;
}

template <class T>
std::shared_ptr<T> take(std::map<TransferId, std::shared_ptr<T>>& map, const TransferId& id) {
  auto it = map.find(id);
  if (it == map.end()) return nullptr;
  // Moved out before the erase, so the erase destroys an empty pointer and the caller decides when
  // the transfer is released.
  auto t = std::move(it->second);
  map.erase(it);
  return t;
}

template <class T>
std::shared_ptr<T> find(const std::map<TransferId, std::shared_ptr<T>>& map, const TransferId& id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

// The constructor is private, out of reach of std::make_shared, hence the plain new. The first
// subscriber is made before the state is handed out, so it misses no event.
std::pair<std::shared_ptr<Inner>, EventSubscriber> Inner::create(Parts parts) {
  std::shared_ptr<Inner> inner(new Inner(std::move(parts)));
  auto first = inner->subscribe(inner->config.limits.event_queue);
  return {std::move(inner), std::move(first)};
}

Inner::Inner(Parts parts)
    : config(std::move(parts.config)),
      node(std::move(parts.node)),
      instance(parts.instance),
      executors(std::move(parts.executors)),
      hold(std::move(parts.hold)),
      active(async::Active::create()) {}

void Inner::spawn(awaitable<void> task) {
  async::spawn_counted(executors.work, shutdown.subscribe(), active, std::move(task));
}

async::AbortHandle Inner::spawn_abortable(awaitable<void> task) {
  return async::spawn_abortable(executors.work, shutdown.subscribe(), active, std::move(task));
}

void Inner::emit(TransferEvent e) { events_.publish(e); }

EventSubscriber Inner::subscribe(std::size_t capacity) { return events_.subscribe(capacity); }

void Inner::close_events() { events_.close(); }

void Inner::add_forward(const std::shared_ptr<EventForward>& f) {
  std::lock_guard lk(forwards_mutex_);
  // Forwards are held weakly and nothing tells the list when one ends; each add clears out the
  // expired ones, which keeps the list from growing without end.
  std::erase_if(forwards_, [](const std::weak_ptr<EventForward>& w) { return w.expired(); });
  forwards_.push_back(f);
}

bool Inner::forwards_idle() {
  std::lock_guard lk(forwards_mutex_);
  for (const auto& w : forwards_) {
    // The locked pointer keeps the forward alive while its fields are read. One that has expired
    // counts as idle.
    auto f = w.lock();
    if (f && (f->in_hand.load() || f->rx.size() > 0)) return false;
  }
  return true;
}

void Inner::emit_state(const TransferId& id, const TransferState& state, std::optional<std::string> reason) {
  emit(TransferEvent{TransferEvent::State{id, state, std::move(reason)}});
}

// The pointer is copied out under the lock, so the transfer stays valid for the caller but may
// leave the map at any moment after.
std::shared_ptr<OutgoingTransfer> Inner::outgoing(const TransferId& id) const {
  return outgoing_by_id_.with([&](const auto& m) { return find(m, id); });
}

std::shared_ptr<IncomingTransfer> Inner::incoming(const TransferId& id) const {
  return incoming_by_id_.with([&](const auto& m) { return find(m, id); });
}

std::vector<std::shared_ptr<OutgoingTransfer>> Inner::all_outgoing() const {
  return outgoing_by_id_.with([](const auto& m) { return all_of(m); });
}

std::vector<std::shared_ptr<IncomingTransfer>> Inner::all_incoming() const {
  return incoming_by_id_.with([](const auto& m) { return all_of(m); });
}

std::vector<std::shared_ptr<OutgoingTransfer>> Inner::outgoing_with(const DeviceKey& peer) const {
  return outgoing_by_id_.with([&](const auto& m) { return with_peer(m, peer); });
}

std::vector<std::shared_ptr<IncomingTransfer>> Inner::incoming_with(const DeviceKey& peer) const {
  return incoming_by_id_.with([&](const auto& m) { return with_peer(m, peer); });
}

namespace {

template <class T, class Find>
bool post_to(const Inner& inner, const TransferId& id, typename T::Command& m, const DeviceKey* from, Find find) {
  // Holding the refused transfer by shared_ptr also keeps its address in use, so a newcomer can't
  // be mistaken for it in the comparison below.
  std::shared_ptr<T> last;
  // Ends when the id is gone or the lookup gives the transfer that has just refused. If A refuses
  // and B has taken its place, the second round offers m to B; if A is still in the map, the
  // result is false rather than an endless loop.
  for (auto t = find(); t && t != last; t = find()) {
    // Checked again on each round, because a transfer that took over the id may belong to another
    // peer.
    if (from && t->peer != *from) return false;
    inner.hand_over(Inner::HandOver::Found, id);
    if (t->post(m)) return true;
    last = std::move(t);
  }
  return false;
}

}  // namespace

bool Inner::post_outgoing(const TransferId& id, OutMsg m, const DeviceKey* from) const {
  return post_to<OutgoingTransfer>(*this, id, m, from, [&] { return outgoing(id); });
}

bool Inner::post_incoming(const TransferId& id, InMsg m, const DeviceKey* from) const {
  return post_to<IncomingTransfer>(*this, id, m, from, [&] { return incoming(id); });
}

// A replaced or removed transfer is released after the map's lock.

void Inner::add_outgoing(std::shared_ptr<OutgoingTransfer> t) {
  auto replaced = outgoing_by_id_.with([&](auto& m) { return put(m, std::move(t)); });
}

void Inner::add_incoming(std::shared_ptr<IncomingTransfer> t) {
  auto replaced = incoming_by_id_.with([&](auto& m) { return put(m, std::move(t)); });
}

std::shared_ptr<IncomingTransfer> Inner::add_incoming_if_new(const std::shared_ptr<IncomingTransfer>& t) {
  return incoming_by_id_.with([&](auto& m) -> std::shared_ptr<IncomingTransfer> {
    // Lookup and insert happen under one lock, so of two receives entered at once with the same id
    // just one gets null back. The other gets the live transfer, and its own stays out of the map.
    auto [it, inserted] = m.try_emplace(t->id, t);
    return inserted ? nullptr : it->second;
  });
}

// An unknown id changes nothing, so removing twice is harmless. Removal goes by id alone,
// whichever transfer holds the entry by then.
void Inner::remove_outgoing(const TransferId& id) {
  auto gone = outgoing_by_id_.with([&](auto& m) { return take(m, id); });
}

void Inner::remove_incoming(const TransferId& id) {
  auto gone = incoming_by_id_.with([&](auto& m) { return take(m, id); });
}

void Inner::add_tombstone(const TransferId& id, const DeviceKey& peer, store::CancelRecord cancel) {
  tombstones_.with([&](auto& m) { m[id] = Tombstone{std::move(cancel), peer}; });
}

// Gives a copy, so the caller can use it after the lock is released, even if the tombstone is
// dropped meanwhile.
std::optional<Tombstone> Inner::tombstone(const TransferId& id) const {
  return tombstones_.with([&](const auto& m) -> std::optional<Tombstone> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<std::pair<TransferId, store::CancelRecord>> Inner::tombstones_of(const DeviceKey& peer) const {
  return tombstones_.with([&](const auto& m) {
    std::vector<std::pair<TransferId, store::CancelRecord>> out;
    for (const auto& [id, t] : m) {
      if (t.peer == peer) out.emplace_back(id, t.cancel);
    }
    return out;
  });
}

bool Inner::has_tombstone_for(const DeviceKey& peer) const {
  return tombstones_.with([&](const auto& m) {
    for (const auto& [id, t] : m) {
      if (t.peer == peer) return true;
    }
    return false;
  });
}

void Inner::on_cancel_ack(const TransferId& id, const DeviceKey& from) {
  const bool removed = tombstones_.with([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end() || it->second.peer != from) return false;
    m.erase(it);
    return true;
  });
  // Only the call that erased the entry gets here, so a repeated acknowledgement starts no second
  // task. The spawn waits until the lock is free.
  if (removed) spawn(forget_task(shared_from_this(), id));
}

void Inner::drop_tombstones_for(const DeviceKey& peer) {
  // The ids are gathered under the lock and the tasks spawned after it, one for each tombstone
  // removed.
  std::vector<TransferId> ids;
  tombstones_.with([&](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.peer == peer) {
        ids.push_back(it->first);
        // The erase invalidates the current iterator, so the loop goes on from the one it returns.
        it = m.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (const auto& id : ids) spawn(forget_task(shared_from_this(), id));
}

awaitable<void> Inner::forget(TransferId id) {
  // The id is captured by value because the job runs on the blocking pool, apart from this
  // coroutine.
  auto remove = [id](store::TransferStore& s) { return s.remove(id); };
  (void)co_await store_op(std::move(remove));
}

}  // namespace kivo::engine
