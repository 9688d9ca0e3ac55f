/*
 * Renders link states and link events as short text. LinkEvent::debug visits the event's variant
 * with one overload for each alternative, and the State form goes through debug_name, so both
 * spell a state the same way.
 */
#include "kivo-core/link/link_event.hpp"

#include <fmt/format.h>

namespace kivo::link {

std::string_view debug_name(LinkState s) {
  switch (s) {
    case LinkState::Connecting: return "Connecting";
    case LinkState::Online: return "Online";
    case LinkState::Offline: return "Offline";
    case LinkState::Unauthorised: return "Unauthorised";
    case LinkState::Replaced: return "Replaced";
    case LinkState::Stopped: return "Stopped";
  }
  // Reached only by a value outside the named states. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point at a state added without a name.
  return "?";
}

std::string LinkEvent::debug() const {
  // No generic overload stands in here: a new alternative in Value stops std::visit from compiling
  // until it gets its own text.
  struct Form {
    std::string operator()(const State& e) const { return fmt::format("State({})", debug_name(e.state)); }
    std::string operator()(const Relay& e) const { return "Relay(" + e.relay.debug() + ")"; }
    std::string operator()(const ContactsChanged&) const { return "ContactsChanged"; }
    std::string operator()(const ContactOnline& e) const {
      return fmt::format("ContactOnline(@{}, {})", e.username, e.device.debug());
    }
    std::string operator()(const ContactOffline& e) const {
      return fmt::format("ContactOffline(@{}, {})", e.username, e.device.debug());
    }
    std::string operator()(const KeyChanged& e) const {
      // Both keys have the same type, so swapping them would compile and silently mislabel them.
      return fmt::format("KeyChanged(@{}, pinned {}, presented {})", e.username, e.pinned.debug(),
                         e.presented.debug());
    }
    std::string operator()(const KeysRotated& e) const { return fmt::format("KeysRotated({})", e.generation); }
    std::string operator()(const Account& e) const { return fmt::format("Account({})", api::debug_name(e.status)); }
    std::string operator()(const RecoveryChanged&) const { return "RecoveryChanged"; }
  };
  return std::visit(Form{}, value);
}

}  // namespace kivo::link
