// Devices that meet only through the account server: engines started from their links'
// engine configuration find each other's addresses through presence, send files, refuse
// a device that is no contact, and cut a contact off once the server shows it on another
// device. Their hold runtime works through the link's hold client, and the server's hold
// events reach the engine side.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/link/hold.hpp"
#include "testing/async_support.hpp"
#include "testing/linked_devices.hpp"
#include "testing/random_bytes.hpp"
#include "testing/raw_peer.hpp"
#include "testing/test_device.hpp"

namespace kivo::link::test {
namespace linked_devices_test {

using namespace std::chrono_literals;
using engine::PeerStatus;
using engine::TransferState;
using kivo::testing::EngineCall;
using kivo::testing::LinkedDevice;
using kivo::testing::LinkedDevices;
using E = api::ServerEvent;

// Another device for an account: a new device key and certificate over new secrets.
DeviceCert another_device() {
  auto signer = *SoftwareDeviceSigner::generate();
  auto secrets = *new_secrets();
  return LocalIdentity::certify(signer, secrets.transport, secrets.hold, 1, system_wall_clock()->unix_seconds())
      ->cert();
}

class LinkedDevicesTest : public kivo::testing::RuntimeFixture {
 protected:
  // Two contacts, both started and online with their addresses on the server.
  void meet() {
    net.befriend(a, b);
    net.start(a);
    net.start(b);
    net.wait_online(a);
    net.wait_online(b);
  }
  std::filesystem::path source(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto p = src.path() / name;
    kivo::testing::write_file(p, bytes);
    return p;
  }
  TransferId send(LinkedDevice& from, const LinkedDevice& to, std::vector<std::filesystem::path> paths) {
    auto id = net.send(from, to, std::move(paths));
    if (!id) throw std::runtime_error(id.error().text());
    return *id;
  }
  void wait_delivered(const LinkedDevice& from, const LinkedDevice& to, const TransferId& id) {
    net.wait([&] {
      return from.transfers->last(id) == TransferState::delivered() && to.transfers->last(id) == TransferState::saved();
    });
  }
  std::vector<EngineCall> hold_calls(const LinkedDevice& d) const {
    std::vector<EngineCall> out;
    for (const auto& c : d.calls()) {
      if (c.kind == EngineCall::Kind::HoldEvent) out.push_back(c);
    }
    return out;
  }

  LinkedDevices net{rt};
  LinkedDevice& a = net.add("anna");
  LinkedDevice& b = net.add("bruno");
  kivo::testing::TempDir src;
};

TEST_F(LinkedDevicesTest, ContactsPublishOnceTheRelayIsUpAndSendFilesWithoutAnAddressGiven) {
  meet();
  // What each published is its engine's own address, the relay in it, once the relay
  // was announced connected.
  for (LinkedDevice* d : {&a, &b}) {
    const auto published = net.accounts.published(d->name);
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, d->engine->addr());
    std::vector<LinkEvent> relay;
    for (auto& e : d->drain()) {
      if (e.get<LinkEvent::Relay>()) relay.push_back(std::move(e));
    }
    ASSERT_FALSE(relay.empty());
    EXPECT_EQ(relay.back(), LinkEvent(LinkEvent::Relay{net::RelayState::connected()}));
  }
  EXPECT_TRUE(net.relay.clients() >= 2u);

