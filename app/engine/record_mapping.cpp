/*
 * Converts between the core's schema records and the UI's models by building a fresh value field
 * by field; the only state kept is a set of name tables, each filled on first use. Larger records
 * are built from the converters of smaller ones: snapshot and event share transfer, contacts,
 * link, identity and album, so a record looks the same whichever way it arrives. Enumerations
 * matched by name throw on a value without a partner, while pause, route and relay fall back by
 * position. A throw anywhere abandons the whole record being built.
 */
#include "app/engine/record_mapping.hpp"

#include <array>
#include <limits>
#include <string>

#include "app/engine/core_library.hpp"

namespace kivo::ui::mapping {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// An absent string stays absent and an empty one stays present but empty, so callers can tell the
// two apart.
std::optional<QString> text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return QString::fromStdString(*s);
}

QStringList texts(const std::vector<std::string>& v) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(v.size()));
  for (const auto& s : v) out.append(text(s));
  return out;
}

// Absence is tested on the optional, not on the number: 0 ms is a real time, the epoch itself.
std::optional<QDateTime> localTimeOf(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*ms);
}

// Copies by pointer range and not as a C string, so zero bytes inside a key or signature are kept.
// An empty array gives an empty result.
schema::Bytes bytes(const QByteArray& b) {
  return schema::Bytes(reinterpret_cast<const std::uint8_t*>(b.constData()),
                       reinterpret_cast<const std::uint8_t*>(b.constData()) + b.size());
}

std::optional<schema::Bytes> bytes(const std::optional<QByteArray>& b) {
  if (!b) return std::nullopt;
  return bytes(*b);
}

std::optional<std::string> stdText(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

// The UI value with the name of the core's value, looked up once per enumeration.
template <class To, schema::Enumeration From>
To byName(From v) {
  // One table exists per pair of enumerations, indexed by the core value's number. A core name the
  // UI lacks leaves an empty slot, so building the table does not throw; the failure comes only
  // when that value is really received.
  static const auto table = [] {
    constexpr auto& names = schema::EnumInfo<From>::names;
    std::array<std::optional<To>, names.size()> t{};
    for (std::size_t i = 0; i < names.size(); ++i) t[i] = enumNamed<To>(names[i]);
    return t;
  }();
  const auto i = static_cast<std::size_t>(v);
  // The range test must come first, since table[i] past the end is undefined. The message carries
  // the value's name when the number is in range and the bare number when it is not.
  if (i >= table.size() || !table[i]) {
    throw BridgeFailure("the UI has no " + std::string(schema::EnumInfo<From>::name) + " value " +
                        (i < table.size() ? std::string(schema::EnumInfo<From>::names[i]) : std::to_string(i)));
  }
  return *table[i];
}

// The core's value of the given name.
template <schema::Enumeration To>
To named(std::string_view name) {
  // The opposite direction to byName, used for the key callbacks' answers: the UI's spelling has
  // to exist in the core's enumeration, or the answer cannot be built and this throws.
  auto v = schema::enum_from_name<To>(name);
  if (!v) throw BridgeFailure("the core has no " + std::string(schema::EnumInfo<To>::name) + " value " + std::string(name));
  return *v;
}

// These strings are lookup keys for named, not display text. Changing one without the core's
// DeviceKeyState having the same name makes deviceKeyAnswer throw for that status.
std::string_view nameOf(DeviceKeyStatus s) {
  switch (s) {
    case DeviceKeyStatus::ready: return "ready";
    case DeviceKeyStatus::missing: return "missing";
    case DeviceKeyStatus::invalidated: return "invalidated";
    case DeviceKeyStatus::unavailable: return "unavailable";
    case DeviceKeyStatus::failed: return "failed";
  }
  // Reached only by a number outside the enumerators; it is reported as a failure.
  return "failed";
}

std::string_view nameOf(SignStatus s) {
  switch (s) {
    // The enumerator's trailing underscore must not reach the core, which is asked for "signed".
    case SignStatus::signed_: return "signed";
    case SignStatus::cancelled: return "cancelled";
    case SignStatus::invalidated: return "invalidated";
    case SignStatus::unavailable: return "unavailable";
    case SignStatus::failed: return "failed";
  }
  return "failed";
}

template <class E>
std::size_t indexOf(E e) {
  // A negative underlying value would turn into a very large index, so the range checks in the
  // callers below catch it as well.
  return static_cast<std::size_t>(e);
}

// Returns a copy of the payload. The kind and field name serve only the message, which tells which
// part of the event was absent. This throws EngineError, whereas an unmatched enumeration value
// inside the payload throws BridgeFailure.
template <class T>
T required(const std::optional<T>& v, schema::AppEventKind kind, const char* field) {
  if (!v) {
    throw EngineError(EngineErrorCode::internal, QStringLiteral("a %1 event without its %2")
                                                     .arg(QString::fromLatin1(schema::enum_name(kind)),
                                                          QString::fromLatin1(field)));
  }
  return *v;
}

}  // namespace

