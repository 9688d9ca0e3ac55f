#pragma once
// Lanes: the receiver's requests for leaves and manifest slices, and the 24-byte header
// of every data frame the sender answers with.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivo-proto/bytes.hpp"
#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/codec/adjacent.hpp"
#include "kivo-proto/peer/limits.hpp"

namespace kivo::peer {

// Leaves [start, end) of one file.
struct LeafRange {
  std::uint32_t file_index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const LeafRange&) const = default;
};

constexpr auto describe_record(std::type_identity<LeafRange>) {
  return codec::record("LeafRange", codec::field("file_index", &LeafRange::file_index),
                       codec::field("start", &LeafRange::start), codec::field("end", &LeafRange::end));
}

struct LeafRequest {
  TransferId transfer_id;
  std::vector<LeafRange> items;  // answered in this order
  bool zstd = false;             // the requester takes zstd-compressed leaves
  bool operator==(const LeafRequest&) const = default;
};

constexpr auto describe_record(std::type_identity<LeafRequest>) {
  return codec::record("LeafRequest", codec::field("transfer_id", &LeafRequest::transfer_id),
                       codec::field("items", &LeafRequest::items), codec::field_or("zstd", &LeafRequest::zstd));
}

// The chaining values of leaves [start, end) of one file.
struct ManifestRequest {
  TransferId transfer_id;
  std::uint32_t file_index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ManifestRequest&) const = default;
};

constexpr auto describe_record(std::type_identity<ManifestRequest>) {
  return codec::record("ManifestRequest", codec::field("transfer_id", &ManifestRequest::transfer_id),
                       codec::field("file_index", &ManifestRequest::file_index),
                       codec::field("start", &ManifestRequest::start), codec::field("end", &ManifestRequest::end));
}

using LaneVariant = std::variant<LeafRequest, ManifestRequest>;

struct LaneRequest : LaneVariant {
  using Variant = LaneVariant;
  using Variant::Variant;
  const Variant& variant() const { return *this; }
};

constexpr auto describe_tagged(std::type_identity<LaneRequest>) {
  return codec::tagged<LaneRequest>("LaneRequest", std::array<std::string_view, 2>{"leaves", "manifest"});
}

inline std::string_view type_name(const LaneRequest& r) { return codec::type_name(r); }

void encode_lane_request(const LaneRequest& r, cbor::Bytes& out);

// One lane-request frame body to a request: UnknownType or Malformed, never TooLarge.
std::expected<LaneRequest, codec::DecodeError> decode_lane_request(std::span<const std::uint8_t> body);

// Whether a request is one the sender answers, given the leaf count of each file of
// the offer in file order (kMaxLeafItems, kMaxLeavesPerRequest, kMaxManifestLeaves). A refused leaves request is answered "bad leaf request", a
// refused manifest request "bad manifest range".
bool within_limits(const LeafRequest& r, std::span<const std::uint64_t> leaf_counts);
bool within_limits(const ManifestRequest& r, std::span<const std::uint64_t> leaf_counts);

enum class FrameKind : std::uint8_t { Leaf = 1, Manifest = 2, Error = 3 };
enum class Encoding : std::uint8_t { Raw = 0, Zstd = 1 };

std::string_view debug_name(FrameKind k);
std::string_view debug_name(Encoding e);

struct FrameHeaderError {
  enum class Kind { Kind, Encoding, Reserved };
  Kind kind = Kind::Reserved;
  std::uint8_t byte = 0;  // the refused kind or encoding byte

  std::string text() const;
  std::string debug() const;
  bool operator==(const FrameHeaderError&) const = default;
};

struct FrameHeader {
  static constexpr std::size_t kSize = 24;

  FrameKind kind = FrameKind::Leaf;
  Encoding encoding = Encoding::Raw;
  std::uint32_t file_index = 0;
  std::uint64_t index = 0;
  std::uint32_t raw_len = 0;
  std::uint32_t wire_len = 0;

  std::array<std::uint8_t, kSize> encode() const;
  // Checks the kind, then the encoding, then the reserved bytes; nothing else.
  static std::expected<FrameHeader, FrameHeaderError> decode(std::span<const std::uint8_t, kSize> bytes);

  std::string debug() const;
  bool operator==(const FrameHeader&) const = default;
};

}  // namespace kivo::peer
