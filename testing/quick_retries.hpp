#pragma once
// Retry and redial waits short enough for tests of whole transfers, and progress stored
// every MiB.

#include <chrono>

#include "kivo-core/engine/config.hpp"

namespace kivo::testing {

inline void quick_retries(engine::EngineConfig& c) {
  using namespace std::chrono_literals;
  c.limits.retry_min = 20ms;
  c.limits.retry_max = 200ms;
  c.limits.dial_retry_min = 20ms;
  c.limits.dial_retry_max = 200ms;
  c.limits.persist_bytes = 1u << 20;
}

}  // namespace kivo::testing
