#include "kivo-ffi/app/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <chrono>

#include "kivo-core/util/log.hpp"

namespace kivo::app::runtime {

async::Runtime& engine_runtime() {
  static auto* rt = new async::Runtime();
  return *rt;
}

KeyThread::KeyThread() : ioc_(std::make_shared<boost::asio::io_context>(1)) {
  work_.emplace(ioc_->get_executor());
  // The thread keeps the context alive, so that it can end after this object is gone.
  thread_ = std::thread([ioc = ioc_, ran = ran_] {
    pthread_setname_np(pthread_self(), "kivo-keys");
    for (;;) {
      try {
        ioc->run();
        break;
      } catch (const std::exception& e) {
        log::error("key thread handler failed: {}", e.what());
      }
    }
    {
      std::lock_guard lk(ran->mutex);
      ran->done = true;
    }
    ran->cv.notify_all();
  });
}

KeyThread::~KeyThread() {
  std::vector<Waits::Pending> left = waits_->end();
  const bool own_thread = thread_.get_id() == std::this_thread::get_id();
  if (!own_thread) {
    // Cancel what still runs and let the context run dry, for a second at most.
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
    for (auto& p : left) signals.push_back(p.cancel);
    boost::asio::post(*ioc_, [signals = std::move(signals)] {
      for (auto& s : signals) s->emit(boost::asio::cancellation_type::terminal);
    });
    work_.reset();
    std::unique_lock lk(ran_->mutex);
    if (!ran_->cv.wait_for(lk, std::chrono::seconds(1), [&] { return ran_->done; })) {
      log::warn("key calls did not end when cancelled; dropping them");
    }
  }
  work_.reset();
  ioc_->stop();
  // Released by a task of its own thread, it cannot join itself: the thread ends on its
  // own once that task returns.
  if (own_thread) {
    thread_.detach();
  } else {
    thread_.join();
  }
  for (auto& p : left) p.abandon();
}

std::optional<std::uint64_t> Waits::enlist(std::shared_ptr<boost::asio::cancellation_signal> cancel,
                                           std::function<void()> abandon) {
  std::lock_guard lk(mutex_);
  if (ending_) return std::nullopt;
  const std::uint64_t id = next_id_++;
  pending_.emplace(id, Pending{std::move(cancel), std::move(abandon)});
  return id;
}

void Waits::discharge(std::uint64_t id) {
  std::lock_guard lk(mutex_);
  pending_.erase(id);
}

std::vector<Waits::Pending> Waits::end() {
  std::lock_guard lk(mutex_);
  ending_ = true;
  std::vector<Pending> out;
  for (auto& [id, p] : pending_) out.push_back(p);
  return out;
}

namespace detail {

bool refuse_own_thread(const boost::asio::io_context::executor_type& ex) {
  if (!ex.running_in_this_thread()) return false;
  log::error("a blocking wait on the key thread for the key thread itself was refused");
  return true;
}

}  // namespace detail

}  // namespace kivo::app::runtime
