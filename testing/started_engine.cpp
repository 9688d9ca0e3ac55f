#include "testing/started_engine.hpp"

#include <filesystem>
#include <stdexcept>

#include "kivo-core/util/timer.hpp"
#include "testing/engine_defaults.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::testing {

using boost::asio::awaitable;

engine::EngineConfig loopback_config(const TestDevice& device, std::shared_ptr<FakeContacts> contacts) {
  auto config = test_config(device.identity());
  config.device.save_dir = std::filesystem::temp_directory_path();
  config.seams.contacts = contacts;
  config.seams.addresses = contacts;
  config.test.binding.addrs = {{boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  config.test.timing.stop_answers = std::chrono::milliseconds(300);
  config.test.timing.drain = std::chrono::milliseconds(3000);
  return config;
}

namespace {

// A result co_spawn can hand back (it needs a default-constructible one).
awaitable<std::optional<engine::EngineResult<engine::Started>>> started(async::Runtime& rt,
                                                                        engine::EngineConfig config) {
  co_return co_await engine::Engine::start(engine::Executors::of(rt), std::move(config));
}

}  // namespace

engine::EngineResult<engine::Started> start_engine(async::Runtime& rt, engine::EngineConfig config) {
  return std::move(*run_on(rt, started(rt, std::move(config))));
}

awaitable<void> eventually(std::function<bool()> condition) {
  while (!condition()) co_await async::sleep_for(std::chrono::milliseconds(5));
}

namespace {

std::shared_ptr<FakeContacts> contacts_of(const engine::EngineConfig& config) {
  auto c = std::dynamic_pointer_cast<FakeContacts>(config.seams.contacts);
  if (!c) throw std::runtime_error("started engine: the contacts must be FakeContacts");
  return c;
}

engine::Started start(async::Runtime& rt, engine::EngineConfig config) {
  auto r = start_engine(rt, std::move(config));
  if (!r) throw std::runtime_error("started engine: " + r.error().text());
  return std::move(*r);
}

}  // namespace

StartedEngine::StartedEngine(async::Runtime& rt, TestDevice device, engine::EngineConfig config)
    : StartedEngine(rt, std::move(device), make(rt, std::move(config))) {}

StartedEngine::Made StartedEngine::make(async::Runtime& rt, engine::EngineConfig config) {
  auto contacts = contacts_of(config);
  return Made{std::move(contacts), start(rt, std::move(config))};
}

StartedEngine::StartedEngine(async::Runtime& rt, TestDevice device, Made made)
    : rt_(rt),
      device_(std::move(device)),
      contacts_(std::move(made.contacts)),
      inner_(engine::inner_of(made.started.engine)),
      engine_(std::move(made.started.engine)),
      events_(std::move(made.started.events)) {}

StartedEngine::StartedEngine(async::Runtime& rt, TestDevice device)
    : StartedEngine(rt, device, loopback_config(device, std::make_shared<FakeContacts>())) {}

StartedEngine::~StartedEngine() {
  if (engine_) run_on(rt_, shutdown());
}

engine::PeerAddr StartedEngine::addr() const { return engine::peer_addr(target_of(inner_->node)); }

void StartedEngine::know(const TestDevice& other, std::optional<engine::PeerAddr> addr) {
  contacts_->add(other, std::move(addr));
}

awaitable<void> StartedEngine::shutdown() {
  if (!engine_) co_return;
  auto e = std::move(*engine_);
  engine_.reset();
  co_await engine::Engine::shutdown(std::move(e));
}

}  // namespace kivo::testing
