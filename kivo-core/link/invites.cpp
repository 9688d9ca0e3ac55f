// The link's invites: creating, listing and cancelling one's own, previewing and
// accepting another's (which adopts its maker as a contact), and reading an invite link.

#include <utility>

#include "kivo-core/link/internal/shared.hpp"
#include "kivo-proto/utf8.hpp"

namespace kivo::link {

// ---- client calls ----

boost::asio::awaitable<ApiResult<api::CreateInviteResponse>> ServerClient::create_invite(SessionToken token) const {
  // The server may have made the invite once a request reached it: never sent twice.
  return json<api::CreateInviteResponse>(api::Method::Post, "/v1/invites", token, no_body, false);
}

boost::asio::awaitable<ApiResult<void>> ServerClient::cancel_invite(SessionToken token, const InviteId& id) const {
  // The final true marks the request as one that may be sent again, unlike the false in
  // create_invite above.
  return no_content(api::Method::Delete, link::fill("/v1/invites/{invite_id}", "invite_id", id.to_base64()), token,
                    no_body, true);
}

boost::asio::awaitable<ApiResult<api::InviteList>> ServerClient::list_invites(SessionToken token) const {
  return json<api::InviteList>(api::Method::Get, "/v1/invites", token, no_body, true);
}

boost::asio::awaitable<ApiResult<api::InvitePreview>> ServerClient::preview_invite(SessionToken token,
                                                                                   const InviteToken& invite) const {
  const api::InviteTokenRequest req{invite};
  return json<api::InvitePreview>(api::Method::Post, "/v1/invites/preview", token, req, true);
}

boost::asio::awaitable<ApiResult<api::AcceptInviteResponse>> ServerClient::accept_invite(
    SessionToken token, const InviteToken& invite) const {
  const api::InviteTokenRequest req{invite};
  return json<api::AcceptInviteResponse>(api::Method::Post, "/v1/invites/accept", token, req, true);
}

// ---- ServerLink ----

boost::asio::awaitable<LinkResult<api::CreateInviteResponse>> ServerLink::create_invite() const {
  // The false in the client call does not keep authed from running this again: authed does so only
  // after an Unauthorized answer, and t is then the new login's token.
  auto create = [](const ServerClient& c, const SessionToken& t) { return c.create_invite(t); };
  co_return co_await shared_->authed(create);
}

boost::asio::awaitable<LinkResult<void>> ServerLink::cancel_invite(InviteId id) const {
  // The parameter lives in this coroutine's frame until authed has ended. The lambda holds only a
  // reference and authed may call it twice, so it must not move from the id.
  const InviteId& which = id;
  auto cancel = [&which](const ServerClient& c, const SessionToken& t) { return c.cancel_invite(t, which); };
  co_return co_await shared_->authed(cancel);
}

boost::asio::awaitable<LinkResult<api::InviteList>> ServerLink::invites() const {
  auto list = [](const ServerClient& c, const SessionToken& t) { return c.list_invites(t); };
  co_return co_await shared_->authed(list);
}

boost::asio::awaitable<LinkResult<api::InvitePreview>> ServerLink::preview_invite(InviteToken token) const {
  const InviteToken& invite = token;
  auto preview = [&invite](const ServerClient& c, const SessionToken& t) { return c.preview_invite(t, invite); };
  auto answer = co_await shared_->authed(preview);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The self-signature alone shows only that the certificate agrees with its own key, so that key
  // must also be the one the answer names. Either mismatch drops the preview.
  if (answer->cert.device_key != answer->device_key || !answer->cert.verify_self_signature()) {
    co_return std::unexpected(LinkError::plain(LinkError::Kind::BadCertificate));
  }
  co_return std::move(*answer);
}

boost::asio::awaitable<LinkResult<ContactInfo>> ServerLink::accept_invite(InviteToken token) const {
  const InviteToken& invite = token;
  auto accept = [&invite](const ServerClient& c, const SessionToken& t) { return c.accept_invite(t, invite); };
  auto answer = co_await shared_->authed(accept);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The server has accepted the invite by now. take_contact can still fail with KeyChanged or
  // BadCertificate, so an error from here does not mean that the invite is unused.
  co_return co_await shared_->take_contact(std::move(answer->contact));
}

LinkResult<InviteToken> parse_invite(std::string_view text) {
  std::string_view s = trim_white_space(text);
  // The last "/i/" counts, and at + 3 skips its three characters. "host/i/CODE?x=1" becomes
  // "CODE?x=1" here and "CODE" after the cut below; a bare code has no "/i/" and goes on whole.
  if (const auto at = s.rfind("/i/"); at != std::string_view::npos) s.remove_prefix(at + 3);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // With neither mark present find_first_of gives npos, and substr then keeps the whole text.
  s = s.substr(0, s.find_first_of("?#"));
  auto token = InviteToken::from_base64(s);
  if (!token) return std::unexpected(LinkError::plain(LinkError::Kind::BadInvite));
  return std::move(*token);
}

}  // namespace kivo::link
