#pragma once
// The body of every error answer of a guest link, {"error": kind} with "next" only on a
// "duplicate" chunk or finish, and the HTTP status that always goes with each kind.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo-proto/guest/json.hpp"

namespace kivo::guest::api {

enum class GuestErrorKind : std::uint8_t {
  Ended,               // 410: the link or batch is over, or the request names nothing here
  Auth,                // 403: the keyed check failed or the counter did not rise; never signed
  VerificationFailed,  // 400: a sealed value did not open or a chunk did not fit its file
  TooLarge,            // 413: beyond a limit
  Duplicate,           // 409: a batch id used before, or not the chunk or finish expected
  Busy,                // 429: three batches waiting, or 256 batch ids seen
  Forbidden,           // 403: the batch is not allowed yet
  NotFound,            // 404: no such batch or file
  StorageFull,         // 507: no room in the save folder; may be repeated later
  Unknown,             // 500: an internal failure of the device
};

constexpr auto describe_enum(std::type_identity<GuestErrorKind>) {
  return codec::enumeration<GuestErrorKind>(
      "GuestErrorKind",
      std::array<std::string_view, 10>{"ended", "auth", "verification_failed", "too_large", "duplicate", "busy",
                                       "forbidden", "not_found", "storage_full", "unknown"});
}

constexpr std::uint16_t http_status(GuestErrorKind kind) {
  switch (kind) {
    case GuestErrorKind::Ended: return 410;
    case GuestErrorKind::Auth: return 403;
    case GuestErrorKind::VerificationFailed: return 400;
    case GuestErrorKind::TooLarge: return 413;
    case GuestErrorKind::Duplicate: return 409;
    case GuestErrorKind::Busy: return 429;
    case GuestErrorKind::Forbidden: return 403;
    case GuestErrorKind::NotFound: return 404;
    case GuestErrorKind::StorageFull: return 507;
    case GuestErrorKind::Unknown: return 500;
  }
  return 500;
}

struct GuestError {
  GuestErrorKind error = GuestErrorKind::Unknown;
  std::optional<std::uint64_t> next;  // the next chunk expected, only with Duplicate
  bool operator==(const GuestError&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestError>) {
  return codec::record("GuestError", codec::field("error", &GuestError::error),
                       codec::field_omit_json("next", &GuestError::next));
}

}  // namespace kivo::guest::api
