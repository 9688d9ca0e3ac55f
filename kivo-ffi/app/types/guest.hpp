#pragma once
// Guest receive as the UI sees it: the open link, the batches waiting for an answer. The
// link's address carries its key, so the debug text leaves it out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/types/enums.hpp"
#include "kivo-proto/codec/record.hpp"

namespace kivo::app {

struct GuestLinkView {
  std::string url;  // the page address with its key
  std::uint32_t seconds_left = 0;

  std::string debug() const;
  bool operator==(const GuestLinkView& o) const;
};

constexpr auto describe_record(std::type_identity<GuestLinkView>) {
  return codec::record("GuestLinkView", codec::field("url", &GuestLinkView::url),
                       codec::field("seconds_left", &GuestLinkView::seconds_left));
}

using schema::GuestFileView;

// A browser's batch waiting for the user's answer.
// GuestOfferView: id GuestBatchId, unpadded base64url; name what the browser calls itself;
// address the browser's IP address.
using schema::GuestOfferView;

struct GuestStatusView {
  std::optional<GuestLinkView> link;  // none while guest receive is off
  std::vector<GuestOfferView> offers;

  std::string debug() const;
  bool operator==(const GuestStatusView& o) const;
};

constexpr auto describe_record(std::type_identity<GuestStatusView>) {
  return codec::record("GuestStatusView", codec::field("link", &GuestStatusView::link),
                       codec::field("offers", &GuestStatusView::offers));
}

}  // namespace kivo::app
