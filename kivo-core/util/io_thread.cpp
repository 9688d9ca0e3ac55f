#include "kivo-core/util/io_thread.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "kivo-core/util/log.hpp"

namespace kivo::async {

struct IoThread::State {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
};

IoThread::IoThread(const char* name) : state_(std::make_shared<State>()) {
  // The thread keeps the context alive until its run returns, also after a detach.
  thread_ = std::thread([s = state_, name] {
    pthread_setname_np(pthread_self(), name);
    for (;;) {
      try {
        s->io.run();
        return;
      } catch (const std::exception& e) {
        log::error("{} handler failed: {}", name, e.what());
      }
    }
  });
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
