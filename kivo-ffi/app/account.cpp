// The account calls: username recovery with its status and cancellation, the account
// status, a forced login, the identity wipe and the identity query.

#include <utility>

#include "kivo-ffi/app/app.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into these coroutines and then reports
// the pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::app {
namespace {

KivoError not_built() { return KivoError::make(KivoErrorCode::Internal, "not available yet"); }

}  // namespace

boost::asio::awaitable<AppResult<IdentityStatus>> App::recover_username(std::string, DeviceDescriptor) {
  co_return std::unexpected(not_built());
}

boost::asio::awaitable<AppResult<RecoveryProgress>> App::recovery_status() { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<RecoveryProgress>> App::cancel_recovery() { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<IdentityStatus>> App::check_account_status() {
  co_return std::unexpected(not_built());
}

boost::asio::awaitable<AppResult<>> App::login() { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<IdentityStatus>> App::wipe_identity() { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<IdentityStatus>> App::identity_status() { co_return std::unexpected(not_built()); }

}  // namespace kivo::app

#pragma GCC diagnostic pop