QDateTime localTime(std::int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

std::optional<TransferPhase> phaseAt(std::size_t index) {
  // The order here must equal the order of the core's phases, because only the number is compared:
  // 0 is sending, 4 is delivered, 8 is cancelled and 9 gives nothing. Inserting or swapping an
  // entry on one side alone would silently show the wrong phase.
  static constexpr std::array kPhases = {TransferPhase::sending,   TransferPhase::receiving, TransferPhase::paused,
                                         TransferPhase::held,      TransferPhase::delivered, TransferPhase::saved,
                                         TransferPhase::expired,   TransferPhase::failed,    TransferPhase::cancelled};
  if (index >= kPhases.size()) return std::nullopt;
  return kPhases[index];
}

PauseKind pauseKindAt(std::size_t index) {
  // Order matters here as in phaseAt, but a number past the end has a usable answer: 6 is error,
  // and so is 7. A newer core can add a reason at the end without making the transfer unreadable.
  static constexpr std::array kKinds = {PauseKind::none,           PauseKind::offline,    PauseKind::user,
                                        PauseKind::peerPaused,     PauseKind::waitingForWifi, PauseKind::lowStorage,
                                        PauseKind::error};
  return index < kKinds.size() ? kKinds[index] : PauseKind::error;
}

TransferRoute routeAt(std::size_t index) {
  static constexpr std::array kRoutes = {TransferRoute::unknown, TransferRoute::direct, TransferRoute::relayed,
                                         TransferRoute::held};
  return index < kRoutes.size() ? kRoutes[index] : TransferRoute::held;
}

RelayConnection relayAt(std::size_t index) {
  // With five entries, index 3 is connected, 4 is refused and 5 also reads as refused. A value
  // added before refused in the core needs its place in this list too.
  static constexpr std::array kRelays = {RelayConnection::unknown, RelayConnection::disabled,
                                         RelayConnection::connecting, RelayConnection::connected,
                                         RelayConnection::refused};
  return index < kRelays.size() ? kRelays[index] : RelayConnection::refused;
}

SignPurpose signPurposeAt(std::size_t index) { return index == 0 ? SignPurpose::registration : SignPurpose::rotateKeys; }

EngineError engineError(const schema::KivoError& e) {
  std::optional<std::chrono::seconds> retry;
  if (e.retry_after) retry = std::chrono::seconds(*e.retry_after);
  const auto i = indexOf(e.code);
  std::optional<EngineErrorCode> code;
  // The name is looked up only for a code within the list of names. Any other number leaves the
  // code empty and ends as internal, so converting an error does not fail on its code; the message
  // and retry delay are kept either way.
  if (i < schema::EnumInfo<schema::KivoErrorCode>::names.size()) code = codeNamed(schema::enum_name(e.code));
  return EngineError(code.value_or(EngineErrorCode::internal), text(e.message), retry);
}

namespace {

TransferPhase phase(schema::Phase p) {
  auto v = phaseAt(indexOf(p));
  if (!v) throw BridgeFailure("a transfer phase of index " + std::to_string(indexOf(p)));
  return *v;
}

}  // namespace

TransferStatus transferStatus(const schema::TransferStatus& s) {
  TransferStatus out;
  out.phase = phase(s.phase);
  // The pause kind is copied whatever the phase is; nothing here ties it to paused.
  out.pauseKind = pauseKindAt(indexOf(s.pause));
  out.failureCode = text(s.error_code);
  out.failureText = text(s.error_text);
  out.byPeer = s.by_peer;
  out.heldHoursLeft = s.held_hours;
  out.waitingForWifi = s.metered_wait;
  out.contactProblem = s.contact_problem;
  return out;
}

TransferFile transferFile(const schema::FileView& f) {
  TransferFile out;
  out.index = f.index;
  out.name = text(f.name);
  out.size = f.size;
  // Each file carries its own phase, separate from the one in its transfer's status, and neither
  // is derived from the other.
  out.phase = phase(f.phase);
  out.heldHoursLeft = f.held_hours;
  out.failureCode = text(f.error_code);
  out.failureText = text(f.error_text);
  out.bytesDone = f.done_bytes;
  out.savedPath = text(f.saved_path);
  return out;
}

Transfer transfer(const schema::TransferView& t) {
  Transfer out;
  out.id = text(t.id);
  out.peer = text(t.peer);
  out.direction = byName<TransferDirection>(t.direction);
  out.status = transferStatus(t.status);
  out.files.reserve(static_cast<qsizetype>(t.files.size()));
  // File order is kept. One file with an unknown phase throws out of the loop, and the whole
  // transfer is lost with it.
  for (const auto& f : t.files) out.files.append(transferFile(f));
  out.note = text(t.note);
  out.route = routeAt(indexOf(t.route));
  // Both totals are the core's own figures, not sums over the files converted above.
  out.bytesDone = t.done_bytes;
  out.bytesTotal = t.total_bytes;
  out.created = localTime(t.created_ms);
  out.updated = localTime(t.updated_ms);
  // Stays empty while the core gives no finishing time, unlike created and updated, which every
  // record has.
  out.finished = localTimeOf(t.finished_ms);
  out.live = t.live;
  out.canSendAgain = t.can_send_again;
  out.fromGuest = t.from_guest;
  out.albumId = text(t.album);
  out.albumOnly = t.album_only;
  return out;
}

TransferDetails transferDetails(const schema::TransferDetails& d) {
  TransferDetails out;
  out.speed = d.speed;
  // With no estimate from the core, timeLeft stays unset, which is different from zero seconds
  // left. movingTime below follows the same rule but counts in milliseconds.
  if (d.seconds_left) out.timeLeft = std::chrono::seconds(*d.seconds_left);
  out.route = routeAt(indexOf(d.route));
  out.bytesBeforeCompression = d.raw_bytes;
  out.bytesAfterCompression = d.wire_bytes;
  out.serverBytesDone = d.server_done_bytes;
  out.serverBytesTotal = d.server_total_bytes;
  out.heldUntil = localTimeOf(d.held_until_ms);
  out.partsDone = d.parts_done;
  out.partsTotal = d.parts_total;
  if (d.moving_ms) out.movingTime = std::chrono::milliseconds(*d.moving_ms);
  return out;
}

Contact contact(const schema::ContactView& c) {
  Contact out;
  out.username = text(c.username);
  out.online = c.online;
  out.myDevice = c.my_device;
  out.status = byName<ContactStatus>(c.status);
  out.since = localTime(c.since_ms);
  return out;
}

ContactsState contacts(const schema::ContactList& l) {
  ContactsState out;
  out.contacts.reserve(static_cast<qsizetype>(l.contacts.size()));
  for (const auto& c : l.contacts) out.contacts.append(contact(c));
  out.waiting.reserve(static_cast<qsizetype>(l.waiting.size()));
  // A waiting entry has only a name and a time, so it gets its own type and does not pass through
  // contact, which needs a status to match by name.
  for (const auto& w : l.waiting) {
    WaitingContact wc;
    wc.username = text(w.username);
    wc.since = localTime(w.since_ms);
    out.waiting.append(wc);
  }
  return out;
}

AddContactResult addContactResult(const schema::AddContactResult& r) {
  AddContactResult out;
  out.connected = r.connected;
  return out;
}

LinkInfo link(const schema::LinkStatus& l) {
  LinkInfo out;
  // The connection is matched by name and throws if unknown, while the relay state on the next
  // line falls back to refused. A new connection value therefore needs a UI partner before the
  // core sends it.
  out.connection = byName<LinkConnection>(l.state);
  out.relay = relayAt(indexOf(l.relay));
  out.relayDetail = text(l.relay_detail);
  out.engineRunning = l.engine_running;
  if (l.engine_error) out.error = engineError(*l.engine_error);
  return out;
}

Identity identity(const schema::IdentityStatus& s) {
  Identity out;
  out.kind = byName<IdentityKind>(s.kind);
  out.username = text(s.username);
  out.accountStatus = byName<AccountStatus>(s.account);
  if (s.pending_recovery) {
    PendingRecovery p;
    p.username = text(s.pending_recovery->username);
    // Seconds since the epoch, as milliseconds (saturating).
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
    // Clamping before the multiplication keeps it from overflowing, which is undefined for signed
    // integers. A deadline of 1700000000 s becomes 1700000000000 ms; anything above
    // 9223372036854775 s is held at that value, and the negative side is limited alike.
    const std::int64_t secs = std::clamp(s.pending_recovery->deadline, -kMax, kMax);
    p.deadline = localTime(secs * 1000);
    out.pendingRecovery = p;
  }
  return out;
}

RecoveryProgress recoveryProgress(const schema::RecoveryProgress& p) {
  RecoveryProgress out;
  out.state = byName<RecoveryState>(p.state);
  out.username = text(p.username);
  return out;
}

UsernameCheck usernameCheck(const schema::UsernameCheck& c) {
  UsernameCheck out;
  out.ok = c.ok;
  out.normalised = text(c.normalised);
  // The problem is set only when the core names one; ok is copied separately and not worked out
  // from it.
  if (c.problem) out.problem = byName<UsernameProblem>(*c.problem);
  return out;
}

Album album(const schema::AlbumView& a) {
  Album out;
  out.id = text(a.id);
  out.name = text(a.name);
  out.owner = text(a.owner);
  out.members = texts(a.members);
  out.pinned = a.pinned;
  out.created = localTime(a.created_ms);
  return out;
}

Invite invite(const schema::InviteView& i) {
  Invite out;
  out.identifier = text(i.id);
  out.webLink = text(i.web_link);
  out.appLink = text(i.link);
  out.expires = localTime(i.expires_ms);
  return out;
}

InvitePreview invitePreview(const schema::InvitePreviewView& p) {
  InvitePreview out;
  out.username = text(p.username);
  out.alreadyConnected = p.connected;
  return out;
}

GuestLink guestLink(const schema::GuestLinkView& l) {
  GuestLink out;
  out.address = text(l.url);
  // This is a remaining duration, not a point in time as in an invite's expiry. It is right for
  // the moment the core made the record, so whoever shows a countdown must subtract the time
  // passed since.
  out.lifetime = std::chrono::seconds(l.seconds_left);
  return out;
}

GuestOffer guestOffer(const schema::GuestOfferView& o) {
  GuestOffer out;
  out.batchId = text(o.id);
  out.name = text(o.name);
  out.address = text(o.address);
  out.files.reserve(static_cast<qsizetype>(o.files.size()));
  for (const auto& f : o.files) {
    GuestFile g;
    g.name = text(f.name);
    g.size = f.size;
    out.files.append(g);
  }
  // The total comes from the core and is not added up from the sizes above.
  out.totalBytes = o.total_bytes;
  return out;
}

GuestStatus guestStatus(const schema::GuestStatusView& s) {
  GuestStatus out;
  // No link leaves the field unset, and the offers are converted all the same.
  if (s.link) out.link = guestLink(*s.link);
  out.offers.reserve(static_cast<qsizetype>(s.offers.size()));
  for (const auto& o : s.offers) out.offers.append(guestOffer(o));
  return out;
}

// The snapshot is complete or not returned at all: one record that cannot be converted throws out
// of here. seq is copied unchanged, as event does for the single changes.
EngineSnapshot snapshot(const schema::AppSnapshot& s) {
  EngineSnapshot out;
  out.seq = s.seq;
  out.state.identity = identity(s.identity);
  out.state.link = link(s.link);
  out.state.contacts = contacts(s.contacts);
  QList<Transfer> transfers;
  transfers.reserve(static_cast<qsizetype>(s.transfers.size()));
  for (const auto& t : s.transfers) transfers.append(transfer(t));
  out.state.transfers = std::move(transfers);
  out.state.albums.reserve(static_cast<qsizetype>(s.albums.size()));
  for (const auto& a : s.albums) out.state.albums.append(album(a));
  out.state.metered = s.metered;
  return out;
}

EngineEvent event(const schema::AppEvent& e) {
  using K = schema::AppEventKind;
  EngineEvent out;
  out.seq = e.seq;
  switch (e.kind) {
    case K::TransferUpdated:
      // required runs before the converter, so a missing payload gives an EngineError naming the
      // field, and transfer only ever sees a real record.
      out.kind = TransferUpdated{transfer(required(e.transfer, e.kind, "transfer"))};
      break;
    case K::TransferRemoved:
      out.kind = TransferRemoved{text(required(e.transfer_id, e.kind, "transfer_id"))};
      break;
    case K::ContactsChanged:
      out.kind = ContactsChanged{contacts(required(e.contacts, e.kind, "contacts"))};
      break;
    case K::ContactOnline:
      // The three contact notices pass on only their kind, with no identity and no word of which
      // contact it was; any payload in the core's event is ignored.
      out.kind = NoticeEvent{EngineNotice::contactOnline, std::nullopt};
      break;
    case K::ContactOffline:
      out.kind = NoticeEvent{EngineNotice::contactOffline, std::nullopt};
      break;
    case K::KeyChanged:
      out.kind = NoticeEvent{EngineNotice::keyChanged, std::nullopt};
      break;
    case K::LinkChanged:
      out.kind = LinkChanged{link(required(e.link, e.kind, "link"))};
      break;
    case K::IdentityChanged:
      out.kind = IdentityChanged{identity(required(e.identity, e.kind, "identity"))};
      break;
    case K::IdentityInvalidated: {
      std::optional<Identity> id;
      // Here the identity is optional: without it the notice still goes out, where IdentityChanged
      // would throw.
      if (e.identity) id = identity(*e.identity);
      out.kind = NoticeEvent{EngineNotice::identityInvalidated, std::move(id)};
      break;
    }
    case K::Resync:
      out.kind = ResyncNeeded{};
      break;
    case K::GuestWaiting:
      out.kind = GuestWaiting{guestOffer(required(e.guest_offer, e.kind, "guest_offer"))};
      break;
    case K::GuestGone:
      out.kind = GuestGone{text(required(e.batch_id, e.kind, "batch_id"))};
      break;
    case K::GuestEnded:
      out.kind = GuestEnded{};
      break;
    case K::AlbumUpdated:
      out.kind = AlbumUpdated{album(required(e.album, e.kind, "album"))};
      break;
    case K::AlbumRemoved:
      out.kind = AlbumRemoved{text(required(e.album_id, e.kind, "album_id"))};
      break;
    default:
      // The message gives the kind as a number, since a kind outside the enumeration may have no
      // name. A kind added to the core ends here until it gets a case above.
      throw EngineError(EngineErrorCode::internal,
                        QStringLiteral("an event of kind %1").arg(static_cast<int>(e.kind)));
  }
  return out;
}

schema::DeviceDescriptor deviceDescriptor(const DeviceDescriptor& d) {
  schema::DeviceDescriptor out;
  out.platform = d.platform.toStdString();
  out.stable_id = d.stableId.toStdString();
  out.model = d.model.toStdString();
  out.os_version = d.osVersion.toStdString();
  out.name = d.name.toStdString();
  return out;
}

schema::DeviceKeyAnswer deviceKeyAnswer(const DeviceKeyResult& r) {
  schema::DeviceKeyAnswer out;
  out.state = named<schema::DeviceKeyState>(nameOf(r.status));
  // The key and detail are passed on whatever the status is; an absent key stays absent and does
  // not become empty bytes.
  out.public_key = bytes(r.publicKey);
  out.detail = stdText(r.detail);
  return out;
}

schema::SignAnswer signAnswer(const SignResult& r) {
  schema::SignAnswer out;
  out.outcome = named<schema::SignOutcome>(nameOf(r.status));
  // The core's list is not optional, so absent signatures and an empty list both arrive as no
  // signatures, and the outcome has to tell them apart. The order is kept, which lets each
  // signature be paired with its message.
  if (r.signatures) {
    out.signatures.reserve(static_cast<std::size_t>(r.signatures->size()));
    for (const auto& s : *r.signatures) out.signatures.push_back(bytes(s));
  }
  out.detail = stdText(r.detail);
  return out;
}

schema::SecretAnswer secretAnswer(const SecretResult& r) {
  schema::SecretAnswer out;
  // Uses the same statusName that the debug output prints, so the two share one set of spellings.
  out.outcome = named<schema::SecretOutcome>(statusName(r.status));
  out.bytes = bytes(r.bytes);
  out.detail = stdText(r.detail);
  return out;
}

}  // namespace kivo::ui::mapping
