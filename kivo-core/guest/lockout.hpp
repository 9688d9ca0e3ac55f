#pragma once
// The lock-out table of a guest link: per client address, the instants of its counted
// refusals that are less than 60 seconds old, and when its lock ends. The tenth within 60
// seconds locks the address for 60 seconds and starts its count again from none.
//
// Above 1024 addresses, entries without failures and without a running lock are dropped.
// The table never holds more than `capacity` addresses: to make room for a new one it
// drops the entries whose failures have all aged out and whose lock has ended (they count
// as no entry), then, while still full, the one whose last refusal is the oldest.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kivo::guest {

using Instant = std::chrono::steady_clock::time_point;

class Lockouts {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kPruneAbove = 1024;
  static constexpr std::size_t kLockAt = 10;
  static constexpr std::chrono::seconds kCountFor{60};  // how long a refusal counts
  static constexpr std::chrono::seconds kLockFor{60};

  explicit Lockouts(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Whether the address has a lock that ends after now.
  bool is_locked(const boost::asio::ip::address& ip, Instant now) const { return lock_ends(ip, now).has_value(); }
  // When the address's lock ends; none when it has none that ends after now.
  std::optional<Instant> lock_ends(const boost::asio::ip::address& ip, Instant now) const;
  // Counts a refusal of the address.
  void record(const boost::asio::ip::address& ip, Instant now);
  std::size_t size() const;

 private:
  struct Lockout {
    std::vector<Instant> failures;  // oldest first
    std::optional<Instant> until;
    Instant last;  // the latest refusal counted
  };

  static bool forgotten(const Lockout& l, Instant now);
  void make_room(Instant now);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, Lockout> table_;
};

}  // namespace kivo::guest
