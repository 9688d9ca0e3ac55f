#include "kivo-core/util/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>

#include <atomic>

namespace kivo::log {

namespace {

// Never destroyed: threads still running while the process ends (the engine's, an I/O
// thread past the exit's wait) log through it after the statics are torn down.
std::atomic<std::shared_ptr<spdlog::logger>>& slot() {
  static auto* s = new std::atomic<std::shared_ptr<spdlog::logger>>();
  return *s;
}

std::shared_ptr<spdlog::logger> make_default() {
  auto l = std::make_shared<spdlog::logger>("kivo", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  l->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ kivo: %v");
  l->set_level(spdlog::level::info);
  return l;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  auto l = slot().load(std::memory_order_acquire);
  if (l) return l;
  std::shared_ptr<spdlog::logger> expected;
  auto fresh = make_default();
  if (slot().compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto l = std::make_shared<spdlog::logger>("kivo", std::move(sink));
  l->set_level(spdlog::level::debug);
  slot().store(std::move(l), std::memory_order_release);
}

void use_system_log(const char* ident) {
  auto l = std::make_shared<spdlog::logger>(
      "kivo", std::make_shared<spdlog::sinks::syslog_sink_mt>(ident, LOG_PID, LOG_USER, true));
  l->set_level(spdlog::level::trace);
  slot().store(std::move(l), std::memory_order_release);
}

}  // namespace kivo::log
