#pragma once
// Guest receive as the UI sees it: the open link, the batches waiting for an answer. The
// link's address carries its key, so the debug text leaves it out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

struct GuestFileView {
  std::string name;
  std::int64_t size = 0;

  std::string debug() const;
  bool operator==(const GuestFileView& o) const;
};

constexpr auto describe_record(std::type_identity<GuestFileView>) {
  return codec::record("GuestFileView", codec::field("name", &GuestFileView::name),
                       codec::field("size", &GuestFileView::size));
}

// A browser's batch waiting for the user's answer.
struct GuestOfferView {
  std::string id;       // GuestBatchId, unpadded base64url
  std::string name;     // what the browser calls itself
  std::string address;  // the browser's IP address
  std::vector<GuestFileView> files;
  std::int64_t total_bytes = 0;

  std::string debug() const;
  bool operator==(const GuestOfferView& o) const;
};

constexpr auto describe_record(std::type_identity<GuestOfferView>) {
  return codec::record("GuestOfferView", codec::field("id", &GuestOfferView::id),
                       codec::field("name", &GuestOfferView::name), codec::field("address", &GuestOfferView::address),
                       codec::field("files", &GuestOfferView::files),
                       codec::field("total_bytes", &GuestOfferView::total_bytes));
}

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
