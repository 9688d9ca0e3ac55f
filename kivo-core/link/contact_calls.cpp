// The link's contact operations: adding, removing, marking an own device, reloading the
// list, and adopting a contact the server hands back. Every change of the pins goes
// through Shared::update_pins, so it is saved before it takes effect; devices that are no
// longer trusted are cut off, and the events emitted, after the update was installed.

#include <utility>

#include "kivo-core/link/internal/shared.hpp"

namespace kivo::link {

// ---- client calls ----

boost::asio::awaitable<ApiResult<api::AddContactResponse>> ServerClient::add_contact(
    SessionToken token, const api::AddContactRequest& req) const {
  // The request body is the validated username; an answer that is a success still has to be read
  // for its state, since the contact may be connected already or only waiting.
  return json<api::AddContactResponse>(api::Method::Post, "/v1/contacts", token, req, true);
}

boost::asio::awaitable<ApiResult<void>> ServerClient::remove_contact(SessionToken token,
                                                                     const api::RemoveContactRequest& req) const {
  return no_content(api::Method::Post, "/v1/contacts/remove", token, req, true);
}

// The answer carries the connected contacts and the waiting adds together, and DirState::reconcile
// merges both.
boost::asio::awaitable<ApiResult<api::ContactList>> ServerClient::list_contacts(SessionToken token) const {
  return json<api::ContactList>(api::Method::Get, "/v1/contacts", token, no_body, true);
}

// ---- Shared ----

void Shared::cut_off(const DeviceKey& device) {
  auto e = engine();
  // Without an engine there is no connection to drop, so nothing is done.
  if (!e) return;
  e->disconnect_peer(device);
  e->retry_peer(device);
}

boost::asio::awaitable<LinkResult<void>> Shared::refresh_contacts() {
  auto reload = [](const ServerClient& c, const SessionToken& t) { return c.list_contacts(t); };
  // The list is fetched before the pins are touched, so a failed request leaves the directory as
  // it was.
  auto list = co_await authed(reload);
  if (!list) co_return std::unexpected(std::move(list.error()));

  const api::ContactList& server_list = *list;
  // The closure refers to the list in this coroutine's frame, which stays alive across the await
  // below.
  auto merge = [&server_list](DirState& d) { return d.reconcile(server_list); };
  auto merged = co_await update_pins(std::move(merge));
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  // Reached only when the update succeeded. The disconnects go first, so whoever hears of a
  // changed key finds the cut already requested.
  for (const auto& key : merged->cut_off) cut_off(key);
  for (auto& event : merged->events) emit(std::move(event));
  co_return LinkResult<void>{};
}

// Takes the record by value because the coroutine still reads it through k after it has been
// suspended.
boost::asio::awaitable<LinkResult<ContactInfo>> Shared::take_contact(api::Contact contact) {
  const api::Contact& k = contact;
  auto adopt = [&k](DirState& d) {
    Applied applied = d.apply_contact(k);
    // The view is read from the same copy right after the record was applied, so no other update
    // can come between the outcome and the info.
    return std::pair<Applied, std::optional<ContactInfo>>(std::move(applied), d.contact(k.username));
  };
  auto update = co_await update_pins(std::move(adopt));
  if (!update) co_return std::unexpected(std::move(update.error()));
  auto& [applied, info] = *update;

  switch (applied.kind) {
    case Applied::Kind::Rejected: co_return std::unexpected(LinkError::plain(LinkError::Kind::BadCertificate));
    case Applied::Kind::KeyChanged:
      // The pin itself stays and only its trust is gone: the pinned device is cut off, and the
      // caller gets an error although the update went through.
      cut_off(applied.pinned);
      emit(LinkEvent::KeyChanged{k.username.text(), applied.pinned, applied.presented});
      emit(LinkEvent::ContactsChanged{});
      co_return std::unexpected(LinkError::with_name(LinkError::Kind::KeyChanged, k.username.text()));
    case Applied::Kind::Connected: emit(LinkEvent::ContactsChanged{}); break;
    // Unchanged does not mean trusted. With key A pinned and B already presented, another record
    // with B also ends here, without a second event, and the status check below turns it into the
    // KeyChanged error.
    case Applied::Kind::Unchanged: break;
  }
  if (!info) co_return std::unexpected(LinkError::with_name(LinkError::Kind::NotAContact, k.username.text()));
  if (info->status.kind == ContactStatus::Kind::KeyChanged) {
    co_return std::unexpected(LinkError::with_name(LinkError::Kind::KeyChanged, k.username.text()));
  }
  co_return std::move(*info);
}

// ---- ServerLink ----

boost::asio::awaitable<LinkResult<std::optional<ContactInfo>>> ServerLink::add_contact(std::string username) const {
  auto name = Username::parse(username);
  if (!name) co_return std::unexpected(LinkError::invalid_username(name.error()));
  const api::AddContactRequest req{*name};
  auto add = [&req](const ServerClient& c, const SessionToken& t) { return c.add_contact(t, req); };
  auto answer = co_await shared_->authed(add);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // A Connected answer without a contact record takes the same path as a waiting one.
  if (answer->state == api::ContactState::Connected && answer->contact) {
    // take_contact emits the events itself, and its KeyChanged error becomes this call's result
    // although the server accepted the add.
    auto taken = co_await shared_->take_contact(std::move(*answer->contact));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_return std::optional<ContactInfo>(std::move(*taken));
  }
  // Waiting: the waiting adds are read again; a failure of that does not fail the add.
  (void)co_await shared_->refresh_contacts();
  // The empty value means that the add was accepted without a contact to show, even if the refresh
  // has just pinned one.
  co_return std::optional<ContactInfo>();
}

boost::asio::awaitable<LinkResult<void>> ServerLink::remove_contact(std::string username) const {
  auto name = Username::parse(username);
  if (!name) co_return std::unexpected(LinkError::invalid_username(name.error()));
  const api::RemoveContactRequest req{*name};
  auto remove = [&req](const ServerClient& c, const SessionToken& t) { return c.remove_contact(t, req); };
  // The server is asked first, so a failed request leaves the pin in place.
  auto removed = co_await shared_->authed(remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));

