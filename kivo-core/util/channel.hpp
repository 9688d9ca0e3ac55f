#pragma once
// Channels of many senders and one receiver, in order of sending.
// - channel<T>(): unbounded; send never waits.
// - bounded_channel<T>(n): at most n messages waiting; try_send never waits and tells a
//   full queue from a closed one.
// The channel is closed for the receiver when every sender is gone (what was sent is
// still received first), and for the senders when the receiver is gone (what was
// waiting is dropped). Thread-safe; receiving is cancellable and loses nothing when
// cancelled.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "kivo-core/util/wait.hpp"

namespace kivo::async {

enum class SendStatus { Sent, Full, Closed };

template <class T>
class Sender;
template <class T>
class BoundedSender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity);

namespace detail {

template <class T>
class ChannelState : public WaitOwner {
 public:
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  SendStatus push(T& v) {
    Lock lk(mutex);
    if (!receiver) return SendStatus::Closed;
    if (queue.size() >= capacity) return SendStatus::Full;
    queue.push_back(std::move(v));
    wake_one_locked(false);
    return SendStatus::Sent;
  }
  void add_sender() {
    Lock lk(mutex);
    ++senders;
  }
  void drop_sender() {
    Lock lk(mutex);
    if (--senders == 0) wake_all_locked();
  }
  void drop_receiver() {
    std::deque<T> dropped = close_receiver();
  }
  std::deque<T> close_receiver() {
    std::deque<T> taken;
    Lock lk(mutex);
    receiver = false;
    taken.swap(queue);
    return taken;
  }
  Waiter wait_locked() { return enqueue_locked(); }

  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver = true;
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : state_(o.state_) { state_->add_sender(); }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderBase() {
    if (state_) state_->drop_sender();
  }

  // The receiver is gone.
  bool is_closed() const {
    Lock lk(state_->mutex);
    return !state_->receiver;
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next message; none once the channel is closed and empty. A cancelled receive
  // throws operation_aborted and leaves the message in the channel.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      detail::Waiter w;
      std::optional<T> v;
      {
        detail::Lock lk(state_->mutex);
        if (!state_->queue.empty()) {
          v.emplace(std::move(state_->queue.front()));
          state_->queue.pop_front();
        } else if (state_->senders == 0 || !state_->receiver) {
          break;
        } else {
          w = state_->wait_locked();
        }
      }
      if (v) co_return v;
      co_await w.wait();
    }
    co_return std::nullopt;
  }

  // The next message if one is waiting.
  std::optional<T> try_recv() {
    std::optional<T> v;
    detail::Lock lk(state_->mutex);
    if (!state_->queue.empty()) {
      v.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    return v;
  }

  // Every sender is gone (messages may still be waiting).
  bool is_closed() const {
    detail::Lock lk(state_->mutex);
    return state_->senders == 0;
  }

  // Closes the channel for its senders (a later send is Closed) and hands back what was
  // waiting, all at once: each message is either in the result or refused to its sender.
  // Later receives give none.
  std::deque<T> close_and_take() { return state_->close_receiver(); }

  std::size_t size() const {
    detail::Lock lk(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (state_) state_->drop_receiver();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Queues the message without waiting: Sent, or Closed (the message is dropped).
  SendStatus send(T v) { return this->state_->push(v); }
  // The same, leaving v as it was when Closed.
  SendStatus send_or_keep(T& v) { return this->state_->push(v); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : detail::SenderBase<T>(std::move(s)) {}
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  // Queues the message without waiting: Sent, Full or Closed (the message is dropped).
  SendStatus try_send(T v) { return this->state_->push(v); }

  std::size_t capacity() const { return this->state_->capacity; }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> s) : detail::SenderBase<T>(std::move(s)) {}
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {BoundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace kivo::async
