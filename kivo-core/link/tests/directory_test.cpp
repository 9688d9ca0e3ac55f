// The contact directory: how the server's records and lists change the pins, the counter
// of saved changes, the events and the devices cut off; presence; the views.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivo-core/link/directory.hpp"
#include "contacts_support.hpp"

namespace kivo::link::test {
namespace directory_test {

using Kind = Applied::Kind;

// A certificate of the device whose signature no longer covers its fields.
DeviceCert tampered(const TestDevice& d) {
  // The generation goes up from 1 to 2 without a new signature. A check of the generation alone
  // would accept this certificate, so the tests that use it show that the signature is checked
  // too.
  DeviceCert c = d.cert();
  c.generation += 1;
  return c;
}

// put() does not move the change counter, so a directory built here starts with changes() at 0.
DirState with_pins(std::vector<StoredContact> pins) {
  DirState d;
  for (auto& p : pins) d.put(std::move(p));
  return d;
}

// The contact stays connected and keeps its pinned key and certificate; the presented key beside
// them is what makes it questioned.
StoredContact questioned(std::string_view username, const TestDevice& pinned, const TestDevice& presented) {
  StoredContact c = pin(username, pinned);
  c.presented_key = presented.device_key();
  return c;
}

// ---- one record ----

struct ApplyCase {
  // The outcome and the counter are separate answers: the outcome is what happened to the contact,
  // the counter whether the pins need saving. A newer certificate gives Unchanged and still counts
  // 1.
  const char* what;
  // The directory and the record are built by functions when their row runs, so no row sees what
  // another one did.
  std::function<DirState()> directory;
  std::function<api::Contact()> record;
  Applied outcome;
  std::uint64_t counted;  // how far the change counter moved
  // Receives the pin stored under the record's name after the record was applied.
  std::function<void(const StoredContact&)> check;
};

TEST(DirStateApply, OneRecordTable) {
  const std::vector<ApplyCase> cases = {
      {"a new pin", [] { return DirState{}; }, [] { return record("anna", dev_a(), 123); },
       Applied::of(Kind::Connected), 1,
       [](const StoredContact& c) {
         // A first record is pinned as it comes: connected, with the server's time, not marked as
         // an own device and without earlier transport keys.
         EXPECT_TRUE(c.trusted());
         EXPECT_EQ(c.since, 123);
         EXPECT_FALSE(c.mine);
         EXPECT_TRUE(c.retired.empty());
       }},
      {"the same key and certificate", [] { return with_pins({pin("anna", dev_a())}); },
       [] { return record("anna", dev_a()); }, Applied::of(Kind::Unchanged), 0,
       [](const StoredContact& c) { EXPECT_EQ(c.since, 50); }},
      {"the same key with a higher generation", [] { return with_pins({pin("anna", dev_a())}); },
       [] { return record("anna", dev_a(), dev_a().signed_cert(30, 2)); }, Applied::of(Kind::Unchanged), 1,
       [](const StoredContact& c) {
         // Generation 2 beats the pinned 1, so the new certificate moves in and the transport key
         // it replaces goes to the retired list. The outcome stays Unchanged because the contact
         // is still the same device.
         EXPECT_EQ(c.cert.generation, 2u);
         EXPECT_EQ(c.cert.transport_key, dev_a().signed_cert(30, 2).transport_key);
         EXPECT_EQ(c.retired, std::vector<TransportKey>{dev_a().transport_key()});
       }},
      {"the same key with a lower generation",
       [] {
         // The pin is raised to generation 5, so the record's own certificate of generation 1 is
         // older and must not roll it back.
         auto p = pin("anna", dev_a());
         p.cert = dev_a().signed_cert(31, 5);
         return with_pins({p});
       },
       [] { return record("anna", dev_a()); }, Applied::of(Kind::Unchanged), 0,
       [](const StoredContact& c) { EXPECT_EQ(c.cert.generation, 5u); }},
      {"another key, first reported", [] { return with_pins({pin("anna", dev_a())}); },
       [] { return record("anna", dev_x()); }, Applied::key_changed(dev_a().device_key(), dev_x().device_key()), 1,
       [](const StoredContact& c) {
         // Just the presented key is noted. The pinned key and certificate stay, so a key that the
         // server reports cannot replace a pin by itself.
         EXPECT_EQ(c.presented_key, dev_x().device_key());
         EXPECT_EQ(c.device_key, dev_a().device_key());
         EXPECT_EQ(c.cert, dev_a().cert());
       }},
      {"another key, repeated", [] { return with_pins({questioned("anna", dev_a(), dev_x())}); },
       [] { return record("anna", dev_x()); }, Applied::of(Kind::Unchanged), 0,
       [](const StoredContact& c) { EXPECT_EQ(c.presented_key, dev_x().device_key()); }},
      {"another key once more after the contact was dropped",
       [] {
         // The same presented key as in the row above, but on a contact that is no longer
         // connected. Listing it again connects it, so the key change is reported anew instead of
         // passing as a repeat.
         auto p = questioned("anna", dev_a(), dev_x());
         p.connected = false;
         return with_pins({p});
       },
       [] { return record("anna", dev_x()); }, Applied::key_changed(dev_a().device_key(), dev_x().device_key()), 1,
       [](const StoredContact& c) { EXPECT_TRUE(c.connected); }},
      {"the pinned key again clears the question", [] { return with_pins({questioned("anna", dev_a(), dev_x())}); },
       [] { return record("anna", dev_a(), 77); }, Applied::of(Kind::Connected), 1,
       [](const StoredContact& c) {
         // The question is gone and the time comes from the record, 77 instead of 50. A record
         // that leaves the contact as it was keeps the old time.
         EXPECT_TRUE(c.trusted());
         EXPECT_EQ(c.since, 77);
       }},
      {"a dropped contact listed again, with a newer certificate",
       [] { return with_pins({pin("anna", dev_a(), false)}); },
       [] { return record("anna", dev_a(), dev_a().signed_cert(32, 3), 88); }, Applied::of(Kind::Connected), 1,
       [](const StoredContact& c) {
         // Connection, time and certificate change together, yet the counter moves by one for the
         // whole record.
         EXPECT_TRUE(c.trusted());
         EXPECT_EQ(c.since, 88);
         EXPECT_EQ(c.cert.generation, 3u);
       }},
      {"a certificate of another device key", [] { return with_pins({pin("anna", dev_a(), false)}); },
       [] { return record("anna", dev_a(), dev_x().cert()); }, Applied::of(Kind::Rejected), 0,
       [](const StoredContact& c) { EXPECT_FALSE(c.connected); }},
      {"a certificate whose signature fails", [] { return with_pins({pin("anna", dev_a(), false)}); },
       [] { return record("anna", dev_a(), tampered(dev_a())); }, Applied::of(Kind::Rejected), 0,
       [](const StoredContact& c) { EXPECT_EQ(c.cert, dev_a().cert()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DirState d = c.directory();
    // The counter is compared as a difference, so it does not matter whether building the
    // directory moved it.
    const auto before = d.changes();
    const api::Contact r = c.record();
    EXPECT_EQ(d.apply_contact(r), c.outcome);
    EXPECT_EQ(d.changes() - before, c.counted);
    // This holds for the rejected rows too, since their directory had the pin before; the rejected
    // record of an unknown name is tried on its own below.
    ASSERT_TRUE(d.contacts().contains(r.username));
    c.check(d.contacts().at(r.username));
  }
  // A rejected record of an unknown name pins nothing.
  DirState empty;
  // Validation comes before pinning: with no earlier pin to fall back on, a bad certificate must
  // not create one.
  EXPECT_EQ(empty.apply_contact(record("anna", dev_a(), tampered(dev_a()))), Applied::of(Kind::Rejected));
  EXPECT_TRUE(empty.contacts().empty());
}

// ---- a whole list ----

struct ListCase {
  const char* what;
  std::function<DirState()> directory;
  std::function<api::ContactList()> list;
  // One for each record that changes a pin, plus one for all dropped contacts together.
  std::uint64_t counted;
  // Compared in order: key changes come first, then at most one ContactsChanged, however many
  // contacts it stands for.
  std::vector<LinkEvent> events;
  // Holds pinned keys, not presented ones, because a running connection would be with the pinned
  // device.
  std::vector<DeviceKey> cut_off;
  std::function<void(const DirState&)> check;
};

// The time is part of the comparison, so the same name with another time is a different waiting
// add.
api::WaitingAdd waiting(std::string_view username, std::int64_t since) { return {name(username), since}; }

TEST(DirStateReconcile, ListTable) {
  const LinkEvent changed = LinkEvent::ContactsChanged{};
  // Throughout the table a is the key pinned for anna, b the one pinned for bob, and x the key
  // that anna's name presents when it changes.
  const auto a = dev_a().device_key();
  const auto b = dev_b().device_key();
  const auto x = dev_x().device_key();
  const std::vector<ListCase> cases = {
      {"a new pin", [] { return DirState{}; }, [] { return api::ContactList{{record("anna", dev_a())}, {}}; }, 1,
       {changed}, {}, [](const DirState& d) { EXPECT_TRUE(d.contacts().at(name("anna")).trusted()); }},
      {"the list equals the pins", [] { return with_pins({pin("anna", dev_a())}); },
       [] { return api::ContactList{{record("anna", dev_a())}, {}}; }, 0, {}, {}, [](const DirState&) {}},
      {"the same key with a higher generation: saved, no event", [] { return with_pins({pin("anna", dev_a())}); },
       [] { return api::ContactList{{record("anna", dev_a(), dev_a().signed_cert(30, 2))}, {}}; }, 1, {}, {},
       [](const DirState& d) {
         // The replaced transport key is remembered here as well: the list applies its records by
         // the same rules as a single record.
         EXPECT_EQ(d.contacts().at(name("anna")).retired, std::vector<TransportKey>{dev_a().transport_key()});
       }},
      {"a key change, with another contact no longer listed",
       [] { return with_pins({pin("anna", dev_a()), pin("bob", dev_b())}); },
       [] { return api::ContactList{{record("anna", dev_x())}, {}}; }, 2,
       {LinkEvent::KeyChanged{"anna", a, x}, changed}, {a, b},
       [](const DirState& d) {
         // Two counts here: one for the question on anna, one for dropping bob. Both pinned
         // devices are cut off, but a single ContactsChanged covers the two.
         EXPECT_EQ(d.contacts().at(name("anna")).presented_key, dev_x().device_key());
         EXPECT_FALSE(d.contacts().at(name("bob")).connected);
       }},
      {"a key change repeated", [] { return with_pins({questioned("anna", dev_a(), dev_x())}); },
       [] { return api::ContactList{{record("anna", dev_x())}, {}}; }, 0, {}, {}, [](const DirState&) {}},
      {"a key change cleared", [] { return with_pins({questioned("anna", dev_a(), dev_x())}); },
       [] { return api::ContactList{{record("anna", dev_a())}, {}}; }, 1, {changed}, {},
       [](const DirState& d) { EXPECT_TRUE(d.contacts().at(name("anna")).trusted()); }},
      {"a rejected record still counts as listed", [] { return with_pins({pin("anna", dev_a())}); },
       [] { return api::ContactList{{record("anna", dev_a(), tampered(dev_a()))}, {}}; }, 0, {}, {},
       [](const DirState& d) { EXPECT_TRUE(d.contacts().at(name("anna")).trusted()); }},
      {"an empty list drops every connected contact and keeps the pins",
       [] {
         // Three starting points: questioned, connected and already dropped. Cara was not
         // connected, so her key is not cut off again, and the drops of anna and bob count as one
         // change.
         return with_pins({questioned("anna", dev_a(), dev_x()), pin("bob", dev_b()), pin("cara", dev_c(), false)});
       },
       [] { return api::ContactList{}; }, 1, {changed}, {a, b},
       [](const DirState& d) {
         EXPECT_EQ(d.contacts().size(), 3u);
         for (const auto& [n, p] : d.contacts()) {
           EXPECT_FALSE(p.connected) << n.text();
           // Dropping a contact also clears its question, so a later record is judged afresh.
           EXPECT_FALSE(p.presented_key) << n.text();
         }
       }},
      {"a reordered waiting list: an event, no saved change",
       [] {
         // The waiting adds are set through a first reconcile. The counter and events of that call
         // are not part of what the row checks.
         DirState d;
         d.reconcile({{}, {waiting("dora", 1), waiting("emil", 2)}});
         return d;
       },
       [] { return api::ContactList{{}, {waiting("emil", 2), waiting("dora", 1)}}; }, 0, {changed}, {},
       [](const DirState& d) {
         // The server's order is kept as it comes, so a mere swap is a visible change. It is not
         // counted, because waiting adds are not written to the pins file.
         EXPECT_EQ(d.waiting(), (std::vector<api::WaitingAdd>{waiting("emil", 2), waiting("dora", 1)}));
       }},
      {"the same waiting list",
       [] {
         DirState d;
         d.reconcile({{}, {waiting("dora", 1)}});
         return d;
       },
       [] { return api::ContactList{{}, {waiting("dora", 1)}}; }, 0, {}, {}, [](const DirState&) {}},
      {"a waiting add with another time",
       [] {
         // The name stays the same and the time goes from 1 to 5, which is enough for an event.
         DirState d;
         d.reconcile({{}, {waiting("dora", 1)}});
         return d;
       },
       [] { return api::ContactList{{}, {waiting("dora", 5)}}; }, 0, {changed}, {}, [](const DirState&) {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    DirState d = tc.directory();
    const auto before = d.changes();
    // reconcile changes the directory and returns the events and keys as data. It acts on neither,
    // which lets a caller save the result before it emits events or cuts devices off.
    const Reconciled r = d.reconcile(tc.list());
    EXPECT_EQ(d.changes() - before, tc.counted);
    EXPECT_EQ(r.events, tc.events);
    EXPECT_EQ(r.cut_off, tc.cut_off);
    tc.check(d);
  }
}

// ---- rotations ----

TEST(DirStateRetired, KeepsTheEightNewestAndDropsAKeyRotatedBackTo) {
  DirState d = with_pins({pin("anna", dev_a())});  // transport key of seed 10, generation 1
  // Generations 2 to 10 come with seeds 42 to 50. Each must be higher than the one before, or the
  // certificate would be ignored and no key retired.
  for (std::uint32_t g = 2; g <= 10; ++g) {
    ASSERT_EQ(d.apply_contact(record("anna", dev_a(), dev_a().signed_cert(static_cast<std::uint8_t>(40 + g), g))),
              Applied::of(Kind::Unchanged));
  }
  // Nine earlier keys: seed 10 and seeds 42..49; the oldest went.
  std::vector<TransportKey> expect;
  // Just the transport key is taken from these certificates, and it depends on the seed, so
  // generation 1 will do. The list runs from the oldest key to the newest.
  for (std::uint8_t s = 42; s <= 49; ++s) expect.push_back(dev_a().signed_cert(s, 1).transport_key);
  EXPECT_EQ(d.contacts().at(name("anna")).retired, expect);

  // Rotating back to a retired key (seed 45) takes it out of the list.
  ASSERT_TRUE(d.update_cert(dev_a().signed_cert(45, 11)));
  const auto& retired = d.contacts().at(name("anna")).retired;
  // Seven and not eight: retiring the current key, seed 50, pushes out seed 42 to hold the limit,
  // and then seed 45 is taken out. Seeds 43, 44 and 46 to 50 remain.
  EXPECT_EQ(retired.size(), 7u);
  EXPECT_EQ(std::count(retired.begin(), retired.end(), dev_a().signed_cert(45, 1).transport_key), 0);
  EXPECT_EQ(retired.back(), dev_a().signed_cert(50, 1).transport_key);
}

TEST(DirStateRotation, UpdateCertAndRemoveDeviceRules) {
  struct Case {
    const char* what;
    DirState d;
    DeviceCert cert;
    // Stands for three things that must agree: the returned value, one step of the counter, and
    // the new certificate being in the pin.
    bool pinned;
  };
  auto not_connected = with_pins({pin("anna", dev_a(), false)});
  // Filled with push_back so that each DirState is moved into its row; an initializer list would
  // have to copy it.
  std::vector<Case> cases;
  cases.push_back({"a higher generation of a trusted contact", with_pins({pin("anna", dev_a())}),
                   dev_a().signed_cert(60, 2), true});
  // Another transport key under the same generation 1. Equal is not enough, so two certificates of
  // one generation cannot take turns.
  cases.push_back({"the same generation", with_pins({pin("anna", dev_a())}), dev_a().signed_cert(60, 1), false});
  cases.push_back({"a signature that fails", with_pins({pin("anna", dev_a())}), tampered(dev_a()), false});
  cases.push_back({"no pin of that key", with_pins({pin("anna", dev_a())}), dev_b().signed_cert(60, 2), false});
  // update_cert neither reconnects a dropped contact nor, in the next row, settles a question.
  // Listing the contact with its pinned key through apply_contact does both.
  cases.push_back({"a contact that is not connected", std::move(not_connected), dev_a().signed_cert(60, 2), false});
  cases.push_back({"a questioned contact", with_pins({questioned("anna", dev_a(), dev_x())}),
                   dev_a().signed_cert(60, 2), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = c.d.changes();
    EXPECT_EQ(c.d.update_cert(c.cert), c.pinned);
    EXPECT_EQ(c.d.changes() - before, c.pinned ? 1u : 0u);
    // In the refused rows the offered certificate differs from the pinned one, so the comparison
    // must come out false there.
    EXPECT_EQ(c.d.contacts().at(name("anna")).cert == c.cert, c.pinned);
  }

  // remove_device: by the pinned or the presented key, connected contacts only; one count.
  DirState d = with_pins(
      {pin("anna", dev_a()), questioned("bob", dev_b(), dev_a()), pin("cara", dev_c(), false), pin("dora", dev_x())});
  // One key, two matches: it is pinned for anna and presented for bob. Both are dropped in one
  // call, and the counter moves once.
  EXPECT_TRUE(d.remove_device(dev_a().device_key()));
  EXPECT_EQ(d.changes(), 1u);
  EXPECT_FALSE(d.contacts().at(name("anna")).connected);
  EXPECT_FALSE(d.contacts().at(name("bob")).connected);
  EXPECT_FALSE(d.contacts().at(name("bob")).presented_key);
  EXPECT_TRUE(d.contacts().at(name("dora")).connected);
  EXPECT_FALSE(d.remove_device(dev_c().device_key()));  // not connected
  EXPECT_FALSE(d.remove_device(dev_a().device_key()));  // already done
  EXPECT_EQ(d.changes(), 1u);
  // All four pins are still there: removing a device marks its contacts as not connected but does
  // not forget them.
  EXPECT_EQ(d.contacts().size(), 4u);
}

// ---- presence ----

TEST(DirStatePresence, SetPresenceTellsWhenADeviceCameOnline) {
  DirState d;
  const auto k = dev_a().device_key();
  // The return value marks the step from offline to online, and a device without a record counts
  // as offline. Being told the same again, or going offline, gives false.
  EXPECT_TRUE(d.set_presence(k, {true, addr_of(dev_a())}));
  EXPECT_FALSE(d.set_presence(k, {true, addr_of(dev_a())}));
  EXPECT_FALSE(d.set_presence(k, {false, std::nullopt}));
  EXPECT_FALSE(d.is_online(k));
  // A device can be online without a known address.
  EXPECT_TRUE(d.set_presence(k, {true, std::nullopt}));
  EXPECT_TRUE(d.is_online(k));
  // Presence is not saved, so it must not move the counter. Single updates do not make presence
  // live either; that takes a snapshot.
  EXPECT_EQ(d.changes(), 0u);
  EXPECT_FALSE(d.presence_live());
}

TEST(DirStatePresence, ApplySnapshotReplacesEveryRecord) {
  DirState d;
  d.set_presence(dev_a().device_key(), {true, addr_of(dev_a())});
  d.set_presence(dev_c().device_key(), {true, addr_of(dev_c())});
  // The snapshot names two devices twice, with the final state the other way round for each: dev_b
  // ends online, dev_x ends offline.
  const std::vector<api::PresenceResponse> snapshot = {
      {dev_a().device_key(), true, addr_of(dev_a(), 2)},  // already online
      {dev_b().device_key(), false, std::nullopt},
      {dev_x().device_key(), true, addr_of(dev_x())},
      {dev_b().device_key(), true, addr_of(dev_b())},  // the later entry wins
      {dev_x().device_key(), false, std::nullopt},
  };
  // The states before and after the whole snapshot are compared, not entry by entry: dev_a was
  // online already and dev_x does not end online, which leaves dev_b.
  EXPECT_EQ(d.apply_snapshot(snapshot), std::vector<DeviceKey>{dev_b().device_key()});
  EXPECT_TRUE(d.presence_live());
  EXPECT_EQ(d.presence().size(), 3u);  // cara's record went
  // The address is replaced by the one with two direct addresses, even though the device did not
  // come online anew.
  EXPECT_EQ(d.presence().at(dev_a().device_key()).addr, addr_of(dev_a(), 2));
  EXPECT_FALSE(d.is_online(dev_x().device_key()));
  EXPECT_FALSE(d.is_online(dev_c().device_key()));
  EXPECT_EQ(d.changes(), 0u);
  d.end_presence_live();
  EXPECT_FALSE(d.presence_live());
  // Ending live presence lowers the flag and keeps the last known records.
  EXPECT_TRUE(d.is_online(dev_b().device_key()));
}

TEST(DirStatePresence, ServerAddressesKeepTheirFirst32DirectAddresses) {
  DirState d;
  d.set_presence(dev_a().device_key(), {true, addr_of(dev_a(), 40)});
  // addr_of numbers its ports from 4000 up, so equality with the 32-address version proves that
  // ports 4000 to 4031 stay and the last eight go.
  EXPECT_EQ(d.presence().at(dev_a().device_key()).addr, addr_of(dev_a(), 32));
  // The limit holds for snapshots too, tried on both sides of the edge: 33 loses one address, 32
  // loses none.
  d.apply_snapshot({{dev_b().device_key(), true, addr_of(dev_b(), 33)}, {dev_c().device_key(), true, addr_of(dev_c(), 32)}});
  EXPECT_EQ(d.presence().at(dev_b().device_key()).addr, addr_of(dev_b(), 32));
  EXPECT_EQ(d.presence().at(dev_c().device_key()).addr, addr_of(dev_c(), 32));
}

TEST(DirStatePins, InstallKeepsPresenceRecordedWhileACopyWasPrepared) {
  DirState live = with_pins({pin("anna", dev_a())});
  // An update is prepared on a clone while the live directory goes on receiving presence. The
  // steps below interleave the two on purpose.
  DirState copy = live.clone();
  ASSERT_EQ(copy.apply_contact(record("bob", dev_b())), Applied::of(Kind::Connected));
  // Both records already match the copy's pins, so this adds the waiting add and leaves the
  // counter at the 1 that bob's new pin gave it.
  copy.reconcile({{record("anna", dev_a()), record("bob", dev_b())}, {waiting("dora", 1)}});
  copy.set_presence(dev_c().device_key(), {true, std::nullopt});  // the copy's presence is dropped

  live.set_presence(dev_a().device_key(), {true, addr_of(dev_a())});
  // Arrives after the clone was made, so the copy knows neither these records nor that presence is
  // live.
  live.apply_snapshot({{dev_a().device_key(), true, addr_of(dev_a())}, {dev_b().device_key(), true, std::nullopt}});
  // Pins, waiting adds and the counter come from the copy; the presence records and the live flag
  // stay those of the live directory. Taking the copy whole would lose what arrived in between.
  live.install_pins(std::move(copy));

  EXPECT_EQ(live.contacts().size(), 2u);
  EXPECT_EQ(live.changes(), 1u);
  EXPECT_EQ(live.waiting(), std::vector<api::WaitingAdd>{waiting("dora", 1)});
  EXPECT_TRUE(live.presence_live());
  EXPECT_EQ(live.presence().size(), 2u);
  EXPECT_TRUE(live.is_online(dev_b().device_key()));
  EXPECT_FALSE(live.is_online(dev_c().device_key()));
  // Bob's device came online before the live directory had a pin for him. The view joins pin and
  // presence by device key, so he shows as online at once.
  EXPECT_TRUE(live.contact(name("bob"))->online);
}

// ---- views and the rest ----

TEST(DirStateViews, LookupWithTheDefaultRelay) {
  DirState d = with_pins({pin("anna", dev_a()), questioned("bob", dev_b(), dev_x()), pin("cara", dev_c(), false)});
  // All three devices are online, so a failed lookup below is due to the state of the pin and not
  // to presence.
  for (const auto* dev : {&dev_a(), &dev_b(), &dev_c()}) d.set_presence(dev->device_key(), {true, std::nullopt});
  const std::optional<std::string> relay = "https://relay.example";

  // Online without an address: the lookup builds one from the transport key in the pinned
  // certificate and the default relay, with no direct addresses.
  const auto bare = d.lookup(dev_a().device_key(), relay);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (api::PeerAddr{dev_a().transport_key(), relay, {}}));
  EXPECT_EQ(d.lookup(dev_a().device_key(), std::nullopt)->relay_url, std::nullopt);
  EXPECT_EQ(d.lookup(dev_b().device_key(), relay), std::nullopt);  // questioned
  EXPECT_EQ(d.lookup(dev_c().device_key(), relay), std::nullopt);  // not connected
  EXPECT_EQ(d.lookup(dev_x().device_key(), relay), std::nullopt);  // no pin

  d.set_presence(dev_a().device_key(), {true, addr_of(dev_a(), 3)});
  // A recorded address is returned as it is. This one has no relay, and the default is not filled
  // in.
  EXPECT_EQ(d.lookup(dev_a().device_key(), relay), addr_of(dev_a(), 3));
  d.set_presence(dev_a().device_key(), {false, std::nullopt});
  EXPECT_EQ(d.lookup(dev_a().device_key(), relay), std::nullopt);

  // A certificate is given out for a trusted contact and withheld for a questioned one, whereas
  // the username below is found even for a contact that is not connected.
  EXPECT_EQ(d.cert_of(dev_a().device_key()), dev_a().cert());
  EXPECT_EQ(d.cert_of(dev_b().device_key()), std::nullopt);
  EXPECT_EQ(d.username_of(dev_c().device_key()), name("cara"));
  EXPECT_EQ(d.username_of(dev_x().device_key()), std::nullopt);
}

TEST(DirStateViews, InfoStatusAndOnline) {
  DirState d = with_pins({pin("anna", dev_a()), questioned("bob", dev_b(), dev_x()), pin("cara", dev_c(), false)});
  for (const auto* dev : {&dev_a(), &dev_b(), &dev_c()}) d.set_presence(dev->device_key(), {true, std::nullopt});
  // The mark belongs to the pin, so it can be set on a contact that is not connected.
  d.set_mine(name("cara"), true);

  const auto anna = d.contact(name("anna"));
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->status, ContactStatus::connected());
  EXPECT_TRUE(anna->online);
  EXPECT_EQ(anna->cert, dev_a().cert());
  const auto bob = d.contact(name("bob"));
  EXPECT_EQ(bob->status, ContactStatus::key_changed(dev_x().device_key()));
  EXPECT_EQ(bob->device_key, dev_b().device_key());
  // The presence record of bob's pinned device says online, but a questioned contact is shown as
  // offline. The same goes for cara, who is not connected.
  EXPECT_FALSE(bob->online);
  const auto cara = d.contact(name("cara"));
  EXPECT_EQ(cara->status, ContactStatus::removed());
  EXPECT_FALSE(cara->online);
  EXPECT_TRUE(cara->mine);
  EXPECT_EQ(d.contact(name("dora")), std::nullopt);
}

TEST(DirStateViews, ForgetAndSetMine) {
  DirState d = with_pins({pin("anna", dev_a())});
  // Anna is both pinned and waiting, and dora waits twice with different times, so forgetting has
  // to clear by name and not stop at the first match.
  d.reconcile({{record("anna", dev_a())}, {waiting("anna", 1), waiting("dora", 2), waiting("dora", 3)}});
  d.set_presence(dev_a().device_key(), {true, std::nullopt});
  const auto base = d.changes();

  // A name with only waiting adds: they go, nothing counted.
  EXPECT_EQ(d.forget(name("dora")), std::nullopt);
  EXPECT_EQ(d.waiting(), std::vector<api::WaitingAdd>{waiting("anna", 1)});
  EXPECT_EQ(d.changes(), base);

  // Three answers: nothing for a name without a pin, false when the mark is already so, true when
  // it changed. Just the last one counts.
  EXPECT_EQ(d.set_mine(name("dora"), true), std::nullopt);
  EXPECT_EQ(d.set_mine(name("anna"), false), false);
  EXPECT_EQ(d.changes(), base);
  EXPECT_EQ(d.set_mine(name("anna"), true), true);
  EXPECT_EQ(d.changes(), base + 1);

  // The removed pin is handed back, so the caller still learns which device to cut off.
  const auto gone = d.forget(name("anna"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->device_key, dev_a().device_key());
  EXPECT_TRUE(gone->mine);
  EXPECT_EQ(d.changes(), base + 2);
  EXPECT_TRUE(d.contacts().empty());
  // Anna's waiting add went together with her pin.
  EXPECT_TRUE(d.waiting().empty());
  EXPECT_TRUE(d.is_online(dev_a().device_key()));  // presence stays
}

TEST(DirStatePins, DocHoldsThePinsInUsernameOrder) {
  // Put in reverse, so the order below cannot come from insertion. A name that is the start of
  // another sorts before it: bob, boba, bobby.
  DirState d = with_pins({pin("bobby", dev_b()), pin("boba", dev_c()), pin("bob", dev_a())});
  d.set_presence(dev_a().device_key(), {true, std::nullopt});
  const ContactsDoc doc = d.doc();
  EXPECT_EQ(doc.version, 1);
  ASSERT_EQ(doc.contacts.size(), 3u);
  EXPECT_EQ(doc.contacts[0].username, name("bob"));
  EXPECT_EQ(doc.contacts[1].username, name("boba"));
  EXPECT_EQ(doc.contacts[2].username, name("bobby"));
}

}  // namespace directory_test
}  // namespace kivo::link::test
