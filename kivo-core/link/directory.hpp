#pragma once
// The contact directory: for every contact the certificate this device pinned for it,
// for every contact device its last known presence, the user's adds still waiting for an
// answer, and a counter of changes to what the pins file holds.
//
// One rule of trust: a contact's device is trusted only through its pinned certificate.
// When the server shows another device key for a pinned username, that key is recorded as
// presented and the contact is questioned (untrusted) while the pin stays as it was. A
// pinned certificate is replaced only by a verified certificate of the same device key
// with a higher generation.
//
// DirState has no lock of its own and never waits: the server link keeps the live one
// behind a plain lock and changes pins on a copy (the update cycle of Shared::update_pins),
// so a change of pins is visible only once it is saved. Presence is changed in place and
// never saved.
//
// The pins file ("contacts.cbor" in the link directory) is the CBOR map
// {"version": 1, "contacts": [StoredContact, ...]}, contacts sorted by username.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/link/link_event.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/codec/record.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-proto/username.hpp"

namespace kivo::link {

using api::PeerAddr;

// Transport keys of earlier certificates a contact keeps.
inline constexpr std::size_t kMaxRetired = 8;
// Direct addresses of a device's presence that are kept (and published): the engine
// sends a handshake to every direct address it is given.
inline constexpr std::size_t kMaxDirectAddrs = 32;

// One pin.
struct StoredContact {
  Username username;  // equals its key in the directory
  DeviceKey device_key;
  DeviceCert cert;  // its device key always equals device_key
  std::int64_t since = 0;
  bool connected = false;  // the server lists the contact as connected
  std::optional<DeviceKey> presented_key;  // another device key the server showed for the username
  bool mine = false;                       // one of the user's own devices
  std::vector<TransportKey> retired;       // of earlier pinned certificates, oldest first, at most 8

  // Connected and not questioned.
  bool trusted() const { return connected && !presented_key; }
  // Pins `next`; the transport key it replaces joins the retired keys (the 8 newest are
  // kept) and the new one leaves them.
  void replace_cert(const DeviceCert& next);

  std::string debug() const;
  bool operator==(const StoredContact&) const = default;
};

constexpr auto describe_record(std::type_identity<StoredContact>) {
  return codec::record("StoredContact", codec::field("username", &StoredContact::username),
                       codec::field("device_key", &StoredContact::device_key),
                       codec::field("cert", &StoredContact::cert), codec::field("since", &StoredContact::since),
                       codec::field("connected", &StoredContact::connected),
                       codec::field("presented_key", &StoredContact::presented_key),
                       codec::field_or("mine", &StoredContact::mine),
                       codec::field_or("retired", &StoredContact::retired));
}

inline constexpr std::uint16_t kPinsVersion = 1;

// The pins file's document.
struct ContactsDoc {
  std::uint16_t version = kPinsVersion;  // read, never looked at
  std::vector<StoredContact> contacts;
  bool operator==(const ContactsDoc&) const = default;
};

constexpr auto describe_record(std::type_identity<ContactsDoc>) {
  return codec::record("ContactsDoc", codec::field("version", &ContactsDoc::version),
                       codec::field("contacts", &ContactsDoc::contacts));
}

std::vector<std::uint8_t> encode_contacts_doc(const ContactsDoc& doc);
// The reader's error names the record it expected ("struct ContactsDoc", "struct StoredContact").
codec::Result<ContactsDoc> decode_contacts_doc(std::span<const std::uint8_t> bytes);

// A contact device's last known presence.
struct Presence {
  bool online = false;
  std::optional<PeerAddr> addr;  // none while offline or when the server gave none
  bool operator==(const Presence&) const = default;
};

struct ContactStatus {
  enum class Kind { Connected, KeyChanged, Removed };
  Kind kind = Kind::Removed;
  std::optional<DeviceKey> presented;  // KeyChanged only

  static ContactStatus connected() { return {Kind::Connected, std::nullopt}; }
  static ContactStatus key_changed(const DeviceKey& k) { return {Kind::KeyChanged, k}; }
  static ContactStatus removed() { return {Kind::Removed, std::nullopt}; }
  bool operator==(const ContactStatus&) const = default;
};

// The view of one pin that the application is given.
struct ContactInfo {
  Username username;
  DeviceKey device_key;  // pinned
  DeviceCert cert;       // pinned
  std::int64_t since = 0;
  ContactStatus status;
  bool online = false;  // a trusted contact whose device is online
  bool mine = false;

  std::string debug() const;
  bool operator==(const ContactInfo&) const = default;
};

// What taking one contact record from the server came to.
struct Applied {
  enum class Kind {
    Connected,   // trusted now and not before: newly pinned, listed again, or its key question cleared
    Unchanged,   // already trusted with this key (perhaps a newer certificate pinned), or the same presented key again
    KeyChanged,  // the server shows another device key for a pinned contact
    Rejected,    // the record does not hold together; nothing changed
  };
  Kind kind = Kind::Rejected;
  DeviceKey pinned;     // KeyChanged only
  DeviceKey presented;  // KeyChanged only

