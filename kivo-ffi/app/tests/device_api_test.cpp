// The device calls of the App: the compression switch of a running engine, a network
// change with and without an engine, the metered flag, clearing the push token, and the
// shutdown: after a sign in progress, twice, with every later call refused and the
// history and outbox left on disk.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "app_net.hpp"
#include "kivo-ffi/app/queries.hpp"

namespace kivo::app::test {
namespace device_api_test {

using Code = KivoErrorCode;

class DeviceApiTest : public AppNetTest {
 protected:
  void SetUp() override { anna = &add_app("anna"); }

  void with_bruno() {
    bruno = &add_app("bruno");
    befriend(*anna, *bruno);
  }

  // The sender's figures once every byte went: (raw, wire).
  std::pair<std::int64_t, std::int64_t> traffic_of(const std::string& id, std::int64_t size) {
    std::pair<std::int64_t, std::int64_t> out;
    net.wait([&] {
      auto d = transfer_details(AppInternals::model(*anna->app), id);
      if (!d || !d->raw_bytes || !d->wire_bytes || *d->raw_bytes < size) return false;
      out = {*d->raw_bytes, *d->wire_bytes};
      return true;
    });
    return out;
  }

  NetApp* anna = nullptr;
  NetApp* bruno = nullptr;
};

// A text file crosses compressed; after set_compression(false) on the running engine the
// next one crosses as its raw bytes.
TEST_F(DeviceApiTest, CompressionOffSendsTheRawBytes) {
  with_bruno();
  EXPECT_TRUE(AppInternals::compression(*anna->app));
  std::string text;
  while (text.size() < (2u << 20)) text += "the quick brown fox jumps over the lazy dog, again and again. ";
  const auto size = static_cast<std::int64_t>(text.size());

  auto first = send(*anna, *bruno, {file("on.txt", text)});
  ASSERT_TRUE(first) << first.error().debug();
  wait_phase(*anna, *first, Phase::Delivered);
  const auto [raw_on, wire_on] = traffic_of(*first, size);
  EXPECT_EQ(raw_on, size);
  EXPECT_LT(wire_on * 2, raw_on) << "text compresses";

  ASSERT_TRUE(run((*anna)->set_compression(false)));
  EXPECT_FALSE(AppInternals::compression(*anna->app));
  auto second = send(*anna, *bruno, {file("off.txt", text)});
  ASSERT_TRUE(second) << second.error().debug();
  wait_phase(*anna, *second, Phase::Delivered);
  const auto [raw_off, wire_off] = traffic_of(*second, size);
  EXPECT_EQ(raw_off, size);
  EXPECT_EQ(wire_off, raw_off);
  EXPECT_EQ(read(bruno->save() / "off.txt"), text);
}

// A network change reconnects the link's event stream, also one that waits after being
// replaced, and also while no engine runs.
TEST_F(DeviceApiTest, ANetworkChangeReconnectsTheEventStream) {
  const auto first = net.server.event_sockets().size();
  ASSERT_TRUE(run((*anna)->network_changed())) << "with the engine";
  net.wait([&] {
    return net.server.event_sockets().size() == first + 1 && anna->app->link()->state() == link::LinkState::Online;
  });

  run(locked_stop(*anna->app));
  const auto before = net.server.event_sockets().size();
  net.server.event_sockets().back()->send(kivo::testing::WsFrame::close(4009, "another device"));
  net.wait([&] { return anna->app->link()->state() == link::LinkState::Replaced; });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(net.server.event_sockets().size(), before) << "a replaced stream waits";

  auto changed = run((*anna)->network_changed());
  ASSERT_TRUE(changed) << changed.error().debug();
  net.wait([&] {
    return net.server.event_sockets().size() == before + 1 && anna->app->link()->state() == link::LinkState::Online;
  });
}

// Metered without an engine changes the policy and the view only; clearing the push token
// forgets it and tells the server while registered.
TEST_F(DeviceApiTest, MeteredAndThePushToken) {
  run(locked_stop(*anna->app));
  for (const bool metered : {true, false, true}) {
    ASSERT_TRUE(run((*anna)->set_metered(metered)));
    EXPECT_EQ(AppInternals::policy(*anna->app)->metered(), metered);
    AppInternals::model(*anna->app).with([&](Model& m) { EXPECT_EQ(m.metered(), metered); });
  }

  net.server.route("PUT", "/v1/push-token",
                   [](kivo::testing::RecordedRequest&, const kivo::testing::Params&) {
                     return kivo::testing::Reply::empty(204);
                   },
                   kivo::testing::RouteAuth::Session);
  net.server.route("DELETE", "/v1/push-token",
                   [](kivo::testing::RecordedRequest&, const kivo::testing::Params&) {
                     return kivo::testing::Reply::empty(204);
                   },
                   kivo::testing::RouteAuth::Session);
  auto set = run((*anna)->set_push_token("android_fcm", "token-1"));
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_EQ(net.server.count("PUT", "/v1/push-token"), 1u);
  ASSERT_TRUE(AppInternals::push_token(*anna->app));
  auto cleared = run((*anna)->clear_push_token());
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_FALSE(AppInternals::push_token(*anna->app));
  EXPECT_EQ(net.server.count("DELETE", "/v1/push-token"), 1u);

  // A server that refuses: the link's error, the token gone all the same.
  net.server.route("DELETE", "/v1/push-token", [](kivo::testing::RecordedRequest&, const kivo::testing::Params&) {
    return kivo::testing::Reply::error(403, api::ApiErrorCode::Forbidden, "not yours");
  });
  ASSERT_TRUE(run((*anna)->set_push_token("android_fcm", "token-2")));
  auto refused = run((*anna)->clear_push_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("not yours") == std::string::npos, false) << refused.error().debug();
  EXPECT_FALSE(AppInternals::push_token(*anna->app));
}

// An unregistered device keeps the token to itself.
TEST_F(AppTest, AnUnregisteredDeviceClearsItsTokenLocally) {
  auto keys = new_keys();
  keys->device_answer = ready;
  auto app = start(keys);
  ASSERT_TRUE(app);
  ASSERT_TRUE(run(app->set_push_token("android_fcm", "token")));
  ASSERT_TRUE(AppInternals::push_token(*app));
  ASSERT_TRUE(run(app->clear_push_token()));
  EXPECT_FALSE(AppInternals::push_token(*app));
  EXPECT_EQ(server.count("PUT", "/v1/push-token") + server.count("DELETE", "/v1/push-token"), 0u);
  EXPECT_TRUE(run(app->network_changed())) << "without engine or registration";
}

// A sign in progress under the account lock ends before the shutdown goes on; a second
// shutdown returns at once; every later call is refused; the history and the outbox are
// on disk, and a start of the same directory is a new App that shows the history.
TEST_F(DeviceApiTest, TheShutdownWaitsForASignAndLeavesEverythingOnDisk) {
  with_bruno();
  auto id = send(*anna, *bruno, {file("kept.txt", "kept")});
  ASSERT_TRUE(id) << id.error().debug();
  wait_phase(*anna, *id, Phase::Delivered);

  anna->keys->sign_script.delay = 800ms;
  std::atomic<bool> signed_up{false};
  auto registration = [](App& a, std::atomic<bool>& done) -> awaitable<void> {
    auto guard = co_await AppInternals::control(a).lock();
    auto sign = [](KeyCallbacks& k) { return k.sign(SignRequest{}); };
    auto answer = co_await AppInternals::slot(a)->call(std::chrono::seconds(5), std::move(sign));
    done.store(answer.has_value());
  };
  auto pending = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                       registration(*anna->app, signed_up), boost::asio::use_future);
  net.wait([&] {
    const auto log = anna->keys->log();
    return std::find(log.begin(), log.end(), "sign") != log.end();
  });
  run(anna->app->shutdown());
  EXPECT_TRUE(signed_up.load()) << "the shutdown came after the sign";
  pending.get();
  run(anna->app->shutdown());

