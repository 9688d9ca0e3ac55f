/*
 * Keeps the shared state of held transfers: the delete queue, the holds still owned, final
 * results, the examine state of each hold and the pending sends. The delete queue sits behind an
 * awaited lock held across its save, while the other tables are reached through short accesses
 * that never nest. A hold is claimed with begin_examine and settled with end_examine, and its
 * attach data can wait in a pending send until take_pending moves it out and marks it attached.
 * Headers are checked separately, without touching this state.
 */
#include "kivo-core/engine/hold/hold_runtime.hpp"

#include <algorithm>

#include "kivo-core/engine/inner.hpp"
#include "kivo-core/tree/tree.hpp"
#include "kivo-proto/peer/limits.hpp"

namespace kivo::hold {

namespace {
constexpr std::uint8_t kHeldLeafLog2 = 18;
constexpr std::uint32_t kMaxHeldFiles = 10000;

void add_once(std::vector<HoldId>& queue, const HoldId& hold) {
  if (std::find(queue.begin(), queue.end(), hold) == queue.end()) queue.push_back(hold);
}
}  // namespace

std::pair<std::shared_ptr<Runtime>, Inbox> Runtime::make(std::shared_ptr<HoldService> service, HoldLimits limits) {
  auto [tx, rx] = async::channel<Msg>();
  std::shared_ptr<Runtime> rt(new Runtime(std::move(service), limits, std::move(tx)));
  return {std::move(rt), Inbox(std::move(rx))};
}

Runtime::Runtime(std::shared_ptr<HoldService> s, HoldLimits l, async::Sender<Msg> tx)
    : service_(std::move(s)), limits_(l), messages_(std::move(tx)) {}

// The lock stays held during the save, so two changes cannot store their lists in the wrong order.
// Ownership ends only after the save, so a hold on its way to deletion is at no point both unowned
// and unqueued. The wake comes last, when the queue is complete.
boost::asio::awaitable<void> Runtime::queue_deletes(const std::vector<HoldId>& holds, const SaveDeletes& save) {
  auto held = co_await deletes_lock_.lock();
  for (const auto& h : holds) add_once(deletes_, h);
  co_await save(deletes_);
  disown(holds);
  janitor_wake_.notify_one();
}

boost::asio::awaitable<void> Runtime::unqueue_deletes(const std::vector<HoldId>& holds, const SaveDeletes& save) {
  auto held = co_await deletes_lock_.lock();
  std::erase_if(deletes_, [&](const HoldId& h) { return std::find(holds.begin(), holds.end(), h) != holds.end(); });
  co_await save(deletes_);
}

// Replaces the queue in memory, dropping duplicates, and neither saves nor wakes.
boost::asio::awaitable<void> Runtime::load_deletes(const std::vector<HoldId>& stored) {
  auto held = co_await deletes_lock_.lock();
  deletes_.clear();
  for (const auto& h : stored) add_once(deletes_, h);
}

boost::asio::awaitable<std::vector<HoldId>> Runtime::janitor_read() {
  auto held = co_await deletes_lock_.lock();
  // Clearing the wake under the lock, before the copy, loses nothing: an earlier addition is in
  // the copy, and a later one wakes again.
  janitor_wake_.forget();
  co_return deletes_;
}

void Runtime::own(const HoldId& hold) {
  owned_.with([&](auto& set) { set.insert(hold); });
}

void Runtime::disown(const std::vector<HoldId>& holds) {
  owned_.with([&](auto& set) {
    for (const auto& h : holds) set.erase(h);
  });
}

bool Runtime::owns(const HoldId& hold) const {
  return owned_.with([&](const auto& set) { return set.contains(hold); });
}

// Empty means no end was recorded, which differs from false, an end without everything saved.
std::optional<bool> Runtime::ended(const TransferId& id) const {
  return ended_.with([&](const auto& map) -> std::optional<bool> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void Runtime::set_ended(const TransferId& id, bool all_saved) {
  ended_.with([&](auto& map) { map[id] = all_saved; });
}

// Overwrites whatever state is there, even a running examine, whose end_examine then leaves the
// rejection alone.
void Runtime::reject(const std::vector<HoldId>& holds) {
  examined_.with([&](auto& map) {
    for (const auto& h : holds) map[h] = Seen::Rejected;
  });
}

std::optional<Seen> Runtime::seen(const HoldId& hold) const {
  return examined_.with([&](const auto& map) -> std::optional<Seen> {
    auto it = map.find(hold);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void Runtime::set_seen(const HoldId& hold, Seen s) {
  examined_.with([&](auto& map) { map[hold] = s; });
}

void Runtime::put_pending(const TransferId& id, PendingSend p) {
  pending_.with([&](auto& map) { map.insert_or_assign(id, std::move(p)); });
}

bool Runtime::has_pending(const TransferId& id) const {
  return pending_.with([&](const auto& map) { return map.contains(id); });
}

void Runtime::drop_pending(const TransferId& id) {
  // Dropped outside the lock: the content keys are wiped as the records go.
  std::optional<PendingSend> gone = pending_.with([&](auto& map) -> std::optional<PendingSend> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    auto p = std::move(it->second);
    map.erase(it);
    return p;
  });
}

std::vector<HoldAttach> Runtime::take_pending(const TransferId& id, const DeviceKey& from) {
  std::optional<PendingSend> taken = pending_.with([&](auto& map) -> std::optional<PendingSend> {
    auto it = map.find(id);
    // A different sender gets nothing, and the record stays for the right one.
    if (it == map.end() || it->second.sender != from) return std::nullopt;
    auto p = std::move(it->second);
    map.erase(it);
    return p;
  });
  std::vector<HoldAttach> out;
  if (!taken) return out;
  out.reserve(taken->attaches.size());
  for (auto& [index, a] : taken->attaches) out.push_back(std::move(a));
  examined_.with([&](auto& map) {
    for (const auto& a : out) map[a.hold_id] = Seen::Attached;
  });
  return out;
}

bool Runtime::begin_examine(const HoldId& hold) {
  // The lookup and the insert are one step, so of two callers only the first gets true; any
  // existing state also gives false.
  return examined_.with([&](auto& map) { return map.try_emplace(hold, Seen::Examining).second; });
}

void Runtime::end_examine(const HoldId& hold, std::optional<Seen> decision) {
  examined_.with([&](auto& map) {
    auto it = map.find(hold);
    if (it == map.end() || it->second != Seen::Examining) return;
    if (decision) {
      it->second = *decision;
    } else {
      // Without a decision the entry goes, so a later begin_examine can claim the hold again.
      map.erase(it);
    }
  });
}

void Runtime::release(const std::vector<HoldId>& holds) {
  examined_.with([&](auto& map) {
    for (const auto& h : holds) {
      auto it = map.find(h);
      // Rejected holds and those under examination keep their state.
      if (it != map.end() && it->second == Seen::Attached) map.erase(it);
    }
  });
}

std::optional<LeafLayout> validate_header(const HeldHeader& h) {
  if (h.file_count < 1 || h.file_count > kMaxHeldFiles) return std::nullopt;
  if (h.file_index >= h.file_count) return std::nullopt;
  if (h.file.leaf_log2 != kHeldLeafLog2) return std::nullopt;
  auto layout = LeafLayout::make(h.file.size, kHeldLeafLog2);
  if (!layout) return std::nullopt;
  const std::uint64_t n = layout->leaf_count();
  const auto& m = h.manifest.data;
  if (n < 2) {
    if (!m.empty()) return std::nullopt;
    return *layout;
  }
  // One 32-byte hash per leaf: three leaves need exactly 96 bytes. With 100 bytes the division
  // still gives 3, but the remainder of 4 refuses it. Dividing also avoids an overflow from
  // multiplying the leaf count.
  if (m.size() / 32 != n || m.size() % 32 != 0) return std::nullopt;
  const auto root = tree::merge(m, h.file.size, kHeldLeafLog2, true);
  // The hashes must merge to the root the header names, or the header is refused.
  if (root != h.file.root.bytes) return std::nullopt;
  return *layout;
}

}  // namespace kivo::hold

namespace kivo::engine {

void broadcast(const Inner& engine, const HoldId& hold, const hold::HoldOutcome& outcome) {
  // Goes to every outgoing transfer without looking up which one the hold belongs to; the notice
  // carries the hold id.
  for (const auto& t : engine.all_outgoing()) t->send(OutMsg{OutMsg::HoldNotice{hold, outcome}});
}

}  // namespace kivo::engine
