#pragma once
// What the server link tells the application: the state of its connection to the server
// (LinkState) and its events (LinkEvent), sent in order on one unbounded channel.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kivo-core/net/observe.hpp"
#include "kivo-proto/api/account.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::link {

enum class LinkState : std::uint8_t {
  Connecting = 0,    // opened, or the event stream is being made again
  Online = 1,        // the event stream is connected and its first event was handled
  Offline = 2,       // the last attempt failed; a retry is scheduled
  Unauthorised = 3,  // the server refuses this device
  Replaced = 4,      // another connection of this device replaced the event stream
  Stopped = 5,       // shut down
};

// "Connecting", "Online", ...
std::string_view debug_name(LinkState s);

struct LinkEvent {
  struct State {
    LinkState state = LinkState::Connecting;
    bool operator==(const State&) const = default;
  };
  // The engine's relay status changed.
  struct Relay {
    net::RelayState relay;
    bool operator==(const Relay&) const = default;
  };
  // The pinned contacts or the waiting adds changed.
  struct ContactsChanged {
    bool operator==(const ContactsChanged&) const = default;
  };
  struct ContactOnline {
    std::string username;
    DeviceKey device;
    bool operator==(const ContactOnline&) const = default;
  };
  struct ContactOffline {
    std::string username;
    DeviceKey device;
    bool operator==(const ContactOffline&) const = default;
  };
  // A contact presents another device key than the pinned one; transfers to it are blocked.
  struct KeyChanged {
    std::string username;
    DeviceKey pinned;
    DeviceKey presented;
    bool operator==(const KeyChanged&) const = default;
  };
  // A pending key rotation became current at login.
  struct KeysRotated {
    std::uint32_t generation = 0;
    bool operator==(const KeysRotated&) const = default;
  };
  struct Account {
    api::AccountStatus status = api::AccountStatus::Unknown;
    bool operator==(const Account&) const = default;
  };
  // The username recovery request changed.
  struct RecoveryChanged {
    bool operator==(const RecoveryChanged&) const = default;
  };

  // The tag of an event is its alternative's index.
  using Value = std::variant<State, Relay, ContactsChanged, ContactOnline, ContactOffline, KeyChanged, KeysRotated,
                             Account, RecoveryChanged>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  LinkEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t tag() const { return value.index(); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // "State(Online)", "KeyChanged(@bob, pinned DeviceKey(…), presented DeviceKey(…))", ...
  std::string debug() const;
  bool operator==(const LinkEvent&) const = default;
};

}  // namespace kivo::link
