#pragma once
// The live handle of one receive, kept in the engine's incoming map: the receive task's
// command channel, its session slot, the sender and the flag the redial reads. The
// engine posts InMsg commands and never waits for the task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/engine/transfer_handle.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::engine {

// The server's answer to one file's receipt.
enum class ReceiptOutcome : std::uint8_t { Refused = 0, Confirmed = 1, Retry = 2 };

// The answer to a stop request: sent (or dropped) once the task has stopped its work.
using StopReply = async::BoundedSender<std::monostate>;

struct InMsg {
  // From the engine handle.
  struct Accept {};
  using Cancel = command::Cancel;
  using Pause = command::Pause;
  using Resume = command::Resume;
  // From the sender's messages.
  struct ResumeAck {
    std::optional<peer::ErrorCode> error;
    std::vector<std::uint32_t> unavailable;
  };
  struct DeliveredAck {
    std::vector<std::uint32_t> files;
  };
  using PeerCancel = command::PeerCancel;
  using PeerError = command::PeerError;
  // The same peer offered the running transfer again.
  struct Reoffer {};
  // One held copy of a file, waiting for the task.
  struct HoldAttach {
    std::shared_ptr<const hold::HoldAttach> copy;
  };
  // From the hold manager: the server link connected.
  struct LinkUp {};
  // From the confirm task: the outcome of one file's receipt, then the end of its list.
  struct HoldConfirmed {
    std::uint32_t file = 0;
    HoldId hold;
    ReceiptOutcome outcome = ReceiptOutcome::Retry;
  };
  struct ConfirmDone {};
  // From the session machinery.
  using SessionUp = command::SessionUp;
  using SessionClosed = command::SessionClosed;
  using PeerAway = command::PeerAway;
  using PeerUnreachable = command::PeerUnreachable;
  // Shutdown: stop the work, then answer on the reply.
  struct Request {
    StopReply reply;
  };

  std::variant<Accept, Cancel, Pause, Resume, ResumeAck, DeliveredAck, PeerCancel, PeerError, Reoffer, HoldAttach,
               LinkUp, HoldConfirmed, ConfirmDone, SessionUp, SessionClosed, PeerAway, PeerUnreachable, Request>
      value;
};

// The peer is the sending device.
class IncomingTransfer final : public TransferHandle<InMsg> {
 public:
  static std::pair<std::shared_ptr<IncomingTransfer>, async::Receiver<InMsg>> make(const TransferId& transfer,
                                                                                   const DeviceKey& device) {
    return make_handle<IncomingTransfer>(transfer, device);
  }
  IncomingTransfer(const TransferId& transfer, const DeviceKey& device, async::Sender<InMsg> commands)
      : TransferHandle(transfer, device, std::move(commands)) {}
};

}  // namespace kivo::engine
