/*
 * Builds JSON replies that own their bytes, and gives one read-only view of a body whichever way
 * it is held; that view copies nothing, so it must not outlive the reply's vector.
 */
#include "kivo-core/net/guest_http/service.hpp"

namespace kivo::net::guest_http {

namespace {
constexpr std::string_view kJson = "application/json";
}

Reply Reply::json(std::uint16_t status, std::vector<std::uint8_t> body) {
  Reply r;
  r.status = status;
  r.content_type = kJson;
  r.body = std::move(body);
  return r;
}

Reply Reply::json(std::uint16_t status, std::string_view body) {
  return json(status, std::vector<std::uint8_t>(body.begin(), body.end()));
}

std::span<const std::uint8_t> Reply::bytes() const {
  if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&body)) return *owned;
  return std::get<std::span<const std::uint8_t>>(body);
}

}  // namespace kivo::net::guest_http
