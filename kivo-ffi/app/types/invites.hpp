#pragma once
// Invites: one just made, one of this user's open ones, and what a code offers. The
// links of a new invite carry its token, so the debug text leaves them out.

#include <cstdint>
#include <optional>
#include <string>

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

struct InviteSummaryView {
  std::string id;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;

  std::string debug() const;
  bool operator==(const InviteSummaryView& o) const;
};

constexpr auto describe_record(std::type_identity<InviteSummaryView>) {
  return codec::record("InviteSummaryView", codec::field("id", &InviteSummaryView::id),
                       codec::field("created_ms", &InviteSummaryView::created_ms),
                       codec::field("expires_ms", &InviteSummaryView::expires_ms));
}

struct InvitePreviewView {
  std::string username;    // the inviter
  bool connected = false;  // already a contact

  std::string debug() const;
  bool operator==(const InvitePreviewView& o) const;
};

constexpr auto describe_record(std::type_identity<InvitePreviewView>) {
  return codec::record("InvitePreviewView", codec::field("username", &InvitePreviewView::username),
                       codec::field("connected", &InvitePreviewView::connected));
}

}  // namespace kivo::app
