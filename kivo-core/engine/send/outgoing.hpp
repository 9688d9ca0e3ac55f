#pragma once
// The live handle of one send, kept in the engine's outgoing map: the send task's
// command channel, its session slot, the receiver and the flags that other parts of the
// engine read. The engine posts OutMsg commands and never waits for the task; the send
// task alone changes the send's state.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/engine/compression.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/engine/transfer_handle.hpp"
#include "kivo-core/files/manifest.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/hold/hold_upload_msg.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine {

struct OutMsg {
  // From the receiver's messages.
  struct Accepted {};
  struct Deferred {
    peer::DeferReason reason = peer::DeferReason::Other;
  };
  struct Declined {
    peer::ErrorCode code = peer::ErrorCode::Unknown;
  };
  struct PeerResume {
    std::vector<peer::FileProgress> files;
  };
  struct PeerProgress {
    std::vector<peer::FileProgress> files;
  };
  struct Delivered {
    std::vector<std::uint32_t> files;
  };
  using PeerCancel = command::PeerCancel;
  using PeerError = command::PeerError;
  // From the engine handle.
  using Cancel = command::Cancel;
  using Pause = command::Pause;
  using Resume = command::Resume;
  // From the session machinery.
  using SessionUp = command::SessionUp;
  using SessionClosed = command::SessionClosed;
  using PeerAway = command::PeerAway;
  using PeerUnreachable = command::PeerUnreachable;
  // From the lane server: a leaf of this file could not be served.
  struct LaneError {
    peer::ErrorCode code = peer::ErrorCode::Unknown;
    std::uint32_t file = 0;
  };
  // From the hold runtime: a hold reached its final state (possibly not one of this send's).
  struct HoldNotice {
    HoldId hold;
    hold::HoldOutcome outcome;
  };
  // From the hold manager: the server link connected again.
  struct LinkUp {};
  // From the hold manager: the receiving device's presence changed.
  struct PresenceChanged {
    bool online = false;
  };
  // From this send's hold upload, stamped with the generation of the upload that sent it.
  struct Upload {
    hold_send::UploadMsg msg;
    std::uint64_t generation = 0;
  };

  std::variant<Accepted, Deferred, Declined, PeerResume, PeerProgress, Delivered, PeerCancel, PeerError, Cancel, Pause,
               Resume, SessionUp, SessionClosed, PeerAway, PeerUnreachable, LaneError, HoldNotice, LinkUp,
               PresenceChanged, Upload>
      value;
};

namespace send {

// One file the lane server may serve, shared by every lane of the transfer.
struct OutFile {
  OutFile(std::optional<std::filesystem::path> p, std::uint64_t sz, std::uint8_t log2, const Hash& r,
          files::ManifestRef m, const std::string& offered_name)
      : path(std::move(p)), size(sz), leaf_log2(log2), root(r), codec(offered_name, sz), manifest_(std::move(m)) {}
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  const std::optional<std::filesystem::path> path;  // none: no readable source
  const std::uint64_t size;
  const std::uint8_t leaf_log2;
  const Hash root;
  FileCodec codec;
  // Set once the file failed; every leaf read of it fails as a changed source from then on.
  std::atomic<bool> failed{false};

  // The stored manifest (none for fewer than two leaves); the lock is held only to copy
  // or swap the handle.
  files::ManifestRef manifest() const {
    std::lock_guard lock(mutex_);
    return manifest_;
  }
  void set_manifest(files::ManifestRef m) {
    std::lock_guard lock(mutex_);
    manifest_.swap(m);
  }

 private:
  mutable std::mutex mutex_;
  files::ManifestRef manifest_;
};

using ServingList = std::vector<std::shared_ptr<OutFile>>;

}  // namespace send

// The peer is the receiving device.
class OutgoingTransfer final : public TransferHandle<OutMsg> {
 public:
  static std::pair<std::shared_ptr<OutgoingTransfer>, async::Receiver<OutMsg>> make(const TransferId& transfer,
                                                                                    const DeviceKey& device) {
    return make_handle<OutgoingTransfer>(transfer, device);
  }
  OutgoingTransfer(const TransferId& transfer, const DeviceKey& device, async::Sender<OutMsg> commands)
      : TransferHandle(transfer, device, std::move(commands)) {}

  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};
  // Leaf bytes served on lanes, and the bytes they took on the wire.
  std::atomic<std::uint64_t> served_raw{0};
  std::atomic<std::uint64_t> served_wire{0};

  // The serving list: unset while the send is being prepared; set once.
  std::shared_ptr<const send::ServingList> files() const {
    std::lock_guard lock(files_mutex_);
    return files_;
  }
  // Whether the list was taken (false when one was set before).
  bool set_files(std::shared_ptr<const send::ServingList> list) {
    std::lock_guard lock(files_mutex_);
    if (files_) return false;
    files_ = std::move(list);
    return true;
  }

  // Whether a lane of `device` may be served now: UnknownTransfer for another device or a
  // cancelled send, Paused while paused, Busy before the serving list exists.
  std::expected<std::shared_ptr<const send::ServingList>, peer::ErrorCode> servable(const DeviceKey& device) const {
    if (!(device == peer) || cancelled.load()) return std::unexpected(peer::ErrorCode::UnknownTransfer);
    if (paused.load()) return std::unexpected(peer::ErrorCode::Paused);
    auto list = files();
    if (!list) return std::unexpected(peer::ErrorCode::Busy);
    return list;
  }
  bool is_cancelled() const { return cancelled.load(); }

 private:
  mutable std::mutex files_mutex_;
  std::shared_ptr<const send::ServingList> files_;
};

}  // namespace kivo::engine
