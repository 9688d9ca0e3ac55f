#pragma once
// An engine for tests made by Engine::start: a loopback endpoint, a fake contact
// directory, short stop waits, and Engine::shutdown when the test is done with it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "kivo-core/engine/config.hpp"
#include "kivo-core/engine/engine.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/engine_fakes.hpp"
#include "testing/test_device.hpp"

namespace kivo::testing {

// The configuration of a device on 127.0.0.1 whose contacts and addresses are `contacts`,
// saving into the temporary folder, with short waits for stopping and the test defaults
// of engine_defaults.hpp.
engine::EngineConfig loopback_config(const TestDevice& device, std::shared_ptr<FakeContacts> contacts);

// Engine::start on the runtime, waited for.
engine::EngineResult<engine::Started> start_engine(async::Runtime& rt, engine::EngineConfig config);

// Checks the condition every few milliseconds until it holds (the run's watchdog bounds it).
boost::asio::awaitable<void> eventually(std::function<bool()> condition);

class StartedEngine {
 public:
  // Throws when the start fails.
  StartedEngine(async::Runtime& rt, TestDevice device, engine::EngineConfig config);
  // A loopback configuration with fresh fake contacts.
  StartedEngine(async::Runtime& rt, TestDevice device);
  // Shuts the engine down when the test did not.
  ~StartedEngine();
  StartedEngine(const StartedEngine&) = delete;
  StartedEngine& operator=(const StartedEngine&) = delete;

  const TestDevice& device() const { return device_; }
  // Kept here too, so tests can look at it after the shutdown.
  const std::shared_ptr<engine::Inner>& inner() const { return inner_; }
  engine::Engine& engine() { return *engine_; }
  FakeContacts& contacts() { return *contacts_; }
  engine::EventSubscriber& events() { return events_; }
  engine::PeerAddr addr() const;

  void know(const TestDevice& other, std::optional<engine::PeerAddr> addr = std::nullopt);

  // Engine::shutdown; idempotent.
  boost::asio::awaitable<void> shutdown();

 private:
  struct Made {
    std::shared_ptr<FakeContacts> contacts;
    engine::Started started;
  };
  static Made make(async::Runtime& rt, engine::EngineConfig config);
  StartedEngine(async::Runtime& rt, TestDevice device, Made made);

  async::Runtime& rt_;
  TestDevice device_;
  std::shared_ptr<FakeContacts> contacts_;
  std::shared_ptr<engine::Inner> inner_;
  std::optional<engine::Engine> engine_;
  engine::EventSubscriber events_;
};

}  // namespace kivo::testing
