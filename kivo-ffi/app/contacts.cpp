// The contact calls: the list, its reload from the server, adding and removing a person
// and marking a contact as one of this user's devices.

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

boost::asio::awaitable<AppResult<ContactList>> App::contacts() { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<ContactList>> App::refresh_contacts() { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<AddContactResult>> App::add_contact(std::string) {
  co_return std::unexpected(not_built());
}

boost::asio::awaitable<AppResult<>> App::remove_contact(std::string) { co_return std::unexpected(not_built()); }

boost::asio::awaitable<AppResult<>> App::set_my_device(std::string, bool) { co_return std::unexpected(not_built()); }

}  // namespace kivo::app

#pragma GCC diagnostic pop
