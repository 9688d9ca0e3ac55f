// The transfer phase of a receive, as far as it goes yet: the transfer stays accepted and
// waits. The sender is sent the `accept` it is owed on the first open session; the
// state follows the user's pause and the session; commands are handled as in every
// phase until one ends the transfer.

#include "kivo-core/engine/receive/task.hpp"

namespace kivo::engine::receive {

using boost::asio::awaitable;

awaitable<TaskEnd> Task::transfer(bool accept_first) {
  bool accept_owed = accept_first;
  for (;;) {
    if (accept_owed) {
      if (auto s = open_session()) {
        s->send(peer::Accept{id()});
        accept_owed = false;
      }
    }
    incoming_->wants_session.store(!paused_);
    if (paused_) {
      set_state(TransferState::paused_user());
    } else if (!open_session()) {
      set_state(TransferState::paused_offline());
    } else {
      set_state(TransferState::receiving());
    }
    auto m = co_await commands_.recv();
    if (!m) co_return TaskEnd{TaskEnd::Closed{}};
    auto step = co_await on_msg(std::move(*m));
    if (step.kind == Step::Kind::End) co_return std::move(*step.end);
  }
}

}  // namespace kivo::engine::receive
