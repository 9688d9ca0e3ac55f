#pragma once
// Apps that meet on one local account server with a relay: each App has its own data and
// save folders, key callbacks over a device key of its own, a registered account with an
// approved status, its event pump and a running loopback engine. Devices without an App
// (testing::LinkedDevices) share the server. The Apps are shut down before the server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "testing/linked_devices.hpp"

namespace kivo::app::test {

struct NetApp {
  Username name;
  std::shared_ptr<SoftwareDeviceSigner> device;
  std::shared_ptr<ScriptedKeys> keys;
  std::shared_ptr<App> app;
  fs::path dir;  // "data" and "save" below it

  App* operator->() const { return app.get(); }
  fs::path save() const { return dir / "save"; }
  fs::path data() const { return dir / "data"; }
  DeviceKey device_key() const { return device->device_key(); }
};

class AppNetTest : public AppTest {
 protected:
  ~AppNetTest() override {
    for (auto& a : apps) {
      if (a) kivo::testing::run_on(rt, a->shutdown());
    }
  }

  KivoConfig net_config(const fs::path& dir) const {
    KivoConfig c;
    c.server_url = net.server.https_url();
    c.relay_url = net.relay_url();
    c.data_dir = (dir / "data").string();
    c.save_dir = (dir / "save").string();
    c.build_label = "test";
    return c;
  }
  AppOptions net_options() {
    auto o = options();
    o.server_ca = net.server.ca_der();
    o.engine_binding->relay_roots_pem = net.relay.certificate_pem();
    return o;
  }

  // A registered App with its engine, online; `tweak` changes its configuration first.
  NetApp& add_app(std::string_view username, const std::function<void(KivoConfig&)>& tweak = {}) {
    auto m = std::make_unique<NetApp>();
    m->name = user(username);
    m->device = std::make_shared<SoftwareDeviceSigner>(*SoftwareDeviceSigner::generate());
    m->dir = tmp / std::string(username);
    m->keys = new_keys();
    const auto k = m->device->device_key();
    m->keys->device_answer =
        DeviceKeyAnswer{DeviceKeyState::Ready, ByteBuf{std::vector<std::uint8_t>(k.bytes.begin(), k.bytes.end())},
                        std::nullopt};
    auto c = net_config(m->dir);
    if (tweak) tweak(c);
    auto r = init_with(std::move(c), m->keys, net_options());
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (r) {
      m->app = r->app;
      enrol_net(*m);
      auto started = run(locked_start(*m->app));
      EXPECT_TRUE(started) << (started ? "" : started.error().debug());
      wait_online(*m);
    }
    members.push_back(std::move(m));
    return *members.back();
  }

  void enrol_net(NetApp& m) {
    auto l = m->link();
    ASSERT_TRUE(l);
    auto& keys = link_shared(*l)->key_store();
    auto secrets = *keys.current_secrets();
    auto cert =
        LocalIdentity::certify(*m.device, secrets.transport, secrets.hold, 1, system_wall_clock()->unix_seconds());
    ASSERT_TRUE(cert);
    auto finished = run(finish_registration(keys, m.name, cert->cert()));
    ASSERT_TRUE(finished) << finished.error().text();
    net.accounts.add_account(m.name, cert->cert());
    auto read = run(l->fetch_account());
    ASSERT_TRUE(read) << read.error().text();
    AppInternals::refresh_identity(*m.app);
  }

  // The link online and the engine's address with the relay on the server.
  void wait_online(NetApp& m) {
    net.wait([&] {
      auto l = m->link();
      const auto p = net.accounts.published(m.name);
      return l && l->state() == link::LinkState::Online && p && p->relay_url == net.relay_url();
    });
  }

