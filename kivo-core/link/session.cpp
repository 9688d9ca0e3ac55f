// The link's session: when the cached token may be used, the challenge login (with the
// completion of a pending key rotation), and the account status look-up.

#include <utility>

#include "kivo-core/link/internal/shared.hpp"
#include "kivo-proto/verify.hpp"

namespace kivo::link {

namespace {

// Gets a session token for the link and keeps the key store in step with what the server accepts.
// A caller gets the cached token while it is fresh; otherwise a login tries the current key set
// and, when the server answers Unauthorized and a pending certificate exists, the pending one.
// Each try asks for a challenge, signs its nonce and sends the proof. login_lock_ lets one login
// run at a time, and the session saved in keys_ is how a queued caller learns that another has
// finished.
ApiCallError key_fault(const KeyStoreError& e) { return ApiCallError::unexpected(e.text()); }
ApiCallError key_fault(const IdentityError& e) { return key_fault(KeyStoreError::identity_failure(e)); }

// The transport secret of the key set, as login_with reads it: none when the set does not
// exist, Unexpected when the stored secret is unusable.
ApiResult<std::optional<TransportSecret>> secret_of(const KeyStore& keys, KeySet set) {
  // Three outcomes must stay apart: an error, an empty optional for a set that does not exist, and
  // a usable secret.
  auto secret = keys.login_secret(set == KeySet::Pending);
  if (!secret) return std::unexpected(key_fault(secret.error()));
  return std::move(*secret);
}

}  // namespace

boost::asio::awaitable<ApiResult<api::MeResponse>> ServerClient::me(SessionToken token) const {
  return json<api::MeResponse>(api::Method::Get, "/v1/me", token, no_body, true);
}

// Takes no lock here. Several callers may find the cache stale at once; login() sorts them out
// under its lock.
boost::asio::awaitable<LinkResult<SessionToken>> Shared::session() {
  if (auto cached = keys_.session(); cached && fresh(*cached)) co_return cached->token;
  auto fresh_login = co_await login();
  if (!fresh_login) co_return std::unexpected(std::move(fresh_login.error()));
  co_return fresh_login->token;
}

boost::asio::awaitable<ApiResult<std::optional<api::SessionResponse>>> Shared::login_with(KeySet set) {
  // The count is checked before a challenge is asked for, so a limit of 2 would mean two expired
  // rounds and then the locally made 410 Expired error.
  for (int challenges = 0;;) {
    if (challenges == kLoginChallenges) {
      co_return std::unexpected(ApiCallError::from_status(410, api::ApiErrorCode::Expired, "login challenge expired"));
    }
    ++challenges;

    auto secret = secret_of(keys_, set);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    if (!*secret) co_return std::nullopt;
    auto key = (*secret)->public_key();
    if (!key) co_return std::unexpected(key_fault(key.error()));
    // A secret that cannot sign fails here, before anything is sent.
    if (auto probe = (*secret)->sign({}); !probe) co_return std::unexpected(key_fault(probe.error()));

    const api::LoginChallengeRequest ask{*key};
    auto challenge = co_await client_.json<api::ChallengeResponse>(api::Method::Post, "/v1/login/challenge",
                                                                   std::nullopt, ask, true);
    if (!challenge) co_return std::unexpected(std::move(challenge.error()));

    // The key set is read again: it may have changed while the challenge was under way.
    auto again = secret_of(keys_, set);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (!*again) co_return std::nullopt;
    // The same key goes into the signed bytes and into the request, so the proof agrees with
    // itself even if the set was replaced since the challenge was asked for.
    auto proving = (*again)->public_key();
    if (!proving) co_return std::unexpected(key_fault(proving.error()));
    auto signature = (*again)->sign(login_proof_bytes(challenge->nonce, *proving));
    if (!signature) co_return std::unexpected(key_fault(signature.error()));

    const api::LoginRequest proof{challenge->challenge_id, *proving, *signature};
    auto answer = co_await client_.json<api::SessionResponse>(api::Method::Post, "/v1/login", std::nullopt, proof,
                                                              false);
    // Expired alone starts a new round with a new challenge. Unauthorized must reach login(),
    // which decides by it whether to try the pending set.
    if (!answer && answer.error().is_status(api::ApiErrorCode::Expired)) continue;
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::optional<api::SessionResponse>(std::move(*answer));
  }
}

boost::asio::awaitable<LinkResult<Session>> Shared::login() {
  // Read before waiting for the lock, to tell a new session from the one the caller already knew.
  // If A was noted and a fresh B is found later, B is returned; if A is still there, a new login
  // runs even when A is fresh.
  const std::optional<Session> noted = keys_.session();
  auto guard = co_await login_lock_.lock();

  // A login that finished while this one queued is taken as it is.
  if (auto cached = keys_.session(); cached && (!noted || noted->token != cached->token) && fresh(*cached)) {
    co_return *cached;
  }
  if (!keys_.is_registered()) co_return std::unexpected(LinkError::plain(LinkError::Kind::NotRegistered));

  // Noted before the first co_await, so a rotation that begins while this login is under way is
  // not dropped below.
  const bool rotation_pending = keys_.pending_cert().has_value();
  std::optional<api::SessionResponse> accepted;
  bool refused = false;

  auto current = co_await login_with(KeySet::Current);
  if (current && *current) {
    accepted = std::move(**current);
    if (rotation_pending) {
      // The rotation stays only when the server already holds its certificate.
      const auto pending = keys_.pending_cert();
      if (!pending || *pending != accepted->cert) {
        if (auto dropped = keys_.drop_pending(); !dropped) {
          co_return std::unexpected(LinkError::key_store(std::move(dropped.error())));
        }
      }
    }
    if (auto adopted = keys_.adopt_server_cert(accepted->cert); !adopted) {
      co_return std::unexpected(LinkError::key_store(std::move(adopted.error())));
    }
  } else if (current) {
    // No error and no value: the current secret vanished after the registration check.
    co_return std::unexpected(LinkError::plain(LinkError::Kind::NotRegistered));
  } else if (!current.error().is_status(api::ApiErrorCode::Unauthorized)) {
    // A network or server fault says nothing about the keys, so neither the pending set nor the
    // link state is touched.
    co_return std::unexpected(LinkError(std::move(current.error())));
  } else if (!keys_.pending_cert()) {
    refused = true;
  } else {
    // The server may have taken the new keys without this device having recorded it, so the
    // pending set gets its try before the device counts as refused.
    auto rotated = co_await login_with(KeySet::Pending);
    if (rotated && *rotated) {
      accepted = std::move(**rotated);
      auto promoted = keys_.promote_pending();
      if (!promoted) co_return std::unexpected(LinkError::key_store(std::move(promoted.error())));
      // An empty result means that nothing was promoted, and then no event is sent.
      if (*promoted) {
        log::info("key rotation completed at login");
        emit(LinkEvent::KeysRotated{(*promoted)->generation});
      }
    } else if (rotated || rotated.error().is_status(api::ApiErrorCode::Unauthorized)) {
      refused = true;
    } else {
      co_return std::unexpected(LinkError(std::move(rotated.error())));
    }
  }

  if (refused) {
    set_state(LinkState::Unauthorised);
    co_return std::unexpected(LinkError::plain(LinkError::Kind::DeviceRefused));
  }
  // accepted is set here: each branch above has filled it, returned, or set refused.
  const Session session{accepted->session, accepted->expires_at};
  // Saved while the lock is still held, so the next queued caller finds it. If saving fails the
  // login fails too, although the server accepted it.
  if (auto saved = keys_.save_session(session); !saved) {
    co_return std::unexpected(LinkError::key_store(std::move(saved.error())));
  }
  log::debug("logged in");
  co_return session;
}

// Asks with the token it was given instead of going through authed(). A failure is logged and
// leaves the known status as it was.
boost::asio::awaitable<void> Shared::refresh_account_after_refusal(SessionToken token) {
  auto me = co_await client_.me(token);
  if (me) {
    co_await set_account(me->status);
  } else {
    log::debug("account status look-up failed error={}", me.error().text());
  }
}

boost::asio::awaitable<LinkResult<api::AccountStatus>> Shared::fetch_account() {
  auto look_up = [](const ServerClient& c, const SessionToken& t) { return c.me(t); };
  auto me = co_await authed(look_up);
  if (!me) co_return std::unexpected(std::move(me.error()));
  co_await set_account(me->status);
  co_return me->status;
}

boost::asio::awaitable<LinkResult<api::AccountStatus>> ServerLink::fetch_account() const {
  co_return co_await shared_->fetch_account();
}

// Calls login() and not session(), so a fresh cached token alone does not satisfy it.
boost::asio::awaitable<LinkResult<void>> ServerLink::login() const {
  auto session = co_await shared_->login();
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return LinkResult<void>{};
}

}  // namespace kivo::link
