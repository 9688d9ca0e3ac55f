#include "kivo-core/engine/control.hpp"

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/hello.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"

namespace kivo::engine {

using boost::asio::awaitable;

std::shared_ptr<Inner> EngineControl::live() const {
  auto inner = inner_.lock();
  if (!inner || inner->stopping()) return nullptr;
  return inner;
}

std::optional<PeerAddr> EngineControl::addr() const {
  auto inner = live();
  if (!inner) return std::nullopt;
  return peer_addr(inner->node.addr());
}

std::optional<std::pair<PeerAddr, net::RelayState>> EngineControl::net_status() const {
  auto inner = live();
  if (!inner) return std::nullopt;
  net::RelayState relay = net::RelayState::disabled();
  if (inner->config.device.relay_url) {
    const auto now = inner->node.relay_state();
    if (now.kind == net::RelayState::Kind::Connected) {
      relay = net::RelayState::connected();
    } else if (now.kind == net::RelayState::Kind::Refused && !now.text.empty()) {
      relay = now;
    } else {
      relay = net::RelayState::connecting();
    }
  }
  return std::pair{peer_addr(inner->node.addr()), std::move(relay)};
}

std::optional<net::NetChanges> EngineControl::net_changes() const {
  auto inner = live();
  if (!inner) return std::nullopt;
  return inner->node.changes();
}

awaitable<void> EngineControl::network_change() const {
  auto inner = live();
  if (!inner) co_return;
  co_await inner->node.network_change();
}

void EngineControl::retry_peer(const DeviceKey& peer) const {
  auto inner = live();
  if (!inner) return;
  inner->sessions.nudge(peer)->notify_one();
  if (session::wanted(*inner, peer)) session::want_session(inner, peer);
}

void EngineControl::retry_now() const {
  if (auto inner = live()) inner->retry.notify_waiters();
}

// The hold manager's messages; nothing without a hold runtime.
void EngineControl::peer_presence(const DeviceKey& device, bool online) const {
  auto inner = live();
  if (!inner || !inner->hold) return;
  inner->hold->post(hold::Msg{hold::Msg::Presence{device, online}});
}

void EngineControl::link_connected() const {
  auto inner = live();
  if (!inner || !inner->hold) return;
  inner->hold->post(hold::Msg{hold::Msg::Connected{}});
}

void EngineControl::hold_event(const api::ServerEvent& event) const {
  auto inner = live();
  if (!inner || !inner->hold) return;
  inner->hold->post(hold::Msg{hold::Msg::Event{std::make_unique<api::ServerEvent>(event)}});
}

std::optional<EventSubscriber> EngineControl::subscribe(std::size_t capacity) const {
  auto inner = live();
  if (!inner) return std::nullopt;
  return inner->subscribe(capacity);
}

void EngineControl::disconnect_peer(const DeviceKey& peer) const {
  auto inner = live();
  if (!inner) return;
  if (auto s = session::live(*inner, peer)) s->conn.close(1, session::kNotContact);
}

void EngineControl::peer_cert_rotated(const DeviceCert& cert) const {
  auto inner = live();
  if (!inner) return;
  auto s = session::live(*inner, cert.device_key);
  if (s && s->conn.remote_key() != cert.transport_key) s->close_normal(kPeerKeysRotated);
}

}  // namespace kivo::engine
