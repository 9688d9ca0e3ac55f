#pragma once
// Detached tasks, and the counted tasks of the engine.
//
// spawn(ex, task) runs task detached on a fresh strand of ex; an exception escaping it is
// logged. spawn_counted(ex, shutdown, active, task):
// 1. counts the task in `active` before it is scheduled, so a task not yet started is
//    counted;
// 2. runs it against the shutdown watch: when shutdown turns true the task is cancelled
//    at its current suspension point (its awaits throw operation_aborted); a task whose
//    start finds shutdown already true never runs its body;
// 3. releases the count when it ends (drained is notified when the count reaches zero).
// spawn_counted(ex, active, task) only counts: the task runs to its own end.
// spawn_abortable does the same and returns a handle that cancels the task the same way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::async {

class ActiveGuard;

namespace detail {
struct AbortState;
}

// The count of running tasks and jobs. Always held by a shared_ptr (create()).
class Active : public std::enable_shared_from_this<Active> {
 public:
  static std::shared_ptr<Active> create();

  ActiveGuard guard();
  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  // Notified (notify_waiters) each time the count reaches zero.
  Notify& drained() { return drained_; }
  // Waits until the count is zero, at most `limit`: registers on drained, checks the
  // count, waits, and repeats after every wake-up. True when the count reached zero.
  boost::asio::awaitable<bool> wait_drained(std::chrono::steady_clock::duration limit);

 private:
  friend class ActiveGuard;
  Active() = default;
  void release();

  std::atomic<std::size_t> count_{0};
  Notify drained_;
};

// One unit of the count; released on destruction. Moves into the task or job it counts.
class ActiveGuard {
 public:
  ActiveGuard(ActiveGuard&&) noexcept = default;
  ActiveGuard& operator=(ActiveGuard&& o) noexcept;
  ~ActiveGuard() { reset(); }
  void reset();

 private:
  friend class Active;
  explicit ActiveGuard(std::shared_ptr<Active> a) : active_(std::move(a)) {}
  std::shared_ptr<Active> active_;
};

// Cancels an abortable task. Copies share the task.
class AbortHandle {
 public:
  // Cancels the task at its current suspension point; a task not started yet never runs.
  void abort() const;
  bool is_finished() const;

 private:
  friend AbortHandle spawn_abortable(boost::asio::any_io_executor, WatchReceiver<bool>, const std::shared_ptr<Active>&,
                                     boost::asio::awaitable<void>);
  explicit AbortHandle(std::shared_ptr<detail::AbortState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::AbortState> state_;
};

void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

void spawn_counted(boost::asio::any_io_executor ex, WatchReceiver<bool> shutdown, const std::shared_ptr<Active>& active,
                   boost::asio::awaitable<void> task);

void spawn_counted(boost::asio::any_io_executor ex, const std::shared_ptr<Active>& active,
                   boost::asio::awaitable<void> task);

AbortHandle spawn_abortable(boost::asio::any_io_executor ex, WatchReceiver<bool> shutdown,
                            const std::shared_ptr<Active>& active, boost::asio::awaitable<void> task);

}  // namespace kivo::async
