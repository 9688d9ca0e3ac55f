#pragma once
// The live handle of one send, kept in the engine's outgoing map: the send task's
// command channel, its session slot, the receiver and the flags that other parts of the
// engine read. The engine posts OutMsg commands and never waits for the task; the send
// task alone changes the send's state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/engine/transfer_handle.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/keys.hpp"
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

  std::variant<Accepted, Deferred, Declined, PeerResume, PeerProgress, Delivered, PeerCancel, PeerError, Cancel, Pause,
               Resume, SessionUp, SessionClosed, PeerAway, PeerUnreachable>
      value;
};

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
};

}  // namespace kivo::engine
