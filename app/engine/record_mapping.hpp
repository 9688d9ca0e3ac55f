#pragma once
// The core's records (kivo_schema.hpp) as the UI's models, and the UI's values as the
// core's records. Times: milliseconds since the epoch become local date-times (a pending
// recovery's deadline arrives in seconds). Durations: the guest link's lifetime, an
// error's retry delay and a transfer's time left are whole seconds; its moving time is
// milliseconds. Enumerations are matched by name, except the ones taken by position
// below (whose later values the UI folds into its last one).

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

#include "app/engine/engine_error.hpp"
#include "app/engine/engine_state.hpp"
#include "app/engine/models.hpp"
#include "app/engine/platform_keys.hpp"
#include "kivo_schema.hpp"

namespace kivo::ui::mapping {

// Milliseconds since the epoch as a local date-time.
QDateTime localTime(std::int64_t ms);

// By position: the core value's index. phaseAt gives none for an index past cancelled.
std::optional<TransferPhase> phaseAt(std::size_t index);
PauseKind pauseKindAt(std::size_t index);          // any index past error is error
TransferRoute routeAt(std::size_t index);          // any index past held is held
RelayConnection relayAt(std::size_t index);        // any index past refused is refused
SignPurpose signPurposeAt(std::size_t index);      // 0 is registration, any other rotateKeys

// The code of the same name, the message, the delay in seconds. A code the UI does not
// know (never, while the names agree) is internal.
EngineError engineError(const schema::KivoError& e);

// Each throws BridgeFailure for a phase the UI does not know.
TransferStatus transferStatus(const schema::TransferStatus& s);
TransferFile transferFile(const schema::FileView& f);
Transfer transfer(const schema::TransferView& t);
TransferDetails transferDetails(const schema::TransferDetails& d);

Contact contact(const schema::ContactView& c);
ContactsState contacts(const schema::ContactList& l);
AddContactResult addContactResult(const schema::AddContactResult& r);
LinkInfo link(const schema::LinkStatus& l);
Identity identity(const schema::IdentityStatus& s);
RecoveryProgress recoveryProgress(const schema::RecoveryProgress& p);
UsernameCheck usernameCheck(const schema::UsernameCheck& c);
Album album(const schema::AlbumView& a);
Invite invite(const schema::InviteView& i);
InvitePreview invitePreview(const schema::InvitePreviewView& p);
GuestLink guestLink(const schema::GuestLinkView& l);
GuestOffer guestOffer(const schema::GuestOfferView& o);
GuestStatus guestStatus(const schema::GuestStatusView& s);
EngineSnapshot snapshot(const schema::AppSnapshot& s);

// One event of the stream; throws EngineError internal when the payload its kind needs
// is missing.
EngineEvent event(const schema::AppEvent& e);

schema::DeviceDescriptor deviceDescriptor(const DeviceDescriptor& d);

// The key callbacks' answers, outcomes by name.
schema::DeviceKeyAnswer deviceKeyAnswer(const DeviceKeyResult& r);
schema::SignAnswer signAnswer(const SignResult& r);
schema::SecretAnswer secretAnswer(const SecretResult& r);

}  // namespace kivo::ui::mapping
