// The contact calls: the list, its reload from the server, adding and removing a person
// and marking a contact as one of this user's devices. The server link parses the
// username before any call; each success refreshes the model's contact list.

#include <utility>

#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-ffi/app/queries.hpp"

namespace kivo::app {

boost::asio::awaitable<AppResult<ContactList>> App::contacts() {
  if (auto c = check(); !c) co_return std::unexpected(std::move(c.error()));
  co_return app::contacts(model_);
}

boost::asio::awaitable<AppResult<ContactList>> App::refresh_contacts() {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto refreshed = co_await l->refresh_contacts();
  if (!refreshed) co_return std::unexpected(link_err(refreshed.error()));
  refresh_contacts_model();
  co_return app::contacts(model_);
}

boost::asio::awaitable<AppResult<AddContactResult>> App::add_contact(std::string username) {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto added = co_await l->add_contact(std::move(username));
  if (!added) co_return std::unexpected(link_err(added.error()));
  refresh_contacts_model();
  AddContactResult out;
  if (*added) {
    out.connected = true;
    out.contact = contact_view(**added);
  }
  co_return out;
}

boost::asio::awaitable<AppResult<>> App::remove_contact(std::string username) {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto removed = co_await l->remove_contact(std::move(username));
  if (!removed) co_return std::unexpected(link_err(removed.error()));
  refresh_contacts_model();
  co_return AppResult<>{};
}

boost::asio::awaitable<AppResult<>> App::set_my_device(std::string username, bool mine) {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto marked = co_await l->set_mine(std::move(username), mine);
  if (!marked) co_return std::unexpected(link_err(marked.error()));
  refresh_contacts_model();
  co_return AppResult<>{};
}

}  // namespace kivo::app
