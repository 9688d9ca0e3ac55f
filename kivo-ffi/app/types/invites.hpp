#pragma once
// Invites: one just made, one of this user's open ones, and what a code offers. The
// links of a new invite carry its token, so the debug text leaves them out.

#include <cstdint>
#include <optional>
#include <string>

#include "kivo-ffi/app/types/enums.hpp"
#include "kivo-proto/codec/record.hpp"

namespace kivo::app {

struct InviteView {
  std::string id;                       // as cancel_invite takes it
  std::optional<std::string> web_link;  // https link to the invite
  std::string link;                     // "kivo://i/" + code
  std::int64_t expires_ms = 0;

  std::string debug() const;
  bool operator==(const InviteView& o) const;
};

constexpr auto describe_record(std::type_identity<InviteView>) {
  return codec::record("InviteView", codec::field("id", &InviteView::id),
                       codec::field("web_link", &InviteView::web_link), codec::field("link", &InviteView::link),
                       codec::field("expires_ms", &InviteView::expires_ms));
}

using schema::InviteSummaryView;

// InvitePreviewView: username the inviter; connected already a contact.
using schema::InvitePreviewView;

}  // namespace kivo::app
