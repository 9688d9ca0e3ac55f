// The end of a guest link: the sweep that ends stale batches and closes a link whose
// window is over, and the shut-down of stop and of the receiver's drop.

#include <algorithm>
#include <functional>
#include <utility>

#include "kivo-core/guest/shared.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::guest {

using boost::asio::awaitable;
using engine::TransferEvent;
using engine::TransferState;
using Clock = std::chrono::steady_clock;

void Shared::set_listener(net::guest_http::GuestListener listener) {
  std::lock_guard lk(listener_mutex_);
  if (listener_) {
    listener.close();
    return;
  }
  listener_.emplace(std::move(listener));
}

void Shared::close_listener() {
  {
    std::lock_guard lk(listener_mutex_);
    if (listener_) listener_->close();
  }
  listener_closed_.set(true);
}

namespace {

// Measured on the link's clock, looked at every sweep period at most; a close meanwhile
// ends it at once.
awaitable<void> close_after(std::shared_ptr<Shared> self, async::WatchReceiver<bool> closed, Instant until) {
  const Clock::duration period = std::max<Clock::duration>(self->config.sweep_period, std::chrono::milliseconds(1));
  for (Instant t = self->now(); t < until; t = self->now()) {
    auto sleep = self->sleep_until(t + std::min(period, until - t));
    auto woke = co_await async::first_of(std::move(sleep), closed.wait_for([](bool v) { return v; }));
    if (woke.index() == 1) co_return;
  }
  self->close_listener();
}

}  // namespace

void Shared::close_listener_after_grace() {
  if (grace_started_.exchange(true)) return;
  {
    // The pages still open hold their kept connections no more: the ended page reaches
    // every browser of an address.
    std::lock_guard lk(listener_mutex_);
    if (listener_) listener_->end_keep_alive();
  }
  const auto grace = config.ended_grace;
  if (grace <= std::chrono::milliseconds::zero()) {
    close_listener();
    return;
  }
  async::spawn(executor_, close_after(shared_from_this(), listener_closed_.subscribe(), now() + grace));
}

void Shared::close_link() {
  over.store(true);
  // The grace's deadline is taken before anyone hears of the close, so that it runs from
  // the close, not from when a watcher of it got to look at the clock.
  close_listener_after_grace();
  closed_.set(true);
}

awaitable<void> Shared::sweep() {
  const auto waiting_limit = config.waiting_limit;
  const auto stall_limit = config.stall_limit;
  const auto quiet_after = config.quiet_after;
  bool active = false;
  std::optional<Instant> latest;
  for (const auto& batch : batches()) {
    auto guard = co_await batch->lock();
    BatchInner& inner = *guard;
    const Instant t = now();
    if (inner.state == GuestBatchState::Waiting) {
      if (t - inner.created >= waiting_limit) {
        co_await end_batch(*batch, inner, EndReason::Expired);
      } else {
        active = true;
      }
    } else if (inner.state == GuestBatchState::Allowed && !inner.done) {
      if (t - inner.progressed >= stall_limit) {
        co_await end_batch(*batch, inner, EndReason::Expired);
      } else {
        active = true;
        if (!inner.stalled && t - inner.heard >= quiet_after) {
          inner.stalled = true;
          emit(TransferEvent{TransferEvent::State{batch->transfer_id, TransferState::paused_offline()}});
        }
      }
    } else {
      const Instant finished = inner.done_at.value_or(inner.heard);
      latest = latest ? std::max(*latest, finished) : finished;
    }
  }
  if (window_left() != Clock::duration::zero() || active) co_return;
  if (latest && now() - *latest < config.linger) co_return;
  log::debug("guest link closed by the sweep");
  close_link();
}

awaitable<void> Shared::sweep_loop(std::weak_ptr<Shared> weak, std::chrono::milliseconds period) {
  std::shared_ptr<const MonoClock> clock;
  async::SleepUntil sleep_until;
  if (const auto self = weak.lock()) {
    clock = self->hooks_.mono_clock;
    sleep_until = self->hooks_.sleep_until;
  } else {
    co_return;
  }
  auto tick = clock->now();
  for (;;) {
    {
      // Held only for the pass: a link whose every other holder let go is freed.
      const auto self = weak.lock();
      if (!self || self->is_over()) co_return;
      co_await self->sweep();
    }
    tick = std::max(tick + period, clock->now());
    co_await sleep_until(tick);
  }
}

EndedWhy Shared::ended_why() const {
  if (!stopped_.load()) return {};
  return EndedWhy::stopped(config.owner);
}

awaitable<void> Shared::shut_down() {
  stopped_.store(true);
  for (const auto& batch : batches()) {
    auto guard = co_await batch->lock();
    co_await end_batch(*batch, *guard, EndReason::Stopped);
  }
  close_listener_after_grace();
  closed_.set(true);
}

}  // namespace kivo::guest
