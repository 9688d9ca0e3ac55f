#pragma once
// One album as the UI shows it.

#include <cstdint>
#include <string>
#include <vector>

#include "kivo-proto/codec/record.hpp"

namespace kivo::app {

struct AlbumView {
  std::string id;  // AlbumId, unpadded base64url
  std::string name;
  std::string owner;                 // username
  std::vector<std::string> members;  // usernames, in the album's order
  bool pinned = false;
  std::int64_t created_ms = 0;

  std::string debug() const;
  bool operator==(const AlbumView& o) const;
};

constexpr auto describe_record(std::type_identity<AlbumView>) {
  return codec::record("AlbumView", codec::field("id", &AlbumView::id), codec::field("name", &AlbumView::name),
                       codec::field("owner", &AlbumView::owner), codec::field("members", &AlbumView::members),
                       codec::field("pinned", &AlbumView::pinned), codec::field("created_ms", &AlbumView::created_ms));
}

}  // namespace kivo::app
