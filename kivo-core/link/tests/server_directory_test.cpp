// The engine's contact policy and address book over the link: which device a transport
// key is, the refresh on a miss, presence looked up before the event stream pushes it,
// and re-pinning a newer certificate a peer showed.

#include <gtest/gtest.h>

#include <vector>

#include "kivo-core/link/contacts.hpp"
#include "kivo-core/link/internal/events.hpp"
#include "people_support.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"

namespace kivo::link::test {
namespace server_directory_test {

using engine::PeerStatus;
using kivo::testing::FakeClock;
using kivo::testing::LogCapture;
using E = api::ServerEvent;

class ServerDirectoryTest : public PeopleTest {
 protected:
  void SetUp() override { befriend(a, b); }
  void set_presence(const DeviceKey& k, bool online, std::optional<api::PeerAddr> addr) {
    a.shared().with_directory([&](DirState& d) { d.set_presence(k, Presence{online, std::move(addr)}); });
  }
  api::PeerAddr addr_with(const TransportKey& k) { return {k, std::nullopt, {"192.0.2.9:4433"}}; }
  std::size_t lists() const { return server.count("GET", "/v1/contacts"); }
  std::size_t look_ups(const Person& p) const {
    return server.count("GET", "/v1/presence/" + p.device_key().to_base64());
  }

