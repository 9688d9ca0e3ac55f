#pragma once
// Runs a task to its end in a nested event loop, for tests: its value, or what it threw
// rethrown. (QCoro::waitFor never returns when the task throws.) A task that does not end
// within the time fails the test program at once: its frame still refers to this call.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace kivo::uitest {

template <class T>
T wait(QCoro::Task<T> task, int timeoutMs = 60000) {
  QEventLoop loop;
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  auto run = [&]() -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        result.emplace(co_await std::move(task));
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto runner = run();
  if (!done) {
    QTimer::singleShot(timeoutMs, &loop, [&] {
      if (!done) qFatal("a task did not end within %d ms", timeoutMs);
    });
    loop.exec();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kivo::uitest
