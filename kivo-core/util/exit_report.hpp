#pragma once
// What a spawned task reports when its frame goes, however it goes: a value set along the
// way (or the one it started with, when the task was cancelled or threw first) is sent
// on a channel once, from the destructor. Passed to the task by value; a moved-from
// report sends nothing.

#include <utility>

#include "kivo-core/util/channel.hpp"

namespace kivo::async {

template <class T>
class ExitReport {
 public:
  ExitReport(Sender<T> to, T initial) : to_(std::move(to)), value_(std::move(initial)) {}
  ExitReport(ExitReport&& o) noexcept
      : to_(std::move(o.to_)), value_(std::move(o.value_)), armed_(std::exchange(o.armed_, false)) {}
  ExitReport(const ExitReport&) = delete;
  ExitReport& operator=(const ExitReport&) = delete;
  ExitReport& operator=(ExitReport&&) = delete;
  ~ExitReport() {
    if (armed_) (void)to_.send(std::move(value_));
  }

  T& value() { return value_; }
  void set(T v) { value_ = std::move(v); }

 private:
  Sender<T> to_;
  T value_;
  bool armed_ = true;
};

}  // namespace kivo::async