  const Username& n = *name;
  auto forget = [&n](DirState& d) { return d.forget(n); };
  auto gone = co_await shared_->update_pins(std::move(forget));
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  // forget hands back the removed pin, which supplies the device key to cut off. There is none
  // when the username only had a waiting add.
  if (*gone) shared_->cut_off((*gone)->device_key);
  // Emitted even when no pin went, because a waiting add may have been dropped.
  shared_->emit(LinkEvent::ContactsChanged{});
  co_return LinkResult<void>{};
}

boost::asio::awaitable<LinkResult<void>> ServerLink::set_mine(std::string username, bool mine) const {
  auto name = Username::parse(username);
  if (!name) co_return std::unexpected(LinkError::invalid_username(name.error()));
  const Username& n = *name;
  auto mark = [&n, mine](DirState& d) { return d.set_mine(n, mine); };
  // No server request is made here: the mark is kept in the local pins only.
  auto marked = co_await shared_->update_pins(std::move(mark));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  if (!*marked) co_return std::unexpected(LinkError::with_name(LinkError::Kind::NotAContact, n.text()));
  // The inner value is false when the flag already had this value, and then no event is sent.
  if (**marked) shared_->emit(LinkEvent::ContactsChanged{});
  co_return LinkResult<void>{};
}

boost::asio::awaitable<LinkResult<ContactsView>> ServerLink::refresh_contacts() const {
  auto refreshed = co_await shared_->refresh_contacts();
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // The view is built after the merge, so it shows the refreshed pins.
  co_return contacts();
}

}  // namespace kivo::link
