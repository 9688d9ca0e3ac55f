// The delete queue with its janitor, and the ended record.

#include <algorithm>

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/util/backoff.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine {

using boost::asio::awaitable;

namespace {

// Saves the whole queue; called with the queue's lock held. A failure is left for the
// next change to mend.
awaitable<void> save_deletes(Inner& engine, std::vector<HoldId> copy) {
  auto save = [copy = std::move(copy)](store::TransferStore& s) { return s.save_hold_deletes(copy); };
  (void)co_await engine.store_op(std::move(save));
}

hold::Runtime::SaveDeletes saver(Inner& engine) {
  return [&engine](std::vector<HoldId> queue) { return save_deletes(engine, std::move(queue)); };
}

}  // namespace

awaitable<void> queue_deletes(Inner& engine, std::vector<HoldId> holds) {
  const auto rt = engine.hold;
  if (!rt || holds.empty()) co_return;
  co_await rt->queue_deletes(holds, saver(engine));
}

awaitable<void> note_ended(Inner& engine, TransferId id, bool all_saved) {
  const auto rt = engine.hold;
  if (!rt) co_return;
  rt->set_ended(id, all_saved);
  rt->drop_pending(id);
  auto append = [id, all_saved](store::TransferStore& s) { return s.note_ended(id, all_saved); };
  (void)co_await engine.store_op(std::move(append));
}

awaitable<void> janitor(std::shared_ptr<Inner> engine, std::shared_ptr<hold::Runtime> rt) {
  const auto base = engine->config.limits.retry_min;
  Backoff delay(base, std::max(engine->config.limits.retry_max, base));
  bool wait_wake = true;
  for (;;) {
    if (wait_wake) co_await rt->janitor_woken();
    // This read covers every wake queued so far: a stored one would only repeat it, and
    // after a failure would cut the retry wait short.
    const std::vector<HoldId> queue = co_await rt->janitor_read();
    if (queue.empty()) {
      wait_wake = true;
      continue;
    }

    std::vector<HoldId> done;
    bool failed = false;
    for (const auto& id : queue) {
      auto r = co_await rt->service()->cancel(id);
      if (!r && r.error().kind == HoldError::Kind::Unreachable) {
        failed = true;
        break;
      }
      // Success, or a definite answer: the delete is not tried again.
      done.push_back(id);
    }

    if (!done.empty()) co_await rt->unqueue_deletes(done, saver(*engine));

    wait_wake = false;
    if (failed) {
      // A wake ends the wait early and still doubles the delay.
      (void)co_await async::with_timeout(delay.current(), rt->janitor_woken());
      delay.grow();
    } else {
      delay.reset();
    }
  }
}

}  // namespace kivo::engine
