#pragma once
// One stream of values to any number of subscribers, each with a bounded queue of its
// own. publish() never waits: every subscriber gets a copy, in one order for all of
// them. A subscriber whose queue is full when a value comes has fallen behind: its
// queue is emptied and its next recv() gives Resync (with how many values it lost), after
// which it gets every value published from then on; what it had missed it must read
// again from the source's current state. A subscriber that is dropped unsubscribes.
// close() ends every subscriber once it has taken what is queued; one subscribing after
// that is closed at once. Thread-safe; a recv() that is cancelled loses nothing.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-core/util/wait.hpp"

namespace kivo::async {

// The subscriber fell behind: `dropped` values are gone.
struct Resync {
  std::uint64_t dropped = 0;
  bool operator==(const Resync&) const = default;
};

template <class T>
using Delivery = std::variant<T, Resync>;

template <class T>
class Broadcast;

namespace detail {

template <class T>
class SubscriberState : public WaitOwner {
 public:
  explicit SubscriberState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  // Lock held.
  void push_locked(const T& v) {
    if (closed) return;
    if (queue.size() >= capacity) {
      dropped += queue.size() + 1;
      queue.clear();
      resync = true;
    } else {
      queue.push_back(v);
    }
    wake_one_locked(false);
  }
  void close_locked() {
    closed = true;
    wake_all_locked();
  }
  Waiter wait_locked() { return enqueue_locked(); }

  const std::size_t capacity;
  std::deque<T> queue;
  std::uint64_t dropped = 0;
  bool resync = false;
  bool closed = false;
};

template <class T>
class BroadcastState {
 public:
  std::mutex mutex;  // taken before any subscriber's
  std::vector<std::weak_ptr<SubscriberState<T>>> subscribers;
  bool closed = false;
};

}  // namespace detail

template <class T>
class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept = default;
  Subscriber& operator=(Subscriber&& o) noexcept {
    if (this != &o) {
      unsubscribe();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber() { unsubscribe(); }

  // The next value, or Resync; none once the broadcast is closed and the queue taken. A
  // cancelled receive throws operation_aborted and leaves the value queued.
  boost::asio::awaitable<std::optional<Delivery<T>>> recv() {
    for (;;) {
      detail::Waiter w;
      std::optional<Delivery<T>> out;
      {
        detail::Lock lk(state_->mutex);
        out = take_locked();
        if (!out) {
          if (state_->closed) break;
          w = state_->wait_locked();
        }
      }
      if (out) co_return out;
      co_await w.wait();
    }
    co_return std::nullopt;
  }

  // What is waiting, if anything.
  std::optional<Delivery<T>> try_recv() {
    detail::Lock lk(state_->mutex);
    return take_locked();
  }

  // The broadcast is closed (values may still be queued).
  bool is_closed() const {
    detail::Lock lk(state_->mutex);
    return state_->closed;
  }
  std::size_t queued() const {
    detail::Lock lk(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const { return state_->capacity; }

  // Takes nothing more; what is queued is dropped.
  void unsubscribe() {
    if (!state_) return;
    std::deque<T> dropped;
    detail::Lock lk(state_->mutex);
    dropped.swap(state_->queue);
    state_->close_locked();
    lk.unlock();
    state_.reset();
  }

 private:
  friend class Broadcast<T>;
  explicit Subscriber(std::shared_ptr<detail::SubscriberState<T>> s) : state_(std::move(s)) {}

  std::optional<Delivery<T>> take_locked() {
    std::optional<Delivery<T>> out;
    if (state_->resync) {
      out.emplace(Resync{state_->dropped});
      state_->resync = false;
      state_->dropped = 0;
    } else if (!state_->queue.empty()) {
      out.emplace(std::in_place_index<0>, std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    return out;
  }

  std::shared_ptr<detail::SubscriberState<T>> state_;
};

template <class T>
class Broadcast {
 public:
  Broadcast() : state_(std::make_shared<detail::BroadcastState<T>>()) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // A subscriber to every value published from now on, queueing at most `capacity`.
  Subscriber<T> subscribe(std::size_t capacity) {
    auto sub = std::make_shared<detail::SubscriberState<T>>(capacity);
    std::lock_guard lk(state_->mutex);
    if (state_->closed) {
      detail::Lock sl(sub->mutex);
      sub->close_locked();
    } else {
      std::erase_if(state_->subscribers, [](const auto& w) { return w.expired(); });
      state_->subscribers.push_back(sub);
    }
    return Subscriber<T>(std::move(sub));
  }

  // Copies the value to every subscriber without waiting.
  void publish(const T& v) {
    std::lock_guard lk(state_->mutex);
    if (state_->closed) return;
    bool expired = false;
    for (const auto& w : state_->subscribers) {
      auto sub = w.lock();
      if (!sub) {
        expired = true;
        continue;
      }
      detail::Lock sl(sub->mutex);
      sub->push_locked(v);
    }
    if (expired) std::erase_if(state_->subscribers, [](const auto& w) { return w.expired(); });
  }

  // Ends every subscriber once its queue is taken; later values are dropped.
  void close() {
    std::vector<std::shared_ptr<detail::SubscriberState<T>>> subs;
    {
      std::lock_guard lk(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      for (const auto& w : state_->subscribers) {
        if (auto sub = w.lock()) subs.push_back(std::move(sub));
      }
      state_->subscribers.clear();
      for (const auto& sub : subs) {
        detail::Lock sl(sub->mutex);
        sub->close_locked();
      }
    }
  }

  std::size_t subscribers() const {
    std::lock_guard lk(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->subscribers.begin(), state_->subscribers.end(),
                                                  [](const auto& w) { return !w.expired(); }));
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kivo::async
