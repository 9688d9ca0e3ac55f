#pragma once
// Waiting from synchronous code for an answer that comes asynchronously.
//
// Asio cannot hand a blocked worker's queue to another thread, so a thread that blocks
// must never wait for work that needs the threads it blocks. The key calls that a
// synchronous caller waits for (the wrap of a key-store write) therefore run on a
// KeyThread: one thread named "kivo-keys" running an io_context of its own. A worker of
// the core's runtime may block on it; the answer never needs that worker.
//
// block_on_engine(keys, bound, work) runs `work` on the key thread under
// `bound` and blocks the calling thread until the task has ended: its value, or none
// when the bound passed first (the work is then cancelled), the work threw, or the key
// thread went away. Called on the key thread itself it cannot wait and gives none at
// once.
//
// A KeyThread that ends cancels the work still running there, gives it a second to
// finish, and wakes every caller still blocked on it with none.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"

namespace kivo::app::runtime {

// The process's one runtime (workers "kivo-engine" and its blocking pool), made on first
// use and never stopped: every task of the application runs on it.
async::Runtime& engine_runtime();

// The blocking waits on one key thread: what the thread cancels and wakes when it ends.
// Shared with each waiter, which may still leave after the thread is gone.
class Waits {
 public:
  // A task that can be cancelled, and how to wake its waiter with nothing. Returns its
  // id, or none once the thread is ending.
  std::optional<std::uint64_t> enlist(std::shared_ptr<boost::asio::cancellation_signal> cancel,
                                      std::function<void()> abandon);
  void discharge(std::uint64_t id);

  struct Pending {
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
    std::function<void()> abandon;
  };
  // Refuses new waits and hands over the ones in progress.
  std::vector<Pending> end();

 private:
  std::mutex mutex_;
  bool ending_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Pending> pending_;
};

class KeyThread {
 public:
  KeyThread();
  ~KeyThread();
  KeyThread(const KeyThread&) = delete;
  KeyThread& operator=(const KeyThread&) = delete;

  boost::asio::io_context::executor_type executor() const { return ioc_->get_executor(); }
  std::shared_ptr<Waits> waits() const { return waits_; }

 private:
  struct Ran {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };

  std::shared_ptr<boost::asio::io_context> ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<Ran> ran_ = std::make_shared<Ran>();
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  std::thread thread_;
};

namespace detail {

// Logs and refuses a wait that would block the thread it waits for.
bool refuse_own_thread(const boost::asio::io_context::executor_type& ex);

template <class T>
class Blocked {
 public:
  void deliver(std::optional<T> v) {
    {
      std::lock_guard lk(mutex_);
      if (done_) return;
      value_ = std::move(v);
      done_ = true;
    }
    cv_.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return done_; });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool done_ = false;
};

// The task's completion. Destroyed unrun, it still wakes the waiter, with nothing.
template <class T>
class Deliver {
 public:
  explicit Deliver(std::shared_ptr<Blocked<T>> b) : blocked_(std::move(b)) {}
  Deliver(Deliver&&) noexcept = default;
  Deliver& operator=(Deliver&&) = delete;
  ~Deliver() {
    if (blocked_) blocked_->deliver(std::nullopt);
  }
  void operator()(std::exception_ptr e, std::optional<T> v) {
    auto b = std::move(blocked_);
    b->deliver(e ? std::nullopt : std::move(v));
  }

 private:
  std::shared_ptr<Blocked<T>> blocked_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> bounded(async::Clock::duration bound, boost::asio::awaitable<T> work) {
  co_return co_await async::with_timeout(bound, std::move(work));
}

}  // namespace detail

template <class T>
std::optional<T> block_on_engine(KeyThread& keys, async::Clock::duration bound, boost::asio::awaitable<T> work) {
  if (detail::refuse_own_thread(keys.executor())) return std::nullopt;
  auto blocked = std::make_shared<detail::Blocked<T>>();
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  std::weak_ptr<detail::Blocked<T>> weak = blocked;
  auto abandon = [weak] {
    if (auto b = weak.lock()) b->deliver(std::nullopt);
  };
  auto waits = keys.waits();
  const auto id = waits->enlist(cancel, std::move(abandon));
  if (!id) return std::nullopt;
  // The context's own executor, not a strand of it: the slot's handler keeps a copy that
  // may be dropped after the context is gone, and only a plain executor survives that.
  boost::asio::co_spawn(keys.executor(), detail::bounded(bound, std::move(work)),
                        boost::asio::bind_cancellation_slot(cancel->slot(), detail::Deliver<T>(blocked)));
  auto out = blocked->wait();
  // The key thread may be gone by now: only the shared record of waits is touched.
  waits->discharge(*id);
  return out;
}

}  // namespace kivo::app::runtime
