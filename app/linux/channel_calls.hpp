#pragma once
// Small pieces the shell's channel handlers share: answering a call from a callback that
// runs later, and calls into the UI whose answer nobody waits for.

#include <QString>
#include <QVariant>

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/platform/method_channel.hpp"

namespace kivo::shell {

// The reply of a call that some other code gives later through a callback. The callback
// may run at most once and on the channel's thread; the awaiting handler resumes there.
class LaterReply {
 public:
  LaterReply() : state_(std::make_shared<State>()) {}

  // What the other code calls with the reply.
  std::function<void(ui::ChannelReply)> callback() const {
    return [state = state_](ui::ChannelReply reply) {
      if (state->reply) return;
      state->reply = std::move(reply);
      if (auto h = std::exchange(state->waiter, {})) h.resume();
    };
  }

  bool await_ready() const noexcept { return state_->reply.has_value(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { state_->waiter = h; }
  ui::ChannelReply await_resume() { return std::move(*state_->reply); }

 private:
  struct State {
    std::optional<ui::ChannelReply> reply;
    std::coroutine_handle<> waiter;
  };
  std::shared_ptr<State> state_;
};

// Calls method on the UI's end without waiting; a failure of the call is logged.
void sendToUi(ui::MethodChannel& channel, QString method, QVariant argument);

}  // namespace kivo::shell
