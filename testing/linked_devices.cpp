/*
 * Builds whole devices in the test process against a local account server and relay: keys and a
 * certificate first, then a registered account, an opened link and, on start, an engine made from
 * that link's configuration. open_link and start_device hold the steps that LinkedDevices and
 * StoredDevice share, so a device opened again from its folder gets the same settings as a fresh
 * one. The link must be open before an engine can be configured from it, and engines are stopped
 * before their links shut down. Set-up steps that fail throw std::runtime_error, and coroutines
 * are driven to their end through run_on.
 */
#include "testing/linked_devices.hpp"

#include <sstream>
#include <stdexcept>

#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/keystore/file_secret_store.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-core/link/link_engine.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/engine_defaults.hpp"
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

// Wrapped in an optional for the same reason as started.
awaitable<std::optional<engine::EngineResult<TransferId>>> sent(engine::Engine& e, DeviceKey to,
                                                                std::vector<std::filesystem::path> paths) {
  // Kept parallel to paths, one unset name for each, and sized before paths is moved from.
  std::vector<std::optional<std::string>> names(paths.size());
  co_return co_await e.send_album(to, std::move(paths), std::move(names), std::nullopt, std::nullopt);
}

// Sleeps between checks, so other tasks of the runtime get their turn. It has no limit of its own.
// The condition is taken by value because the coroutine's frame must own it across the sleeps.
awaitable<void> poll(std::function<bool()> condition) {
  while (!condition()) co_await async::sleep_for(5ms);
}

// What a device needs to reach the servers.
struct LinkServers {
  std::string server_url;
  // The CA the link trusts for the account server, in DER. The relay's certificate travels apart
  // from it, as PEM, and goes to the engine.
  std::vector<std::uint8_t> ca_der;
  std::string relay_url;
};

// The store is moved into a shared_ptr because the key store takes it as one.
std::shared_ptr<SecretStore> file_secrets(const std::filesystem::path& dir) {
  auto s = FileSecretStore::open(dir);
  if (!s) throw std::runtime_error("linked devices: " + s.error().text());
  return std::make_shared<FileSecretStore>(std::move(*s));
}

// Opens the device's link in its folder.
void open_link(async::Runtime& rt, LinkedDevice& d, const LinkServers& servers) {
  link::LinkConfig c;
  c.server_url = servers.server_url;
  c.link_dir = d.dir / "link";
  c.relay_url = servers.relay_url;
  c.tls_roots = link::TlsRoots::custom({servers.ca_der});
  c.client = quick_client();
  c.stream_backoff = 100ms;
  c.stream_backoff_max = 1s;
  auto opened = link::ServerLink::open(std::move(c), d.keys, engine::Executors::of(rt));
  if (!opened) throw std::runtime_error("linked devices: " + opened.error().text());
  // The link and its event receiver come out of one open and are kept together: drain reads
  // link_events without a check, so it may be called only while both are set.
  d.link = std::make_unique<link::ServerLink>(std::move(opened->link));
  d.link_events = std::make_unique<async::Receiver<link::LinkEvent>>(std::move(opened->events));
}