  const auto notes = kivo::testing::random_bytes(2500000, 1);  // several leaves
  const auto photo = kivo::testing::random_bytes(70000, 2);
  const auto id = send(a, b, {source("notes.bin", notes), source("photo.bin", photo)});
  wait_delivered(a, b, id);
  EXPECT_EQ(kivo::testing::read_file(b.save_dir() / "notes.bin"), notes);
  EXPECT_EQ(kivo::testing::read_file(b.save_dir() / "photo.bin"), photo);
  ASSERT_EQ(b.transfers->saved(id).size(), 2u);
}

TEST_F(LinkedDevicesTest, ARegisteredDeviceThatIsNoContactIsRefused) {
  meet();
  // Registered, and asking to be a contact, but not one.
  const auto carol = kivo::testing::TestDevice::make(9);
  net.accounts.add_account(*Username::parse("carol"), carol.cert());
  kivo::testing::RawPeer raw(carol);
  const auto where = net.accounts.published(b.name);
  ASSERT_TRUE(where);

  const auto lists = net.server.count("GET", "/v1/contacts");
  auto c = net.run(raw.connect(*where));
  EXPECT_EQ(c ? net.run(c->closed()) : c.error(), net::NetError::closed(1, "not a contact"));
  // The unknown key cost the receiver one look at its contacts.
  EXPECT_EQ(net.server.count("GET", "/v1/contacts"), lists + 1);
  EXPECT_EQ(engine::session::live(*b.inner(), carol.device_key()), nullptr);
  net.run(raw.close());
}

TEST_F(LinkedDevicesTest, AContactOnAnotherDeviceIsCutOffAndRefusedUntilItsPinnedKeyReturns) {
  meet();
  const auto id = send(a, b, {source("first.bin", kivo::testing::random_bytes(50000, 3))});
  wait_delivered(a, b, id);
  net.wait([&] { return engine::session::live(*b.inner(), a.device_key()) != nullptr; });
  const auto session = engine::session::live(*b.inner(), a.device_key());

  // Bruno moves to another device: anna's next look at her contacts ends the session.
  net.accounts.move_device(b.name, another_device());
  ASSERT_TRUE(net.run(a.link->refresh_contacts()));
  EXPECT_EQ(net.run(session->conn.closed()), net::NetError::closed(1, "not a contact"));
  const auto calls = a.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), EngineCall::disconnect(b.device_key())), calls.end());

  // Her dials of the pinned device are refused at once, without a connection.
  const auto& contacts = *a.inner()->config.seams.contacts;
  EXPECT_EQ(contacts.peer_status(b.device_key()), PeerStatus::KeyPending);
  const auto blocked = send(a, b, {source("second.bin", kivo::testing::random_bytes(1000, 4))});
  net.wait([&] { return a.transfers->last(blocked) == TransferState::failed(peer::ErrorCode::BadCertificate); });
  EXPECT_EQ(engine::session::live(*a.inner(), b.device_key()), nullptr);

  // Shown on the pinned device again: the next send goes through.
  net.accounts.move_device(b.name, b.cert);
  ASSERT_TRUE(net.run(a.link->refresh_contacts()));
  EXPECT_EQ(contacts.peer_status(b.device_key()), PeerStatus::Connected);
  const auto again = send(a, b, {source("third.bin", kivo::testing::random_bytes(1000, 5))});
  wait_delivered(a, b, again);
}

TEST_F(LinkedDevicesTest, ALinkedEngineRunsItsHoldRuntimeOverTheLinkAndHoldEventsReachIt) {
  meet();
  ASSERT_TRUE(a.inner()->hold);
  ASSERT_TRUE(b.inner()->hold);

  // A hold from anna to bruno, made through her link's hold client.
  auto hold = link_hold(*a.link);
  auto made = net.run(hold->create({b.device_key(), 1000, 18, 64}));
  ASSERT_TRUE(made) << made.error().text();
  const HoldId id = made->hold_id;
  const auto bytes = [](std::size_t n) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(n, 7));
  };
  ASSERT_TRUE(net.run(hold->put_header(id, bytes(64))));
  ASSERT_TRUE(net.run(hold->put_segment(id, 0, bytes(1000 + 16))));
  auto ready = net.run(hold->complete(id));
  ASSERT_TRUE(ready) << ready.error().text();

  // Ready: the receiver's engine hears of it, with the hold as the server has it.
  net.wait([&] { return !hold_calls(b).empty(); });
  EXPECT_EQ(hold_calls(b), std::vector<EngineCall>{EngineCall::hold(E{E::HoldReady{*ready}})});

  // Delivered with a receipt: the sender's engine hears of it, the receipt passed on.
  const std::vector<std::uint8_t> receipt(90, 0x42);
  ASSERT_TRUE(net.run(link_hold(*b.link)->delivered(id, std::make_shared<const std::vector<std::uint8_t>>(receipt))));
  net.wait([&] { return !hold_calls(a).empty(); });
  EXPECT_EQ(hold_calls(a), std::vector<EngineCall>{EngineCall::hold(E{E::HoldDelivered{id, ByteBuf{receipt}}})});

  // Expired: the sender hears of it.
  auto other = net.run(hold->create({b.device_key(), 1000, 18, 64}));
  ASSERT_TRUE(other);
  net.holds.expire(other->hold_id);
  net.wait([&] { return hold_calls(a).size() == 2; });
  EXPECT_EQ(hold_calls(a).back(), EngineCall::hold(E{E::HoldExpired{other->hold_id}}));
  EXPECT_EQ(hold_calls(b).size(), 1u);

  // The engine's janitor deletes through anna's link: her session, her holds.
  net.run(engine::queue_deletes(*a.inner(), {id, other->hold_id}));
  net.wait([&] { return net.holds.holds().empty(); });
}

}  // namespace linked_devices_test
}  // namespace kivo::link::test
