#pragma once
// A watch value: one sender publishes the latest value, any number of receivers follow
// it. Receivers see only the newest value (intermediate ones may be skipped) and learn
// when the sender is gone. Thread-safe; waits are cancellable.
//
//   Watch<bool> shutdown(false);
//   auto rx = shutdown.subscribe();
//   co_await rx.wait_for([](bool v) { return v; });   // elsewhere: shutdown.set(true)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "kivo-core/util/wait.hpp"

namespace kivo::async {

namespace detail {

template <class T>
class WatchState : public WaitOwner {
 public:
  explicit WatchState(T v) : value(std::move(v)) {}

  void changed_locked() {
    ++version;
    wake_all_locked();
  }
  void close_locked() {
    closed = true;
    wake_all_locked();
  }
  Waiter wait_locked() { return enqueue_locked(); }

  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool closed = false;
};

}  // namespace detail

// A receiver that was moved from may only be destroyed or assigned to.
template <class T>
class WatchReceiver {
 public:
  // A copy is one more receiver, at the same point.
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) {
      detail::Lock lk(state_->mutex);
      --state_->receivers;
    }
  }

  // The current value; does not mark it seen.
  T borrow() const {
    detail::Lock lk(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    detail::Lock lk(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Whether a value came that this receiver has not seen.
  bool has_changed() const {
    detail::Lock lk(state_->mutex);
    return state_->version != seen_;
  }
  bool is_closed() const {
    detail::Lock lk(state_->mutex);
    return state_->closed;
  }

  // Waits for a value not seen yet and marks it seen: true. False when the sender is
  // gone and every value was seen.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      detail::Waiter w;
      {
        detail::Lock lk(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          break;
        }
        if (state_->closed) co_return false;
        w = state_->wait_locked();
      }
      co_await w.wait();
    }
    co_return true;
  }

  // Waits until the current value satisfies pred (checked at once, then at every
  // change) and returns that value, marked seen; none when the sender is gone first.
  template <class Pred>
  boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      detail::Waiter w;
      {
        detail::Lock lk(state_->mutex);
        if (pred(std::as_const(state_->value))) {
          seen_ = state_->version;
          std::optional<T> v(state_->value);
          lk.unlock();
          co_return v;
        }
        if (state_->closed) co_return std::nullopt;
        w = state_->wait_locked();
      }
      co_await w.wait();
    }
  }

 private:
  template <class>
  friend class Watch;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    attach();
    detail::Lock lk(state_->mutex);
    seen_ = state_->version;
  }
  void attach() {
    detail::Lock lk(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  // Closes the watch: receivers waiting for a change wake and see it closed.
  ~Watch() { close(); }

  void set(T v) {
    detail::Lock lk(state_->mutex);
    std::swap(state_->value, v);
    state_->changed_locked();
    lk.unlock();
    // the old value is destroyed here, outside the lock
  }
  // Changes the value in place (under the watch's lock: f must not touch the watch) and
  // wakes the receivers.
  template <class F>
  void modify(F&& f) {
    detail::Lock lk(state_->mutex);
    std::forward<F>(f)(state_->value);
    state_->changed_locked();
  }
  T get() const {
    detail::Lock lk(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const {
    detail::Lock lk(state_->mutex);
    return state_->receivers;
  }
  // Closes the watch before the sender goes: receivers see the end once they have seen
  // the last value.
  void close() {
    if (!state_) return;
    detail::Lock lk(state_->mutex);
    state_->close_locked();
  }

 private:

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace kivo::async
