#pragma once
// The identifiers and the key of guest receive. A batch id is 16 bytes whose text form is
// 22 characters of unpadded base64url (to_base64 / from_base64, strict), with the debug
// form "GuestBatchId(<first 4 bytes in hex>…)"; the same text form serves every 16-byte
// identifier put into a path or shown to the user. The link token (16 bytes, the path
// segment of a link) and the link key (32 bytes, only in the link's fragment) print as
// "GuestToken(<redacted>)" and "GuestKey(<redacted>)"; the key is wiped when dropped.

#include <string_view>

#include "kivo-proto/bytes.hpp"

namespace kivo {

struct GuestBatchIdTag {
  static constexpr std::string_view kName = "GuestBatchId";
  static constexpr bool kSecret = false;
};
using GuestBatchId = FixedBytes<GuestBatchIdTag, 16>;

struct GuestTokenTag {
  static constexpr std::string_view kName = "GuestToken";
  static constexpr bool kSecret = true;
};
using GuestToken = FixedBytes<GuestTokenTag, 16>;

struct GuestKeyTag {
  static constexpr std::string_view kName = "GuestKey";
  static constexpr bool kSecret = true;
  static constexpr bool kWipe = true;
};
using GuestKey = FixedBytes<GuestKeyTag, 32>;

}  // namespace kivo
