/*
 * Holds the rules by which server records, verified certificates and user actions may change the
 * pins, and turns the pins into file bytes and back. A contact list runs each record through
 * apply_contact and then marks connected pins the list lacks as removed. Changes to what the file
 * holds raise the counter, while presence and waiting adds do not. For an update, the pins of a
 * changed copy are encoded by PinFile::write, and install_pins later moves them into the live
 * state without touching its presence.
 */
#include "kivo-core/link/directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/read_file.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-proto/codec/debug_form.hpp"
#include "kivo-proto/codec/document_source.hpp"

namespace kivo::link {

namespace {

// A record from the server holds together when its certificate is for its device key
// and verifies.
bool holds_together(const DeviceKey& key, const DeviceCert& cert) {
  // The signature alone is not enough: a valid certificate of another device must not be pinned
  // under this key.
  return cert.device_key == key && cert.verify_self_signature().has_value();
}

void cap_direct(std::optional<PeerAddr>& addr) {
  // The addresses at the front are kept: of 40, the last 8 are dropped.
  if (addr && addr->direct_addrs.size() > kMaxDirectAddrs) addr->direct_addrs.resize(kMaxDirectAddrs);
}

}  // namespace

// ---- the pins file's document ----

std::vector<std::uint8_t> encode_contacts_doc(const ContactsDoc& doc) { return codec::encode_cbor(doc); }

codec::Result<ContactsDoc> decode_contacts_doc(std::span<const std::uint8_t> bytes) {
  return codec::decode_document<ContactsDoc>(bytes);
}

// ---- records ----

void StoredContact::replace_cert(const DeviceCert& next) {
  const TransportKey old = cert.transport_key;
  // A new certificate may keep its transport key, in which case nothing is retired. A key already
  // in the list is not added twice.
  if (next.transport_key != old && std::find(retired.begin(), retired.end(), old) == retired.end()) {
    retired.push_back(old);
    if (retired.size() > kMaxRetired) {
      // The oldest keys are at the front. The number is computed because a list loaded from the
      // file is not trimmed: 10 loaded and 1 added make 11, so 3 go.
      retired.erase(retired.begin(), retired.begin() + static_cast<std::ptrdiff_t>(retired.size() - kMaxRetired));
    }
  }
  // A key taken into use again must not count as retired. Going from K1 to K2 leaves [K1]; going
  // back to K1 adds K2 and erases K1, leaving [K2].
  std::erase(retired, next.transport_key);
  cert = next;
}

std::string StoredContact::debug() const { return codec::record_debug(*this); }

std::string ContactInfo::debug() const {
  std::string shown;
  switch (status.kind) {
    case ContactStatus::Kind::Connected: shown = "connected"; break;
    // Relies on presented being set for this kind, as ContactStatus::key_changed does.
    case ContactStatus::Kind::KeyChanged: shown = "key changed to " + status.presented->debug(); break;
    case ContactStatus::Kind::Removed: shown = "removed"; break;
  }
  return fmt::format("ContactInfo(@{}, {}, {}{}{})", username.text(), device_key.debug(), shown,
                     online ? ", online" : "", mine ? ", mine" : "");
}

std::string Applied::debug() const {
  switch (kind) {
    case Kind::Connected: return "Connected";
    case Kind::Unchanged: return "Unchanged";
    case Kind::KeyChanged: return "KeyChanged(pinned " + pinned.debug() + ", presented " + presented.debug() + ")";
    case Kind::Rejected: return "Rejected";
  }
  return "?";
}

// ---- the directory ----

void DirState::put(StoredContact c) {
  // The key is copied out first, because the record it comes from is moved in the same call.
  Username name = c.username;
  contacts_.insert_or_assign(std::move(name), std::move(c));
}

StoredContact* DirState::first_with(const DeviceKey& key) {
  // The map is ordered by username, so finding a device key is a linear scan.
  for (auto& [name, c] : contacts_) {
    if (c.device_key == key) return &c;
  }
  return nullptr;
}

const StoredContact* DirState::first_with(const DeviceKey& key) const {
  for (const auto& [name, c] : contacts_) {
    if (c.device_key == key) return &c;
  }
  return nullptr;
}

Applied DirState::apply_contact(const api::Contact& c) {
  // Checked before anything else, so a bad record can neither create a pin nor question one.
  if (!holds_together(c.device_key, c.cert)) return Applied::of(Applied::Kind::Rejected);
  auto it = contacts_.find(c.username);
  // The first key seen for a username is the one pinned; later records are measured against it.
  if (it == contacts_.end()) {
    StoredContact pin;
    pin.username = c.username;
    pin.device_key = c.device_key;
    pin.cert = c.cert;
    pin.since = c.since;
    pin.connected = true;
    contacts_.emplace(c.username, std::move(pin));
    ++changes_;
    return Applied::of(Applied::Kind::Connected);
  }
  StoredContact& pin = it->second;
  if (pin.device_key != c.device_key) {
    // The same question asked again is not news. With A pinned, B gives KeyChanged, B again gives
    // Unchanged, and then C gives KeyChanged once more.
    if (pin.presented_key == c.device_key && pin.connected) return Applied::of(Applied::Kind::Unchanged);
    // Only the presented key is recorded. The pinned device key and certificate stay, and the
    // record's own certificate is not kept.
    pin.presented_key = c.device_key;
    pin.connected = true;
    ++changes_;
    return Applied::key_changed(pin.device_key, c.device_key);
  }
  if (pin.trusted()) {
    // Generations only go up: with 3 pinned, a record with 2 or 3 is ignored and 4 replaces it.
    // The counter then rises although the result is Unchanged.
    if (c.cert.generation > pin.cert.generation) {
      pin.replace_cert(c.cert);
      ++changes_;
    }
    return Applied::of(Applied::Kind::Unchanged);
  }
  // The server shows the pinned key for a contact that was removed or questioned, so the old pin
  // is trusted again and a pending question is cleared.
  pin.connected = true;
  pin.presented_key.reset();
  pin.since = c.since;
  if (c.cert.generation > pin.cert.generation) pin.replace_cert(c.cert);
  ++changes_;
  return Applied::of(Applied::Kind::Connected);
}

Reconciled DirState::reconcile(const api::ContactList& list) {
  Reconciled out;
  // A record that does not hold together still counts as listed.
  std::set<Username> listed;
  // Gathered from the raw list, so a rejected record does not make its contact look removed below.
  for (const auto& c : list.contacts) listed.insert(c.username);

  bool changed = false;
  for (const auto& c : list.contacts) {
    const Applied a = apply_contact(c);
    switch (a.kind) {
      case Applied::Kind::Connected: changed = true; break;
      case Applied::Kind::KeyChanged:
        // The device to disconnect is the pinned one, whose contact has just lost its trust.
        out.cut_off.push_back(a.pinned);
        out.events.emplace_back(LinkEvent::KeyChanged{c.username.text(), a.pinned, a.presented});
        changed = true;
        break;
      case Applied::Kind::Unchanged:
      case Applied::Kind::Rejected: break;
    }
  }

  bool dropped = false;
  for (auto& [name, pin] : contacts_) {
    if (!pin.connected || listed.contains(name)) continue;
    // The pin is kept and only marked. If the contact is listed again with another device key,
    // that is noticed as a key change instead of being pinned as new.
    pin.connected = false;
    pin.presented_key.reset();
    out.cut_off.push_back(pin.device_key);
    dropped = true;
  }
  if (dropped) {
    ++changes_;
    changed = true;
  }

  // A new waiting list (in the server's order) is a change of its own, but not of the pins.
  if (waiting_ != list.waiting) {
    waiting_ = list.waiting;
    changed = true;
  }
  // Sent at most once and after the key changes: two changed keys and one dropped contact give
  // three devices to cut off, two KeyChanged events and one ContactsChanged.
  if (changed) out.events.emplace_back(LinkEvent::ContactsChanged{});
  return out;
}

bool DirState::update_cert(const DeviceCert& cert) {
  if (!cert.verify_self_signature()) return false;
  StoredContact* pin = first_with(cert.device_key);
  // An equal generation is refused too, so handing in the same certificate twice changes the pin
  // once.
  if (pin == nullptr || !pin->trusted() || pin->cert.generation >= cert.generation) return false;
  pin->replace_cert(cert);
  ++changes_;
  return true;
}

bool DirState::remove_device(const DeviceKey& key) {
  bool any = false;
  for (auto& [name, pin] : contacts_) {
    // A match on the presented key counts as well, so removing the device that raised a key
    // question also disconnects the contact. The pin itself stays.
    if (!pin.connected || (pin.device_key != key && pin.presented_key != key)) continue;
    pin.connected = false;
    pin.presented_key.reset();
    any = true;
  }
  if (any) ++changes_;
  return any;
}

bool DirState::set_presence(const DeviceKey& key, Presence p) {
  cap_direct(p.addr);
  const auto it = presence_.find(key);
  // Must be read before the insert below, which overwrites the record that the iterator points to.
  const bool was_online = it != presence_.end() && it->second.online;
  const bool online = p.online;
  presence_.insert_or_assign(key, std::move(p));
  return online && !was_online;
}

std::vector<DeviceKey> DirState::apply_snapshot(const std::vector<api::PresenceResponse>& entries) {
  std::set<DeviceKey> was_online;
  // The earlier state is noted before the records are replaced; without it, devices that were
  // already online would be reported again.
  for (const auto& [key, p] : presence_) {
    if (p.online) was_online.insert(key);
  }
  std::map<DeviceKey, Presence> next;
  for (const auto& e : entries) {
    Presence p{e.online, e.addr};
    cap_direct(p.addr);
    next.insert_or_assign(e.device_key, std::move(p));
  }
  // The whole map is exchanged, so a device missing from the snapshot loses its record and counts
  // as offline.
  presence_ = std::move(next);
  presence_live_ = true;

  std::vector<DeviceKey> came_online;
  for (const auto& e : entries) {
    // The stored record is asked, not the entry: a device listed first as online and later as
    // offline ends offline and is not reported.
    if (!presence_.at(e.device_key).online || was_online.contains(e.device_key)) continue;
    if (std::find(came_online.begin(), came_online.end(), e.device_key) != came_online.end()) continue;
    came_online.push_back(e.device_key);
  }
  return came_online;
}

void DirState::install_pins(DirState copy) {
  // The copy's presence is deliberately left behind, since the live one may have moved on while
  // the copy was being saved.
  contacts_ = std::move(copy.contacts_);
  waiting_ = std::move(copy.waiting_);
  changes_ = copy.changes_;
}

std::optional<StoredContact> DirState::forget(const Username& name) {
  // Done before the pin is looked for, so a username with only a waiting add is cleaned up as
  // well.
  std::erase_if(waiting_, [&](const api::WaitingAdd& w) { return w.username == name; });
  // The pinned key leaves with the entry, so a later record for this username is pinned as a new
  // contact.
  auto node = contacts_.extract(name);
  if (node.empty()) return std::nullopt;
  ++changes_;
  return std::move(node.mapped());
}

std::optional<bool> DirState::set_mine(const Username& name, bool mine) {
  auto it = contacts_.find(name);
  if (it == contacts_.end()) return std::nullopt;
  if (it->second.mine == mine) return false;
  it->second.mine = mine;
  ++changes_;
  return true;
}

ContactsDoc DirState::doc() const {
  ContactsDoc d;
  d.contacts.reserve(contacts_.size());
  // The map's order gives the file its order by username.
  for (const auto& [name, pin] : contacts_) d.contacts.push_back(pin);
  return d;
}

ContactInfo DirState::info(const StoredContact& c) const {
  ContactInfo out;
  out.username = c.username;
  out.device_key = c.device_key;
  out.cert = c.cert;
  out.since = c.since;
  out.mine = c.mine;
  // Tested first because a questioned contact is normally marked connected as well.
  if (c.presented_key) {
    out.status = ContactStatus::key_changed(*c.presented_key);
  } else if (c.connected) {
    out.status = ContactStatus::connected();
  } else {
    out.status = ContactStatus::removed();
  }
  // For an untrusted contact online stays false, whatever its presence record says.
  if (c.trusted()) {
    const auto it = presence_.find(c.device_key);
    out.online = it != presence_.end() && it->second.online;
  }
  return out;
}

std::optional<ContactInfo> DirState::contact(const Username& name) const {
  const auto it = contacts_.find(name);
  if (it == contacts_.end()) return std::nullopt;
  return info(it->second);
}

std::optional<PeerAddr> DirState::lookup(const DeviceKey& key, const std::optional<std::string>& default_relay) const {
  const StoredContact* pin = first_with(key);
  // The first pin with the key decides alone; if it is untrusted, a later username with the same
  // key is not tried.
  if (pin == nullptr || !pin->trusted()) return std::nullopt;
  const auto it = presence_.find(key);
  if (it == presence_.end() || !it->second.online) return std::nullopt;
  if (it->second.addr) return it->second.addr;
  return PeerAddr{pin->cert.transport_key, default_relay, {}};
}

std::optional<DeviceCert> DirState::cert_of(const DeviceKey& key) const {
  const StoredContact* pin = first_with(key);
  if (pin == nullptr || !pin->trusted()) return std::nullopt;
  return pin->cert;
}

// This is the bare presence record, with no look at pins or trust.
bool DirState::is_online(const DeviceKey& key) const {
  const auto it = presence_.find(key);
  return it != presence_.end() && it->second.online;
}

std::optional<Username> DirState::username_of(const DeviceKey& key) const {
  const StoredContact* pin = first_with(key);
  if (pin == nullptr) return std::nullopt;
  return pin->username;
}

std::string DirState::debug() const {
  return fmt::format("DirState({} pinned, {} waiting, {} presence records, changes {})", contacts_.size(),
                     waiting_.size(), presence_.size(), changes_);
}

// ---- loading and saving ----

DirState pins_from_bytes(std::span<const std::uint8_t> bytes) {
  DirState d;
  auto doc = decode_contacts_doc(bytes);
  if (!doc) return d;
  for (auto& c : doc->contacts) {
    // A record that fails is left out on its own and the others still load. Loading through put
    // leaves the change counter at zero.
    if (holds_together(c.device_key, c.cert)) d.put(std::move(c));
  }
  return d;
}

DirState load_pins(const std::filesystem::path& file) {
  auto bytes = read_file_if_present(file);
  // A failed read and an absent file are told apart by the reader but treated alike here.
  if (!bytes || !*bytes) return DirState{};
  return pins_from_bytes(**bytes);
}

boost::asio::awaitable<IoResult<void>> PinFile::write(const DirState& state) const {
  // The pins are encoded here, before the job is handed over. The job owns its path and bytes, so
  // the blocking pool never reads the directory state.
  auto job = [path = path_, bytes = encode_contacts_doc(state.doc())] { return write_private_atomic(path, bytes); };
  auto done = co_await async::blocking(blocking_, std::move(job));
  // Two results are nested: this one tells whether the job ran, and the inner one, returned below,
  // whether the write succeeded.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

}  // namespace kivo::link
