#pragma once
// An asynchronous read-write lock over a value: any number of readers at once, or one
// writer. A writer that waits holds back readers that come after it, so a stream of
// readers cannot starve it; readers and writers are served in arrival order at the
// gate. Guards may be held across waits; a cancelled read() or write() takes nothing.
//
// The gate is a first-come mutex: a reader passes it and counts itself in; a writer
// keeps it for as long as it writes, after waiting for the readers inside to leave.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/watch.hpp"

namespace kivo::async {

template <class T>
class RwLock {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    Mutex gate;
    Watch<std::size_t> readers{0};
    T value;
  };

 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    // Readers share the value: what they call on it must be safe to call concurrently.
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    void release() {
      if (auto s = std::exchange(state_, nullptr)) s->readers.modify([](std::size_t& n) { --n; });
    }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) noexcept = default;
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    void release() {
      gate_.unlock();
      state_.reset();
    }

   private:
    friend class RwLock;
    WriteGuard(Mutex::Guard g, std::shared_ptr<State> s) : gate_(std::move(g)), state_(std::move(s)) {}
    Mutex::Guard gate_;
    std::shared_ptr<State> state_;
  };

  explicit RwLock(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    auto s = state_;
    auto gate = co_await s->gate.lock();
    s->readers.modify([](std::size_t& n) { ++n; });
    gate.unlock();
    co_return ReadGuard(std::move(s));
  }

  // None while a writer holds or waits at the gate.
  std::optional<ReadGuard> try_read() {
    auto gate = state_->gate.try_lock();
    if (!gate) return std::nullopt;
    state_->readers.modify([](std::size_t& n) { ++n; });
    gate->unlock();
    return ReadGuard(state_);
  }

  boost::asio::awaitable<WriteGuard> write() {
    auto s = state_;
    auto gate = co_await s->gate.lock();
    auto rx = s->readers.subscribe();
    auto none_inside = [](std::size_t n) { return n == 0; };
    (void)co_await rx.wait_for(none_inside);
    co_return WriteGuard(std::move(gate), std::move(s));
  }

  // Readers inside now.
  std::size_t readers() const { return state_->readers.get(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kivo::async
