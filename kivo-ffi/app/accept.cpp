/*
 * Decides on incoming offers by comparing their total size with a threshold while the network is
 * metered, and answers the albums' questions about users and devices by asking the server link
 * each time.
 */
#include "kivo-ffi/app/accept.hpp"

#include <limits>

namespace kivo::app {

std::uint64_t prompt_bytes_of(std::optional<std::int64_t> configured) {
  // A configured 0 is kept, so on a metered network an offer with any bytes at all then waits.
  if (!configured || *configured < 0) return kDefaultPromptBytes;
  return static_cast<std::uint64_t>(*configured);
}

std::string AppAcceptPolicy::debug() const {
  return "AppAcceptPolicy { metered: " + std::string(metered() ? "true" : "false") +
         ", prompt_bytes: " + std::to_string(prompt_bytes_) + " }";
}

engine::AcceptDecision AppAcceptPolicy::decide(const DeviceKey&, const peer::Offer& offer) {
  std::uint64_t total = 0;
  for (const auto& f : offer.files) {
    // Tests the room left before adding: sizes of 2^64 - 1 and 2 would otherwise wrap to 1 and
    // pass as a tiny offer.
    if (f.size > std::numeric_limits<std::uint64_t>::max() - total) {
      total = std::numeric_limits<std::uint64_t>::max();
      break;
    }
    total += f.size;
  }
  // Strictly more: with a threshold of 100, files of 60 and 40 start at once, 60 and 41 wait.
  if (metered() && total > prompt_bytes_) return engine::AcceptDecision::ask_user(peer::DeferReason::WaitingForWifi);
  return engine::AcceptDecision::accept_now();
}

std::optional<Username> username_in(const link::ContactsView& contacts, const DeviceKey& device) {
  for (const auto& c : contacts.contacts)
    if (c.device_key == device && c.status.kind == link::ContactStatus::Kind::Connected) return c.username;
  return std::nullopt;
}

std::string LinkPeers::debug() const { return "LinkPeers { link: " + link_.debug() + " }"; }

std::optional<Username> LinkPeers::me() { return link_.username(); }

std::optional<Username> LinkPeers::username_of(const DeviceKey& device) {
  return username_in(link_.contacts(), device);
}

std::optional<DeviceKey> LinkPeers::device_of(const Username& user) {
  auto device = link_.device_of(user.text());
  if (!device) return std::nullopt;
  return *device;
}

}  // namespace kivo::app
