#pragma once
// What the handles of sends and receives share: the transfer and its peer, the command
// channel of the transfer's task, its session slot and the flag the redial reads.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "kivo-core/engine/session/session.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/keys.hpp"
#include "kivo-proto/peer/values.hpp"

namespace kivo::engine {

// The commands both kinds of transfer task take, with the same payloads.
namespace command {
struct Cancel {};
struct Pause {};
struct Resume {};
// The peer cancelled the transfer.
struct PeerCancel {
  peer::CancelReason reason = peer::CancelReason::Other;
  std::optional<peer::ErrorCode> code;
};
// The peer reported an error about the transfer (its detail is not passed on).
struct PeerError {
  peer::ErrorCode code = peer::ErrorCode::Unknown;
};
// A session with the peer was registered.
struct SessionUp {
  std::shared_ptr<Session> session;
};
// That session's connection closed.
struct SessionClosed {
  std::shared_ptr<Session> session;
};
// A redial of the peer failed and will be retried.
struct PeerAway {};
// The engine stopped trying to reach the peer, for this reason.
struct PeerUnreachable {
  peer::ErrorCode code = peer::ErrorCode::Unknown;
};
}  // namespace command

template <class Msg>
class TransferHandle {
 public:
  using Command = Msg;

  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  // Posts a command without waiting; dropped when the task has ended.
  void send(Msg m) { (void)commands_.send(std::move(m)); }
  // Posts m unless the task has stopped taking commands (leaving m as it was); whether it was taken.
  bool post(Msg& m) { return commands_.send_or_keep(m) == async::SendStatus::Sent; }

  const TransferId id;
  const DeviceKey peer;
  SessionSlot session;
  // Set by the task while it needs a session with the peer.
  std::atomic<bool> wants_session{false};

 protected:
  TransferHandle(const TransferId& transfer, const DeviceKey& device, async::Sender<Msg> commands)
      : id(transfer), peer(device), commands_(std::move(commands)) {}
  ~TransferHandle() = default;

 private:
  async::Sender<Msg> commands_;
};

// A new handle of type T and the receiving end of its command channel, for its task.
template <class T>
std::pair<std::shared_ptr<T>, async::Receiver<typename T::Command>> make_handle(const TransferId& transfer,
                                                                                const DeviceKey& device) {
  auto ch = async::channel<typename T::Command>();
  return {std::make_shared<T>(transfer, device, std::move(ch.first)), std::move(ch.second)};
}

}  // namespace kivo::engine
