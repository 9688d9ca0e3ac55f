// The App's event pump at work: the link's, the engine's and the albums' events of a
// started App reach the model and the UI's sink; the engine decides offers through the
// App's metered accept policy and the albums know their peers from the link's contacts.

#include <gtest/gtest.h>

#include <mutex>

#include "app_fixture.hpp"
#include "testing/raw_peer.hpp"

namespace kivo::app::test {
namespace app_pump_test {

class RecordingSink final : public EventSink {
 public:
  bool post(const AppEvent& e) override {
    std::lock_guard lk(mutex);
    events.push_back(e);
    return true;
  }
  std::optional<AlbumView> last_album(const std::string& id) {
    std::lock_guard lk(mutex);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == AppEventKind::AlbumUpdated && it->album && it->album->id == id) return it->album;
    }
    return std::nullopt;
  }
  // The last transferUpdated of that transfer.
  std::optional<TransferView> last_update(const std::string& id) {
    std::lock_guard lk(mutex);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == AppEventKind::TransferUpdated && it->transfer && it->transfer->id == id) return it->transfer;
    }
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<AppEvent> events;
};

TransferId tid(std::uint8_t b) {
  TransferId id;
  id.bytes.fill(b);
  return id;
}

peer::Offer offer_of(const TransferId& id, std::uint64_t size) {
  peer::Offer o;
  o.transfer_id = id;
  o.files.push_back(peer::FileEntry{.name = "f.txt", .size = size, .root = {}, .leaf_log2 = 18, .modified_at = {}});
  return o;
}

class AppPumpTest : public AppTest {
 protected:
  // Alice's registered device; the approved account, once read, starts the engine
  // through the pump's account task. A sink records from then on.
  std::shared_ptr<App> running(KivoConfig c) {
    auto keys = new_keys();
    keys->device_answer = ready;
    auto r = init_with(std::move(c), keys, options());
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r) return nullptr;
    auto app = r->app;
    enrol(*app, user("alice"));
    eventually([&] { return run(AppInternals::engine_running(*app)); });
    // The link's state reaches the model only through the pump.
    eventually([&] {
      return AppInternals::model(*app).with([](Model& m) { return m.link().state == LinkStateKind::Online; });
    });
    EXPECT_TRUE(app->subscribe(sink));
    return app;
  }
  // Bob, a connected contact, with a session to the App's engine.
  kivo::testing::RawStream connect_bob(App& app) {
    api::Contact contact{user("bob"), bob.device_key(), bob.cert(), 1'700'000'000};
    auto pinned = run(link_shared(*app.link())->take_contact(contact));
    if (!pinned) throw std::runtime_error(pinned.error().text());
    auto addr = run([](App& a) -> awaitable<engine::PeerAddr> {
      auto slot = co_await AppInternals::engine(a).read();
      co_return (*slot)->addr();
    }(app));
    auto hello = raw.hello();
    hello.features = {std::string(peer::kFeatureAlbums)};
    auto shook = run(raw.handshake(addr, hello));
    if (!shook || !std::holds_alternative<peer::Hello>(shook->answer)) throw std::runtime_error("no session");
    return std::move(shook->stream);
  }
  void TearDown() override { run(raw.close()); }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  const kivo::testing::TestDevice bob = kivo::testing::TestDevice::make(7);
  kivo::testing::RawPeer raw{bob};
};

// Metered with a threshold of 5 bytes: an offer of 6 bytes from a contact waits for Wi-Fi,
// one of exactly 5 is accepted. Both transfers reach the model and the sink through the
// pump, as the link's state does.
TEST_F(AppPumpTest, OffersAreDecidedByTheMeteredPolicyAndReachTheSinkThroughThePump) {
  KivoConfig c = config();
  c.metered_prompt_bytes = 5;
  auto app = running(c);
  ASSERT_TRUE(app);
  ASSERT_TRUE(AppInternals::policy(*app));
  EXPECT_EQ(AppInternals::policy(*app)->debug(), "AppAcceptPolicy { metered: false, prompt_bytes: 5 }");
  AppInternals::policy(*app)->set_metered(true);
  auto control = connect_bob(*app);

  const TransferId big = tid(0x61);
  ASSERT_TRUE(run(control.send_message(offer_of(big, 6))));
  EXPECT_EQ(run(control.next_message()),
            peer::ControlMessage(peer::Defer{big, peer::DeferReason::WaitingForWifi}));
  const std::string big_id = id_text(big);
  eventually([&] {
    auto v = sink->last_update(big_id);
    return v && v->status.phase == Phase::Paused && v->status.pause == PauseKind::WaitingForWifi;
  });
  AppInternals::model(*app).with([&](Model& m) {
    ASSERT_TRUE(m.entry(big));
    EXPECT_TRUE(m.entry(big)->live);
  });

  const TransferId exact = tid(0x62);
  ASSERT_TRUE(run(control.send_message(offer_of(exact, 5))));
  EXPECT_EQ(run(control.next_message()), peer::ControlMessage(peer::Accept{exact}));
  const std::string exact_id = id_text(exact);
  eventually([&] { return sink->last_update(exact_id).has_value(); });
}

// An album that a contact's device shares reaches the UI: the album service knows the
// sender from the link's contacts, its change callback feeds the pump, the pump reloads
// the albums and flushes the new one.
TEST_F(AppPumpTest, AnAlbumFromAContactReachesTheSinkThroughThePump) {
  auto app = running(config());
  ASSERT_TRUE(app);
  auto control = connect_bob(*app);
  peer::AlbumSync sync;
  sync.album.bytes.fill(0x33);
  sync.version = 1;
  sync.name = "Trip";
  sync.owner = user("bob");
  sync.members = {user("bob"), user("alice")};
  sync.created_at = 1'700'000'000;
  ASSERT_TRUE(run(control.send_message(sync)));
  const std::string id = id_text(sync.album);
  eventually([&] { return sink->last_album(id).has_value(); });
  const auto view = sink->last_album(id);
  EXPECT_EQ(view->name, "Trip");
  EXPECT_EQ(view->owner, "bob");
  ASSERT_TRUE(AppInternals::albums(*app));
  EXPECT_TRUE(AppInternals::albums(*app)->get(sync.album));
}

}  // namespace app_pump_test
}  // namespace kivo::app::test
