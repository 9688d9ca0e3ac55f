// Each kind of server event applied to the directory, the link's events and the engine,
// with Anna and Bruno connected contacts and Carla a device nobody pinned.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo-core/link/internal/events.hpp"
#include "kivo-core/util/select.hpp"
#include "people_support.hpp"

namespace kivo::link::test {
namespace server_events_test {

using E = api::ServerEvent;
const LinkEvent kChanged = LinkEvent::ContactsChanged{};

// Keeps the hold events the link passes to its hooks, in order of arrival, so that a test can
// compare them with what the engine got.
class HoldHooks final : public LinkHooks {
 public:
  void hold_event(const api::ServerEvent& e) override { seen.push_back(e); }
  std::vector<api::ServerEvent> seen;
};

// Anna's link is the one under test. Events are handed straight to `on_event`, without a stream,
// and the tests then read what reached the application (`drain`), the engine (`take`) and the
// disk.
class ServerEventsTest : public PeopleTest {
 protected:
  void SetUp() override {
    befriend(a, b);
    // Counting starts after the two are befriended, so the pins saved by that set-up are not
    // included and each test begins at 0.
    writes.emplace();
  }
  // Returns when the event has been handled in full, so its effects can be checked on the next
  // line.
  void apply(api::ServerEvent e) { run(on_event(a.shared(), std::move(e))); }
  // `direct` sets how many addresses the event carries, with ports from 5000 up: 3 gives 5000,
  // 5001 and 5002. The number lets a test tell one address record from another.
  E online_event(const DeviceCert& c, std::size_t direct = 1) {
    api::PeerAddr addr{c.transport_key, std::nullopt, {}};
    for (std::size_t i = 0; i < direct; ++i) addr.direct_addrs.push_back("192.0.2.7:" + std::to_string(5000 + i));
    return E{E::ContactOnline{c.device_key, addr}};
  }
  bool online(const DeviceKey& k) {
    return a.shared().with_directory([&](const DirState& d) { return d.is_online(k); });
  }
  // Waits up to 20 ms for the reconnect signal. A wait that succeeds uses the signal up, so a
  // second call returns false unless it was raised again.
  bool kicked() { return run(async::with_timeout(20ms, a.shared().reconnect_signal().wait())); }

  Person& a = person("anna");
  Person& b = person("bruno");
  // A certificate without a contact behind it. It is not the device of the person "carla" whom one
  // test below creates.
  const DeviceCert carla = other_device_cert();
  std::optional<PinWrites> writes;
};

TEST_F(ServerEventsTest, PresenceEvents) {
  const DeviceKey bk = b.device_key();
  apply(online_event(b.cert));
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{(LinkEvent::ContactOnline{"bruno", bk})});
  // Going from offline to online gives the engine two calls, the retry before the presence change.
  EXPECT_EQ(a.engine->take(), (std::vector<EngineCall>{EngineCall::retry(bk), EngineCall::presence(bk, true)}));

  // Already online: the new address is kept, the engine retries.
  apply(online_event(b.cert, 3));
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(a.engine->take(), std::vector<EngineCall>{EngineCall::retry(bk)});
  // Three addresses where the first event had one: the later record replaced the earlier, although
  // no presence change was announced.
  EXPECT_EQ(a.shared().with_directory([&](const DirState& d) { return d.presence().at(bk).addr->direct_addrs.size(); }),
            3u);

  // A device nobody pinned: the engine hears of it, the application does not.
  apply(online_event(carla));
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(a.engine->take(), (std::vector<EngineCall>{EngineCall::retry(carla.device_key),
                                                       EngineCall::presence(carla.device_key, true)}));

  apply(E{E::ContactOffline{bk}});
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{(LinkEvent::ContactOffline{"bruno", bk})});
  // Going offline has no retry, as there is nobody to reach.
  EXPECT_EQ(a.engine->take(), std::vector<EngineCall>{EngineCall::presence(bk, false)});
  EXPECT_FALSE(online(bk));
  apply(E{E::ContactOffline{bk}});  // not online: only the engine hears
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(a.engine->take(), std::vector<EngineCall>{EngineCall::presence(bk, false)});

  // A snapshot announces only the devices that came online.
  apply(online_event(b.cert));
  // Puts the directory in a known state, Bruno online and Carla offline, before the snapshot; the
  // drain and take below discard the events this causes.
  apply(E{E::ContactOffline{carla.device_key}});
  a.drain();
  a.engine->take();
  api::PresenceResponse bruno{bk, true, std::nullopt};
  api::PresenceResponse carla_on{carla.device_key, true, std::nullopt};
  // Bruno was online already, so he gives no call at all, not even the retry that a repeated
  // ContactOnline brings. Carla is new and gives both calls.
  apply(E{E::PresenceSnapshot{{bruno, carla_on}}});
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(a.engine->take(), (std::vector<EngineCall>{EngineCall::retry(carla.device_key),
                                                       EngineCall::presence(carla.device_key, true)}));
  // A snapshot replaces all that was known, so a device it leaves out is offline; the application
  // gets no ContactOffline for it.
  apply(E{E::PresenceSnapshot{{}}});
  EXPECT_FALSE(online(bk));
  EXPECT_TRUE(a.drain().empty());
  // Presence is held in memory and none of the events above wrote the pin file.
  EXPECT_EQ(writes->of(a), 0u);
}

