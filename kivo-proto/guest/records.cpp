#include "kivo-proto/guest/records.hpp"

namespace kivo::guest::api {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<GuestBatchRequest> read_batch_request(std::span<const std::uint8_t> body) {
  return read_json<GuestBatchRequest>(as_text(body));
}

Result<GuestManifest> read_manifest(std::span<const std::uint8_t> plaintext) {
  return read_json<GuestManifest>(as_text(plaintext));
}

}  // namespace kivo::guest::api
