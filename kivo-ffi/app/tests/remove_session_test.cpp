// Removing a contact through the App ends the live session with that person's device:
// the App's engine and another device's engine on loopback, both through one local
// server.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "testing/linked_devices.hpp"

namespace kivo::app::test {
namespace remove_session_test {

using kivo::testing::LinkedDevice;

class RemoveSessionTest : public AppTest {
 protected:
  RemoveSessionTest() { pumpless = true; }

  // The App's account "anna" on the devices' server, registered through the App, whose
  // approved account starts its engine.
  void SetUp() override {
    auto c = config();
    c.server_url = net.server.https_url();
    c.relay_url = net.relay_url();
    auto o = options();
    o.server_ca = net.server.ca_der();
    o.engine_binding->relay_roots_pem = net.relay.certificate_pem();
    auto keys = new_keys();
    keys->device_answer = ready;
    keys->sign_fn = signing_with(device);
    auto r = init_with(std::move(c), keys, std::move(o));
    ASSERT_TRUE(r) << r.error().debug();
    app = r->app;
    auto reg = run(app->register_device("anna", DeviceDescriptor{"linux", "box", "pc", "12", "anna"}));
    ASSERT_TRUE(reg) << reg.error().debug();
    ASSERT_TRUE(run(AppInternals::engine_running(*app)));
  }

  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = tmp / "files" / name;
    fs::create_directories(p.parent_path());
    kivo::testing::write_file(p, text);
    return p.string();
  }

  kivo::testing::LinkedDevices net{rt};
  std::shared_ptr<App> app;
};

TEST_F(RemoveSessionTest, RemovingAContactClosesItsSessionAsNoContact) {
  auto& bruno = net.add("bruno");
  auto asked = run(app->add_contact("bruno"));
  ASSERT_TRUE(asked) << asked.error().debug();
  auto back = run(bruno.link->add_contact("anna"));
  ASSERT_TRUE(back && *back);
  auto listed = run(app->refresh_contacts());
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->contacts.size(), 1u);
  net.start(bruno);
  net.wait_online(bruno);

  // A send opens the session.
  auto sent = run(app->send("bruno", {file("hello.txt", "hello")}, {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(sent) << sent.error().debug();
  const DeviceKey anna_key = device.device_key();
  net.wait([&] { return net.in_session(bruno, anna_key); });
  auto end = net.watch_session(bruno, anna_key);
  // Bruno's link would hear of the removal from the server and cut anna off itself; with
  // its event stream gone only anna's engine ends the session.
  net.server.script_events(std::vector<kivo::testing::EventsStep>(8, kivo::testing::EventsStep::unanswered()));
  for (const auto& socket : net.server.event_sockets()) {
    if (!socket->ended()) socket->send(kivo::testing::WsFrame::close(1001, "going away"));
  }
  for (const auto& socket : net.server.event_sockets()) ASSERT_TRUE(socket->wait_ended());

  ASSERT_TRUE(run(app->remove_contact("@Bruno")));
  EXPECT_EQ(end(std::chrono::seconds(10)), "connection closed with code 1: not a contact");
  EXPECT_TRUE(run(app->contacts())->contacts.empty());
  EXPECT_FALSE(app->link()->contact("bruno"));
}

}  // namespace remove_session_test
}  // namespace kivo::app::test
