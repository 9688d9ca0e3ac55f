/*
 * Hashes the UI models and answers small questions about them, such as which contacts are people.
 * The hash functions hand their fields in a fixed order to hashing::values, and a nested model
 * brings in its own qHash, so a change to TransferFile's hash also changes those of Transfer and
 * AlbumFile. Values that compare equal must hash equal, so a field that operator== ignores must
 * stay out.
 */
#include "app/engine/models.hpp"

namespace kivo::ui {

using hashing::values;

// A missing heldHoursLeft contributes 0, while a present 0 goes through combine(1, ...), so the
// two normally hash apart.
size_t qHash(const TransferStatus& v, size_t seed) {
  return values(seed, v.phase, v.pauseKind, v.failureCode, v.failureText, v.byPeer, v.heldHoursLeft, v.waitingForWifi,
                v.contactProblem);
}

size_t qHash(const TransferFile& v, size_t seed) {
  return values(seed, v.index, v.name, v.size, v.phase, v.heldHoursLeft, v.failureCode, v.failureText, v.bytesDone,
                v.savedPath);
}

// Progress fields take part, so the hash changes as a transfer moves; only the id can serve as a
// key over time.
size_t qHash(const Transfer& v, size_t seed) {
  return values(seed, v.id, v.peer, v.direction, v.status, v.files, v.note, v.route, v.bytesDone, v.bytesTotal,
                v.created, v.updated, v.finished, v.live, v.canSendAgain, v.fromGuest, v.albumId, v.albumOnly);
}

// Durations hash by count alone: 2 s and 2 ms both enter as 2, which is enough because each field
// has one fixed unit.
size_t qHash(const TransferDetails& v, size_t seed) {
  return values(seed, v.speed, v.timeLeft, v.route, v.bytesBeforeCompression, v.bytesAfterCompression,
                v.serverBytesDone, v.serverBytesTotal, v.heldUntil, v.partsDone, v.partsTotal, v.movingTime);
}

size_t qHash(const Contact& v, size_t seed) {
  return values(seed, v.username, v.online, v.myDevice, v.status, v.since);
}

size_t qHash(const WaitingContact& v, size_t seed) { return values(seed, v.username, v.since); }

QList<Contact> ContactsState::people() const {
  QList<Contact> out;
  for (const auto& c : contacts)
    if (!c.myDevice) out.append(c);
  return out;
}

QList<Contact> ContactsState::myDevices() const {
  QList<Contact> out;
  for (const auto& c : contacts)
    if (c.myDevice) out.append(c);
  return out;
}

// Compares case-sensitively, so "Ana" does not find "ana"; people still in waiting are not
// searched.
std::optional<Contact> ContactsState::byUsername(const QString& username) const {
  for (const auto& c : contacts)
    if (c.username == username) return c;
  return std::nullopt;
}

size_t qHash(const ContactsState& v, size_t seed) { return values(seed, v.contacts, v.waiting); }

size_t qHash(const LinkInfo& v, size_t seed) {
  return values(seed, v.connection, v.relay, v.relayDetail, v.engineRunning, v.error);
}

size_t qHash(const PendingRecovery& v, size_t seed) { return values(seed, v.username, v.deadline); }

bool Identity::canUseApp() const {
  // A pending, rejected or disabled account is kept out, and so is an invalidated key whatever the
  // account status.
  return kind == IdentityKind::registered &&
         (accountStatus == AccountStatus::approved || accountStatus == AccountStatus::unknown);
}

size_t qHash(const Identity& v, size_t seed) {
  return values(seed, v.kind, v.username, v.accountStatus, v.pendingRecovery);
}

size_t qHash(const RecoveryProgress& v, size_t seed) { return values(seed, v.state, v.username); }

size_t qHash(const UsernameCheck& v, size_t seed) { return values(seed, v.ok, v.normalised, v.problem); }

size_t qHash(const Album& v, size_t seed) {
  return values(seed, v.id, v.name, v.owner, v.members, v.pinned, v.created);
}

size_t qHash(const AlbumFile& v, size_t seed) { return values(seed, v.sender, v.file); }

size_t qHash(const Invite& v, size_t seed) { return values(seed, v.identifier, v.webLink, v.appLink, v.expires); }

size_t qHash(const InvitePreview& v, size_t seed) { return values(seed, v.username, v.alreadyConnected); }

size_t qHash(const AddContactResult& v, size_t seed) { return values(seed, v.connected); }

QString GuestLink::toString() const {
  return QStringLiteral("GuestLink(<hidden>, %1s)").arg(static_cast<qint64>(lifetime.count()));
}

size_t qHash(const GuestLink& v, size_t seed) { return values(seed, v.address, v.lifetime); }

QDebug operator<<(QDebug d, const GuestLink& v) {
  // Puts the caller's quoting and spacing back on return, so the settings below do not leak into
  // the rest of the line.
  const QDebugStateSaver saver(d);
  d.noquote().nospace() << v.toString();
  return d;
}

size_t qHash(const GuestFile& v, size_t seed) { return values(seed, v.name, v.size); }

size_t qHash(const GuestOffer& v, size_t seed) {
  return values(seed, v.batchId, v.name, v.address, v.files, v.totalBytes);
}

size_t qHash(const GuestStatus& v, size_t seed) { return values(seed, v.link, v.offers); }

size_t qHash(const TransferCounts& v, size_t seed) { return values(seed, v.moving, v.waiting, v.finished); }

// Each step mixes into the result of the one before, so swapping model and name normally gives
// another hash.
size_t qHash(const DeviceDescriptor& v, size_t seed) {
  return values(seed, v.platform, v.stableId, v.model, v.osVersion, v.name);
}

}  // namespace kivo::ui
