#include "kivo-core/util/runtime.hpp"

#include <pthread.h>

#include <algorithm>

#include "kivo-core/util/log.hpp"

namespace kivo::async {

namespace detail {

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace detail

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

thread_local Runtime* t_current = nullptr;

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : ioc_(static_cast<int>(std::max<std::size_t>(workers, 1))) {
  work_.emplace(ioc_.get_executor());
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    workers_.emplace_back([this] {
      name_thread("kivo-engine");
      t_current = this;
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          log::error("runtime handler failed: {}", e.what());
        }
      }
    });
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(blocking_threads, 1); ++i) {
    blocking_threads_.emplace_back([this] {
      name_thread("kivo-blocking");
      t_current = this;
      pool_.attach();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  ioc_.stop();
  for (auto& t : workers_) t.join();
  pool_.stop();
  for (auto& t : blocking_threads_) t.join();
}

Runtime* Runtime::current() { return t_current; }

std::size_t Runtime::default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

std::size_t Runtime::default_blocking() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace kivo::async
