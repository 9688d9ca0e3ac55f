// Registration and recovery around the server link: the link they use, what follows a
// registration, a recovery's answer for the UI, and the push token.

#include <utility>

#include "kivo-core/util/log.hpp"
#include "kivo-ffi/app/account.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/queries.hpp"

namespace kivo::app {

using Code = KivoErrorCode;

inline constexpr std::string_view kPushPlatform = "android_fcm";
inline constexpr std::size_t kMaxPushToken = 4096;

namespace {

// Accepts 1 to 4096 bytes of visible ASCII. Spaces, control characters and line breaks fail, as
// does each byte of a multi-byte UTF-8 character.
bool push_token_ok(std::string_view token) {
  if (token.empty() || token.size() > kMaxPushToken) return false;
  for (const char c : token) {
    // Read as unsigned so that the range test does not depend on whether char is signed: byte 0xC3
    // is 195 and fails the upper bound.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

RecoveryState state_of(link::RecoveryOutcome::Kind k) {
  switch (k) {
    case link::RecoveryOutcome::Kind::Open: return RecoveryState::Pending;
    case link::RecoveryOutcome::Kind::Registered: return RecoveryState::Approved;
    case link::RecoveryOutcome::Kind::Rejected: return RecoveryState::Rejected;
    case link::RecoveryOutcome::Kind::Closed: return RecoveryState::Closed;
  }
  // A value outside the cases reads as Pending, so it can never count as Approved and set off
  // registered().
  return RecoveryState::Pending;
}

}  // namespace

// Returns the open link if there is one; otherwise opens the key store and then a link with its
// keys.
boost::asio::awaitable<AppResult<link::ServerLink>> App::link_for_registration() {
  if (auto l = link()) co_return *l;
  auto keys = co_await open_keystore(true);
  if (!keys) {
    // An invalidated key resets the identity before the error is returned. The outcome of the
    // reset is dropped, so the caller sees the key store's own error.
    if (keys.error().code == Code::KeyInvalidated) (void)co_await reset_identity(true);
    co_return std::unexpected(std::move(keys.error()));
  }
  // Distinct from the failure above: the key store opened without an error but gave no keys.
  if (!*keys) co_return std::unexpected(KivoError::make(Code::KeyStore, "the device key could not be created"));
  key_invalidated_.store(false);
  co_return co_await open_link(std::move(**keys));
}

// Shared last step of register_device and an approved recovery. Nothing here fails the
// registration: errors of the push token and the engine start do not reach the caller.
boost::asio::awaitable<void> App::registered(link::ServerLink link) {
  key_invalidated_.exchange(false);
  refresh_identity();
  // A token that set_push_token stored before there was a registered link is sent now.
  auto pending = push_token();
  if (pending) {
    auto sent = co_await link.set_push_token(pending->platform, pending->token);
    if (!sent) log::warn("push token not registered error={}", sent.error().text());
  }
  if (account_allows_engine()) (void)co_await start_engine();
}

boost::asio::awaitable<RecoveryProgress> App::recovery_ended(std::string username, link::RecoveryOutcome outcome,
                                                             link::ServerLink link) {
  const RecoveryState state = state_of(outcome.kind);
  if (state == RecoveryState::Approved) co_await registered(std::move(link));
  // Runs for every outcome, so a rejected or closed recovery also updates the identity the UI
  // sees.
  refresh_identity();
  RecoveryProgress p;
  p.state = state;
  p.username = std::move(username);
  co_return p;
}

boost::asio::awaitable<AppResult<>> App::set_push_token(std::string platform, std::string token) {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  if (platform != kPushPlatform) co_return std::unexpected(KivoError::make(Code::InvalidArgument, "unknown push platform"));
  if (!push_token_ok(token)) co_return std::unexpected(KivoError::make(Code::InvalidArgument, "not a push token"));
  const PushToken pair{api::PushPlatform::AndroidFcm, std::move(token)};
  // Stored before the link is looked at: without a registered link the call still succeeds, and
  // registered() sends the token later. A failed send below leaves it stored as well.
  push_token_.with([&](std::optional<PushToken>& slot) { slot = pair; });
  auto l = link();
  if (!l || !l->is_registered()) co_return AppResult<>{};
  auto sent = co_await l->set_push_token(pair.platform, pair.token);
  if (!sent) co_return std::unexpected(link_err(sent.error()));
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<IdentityStatus>> App::register_device(std::string username,
                                                                      DeviceDescriptor device) {
  auto claimed = co_await claim(std::move(username), std::move(device), &link::ServerLink::register_name,
                                "register again");
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  co_await registered(claimed->link);
  // Read after registered() has refreshed the identity, so the answer reflects the new
  // registration.
  co_return app::identity(model_);
}

kivo::DeviceDescriptor core_descriptor(const DeviceDescriptor& d) {
  // Filled by position: swapping two fields of the same type would still compile, so the order
  // must follow kivo::DeviceDescriptor.
  return kivo::DeviceDescriptor{d.platform, d.stable_id, d.model, d.os_version, d.name};
}

// Turns a failed claim into the UI's error. Only a signing failure due to an invalidated key
// resets the identity; its message is the signer's text, then "; " and the hint, such as "register
// again".
boost::asio::awaitable<KivoError> App::claim_failed(link::LinkError e, std::string_view again) {
  // Points into e, which the coroutine holds by value, so it is still valid after the reset is
  // awaited.
  const SignError* sign = std::get_if<SignError>(&e.detail);
  if (e.kind != link::LinkError::Kind::Sign || sign == nullptr || sign->kind != SignError::Kind::Invalidated) {
    co_return link_err(e);
  }
  (void)co_await reset_identity(true);
  co_return KivoError::make(Code::KeyInvalidated, sign->text() + "; " + std::string(again));
}

std::optional<App::PushToken> App::push_token() const {
  // Hands out a copy, so a caller can await a send without holding the slot's lock.
  return push_token_.with([](const std::optional<PushToken>& p) { return p; });
}

}  // namespace kivo::app
