#pragma once
// What the engine and the albums ask the application: AppAcceptPolicy decides whether an
// incoming offer starts at once or waits for the user (a large offer on a metered
// network waits), and LinkPeers answers who this user is and which username goes with
// which device, from the server link's contacts.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "kivo-core/albums/peers.hpp"
#include "kivo-core/engine/accept_policy.hpp"
#include "kivo-core/link/link.hpp"

namespace kivo::app {

inline constexpr std::uint64_t kDefaultPromptBytes = 100'000'000;

// The threshold of a configured metered_prompt_bytes: absent or negative gives the default.
std::uint64_t prompt_bytes_of(std::optional<std::int64_t> configured);

// Shared by the application (set_metered) and the engine's receive tasks (decide).
class AppAcceptPolicy final : public engine::AcceptPolicy {
 public:
  explicit AppAcceptPolicy(std::uint64_t prompt_bytes) : prompt_bytes_(prompt_bytes) {}

  void set_metered(bool metered) { metered_.store(metered, std::memory_order_relaxed); }
  bool metered() const { return metered_.load(std::memory_order_relaxed); }
  std::uint64_t prompt_bytes() const { return prompt_bytes_; }

  // "AppAcceptPolicy { metered: false, prompt_bytes: 100000000 }"
  std::string debug() const override;
  // On a metered network an offer of more than prompt_bytes in all (the sum saturating)
  // waits for the user, deferred as waiting for Wi-Fi; everything else is accepted now.
  engine::AcceptDecision decide(const DeviceKey& peer, const peer::Offer& offer) override;

 private:
  const std::uint64_t prompt_bytes_;
  std::atomic<bool> metered_{false};
};

// The connected contact whose pinned device is `device`, in the view's order; a contact
// still waiting or presenting another key does not count.
std::optional<Username> username_in(const link::ContactsView& contacts, const DeviceKey& device);

// The albums' peers over the server link that was current when the engine started.
class LinkPeers final : public albums::AlbumPeers {
 public:
  explicit LinkPeers(link::ServerLink link) : link_(std::move(link)) {}

  // "LinkPeers { link: <the link's own debug text> }"
  std::string debug() const override;
  // The key store's registered username.
  std::optional<Username> me() override;
  // From a fresh snapshot of the link's contacts.
  std::optional<Username> username_of(const DeviceKey& device) override;
  // The link's answer; its error is dropped.
  std::optional<DeviceKey> device_of(const Username& user) override;

 private:
  link::ServerLink link_;
};

}  // namespace kivo::app
