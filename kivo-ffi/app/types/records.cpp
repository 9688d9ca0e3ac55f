/*
 * Gives the API records that have their own struct their equality and debug text, mostly by macros
 * that hand the record to the codec's generic functions. Two records whose links contain secrets
 * take only the macro for equality and have their debug text written by hand. The macros are
 * undefined once used, so they stay local to this source.
 */
#include "kivo-ffi/app/types/account.hpp"
#include "kivo-ffi/app/types/albums.hpp"
#include "kivo-ffi/app/types/contacts.hpp"
#include "kivo-ffi/app/types/engine.hpp"
#include "kivo-ffi/app/types/error.hpp"
#include "kivo-ffi/app/types/events.hpp"
#include "kivo-ffi/app/types/guest.hpp"
#include "kivo-ffi/app/types/invites.hpp"
#include "kivo-ffi/app/types/keys.hpp"
#include "kivo-ffi/app/types/transfers.hpp"
#include "kivo-proto/codec/debug_form.hpp"

namespace kivo::app {

// Debug text and equality both come from the record's description.
#define KIVO_DESCRIBED(R)                                                          \
  bool R::operator==(const R& o) const { return codec::record_equal(*this, o); } \
  static_assert(true)
// Ends in the equality macro, whose closing static_assert(true) takes the semicolon written at
// each use.
#define KIVO_DESCRIBED_DEBUG(R)                                    \
  std::string R::debug() const { return codec::record_debug(*this); } \
  KIVO_DESCRIBED(R)

KIVO_DESCRIBED_DEBUG(KivoError);
KIVO_DESCRIBED_DEBUG(SignRequest);
KIVO_DESCRIBED_DEBUG(SignAnswer);
KIVO_DESCRIBED_DEBUG(DeviceKeyAnswer);
KIVO_DESCRIBED_DEBUG(SecretAnswer);  // its bytes print redacted (SecretBytes)
KIVO_DESCRIBED_DEBUG(LinkStatus);
// Equality alone, since the debug macro would define debug() a second time. The links still count
// in the comparison.
KIVO_DESCRIBED(InviteView);
KIVO_DESCRIBED(GuestLinkView);
KIVO_DESCRIBED_DEBUG(GuestStatusView);
KIVO_DESCRIBED_DEBUG(AppEvent);
KIVO_DESCRIBED_DEBUG(AppSnapshot);

#undef KIVO_DESCRIBED_DEBUG
#undef KIVO_DESCRIBED

// The links carry the invite token.
std::string InviteView::debug() const {
  // Shows whether a web link exists but not its text. Without one, the output reads web_link:
  // None.
  return "InviteView { id: " + codec::quoted(id) + ", web_link: " + (web_link ? "Some(<redacted>)" : "None") +
         ", link: <redacted>, expires_ms: " + std::to_string(expires_ms) + " }";
}

// The address carries the link key.
std::string GuestLinkView::debug() const {
  return "GuestLinkView { url: <redacted>, seconds_left: " + std::to_string(seconds_left) + " }";
}

std::string_view outcome_name(SecretOutcome o) {
  switch (o) {
    case SecretOutcome::Ok: return "Ok";
    case SecretOutcome::Unavailable: return "Unavailable";
    case SecretOutcome::Invalidated: return "Invalidated";
    case SecretOutcome::Failed: return "Failed";
  }
  // Reached when the value matches no enumerator, which a cast from an integer can produce.
  return "Failed";
}

}  // namespace kivo::app