TEST_F(ServerEventsTest, ConnectedAndRemovedContacts) {
  // This person has keys of her own, so `c.device_key()` and the fixture's `carla.device_key` are
  // different devices.
  Person& c = person("carla");
  apply(E{E::ContactConnected{{c.name, c.device_key(), c.cert, 7}}});
  EXPECT_EQ(a.link->device_of("carla"), c.device_key());
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  EXPECT_EQ(writes->of(a), 1u);

  apply(E{E::ContactRemoved{carla.device_key}});  // matches nobody
  EXPECT_TRUE(a.drain().empty());
  // Nothing has been taken from the engine since the connection above, so this also shows that a
  // new contact alone causes no engine call.
  EXPECT_TRUE(a.engine->take().empty());
  EXPECT_EQ(writes->of(a), 1u);

  apply(E{E::ContactRemoved{c.device_key()}});
  EXPECT_EQ(a.link->contact("carla")->status, ContactStatus::removed());
  // The running connection is cut before the retry is asked for.
  EXPECT_EQ(a.engine->take(),
            (std::vector<EngineCall>{EngineCall::disconnect(c.device_key()), EngineCall::retry(c.device_key())}));
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  // The pin is kept on disk and marked as not connected, not erased.
  EXPECT_FALSE(a.pins_on_disk().at(c.name).connected);

  // Not saved: still removed in memory and cut off.
  {
    // The fault lasts for this block, so it hits the save and not the checks after it.
    kivo::ScopedFileFault fault(kivo::FileStage::Write, std::errc::io_error);
    apply(E{E::ContactRemoved{b.device_key()}});
  }
  EXPECT_EQ(a.link->contact("bruno")->status, ContactStatus::removed());
  EXPECT_EQ(a.engine->take(),
            (std::vector<EngineCall>{EngineCall::disconnect(b.device_key()), EngineCall::retry(b.device_key())}));
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  // The file still has the old state while memory has the new one. A removal takes effect even if
  // it cannot be saved; a rotated certificate, in the next test, does not.
  EXPECT_TRUE(a.pins_on_disk().at(b.name).connected);
}

TEST_F(ServerEventsTest, ARotatedCertificateIsPinnedOnlyWhenValidNewerAndSaved) {
  const DeviceCert newer = rotated_cert(b, 2);
  DeviceCert broken = rotated_cert(b, 5);
  // The field changes after the certificate was made, so its signature no longer fits. Generation
  // 5 is newer than the pin, which leaves validity as the reason for the refusal.
  broken.issued_at += 1;
  struct Case {
    const char* what;
    DeviceCert cert;
  };
  for (const auto& c : std::vector<Case>{{"broken", broken}, {"not newer", b.cert}, {"another device", carla}}) {
    SCOPED_TRACE(c.what);
    apply(E{E::ContactCertRotated{c.cert}});
    EXPECT_EQ(a.link->contact("bruno")->cert, b.cert);
    EXPECT_TRUE(a.drain().empty());
    EXPECT_TRUE(a.engine->take().empty());
  }
  {
    // The pin must reach the disk before it counts: when the save fails, memory keeps the old
    // certificate and neither the application nor the engine hears of the new one.
    kivo::ScopedFileFault fault(kivo::FileStage::Write, std::errc::io_error);
    apply(E{E::ContactCertRotated{newer}});
  }
  EXPECT_EQ(a.link->contact("bruno")->cert, b.cert);
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(a.engine->take().empty());

  // The same certificate again, now with a working disk: the failed save left nothing behind that
  // would make it count as already known.
  apply(E{E::ContactCertRotated{newer}});
  EXPECT_EQ(a.link->contact("bruno")->cert, newer);
  EXPECT_EQ(a.pins_on_disk().at(b.name).cert, newer);
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  // The engine learns the new certificate before it is told to retry.
  EXPECT_EQ(a.engine->take(), (std::vector<EngineCall>{EngineCall::rotated(newer), EngineCall::retry(b.device_key())}));

  // A questioned contact keeps its pin.
  accounts.move_device(b.name, other_device_cert());
  // The server now shows another device under Bruno's name, which puts the contact in question.
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  a.drain();
  a.engine->take();
  // Valid, and generation 3 is newer than the pinned 2, so it is the open question about the
  // contact that stops it.
  apply(E{E::ContactCertRotated{rotated_cert(b, 3)}});
  EXPECT_EQ(a.link->contact("bruno")->cert, newer);
  EXPECT_TRUE(a.drain().empty());
}

TEST_F(ServerEventsTest, HoldEventsGoToTheHooksAndTheEngineAndTheAccountStatusOnlyOnAChange) {
  auto hooks = std::make_shared<HoldHooks>();
  a.link->set_hooks(hooks);
  const E expired{E::HoldExpired{*HoldId::random()}};
  apply(expired);
  EXPECT_EQ(hooks->seen, std::vector<E>{expired});
  EXPECT_EQ(a.engine->take(), std::vector<EngineCall>{EngineCall::hold(expired)});

  // Sets the status the next events are compared with; the event this causes is drained.
  run(a.shared().set_account(api::AccountStatus::Pending));
  a.drain();
  apply(E{E::AccountStatus{api::AccountStatus::Pending}});
  EXPECT_TRUE(a.drain().empty());
  EXPECT_FALSE(kicked());
  // A real change: the application hears of it and the link is told to reconnect.
  apply(E{E::AccountStatus{api::AccountStatus::Approved}});
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{LinkEvent::Account{api::AccountStatus::Approved}});
  EXPECT_TRUE(kicked());
  EXPECT_FALSE(kicked());
  apply(E{E::AccountStatus{api::AccountStatus::Approved}});
  EXPECT_FALSE(kicked());
  apply(E{E::Unknown{}});
  // Covers the repeated Approved above as well, since nothing was drained in between.
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(a.engine->take().empty());
}

}  // namespace server_events_test
}  // namespace kivo::link::test
