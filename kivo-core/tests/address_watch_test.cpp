#include <gtest/gtest.h>

#include <algorithm>

#include "kivo-core/net/node.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/netns.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::net {
namespace address_watch_test {

namespace asio = boost::asio;
using asio::awaitable;
using testing::NetNamespace;

bool lists(const DialTarget& t, const std::string& addr) {
  return std::find(t.direct_addrs.begin(), t.direct_addrs.end(), addr) != t.direct_addrs.end();
}

bool remembers(const AddressLosses& l, const char* ip) {
  const auto a = asio::ip::make_address(ip);
  return std::find(l.remembered().begin(), l.remembered().end(), a) != l.remembered().end();
}

// In a namespace of its own: two links with an address each, an endpoint on the wildcard
// address that lists them, then one link goes down (its address leaves the endpoint's list
// but stays assigned) and the other link loses its address.
TEST(AddressWatch, AnAddressGoneFromTheMachineIsALossOneGoneFromTheListIsNot) {
  const auto skipped = NetNamespace::run([] {
    for (const char* link : {"kt0", "kt1"}) {
      if (auto why = NetNamespace::add_link(link)) {
        ADD_FAILURE() << *why;
        return;
      }
    }
    ASSERT_TRUE(NetNamespace::ip({"addr", "add", "10.77.0.1/24", "dev", "kt0"}));
    ASSERT_TRUE(NetNamespace::ip({"addr", "add", "10.77.1.1/24", "dev", "kt1"}));
    ASSERT_TRUE(NetNamespace::ip({"link", "set", "kt0", "up"}));
    ASSERT_TRUE(NetNamespace::ip({"link", "set", "kt1", "up"}));

    // The runtime's threads start here, inside the namespace.
    async::Runtime rt{2, 1};
    auto s = testing::loopback_settings(1, testing::AllowList::everyone());
    s.bind_addrs = {{asio::ip::udp::v4(), 0}};
    auto n = Node::bind(s);
    ASSERT_TRUE(n) << n.error().text();
    const std::string port = ":" + std::to_string(n->local_endpoints()[0].port());
    EXPECT_TRUE(lists(n->addr(), "10.77.0.1" + port));
    EXPECT_TRUE(lists(n->addr(), "10.77.1.1" + port));

    // The operating system tells of a new address: the endpoint's address follows.
    auto changes = n->changes();
    ASSERT_TRUE(NetNamespace::ip({"addr", "add", "10.77.2.1/24", "dev", "kt0"}));
    testing::run_on(rt, [&]() -> awaitable<void> {
      while (!lists(changes.addrs.current(), "10.77.2.1" + port)) {
        const auto next = co_await changes.addrs.next();
        if (!next) throw std::runtime_error("the endpoint closed");
      }
    }());

    auto losses = n->address_losses();
    EXPECT_TRUE(remembers(losses, "10.77.0.1"));
    EXPECT_TRUE(remembers(losses, "10.77.1.1"));
    // Each step reads the stream until its address is no longer remembered; the item that
    // dropped it tells whether that was a loss.
    const auto step = [&](const char* ip) {
      return testing::run_on(rt, [&]() -> awaitable<bool> {
        for (;;) {
          const auto lost = co_await losses.next();
          if (!lost) throw std::runtime_error("the endpoint closed");
          if (!remembers(losses, ip)) co_return *lost;
          EXPECT_FALSE(*lost);
        }
      }());
    };
    ASSERT_TRUE(NetNamespace::ip({"link", "set", "kt1", "down"}));
    EXPECT_FALSE(step("10.77.1.1"));
    EXPECT_TRUE(is_interface_addr(asio::ip::make_address("10.77.1.1")));
    ASSERT_TRUE(NetNamespace::ip({"addr", "del", "10.77.0.1/24", "dev", "kt0"}));
    EXPECT_TRUE(step("10.77.0.1"));
    EXPECT_FALSE(is_interface_addr(asio::ip::make_address("10.77.0.1")));
    EXPECT_TRUE(remembers(losses, "10.77.2.1"));

    testing::run_on(rt, n->close());
    // The stream ends with the endpoint.
    EXPECT_FALSE(testing::run_on(rt, losses.next()));
  });
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace address_watch_test
}  // namespace kivo::net
