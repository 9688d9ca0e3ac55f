#pragma once
// Runs a coroutine to completion in a test, on this thread and a fresh io_context;
// whatever it started and left waiting is dropped with the io_context. A coroutine
// that has not completed within the watchdog's limit (it waits for something no one
// will do) throws NeverCompleted instead of hanging the test run. run_on does the same
// on the multi-threaded runtime, for objects that live across several runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kivo-core/util/runtime.hpp"

namespace kivo::testing {

inline constexpr std::chrono::seconds kWatchdog{120};

struct NeverCompleted : std::runtime_error {
  NeverCompleted() : std::runtime_error("the awaitable did not finish: it waits for something that never happens") {}
};

namespace detail {

template <class Done>
void run_until(boost::asio::io_context& io, Done done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (io.run_one_until(deadline) == 0) break;
  }
}

}  // namespace detail

template <class T>
T run_awaitable(boost::asio::awaitable<T> a, std::chrono::steady_clock::duration limit = kWatchdog) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  bool done = false;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  detail::run_until(io, [&] { return done; }, limit);
  if (!done) throw NeverCompleted();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void run_awaitable(boost::asio::awaitable<void> a, std::chrono::steady_clock::duration limit = kWatchdog) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  detail::run_until(io, [&] { return done; }, limit);
  if (!done) throw NeverCompleted();
  if (err) std::rethrow_exception(err);
}

// Runs `a` on the executor (a strand) and returns its result. An awaitable that outlives
// the watchdog ends the test binary with a message: it may still use the caller's data,
// so the caller cannot go on.
template <class T>
T run_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(strand, std::move(a), [p](std::exception_ptr e, auto... v) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(v)...);
  });
  if (f.wait_for(kWatchdog) != std::future_status::ready) {
    std::fprintf(stderr, "%s\n", NeverCompleted().what());
    std::abort();
  }
  return f.get();
}

// The same on a fresh strand of the runtime.
template <class T>
T run_on(async::Runtime& rt, boost::asio::awaitable<T> a) {
  return run_on(boost::asio::any_io_executor(boost::asio::make_strand(rt.executor())), std::move(a));
}

}  // namespace kivo::testing
