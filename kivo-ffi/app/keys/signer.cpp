/*
 * Puts a batch of messages to the UI as a single sign request and turns what comes back into
 * signatures or a SignError. The messages are moved into the request, so their count is taken
 * first and carried along to check the answer. A call that brings no answer and an answer with a
 * failure outcome both end as a SignError, so a caller handles one kind of error.
 */
#include "kivo-ffi/app/keys/signer.hpp"

#include <utility>

namespace kivo::app {

namespace {

SignPurposeKind purpose_kind(SignPurpose p) {
  return p == SignPurpose::RotateKeys ? SignPurposeKind::RotateKeys : SignPurposeKind::Register;
}

}  // namespace

CallbackSigner::CallbackSigner(std::shared_ptr<CallbackSlot> slot, DeviceKey key)
    : slot_(std::move(slot)), key_(key) {}

boost::asio::awaitable<SignResult> CallbackSigner::sign(SignPurpose purpose, SignMessages messages) {
  const std::size_t count = messages.size();
  SignRequest request{purpose_kind(purpose), {}};
  request.payloads.reserve(count);
  for (auto& m : messages) request.payloads.push_back(ByteBuf{std::move(m)});
  // This copy lives in the coroutine frame and keeps the slot alive through the wait, even if the
  // signer is destroyed meanwhile.
  auto slot = slot_;
  auto op = [request = std::move(request)](KeyCallbacks& k) mutable { return k.sign(std::move(request)); };
  auto answer = co_await slot->call(slot->timing().sign, std::move(op));
  if (!answer) co_return std::unexpected(SignError::unavailable(std::string(to_text(answer.error()))));
  co_return signatures_of(std::move(*answer), count);
}

SignResult signatures_of(SignAnswer answer, std::size_t count) {
  auto detail = [&] { return answer.detail.value_or(std::string()); };
  switch (answer.outcome) {
    case SignOutcome::Signed: break;
    case SignOutcome::Cancelled: return std::unexpected(SignError::cancelled());
    case SignOutcome::Invalidated: return std::unexpected(SignError::invalidated());
    case SignOutcome::Unavailable: return std::unexpected(SignError::unavailable(detail()));
    case SignOutcome::Failed: return std::unexpected(SignError::failed(detail()));
  }
  if (answer.signatures.size() != count) return std::unexpected(SignError::failed("wrong number of signatures"));
  std::vector<EcdsaSignature> out;
  out.reserve(count);
  for (auto& s : answer.signatures) {
    auto sig = EcdsaSignature::from_der(std::move(s.data));
    // One malformed signature refuses the whole batch; the signatures already parsed are dropped
    // with it.
    if (!sig) return std::unexpected(SignError::failed("not a DER ECDSA signature"));
    out.push_back(std::move(*sig));
  }
  return out;
}

}  // namespace kivo::app
