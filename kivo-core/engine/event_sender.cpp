// Engine::event_sender: a channel whose messages a counted task of the engine hands on to
// every subscriber, until the senders are gone or the engine shuts down.

#include "kivo-core/engine/engine.hpp"
#include "kivo-core/engine/inner.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into these coroutines and then reports
// the pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::engine {

namespace {

boost::asio::awaitable<void> hand_on(std::weak_ptr<Inner> weak, async::Receiver<TransferEvent> events) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    inner->emit(std::move(*e));
  }
}

}  // namespace

async::Sender<TransferEvent> Engine::event_sender() const {
  auto [tx, rx] = async::channel<TransferEvent>();
  // A task spawned once the engine is stopping never runs: its receiver goes with it and
  // the sender is refused.
  inner_->spawn(hand_on(inner_, std::move(rx)));
  return std::move(tx);
}

}  // namespace kivo::engine

#pragma GCC diagnostic pop