  App& a = *anna->app;
  const auto shut = KivoError::make(Code::ShutDown, "the engine has shut down");
  const std::vector<std::pair<std::string, std::function<AppResult<>()>>> calls = {
      {"set_push_token", [&] { return run(a.set_push_token("android_fcm", "t")); }},
      {"clear_push_token", [&] { return run(a.clear_push_token()); }},
      {"network_changed", [&] { return run(a.network_changed()); }},
      {"set_metered", [&] { return run(a.set_metered(false)); }},
      {"set_compression", [&] { return run(a.set_compression(true)); }},
      {"pause_all", [&] { return run(a.pause_all()); }},
      {"cancel", [&] { return run(a.cancel(*id)); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call().error(), shut) << name;
  EXPECT_EQ(run(a.send_again(*id)).error(), shut);
  EXPECT_EQ(run(a.guest_status()).error(), shut);
  EXPECT_EQ(run(a.create_album("x", {})).error(), shut);

  EXPECT_TRUE(fs::exists(anna->data() / "reports" / "outbox.cbor"));
  auto again = init_with(net_config(anna->dir), anna->keys, net_options());
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(again->reattached);
  EXPECT_NE(again->app, anna->app);
  const auto kept = TransferId::from_base64(*id);
  AppInternals::model(*again->app).with([&](Model& m) {
    const Entry* e = m.entry(*kept);
    ASSERT_TRUE(e) << "the history has the send";
    EXPECT_EQ(m.view_of(*e).status.phase, Phase::Delivered);
  });
}

}  // namespace device_api_test
}  // namespace kivo::app::test
