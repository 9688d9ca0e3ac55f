#include "testing/engine_harness.hpp"

#include <filesystem>
#include <stdexcept>

#include "kivo-core/engine/ids.hpp"
#include "kivo-core/engine/session/accept.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/engine/session/want.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/engine_defaults.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::testing {

using boost::asio::awaitable;

namespace {

TestEngine::Built build(async::Runtime& rt, const TestDevice& device, const std::shared_ptr<FakeContacts>& contacts,
                        EngineOptions options) {
  auto config = test_config(device.identity());
  config.device.save_dir = std::filesystem::temp_directory_path();
  config.seams.contacts = contacts;
  config.seams.addresses = contacts;
  config.seams.albums = options.albums;
  if (options.store) config.seams.store = options.store;
  config.test.timing = options.timing;

  auto settings = loopback_settings(device.number(), std::make_shared<engine::PolicyHooks>(contacts));
  auto transport = config.tuning.transport.quic_config();
  if (!transport) throw std::runtime_error(transport.error().text());
  settings.transport = *transport;
  auto node = net::Node::bind(std::move(settings));
  if (!node) throw std::runtime_error("test engine: " + node.error().text());

  const std::uint64_t instance = options.instance != 0 ? options.instance : engine::draw_id().value_or(1);
  auto [inner, events] = engine::Inner::create(engine::Inner::Parts{
      .executors = engine::Executors::of(rt),
      .config = std::move(config),
      .node = *node,
      .instance = instance,
      .hold = nullptr,
  });
  return {std::move(inner), std::move(events)};
}

}  // namespace

TestEngine::TestEngine(async::Runtime& rt, TestDevice device, EngineOptions options)
    : TestEngine(rt, std::make_shared<FakeContacts>(), std::move(device), std::move(options)) {}

TestEngine::TestEngine(async::Runtime& rt, std::shared_ptr<FakeContacts> contacts, TestDevice device,
                       EngineOptions options)
    : TestEngine(rt, contacts, device, build(rt, device, contacts, std::move(options))) {}

TestEngine::TestEngine(async::Runtime& rt, std::shared_ptr<FakeContacts> contacts, TestDevice device, Built built)
    : rt_(rt),
      device_(std::move(device)),
      contacts_(std::move(contacts)),
      inner_(built.inner),
      engine_(engine::engine_over(std::move(built.inner))),
      events_(std::move(built.events)) {}

TestEngine::~TestEngine() {
  if (!stopped_) (void)run_on(rt_, stop());
}

engine::PeerAddr TestEngine::addr() const { return engine::peer_addr(target_of(inner()->node)); }

void TestEngine::know(const TestDevice& other, std::optional<engine::PeerAddr> addr) {
  contacts_->add(other, std::move(addr));
}

void TestEngine::accept_peers() { inner()->spawn(engine::session::accept_loop(inner())); }

awaitable<engine::TransferResult<std::shared_ptr<engine::Session>>> TestEngine::connect(const DeviceKey& peer) {
  co_return co_await engine::session::obtain(inner(), peer);
}

std::shared_ptr<engine::Session> TestEngine::session_with(const DeviceKey& peer) const {
  return engine::session::live(*inner(), peer);
}

awaitable<bool> TestEngine::stop() {
  if (stopped_) co_return true;
  stopped_ = true;
  auto inner = inner_;
  inner->shutdown.set(true);
  auto sessions = inner->sessions.all();
  for (const auto& s : sessions) s->close_normal(engine::session::kShutdown);
  co_await inner->node.close();
  co_return co_await inner->active->wait_drained(inner->config.test.timing.drain);
}

}  // namespace kivo::testing
