/*
 * Checks three things about the guest settings: which address and prefix pairs
 * GuestInterface::make accepts, which peers an accepted interface contains, and the text to_text
 * gives for a set of GuestError values. The tests are independent and hold no shared state; they
 * walk a table of cases, so a new rule is covered by adding a row. The ip helper turns the table's
 * literals into Asio IPv4 addresses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kivo-core/guest/error.hpp"
#include "kivo-core/guest/settings.hpp"

namespace kivo::guest {
namespace settings_test {

using Address = GuestInterface::Address;

Address ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

TEST(GuestInterface, OnlyPrivateAddressesWithAPrefixOfOneToThirtyTwo) {
  const struct {
    const char* address;
    unsigned prefix;
    bool accepted;
  } cases[] = {
      {"10.1.2.3", 8, true},
      {"10.0.0.1", 1, true},
      {"10.0.0.1", 32, true},
      {"172.16.0.1", 12, true},
      {"172.31.255.254", 16, true},
      {"192.168.0.1", 24, true},
      {"10.0.0.1", 0, false},
      {"10.0.0.1", 33, false},
      {"10.0.0.1", 255, false},
      {"9.255.255.255", 24, false},
      {"11.0.0.1", 24, false},
      {"172.15.0.1", 16, false},
      {"172.32.0.1", 16, false},
      {"192.169.0.1", 24, false},
      {"192.167.0.1", 24, false},
      {"169.254.1.1", 16, false},
      {"127.0.0.1", 8, false},
      {"0.0.0.0", 8, false},
      {"203.0.113.7", 24, false},
  };
  for (const auto& c : cases) {
    auto r = GuestInterface::make(ip(c.address), static_cast<std::uint8_t>(c.prefix));
    EXPECT_EQ(r.has_value(), c.accepted) << c.address << "/" << c.prefix;
    if (r) {
      EXPECT_EQ(r->ip(), ip(c.address));
      EXPECT_EQ(r->prefix(), c.prefix);
    } else {
      EXPECT_EQ(r.error(), GuestError::of(GuestError::Kind::InvalidInterface));
    }
  }
  // The refusal is the same whatever the prefix length.
  for (unsigned prefix = 0; prefix <= 40; ++prefix) {
    // Lengths 0 and 33 to 40 are refused by themselves; the lengths between show that no valid
    // prefix makes an outside address acceptable.
    for (const char* a : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "169.254.1.1", "11.0.0.1"}) {
      EXPECT_FALSE(GuestInterface::make(ip(a), static_cast<std::uint8_t>(prefix))) << a << "/" << prefix;
    }
  }
}

TEST(GuestInterface, ContainsTheAddressesOfItsNetwork) {
  const struct {
    const char* iface;
    unsigned prefix;
    const char* peer;
    bool inside;
  } cases[] = {
      {"192.168.1.20", 24, "192.168.1.77", true},
      {"192.168.1.20", 24, "192.168.1.20", true},
      {"192.168.1.20", 24, "192.168.2.77", false},
      {"10.0.0.1", 8, "10.9.9.9", true},
      {"10.0.0.1", 8, "11.0.0.1", false},
      {"10.0.0.1", 32, "10.0.0.1", true},
      {"10.0.0.1", 32, "10.0.0.2", false},
      {"10.0.0.1", 1, "127.255.255.255", true},
      {"10.0.0.1", 1, "128.0.0.0", false},
      {"172.20.5.5", 12, "172.31.0.1", true},
      {"172.20.5.5", 12, "172.32.0.1", false},
  };
  for (const auto& c : cases) {
    const auto i = GuestInterface::make(ip(c.iface), static_cast<std::uint8_t>(c.prefix));
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(i) << c.iface;
    EXPECT_EQ(i->contains(ip(c.peer)), c.inside) << c.iface << "/" << c.prefix << " " << c.peer;
  }
  EXPECT_EQ(GuestInterface::make(ip("192.168.1.20"), 24)->debug(), "192.168.1.20/24");
}

TEST(GuestError, Texts) {
  using K = GuestError::Kind;
  // An error from os carries the system's text and its number, 98 being EADDRINUSE on Linux, while
  // one from make shows just the message it was given.
  const struct {
    GuestError error;
    std::string text;
  } cases[] = {
      {GuestError::of(K::InvalidInterface), "the interface address is not a private local-network address"},
      {GuestError::listen(IoError::os(98)), "cannot listen: Address already in use (os error 98)"},
      {GuestError::listen(IoError::make(IoKind::Other, "no randomness")), "cannot listen: no randomness"},
      {GuestError::of(K::NoSuchBatch), "no such batch"},
      {GuestError::of(K::NotWaiting), "the batch is not waiting"},
      {GuestError::of(K::NoSpace), "not enough free space"},
      {GuestError::of(K::Ended), "the link has ended"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.text);
}

}  // namespace settings_test
}  // namespace kivo::guest
