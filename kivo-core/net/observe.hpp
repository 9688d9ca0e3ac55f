#pragma once
// What the engine observes of its endpoint: the home relay's state, the endpoint's own
// address as it changes, and losses of local addresses.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

#include "kivo-core/net/address.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::net {

struct RelayState {
  enum class Kind { Disabled, Connecting, Connected, Refused };
  Kind kind = Kind::Disabled;
  std::string text;  // Refused only: the relay's text

  static RelayState disabled() { return {}; }
  static RelayState connecting() { return {Kind::Connecting, {}}; }
  static RelayState connected() { return {Kind::Connected, {}}; }
  static RelayState refused(std::string t) { return {Kind::Refused, std::move(t)}; }

  bool operator==(const RelayState&) const = default;
  std::string debug() const;
};

// Follows one value of the endpoint: each next() gives a value not seen yet (the newest
// when several changes came at once); none once the endpoint is closed.
template <class T>
class Changes {
 public:
  explicit Changes(async::WatchReceiver<T> rx) : rx_(std::move(rx)) {}

  boost::asio::awaitable<std::optional<T>> next() {
    // Awaited into a named value: GCC 12 miscompiles a co_return in the branch of an if
    // whose condition is a co_await.
    const bool changed = co_await rx_.changed();
    std::optional<T> out;
    if (changed) out = rx_.borrow_and_update();
    co_return out;
  }
  T current() const { return rx_.borrow(); }

 private:
  async::WatchReceiver<T> rx_;
};

// Two fresh streams: the endpoint's address and its home relay's state.
struct NetChanges {
  Changes<DialTarget> addrs;
  Changes<RelayState> relay;

  std::string debug() const { return "NetChanges"; }
};

// The local addresses last seen in the endpoint's address that were still interface
// addresses, and the stream of the endpoint's address.
class AddressLosses {
 public:
  AddressLosses(std::vector<boost::asio::ip::address> remembered, Changes<DialTarget> addrs)
      : remembered_(std::move(remembered)), addrs_(std::move(addrs)) {}

  // Waits for the endpoint's next address and tells whether a remembered address went
  // missing from it while no longer belonging to an interface (an address that only left
  // the endpoint's list is no loss); then remembers the new addresses that still belong
  // to an interface. None once the endpoint is closed.
  boost::asio::awaitable<std::optional<bool>> next();
  const std::vector<boost::asio::ip::address>& remembered() const { return remembered_; }

  std::string debug() const { return "AddressLosses"; }

  // The IP addresses of an endpoint address that belong to an interface.
  static std::vector<boost::asio::ip::address> local_ips(const DialTarget& addr);

 private:
  std::vector<boost::asio::ip::address> remembered_;
  Changes<DialTarget> addrs_;
};

}  // namespace kivo::net
