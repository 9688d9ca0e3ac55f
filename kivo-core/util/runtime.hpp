#pragma once
// The core's runtime: one multi-threaded io_context whose worker threads are named
// "kivo-engine", and a blocking pool of its own for file and store work, so that no
// worker ever blocks.
//
// blocking(pool, fn) runs fn on the pool and resumes the caller on its own executor with
// fn's result, or an IoError of kind Other carrying the text of an exception fn threw
// (or "blocking job cancelled" when the wait was cancelled before fn started; once fn
// runs, the wait lasts until it returns, so fn may use the caller's data).
//
// start_blocking(pool, fn) starts fn the same way and hands back a Pending whose result()
// is awaited later.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kivo-core/util/io_error.hpp"
#include "kivo-core/util/wait.hpp"

namespace kivo::async {

namespace detail {

template <class R>
class BlockingJob : public WaitOwner {
 public:
  Waiter waiter() {
    Lock lk(mutex);
    return enqueue_locked();
  }
  // False when the waiter is gone (cancelled): the function is not run.
  bool begin() {
    Lock lk(mutex);
    if (!has_waiters_locked()) return false;
    running_ = true;
    return true;
  }
  void finish(IoResult<R> r) {
    Lock lk(mutex);
    result_.emplace(std::move(r));
    wake_one_locked(false);
  }
  IoResult<R> take() {
    Lock lk(mutex);
    return std::move(*result_);
  }

 private:
  bool cancellable_locked() const override { return !running_; }

  bool running_ = false;
  std::optional<IoResult<R>> result_;
};

std::string exception_text(std::exception_ptr e);

template <class R, class F>
class BlockingRun {
 public:
  BlockingRun(std::shared_ptr<BlockingJob<R>> job, F fn) : job_(std::move(job)), fn_(std::move(fn)) {}
  BlockingRun(BlockingRun&&) noexcept = default;
  // A pool that stops before running the job still wakes the waiter.
  ~BlockingRun() {
    if (job_) job_->finish(std::unexpected(IoError::make(IoKind::Other, "blocking pool stopped")));
  }

  void operator()() {
    auto job = std::move(job_);
    if (!job->begin()) return;
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        job->finish({});
      } else {
        job->finish(fn_());
      }
    } catch (...) {
      job->finish(std::unexpected(IoError::make(IoKind::Other, exception_text(std::current_exception()))));
    }
  }

 private:
  std::shared_ptr<BlockingJob<R>> job_;
  F fn_;
};

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<IoResult<R>> blocking(boost::asio::any_io_executor pool, F fn) {
  auto job = std::make_shared<detail::BlockingJob<R>>();
  auto w = job->waiter();
  boost::asio::post(pool, detail::BlockingRun<R, F>(job, std::move(fn)));
  try {
    co_await w.wait();
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(IoError::make(IoKind::Other, "blocking job cancelled"));
  }
  co_return job->take();
}

// A blocking job started now and awaited later (start_blocking), so that its caller can
// go on meanwhile. Dropped before its function starts, the job never runs; a function
// already running goes on without its caller, so it must own what it uses.
template <class R>
class Pending {
 public:
  Pending() = default;
  Pending(std::shared_ptr<detail::BlockingJob<R>> job, detail::Waiter w) : job_(std::move(job)), waiter_(std::move(w)) {}

  explicit operator bool() const { return job_ != nullptr; }

  // fn's result, as blocking() gives it; once per job.
  boost::asio::awaitable<IoResult<R>> result() {
    auto job = std::move(job_);
    auto w = std::move(waiter_);
    try {
      co_await w.wait();
    } catch (const boost::system::system_error&) {
      co_return std::unexpected(IoError::make(IoKind::Other, "blocking job cancelled"));
    }
    co_return job->take();
  }

 private:
  std::shared_ptr<detail::BlockingJob<R>> job_;
  detail::Waiter waiter_;
};

template <class F, class R = std::invoke_result_t<F&>>
Pending<R> start_blocking(boost::asio::any_io_executor pool, F fn) {
  auto job = std::make_shared<detail::BlockingJob<R>>();
  auto w = job->waiter();
  boost::asio::post(pool, detail::BlockingRun<R, F>(job, std::move(fn)));
  return Pending<R>(std::move(job), std::move(w));
}

class Runtime {
 public:
  // workers: threads running the io_context; blocking_threads: the pool's threads.
  explicit Runtime(std::size_t workers = default_workers(), std::size_t blocking_threads = default_blocking());
  // Stops and joins.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }

  template <class F>
  auto blocking(F fn) {
    return async::blocking(blocking_executor(), std::move(fn));
  }

  // Stops the io_context (handlers not yet run are dropped when the runtime is
  // destroyed), joins the workers, then stops and joins the blocking pool. Idempotent;
  // call it from outside the runtime's threads.
  void stop();

  static std::size_t default_workers();
  static std::size_t default_blocking();

  // The runtime whose worker or blocking thread calls this; none on any other thread.
  static Runtime* current();

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool pool_{0};
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
  bool stopped_ = false;
};

}  // namespace kivo::async