  static Applied of(Kind k) { return {k, {}, {}}; }
  static Applied key_changed(const DeviceKey& pinned, const DeviceKey& presented) {
    return {Kind::KeyChanged, pinned, presented};
  }
  std::string debug() const;
  bool operator==(const Applied&) const = default;
};

// What a contact list from the server came to: the events to emit and the devices the
// engine must disconnect, each in order.
struct Reconciled {
  std::vector<LinkEvent> events;
  std::vector<DeviceKey> cut_off;
  bool operator==(const Reconciled&) const = default;
};

class DirState {
 public:
  DirState() = default;

  // A full, independent copy (presence, counter and flag included).
  DirState clone() const { return *this; }

  // Puts a pin under its username, replacing an earlier one. Not a change: this is how
  // the pins are loaded.
  void put(StoredContact c);

  // In username order (byte order, a prefix first).
  const std::map<Username, StoredContact>& contacts() const { return contacts_; }
  const std::map<DeviceKey, Presence>& presence() const { return presence_; }
  const std::vector<api::WaitingAdd>& waiting() const { return waiting_; }
  std::uint64_t changes() const { return changes_; }
  // Whether a presence snapshot was applied on the current event-stream connection:
  // until then a device without a presence record is asked about, not taken as offline.
  bool presence_live() const { return presence_live_; }
  // The event stream's connection ended: presence is no longer pushed.
  void end_presence_live() { presence_live_ = false; }

  // Merges the server's contact list and waiting list.
  Reconciled reconcile(const api::ContactList& list);
  // Takes one contact record from the server.
  Applied apply_contact(const api::Contact& c);
  // Pins a rotated certificate of a trusted contact: true when the pin changed.
  bool update_cert(const DeviceCert& cert);
  // Every connected contact pinned with, or presenting, the key becomes not connected:
  // true when any changed.
  bool remove_device(const DeviceKey& key);
  // Replaces the device's presence record (its first 32 direct addresses kept): true
  // when the device came online.
  bool set_presence(const DeviceKey& key, Presence p);
  // Replaces every presence record (a later entry for a device wins; the first 32 direct
  // addresses kept), marks presence live, and gives the devices that came online, in the
  // order they are first listed.
  std::vector<DeviceKey> apply_snapshot(const std::vector<api::PresenceResponse>& entries);
  // Takes the pins, the waiting adds and the counter of a prepared copy; the live
  // presence and its flag stay.
  void install_pins(DirState copy);
  // Removes the pin and the waiting adds of the username; counts a change only when a
  // pin went. Presence stays.
  std::optional<StoredContact> forget(const Username& name);
  // None: no such pin; false: the flag already had the value; true: it was changed.
  std::optional<bool> set_mine(const Username& name, bool mine);

  // Version 1 and the pins in username order.
  ContactsDoc doc() const;
  ContactInfo info(const StoredContact& c) const;
  std::optional<ContactInfo> contact(const Username& name) const;
  // Where to dial a trusted contact device that is online. Online without an address: no
  // direct addresses, the default relay and the pinned certificate's transport key.
  std::optional<PeerAddr> lookup(const DeviceKey& key, const std::optional<std::string>& default_relay) const;
  // The pinned certificate of the first contact with the device key, if it is trusted.
  std::optional<DeviceCert> cert_of(const DeviceKey& key) const;
  bool is_online(const DeviceKey& key) const;
  std::optional<Username> username_of(const DeviceKey& key) const;

  // "DirState(<n> pinned, <n> waiting, <n> presence records, changes <n>)".
  std::string debug() const;

  DirState(DirState&&) noexcept = default;
  DirState& operator=(DirState&&) noexcept = default;
  ~DirState() = default;

 private:
  // Copies are made only by clone().
  DirState(const DirState&) = default;
  DirState& operator=(const DirState&) = default;

  // The look-ups by device key act on the first contact (in username order) with it.
  StoredContact* first_with(const DeviceKey& key);
  const StoredContact* first_with(const DeviceKey& key) const;

  std::map<Username, StoredContact> contacts_;
  std::map<DeviceKey, Presence> presence_;
  std::vector<api::WaitingAdd> waiting_;
  std::uint64_t changes_ = 0;
  bool presence_live_ = false;
};

// The directory the pins file's bytes give: the contacts whose certificate is for their
// own device key and verifies, a later one of a username replacing an earlier one. Bytes
// that do not decode give an empty directory.
DirState pins_from_bytes(std::span<const std::uint8_t> bytes);
// The same from the file; a file that cannot be read gives an empty directory.
DirState load_pins(const std::filesystem::path& file);

// The pins file. Its writes are serialised by the caller (the link's pin-update lock).
class PinFile {
 public:
  // Writes run on `blocking`.
  PinFile(std::filesystem::path path, boost::asio::any_io_executor blocking)
      : path_(std::move(path)), blocking_(std::move(blocking)) {}

  const std::filesystem::path& path() const { return path_; }
  // Saves the directory's pins with the private atomic write on the blocking pool.
  boost::asio::awaitable<IoResult<void>> write(const DirState& state) const;

  // "PinFile(<path>)".
  std::string debug() const { return "PinFile(" + path_.string() + ")"; }

 private:
  std::filesystem::path path_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace kivo::link
