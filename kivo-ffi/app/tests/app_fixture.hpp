#pragma once
// An App made by init against the local account server: scripted key callbacks whose
// device key is a real P-256 key, a data and a save folder of the test's own, the test
// server's CA, a loopback engine with short stop waits and short retries. Every App the
// test started is shut down at the end, before the runtime goes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_internals.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/link/account_file.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-ffi/app/app.hpp"
#include "kivo-ffi/app/init.hpp"
#include "scripted_keys.hpp"
#include "testing/account_model.hpp"
#include "testing/account_server.hpp"
#include "testing/async_support.hpp"
#include "testing/link_probe.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"
#include "user_fixture.hpp"

namespace kivo::app::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::awaitable;
using kivo::testing::link_shared;
using scripted::ScriptedKeys;

// The UI's signing by a software key: one DER signature per payload, in order.
// The signer must outlive the callbacks.
inline std::function<SignAnswer(const SignRequest&)> signing_with(const SoftwareDeviceSigner& signer) {
  return [key = &signer](const SignRequest& r) {
    SignAnswer a{SignOutcome::Signed, {}, std::nullopt};
    for (const auto& p : r.payloads) {
      auto sig = key->sign_now(p.data);
      if (!sig) return SignAnswer{SignOutcome::Failed, {}, sig.error().text()};
      a.signatures.push_back(ByteBuf{std::vector<std::uint8_t>(sig->bytes().begin(), sig->bytes().end())});
    }
    return a;
  };
}

// The device key answer for a software key.
inline DeviceKeyAnswer ready_answer(const SoftwareDeviceSigner& key) {
  auto k = key.device_key();
  return DeviceKeyAnswer{DeviceKeyState::Ready, ByteBuf{std::vector<std::uint8_t>(k.bytes.begin(), k.bytes.end())},
                         std::nullopt};
}

// A stand-in for the event pump that takes the App's inputs and drops them until the
// shutdown, for tests that drive the model themselves and start the engine by hand.
inline awaitable<void> drop_inputs(std::shared_ptr<App> app, InputReceiver inputs) {
  auto down = AppInternals::watch_shutdown(*app);
  auto is_down = [](bool v) { return v; };
  for (;;) {
    auto next = inputs.recv();
    auto stop = down.wait_for(is_down);
    auto r = co_await async::first_of(std::move(next), std::move(stop));
    if (r.index() != 0 || !std::get<0>(r)) co_return;
  }
}

class AppTest : public kivo::testing::RuntimeFixture {
 protected:
  AppTest() {
    auto k = device.device_key();
    ready = DeviceKeyAnswer{DeviceKeyState::Ready, ByteBuf{std::vector<std::uint8_t>(k.bytes.begin(), k.bytes.end())},
                            std::nullopt};
  }
  // Apps of this test run without the event pump (see drop_inputs).
  bool pumpless = false;
  // The engine retry's wait in the Apps of this test (none: a timer).
  async::SleepFor retry_sleep;

  ~AppTest() override {
    for (auto& a : apps) {
      if (a) kivo::testing::run_on(rt, a->shutdown());
    }
    // The App's tasks end a few turns after shutdown returns (the pump and the outbox's on
    // the shutdown watch) or once the App is gone (the forwarders, when their channels
    // close); a runtime stopped before then drops them mid-wait, and the waits they own
    // keep their frames alive past the test.
    apps.clear();
    EXPECT_TRUE(kivo::testing::run_on(rt, tasks->wait_drained(10s))) << tasks->count() << " App tasks still running";
  }

  KivoConfig config() const {
    KivoConfig c;
    c.server_url = server.https_url();
    c.data_dir = (tmp / "data").string();
    c.save_dir = (tmp / "save").string();
    c.build_label = "test";
    return c;
  }

  AppOptions options() {
    AppOptions o;
    o.runtime = &rt;
    o.tasks = tasks;
    o.key_timing.device_key = 2s;
    o.key_timing.sign = 2s;
    o.key_timing.secret = 2s;
    o.key_timing.blocking_bound = 3s;
    engine::EngineTiming t;
    t.stop_answers = 300ms;
    t.drain = 3000ms;
    o.engine_timing = t;
    engine::EngineBinding b;
    b.addrs = {{boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
    o.engine_binding = b;
    o.server_ca = server.ca_der();
    link::ClientOptions c;
    c.initial_backoff = 100ms;
    c.max_backoff = 800ms;
    c.retry_after_cap = 2s;
    c.request_timeout = 2s;
    o.link_client = c;
    o.retry_first = 100ms;
    o.retry_max = 800ms;
    if (retry_sleep) o.retry_sleep = retry_sleep;
    if (pumpless) o.pump = drop_inputs;
    return o;
  }

  std::shared_ptr<ScriptedKeys> new_keys() {
    auto k = std::make_shared<ScriptedKeys>();
    k->unwrap_fn = ScriptedKeys::unwrap_of_default;
    return k;
  }

  AppResult<Attached> init_with(KivoConfig c, std::shared_ptr<ScriptedKeys> k, AppOptions o) {
    auto r = kivo::testing::run_on(rt, init(std::move(c), std::move(k), std::move(o)));
    if (r) apps.push_back(r->app);
    return r;
  }
  AppResult<Attached> init_with(std::shared_ptr<ScriptedKeys> k) { return init_with(config(), std::move(k), options()); }
  // A started App; fails the test otherwise.
  std::shared_ptr<App> start(std::shared_ptr<ScriptedKeys> k) {
    auto r = init_with(std::move(k));
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r ? r->app : nullptr;
  }
  void stop(std::shared_ptr<App>& a) {
    kivo::testing::run_on(rt, a->shutdown());
    a.reset();
  }

  template <class T>
  T run(awaitable<T> a) {
    return kivo::testing::run_on(rt, std::move(a));
  }
  void eventually(std::function<bool()> cond) { run(kivo::testing::eventually(std::move(cond))); }

  // Registers the App's identity as `name` on both sides, as a registration leaves it,
  // with an approved account read from the server.
  void enrol(App& a, const Username& name) {
    auto l = a.link();
    ASSERT_TRUE(l);
    auto& keys = link_shared(*l)->key_store();
    auto secrets = *keys.current_secrets();
    auto cert = LocalIdentity::certify(device, secrets.transport, secrets.hold, 1, system_wall_clock()->unix_seconds());
    ASSERT_TRUE(cert);
    auto finished = run(finish_registration(keys, name, cert->cert()));
    ASSERT_TRUE(finished) << finished.error().text();
    accounts.add_account(name, cert->cert());
    auto read = run(l->fetch_account());
    ASSERT_TRUE(read) << read.error().text();
  }
  // On a worker, as the key store's wrapped writes block their thread.
  static awaitable<KeyStoreResult> finish_registration(KeyStore& keys, Username name, DeviceCert cert) {
    co_return keys.finish_registration(name, cert);
  }

  fs::path data() const { return fs::canonical(tmp / "data"); }

  kivo::testing::TempDir tmp;
  kivo::testing::AccountServer server;
  kivo::testing::AccountModel accounts{server};
  SoftwareDeviceSigner device = *SoftwareDeviceSigner::generate();
  DeviceKeyAnswer ready;
  std::vector<std::shared_ptr<App>> apps;
  // Every task of the test's Apps, also of those whose start failed.
  std::shared_ptr<async::Active> tasks = async::Active::create();
};

}  // namespace kivo::app::test
