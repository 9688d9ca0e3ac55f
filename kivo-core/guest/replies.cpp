#include "kivo-core/guest/replies.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "kivo-proto/guest/json.hpp"

namespace kivo::guest {

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> error_body(api::GuestErrorKind kind, std::optional<std::uint64_t> next = std::nullopt) {
  return bytes_of(api::write_json(api::GuestError{kind, next}));
}

}  // namespace

Reply ended() { return Reply::json(410, error_body(api::GuestErrorKind::Ended)); }

Reply auth_failed() { return Reply::json(403, error_body(api::GuestErrorKind::Auth)); }

Reply signed_reply(const BatchKeys& keys, std::uint64_t counter, std::uint16_t status, std::vector<std::uint8_t> body) {
  std::string mac = encode_base64(keys.response_mac(counter, body).bytes);
  Reply r = Reply::json(status, std::move(body));
  r.headers.emplace_back(kMacHeader, std::move(mac));
  return r;
}

Reply signed_error(const BatchKeys& keys, std::uint64_t counter, api::GuestErrorKind kind,
                   std::optional<std::uint64_t> next) {
  return signed_reply(keys, counter, api::http_status(kind), error_body(kind, next));
}

bool is_storage_full(const IoError& error) { return error.kind == IoKind::StorageFull || error.os_error == ENOSPC; }

}  // namespace kivo::guest
