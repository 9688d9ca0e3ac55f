#include "kivo-core/engine/session/session_registry.hpp"


namespace kivo::engine {

std::shared_ptr<Session> SessionRegistry::live(const DeviceKey& peer) const {
  return registered_.with([&](const Registered& r) -> std::shared_ptr<Session> {
    auto it = r.sessions.find(peer);
    if (it == r.sessions.end() || !it->second->is_open()) return nullptr;
    return it->second;
  });
}

std::pair<std::shared_ptr<Session>, std::uint64_t> SessionRegistry::live_or_last_id(const DeviceKey& peer) const {
  return registered_.with([&](const Registered& r) -> std::pair<std::shared_ptr<Session>, std::uint64_t> {
    if (auto it = r.sessions.find(peer); it != r.sessions.end() && it->second->is_open()) return {it->second, 0};
    auto it = r.last_ids.find(peer);
    return {nullptr, it == r.last_ids.end() ? 0 : it->second};
  });
}

std::vector<std::shared_ptr<Session>> SessionRegistry::all() const {
  return registered_.with([](const Registered& r) {
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& [peer, s] : r.sessions) out.push_back(s);
    return out;
  });
}

SessionRegistry::Installed SessionRegistry::install(std::shared_ptr<Session> fresh, const TransportKey& own) {
  Installed out;
  registered_.with([&](Registered& r) {
    const DeviceKey peer = fresh->peer;
    auto it = r.sessions.find(peer);
    if (it != r.sessions.end() && it->second->is_open()) {
      const auto& old = it->second;
      const bool restart = fresh->instance != 0 && old->instance != 0 && fresh->instance != old->instance;
      const bool replaced = old->id != 0 && old->id == fresh->replaces;
      if (!restart && !replaced) {
        const bool mine_not_lower = !(own < fresh->conn.remote_key());
        if (mine_not_lower != fresh->accepted) {
          out.kept = old;
          return;
        }
      }
      out.close_reason = restart ? session::kReplacedAfterRestart : replaced ? session::kReplaced : session::kDuplicate;
    }
    r.last_ids[peer] = fresh->id;
    if (it != r.sessions.end()) {
      out.displaced = std::exchange(it->second, std::move(fresh));
    } else {
      r.sessions.emplace(peer, std::move(fresh));
    }
  });
  return out;
}

bool SessionRegistry::remove(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> removed;  // released after the lock
  registered_.with([&](Registered& r) {
    auto it = r.sessions.find(s->peer);
    if (it != r.sessions.end() && it->second == s) {
      removed = std::move(it->second);
      r.sessions.erase(it);
    }
  });
  return removed != nullptr;
}

boost::asio::awaitable<async::Mutex::Guard> SessionRegistry::lock_dial(const DeviceKey& peer) {
  co_return co_await dial_locks_.lock(peer);
}

bool SessionRegistry::begin_redial(const DeviceKey& peer) {
  return redialling_.with([&](auto& w) { return w.insert(peer).second; });
}

void SessionRegistry::end_redial(const DeviceKey& peer) {
  redialling_.with([&](auto& w) { w.erase(peer); });
}

bool SessionRegistry::redialling(const DeviceKey& peer) const {
  return redialling_.with([&](const auto& w) { return w.contains(peer); });
}

std::shared_ptr<async::Notify> SessionRegistry::nudge(const DeviceKey& peer) {
  return nudges_.with([&](auto& m) {
    auto& n = m[peer];
    if (!n) n = std::make_shared<async::Notify>();
    return n;
  });
}

void SessionRegistry::distrust(const DeviceKey& peer, const PeerAddr& addr) {
  distrusted_.with([&](auto& m) { m.insert_or_assign(peer, addr); });
}

bool SessionRegistry::distrusted(const DeviceKey& peer, const PeerAddr& addr) {
  return distrusted_.with([&](auto& m) {
    auto it = m.find(peer);
    if (it == m.end()) return false;
    if (it->second == addr) return true;
    m.erase(it);
    return false;
  });
}

bool SessionRegistry::trusts_every_address() const {
  return distrusted_.with([](const auto& m) { return m.empty(); });
}

std::optional<std::uint32_t> SessionRegistry::generation(const DeviceKey& peer) const {
  return generations_.with([&](const auto& m) -> std::optional<std::uint32_t> {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void SessionRegistry::note_generation(const DeviceKey& peer, std::uint32_t generation) {
  generations_.with([&](auto& m) {
    auto [it, inserted] = m.emplace(peer, generation);
    if (!inserted && it->second < generation) it->second = generation;
  });
}

void SessionRegistry::owe_albums(const DeviceKey& peer) {
  album_owed_.with([&](auto& owed) { owed.insert(peer); });
}

bool SessionRegistry::owes_albums(const DeviceKey& peer) const {
  return album_owed_.with([&](const auto& owed) { return owed.contains(peer); });
}

bool SessionRegistry::settle_albums(const DeviceKey& peer) {
  return album_owed_.with([&](auto& owed) { return owed.erase(peer) > 0; });
}

bool SessionRegistry::owes_any_albums() const {
  return album_owed_.with([](const auto& owed) { return !owed.empty(); });
}

}  // namespace kivo::engine
