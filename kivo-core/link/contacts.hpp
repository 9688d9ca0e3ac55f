#pragma once
// The engine's view of the link's contacts: ServerDirectory is its contact policy and its
// address book, over the link's shared state. The engine asks it on every connection and
// dial, so its synchronous answers read memory only; it calls the server only for a
// transport key no pin has (at most one refresh per interval) and for the presence of a
// contact device before the event stream pushes presence.

#include <memory>
#include <optional>
#include <string>

#include "kivo-core/engine/address_book.hpp"
#include "kivo-core/engine/contact_policy.hpp"
#include "kivo-core/link/link.hpp"

namespace kivo::link {

class ServerDirectory final : public engine::ContactPolicy, public engine::AddressBook {
 public:
  explicit ServerDirectory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // "ServerDirectory(<n> pinned contacts)".
  std::string debug() const override;

  // The trusted contact whose pinned certificate has the key, or whose online presence
  // names it (unless the key is one of its retired ones).
  std::optional<DeviceKey> pinned_device(const TransportKey& key) const override;
  // The same, after one refresh on a miss.
  boost::asio::awaitable<bool> check_transport(const TransportKey& key) override;
  engine::PeerStatus peer_status(const DeviceKey& device) const override;
  std::optional<std::uint32_t> highest_generation(const DeviceKey& device) const override;
  bool certifies(const DeviceKey& device, const TransportKey& key) const override;
  // A higher generation than the pin's is pinned in the background (ContactsChanged).
  void cert_verified(const DeviceCert& cert) override;

  std::optional<PeerAddr> lookup(const DeviceKey& device) const override;
  // Before the event stream's snapshot, a trusted contact's presence is asked of the server.
  boost::asio::awaitable<std::optional<PeerAddr>> resolve(const DeviceKey& device) override;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kivo::link
