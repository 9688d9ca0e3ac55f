#pragma once
// An engine for tests: the shared state of a device on a loopback endpoint, with a fake
// contact directory, stopped in order (shutdown, sessions closed with "shutdown", the
// endpoint closed, the tasks drained) when the test is done with it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "kivo-core/engine/config.hpp"
#include "kivo-core/engine/engine.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/engine_fakes.hpp"
#include "testing/test_device.hpp"

namespace kivo::testing {

struct EngineOptions {
  // Waits short enough for tests of time-outs; the defaults are the engine's own.
  engine::EngineTiming timing;
  std::shared_ptr<engine::AlbumHooks> albums;
  std::shared_ptr<store::TransferStore> store;  // a memory store when unset
  std::uint64_t instance = 0;                   // drawn when 0
};

class TestEngine {
 public:
  TestEngine(async::Runtime& rt, TestDevice device, EngineOptions options = {});
  // Stops the engine when the test did not.
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  const TestDevice& device() const { return device_; }
  // The shared state, kept here too: it outlives a release of the Engine handle.
  const std::shared_ptr<engine::Inner>& inner() const { return inner_; }
  engine::Engine& engine() { return engine_; }
  FakeContacts& contacts() { return *contacts_; }
  engine::EventSubscriber& events() { return events_; }
  engine::PeerAddr addr() const;

  // Enters the other device as a connected contact at its address.
  void know(const TestDevice& other, std::optional<engine::PeerAddr> addr = std::nullopt);
  void know(const TestEngine& other) { know(other.device(), other.addr()); }

  // Starts the accept loop.
  void accept_peers();
  // One dial and hello with the peer (under its dial lock).
  boost::asio::awaitable<engine::TransferResult<std::shared_ptr<engine::Session>>> connect(const DeviceKey& peer);
  // The peer's live session, if any.
  std::shared_ptr<engine::Session> session_with(const DeviceKey& peer) const;

  // Idempotent. True when every task ended in time.
  boost::asio::awaitable<bool> stop();

  struct Built {
    std::shared_ptr<engine::Inner> inner;
    engine::EventSubscriber events;
  };

 private:
  TestEngine(async::Runtime& rt, std::shared_ptr<FakeContacts> contacts, TestDevice device, EngineOptions options);
  TestEngine(async::Runtime& rt, std::shared_ptr<FakeContacts> contacts, TestDevice device, Built built);

  async::Runtime& rt_;
  TestDevice device_;
  std::shared_ptr<FakeContacts> contacts_;
  std::shared_ptr<engine::Inner> inner_;
  engine::Engine engine_;
  engine::EventSubscriber events_;
  bool stopped_ = false;
};

}  // namespace kivo::testing