  // Contacts on the server, pinned on both sides, in both models.
  void befriend(NetApp& a, NetApp& b) {
    auto asked = run(a->link()->add_contact(b.name.text()));
    ASSERT_TRUE(asked) << asked.error().text();
    auto back = run(b->link()->add_contact(a.name.text()));
    ASSERT_TRUE(back && *back);
    for (NetApp* m : {&a, &b}) {
      auto listed = run((*m)->link()->refresh_contacts());
      ASSERT_TRUE(listed) << listed.error().text();
      AppInternals::refresh_contacts_model(*m->app);
    }
    // The new contact's address comes with the presence a new event stream starts with.
    reconnect(a);
    reconnect(b);
  }
  void reconnect(NetApp& m) {
    const auto before = net.server.event_sockets().size();
    m->link()->reconnect_events();
    net.wait([&] {
      return net.server.event_sockets().size() > before && m->link()->state() == link::LinkState::Online;
    });
  }
  void befriend(NetApp& a, kivo::testing::LinkedDevice& d) {
    auto asked = run(a->link()->add_contact(d.name.text()));
    ASSERT_TRUE(asked) << asked.error().text();
    auto back = run(d.link->add_contact(a.name.text()));
    ASSERT_TRUE(back && *back);
    auto listed = run(a->link()->refresh_contacts());
    ASSERT_TRUE(listed) << listed.error().text();
    AppInternals::refresh_contacts_model(*a.app);
    reconnect(a);
  }
  // A device without an App, a contact of `a`, started and online.
  kivo::testing::LinkedDevice& device_of(NetApp& a, std::string_view name) {
    auto& d = net.add(name);
    befriend(a, d);
    net.start(d);
    net.wait_online(d);
    return d;
  }

  static awaitable<AppResult<>> locked_start(App& a) {
    auto guard = co_await AppInternals::control(a).lock();
    co_return co_await AppInternals::try_start_engine(a);
  }
  static awaitable<void> locked_stop(App& a) {
    auto guard = co_await AppInternals::control(a).lock();
    co_await AppInternals::stop_engine(a);
  }
  static awaitable<std::shared_ptr<engine::EventSubscriber>> subscribe(App& a) {
    auto slot = co_await AppInternals::engine(a).read();
    co_return std::make_shared<engine::EventSubscriber>((**slot).subscribe());
  }
  // The transfers the engine added since the subscription.
  static std::vector<engine::TransferEvent::Added> added(const std::shared_ptr<engine::EventSubscriber>& events) {
    std::vector<engine::TransferEvent::Added> out;
    while (auto d = events->try_recv()) {
      if (d->index() != 0) continue;
      if (auto* a = std::get_if<engine::TransferEvent::Added>(&std::get<0>(*d).value)) out.push_back(*a);
    }
    return out;
  }

  AppResult<std::string> send(NetApp& from, const NetApp& to, std::vector<std::string> paths,
                              std::optional<std::string> album = std::nullopt) {
    return run(from->send(to.name.text(), std::move(paths), {}, std::nullopt, std::move(album)));
  }

  // The transfer as the App's model shows it.
  static std::optional<TransferView> view(const NetApp& m, const std::string& id) {
    const auto tid = TransferId::from_base64(id);
    if (!tid) return std::nullopt;
    return AppInternals::model(*m.app).with([&](Model& model) -> std::optional<TransferView> {
      const Entry* e = model.entry(*tid);
      if (e == nullptr) return std::nullopt;
      return model.view_of(*e);
    });
  }
  // Until the model shows the transfer in the state the test looks for.
  void wait_view(const NetApp& m, const std::string& id, const std::function<bool(const TransferView&)>& ok) {
    net.wait([&] {
      const auto v = view(m, id);
      return v && ok(*v);
    });
  }
  void wait_phase(const NetApp& m, const std::string& id, Phase phase) {
    wait_view(m, id, [phase](const TransferView& v) { return v.status.phase == phase; });
  }

  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = tmp / "files" / name;
    fs::create_directories(p.parent_path());
    kivo::testing::write_file(p, text);
    return p.string();
  }
  static std::string read(const fs::path& p) {
    const auto bytes = kivo::testing::read_file(p);
    return std::string(bytes.begin(), bytes.end());
  }

  kivo::testing::LinkedDevices net{rt};
  std::vector<std::unique_ptr<NetApp>> members;
};

}  // namespace kivo::app::test
