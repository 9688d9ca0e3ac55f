// Getting a username onto this device: registering a free one, or recovering one that is
// registered to another device, with the settling login both roads share.

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/device/descriptor.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/link/internal/shared.hpp"
#include "kivo-proto/verify.hpp"

namespace kivo::link {

namespace {

LinkError key_store_error(KeyStoreError e) { return LinkError::key_store(std::move(e)); }
LinkError identity_error(IdentityError e) { return key_store_error(KeyStoreError::identity_failure(std::move(e))); }

// Failures of the recovery cancel's status query that leave the request as it is.
bool leaves_request_open(const ApiCallError& e) {
  if (e.kind == ApiCallError::Kind::Unreachable) return true;
  if (e.kind != ApiCallError::Kind::Status) return false;
  // A 503 leaves the request open whatever its code says, while a 404 with the code NotFound does
  // not, and the cancel then goes on to close it.
  return e.code == api::ApiErrorCode::RateLimited || e.code == api::ApiErrorCode::Internal || e.status >= 500;
}

// A name is claimed, by registration or recovery, only by a device that holds none and
// has no recovery open.
LinkResult<Username> name_to_claim(KeyStore& keys, const std::string& text) {
  // The text is parsed first, so a malformed name is reported as invalid even on a device that
  // already holds one. The two later errors carry the name held or being recovered, not the one
  // asked for.
  auto name = Username::parse(text);
  if (!name) return std::unexpected(LinkError::invalid_username(name.error()));
  if (auto held = keys.username()) {
    return std::unexpected(LinkError::with_name(LinkError::Kind::AlreadyRegistered, held->text()));
  }
  if (auto open = keys.pending_recovery()) {
    return std::unexpected(LinkError::with_name(LinkError::Kind::RecoveryPending, open->username.text()));
  }
  return *name;
}

// The server's refusal at one of a claim's two calls.
struct Refusal {
  // register_name needs to know which call was refused: a conflict at the challenge leads to a
  // settling login, one at the claim does not.
  enum class At { Challenge, Claim };
  At at;
  ApiCallError error;
};

// The server's answer to a claim and the certificate the claim carried.
template <class Answer>
struct Claimed {
  Answer answer;
  // Kept because a registration stores the certificate it sent, not one taken from the answer.
  DeviceCert cert;
};

// A refusal by the server, or a failure on this device (keys, signer).
template <class Answer>
using ClaimResult = std::expected<Claimed<Answer>, std::variant<Refusal, LinkError>>;

// The steps a registration and a recovery share: a challenge for the name from
// `challenge_path`, a new certificate and the proof signed over its nonce, and the request
// that `build` makes of them posted once (never repeated) to `claim_path`.
template <class Answer, class Build>
boost::asio::awaitable<ClaimResult<Answer>> claim(const ServerLink& link, const ServerClient& client,
                                                  const Username& name, DeviceKey device_key,
                                                  std::string_view challenge_path, std::string_view claim_path,
                                                  Build build) {
  // Neither call carries a session, since the device has none yet; the signed proof stands in for
  // it. The name, link and client are references, so the caller must keep them alive until this
  // coroutine ends.
  const api::RegisterChallengeRequest ask{name, device_key};
  auto challenge = co_await client.json<api::ChallengeResponse>(api::Method::Post, std::string(challenge_path),
                                                                std::nullopt, ask, true);
  if (!challenge) co_return std::unexpected(Refusal{Refusal::At::Challenge, std::move(challenge.error())});

  // Signing has to follow the challenge because the proof covers its nonce. A failure here is a
  // LinkError, not a Refusal, so that callers don't take it for a server answer.
  auto signed_reg = co_await link.sign_registration(challenge->nonce, name);
  if (!signed_reg) co_return std::unexpected(std::move(signed_reg.error()));

  // The build callback runs once, and only after signing succeeded; recover_start relies on this,
  // as its callback moves the device information out.
  const auto request = build(*challenge, *signed_reg);
  // The false forbids a repeat: if the answer was lost, the server may already have acted on the
  // request, and a second post would then meet a used challenge or a taken name.
  auto answer =
      co_await client.json<Answer>(api::Method::Post, std::string(claim_path), std::nullopt, request, false);
  if (!answer) co_return std::unexpected(Refusal{Refusal::At::Claim, std::move(answer.error())});
  co_return Claimed<Answer>{std::move(*answer), std::move(signed_reg->cert)};
}

}  // namespace

std::string RecoveryOutcome::debug() const {
  switch (kind) {
    case Kind::Open: return "Open";
    case Kind::Registered: return "Registered(@" + (username ? username->text() : std::string()) + ")";
    case Kind::Rejected: return "Rejected";
    case Kind::Closed: return "Closed";
  }
  return "?";
}

// An unauthorized or expired refusal becomes ChallengeExpired, which tells the user to start
// again, and a missing name becomes UsernameNotTaken. Other failures are wrapped as they are.
LinkError recover_error(const Username& username, ApiCallError e) {
  if (e.is_status(api::ApiErrorCode::Unauthorized) || e.is_status(api::ApiErrorCode::Expired)) {
    return LinkError::plain(LinkError::Kind::ChallengeExpired);
  }
  if (e.is_status(api::ApiErrorCode::NotFound)) {
    return LinkError::with_name(LinkError::Kind::UsernameNotTaken, username.text());
  }
  return LinkError(std::move(e));
}

// The call carries no session, because a device in recovery has no registration to log in with;
// the recovery id and token in the claim identify it instead.
boost::asio::awaitable<ApiResult<api::RecoveryStatus>> ServerClient::recover_status(api::RecoverClaim claim) const {
  auto answer =
      co_await json<api::RecoverStatusResponse>(api::Method::Post, "/v1/recover/status", std::nullopt, claim, true);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->status;
}

// Builds an unsigned certificate from the current keys, then has the signer sign the certificate
// and the proof in one request. Nothing is stored here: the keys stay as they are until
// finish_registration runs.
boost::asio::awaitable<LinkResult<SignedRegistration>> ServerLink::sign_registration(Nonce nonce,
                                                                                      Username username) const {
  KeyStore& keys = shared_->key_store();
  auto secrets = keys.current_secrets();
  if (!secrets) co_return std::unexpected(key_store_error(std::move(secrets.error())));
  const DeviceKey device_key = keys.device_key();
  const std::int64_t now = shared_->unix_now();
  auto bare = kivo::unsigned_cert(device_key, secrets->transport, secrets->hold, 1, now);
  if (!bare) co_return std::unexpected(identity_error(IdentityError::invalid_key()));

  // The order matters: message 0 is the certificate's layout and message 1 the proof, and the
  // signatures are picked by the same positions below.
  const auto layout = bare->signing_bytes();
  SignMessages messages;
  messages.emplace_back(layout.begin(), layout.end());
  // The proof covers the nonce, the name and the unsigned certificate together, so it fits just
  // this challenge, this name and these keys.
  messages.push_back(registration_proof_bytes(nonce, username, *bare));
  auto signer = keys.signer();
  auto signatures = co_await signer->sign(SignPurpose::Register, std::move(messages));
  if (!signatures) co_return std::unexpected(LinkError::sign(std::move(signatures.error())));
  // Checked before indexing, since the number of signatures is up to the signer.
  if (signatures->size() != 2) co_return std::unexpected(LinkError::sign(SignError::failed("wrong number of signatures")));

  auto cert = kivo::with_signature(std::move(*bare), (*signatures)[0]);
  if (!cert) co_return std::unexpected(identity_error(std::move(cert.error())));
  co_return SignedRegistration{std::move(*cert), (*signatures)[1]};
}

// Returns nothing because the registration is already stored by now: a failed account query must
// not make it look failed. The old status is cleared first, so that such a failure leaves no
// status rather than an outdated one.
boost::asio::awaitable<void> ServerLink::after_registration() const {
  co_await shared_->set_account(std::nullopt);
  auto status = co_await shared_->fetch_account();
  if (!status) log::debug("account status not read after registration error={}", status.error().text());
}

// Asks the server, by logging in with the current keys, whether this device is already registered,
// and if so stores the result. A name means settled, an empty optional means that the server does
// not know these keys, and an error means that the question stayed open or the result could not be
// stored. Callers must tell the last two apart.
boost::asio::awaitable<LinkResult<std::optional<Username>>> ServerLink::recover_registration() const {
  auto login = co_await shared_->login_with(KeySet::Current);
  if (!login && login.error().is_status(api::ApiErrorCode::Unauthorized)) co_return std::optional<Username>();
  if (!login) co_return std::unexpected(LinkError(std::move(login.error())));
  // A login that ended without a session answer is treated like the refusal above: no registration
  // was found.
  if (!*login) co_return std::optional<Username>();
  const api::SessionResponse& answer = **login;

  KeyStore& keys = shared_->key_store();
  // Checked before anything is stored: the certificate must be for this device's own key and carry
  // that key's valid signature, or a wrong answer would become the device's identity.
  if (answer.cert.device_key != keys.device_key() || !answer.cert.verify_self_signature()) {
    co_return std::unexpected(LinkError::plain(LinkError::Kind::BadCertificate));
  }
  if (auto done = keys.finish_registration(answer.username, answer.cert); !done) {
    co_return std::unexpected(key_store_error(std::move(done.error())));
  }
  if (auto saved = keys.save_session(Session{answer.session, answer.expires_at}); !saved) {
    co_return std::unexpected(key_store_error(std::move(saved.error())));
  }
  co_await after_registration();
  co_return std::optional<Username>(answer.username);
}

// Claims a free name. Two failures may hide an earlier success, a conflict at the challenge and an
// unreachable server at the claim, and both are settled by a login before an error is returned.
boost::asio::awaitable<LinkResult<Username>> ServerLink::register_name(std::string text,
                                                                       DeviceDescriptor device) const {
  KeyStore& keys = shared_->key_store();
  auto name = name_to_claim(keys, text);
  if (!name) co_return std::unexpected(std::move(name.error()));

  auto build = [&](const api::ChallengeResponse& challenge, const SignedRegistration& s) {
    return api::RegisterRequest{challenge.challenge_id, *name, s.cert, s.proof, device.for_registration()};
  };
  auto claimed = co_await claim<api::SessionResponse>(*this, shared_->client(), *name, keys.device_key(),
                                                      "/v1/register/challenge", "/v1/register", build);
  if (!claimed) {
    auto* refused = std::get_if<Refusal>(&claimed.error());
    // Not a refusal, so the failure arose on this device and the server has not received the
    // claim.
    if (!refused) co_return std::unexpected(std::get<LinkError>(std::move(claimed.error())));
    ApiCallError& e = refused->error;
    if (refused->at == Refusal::At::Challenge) {
      if (!e.is_status(api::ApiErrorCode::Conflict)) co_return std::unexpected(LinkError(std::move(e)));
      // Taken: perhaps by this device, whose earlier registration lost its answer.
      auto settled = co_await recover_registration();
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      if (!*settled) co_return std::unexpected(LinkError::with_name(LinkError::Kind::UsernameTaken, name->text()));
      // The name returned is the one that the server holds for these keys, which may differ from
      // the one asked for: a request for @bob from a device registered as @alice ends with @alice.
      co_return std::move(**settled);
    }
    if (e.is_status(api::ApiErrorCode::Unauthorized) || e.is_status(api::ApiErrorCode::Expired)) {
      co_return std::unexpected(LinkError::plain(LinkError::Kind::ChallengeExpired));
    }
    // At this stage a conflict is final and no login is tried, unlike a conflict at the challenge.
    if (e.is_status(api::ApiErrorCode::Conflict)) {
      co_return std::unexpected(LinkError::with_name(LinkError::Kind::UsernameTaken, name->text()));
    }
    if (e.kind == ApiCallError::Kind::Unreachable) {
      // The server may have registered the device before the answer was lost.
      auto settled = co_await recover_registration();
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      // The login shows no registration, so the caller gets the first error, the unreachable
      // server, and may try again.
      if (!*settled) co_return std::unexpected(LinkError(std::move(e)));
      co_return std::move(**settled);
    }
    co_return std::unexpected(LinkError(std::move(e)));
  }

  const api::SessionResponse& answer = claimed->answer;
  // The name comes from the answer, the certificate from the claim. The session is saved after
  // them, and the account is fetched last because that call needs both.
  if (auto done = keys.finish_registration(answer.username, claimed->cert); !done) {
    co_return std::unexpected(key_store_error(std::move(done.error())));
  }
  if (auto saved = keys.save_session(Session{answer.session, answer.expires_at}); !saved) {
    co_return std::unexpected(key_store_error(std::move(saved.error())));
  }
  log::info("device registered");
  co_await after_registration();
  co_return answer.username;
}

// Opens a recovery and returns while it is still undecided. The name is not this device's yet; it
// arrives through recover_status or recover_cancel once the server reports the approval.
boost::asio::awaitable<LinkResult<PendingRecovery>> ServerLink::recover_start(std::string text,
                                                                              DeviceDescriptor device) const {
  KeyStore& keys = shared_->key_store();
  auto name = name_to_claim(keys, text);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // Prepared before the first call, so that a descriptor which cannot be used ends the attempt
  // without asking for a challenge.
  auto info = device.for_recovery();
  if (!info) co_return std::unexpected(identity_error(std::move(info.error())));

  auto build = [&](const api::ChallengeResponse& challenge, const SignedRegistration& s) {
    // The move leaves the information empty, which is fine because claim calls this at most once.
    return api::RecoverRequest{challenge.challenge_id, *name, s.cert, s.proof, std::move(*info)};
  };
  auto claimed = co_await claim<api::RecoverResponse>(*this, shared_->client(), *name, keys.device_key(),
                                                      "/v1/recover/challenge", "/v1/recover", build);
  if (!claimed) {
    // Either call's refusal reads the same.
    auto* refused = std::get_if<Refusal>(&claimed.error());
    if (!refused) co_return std::unexpected(std::get<LinkError>(std::move(claimed.error())));
    co_return std::unexpected(recover_error(*name, std::move(refused->error)));
  }

  const api::RecoverResponse& answer = claimed->answer;
  const RecoveryDoc doc{answer.recovery_id, answer.token, *name, answer.expires_at};
  // The document holds the id and token that later status and cancel calls need, so it is saved
  // before the event tells listeners to look for it.
  if (auto saved = keys.save_recovery(doc); !saved) co_return std::unexpected(key_store_error(std::move(saved.error())));
  log::info("username recovery requested recovery_id={}", answer.recovery_id.to_base64());
  shared_->emit(LinkEvent::RecoveryChanged{});
  co_return PendingRecovery::from(doc);
}

// Turns a server status into local state and an outcome. An open outcome leaves the stored request
// in place and emits nothing; an ending, with or without the name, changes the key store first and
// emits RecoveryChanged after it.
boost::asio::awaitable<LinkResult<RecoveryOutcome>> ServerLink::apply_recovery_status(
    api::RecoveryStatus status) const {
  switch (status) {
    case api::RecoveryStatus::Pending:
    // A status that this build does not know counts as open, so the request is kept and can be
    // asked about again.
    case api::RecoveryStatus::Unknown: co_return RecoveryOutcome::of(RecoveryOutcome::Kind::Open);
    case api::RecoveryStatus::Approved: {
      // The approval by itself carries no certificate or session; the login fetches both and
      // stores them.
      auto settled = co_await recover_registration();
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      // Approved, yet the server does not take this device's keys yet: ask again later.
      if (!*settled) co_return RecoveryOutcome::of(RecoveryOutcome::Kind::Open);
      log::info("username recovered");
      shared_->emit(LinkEvent::RecoveryChanged{});
      co_return RecoveryOutcome::registered(std::move(**settled));
    }
    case api::RecoveryStatus::Rejected:
    case api::RecoveryStatus::Closed: {
      // If the key store can't end the request, the error is returned and no event is sent, as the
      // request has not changed for listeners.
      if (auto ended = shared_->key_store().end_recovery_unused(); !ended) {
        co_return std::unexpected(key_store_error(std::move(ended.error())));
      }
      log::info("username recovery ended without a username status={}", api::debug_name(status));
      shared_->emit(LinkEvent::RecoveryChanged{});
      co_return RecoveryOutcome::of(status == api::RecoveryStatus::Rejected ? RecoveryOutcome::Kind::Rejected
                                                                            : RecoveryOutcome::Kind::Closed);
    }
  }
  // Reached only by a value outside the enumerators, and handled like an unknown status.
  co_return RecoveryOutcome::of(RecoveryOutcome::Kind::Open);
}

boost::asio::awaitable<LinkResult<RecoveryOutcome>> ServerLink::recover_status() const {
  auto open = shared_->key_store().pending_recovery();
  if (!open) co_return std::unexpected(LinkError::plain(LinkError::Kind::NoRecovery));
  const api::RecoverClaim claim{open->recovery_id, open->token};
  auto status = co_await shared_->client().recover_status(claim);
  // Unauthorized and NotFound mean that the server no longer accepts this claim, so they are read
  // as Closed below and end the stored request. Other failures, such as an unreachable server,
  // return here and leave it open for the next query.
  if (!status && !status.error().is_status(api::ApiErrorCode::Unauthorized) &&
      !status.error().is_status(api::ApiErrorCode::NotFound)) {
    co_return std::unexpected(LinkError(std::move(status.error())));
  }
  auto outcome = co_await apply_recovery_status(status ? *status : api::RecoveryStatus::Closed);
  co_return outcome;
}

// Cancels at the server first, then asks for the status, and only then changes local state. This
// order lets an approval that won the race still give the device its name.
boost::asio::awaitable<LinkResult<RecoveryOutcome>> ServerLink::recover_cancel() const {
  auto open = shared_->key_store().pending_recovery();
  if (!open) co_return std::unexpected(LinkError::plain(LinkError::Kind::NoRecovery));
  const api::RecoverClaim claim{open->recovery_id, open->token};
  const ServerClient& client = shared_->client();
  auto cancelled = co_await client.no_content(api::Method::Post, "/v1/recover/cancel", std::nullopt, claim, true);
  // The same two refusals as in recover_status are no reason to stop: the request may be gone
  // because it was approved, which the status query can show.
  if (!cancelled && !cancelled.error().is_status(api::ApiErrorCode::Unauthorized) &&
      !cancelled.error().is_status(api::ApiErrorCode::NotFound)) {
    co_return std::unexpected(LinkError(std::move(cancelled.error())));
  }
  // The server may have approved the request before the cancel reached it.
  auto status = co_await client.recover_status(claim);
  // Without a usable answer an approval can't be ruled out, so the request stays stored and the
  // cancel can be run again.
  if (!status && leaves_request_open(status.error())) co_return std::unexpected(LinkError(std::move(status.error())));
  // Everything but an approval ends as Closed, even Pending or Rejected, because the device has
  // given up the request.
  const bool approved = status && *status == api::RecoveryStatus::Approved;
  auto outcome = co_await apply_recovery_status(approved ? api::RecoveryStatus::Approved : api::RecoveryStatus::Closed);
  co_return outcome;
}

}  // namespace kivo::link
