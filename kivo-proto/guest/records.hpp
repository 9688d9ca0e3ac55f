#pragma once
// The JSON records of a guest link, exchanged between the page in the browser and the
// device: compact objects with keys in declared order, absent optionals left out,
// enumerations as snake_case text. Readers take one JSON value with optional white space
// around it, skip unknown keys and refuse repeated or missing ones.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-proto/bytes.hpp"
#include "kivo-proto/guest/ids.hpp"
#include "kivo-proto/guest/json.hpp"

namespace kivo::guest::api {

// The guest protocol's version, sent in `GuestInfo`.
inline constexpr std::uint32_t kVersion = 1;

// The limits of a link, as its settings hold them.
struct GuestLimits {
  std::uint64_t max_file_bytes = 0;
  std::uint32_t max_files = 0;
  std::uint64_t max_link_bytes = 0;
  bool operator==(const GuestLimits&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestLimits>) {
  using L = GuestLimits;
  return codec::record("GuestLimits", codec::field("max_file_bytes", &L::max_file_bytes),
                       codec::field("max_files", &L::max_files), codec::field("max_link_bytes", &L::max_link_bytes));
}

// GET info: the link as the page needs it before it has a batch.
struct GuestInfo {
  std::uint32_t version = kVersion;
  std::string owner;               // the receiving user's name, shown after "@"
  std::uint64_t window_left_s = 0;  // whole seconds in which new batches are taken; 0 once over
  std::uint8_t chunk_log2 = 0;
  GuestLimits limits;
  bool operator==(const GuestInfo&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestInfo>) {
  using I = GuestInfo;
  return codec::record("GuestInfo", codec::field("version", &I::version), codec::field("owner", &I::owner),
                       codec::field("window_left_s", &I::window_left_s),
                       codec::field("chunk_log2", &I::chunk_log2), codec::field("limits", &I::limits));
}

// The body of POST batches: the page's batch id and its sealed manifest.
struct GuestBatchRequest {
  GuestBatchId batch_id;
  ByteBuf manifest;  // nonce ‖ ciphertext ‖ tag
  bool operator==(const GuestBatchRequest&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestBatchRequest>) {
  using R = GuestBatchRequest;
  return codec::record("GuestBatchRequest", codec::field("batch_id", &R::batch_id),
                       codec::field("manifest", &R::manifest));
}

struct GuestManifestFile {
  std::string name;  // as the browser gave it; made safe before use
  std::uint64_t size = 0;
  bool operator==(const GuestManifestFile&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestManifestFile>) {
  using F = GuestManifestFile;
  return codec::record("GuestManifestFile", codec::field("name", &F::name), codec::field("size", &F::size));
}

// The plaintext of a sealed manifest. File positions are the file indexes of the paths.
struct GuestManifest {
  std::string device;  // the label the page claims; "" when absent
  std::vector<GuestManifestFile> files;
  bool operator==(const GuestManifest&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestManifest>) {
  using M = GuestManifest;
  return codec::record("GuestManifest", codec::field_or("device", &M::device), codec::field("files", &M::files));
}

// The device writes only the first four; any other text reads as Unknown.
enum class GuestBatchState : std::uint8_t { Waiting, Allowed, Declined, Ended, Unknown };

constexpr auto describe_enum(std::type_identity<GuestBatchState>) {
  return codec::enumeration<GuestBatchState>(
      "GuestBatchState", std::array<std::string_view, 5>{"waiting", "allowed", "declined", "ended", "unknown"},
      GuestBatchState::Unknown);
}

// The device writes only the first four; any other text reads as Unknown.
enum class GuestFileState : std::uint8_t { Receiving, Verifying, Saved, Failed, Unknown };

constexpr auto describe_enum(std::type_identity<GuestFileState>) {
  return codec::enumeration<GuestFileState>(
      "GuestFileState", std::array<std::string_view, 5>{"receiving", "verifying", "saved", "failed", "unknown"},
      GuestFileState::Unknown);
}

struct GuestFileStatus {
  std::uint64_t acked = 0;  // chunks accepted: the index of the next chunk to send
  GuestFileState state = GuestFileState::Receiving;
  std::optional<Hash> root;  // the hash of the saved file, once saved
  bool operator==(const GuestFileStatus&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestFileStatus>) {
  using F = GuestFileStatus;
  return codec::record("GuestFileStatus", codec::field("acked", &F::acked), codec::field("state", &F::state),
                       codec::field_omit_json("root", &F::root));
}

// GET batches/<id>; one file entry per file only while the batch is allowed.
struct GuestBatchStatus {
  GuestBatchState state = GuestBatchState::Waiting;
  std::vector<GuestFileStatus> files;
  bool operator==(const GuestBatchStatus&) const = default;
};

constexpr auto describe_record(std::type_identity<GuestBatchStatus>) {
  using S = GuestBatchStatus;
  return codec::record("GuestBatchStatus", codec::field("state", &S::state), codec::field("files", &S::files));
}

// The body of POST batches, as it came from the browser.
Result<GuestBatchRequest> read_batch_request(std::span<const std::uint8_t> body);
// An opened manifest.
Result<GuestManifest> read_manifest(std::span<const std::uint8_t> plaintext);

}  // namespace kivo::guest::api
