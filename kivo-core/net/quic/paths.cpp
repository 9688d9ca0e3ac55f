#include "kivo-core/net/quic/paths.hpp"

#include <cstring>

#include "kivo-core/net/address.hpp"

namespace kivo::net::quic {
namespace {

// fd6b:6976:6f00::/48 (unique-local): never routed, never sent to.
void mapped_addr(sockaddr_in6& sa, std::uint64_t id, std::uint16_t port) {
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  const std::uint8_t prefix[6] = {0xfd, 0x6b, 0x69, 0x76, 0x6f, 0x00};
  std::memcpy(sa.sin6_addr.s6_addr, prefix, sizeof(prefix));
  for (int i = 0; i < 8; ++i) sa.sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(id >> (8 * i));
}

bool usable(const Path& p, std::uint64_t now) { return p.kind == PathKind::Direct && p.usable_until > now; }

}  // namespace

PeerPaths::PeerPaths(std::uint64_t id) {
  mapped_addr(local_, 0, 1);
  mapped_addr(remote_, id, 1);
  mapped_.local.addr = reinterpret_cast<sockaddr*>(&local_);
  mapped_.local.addrlen = sizeof(local_);
  mapped_.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
  mapped_.remote.addrlen = sizeof(remote_);
}

void PeerPaths::bump() {
  generation_.fetch_add(1, std::memory_order_release);
  changed_.notify_waiters();
}

Path& PeerPaths::add_direct(const boost::asio::ip::udp::endpoint& remote, std::size_t socket, bool dialled) {
  if (Path* p = find(remote, socket)) {
    p->dialled = p->dialled || dialled;
    return *p;
  }
  std::unique_lock lock(mu_);
  Path& p = paths_.emplace_back();
  p.kind = PathKind::Direct;
  p.remote = remote;
  p.socket = socket;
  p.dialled = dialled;
  lock.unlock();
  bump();
  return p;
}

Path& PeerPaths::add_relay(const TransportKey& peer, std::string url) {
  if (Path* p = relay()) return *p;
  std::unique_lock lock(mu_);
  Path& p = paths_.emplace_back();
  p.kind = PathKind::Relayed;
  p.peer = peer;
  p.label = std::move(url);
  lock.unlock();
  bump();
  return p;
}

Path* PeerPaths::find(const boost::asio::ip::udp::endpoint& remote, std::size_t socket) {
  for (auto& p : paths_) {
    if (p.kind == PathKind::Direct && p.remote == remote && p.socket == socket) return &p;
  }
  return nullptr;
}

Path* PeerPaths::relay() {
  for (auto& p : paths_) {
    if (p.kind == PathKind::Relayed) return &p;
  }
  return nullptr;
}

void PeerPaths::select(Path& p) {
  if (selected_ == &p) return;
  {
    std::lock_guard lock(mu_);
    selected_ = &p;
  }
  bump();
}

void PeerPaths::set_relay_peer(const TransportKey& peer) {
  if (Path* r = relay()) r->peer = peer;
}

void PeerPaths::handshake_answered(Path& p, std::uint64_t now, std::uint64_t idle) {
  if (p.kind == PathKind::Direct) {
    p.usable_until = now + idle;
    p.heard_at = now;
  }
  select(p);
}

void PeerPaths::ping_sent(Path& p, std::uint64_t id, std::uint64_t now) {
  p.pings[p.next_ping] = {id, now};
  p.next_ping = (p.next_ping + 1) % p.pings.size();
}

bool PeerPaths::pong(Path& p, std::uint64_t id, std::uint64_t now, std::uint64_t idle) {
  for (auto& s : p.pings) {
    if (s.at == 0 || s.id != id) continue;
    p.rtt_ns.store(static_cast<std::int64_t>(now - s.at), std::memory_order_relaxed);
    s = {};
    p.usable_until = now + idle;
    p.heard_at = now;
    return true;
  }
  return false;
}

bool PeerPaths::expire(std::uint64_t now, std::uint64_t idle) {
  bool changed = false;
  for (auto it = paths_.begin(); it != paths_.end();) {
    const Path& p = *it;
    if (p.kind != PathKind::Direct || p.dialled || p.heard_at + idle > now) {
      ++it;
      continue;
    }
    std::lock_guard lock(mu_);
    if (selected_ == &*it) selected_ = nullptr;
    it = paths_.erase(it);
    changed = true;
  }
  if (changed) bump();
  return changed;
}

bool PeerPaths::reselect(std::uint64_t now, bool relay_up) {
  Path* best = nullptr;
  if (selected_ != nullptr && usable(*selected_, now)) {
    best = selected_;
  } else {
    for (auto& p : paths_) {
      if (!usable(p, now)) continue;
      if (best == nullptr || p.rtt_ns.load(std::memory_order_relaxed) < best->rtt_ns.load(std::memory_order_relaxed)) {
        best = &p;
      }
    }
  }
  if (best == nullptr && relay_up) best = relay();
  if (best == nullptr || best == selected_) return false;
  select(*best);
  return true;
}

std::size_t PeerPaths::learned_direct() const {
  std::size_t n = 0;
  for (const auto& p : paths_) n += p.kind == PathKind::Direct && !p.dialled;
  return n;
}

std::vector<PathInfo> PeerPaths::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<PathInfo> out;
  out.reserve(paths_.size());
  for (const auto& p : paths_) {
    PathInfo info;
    info.kind = p.kind;
    info.addr = p.kind == PathKind::Direct ? socket_addr_text(p.remote) : p.label;
    info.selected = &p == selected_;
    info.stats.rtt = std::chrono::nanoseconds(p.rtt_ns.load(std::memory_order_relaxed));
    info.stats.bytes_received = p.bytes_received.load(std::memory_order_relaxed);
    info.stats.packets_sent = p.packets_sent.load(std::memory_order_relaxed);
    info.stats.packets_lost = p.packets_lost.load(std::memory_order_relaxed);
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<PathKind> PeerPaths::route() const {
  std::lock_guard lock(mu_);
  if (selected_ == nullptr) return std::nullopt;
  return selected_->kind;
}

}  // namespace kivo::net::quic
