// A whole held transfer between two devices that meet only through the account server:
// the sender parks a send while the receiver is away and stops; the receiver comes back,
// fetches every piece as one ranged chunk request, verifies and saves the files under
// their names and confirms them with receipts; the sender, started again, finds its send
// delivered and its janitor leaves no hold on the server. A sender that stays up with no
// path to the receiver learns of the delivery from the server's push.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/store/file_store.hpp"
#include "held_support.hpp"
#include "kivo-proto/hold/receipt.hpp"
#include "testing/async_support.hpp"
#include "testing/linked_devices.hpp"
#include "testing/random_bytes.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {
namespace held_transfer_test {

using namespace std::chrono_literals;
using engine::StateKind;
using engine::TransferEvent;
using engine::TransferState;
using kivo::testing::LinkedDevice;
using kivo::testing::LinkedDevices;

constexpr std::uint64_t kLeaf = 1u << 18;
constexpr std::uint64_t kStride = kLeaf + 16;

class HeldTransferTest : public kivo::testing::RuntimeFixture {
 protected:
  LinkedDevices net{rt};
  LinkedDevice& a = net.add("anna");
  LinkedDevice& b = net.add("bruno");
  kivo::testing::TempDir src;
};

TEST_F(HeldTransferTest, ASendParkedWhileTheReceiverIsAwayIsSavedWhenItComesBackAndEndsDelivered) {
  net.befriend(a, b);
  // Each device keeps its transfers in a file store beside its save folder, across starts.
  net.tune = [](engine::EngineConfig& c) {
    c.limits.hold_limits.hold_after = 300ms;
    const auto state = c.device.save_dir.parent_path() / "state";
    if (!store::create_state_layout(state)) throw std::runtime_error("no state folder");
    c.seams.store = std::make_shared<store::FileStore>(state);
  };
  net.start(a);
  net.wait_online(a);

  const std::vector<std::string> names{"empty.txt", "one.bin", "edge.bin", "big.bin"};
  const std::vector<std::vector<std::uint8_t>> contents{
      {}, kivo::testing::random_bytes(kLeaf, 1), kivo::testing::random_bytes(kLeaf + 1, 2),
      kivo::testing::random_bytes(20u << 20, 3)};
  const auto paths = write_sources(src.path(), names, contents);
  auto sent = net.send(a, b, paths);
  ASSERT_TRUE(sent) << sent.error().text();
  const TransferId id = *sent;
  net.wait([&] { return showed_held(a, id); });
  net.stop_engine(a);
  const auto holds = net.holds.holds();
  ASSERT_EQ(holds.size(), names.size());

  // B comes back: one incoming transfer, fetched from the holds, saved, confirmed.
  net.start(b);
  net.wait([&] { return b.transfers->last(id) == TransferState::saved(); });
  net.wait([&] {
    for (const auto& h : holds) {
      auto st = net.holds.status_of(h);
      if (!st || st->state != api::HoldState::Delivered) return false;
    }
    return true;
  });
  net.wait([&] { return b.inner()->incoming(id) == nullptr; });
  net.stop_engine(b);

  EXPECT_EQ(b.transfers->of<TransferEvent::Added>(id).size(), 1u);
  EXPECT_EQ(kivo::testing::list_dir(b.save_dir()), (std::vector<std::string>{"big.bin", "edge.bin", "empty.txt", "one.bin"}));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(kivo::testing::read_file(b.save_dir() / names[i]) == contents[i]) << names[i];
  }
  // Every chunk request is one ranged GET of at most 16 sealed leaves, and no byte is
  // fetched twice.
  std::uint64_t fetched = 0;
  std::size_t gets = 0;
  for (const auto& r : net.server.requests()) {
    if (r.method != "GET" || r.path().find("/chunks/") == std::string::npos) continue;
    ++gets;
    const auto range = r.header("range");
    ASSERT_TRUE(range) << r.target;
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last), 2) << *range;
    EXPECT_LE(last + 1 - first, 16 * kStride);
    fetched += last + 1 - first;
  }
  std::uint64_t sealed = 0;
  for (const auto& c : contents) sealed += c.size() + 16 * ((c.size() + kLeaf - 1) / kLeaf);
  EXPECT_EQ(fetched, sealed);
  EXPECT_GE(gets, 80u / 16);

  // A starts again: its sync finds the holds delivered with receipts that verify, the
  // send ends Delivered and the janitor deletes every hold.
  net.start(a);
  net.wait([&] { return a.transfers->last(id) == TransferState::delivered(); });
  net.wait([&] { return net.holds.holds().empty(); });
  for (const auto& h : holds) EXPECT_EQ(net.server.count("DELETE", "/v1/holds/" + h.to_base64()), 1u);
}

TEST_F(HeldTransferTest, ASenderThatStaysUpWithoutAPathLearnsOfTheDeliveryFromThePush) {
  net.befriend(a, b);
  // Each is shown the other at an address that leads nowhere: a socket that never answers.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sink(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string nowhere = "127.0.0.1:" + std::to_string(sink.local_endpoint().port());
  net.accounts.show_address(a.name, api::PeerAddr{a.cert.transport_key, std::nullopt, {nowhere}});
  net.accounts.show_address(b.name, api::PeerAddr{b.cert.transport_key, std::nullopt, {nowhere}});
  // Neither sync tick comes during the test: A only hears of the delivery from the push.
  net.tune = [](engine::EngineConfig& c) {
    c.limits.hold_limits.hold_after = 300ms;
    c.limits.hold_limits.sync_interval = 3600s;
  };
  net.start(a);
  net.wait_online(a);

  const std::vector<std::string> names{"one.bin", "three.bin"};
  const std::vector<std::vector<std::uint8_t>> contents{kivo::testing::random_bytes(1000, 4),
                                                        kivo::testing::random_bytes(3 * kLeaf - 1, 5)};
  const auto paths = write_sources(src.path(), names, contents);
  auto sent = net.send(a, b, paths);
  ASSERT_TRUE(sent) << sent.error().text();
  const TransferId id = *sent;
  net.wait([&] { return showed_held(a, id); });
  const auto holds = net.holds.holds();
  ASSERT_EQ(holds.size(), names.size());
  // A's syncs: its lists of the holds it sent.
  const auto sender_lists = [&, view = net.accounts.view()] {
    std::size_t n = 0;
    for (const auto& r : net.server.requests("GET", "/v1/holds"))
      if (r.target.find("role=sender") != std::string::npos && view.device_of(r) == a.device_key()) ++n;
    return n;
  };
  const auto lists_before = sender_lists();

  // B comes while A stays up: B fetches, saves and confirms; A hears it from the push.
  net.start(b);
  net.wait_online(b);
  net.wait([&] { return b.transfers->last(id) == TransferState::saved(); });
  net.wait([&] { return a.transfers->last(id) == TransferState::delivered(); });
  net.wait([&] { return net.holds.holds().empty(); });

  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(kivo::testing::read_file(b.save_dir() / names[i]) == contents[i]) << names[i];
  }
  EXPECT_EQ(sender_lists(), lists_before) << "the sender's sync did not run";
  EXPECT_FALSE(net.in_session(a, b.device_key()));
  for (const auto& r : a.transfers->of<TransferEvent::Route>(id)) EXPECT_EQ(r.route, engine::Route::Held);
  for (const auto& r : b.transfers->of<TransferEvent::Route>(id)) EXPECT_EQ(r.route, engine::Route::Held);
  for (const auto& h : holds) EXPECT_EQ(net.server.count("DELETE", "/v1/holds/" + h.to_base64()), 1u);
}

}  // namespace held_transfer_test
}  // namespace kivo::link::test