  FakeClock steady;  // the miss refresh's spacing
  // Set before the people below open their links.
  bool configured_ = [this] {
    configure = [this](LinkConfig& c) {
      c.miss_refresh_interval = 1s;
      c.mono_clock = steady.mono();
      c.miss_refresh_timeout = 300ms;
      c.presence_timeout = 300ms;
    };
    return true;
  }();
  Person& a = person("anna");
  Person& b = person("bruno");
  std::shared_ptr<ServerDirectory> dir = std::make_shared<ServerDirectory>(link_shared(*a.link));
};

TEST_F(ServerDirectoryTest, OnlyATrustedContactsCurrentKeyMapsToItsDevice) {
  EXPECT_EQ(dir->debug(), "ServerDirectory(1 pinned contacts)");
  const TransportKey first = b.cert.transport_key;
  EXPECT_EQ(dir->pinned_device(first), b.device_key());
  EXPECT_EQ(dir->peer_status(b.device_key()), PeerStatus::Connected);

  // A newer certificate: its key maps, the retired one does not, even named by presence.
  const DeviceCert newer = rotated_cert(b, 2);
  accounts.show_cert(b.name, newer);
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  EXPECT_EQ(dir->pinned_device(newer.transport_key), b.device_key());
  set_presence(b.device_key(), true, addr_with(first));
  EXPECT_EQ(dir->pinned_device(first), std::nullopt);
  // A presence address with another key does map.
  const TransportKey roaming = other_device_cert().transport_key;
  set_presence(b.device_key(), true, addr_with(roaming));
  EXPECT_EQ(dir->pinned_device(roaming), b.device_key());

  // Questioned: never matched, yet its pin still answers.
  accounts.move_device(b.name, other_device_cert());
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  EXPECT_EQ(dir->pinned_device(newer.transport_key), std::nullopt);
  EXPECT_EQ(dir->peer_status(b.device_key()), PeerStatus::KeyPending);
  EXPECT_EQ(dir->highest_generation(b.device_key()), 2u);
  EXPECT_TRUE(dir->certifies(b.device_key(), newer.transport_key));
  EXPECT_FALSE(dir->certifies(b.device_key(), first));

  // Removed: not matched, not connected, still answered from its pin.
  run(on_event(a.shared(), E{E::ContactRemoved{b.device_key()}}));
  EXPECT_EQ(dir->pinned_device(newer.transport_key), std::nullopt);
  EXPECT_EQ(dir->peer_status(b.device_key()), PeerStatus::NotConnected);
  EXPECT_EQ(dir->highest_generation(b.device_key()), 2u);

  const DeviceCert stranger = other_device_cert();
  EXPECT_EQ(dir->peer_status(stranger.device_key), PeerStatus::NotConnected);
  EXPECT_EQ(dir->highest_generation(stranger.device_key), std::nullopt);
  EXPECT_FALSE(dir->certifies(stranger.device_key, stranger.transport_key));
}

TEST_F(ServerDirectoryTest, MissesRefreshAtMostOncePerInterval) {
  const TransportKey unknown = other_device_cert().transport_key;
  const auto before = lists();
  EXPECT_FALSE(run(dir->check_transport(unknown)));
  EXPECT_FALSE(run(dir->check_transport(unknown)));
  steady.advance(999ms);
  EXPECT_FALSE(run(dir->check_transport(unknown)));
  EXPECT_EQ(lists(), before + 1) << "still within the interval";
  steady.advance(1ms);
  EXPECT_FALSE(run(dir->check_transport(unknown)));
  EXPECT_EQ(lists(), before + 2);

  // A miss the refresh resolves: Carla connected on the server meanwhile.
  Person& c = person("carla");
  ASSERT_TRUE(run(c.link->add_contact("anna")));
  ASSERT_TRUE(run(a.link->add_contact("carla")));
  steady.advance(1s);
  link_shared(*a.link)->with_directory([&](DirState& d) { (void)d.forget(c.name); });
  EXPECT_TRUE(run(dir->check_transport(c.cert.transport_key)));

  // A refresh slower than its time-out is abandoned: the answer comes from the directory.
  steady.advance(1s);
  server.script("GET", "/v1/contacts", {Step::silence()});
  EXPECT_FALSE(run(dir->check_transport(unknown)));
  EXPECT_TRUE(run(dir->check_transport(b.cert.transport_key)));
}

TEST_F(ServerDirectoryTest, ResolveAsksTheServerOnlyBeforeTheStreamPushesPresence) {
  // Bruno published an address; nothing is known here yet.
  ASSERT_TRUE(run(b.shared().publish(addr_with(b.cert.transport_key))));
  a.drain();
  auto r = run(dir->resolve(b.device_key()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, addr_with(b.cert.transport_key));
  EXPECT_EQ(look_ups(b), 1u);
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{(LinkEvent::ContactOnline{"bruno", b.device_key()})});
  // Known now: no call.
  EXPECT_EQ(run(dir->resolve(b.device_key())), addr_with(b.cert.transport_key));
  EXPECT_EQ(look_ups(b), 1u);

  // With presence pushed, a device without a record is offline, not asked about.
  run(on_event(a.shared(), E{E::PresenceSnapshot{{}}}));
  EXPECT_EQ(run(dir->resolve(b.device_key())), std::nullopt);
  EXPECT_EQ(look_ups(b), 1u);
  // The stream ended: asked again.
  a.shared().with_directory([](DirState& d) { d.end_presence_live(); });
  EXPECT_EQ(run(dir->resolve(b.device_key())), addr_with(b.cert.transport_key));
  EXPECT_EQ(look_ups(b), 2u);

  // Someone not trusted is never asked about.
  const DeviceCert stranger = other_device_cert();
  EXPECT_EQ(run(dir->resolve(stranger.device_key)), std::nullopt);
}

TEST_F(ServerDirectoryTest, APresenceLookUpThatGetsNoAnswerGivesNone) {
  LogCapture log;
  server.script("GET", "/v1/presence/" + b.device_key().to_base64(), {Step::silence()});
  EXPECT_EQ(run(a.shared().fetch_presence(b.device_key())), std::nullopt);
  EXPECT_NE(log.text().find("presence look-up timed out"), std::string::npos);

  auto offline = run(a.shared().fetch_presence(b.device_key()));
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->online);
  EXPECT_EQ(offline->addr, std::nullopt);
}

TEST_F(ServerDirectoryTest, AVerifiedNewerCertificateIsPinnedInTheBackground) {
  dir->cert_verified(b.cert);  // the same generation
  const DeviceCert newer = rotated_cert(b, 4);
  dir->cert_verified(newer);
  auto changed = run(a.events->recv());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, LinkEvent(LinkEvent::ContactsChanged{}));
  EXPECT_EQ(a.link->contact("bruno")->cert, newer);
  EXPECT_EQ(a.pins_on_disk().at(b.name).cert, newer);
  run(a.shared().pins_settled());
  EXPECT_TRUE(a.drain().empty());
}

}  // namespace server_directory_test
}  // namespace kivo::link::test
