#include "kivo-core/util/io_thread.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>

#include "kivo-core/util/log.hpp"

namespace kivo::async {

namespace {

// The threads still running, process-wide: the process's exit waits for them, for a while,
// so that none runs on while the libraries' global state is torn down.
constexpr auto kExitWait = std::chrono::seconds(2);

struct Running {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;
};

// Never destroyed: a thread may end during the exit.
Running& running() {
  static auto* r = new Running;
  return *r;
}

void wait_for_running() {
  Running& r = running();
  std::unique_lock lock(r.mu);
  if (r.ended.wait_for(lock, kExitWait, [&] { return r.count == 0; })) return;
  // Written to standard error directly, whatever the logger's sink, as the process is
  // ending. What such a thread still holds is never freed, and a leak check at exit
  // reports it.
  std::fprintf(stderr, "kivo: %d I/O thread(s) still running at exit after %lld s\n", r.count,
               static_cast<long long>(kExitWait.count()));
}

void count_in() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL's exit handler, registered when it starts, frees the thread-local state of
    // threads still running: started first, it runs after this wait.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit(wait_for_running);
  });
  std::lock_guard lock(running().mu);
  ++running().count;
}

void count_out() {
  Running& r = running();
  std::lock_guard lock(r.mu);
  if (--r.count == 0) r.ended.notify_all();
}

}  // namespace

struct IoThread::State {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
};

IoThread::IoThread(const char* name) : state_(std::make_shared<State>()) {
  count_in();
  // The thread keeps the context alive until its run returns, also after a detach.
  try {
    thread_ = std::thread([s = state_, name]() mutable {
      pthread_setname_np(pthread_self(), name);
      for (;;) {
        try {
          s->io.run();
          break;
        } catch (const std::exception& e) {
          log::error("{} handler failed: {}", name, e.what());
        }
      }
      // What was queued goes now, and this thread's OpenSSL state before it counts as ended.
      s.reset();
      OPENSSL_thread_stop();
      count_out();
    });
  } catch (...) {
    count_out();
    throw;
  }
}

IoThread::~IoThread() { stop(); }

void IoThread::stop() {
  if (!thread_.joinable()) return;
  state_->work.reset();
  state_->io.stop();
  if (running_here()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

boost::asio::any_io_executor IoThread::executor() const { return state_->io.get_executor(); }

}  // namespace kivo::async
