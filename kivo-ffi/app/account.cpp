// The account calls: username recovery with its status and cancellation, the account
// status, a forced login, the identity wipe and the identity query.

#include <chrono>
#include <utility>

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-ffi/app/account.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/queries.hpp"

namespace kivo::app {

using Code = KivoErrorCode;

// The longest a wipe waits for the server to forget the push token.
inline constexpr std::chrono::seconds kPushClearLimit{5};

namespace {

// The username is taken before the server is asked, because recovery_ended() needs it together
// with the outcome.
struct Recovering {
  link::ServerLink link;
  std::string username;
};

// The link and the username of the open recovery request.
AppResult<Recovering> recovering(const App& app) {
  // Having no link and having a link without a pending request end in the same NoRecovery error.
  auto l = app.link();
  std::optional<PendingRecovery> open;
  if (l) open = l->pending_recovery();
  if (!open) return std::unexpected(KivoError::make(Code::NoRecovery, "there is no open recovery request"));
  return Recovering{std::move(*l), open->username.text()};
}

}  // namespace

boost::asio::awaitable<AppResult<IdentityStatus>> App::recover_username(std::string username,
                                                                       DeviceDescriptor device) {
  // claim() does the work; the link call that begins a recovery is handed to it as a member
  // pointer.
  auto claimed = co_await claim(std::move(username), std::move(device), &link::ServerLink::recover_start,
                                "try again");
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // Has to come before identity(model_), which would otherwise be read from the model as the claim
  // left it.
  refresh_identity();
  co_return app::identity(model_);
}

boost::asio::awaitable<AppResult<RecoveryProgress>> App::recovery_status() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  // The guard lives until the coroutine ends, across the server call too, so cancel_recovery() and
  // wipe_identity(), which take the same lock, cannot run in between.
  auto guard = co_await control_.lock();
  // Asked again because waiting for the lock can suspend, and what check() tests may have changed
  // meanwhile.
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto open = recovering(*this);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto outcome = co_await open->link.recover_status();
  if (!outcome) co_return std::unexpected(link_err(outcome.error()));
  auto progress = co_await recovery_ended(std::move(open->username), std::move(*outcome), open->link);
  co_return progress;
}

// Keeps the order of recovery_status(): check, lock, check, then find the open request. Without
// one it fails before anything is sent.
boost::asio::awaitable<AppResult<RecoveryProgress>> App::cancel_recovery() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto guard = co_await control_.lock();
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto open = recovering(*this);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto outcome = co_await open->link.recover_cancel();
  if (!outcome) co_return std::unexpected(link_err(outcome.error()));
  auto progress = co_await recovery_ended(std::move(open->username), std::move(*outcome), open->link);
  co_return progress;
}

// Does not take control_ here, unlike the recovery calls. On failure the error is returned before
// the identity is refreshed.
boost::asio::awaitable<AppResult<IdentityStatus>> App::check_account_status() {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto status = co_await l->fetch_account();
  if (!status) co_return std::unexpected(link_err(status.error()));
  refresh_identity();
  co_return app::identity(model_);
}

boost::asio::awaitable<AppResult<>> App::login() {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto session = co_await l->login();
  if (!session) co_return std::unexpected(link_err(session.error()));
  refresh_identity();
  // The session is not handed out; success only tells the caller that the login went through.
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<IdentityStatus>> App::wipe_identity() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  auto guard = co_await control_.lock();
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  // The server forgets the token, unless it takes too long; the token itself stays.
  auto l = link();
  // Without a token, a link or a registration there is nothing to ask of the server, and the wipe
  // goes straight to the reset.
  if (push_token() && l && l->is_registered()) {
    auto clear = l->clear_push_token();
    auto cleared = co_await async::with_timeout(kPushClearLimit, std::move(clear));
    // The result has two layers: an empty outer one means that the limit ran out, an inner error
    // is the call's own failure. Both are only logged, so a slow or failing server does not stop
    // the wipe.
    if (!cleared) {
      log::warn("push token not removed within the limit");
    } else if (!*cleared) {
      log::warn("push token not removed error={}", (*cleared).error().text());
    }
  }
  // Gives up this call's own hold on the link before the reset begins.
  l.reset();
  auto reset = co_await reset_identity(false);
  // Unlike the push token, a failed reset fails the whole call.
  if (!reset) co_return std::unexpected(std::move(reset.error()));
  co_return app::identity(model_);
}

// Answers from the model alone, with neither the lock nor a request to the server.
boost::asio::awaitable<AppResult<IdentityStatus>> App::identity_status() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  co_return app::identity(model_);
}

}  // namespace kivo::app
