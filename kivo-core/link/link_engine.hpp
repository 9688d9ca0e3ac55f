#pragma once
// The engine calls the server link makes, as one small interface: the link's engine cell
// holds one, so that tests can put a recorder there. ControlEngine is the one over a
// running engine's control handle; like the handle, it does nothing once the engine is
// gone.

#include <optional>
#include <string>
#include <utility>

#include "kivo-core/engine/control.hpp"
#include "kivo-core/net/observe.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/api/events.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::link {

class LinkEngine {
 public:
  virtual ~LinkEngine() = default;
  virtual std::string debug() const = 0;

  // Wakes the dial wait for the device, and asks for a session when a transfer wants one.
  virtual void retry_peer(const DeviceKey& device) = 0;
  // A contact device's presence changed (for the held transfers).
  virtual void peer_presence(const DeviceKey& device, bool online) = 0;
  // Closes a live session with the device ("not a contact").
  virtual void disconnect_peer(const DeviceKey& device) = 0;
  // Closes a live session with the certificate's device set up with other keys.
  virtual void peer_cert_rotated(const DeviceCert& cert) = 0;
  // A held-transfer event of the server's stream.
  virtual void hold_event(const api::ServerEvent& event) = 0;
  // The link's event stream is online.
  virtual void link_connected() = 0;
  // This device's address and the relay's state; none once the engine is gone.
  virtual std::optional<std::pair<api::PeerAddr, net::RelayState>> net_status() const = 0;
  // Streams of the address and the relay's state; none once the engine is gone.
  virtual std::optional<net::NetChanges> net_changes() const = 0;
};

class ControlEngine final : public LinkEngine {
 public:
  explicit ControlEngine(engine::EngineControl control) : control_(std::move(control)) {}

  std::string debug() const override { return "ControlEngine"; }
  void retry_peer(const DeviceKey& device) override { control_.retry_peer(device); }
  void peer_presence(const DeviceKey& device, bool online) override { control_.peer_presence(device, online); }
  void disconnect_peer(const DeviceKey& device) override { control_.disconnect_peer(device); }
  void peer_cert_rotated(const DeviceCert& cert) override { control_.peer_cert_rotated(cert); }
  void hold_event(const api::ServerEvent& event) override { control_.hold_event(event); }
  void link_connected() override { control_.link_connected(); }
  std::optional<std::pair<api::PeerAddr, net::RelayState>> net_status() const override {
    return control_.net_status();
  }
  std::optional<net::NetChanges> net_changes() const override { return control_.net_changes(); }

 private:
  engine::EngineControl control_;
};

}  // namespace kivo::link
