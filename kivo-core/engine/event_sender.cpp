// Engine::event_sender: a channel whose messages a task hands on to every subscriber of
// the engine's events. The task is not one of the engine's counted tasks: what a guest
// link sends as it is stopped, just before the engine's shutdown, still gets through:
// the shutdown waits (briefly) until the tasks have handed on what was queued, then
// closes the subscribers. It holds the engine's state weakly and
// ends when every sender is gone or the state is.

#include "kivo-core/engine/engine.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/util/task.hpp"

namespace kivo::engine {

namespace {

boost::asio::awaitable<void> hand_on(std::weak_ptr<Inner> weak, std::shared_ptr<Inner::EventForward> forward) {
  for (;;) {
    auto e = co_await forward->rx.recv();
    if (!e) co_return;
    forward->in_hand.store(true);
    auto inner = weak.lock();
    if (!inner) co_return;
    inner->emit(std::move(*e));
    forward->in_hand.store(false);
  }
}

}  // namespace

async::Sender<TransferEvent> Engine::event_sender() const {
  auto [tx, rx] = async::channel<TransferEvent>();
  auto forward = std::make_shared<Inner::EventForward>(std::move(rx));
  inner_->add_forward(forward);
  async::spawn(inner_->executors.work, hand_on(inner_, std::move(forward)));
  return std::move(tx);
}

}  // namespace kivo::engine