// Starts the device's engine from its link's configuration, starts the link and attaches
// the engine.
void start_device(async::Runtime& rt, LinkedDevice& d, const std::string& relay_pem,
                  const std::function<void(engine::EngineConfig&)>& tune) {
  auto config = d.link->engine_config(d.save_dir());
  if (!config) throw std::runtime_error("linked devices: " + config.error().text());
  // Port 0 lets the system pick a free port, so several devices can share the loopback address.
  config->test.binding.addrs = {{boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  config->test.binding.relay_roots_pem = relay_pem;
  config->test.timing.stop_answers = 300ms;
  config->test.timing.drain = 3000ms;
  config->limits.receive_interval = 50ms;
  quick_retries(*config);
  default_seams(*config);
  // Runs after all the settings above, so a test can override any of them.
  if (tune) tune(*config);
  // The outer dereference takes off the optional that started adds; r is the engine's own result,
  // checked next.
  auto r = std::move(*run_on(rt, started(rt, std::move(*config))));
  if (!r) throw std::runtime_error("linked devices: " + r.error().text());
  d.engine.emplace(std::move(r->engine));
  // A task of its own moves the engine's events into d.transfers, so they are collected while the
  // test does other things.
  async::spawn(rt.executor(), pump(std::move(r->events), d.transfers));
  // The tap wraps the control handle and not the engine, so the Engine itself stays in d.engine
  // and can be moved out at shutdown.
  d.tap = std::make_shared<EngineTap>(std::make_shared<link::ControlEngine>(d.engine->control()));
  d.link->start();
  d.link->attach_engine(d.tap);
}

// Does nothing without an engine, so a second call is harmless. The optional is cleared before the
// shutdown runs, so inner() already gives null while the engine winds down. The tap stays, and
// calls() still answers afterwards.
void stop_device_engine(async::Runtime& rt, LinkedDevice& d) {
  if (!d.engine) return;
  auto e = std::move(*d.engine);
  d.engine.reset();
  run_on(rt, engine::Engine::shutdown(std::move(e)));
}

std::string read_text_file(const std::filesystem::path& p) {
  const auto bytes = read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Null again once the engine has been stopped, not just before the start.
std::shared_ptr<engine::Inner> LinkedDevice::inner() const {
  return engine ? engine::inner_of(*engine) : nullptr;
}

// Takes what is queued without waiting, so a second call returns only events that came in between.
std::vector<link::LinkEvent> LinkedDevice::drain() {
  std::vector<link::LinkEvent> out;
  while (auto e = link_events->try_recv()) out.push_back(std::move(*e));
  return out;
}

// Members are built in the order they are declared: accounts and holds need server to exist first.
// devices_ is declared last and so destroyed first, while the folder and the servers still stand.
LinkedDevices::LinkedDevices(async::Runtime& rt, AccountServerOptions server_options)
    : server(std::move(server_options)), rt_(rt) {}

// Two passes, so every engine has stopped before the first link shuts down. A released device has
// neither and is skipped.
LinkedDevices::~LinkedDevices() {
  for (auto& d : devices_) {
    if (d->engine) stop_engine(*d);
  }
  for (auto& d : devices_) {
    if (d->link) run(d->link->shutdown());
  }
}

LinkedDevice& LinkedDevices::add(std::string_view username) { return add(username, false); }

LinkedDevice& LinkedDevices::add_stored(std::string_view username) { return add(username, true); }

// Leaves a device as a registration would, without making the register calls. It joins devices_
// only at the end, so a step that throws leaves no half-made device in the list. The reference
// returned stays valid as more are added, since the list holds pointers.
LinkedDevice& LinkedDevices::add(std::string_view username, bool stored) {
  const auto name = Username::parse(username);
  if (!name) throw std::runtime_error("linked devices: not a username");
  auto made = SoftwareDeviceSigner::generate();
  if (!made) throw std::runtime_error("linked devices: no device key");
  auto signer = std::make_shared<SoftwareDeviceSigner>(std::move(*made));
  const auto dir = tmp_.path() / std::string(username);
  std::shared_ptr<SecretStore> secrets;
  if (stored) {
    // StoredDevice's constructor reads these files back, so names and formats must change in both
    // places together.
    std::filesystem::create_directories(dir);
    write_file(dir / "key", signer->pkcs8().span());
    write_file(dir / "ca", server.ca_der());
    write_file(dir / "relay.pem", relay.certificate_pem());
    // Two lines in a fixed order: the reader takes the server's URL first and the relay's second.
    write_file(dir / "servers", server.https_url() + "\n" + relay_url() + "\n");
    secrets = file_secrets(dir / "keys");
  } else {
    secrets = std::make_shared<MemorySecretStore>();
  }
  auto keys = KeyStore::open(std::move(secrets), signer);
  if (!keys) throw std::runtime_error("linked devices: " + keys.error().text());
  auto d = std::make_unique<LinkedDevice>(*name, dir, signer, std::move(*keys));

  // Registered as a registration leaves it, on both sides.
  const auto secrets_now = d->keys.current_secrets();
  if (!secrets_now) throw std::runtime_error("linked devices: " + secrets_now.error().text());
  // Certified over the secrets the key store already holds, so the certificate matches what the
  // device can use.
  auto id = LocalIdentity::certify(*signer, secrets_now->transport, secrets_now->hold, 1,
                                   system_wall_clock()->unix_seconds());
  if (!id) throw std::runtime_error("linked devices: " + id.error().text());
  d->cert = id->cert();
  if (auto r = d->keys.finish_registration(d->name, d->cert); !r) {
    throw std::runtime_error("linked devices: " + r.error().text());
  }
  accounts.add_account(d->name, d->cert);
  open_link(rt_, *d, LinkServers{server.https_url(), server.ca_der(), relay_url()});
  devices_.push_back(std::move(d));
  return *devices_.back();
}

// The LinkedDevice stays in devices_, so references to it remain valid, but it has no link or
// events from here on.
void LinkedDevices::release(LinkedDevice& d) {
  stop_engine(d);
  if (d.link) run(d.link->shutdown());
  d.link.reset();
  d.link_events.reset();
}

void LinkedDevices::befriend(LinkedDevice& a, LinkedDevice& b) {
  auto asked = run(a.link->add_contact(b.name.text()));
  if (!asked) throw std::runtime_error("linked devices: " + asked.error().text());
  auto back = run(b.link->add_contact(a.name.text()));
  // The first test catches a failed call, the second a call that succeeded but did not make the
  // two contacts.
  if (!back || !*back) throw std::runtime_error("linked devices: the add back did not connect");
  // The first side pins the other from the list (or from the stream when it runs).
  auto listed = run(a.link->refresh_contacts());
  if (!listed) throw std::runtime_error("linked devices: " + listed.error().text());
}

void LinkedDevices::start(LinkedDevice& d) { start_device(rt_, d, relay.certificate_pem(), tune); }

void LinkedDevices::stop_engine(LinkedDevice& d) { stop_device_engine(rt_, d); }

// Needs a started engine. The whole address is compared, so one published by an earlier engine of
// the same account does not count.
void LinkedDevices::wait_online(const LinkedDevice& d) {
  wait([&] {
    const auto p = accounts.published(d.name);
    return d.link->state() == link::LinkState::Online && p && *p == d.engine->addr() && p->relay_url == relay_url();
  });
}

// The sender needs a running engine; of the receiver only the device key is used. A refusal comes
// back in the result for the test to check.
engine::EngineResult<TransferId> LinkedDevices::send(LinkedDevice& from, const LinkedDevice& to,
                                                     std::vector<std::filesystem::path> paths) {
  return std::move(*run(sent(*from.engine, to.device_key(), std::move(paths))));
}

std::string LinkedDevices::relay_url() const {
  // The relay's wss address in the https form the link takes.
  return "https://" + relay.url().substr(std::string_view("wss://").size());
}

void LinkedDevices::wait(std::function<bool()> condition) { run(poll(std::move(condition))); }

// False as well for a device whose engine is not running.
bool LinkedDevices::in_session(const LinkedDevice& d, const DeviceKey& peer) const {
  auto inner = d.inner();
  return inner && engine::session::live(*inner, peer) != nullptr;
}

// The session is looked up once, here, so a later session with the same peer is not mistaken for
// it. The returned function also captures this and must not outlive the fixture.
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

namespace kivo::testing {

// Rebuilds the device from what add wrote for a stored one. The username and identity come from
// the key store, where the registration left them, so nothing is registered again. The link is
// opened here but started only by start().
StoredDevice::StoredDevice(async::Runtime& rt, const std::filesystem::path& dir) : rt_(rt) {
  auto signer = SoftwareDeviceSigner::from_pkcs8(read_file(dir / "key"));
  if (!signer) throw std::runtime_error("stored device: no device key");
  auto shared = std::make_shared<SoftwareDeviceSigner>(std::move(*signer));
  auto keys = KeyStore::open(file_secrets(dir / "keys"), shared);
  if (!keys) throw std::runtime_error("stored device: " + keys.error().text());
  auto identity = keys->identity();
  if (!identity) throw std::runtime_error("stored device: not registered");
  const auto name = keys->username();
  if (!name) throw std::runtime_error("stored device: no username");
  d_ = std::make_unique<LinkedDevice>(*name, dir, shared, std::move(*keys));
  d_->cert = identity->cert();
  std::istringstream servers(read_text_file(dir / "servers"));
  LinkServers s;
  std::getline(servers, s.server_url);
  std::getline(servers, s.relay_url);
  s.ca_der = read_file(dir / "ca");
  // Kept until start(), where the engine's configuration takes it.
  relay_pem_ = read_text_file(dir / "relay.pem");
  open_link(rt_, *d_, s);
}

// The engine stops before the link, as in LinkedDevices.
StoredDevice::~StoredDevice() {
  stop_device_engine(rt_, *d_);
  if (d_->link) {
    run_on(rt_, d_->link->shutdown());
    // The link's loops end after the shutdown on their own: waited for, as this process
    // may end next.
    (void)run_on(rt_, d_->link->loops_ended(std::chrono::seconds(10)));
  }
  d_->tap.reset();
  d_->link.reset();
}

// Reads tune at this moment, so it has to be set before the call.
void StoredDevice::start() { start_device(rt_, *d_, relay_pem_, tune); }

}  // namespace kivo::testing
