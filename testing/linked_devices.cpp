#include "testing/linked_devices.hpp"

#include <stdexcept>

#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-core/link/link_engine.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/quick_retries.hpp"

namespace kivo::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

// Short waits for the link's calls and loops.
link::ClientOptions quick_client() {
  link::ClientOptions o;
  o.initial_backoff = 100ms;
  o.max_backoff = 800ms;
  o.retry_after_cap = 2s;
  o.request_timeout = 5s;
  o.max_attempts = 4;
  return o;
}

// A result co_spawn can hand back (it needs a default-constructible one).
awaitable<std::optional<engine::EngineResult<engine::Started>>> started(async::Runtime& rt,
                                                                        engine::EngineConfig config) {
  co_return co_await engine::Engine::start(engine::Executors::of(rt), std::move(config));
}

awaitable<std::optional<engine::EngineResult<TransferId>>> sent(engine::Engine& e, DeviceKey to,
                                                                std::vector<std::filesystem::path> paths) {
  std::vector<std::optional<std::string>> names(paths.size());
  co_return co_await e.send_album(to, std::move(paths), std::move(names), std::nullopt, std::nullopt);
}

awaitable<void> poll(std::function<bool()> condition) {
  while (!condition()) co_await async::sleep_for(5ms);
}

}  // namespace

std::shared_ptr<engine::Inner> LinkedDevice::inner() const {
  return engine ? engine::inner_of(*engine) : nullptr;
}

std::vector<link::LinkEvent> LinkedDevice::drain() {
  std::vector<link::LinkEvent> out;
  while (auto e = link_events->try_recv()) out.push_back(std::move(*e));
  return out;
}

LinkedDevices::LinkedDevices(async::Runtime& rt, AccountServerOptions server_options)
    : server(std::move(server_options)), rt_(rt) {}

LinkedDevices::~LinkedDevices() {
  for (auto& d : devices_) {
    if (d->engine) stop_engine(*d);
  }
  for (auto& d : devices_) {
    if (d->link) run(d->link->shutdown());
  }
}

LinkedDevice& LinkedDevices::add(std::string_view username) {
  const auto name = Username::parse(username);
  if (!name) throw std::runtime_error("linked devices: not a username");
  auto made = SoftwareDeviceSigner::generate();
  if (!made) throw std::runtime_error("linked devices: no device key");
  auto signer = std::make_shared<SoftwareDeviceSigner>(std::move(*made));
  auto keys = KeyStore::open(std::make_shared<MemorySecretStore>(), signer);
  if (!keys) throw std::runtime_error("linked devices: " + keys.error().text());
  auto d = std::make_unique<LinkedDevice>(*name, tmp_.path() / std::string(username), signer, std::move(*keys));

  // Registered as a registration leaves it, on both sides.
  const auto secrets = d->keys.current_secrets();
  if (!secrets) throw std::runtime_error("linked devices: " + secrets.error().text());
  auto id = LocalIdentity::certify(*signer, secrets->transport, secrets->hold, 1, system_wall_clock()->unix_seconds());
  if (!id) throw std::runtime_error("linked devices: " + id.error().text());
  d->cert = id->cert();
  if (auto r = d->keys.finish_registration(d->name, d->cert); !r) {
    throw std::runtime_error("linked devices: " + r.error().text());
  }
  accounts.add_account(d->name, d->cert);

  link::LinkConfig c;
  c.server_url = server.https_url();
  c.link_dir = d->dir / "link";
  c.relay_url = relay_url();
  c.tls_roots = link::TlsRoots::custom({server.ca_der()});
  c.client = quick_client();
  c.stream_backoff = 100ms;
  c.stream_backoff_max = 1s;
  auto opened = link::ServerLink::open(std::move(c), d->keys, engine::Executors::of(rt_));
  if (!opened) throw std::runtime_error("linked devices: " + opened.error().text());
  d->link = std::make_unique<link::ServerLink>(std::move(opened->link));
  d->link_events = std::make_unique<async::Receiver<link::LinkEvent>>(std::move(opened->events));
  devices_.push_back(std::move(d));
  return *devices_.back();
}

void LinkedDevices::befriend(LinkedDevice& a, LinkedDevice& b) {
  auto asked = run(a.link->add_contact(b.name.text()));
  if (!asked) throw std::runtime_error("linked devices: " + asked.error().text());
  auto back = run(b.link->add_contact(a.name.text()));
  if (!back || !*back) throw std::runtime_error("linked devices: the add back did not connect");
  // The first side pins the other from the list (or from the stream when it runs).
  auto listed = run(a.link->refresh_contacts());
  if (!listed) throw std::runtime_error("linked devices: " + listed.error().text());
}

void LinkedDevices::start(LinkedDevice& d) {
  auto config = d.link->engine_config(d.save_dir());
  if (!config) throw std::runtime_error("linked devices: " + config.error().text());
  config->binding.addrs = {{boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  config->binding.relay_roots_pem = relay.certificate_pem();
  config->timing.stop_answers = 300ms;
  config->timing.drain = 3000ms;
  config->receive_interval = 50ms;
  quick_retries(*config);
  if (tune) tune(*config);
  auto r = std::move(*run_on(rt_, started(rt_, std::move(*config))));
  if (!r) throw std::runtime_error("linked devices: " + r.error().text());
  d.engine.emplace(std::move(r->engine));
  async::spawn(rt_.executor(), pump(std::move(r->events), d.transfers));
  d.tap = std::make_shared<EngineTap>(std::make_shared<link::ControlEngine>(d.engine->control()));
  d.link->start();
  d.link->attach_engine(d.tap);
}

void LinkedDevices::stop_engine(LinkedDevice& d) {
  if (!d.engine) return;
  auto e = std::move(*d.engine);
  d.engine.reset();
  run(engine::Engine::shutdown(std::move(e)));
}

void LinkedDevices::wait_online(const LinkedDevice& d) {
  wait([&] {
    const auto p = accounts.published(d.name);
    return d.link->state() == link::LinkState::Online && p && *p == d.engine->addr() && p->relay_url == relay_url();
  });
}

engine::EngineResult<TransferId> LinkedDevices::send(LinkedDevice& from, const LinkedDevice& to,
                                                     std::vector<std::filesystem::path> paths) {
  return std::move(*run(sent(*from.engine, to.device_key(), std::move(paths))));
}

std::string LinkedDevices::relay_url() const {
  // The relay's wss address in the https form the link takes.
  return "https://" + relay.url().substr(std::string_view("wss://").size());
}

void LinkedDevices::wait(std::function<bool()> condition) { run(poll(std::move(condition))); }

bool LinkedDevices::in_session(const LinkedDevice& d, const DeviceKey& peer) const {
  auto inner = d.inner();
  return inner && engine::session::live(*inner, peer) != nullptr;
}

std::function<std::optional<std::string>(std::chrono::milliseconds)> LinkedDevices::watch_session(
    const LinkedDevice& d, const DeviceKey& peer) {
  auto inner = d.inner();
  auto session = inner ? engine::session::live(*inner, peer) : nullptr;
  return [this, session](std::chrono::milliseconds limit) -> std::optional<std::string> {
    if (!session) return std::nullopt;
    auto closed = run(async::with_timeout(limit, session->conn.closed()));
    if (!closed) return std::nullopt;
    return closed->text();
  };
}

}  // namespace kivo::testing
