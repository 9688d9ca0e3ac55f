// The invite calls: making one, listing and cancelling this user's open ones, and
// previewing and accepting another person's. The server's answers on an invite itself
// (cancel, preview, accept) are mapped as invite errors: a refused, missing, used or
// expired invite is inviteUnavailable.

#include <utility>

#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/errors.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "kivo-ffi/app/types/units.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::app {

using Code = KivoErrorCode;

namespace {

// For server answers about the invite itself: NotFound becomes InviteUnavailable here, where
// link_err would give NotAContact.
KivoError invite_err(const link::LinkError& e) { return errors::link(e, true); }

}  // namespace

// Failures go through link_err, as no invite exists yet that could be unavailable.
boost::asio::awaitable<AppResult<InviteView>> App::create_invite() {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto made = co_await l->create_invite();
  if (!made) co_return std::unexpected(link_err(made.error()));
  const std::string token = made->token.to_base64();
  InviteView view;
  view.id = made->invite_id.to_base64();
  view.link = "kivo://i/" + token;
  view.expires_ms = ms_from_secs(made->expires_at);
  // Kept in a named string because domain is only a view into it; a view of the temporary would
  // dangle.
  const std::string configured = config_.service_domain.value_or("");
  const std::string_view domain = trim_white_space(configured);
  // The configured domain wins over the link the server sent. A blank domain counts as not
  // configured, and with neither present web_link stays unset.
  if (!domain.empty()) {
    view.web_link = "https://" + std::string(domain) + "/i/" + token;
  } else if (!made->app_link.empty()) {
    view.web_link = std::move(made->app_link);
  }
  co_return view;
}

// Each entry carries the id and times but no token, so the links cannot be rebuilt from this list.
boost::asio::awaitable<AppResult<std::vector<InviteSummaryView>>> App::invites() {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto list = co_await l->invites();
  if (!list) co_return std::unexpected(link_err(list.error()));
  std::vector<InviteSummaryView> out;
  out.reserve(list->invites.size());
  for (const auto& i : list->invites) {
    out.push_back(InviteSummaryView{i.invite_id.to_base64(), ms_from_secs(i.created_at), ms_from_secs(i.expires_at)});
  }
  co_return out;
}

boost::asio::awaitable<AppResult<>> App::cancel_invite(std::string invite_id) {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  // Surrounding white space is accepted, and an id that does not parse is refused before the
  // server is asked.
  auto id = InviteId::from_base64(trim_white_space(invite_id));
  if (!id) co_return std::unexpected(KivoError::make(Code::InvalidArgument, "not an invite id"));
  auto cancelled = co_await l->cancel_invite(*id);
  if (!cancelled) co_return std::unexpected(invite_err(cancelled.error()));
  co_return AppResult<>{};
}

// Looks at an invite without accepting it, and changes neither the contacts nor the model.
boost::asio::awaitable<AppResult<InvitePreviewView>> App::preview_invite(std::string code) {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto token = link::parse_invite(code);
  // The code is parsed locally, so this is no server answer and the invite mapping would make no
  // difference.
  if (!token) co_return std::unexpected(link_err(token.error()));
  auto preview = co_await l->preview_invite(std::move(*token));
  if (!preview) co_return std::unexpected(invite_err(preview.error()));
  InvitePreviewView view;
  view.username = preview->username.text();
  // Connected needs more than a known name: the stored contact must have status Connected and the
  // same device key as the preview. A contact with another key is therefore not shown as
  // connected, and an unknown name leaves the field at its default.
  if (auto pinned = l->contact(view.username)) {
    view.connected =
        pinned->status.kind == link::ContactStatus::Kind::Connected && pinned->device_key == preview->device_key;
  }
  co_return view;
}

// Follows the same steps as preview_invite up to the server call, so a malformed code fails alike
// in both.
boost::asio::awaitable<AppResult<ContactView>> App::accept_invite(std::string code) {
  auto l = need_link();
  if (!l) co_return std::unexpected(std::move(l.error()));
  auto token = link::parse_invite(code);
  if (!token) co_return std::unexpected(link_err(token.error()));
  auto taken = co_await l->accept_invite(std::move(*token));
  if (!taken) co_return std::unexpected(invite_err(taken.error()));
  // Runs only after the server has accepted, so a failed attempt leaves the model's contacts as
  // they were.
  refresh_contacts_model();
  co_return contact_view(*taken);
}

}  // namespace kivo::app
