#pragma once
// CallbackSlot: the key callbacks currently attached, shared by the application object,
// the signer and the wrapped secret store, and the one way any of them calls the UI.
//
// call(timeout, op) takes the attached callbacks and the generation together, invokes
// the callback that op picks and waits for the first of: its answer (a callback task
// that throws or is cancelled instead gives Failed), a change of the generation
// (replace, or the slot going away: NotAttached), or the time-out (TimedOut). It then
// ends the callback task and lets go of the callbacks. A call runs on the executor of
// its caller; calls that a thread blocks on run on the slot's key thread
// (key_thread). Several calls may be in flight; the slot does not serialise them.
//
// replace(callbacks or none) swaps them in and moves the generation on in one step, so
// a call either holds the new callbacks or sees the change. The old callbacks go when
// their last call ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "kivo-core/util/select.hpp"
#include "kivo-core/util/watch.hpp"
#include "kivo-ffi/app/keys/callbacks.hpp"
#include "kivo-ffi/app/runtime.hpp"

namespace kivo::app {

template <class Answer>
using CallResult = std::expected<Answer, CallError>;

template <class Op>
using AnswerOf = typename std::invoke_result_t<Op&, KeyCallbacks&>::value_type;

class CallbackSlot {
  struct Private {};

 public:
  // Attached, generation 0. callbacks may be null (nothing attached).
  static std::shared_ptr<CallbackSlot> create(std::shared_ptr<KeyCallbacks> callbacks, KeyTiming timing = {});
  CallbackSlot(Private, std::shared_ptr<KeyCallbacks> callbacks, KeyTiming timing);
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  // Null detaches. Calls in flight end with NotAttached.
  void replace(std::shared_ptr<KeyCallbacks> callbacks);
  std::uint64_t generation() const { return generation_.get(); }
  const KeyTiming& timing() const { return timing_; }
  // Where the calls that a thread blocks on run.
  runtime::KeyThread& key_thread() { return keys_; }

  // op: KeyCallbacks& -> awaitable<Answer>, called once.
  template <class Op>
  boost::asio::awaitable<CallResult<AnswerOf<Op>>> call(async::Clock::duration timeout, Op op);

  // The device_key callback under its time-out.
  boost::asio::awaitable<CallResult<DeviceKeyAnswer>> device_key(bool create);

  std::string debug() const { return "CallbackSlot(generation " + std::to_string(generation()) + ")"; }

 private:
  struct Held {
    std::shared_ptr<KeyCallbacks> callbacks;
    async::WatchReceiver<std::uint64_t> generation;
    std::uint64_t seen;
  };
  std::optional<Held> hold() const;
  static boost::asio::awaitable<void> replaced(async::WatchReceiver<std::uint64_t> rx, std::uint64_t seen);

  mutable std::mutex mutex_;
  std::shared_ptr<KeyCallbacks> callbacks_;
  async::Watch<std::uint64_t> generation_{0};
  KeyTiming timing_;
  // Last, so that it stops first.
  runtime::KeyThread keys_;
};

template <class Op>
boost::asio::awaitable<CallResult<AnswerOf<Op>>> CallbackSlot::call(async::Clock::duration timeout, Op op) {
  using Answer = AnswerOf<Op>;
  auto held = hold();
  if (!held) co_return std::unexpected(CallError::NotAttached);
  std::optional<boost::asio::awaitable<Answer>> invoked;
  try {
    invoked.emplace(op(*held->callbacks));
  } catch (...) {
    co_return std::unexpected(CallError::Failed);
  }
  auto answer = std::move(*invoked);
  auto change = replaced(std::move(held->generation), held->seen);
  auto timer = async::sleep_for(timeout);
  std::optional<std::variant<Answer, std::monostate, std::monostate>> first;
  std::exception_ptr failure;
  try {
    auto r = co_await async::first_of(std::move(answer), std::move(change), std::move(timer));
    first.emplace(std::move(r));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The caller's own cancellation goes on up; anything else is the callback failing.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    co_return std::unexpected(CallError::Failed);
  }
  switch (first->index()) {
    case 0: co_return std::move(std::get<0>(*first));
    case 1: co_return std::unexpected(CallError::NotAttached);
    default: co_return std::unexpected(CallError::TimedOut);
  }
}

}  // namespace kivo::app
