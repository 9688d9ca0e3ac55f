/*
 * Answers the engine's questions by running short callbacks on the shared directory, going from a
 * device key or a transport key to a pin and judging the pin's state. Where memory has no answer,
 * the coroutines ask the server through the shared state and then read the directory again, so the
 * final answer comes from the directory and not from the reply. A verified newer certificate takes
 * a separate path: a quick check here, then a background task that changes the pin through
 * update_pins.
 */
#include "kivo-core/link/contacts.hpp"

#include <algorithm>

#include "kivo-core/link/internal/shared.hpp"
#include "kivo-core/net/loop.hpp"

namespace kivo::link {

namespace {

// The first pin (in username order) with the device key.
const StoredContact* first_with(const DirState& d, const DeviceKey& device) {
  const auto name = d.username_of(device);
  if (!name) return nullptr;
  const auto it = d.contacts().find(*name);
  // The pointer goes into the map itself, so callers use it only inside their with_directory
  // callback.
  return it == d.contacts().end() ? nullptr : &it->second;
}

std::optional<DeviceKey> device_of(const DirState& d, const TransportKey& key) {
  for (const auto& [name, pin] : d.contacts()) {
    // A removed or questioned contact is skipped, and the search goes on with the other pins.
    if (!pin.trusted()) continue;
    if (pin.cert.transport_key == key) return pin.device_key;
    // Presence may lag behind a certificate change. If the pin moved from K1 to K2 and presence
    // still names K1, K1 is among the retired keys and is not accepted.
    if (std::find(pin.retired.begin(), pin.retired.end(), key) != pin.retired.end()) continue;
    const auto p = d.presence().find(pin.device_key);
    // This recognises a device by a transport key that its pinned certificate does not have yet.
    if (p != d.presence().end() && p->second.online && p->second.addr && p->second.addr->transport_key == key) {
      return pin.device_key;
    }
  }
  return std::nullopt;
}

// Both arguments are taken by value: the task outlives the call that spawned it, and the shared
// pointer keeps the state alive until it ends.
boost::asio::awaitable<void> repin(std::shared_ptr<Shared> shared, DeviceCert cert) {
  const DeviceCert& c = cert;
  auto update = [&c](DirState& d) { return d.update_cert(c); };
  auto replaced = co_await shared->update_pins(std::move(update));
  if (replaced && *replaced) shared->emit(LinkEvent::ContactsChanged{});
}

}  // namespace

std::string ServerDirectory::debug() const {
  const auto n = shared_->with_directory([](const DirState& d) { return d.contacts().size(); });
  return "ServerDirectory(" + std::to_string(n) + " pinned contacts)";
}

std::optional<DeviceKey> ServerDirectory::pinned_device(const TransportKey& key) const {
  return shared_->with_directory([&](const DirState& d) { return device_of(d, key); });
}

boost::asio::awaitable<bool> ServerDirectory::check_transport(const TransportKey& key) {
  if (pinned_device(key)) co_return true;
  co_await shared_->refresh_on_miss();
  // The refresh's outcome is not looked at; if it brought no matching pin, the answer is false.
  co_return pinned_device(key).has_value();
}

engine::PeerStatus ServerDirectory::peer_status(const DeviceKey& device) const {
  return shared_->with_directory([&](const DirState& d) {
    const StoredContact* pin = first_with(d, device);
    if (pin == nullptr) return engine::PeerStatus::NotConnected;
    // Tested before connected, because a questioned contact is still marked connected and would
    // otherwise be reported as Connected.
    if (pin->presented_key) return engine::PeerStatus::KeyPending;
    return pin->connected ? engine::PeerStatus::Connected : engine::PeerStatus::NotConnected;
  });
}

std::optional<std::uint32_t> ServerDirectory::highest_generation(const DeviceKey& device) const {
  return shared_->with_directory([&](const DirState& d) -> std::optional<std::uint32_t> {
    const StoredContact* pin = first_with(d, device);
    if (pin == nullptr) return std::nullopt;
    // Trust is not required here: a removed or questioned contact still gives its pinned
    // generation.
    return pin->cert.generation;
  });
}

bool ServerDirectory::certifies(const DeviceKey& device, const TransportKey& key) const {
  return shared_->with_directory([&](const DirState& d) {
    const StoredContact* pin = first_with(d, device);
    return pin != nullptr && pin->cert.transport_key == key;
  });
}

void ServerDirectory::cert_verified(const DeviceCert& cert) {
  // A cheap look first, so a certificate that is already pinned starts no background update.
  // update_cert repeats the test, since the pin may change before the task runs.
  const bool newer = shared_->with_directory([&](const DirState& d) {
    const StoredContact* pin = first_with(d, cert.device_key);
    return pin != nullptr && pin->trusted() && pin->cert.generation < cert.generation;
  });
  if (!newer) return;
  // A failed re-pin keeps the pin as it was, as a failed save does.
  net::spawn_loop(shared_->executors().work, "re-pinning a contact", repin(shared_, cert), {});
}

std::optional<PeerAddr> ServerDirectory::lookup(const DeviceKey& device) const {
  return shared_->with_directory([&](const DirState& d) { return d.lookup(device, shared_->config().relay_url); });
}

boost::asio::awaitable<std::optional<PeerAddr>> ServerDirectory::resolve(const DeviceKey& device) {
  if (auto known = lookup(device)) co_return known;
  const bool ask = shared_->with_directory([&](const DirState& d) {
    // Once presence is live, a device without a known presence counts as offline and is not asked
    // about.
    if (d.presence_live()) return false;
    const StoredContact* pin = first_with(d, device);
    return pin != nullptr && pin->trusted();
  });
  if (!ask) co_return std::nullopt;
  auto answer = co_await shared_->fetch_presence(device);
  if (!answer) co_return std::nullopt;
  const bool came = shared_->with_directory(
      [&](DirState& d) { return d.set_presence(device, Presence{answer->online, answer->addr}); });
  // Called only on the change from offline to online, and after the directory callback has
  // returned.
  if (came) shared_->contact_online(device);
  // Looked up again because the contact may have lost its trust during the request, and because
  // lookup fills in an address when the answer had none.
  co_return lookup(device);
}

}  // namespace kivo::link
