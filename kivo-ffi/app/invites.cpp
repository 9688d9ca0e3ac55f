// The invite calls: making one, listing and cancelling this user's open ones, and
// previewing and accepting another person's.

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

boost::asio::awaitable<AppResult<InviteView>> App::create_invite() { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<std::vector<InviteSummaryView>>> App::invites() {
  co_return std::unexpected(not_built());
}

boost::asio::awaitable<AppResult<>> App::cancel_invite(std::string) { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<InvitePreviewView>> App::preview_invite(std::string) {
  co_return std::unexpected(not_built());
}

boost::asio::awaitable<AppResult<ContactView>> App::accept_invite(std::string) {
  co_return std::unexpected(not_built());
}

}  // namespace kivo::app

#pragma GCC diagnostic pop
