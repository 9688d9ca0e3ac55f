#pragma once
// The messages of a send's hold upload to its send task. The upload never writes the
// transfer's state: it tells the send task what it learnt (told: posted, not awaited)
// and records the steps that must survive a restart (recorded: it waits for the send
// task's answer, true once the change is stored).

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/store/records.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/keys.hpp"

namespace kivo::engine::hold_send {

// The answer to a recorded message; dropping it unanswered gives the upload no answer.
class Reply {
 public:
  Reply() = default;
  explicit Reply(async::BoundedSender<bool> tx) : tx_(std::move(tx)) {}
  void answer(bool stored) {
    if (tx_) (void)tx_->try_send(stored);
    tx_.reset();
  }

 private:
  std::optional<async::BoundedSender<bool>> tx_;
};

struct UploadMsg {
  // Recorded: the server made a hold for the file.
  struct Created {
    store::HoldUpload hold;
    std::uint32_t file = 0;
    Reply reply;
  };
  // Recorded: the header is sealed and its sealed copy stored.
  struct Sealed {
    HoldId hold_id;
    std::uint32_t file = 0;
    std::vector<std::uint8_t> enc;
    std::vector<std::uint8_t> wrapped_key;
    Hash sealed_digest;
    HoldKey hold_key;
    Reply reply;
  };
  // Told: what the server holds of a resumed hold.
  struct ServerState {
    HoldId hold_id;
    std::uint32_t file = 0;
    bool header_uploaded = false;
    IndexSet uploaded;
  };
  struct HeaderStored {
    HoldId hold_id;
    std::uint32_t file = 0;
  };
  struct SegmentStored {
    HoldId hold_id;
    std::uint64_t segment = 0;
    std::uint32_t file = 0;
  };
  // Recorded: the hold is complete; expires_at is 0 when the server gave none.
  struct Completed {
    HoldId hold_id;
    std::uint32_t file = 0;
    std::int64_t expires_at = 0;
    Reply reply;
  };
  // Recorded: the upload gave the hold up; the send task queues it for deletion.
  struct Abandoned {
    HoldId hold_id;
    std::uint32_t file = 0;
    Reply reply;
  };
  // Told: the server reports the hold delivered or expired.
  struct Ended {
    hold::HoldOutcome outcome;
    HoldId hold_id;
  };
  struct Waiting {};
  struct Retrying {};
  // Told: one file cannot be held (file set), or no file of the send can (file none).
  struct Failed {
    std::optional<std::uint32_t> file;
    peer::ErrorCode code = peer::ErrorCode::Internal;
  };
  struct Finished {};

  std::variant<Created, Sealed, ServerState, HeaderStored, SegmentStored, Completed, Abandoned, Ended, Waiting,
               Retrying, Failed, Finished>
      value;
};

}  // namespace kivo::engine::hold_send
