#include "kivo-core/util/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "kivo-core/util/log.hpp"
#include "kivo-core/util/select.hpp"

namespace kivo::async {

namespace detail {

struct AbortState {
  Watch<bool> aborted{false};
  std::atomic<bool> finished{false};
};

}  // namespace detail

namespace {

using boost::asio::awaitable;

// Cancellation ends tasks by design; anything else escaping a task is a fault.
void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() != boost::asio::error::operation_aborted) log::error("task failed: {}", err.what());
  } catch (const std::exception& err) {
    log::error("task failed: {}", err.what());
  } catch (...) {
    log::error("task failed: unknown exception");
  }
}

// Ends when the watch reads true or its sender is gone.
awaitable<void> until_true(WatchReceiver<bool> rx) {
  co_await rx.wait_for([](bool v) { return v; });
}

awaitable<void> body(WatchReceiver<bool> shutdown, std::shared_ptr<detail::AbortState> abort, awaitable<void> task) {
  if (shutdown.borrow() || (abort && abort->aborted.get())) co_return;
  co_await std::move(task);
}

awaitable<void> counted(ActiveGuard guard, WatchReceiver<bool> shutdown, std::shared_ptr<detail::AbortState> abort,
                        awaitable<void> task) {
  // The branches are built before the co_await: GCC 12 destroys some temporaries of a
  // co_await expression twice.
  auto work = body(shutdown, abort, std::move(task));
  auto stop = until_true(shutdown);
  try {
    if (abort) {
      auto aborted = until_true(abort->aborted.subscribe());
      co_await first_of(std::move(work), std::move(stop), std::move(aborted));
    } else {
      co_await first_of(std::move(work), std::move(stop));
    }
  } catch (...) {
    log_failure(std::current_exception());
  }
  guard.reset();
  if (abort) abort->finished = true;
}

// Counts the task until it has ended.
awaitable<void> held(ActiveGuard guard, awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    log_failure(std::current_exception());
  }
  guard.reset();
}

}  // namespace

// Active

std::shared_ptr<Active> Active::create() { return std::shared_ptr<Active>(new Active()); }

ActiveGuard Active::guard() {
  count_.fetch_add(1, std::memory_order_acq_rel);
  return ActiveGuard(shared_from_this());
}

void Active::release() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) drained_.notify_waiters();
}

awaitable<bool> Active::wait_drained(std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto w = drained_.prepare();
    if (count() == 0) co_return true;
    if (!co_await with_deadline(deadline, w.wait())) co_return count() == 0;
  }
}

ActiveGuard& ActiveGuard::operator=(ActiveGuard&& o) noexcept {
  if (this != &o) {
    reset();
    active_ = std::move(o.active_);
  }
  return *this;
}

void ActiveGuard::reset() {
  if (active_) std::exchange(active_, nullptr)->release();
}

// Spawning

void AbortHandle::abort() const { state_->aborted.set(true); }

bool AbortHandle::is_finished() const { return state_->finished.load(); }

void spawn(boost::asio::any_io_executor ex, awaitable<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task), [](std::exception_ptr e) { log_failure(e); });
}

void spawn_counted(boost::asio::any_io_executor ex, WatchReceiver<bool> shutdown, const std::shared_ptr<Active>& active,
                   awaitable<void> task) {
  spawn(std::move(ex), counted(active->guard(), std::move(shutdown), nullptr, std::move(task)));
}

void spawn_counted(boost::asio::any_io_executor ex, const std::shared_ptr<Active>& active, awaitable<void> task) {
  spawn(std::move(ex), held(active->guard(), std::move(task)));
}

AbortHandle spawn_abortable(boost::asio::any_io_executor ex, WatchReceiver<bool> shutdown,
                            const std::shared_ptr<Active>& active, awaitable<void> task) {
  auto state = std::make_shared<detail::AbortState>();
  spawn(std::move(ex), counted(active->guard(), std::move(shutdown), state, std::move(task)));
  return AbortHandle(std::move(state));
}

}  // namespace kivo::async
