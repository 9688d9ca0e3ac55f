/*
 * Keeps one entry per address under a single mutex, which the public methods take and make_room
 * expects to be held already. Recording a refusal prunes a large table, finds or adds the entry,
 * drops its aged refusals and then counts the new one. Looking up a lock changes nothing, so an
 * ended lock stays until a later refusal drops or replaces it.
 */
#include "kivo-core/guest/lockout.hpp"

#include <algorithm>

namespace kivo::guest {

std::optional<Instant> Lockouts::lock_ends(const boost::asio::ip::address& ip, Instant now) const {
  std::lock_guard lk(mutex_);
  const auto it = table_.find(ip);
  if (it == table_.end() || !it->second.until || *it->second.until <= now) return std::nullopt;
  return it->second.until;
}

void Lockouts::record(const boost::asio::ip::address& ip, Instant now) {
  std::lock_guard lk(mutex_);
  if (table_.size() > kPruneAbove) {
    std::erase_if(table_, [now](const auto& e) {
      return e.second.failures.empty() && (!e.second.until || *e.second.until <= now);
    });
  }
  auto it = table_.find(ip);
  if (it == table_.end()) {
    if (table_.size() >= capacity_) make_room(now);
    it = table_.emplace(ip, Lockout{}).first;
  }
  Lockout& l = it->second;
  std::erase_if(l.failures, [now](Instant t) { return now - t >= kCountFor; });
  l.failures.push_back(now);
  l.last = now;
  // Refusals at seconds 0, 5, 10 and so on reach ten at second 45: the lock then runs to second
  // 105, and counting restarts from none.
  if (l.failures.size() >= kLockAt) {
    l.failures.clear();
    l.until = now + kLockFor;
  }
}

std::size_t Lockouts::size() const {
  std::lock_guard lk(mutex_);
  return table_.size();
}

bool Lockouts::forgotten(const Lockout& l, Instant now) {
  const bool aged = std::all_of(l.failures.begin(), l.failures.end(), [now](Instant t) { return now - t >= kCountFor; });
  return aged && (!l.until || *l.until <= now);
}

void Lockouts::make_room(Instant now) {
  std::erase_if(table_, [now](const auto& e) { return forgotten(e.second, now); });
  while (!table_.empty() && table_.size() >= capacity_) {
    const auto oldest = std::min_element(table_.begin(), table_.end(),
                                         [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    table_.erase(oldest);
  }
}

}  // namespace kivo::guest
