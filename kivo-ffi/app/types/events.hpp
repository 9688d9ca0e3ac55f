/*
 * Defines the two records that keep the UI in step with the engine: a snapshot holding whole state
 * at one sequence number, and an event holding one change after it. Both reuse the view types of
 * the account, contact, guest, album and transfer headers, so a change has the same shape as the
 * state it updates. Each struct is followed by a description naming its fields in order; equality
 * and debug text are derived from that description.
 */
#pragma once
// The UI's event stream and the snapshot it starts from. Every event carries the next
// sequence number; the UI applies those greater than its snapshot's. Of the optional
// fields only the one its kind names is present.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/types/account.hpp"
#include "kivo-ffi/app/types/albums.hpp"
#include "kivo-ffi/app/types/contacts.hpp"
#include "kivo-ffi/app/types/guest.hpp"
#include "kivo-ffi/app/types/transfers.hpp"

namespace kivo::app {

using schema::AppEventKind;

// One flat struct serves the different kinds, so a reader looks at kind first and then at the
// optional belonging to it. A default event is Resync with sequence 0 and no payload.
struct AppEvent {
  AppEventKind kind = AppEventKind::Resync;
  std::int64_t seq = 0;
  std::optional<TransferView> transfer;
  std::optional<std::string> transfer_id;
  std::optional<ContactList> contacts;
  std::optional<std::string> username;
  std::optional<LinkStatus> link;
  std::optional<IdentityStatus> identity;
  std::optional<GuestOfferView> guest_offer;
  std::optional<std::string> batch_id;
  std::optional<AlbumView> album;
  std::optional<std::string> album_id;

  std::string debug() const;
  bool operator==(const AppEvent& o) const;
};

// The std::type_identity parameter selects this overload by type, without needing an AppEvent
// value. A member left out here would be missing from comparison and debug text. Keep the order:
// records cross the C API as arrays of fields, without names.
constexpr auto describe_record(std::type_identity<AppEvent>) {
  return codec::record("AppEvent", codec::field("kind", &AppEvent::kind), codec::field("seq", &AppEvent::seq),
                       codec::field("transfer", &AppEvent::transfer),
                       codec::field("transfer_id", &AppEvent::transfer_id),
                       codec::field("contacts", &AppEvent::contacts), codec::field("username", &AppEvent::username),
                       codec::field("link", &AppEvent::link), codec::field("identity", &AppEvent::identity),
                       codec::field("guest_offer", &AppEvent::guest_offer),
                       codec::field("batch_id", &AppEvent::batch_id), codec::field("album", &AppEvent::album),
                       codec::field("album_id", &AppEvent::album_id));
}

// Its seq is the point the lists were taken at: with seq 7, event 7 is already included and event
// 8 is the next to apply.
struct AppSnapshot {
  std::int64_t seq = 0;
  IdentityStatus identity;
  LinkStatus link;
  ContactList contacts;
  std::vector<TransferView> transfers;
  std::vector<AlbumView> albums;
  bool metered = false;

  std::string debug() const;
  bool operator==(const AppSnapshot& o) const;
};

constexpr auto describe_record(std::type_identity<AppSnapshot>) {
  return codec::record("AppSnapshot", codec::field("seq", &AppSnapshot::seq),
                       codec::field("identity", &AppSnapshot::identity), codec::field("link", &AppSnapshot::link),
                       codec::field("contacts", &AppSnapshot::contacts),
                       codec::field("transfers", &AppSnapshot::transfers),
                       codec::field("albums", &AppSnapshot::albums), codec::field("metered", &AppSnapshot::metered));
}

}  // namespace kivo::app
