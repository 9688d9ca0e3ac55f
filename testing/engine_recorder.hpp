#pragma once
// A stand-in for the engine behind the server link: it records every call the link makes
// (LinkEngine), in order, and plays the engine's network side, an address and a relay
// state the test sets, with their change streams. gone() makes it answer as an engine
// that has shut down. EngineTap records the same calls on their way to a real engine.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo-core/link/link_engine.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::testing {

struct EngineCall {
  enum class Kind { RetryPeer, PeerPresence, DisconnectPeer, PeerCertRotated, HoldEvent, LinkConnected };
  Kind kind = Kind::RetryPeer;
  std::optional<DeviceKey> device;       // RetryPeer, PeerPresence, DisconnectPeer
  bool online = false;                   // PeerPresence
  std::optional<DeviceCert> cert;        // PeerCertRotated
  std::optional<api::ServerEvent> event;  // HoldEvent

  static EngineCall retry(const DeviceKey& d) { return {Kind::RetryPeer, d, false, {}, {}}; }
  static EngineCall presence(const DeviceKey& d, bool online) { return {Kind::PeerPresence, d, online, {}, {}}; }
  static EngineCall disconnect(const DeviceKey& d) { return {Kind::DisconnectPeer, d, false, {}, {}}; }
  static EngineCall rotated(const DeviceCert& c) { return {Kind::PeerCertRotated, {}, false, c, {}}; }
  static EngineCall hold(const api::ServerEvent& e) { return {Kind::HoldEvent, {}, false, {}, e}; }
  static EngineCall connected() { return {Kind::LinkConnected, {}, false, {}, {}}; }

  std::string debug() const;
  bool operator==(const EngineCall&) const = default;
};

// For gtest's messages.
inline void PrintTo(const EngineCall& c, std::ostream* os) { *os << c.debug(); }

class EngineRecorder final : public link::LinkEngine {
 public:
  EngineRecorder() : addr_(net::DialTarget{}), relay_(net::RelayState::disabled()) {}

  std::string debug() const override { return "EngineRecorder"; }
  void retry_peer(const DeviceKey& device) override { record(EngineCall::retry(device)); }
  void peer_presence(const DeviceKey& device, bool online) override { record(EngineCall::presence(device, online)); }
  void disconnect_peer(const DeviceKey& device) override { record(EngineCall::disconnect(device)); }
  void peer_cert_rotated(const DeviceCert& cert) override { record(EngineCall::rotated(cert)); }
  void hold_event(const api::ServerEvent& event) override { record(EngineCall::hold(event)); }
  void link_connected() override { record(EngineCall::connected()); }

  std::optional<std::pair<api::PeerAddr, net::RelayState>> net_status() const override {
    std::lock_guard lk(mu_);
    if (gone_) return std::nullopt;
    const net::DialTarget a = addr_.get();
    return std::pair{api::PeerAddr{a.transport_key, a.relay_url, a.direct_addrs}, relay_.get()};
  }
  std::optional<net::NetChanges> net_changes() const override {
    std::lock_guard lk(mu_);
    if (gone_) return std::nullopt;
    return net::NetChanges{net::Changes<net::DialTarget>(addr_.subscribe()),
                           net::Changes<net::RelayState>(relay_.subscribe())};
  }

  // The engine's address; a change is noticed on the address stream.
  void set_addr(net::DialTarget a) { addr_.set(std::move(a)); }
  // The relay's state; a change is noticed on the relay stream.
  void set_relay(net::RelayState r) { relay_.set(std::move(r)); }
  // From now on net_status and net_changes give none.
  void gone() {
    std::lock_guard lk(mu_);
    gone_ = true;
  }

  std::vector<EngineCall> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls recorded so far, forgotten.
  std::vector<EngineCall> take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void record(EngineCall c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }

  mutable std::mutex mu_;
  std::vector<EngineCall> calls_;
  bool gone_ = false;
  async::Watch<net::DialTarget> addr_;
  async::Watch<net::RelayState> relay_;
};

// The engine calls of a link to a real engine, recorded as they are handed on: a tap
// between the link's engine cell and the engine's ControlEngine.
class EngineTap final : public link::LinkEngine {
 public:
  explicit EngineTap(std::shared_ptr<link::LinkEngine> engine) : engine_(std::move(engine)) {}

  std::string debug() const override { return "EngineTap(" + engine_->debug() + ")"; }
  void retry_peer(const DeviceKey& device) override {
    record(EngineCall::retry(device));
    engine_->retry_peer(device);
  }
  void peer_presence(const DeviceKey& device, bool online) override {
    record(EngineCall::presence(device, online));
    engine_->peer_presence(device, online);
  }
  void disconnect_peer(const DeviceKey& device) override {
    record(EngineCall::disconnect(device));
    engine_->disconnect_peer(device);
  }
  void peer_cert_rotated(const DeviceCert& cert) override {
    record(EngineCall::rotated(cert));
    engine_->peer_cert_rotated(cert);
  }
  void hold_event(const api::ServerEvent& event) override {
    record(EngineCall::hold(event));
    engine_->hold_event(event);
  }
  void link_connected() override {
    record(EngineCall::connected());
    engine_->link_connected();
  }
  std::optional<std::pair<api::PeerAddr, net::RelayState>> net_status() const override { return engine_->net_status(); }
  std::optional<net::NetChanges> net_changes() const override { return engine_->net_changes(); }

  std::vector<EngineCall> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void record(EngineCall c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }

  std::shared_ptr<link::LinkEngine> engine_;
  mutable std::mutex mu_;
  std::vector<EngineCall> calls_;
};

inline std::string EngineCall::debug() const {
  switch (kind) {
    case Kind::RetryPeer: return "retry_peer(" + device->debug() + ")";
    case Kind::PeerPresence: return "peer_presence(" + device->debug() + (online ? ", online)" : ", offline)");
    case Kind::DisconnectPeer: return "disconnect_peer(" + device->debug() + ")";
    case Kind::PeerCertRotated: return "peer_cert_rotated(generation " + std::to_string(cert->generation) + ")";
    case Kind::HoldEvent: return "hold_event";
    case Kind::LinkConnected: return "link_connected";
  }
  return {};
}

}  // namespace kivo::testing
