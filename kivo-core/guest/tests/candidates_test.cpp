/*
 * Checks which network interfaces may serve a link and which of them comes first, using made-up
 * candidates, then checks the system's own listing inside a network namespace. The made-up ones
 * start from an interface that passes every rule, and a case changes what it needs to, so a
 * refusal points at one rule. usable gives the whole ordered list, choose has to agree with its
 * first entry, and still_usable asks whether a given address would still be served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/guest/candidates.hpp"
#include "testing/netns.hpp"

namespace kivo::guest {
namespace candidates_test {

using Address = boost::asio::ip::address_v4;

// Throws on malformed text, so a typing error in a case fails the test instead of turning into
// another address.
Address ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

// An interface a link may serve unless the case changes something.
Candidate nic(std::string name, std::vector<std::pair<const char*, std::uint8_t>> addrs,
              InterfaceKind kind = InterfaceKind::Ethernet) {
  // Loopback, point-to-point and default route are not set here and keep Candidate's own defaults.
  // Prefix lengths are passed on unchecked, which lets a case use 0 or 33.
  Candidate c;
  c.name = std::move(name);
  for (const auto& [a, p] : addrs) c.ipv4.emplace_back(ip(a), p);
  c.kind = kind;
  c.up = true;
  c.physical = true;
  return c;
}

// Works on its own copy, so a shared candidate can be reused in other cases. The plain function
// pointer accepts only lambdas without captures.
Candidate with(Candidate c, void (*change)(Candidate&)) {
  change(c);
  return c;
}

std::vector<std::string> texts(const std::vector<GuestInterface>& all) {
  std::vector<std::string> out;
  for (const auto& i : all) out.push_back(i.debug());
  return out;
}

TEST(GuestChoice, WhichInterfacesServeAndInWhatOrder) {
  using K = InterfaceKind;
  const Candidate wifi = nic("en0", {{"192.168.1.20", 24}}, K::Wireless80211);
  // en5 sorts after en0 by name, so when it comes first only the default route can be the reason.
  const Candidate wired_default = with(nic("en5", {{"10.0.0.5", 8}}), [](Candidate& c) { c.default_route = true; });
  // A default route outranks the name, and the kind of interface plays no part in the order. Names
  // compare by byte: "eN" comes before "en" because N is 0x4e and n is 0x6e, then "en" precedes
  // its extension "en1", and "en1" precedes "en10". Their addresses therefore come out as .1, .4,
  // .2, .3. Equal names need a stable order, or the two en0 entries could swap.
  const struct {
    const char* what;
    // The virtual and tunnel names all carry private addresses and pass every other rule, so the
    // name alone excludes them. "Bridge0" shows that capitals make no difference, and awdl0 and
    // ap1 that a Wi-Fi kind does not help.
    std::vector<Candidate> candidates;
    std::vector<std::string> want;
  } cases[] = {
      {"the default-route interface comes first", {wifi, wired_default}, {"10.0.0.5/8", "192.168.1.20/24"}},
      {"without a default route, by name", {wifi, nic("en5", {{"10.0.0.5", 8}})}, {"192.168.1.20/24", "10.0.0.5/8"}},
      {"a default Wi-Fi before a wired interface earlier by name",
       {nic("en0", {{"10.0.0.5", 8}}), with(nic("en1", {{"192.168.1.20", 24}}, K::Wireless80211),
                                            [](Candidate& c) { c.default_route = true; })},
       {"192.168.1.20/24", "10.0.0.5/8"}},
      {"a name that is a prefix of another comes first, bytes ascending",
       {nic("en10", {{"10.0.0.3", 24}}), nic("en1", {{"10.0.0.2", 24}}), nic("eN", {{"10.0.0.1", 24}}),
        nic("en", {{"10.0.0.4", 24}})},
       {"10.0.0.1/24", "10.0.0.4/24", "10.0.0.2/24", "10.0.0.3/24"}},
      {"equal names keep the listing order", {nic("en0", {{"10.0.0.9", 24}}), nic("en0", {{"10.0.0.8", 24}})},
       {"10.0.0.9/24", "10.0.0.8/24"}},
      {"virtual and tunnel names never, whatever their kind",
       {nic("bridge100", {{"192.168.2.1", 24}}), nic("utun3", {{"10.1.0.1", 24}}), nic("veth0", {{"10.2.0.1", 24}}),
        nic("docker0", {{"172.17.0.1", 16}}), nic("lo", {{"10.3.0.1", 8}}), nic("Bridge0", {{"10.4.0.1", 8}}),
        nic("awdl0", {{"10.5.0.1", 8}}, K::Wireless80211), nic("ap1", {{"10.6.0.1", 8}}, K::Wireless80211),
        nic("br-1a2b", {{"10.7.0.1", 8}}), nic("wg0", {{"10.8.0.1", 8}}), nic("tailscale0", {{"10.9.0.1", 8}})},
       {}},
      {"only a public address gives none", {nic("en0", {{"203.0.113.7", 24}})}, {}},
      {"neither 172.32/12 nor the shared range", {nic("en0", {{"172.32.0.1", 16}}), nic("en1", {{"100.64.0.1", 10}})},
       {}},
      {"172.31.255.1 is private", {nic("en0", {{"172.31.255.1", 16}})}, {"172.31.255.1/16"}},
      {"a link-local address is passed over for the private one",
       {nic("en0", {{"169.254.1.1", 16}, {"192.168.2.4", 24}})},
       {"192.168.2.4/24"}},
      {"two private addresses give the first", {nic("en0", {{"10.0.0.7", 24}, {"192.168.2.4", 24}})}, {"10.0.0.7/24"}},
      {"a private address with a prefix out of range is passed over",
       {nic("en0", {{"10.0.0.7", 0}, {"10.0.0.8", 33}, {"10.0.0.9", 32}})},
       {"10.0.0.9/32"}},
      {"up but not running is skipped", {with(nic("en0", {{"10.0.0.7", 24}}), [](Candidate& c) { c.up = false; })}, {}},
      {"loopback is skipped", {with(nic("en0", {{"10.0.0.7", 24}}), [](Candidate& c) { c.loopback = true; })}, {}},
      {"point-to-point is skipped",
       {with(nic("en0", {{"10.0.0.7", 24}}), [](Candidate& c) { c.point_to_point = true; })},
       {}},
      {"not physical is skipped", {with(nic("en0", {{"10.0.0.7", 24}}), [](Candidate& c) { c.physical = false; })}, {}},
      {"other kinds are skipped", {nic("en0", {{"10.0.0.7", 24}}, K::Other)}, {}},
      {"every wired and Wi-Fi kind serves",
       {nic("a", {{"10.0.0.1", 24}}, K::Ethernet), nic("b", {{"10.0.0.2", 24}}, K::FastEthernetT),
        nic("c", {{"10.0.0.3", 24}}, K::FastEthernetFx), nic("d", {{"10.0.0.4", 24}}, K::Wireless80211),
        nic("e", {{"10.0.0.5", 24}}, K::GigabitEthernet)},
       {"10.0.0.1/24", "10.0.0.2/24", "10.0.0.3/24", "10.0.0.4/24", "10.0.0.5/24"}},
      {"no interfaces, none", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(usable(c.candidates)), c.want) << c.what;
    const auto chosen = choose(c.candidates);
    if (c.want.empty()) {
      EXPECT_FALSE(chosen) << c.what;
    } else {
      // Must stop the test here, since the next line dereferences chosen.
      ASSERT_TRUE(chosen) << c.what;
      EXPECT_EQ(chosen->debug(), c.want.front()) << c.what;
    }
  }
}

TEST(GuestChoice, StillUsableComparesTheAddressOnly) {
  // docker0 has a private address, so only its name can rule it out. en1 has two, and the second
  // would never be offered by usable.
  const std::vector<Candidate> now{nic("en0", {{"192.168.1.20", 16}}), nic("docker0", {{"172.17.0.1", 16}}),
                                   nic("en1", {{"10.0.0.5", 8}, {"10.0.0.6", 8}})};
  EXPECT_TRUE(still_usable(now, ip("192.168.1.20"))) << "a new prefix length changes nothing";
  EXPECT_TRUE(still_usable(now, ip("10.0.0.5")));
  EXPECT_FALSE(still_usable(now, ip("10.0.0.6"))) << "only the first private address of an interface serves";
  EXPECT_FALSE(still_usable(now, ip("172.17.0.1"))) << "an excluded interface";
  EXPECT_FALSE(still_usable(now, ip("192.168.1.21")));
  // With no interfaces at all the answer is a plain no.
  EXPECT_FALSE(still_usable({}, ip("192.168.1.20")));
}

const Candidate* find(const std::vector<Candidate>& all, const std::string& name) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Candidate& c) { return c.name == name; });
  // The pointer leads into the vector passed in and is good only until that vector is changed or
  // assigned again.
  return it == all.end() ? nullptr : &*it;
}

// The system's lister in a namespace of its own: a dummy link (a bridge without ports
// where the dummy driver is missing) with two addresses, then a default route through it.
TEST(GuestLister, ListsADummyLinkAndTheDefaultRoute) {
  // Carries the reason out of the lambda: GTEST_SKIP inside it would return from the lambda alone
  // and let the test body go on. The ASSERT lines inside have the same limit.
  std::optional<std::string> skip;
  const auto cannot = testing::NetNamespace::run([&] {
    if (auto why = testing::NetNamespace::add_link("kq0")) {
      skip = *why;
      return;
    }
    ASSERT_TRUE(testing::NetNamespace::ip({"addr", "add", "10.42.0.1/24", "dev", "kq0"}));
    ASSERT_TRUE(testing::NetNamespace::ip({"addr", "add", "192.168.77.1/16", "dev", "kq0"}));
    ASSERT_TRUE(testing::NetNamespace::ip({"link", "set", "lo", "up"}));

    // Down: listed, neither up nor running.
    auto listed = local_candidates();
    ASSERT_TRUE(listed) << listed.error().text();
    const Candidate* kq = find(*listed, "kq0");
    ASSERT_TRUE(kq);
    EXPECT_FALSE(kq->up);

    // The link has to be up before the default route is added further down, as the kernel refuses
    // a route through a link that is down.
    ASSERT_TRUE(testing::NetNamespace::ip({"link", "set", "kq0", "up"}));
    listed = local_candidates();
    ASSERT_TRUE(listed) << listed.error().text();
    // Looked up again after every listing, because the assignment above replaced the candidates
    // the old pointer led to.
    kq = find(*listed, "kq0");
    ASSERT_TRUE(kq);
    // Both the order of the addresses and their prefix lengths are compared, and the order is the
    // one in which they were added.
    const std::vector<std::pair<Address, std::uint8_t>> want{{ip("10.42.0.1"), 24}, {ip("192.168.77.1"), 16}};
    EXPECT_EQ(kq->ipv4, want);
    EXPECT_TRUE(kq->up);
    EXPECT_EQ(kq->kind, InterfaceKind::Ethernet);
    EXPECT_FALSE(kq->physical) << "no device stands behind it";
    EXPECT_FALSE(kq->loopback);
    EXPECT_FALSE(kq->point_to_point);
    EXPECT_FALSE(kq->default_route) << "no default route yet";
    const Candidate* lo = find(*listed, "lo");
    ASSERT_TRUE(lo);
    EXPECT_TRUE(lo->loopback);
    EXPECT_FALSE(lo->physical);
    EXPECT_EQ(lo->kind, InterfaceKind::Other);
    EXPECT_FALSE(lo->default_route);
    EXPECT_TRUE(usable(*listed).empty()) << "it is not physical";

    ASSERT_TRUE(testing::NetNamespace::ip({"route", "add", "default", "via", "10.42.0.254", "dev", "kq0"}));
    listed = local_candidates();
    ASSERT_TRUE(listed) << listed.error().text();
    kq = find(*listed, "kq0");
    ASSERT_TRUE(kq);
    EXPECT_TRUE(kq->default_route);
    EXPECT_FALSE(find(*listed, "lo")->default_route);
    // Counts over the whole listing, so a lister that marked further interfaces would be caught.
    EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const Candidate& c) { return c.default_route; }), 1);
  });
  // First the reason the namespace could not be used, then the reason the link could not be made.
  // If both are empty, the checks above have run.
  if (cannot) GTEST_SKIP() << *cannot;
  if (skip) GTEST_SKIP() << *skip;
}

}  // namespace candidates_test
}  // namespace kivo::guest
