// Transfer control: commands to one transfer or to all of them, and sending again.

#include "kivo-ffi/app/app.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into these coroutines and then reports
// the pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::app {

namespace {
KivoError not_built() { return KivoError::make(KivoErrorCode::Internal, "not built yet"); }
}  // namespace

boost::asio::awaitable<AppResult<>> App::accept(std::string) { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::decline(std::string id) { co_return co_await cancel(std::move(id)); }
boost::asio::awaitable<AppResult<>> App::pause(std::string) { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::resume(std::string) { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::pause_all() { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::resume_all() { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<>> App::retry(std::string) { co_return std::unexpected(not_built()); }
boost::asio::awaitable<AppResult<std::string>> App::send_again(std::string) { co_return std::unexpected(not_built()); }

}  // namespace kivo::app

#pragma GCC diagnostic pop
