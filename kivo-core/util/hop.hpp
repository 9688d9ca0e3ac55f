#pragma once
// Runs a coroutine on a strand for a caller on any executor, forwarding the caller's
// cancellation safely.
//
// Plain co_spawn(strand, ..., use_awaitable) would forward cancellation too, but in this
// Asio version its forwarding handler can run after the spawned coroutine has finished
// and freed it (a use after free when an operation is raced against a timer). Here the
// caller's cancellation only posts to the strand, and the strand emits into the spawned
// coroutine only once it runs; a late cancellation finds nothing to do.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>

namespace kivo::async {

namespace detail {

struct HopState {
  boost::asio::cancellation_signal signal;  // strand only
  bool started = false;
  std::optional<boost::asio::cancellation_type> pending;
};

template <class T>
boost::asio::awaitable<T> started(std::shared_ptr<HopState> st, boost::asio::awaitable<T> inner) {
  st->started = true;
  if (st->pending) st->signal.emit(*st->pending);
  co_return co_await std::move(inner);
}

}  // namespace detail

template <class T>
boost::asio::awaitable<T> on_strand(const boost::asio::any_io_executor& strand, boost::asio::awaitable<T> inner) {
  namespace asio = boost::asio;
  auto st = std::make_shared<detail::HopState>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([st, strand](asio::cancellation_type type) {
      asio::post(strand, [st, type] {
        if (st->started) {
          st->signal.emit(type);
        } else {
          st->pending = type;
        }
      });
    });
  }
  auto token = asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, detail::started(st, std::move(inner)), token);
  } else {
    co_return co_await asio::co_spawn(strand, detail::started(st, std::move(inner)), token);
  }
}

}  // namespace kivo::async
