#pragma once
// AlbumPeers over a table the test fills: this user's username and the connected
// contacts, with a count of the device look-ups per user.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kivo-core/albums/peers.hpp"

namespace kivo::albums {

inline Username user(std::string_view s) { return *Username::parse(s); }

class FakePeers final : public AlbumPeers {
 public:
  explicit FakePeers(std::optional<Username> me) : me_(std::move(me)) {}

  void set_me(std::optional<Username> me) {
    std::lock_guard lk(mu_);
    me_ = std::move(me);
  }
  void add(const Username& u, const DeviceKey& d) {
    std::lock_guard lk(mu_);
    contacts_.insert_or_assign(u, d);
  }
  void remove(const Username& u) {
    std::lock_guard lk(mu_);
    contacts_.erase(u);
  }
  int lookups(const Username& u) const {
    std::lock_guard lk(mu_);
    auto it = lookups_.find(u);
    return it == lookups_.end() ? 0 : it->second;
  }

  std::string debug() const override { return "FakePeers"; }
  std::optional<Username> me() override {
    std::lock_guard lk(mu_);
    return me_;
  }
  std::optional<Username> username_of(const DeviceKey& device) override {
    std::lock_guard lk(mu_);
    for (const auto& [u, d] : contacts_) {
      if (d == device) return u;
    }
    return std::nullopt;
  }
  std::optional<DeviceKey> device_of(const Username& u) override {
    std::lock_guard lk(mu_);
    ++lookups_[u];
    auto it = contacts_.find(u);
    if (it == contacts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Username> me_;
  std::map<Username, DeviceKey> contacts_;
  std::map<Username, int> lookups_;
};

}  // namespace kivo::albums
