#pragma once
// Shared pieces of the engine's session tests: a fixture with a runtime, and device
// numbers whose transport keys sort below or above a given one.

#include <gtest/gtest.h>

#include <stdexcept>

#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "testing/async_support.hpp"
#include "testing/engine_harness.hpp"
#include "testing/event_log.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/raw_peer.hpp"
#include "testing/transfer_stubs.hpp"

namespace kivo::engine {

using boost::asio::awaitable;
using testing::RawPeer;
using testing::RawStream;
using testing::TestDevice;
using testing::TestEngine;

class EngineTest : public testing::RuntimeFixture {
 protected:
  template <class T>
  T run(awaitable<T> a) {
    return testing::run_on(rt, std::move(a));
  }
};

// A device number other than `than` whose transport key is lower (or higher) than that
// of device `than`.
inline std::uint8_t number_keyed(bool lower, std::uint8_t than) {
  for (std::uint8_t n = 1; n < 100; ++n) {
    if (n == than) continue;
    if ((testing::test_key(n) < testing::test_key(than)) == lower) return n;
  }
  throw std::runtime_error("no such key");
}

inline TransferId tid(std::uint8_t n) {
  TransferId id;
  id.bytes.fill(n);
  return id;
}

}  // namespace kivo::engine
