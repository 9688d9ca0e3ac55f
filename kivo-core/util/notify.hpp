#pragma once
// A notification without data, in the three ways the core uses one:
// - notify_waiters(): wakes every task waiting now; a call with nobody waiting is lost.
// - notify_one(): wakes the oldest waiter, or stores one permit for the next wait (at
//   most one is stored).
// - prepare(): registers before the caller checks its condition, so a wake that comes
//   between the check and the wait is not lost:
//       auto w = n.prepare();
//       if (!condition()) co_await w.wait();
// - forget(): drops a stored permit, for a waiter about to read the state that every
//   earlier notify_one was about.
//
// Thread-safe; waits are cancellable (a cancelled wait throws operation_aborted, and a
// notify_one permit it had taken passes on to the next waiter).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "kivo-core/util/wait.hpp"

namespace kivo::async {

class Notify {
 public:
  // One registration; waits once. Dropping it without waiting passes on a permit it took.
  class Notified {
   public:
    Notified(Notified&&) noexcept = default;
    Notified& operator=(Notified&&) noexcept = default;

    boost::asio::awaitable<void> wait();

   private:
    friend class Notify;
    explicit Notified(detail::Waiter w) : waiter_(std::move(w)) {}
    detail::Waiter waiter_;
  };

  Notify();
  // Waiters still registered end with operation_aborted.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_waiters();
  void notify_one();
  void forget();

  Notified prepare();
  boost::asio::awaitable<void> wait();

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace kivo::async
