// The App's event pump at work: the link's and the engine's events of a started App reach
// the model and the UI's sink, and the engine decides offers through the App's metered
// accept policy.

#include <gtest/gtest.h>

#include <mutex>

#include "app_fixture.hpp"
#include "testing/raw_peer.hpp"

namespace kivo::app::test {
namespace {

class RecordingSink final : public EventSink {
 public:
  bool post(const AppEvent& e) override {
    std::lock_guard lk(mutex);
    events.push_back(e);
    return true;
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
  // A registered device whose approved account, once read, starts the engine.
  std::shared_ptr<App> registered(KivoConfig c) {
    auto keys = new_keys();
    keys->device_answer = ready;
    auto r = init_with(std::move(c), keys, options());
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r) return nullptr;
    enrol(*r->app, user("alice"));
    return r->app;
  }
};

// Metered with a threshold of 5 bytes: an offer of 6 bytes from a contact waits for Wi-Fi,
// one of exactly 5 is accepted. Both transfers reach the model and the sink through the
// pump, as the link's state does.
TEST_F(AppPumpTest, OffersAreDecidedByTheMeteredPolicyAndReachTheSinkThroughThePump) {
  KivoConfig c = config();
  c.metered_prompt_bytes = 5;
  auto app = registered(c);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->policy());
  EXPECT_EQ(app->policy()->debug(), "AppAcceptPolicy { metered: false, prompt_bytes: 5 }");

  // The account read from the server starts the engine through the pump's account task.
  eventually([&] { return run(app->engine_running()); });
  eventually([&] { return app->model().with([](Model& m) { return m.link().state == LinkStateKind::Online; }); });
  auto sink = std::make_shared<RecordingSink>();
  subscribe(app->sink(), app->model(), sink);
  app->policy()->set_metered(true);

  const auto bob = kivo::testing::TestDevice::make(7);
  api::Contact contact{user("bob"), bob.device_key(), bob.cert(), 1'700'000'000};
  auto pinned = run(app->link()->shared()->take_contact(contact));
  ASSERT_TRUE(pinned) << pinned.error().text();
  auto addr = run([](App& a) -> awaitable<engine::PeerAddr> {
    auto slot = co_await a.engine().read();
    co_return (*slot)->addr();
  }(*app));
  kivo::testing::RawPeer raw(rt, bob);
  auto shook = run(raw.handshake(addr, raw.hello()));
  ASSERT_TRUE(shook);
  ASSERT_TRUE(std::holds_alternative<peer::Hello>(shook->answer));

  const TransferId big = tid(0x61);
  ASSERT_TRUE(run(shook->stream.send_message(offer_of(big, 6))));
  EXPECT_EQ(run(shook->stream.next_message()),
            peer::ControlMessage(peer::Defer{big, peer::DeferReason::WaitingForWifi}));
  const std::string big_id = id_text(big);
  eventually([&] {
    auto v = sink->last_update(big_id);
    return v && v->status.phase == Phase::Paused && v->status.pause == PauseKind::WaitingForWifi;
  });
  app->model().with([&](Model& m) {
    ASSERT_TRUE(m.entry(big));
    EXPECT_TRUE(m.entry(big)->live);
  });

  const TransferId exact = tid(0x62);
  ASSERT_TRUE(run(shook->stream.send_message(offer_of(exact, 5))));
  EXPECT_EQ(run(shook->stream.next_message()), peer::ControlMessage(peer::Accept{exact}));
  const std::string exact_id = id_text(exact);
  eventually([&] { return sink->last_update(exact_id).has_value(); });
  run(raw.close());
}

}  // namespace
}  // namespace kivo::app::test
