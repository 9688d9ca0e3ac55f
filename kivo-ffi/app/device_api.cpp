// The device's push token, network and metered state, and the compression switch.

#include "kivo-ffi/app/app.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into these coroutines and then reports
// the pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::app {

namespace {
KivoError not_built() { return KivoError::make(KivoErrorCode::Internal, "not built yet"); }
}  // namespace

boost::asio::awaitable<AppResult<>> App::clear_push_token() { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::network_changed() { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::set_metered(bool) { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::set_compression(bool) { co_return std::unexpected(not_built()); }

}  // namespace kivo::app

#pragma GCC diagnostic pop
