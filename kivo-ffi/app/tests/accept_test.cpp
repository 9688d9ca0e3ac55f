/*
 * Checks how an incoming offer is judged and how device keys map to usernames. The policy tests
 * build offers from bare file sizes and compare decisions around the byte threshold, with the
 * metered flag on and off. The peer tests first query a hand-made contacts view, then a LinkPeers
 * over a real link of an unregistered device, where every lookup must come back empty.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kivo-core/engine/executors.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-ffi/app/accept.hpp"
#include "model_fixture.hpp"
#include "testing/async_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::app {
namespace accept_test {

using test::peer_key;
using test::user;
using Kind = engine::AcceptDecision::Kind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each size becomes one file, all with the same name, since these tests vary sizes alone; an empty
// list gives an offer without files.
peer::Offer offer_of(std::vector<std::uint64_t> sizes) {
  peer::Offer o;
  for (auto s : sizes) {
    peer::FileEntry f;
    f.name = "f";
    f.size = s;
    o.files.push_back(f);
  }
  return o;
}

TEST(AcceptPolicy, AskingIsForLargeOffersOnAMeteredNetworkOnly) {
  struct Case {
    std::optional<std::int64_t> configured;
    bool metered;
    std::vector<std::uint64_t> sizes;
    bool asks;
  };
  // An offer asks only when metered and its total is strictly above the threshold. For the third
  // row 60,000,000 + 40,000,001 = 100,000,001, one over the default, though neither file exceeds
  // it alone. With 5 configured, {5} is accepted and {3, 3}, totalling 6, asks.
  const std::vector<Case> cases{
      {std::nullopt, true, {100'000'000}, false},            // exactly the threshold
      {std::nullopt, true, {100'000'001}, true},             // one byte more
      {std::nullopt, true, {60'000'000, 40'000'001}, true},  // the sum counts
      {std::nullopt, false, {kMax, kMax}, false},            // not metered: anything
      {std::nullopt, true, {kMax - 1, kMax - 1}, true},      // a saturated sum
      {-1, true, {100'000'000}, false},                      // negative: the default
      {-1, true, {100'000'001}, true},
      {0, true, {1}, true},      // zero: every non-empty offer asks
      {0, true, {0, 0}, false},  // all files empty
      {0, true, {}, false},
      {0, false, {1}, false},
      {5, true, {5}, false},
      {5, true, {3, 3}, true},
  };
  for (const auto& c : cases) {
    // A new policy for each row keeps the metered flag of one case from leaking into the next.
    AppAcceptPolicy policy(prompt_bytes_of(c.configured));
    policy.set_metered(c.metered);
    const auto d = policy.decide(peer_key(1), offer_of(c.sizes));
    const auto label = ::testing::PrintToString(c.sizes) + " " + policy.debug();
    if (c.asks) {
      // Compares the whole decision, so the reason given for waiting is checked along with the
      // kind.
      EXPECT_EQ(d, engine::AcceptDecision::ask_user(peer::DeferReason::WaitingForWifi)) << label;
    } else {
      EXPECT_EQ(d.kind, Kind::AcceptNow) << label;
    }
  }
}

TEST(AcceptPolicy, TheFlagFollowsSetMeteredAndTheDebugTextShowsBoth) {
  // Nothing is configured and set_metered has not been called, so this pins the starting state:
  // unmetered, with the default threshold.
  AppAcceptPolicy policy(prompt_bytes_of(std::nullopt));
  EXPECT_EQ(policy.debug(), "AppAcceptPolicy { metered: false, prompt_bytes: 100000000 }");
  EXPECT_EQ(policy.decide(peer_key(1), offer_of({200'000'000})).kind, Kind::AcceptNow);
  policy.set_metered(true);
  EXPECT_EQ(policy.debug(), "AppAcceptPolicy { metered: true, prompt_bytes: 100000000 }");
  EXPECT_EQ(policy.decide(peer_key(1), offer_of({200'000'000})).kind, Kind::AskUser);
  // Clearing the flag must take effect on the same policy object: the offer that has just asked is
  // accepted again.
  policy.set_metered(false);
  EXPECT_EQ(policy.decide(peer_key(1), offer_of({200'000'000})).kind, Kind::AcceptNow);
  // The largest configurable value passes through unchanged, neither clamped nor replaced by the
  // default as a negative one is.
  EXPECT_EQ(prompt_bytes_of(std::numeric_limits<std::int64_t>::max()),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

link::ContactInfo contact(std::string_view name, DeviceKey device, link::ContactStatus status) {
  link::ContactInfo c;
  c.username = user(name);
  c.device_key = device;
  c.status = status;
  return c;
}

// Key 2 is pinned by both bob and bobby, so the answer depends on the order of `contacts`;
// reordering these rows changes the expected name.
TEST(LinkPeers, OnlyAConnectedContactsPinnedDeviceHasAUsername) {
  link::ContactsView view;
  view.contacts = {
      contact("ann", peer_key(1), link::ContactStatus::key_changed(peer_key(9))),
      contact("bob", peer_key(2), link::ContactStatus::connected()),
      contact("bobby", peer_key(2), link::ContactStatus::connected()),
      contact("cyd", peer_key(3), link::ContactStatus::removed()),
  };
  // A waiting add carries a username but no device key here, so dee can match none of the lookups
  // below.
  view.waiting = {api::WaitingAdd{user("dee"), 0}};
  EXPECT_EQ(username_in(view, peer_key(1)), std::nullopt) << "ann presents another key";
  EXPECT_EQ(username_in(view, peer_key(9)), std::nullopt) << "the presented key is no one's";
  EXPECT_EQ(username_in(view, peer_key(2)), user("bob")) << "the first in the view's order";
  EXPECT_EQ(username_in(view, peer_key(3)), std::nullopt);
  EXPECT_EQ(username_in(view, peer_key(4)), std::nullopt);
}

class LinkPeersOverALink : public testing::RuntimeFixture {
 protected:
  testing::TempDir tmp;
  // A new in-memory store with a newly generated signer holds no registration, which is what makes
  // me() empty below.
  KeyStore keys = *KeyStore::open(std::make_shared<MemorySecretStore>(),
                                  std::make_shared<SoftwareDeviceSigner>(*SoftwareDeviceSigner::generate()));
};

TEST_F(LinkPeersOverALink, AnUnregisteredDeviceWithoutContactsKnowsNoOne) {
  link::LinkConfig config;
  config.server_url = "https://kivo.example";
  // Kept under the fixture's folder, which outlives the test's local link.
  config.link_dir = tmp / "link";
  auto opened = link::ServerLink::open(std::move(config), keys, engine::Executors::of(rt));
  ASSERT_TRUE(opened) << opened.error().text();
  LinkPeers peers(opened->link);
  EXPECT_EQ(peers.debug(), "LinkPeers { link: " + opened->link.debug() + " }");
  EXPECT_EQ(peers.me(), std::nullopt);
  EXPECT_EQ(peers.username_of(peer_key(1)), std::nullopt);
  EXPECT_EQ(peers.device_of(user("bob")), std::nullopt) << "the link's error is dropped";
  // Ends the link's work while the runtime, the key store and the folder still exist.
  testing::run_on(rt, opened->link.shutdown());
}

}  // namespace accept_test
}  // namespace kivo::app
