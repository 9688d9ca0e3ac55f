#pragma once
// The server link's handle on a running engine. It holds the engine's shared state only
// weakly, so it never keeps the engine alive; every operation first reaches the live
// engine and does nothing (or gives none) when the engine is gone or shutting down. Cheap
// to copy, safe from any thread; only network_change waits.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "kivo-core/engine/address_book.hpp"
#include "kivo-core/engine/events.hpp"
#include "kivo-core/net/observe.hpp"
#include "kivo-proto/api/events.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::engine {

class Inner;

inline constexpr std::string_view kPeerKeysRotated = "peer keys rotated";

class EngineControl {
 public:
  // A handle that reaches no engine.
  EngineControl() = default;

  bool is_running() const { return live() != nullptr; }

  // This device's address for presence records.
  std::optional<PeerAddr> addr() const;
  // The address and the home relay's state: Disabled without a relay URL, else
  // Connected, Refused with the relay's text, or Connecting.
  std::optional<std::pair<PeerAddr, net::RelayState>> net_status() const;
  // Fresh streams of the endpoint's address and of the home relay's state.
  std::optional<net::NetChanges> net_changes() const;
  // The machine's network changed; waits for the endpoint to take it in.
  boost::asio::awaitable<void> network_change() const;

  // Wakes the peer's nudge (a redial waiting for its back-off tries at once), then asks
  // for a session with the peer when anything still wants one.
  void retry_peer(const DeviceKey& peer) const;
  // Ends every redial's wait at once.
  void retry_now() const;

  // For the hold manager; nothing while the engine runs without held transfers.
  void peer_presence(const DeviceKey& peer, bool online) const;
  void link_connected() const;
  void hold_event(const api::ServerEvent& event) const;

  // A subscriber of the transfer events from now on; none once the engine is gone.
  std::optional<EventSubscriber> subscribe(std::size_t capacity = kEventQueue) const;

  // Closes the peer's live session with code 1 "not a contact".
  void disconnect_peer(const DeviceKey& peer) const;
  // Closes the certificate's device's live session with code 0 "peer keys rotated" when
  // its connection was proved by a transport key other than the certificate's.
  void peer_cert_rotated(const DeviceCert& cert) const;

 private:
  friend class Engine;
  explicit EngineControl(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // The engine while it runs: none once it is gone or its shutdown has begun.
  std::shared_ptr<Inner> live() const;

  std::weak_ptr<Inner> inner_;
};

}  // namespace kivo::engine
