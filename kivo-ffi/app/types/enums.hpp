#pragma once
// The enumerations of the API records. Each crosses to the UI as the i32 index of its
// value in declaration order; the names in the descriptions are the ones the UI knows
// them by. from_index refuses an index outside the listed range.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "kivo-proto/codec/record.hpp"

namespace kivo::app {

template <codec::Enumeration E>
constexpr std::int32_t to_index(E e) {
  return static_cast<std::int32_t>(e);
}

template <codec::Enumeration E>
constexpr std::optional<E> from_index(std::int32_t i) {
  constexpr auto n = describe_enum(std::type_identity<E>{}).names.size();
  if (i < 0 || static_cast<std::size_t>(i) >= n) return std::nullopt;
  return static_cast<E>(i);
}

// The value's name as the UI knows it ("peerPaused").
template <codec::Enumeration E>
constexpr std::string_view api_name(E e) {
  return codec::enum_name(e);
}

enum class TransferDirection : std::uint8_t { Outgoing, Incoming };

constexpr auto describe_enum(std::type_identity<TransferDirection>) {
  return codec::enumeration<TransferDirection>("TransferDirection",
                                               std::array<std::string_view, 2>{"outgoing", "incoming"});
}

// Sending, Receiving, Paused and Held are unfinished; the others are final.
enum class Phase : std::uint8_t { Sending, Receiving, Paused, Held, Delivered, Saved, Expired, Failed, Cancelled };

constexpr auto describe_enum(std::type_identity<Phase>) {
  return codec::enumeration<Phase>("Phase", std::array<std::string_view, 9>{"sending", "receiving", "paused", "held",
                                                                            "delivered", "saved", "expired",
                                                                            "failed", "cancelled"});
}

// Why a paused transfer waits.
enum class PauseKind : std::uint8_t { None, Offline, User, PeerPaused, WaitingForWifi, LowStorage, Error };

constexpr auto describe_enum(std::type_identity<PauseKind>) {
  return codec::enumeration<PauseKind>(
      "PauseKind",
      std::array<std::string_view, 7>{"none", "offline", "user", "peerPaused", "waitingForWifi", "lowStorage", "error"});
}

enum class RouteKind : std::uint8_t { Unknown, Direct, Relayed, Held };

constexpr auto describe_enum(std::type_identity<RouteKind>) {
  return codec::enumeration<RouteKind>("RouteKind",
                                       std::array<std::string_view, 4>{"unknown", "direct", "relayed", "held"});
}

enum class ContactStatusKind : std::uint8_t { Connected, KeyChanged, Removed };

constexpr auto describe_enum(std::type_identity<ContactStatusKind>) {
  return codec::enumeration<ContactStatusKind>("ContactStatusKind",
                                               std::array<std::string_view, 3>{"connected", "keyChanged", "removed"});
}

enum class LinkStateKind : std::uint8_t { NotStarted, Connecting, Online, Offline, Unauthorised, Replaced, Stopped };

constexpr auto describe_enum(std::type_identity<LinkStateKind>) {
  return codec::enumeration<LinkStateKind>(
      "LinkStateKind", std::array<std::string_view, 7>{"notStarted", "connecting", "online", "offline",
                                                       "unauthorised", "replaced", "stopped"});
}

enum class RelayStateKind : std::uint8_t { Unknown, Disabled, Connecting, Connected, Refused };

constexpr auto describe_enum(std::type_identity<RelayStateKind>) {
  return codec::enumeration<RelayStateKind>(
      "RelayStateKind",
      std::array<std::string_view, 5>{"unknown", "disabled", "connecting", "connected", "refused"});
}

enum class IdentityKind : std::uint8_t { Unregistered, Registered, KeyInvalidated };

constexpr auto describe_enum(std::type_identity<IdentityKind>) {
  return codec::enumeration<IdentityKind>(
      "IdentityKind", std::array<std::string_view, 3>{"unregistered", "registered", "keyInvalidated"});
}

enum class AccountStatusKind : std::uint8_t { Unknown, Pending, Approved, Rejected, Disabled };

constexpr auto describe_enum(std::type_identity<AccountStatusKind>) {
  return codec::enumeration<AccountStatusKind>(
      "AccountStatusKind",
      std::array<std::string_view, 5>{"unknown", "pending", "approved", "rejected", "disabled"});
}

enum class RecoveryState : std::uint8_t { Pending, Approved, Rejected, Closed };

constexpr auto describe_enum(std::type_identity<RecoveryState>) {
  return codec::enumeration<RecoveryState>("RecoveryState",
                                           std::array<std::string_view, 4>{"pending", "approved", "rejected", "closed"});
}

enum class UsernameProblem : std::uint8_t { Length, Character };

constexpr auto describe_enum(std::type_identity<UsernameProblem>) {
  return codec::enumeration<UsernameProblem>("UsernameProblem", std::array<std::string_view, 2>{"length", "character"});
}

}  // namespace kivo::app
