// Albums: creating, renaming, changing members and leaving, with the messages the other members' devices are owed.

#include "kivo-ffi/app/app.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into these coroutines and then reports
// the pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::app {

namespace {
KivoError not_built() { return KivoError::make(KivoErrorCode::Internal, "not built yet"); }
}  // namespace

boost::asio::awaitable<AppResult<AlbumView>> App::create_album(std::string, std::vector<std::string>) {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<AppResult<AlbumView>> App::rename_album(std::string, std::string) {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<AppResult<AlbumView>> App::set_album_members(std::string, std::vector<std::string>) {
  co_return std::unexpected(not_built());
}
boost::asio::awaitable<AppResult<>> App::leave_album(std::string) { co_return std::unexpected(not_built()); }

}  // namespace kivo::app

#pragma GCC diagnostic pop
