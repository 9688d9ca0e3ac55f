#pragma once
// The hold upload of one send: parks the send's remaining files on the server, one after
// the other, while the receiver cannot be reached. Each file gets a hold, a header sealed
// to the receiver, its encrypted segments and the completion. The task never writes the
// transfer's state: it reports every step to the send task (hold_upload_msg.hpp) and
// goes on past a step that must survive a restart only once the send task stored it, so
// a stopped upload resumes from the stored holds without sending again what the server
// has.
//
// upload_segments is the segment pipeline of one held file: it seals segments on the
// blocking pool a few ahead and stores as many at once as the Window allows, feeding the
// Window with the pipeline's throughput and each store's own time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/engine/hold/hold_upload_msg.hpp"
#include "kivo-core/engine/hold/hold_window.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine {
class Inner;
class OutgoingTransfer;
}  // namespace kivo::engine

namespace kivo::engine::hold_send {

// One file to upload.
struct UploadJob {
  peer::FileEntry file;
  std::optional<store::HoldUpload> hold;  // the stored hold to resume; none for a new one
  LeafLayout layout;
  std::uint32_t index = 0;
};

struct UploadPlan {
  std::vector<UploadJob> jobs;  // ascending file index
  std::optional<peer::Note> note;
  std::int64_t sent_at = 0;
  std::uint32_t file_count = 0;  // every file of the offer
  std::optional<AlbumId> album;
};

// The task; spawned abortable by the send task. Ends after the last job (Finished), after
// a failure of the whole send, when the transfer is cancelled, and at once without a hold
// runtime.
boost::asio::awaitable<void> run(UploadPlan plan, std::shared_ptr<Inner> inner,
                                 std::shared_ptr<OutgoingTransfer> transfer, std::uint64_t generation);

// The failure of one segment job.
struct SegmentError {
  std::variant<TransferError, HoldError> value;
};

// The pipeline's four callbacks and how it starts its jobs (counted engine tasks).
struct SegmentCalls {
  std::function<boost::asio::awaitable<TransferResult<std::vector<std::uint8_t>>>(std::uint64_t)> build;
  std::function<boost::asio::awaitable<HoldResult<void>>(std::uint64_t, SharedBytes)> store;
  std::function<void(std::uint64_t, std::uint64_t)> on_stored;  // segment index, its length
  std::function<void(const SegmentError&)> on_failed;
  std::function<async::AbortHandle(boost::asio::awaitable<void>)> spawn;
};

// The most build jobs at once, and the most segments in memory whatever the window.
inline constexpr std::size_t kBuildJobs = 4;
inline constexpr std::uint64_t kSegmentsInMemory = 16;

// Builds and stores the segments; the caller learns the outcome through the callbacks and
// the Window. After the first failure nothing new starts; running jobs end and are
// reported. Abandoning the call aborts its stores.
boost::asio::awaitable<void> upload_segments(std::vector<std::uint64_t> indexes, hold::Window& window,
                                             std::uint64_t extra, SegmentCalls calls);

// Blocking. Segment s of the file, read from its source (each leaf checked against the
// file's tree) and sealed leaf by leaf: exactly held_segment_len(s) bytes.
TransferResult<std::vector<std::uint8_t>> build_segment(const OutgoingTransfer& transfer, std::uint32_t file,
                                                        const LeafLayout& layout, std::uint64_t s,
                                                        const hold::LeafCipher& cipher);

// A refusal that says the request was too large (the server's payload_too_large).
bool refused_as_too_large(const HoldError& e);

}  // namespace kivo::engine::hold_send
