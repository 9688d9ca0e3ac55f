#pragma once
// The lane server of the sending side: one task per data lane the receiver opens on a
// session, reading the receiver's lane requests and answering with lane frames. A lane's
// failure concerns only that lane. Leaves are read, checked against the file's tree and
// compressed on the blocking pool a batch of a request's leaves per job, one job per lane
// at a time, the next batch's job running while the frames of the one before it are
// written in one visit to the stream; lanes run side by side.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/engine/compression.hpp"
#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/files/file.hpp"
#include "kivo-core/net/stream.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/wire/error.hpp"

namespace kivo::engine::send {

// Refusal details of a lane.
inline constexpr std::string_view kUnknownTransfer = "unknown transfer";
inline constexpr std::string_view kNotServed = "not served";
inline constexpr std::string_view kPausedBySender = "paused by the sender";
inline constexpr std::string_view kBadManifestRange = "bad manifest range";
inline constexpr std::string_view kManifestUnavailable = "manifest unavailable";
inline constexpr std::string_view kBadLeafRequest = "bad leaf request";
inline constexpr std::string_view kNotServedNow = "not served now";
inline constexpr std::string_view kCannotServeLeaf = "cannot serve leaf";

boost::asio::awaitable<void> serve_lane(std::shared_ptr<Inner> engine, std::shared_ptr<Session> s,
                                        net::StreamPair lane);

// Writes one Error frame carrying the PeerError.
boost::asio::awaitable<wire::WireResult<void>> error_frame(net::SendHalf& send, peer::PeerError error);

// An open source file, with the transfer and file it belongs to.
struct CachedFile {
  TransferId transfer;
  std::uint32_t file = 0;
  files::File handle;
};

// What a lane keeps from leaf to leaf.
struct LaneState {
  std::vector<std::uint8_t> buffer;
  std::optional<LeafEncoder> encoder;
  std::optional<CachedFile> cached;
};

// Blocking. Reads leaf `leaf` of file `file` into `buffer` and checks it against the
// file's tree, opening the file when `handle` is none. On success `handle` holds the open
// file; on a failure it is dropped.
TransferResult<void> read_checked(const ServingList* list, std::uint32_t file, std::uint64_t leaf,
                                  std::optional<files::File>& handle, std::vector<std::uint8_t>& buffer);

// Blocking. The leaf checked, and compressed when `zstd` (the request asked for it and
// the engine's setting allows it) and the file's codec wants it. The compressed length when the compressed form
// is used (its bytes are the start of the encoder's output), else none.
TransferResult<std::optional<std::size_t>> prepare_leaf(const Tuning& tuning, const TransferId& transfer,
                                                        const ServingList& list, std::uint32_t file,
                                                        std::uint64_t leaf, bool zstd, LaneState& lane,
                                                        std::span<const std::uint8_t>& compressed);

// Blocking. The file's whole manifest (leaf count × 32 bytes; empty below two leaves), or
// "file index" / "no manifest" / the store's read error.
IoResult<std::vector<std::uint8_t>> manifest_bytes(const ServingList* list, std::uint32_t file);

// Bytes covered by the leaf ranges (the last leaf by its real length; indexes past the
// leaf count ignored).
std::uint64_t verified_bytes(const LeafLayout& layout, const IndexSet& leaves);
// Bytes of the file parked on the server: none without a hold, all once it is complete,
// else those of its uploaded segments.
std::uint64_t held_bytes(const LeafLayout& layout, const std::optional<store::HoldUpload>& hold);

}  // namespace kivo::engine::send
