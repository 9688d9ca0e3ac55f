// Held files between two devices that meet only through the account server: a send
// parked while the receiver was away becomes one incoming transfer once its link
// connects and the sync has examined every file; a receiver that gets the same send
// directly attaches its held copies at once, refuses a copy of another root and confirms
// each saved file to the server through its copy.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kivo-core/engine/accept_policy.hpp"
#include "kivo-core/engine/hold/hold_runtime.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/link/hold.hpp"
#include "kivo-proto/hold/receipt.hpp"
#include "testing/async_support.hpp"
#include "testing/held_sender.hpp"
#include "testing/linked_devices.hpp"
#include "testing/random_bytes.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {
namespace held_receive_test {

using namespace std::chrono_literals;
using engine::TransferEvent;
using engine::TransferState;
using hold::Seen;
using kivo::testing::HeldFile;
using kivo::testing::HeldSender;
using kivo::testing::LinkedDevice;
using kivo::testing::LinkedDevices;

// This is 262144 bytes. The generated files are sized from it, so each spans at least two leaves.
constexpr std::size_t kLeaf = 1u << 18;

// Every offer waits for the user.
class AskEveryTime final : public engine::AcceptPolicy {
 public:
  std::string debug() const override { return "AskEveryTime"; }
  // The answer depends on neither the peer nor the offer, so a direct send stays unaccepted until
  // the test calls accept, and copies parked meanwhile meet a transfer that is still waiting.
  engine::AcceptDecision decide(const DeviceKey&, const peer::Offer&) override {
    engine::AcceptDecision d;
    d.kind = engine::AcceptDecision::Kind::AskUser;
    return d;
  }
};

// Builds the identity from the key store's secrets and the certificate alone, so a HeldSender can
// act for a device whose engine was never started. Failures throw because a gtest ASSERT cannot be
// used in a function that returns a value.
LocalIdentity identity_of(const LinkedDevice& d) {
  auto secrets = d.keys.current_secrets();
  if (!secrets) throw std::runtime_error(secrets.error().text());
  auto id = LocalIdentity::from_parts(secrets->transport, d.cert);
  if (!id) throw std::runtime_error("no identity");
  return *id;
}

// Loads the whole store again at each call and returns a copy of the record. A failed load and an
// unknown id both give nullopt, so a polling caller simply tries again.
std::optional<store::StoredTransfer::Incoming> stored_incoming(store::TransferStore& s, const TransferId& id) {
  auto all = s.load();
  if (!all) return std::nullopt;
  for (auto& t : *all) {
    if (auto* in = std::get_if<store::StoredTransfer::Incoming>(&t.value); in && in->id == id) return *in;
  }
  return std::nullopt;
}

class HeldReceiveTest : public kivo::testing::RuntimeFixture {
 protected:
  std::vector<HeldFile> some_files(std::size_t n) {
    std::vector<HeldFile> out;
    for (std::size_t i = 0; i < n; ++i) {
      // Size and seed both depend on the index, so mixed-up files would show: some_files(3) gives
      // 524288, 524388 and 524488 bytes from seeds 70, 71 and 72.
      out.push_back({"part " + std::to_string(i) + ".bin", kivo::testing::random_bytes(2 * kLeaf + 100 * i, 70 + i)});
    }
    return out;
  }
  std::vector<kivo::testing::ParkedFile> park(const TransferId& id, std::vector<HeldFile> files) {
    // The headers must be built while files still holds its bytes, since the next line moves both
    // away. The tests read the result by position, held[i] for files[i].
    auto headers = kivo::testing::held_send(id, files, 1700000000);
    auto parked = net.run(anna.park(b.cert, std::move(headers), std::move(files)));
    if (!parked) throw std::runtime_error(parked.error().text());
    return *parked;
  }
  // Goes through the engine's inner state, so the device must have been started first.
  hold::Runtime& runtime(const LinkedDevice& d) { return *d.inner()->hold; }

  LinkedDevices net{rt};
  LinkedDevice& a = net.add("anna");
  LinkedDevice& b = net.add("bruno");
  // Declaration order matters here: a and b refer into net, this service comes from a's link, and
  // anna is given a plain reference to it. Declared before anna, it is also destroyed after her.
  std::shared_ptr<engine::HoldService> annas_holds = link_hold(*a.link);
  HeldSender anna{identity_of(a), *annas_holds};
  kivo::testing::TempDir src;
};

TEST_F(HeldReceiveTest, ASendParkedWhileTheReceiverWasAwayBecomesOneTransferAfterItsLastFile) {
  net.befriend(a, b);
  TransferId id;
  id.bytes.fill(0x35);
  const auto files = some_files(3);
  const auto held = park(id, files);
  // The third header answers late, so the first two are seen waiting.
  const std::string third = "/v1/holds/" + held[2].hold.to_base64() + "/header";
  net.server.script("GET", third, {kivo::testing::Step::route([](kivo::testing::Reply& r) { r.delay = 1500ms; })});

  net.start(b);
  // Pending on two copies together with no incoming transfer shows that a partly examined send is
  // kept back. The delay on the third header has to outlast this wait.
  net.wait([&] {
    return runtime(b).seen(held[0].hold) == Seen::Pending && runtime(b).seen(held[1].hold) == Seen::Pending;
  });
  EXPECT_FALSE(b.inner()->incoming(id));
  EXPECT_TRUE(b.transfers->of<TransferEvent::Added>(id).empty());

  net.wait([&] { return b.inner()->incoming(id) != nullptr; });
  // Checked without a further wait: by the time the transfer can be looked up, its copies must
  // already count as attached.
  for (const auto& h : held) EXPECT_EQ(runtime(b).seen(h.hold), Seen::Attached);
  net.wait([&] { return !b.transfers->of<TransferEvent::Added>(id).empty(); });
  // Three holds must give a single Added event that lists all three files, not one event per hold.
  const auto added = b.transfers->of<TransferEvent::Added>(id);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].peer, a.device_key());
  EXPECT_TRUE(added[0].incoming);
  ASSERT_EQ(added[0].files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(added[0].files[i].name, files[i].name);
    EXPECT_EQ(added[0].files[i].size, files[i].bytes.size());
  }

  // Each file registered to its hold, with its manifest stored.
  auto& store = *b.inner()->config.seams.store;
  net.wait([&] {
    auto in = stored_incoming(store, id);
    // A record may be found before it has any state; that counts as not ready yet and the wait
    // goes on.
    if (!in || !in->state) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      if (in->state->files[i].hold != held[i].hold) return false;
    }
    return true;
  });
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto m = store.manifest(id, i);
    ASSERT_TRUE(m && *m);
    std::vector<std::uint8_t> bytes;
    // Dividing by 32 turns the manifest's byte length into the number of 32-byte entries to read
    // from entry 0, so 96 bytes would be 3 entries.
    ASSERT_TRUE((*m)->read(0, held[i].header.manifest.data.size() / 32, bytes));
    EXPECT_EQ(bytes, held[i].header.manifest.data);
  }
}

TEST_F(HeldReceiveTest, HeldCopiesOfADirectSendAreAttachedAtOnceAndConfirmedOnceSaved) {
  net.befriend(a, b);
  net.start(a);
  // Set after a's start and cleared after b's, so the asking policy reaches b alone.
  net.tune = [](engine::EngineConfig& c) { c.seams.accept = std::make_shared<AskEveryTime>(); };
  net.start(b);
  net.tune = nullptr;
  net.wait_online(a);
  net.wait_online(b);

  const auto files = some_files(2);
  std::vector<std::filesystem::path> paths;
  for (const auto& f : files) {
    paths.push_back(src.path() / f.name);
    kivo::testing::write_file(paths.back(), f.bytes);
  }
  auto sent = net.send(a, b, paths);
  ASSERT_TRUE(sent);
  const TransferId id = *sent;
  // The transfer must exist on b before anything is parked; otherwise the copies would be
  // collected as in the test above instead of joining a known transfer.
  net.wait([&] { return b.inner()->incoming(id) != nullptr; });

  // Held copies of the same send, and one of another root for file 0.
  const auto held = park(id, files);
  auto other = files;
  // One flipped bit keeps the name and size of file 0 but changes its content, and with it the
  // root.
  other[0].bytes[3] ^= 1;
  const auto wrong = park(id, {other[0]});
  // The user has not accepted yet, so attaching and refusing are both seen to happen while the
  // offer is still open.
  net.wait([&] {
    return runtime(b).seen(held[0].hold) == Seen::Attached && runtime(b).seen(held[1].hold) == Seen::Attached &&
           runtime(b).seen(wrong[0].hold) == Seen::Rejected;
  });

  ASSERT_TRUE(b.engine->accept(id));
  net.wait([&] {
    return a.transfers->last(id) == TransferState::delivered() && b.transfers->last(id) == TransferState::saved();
  });
  // Saved over the session, confirmed through the held copies.
  net.wait([&] {
    for (const auto& h : held) {
      auto st = net.holds.status_of(h.hold);
      if (!st || st->state != api::HoldState::Delivered) return false;
    }
    return true;
  });
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto receipt = net.holds.receipt_of(held[i].hold);
    ASSERT_TRUE(receipt);
    // Each receipt is checked against its own hold, file index and root as well as b's key and the
    // transfer id, so the two receipts are not interchangeable.
    EXPECT_TRUE(hold::verify_hold_receipt(*receipt, b.device_key(), 1, held[i].hold, id, i, held[i].header.file.root));
  }
  // The refused copy stays Ready on the server because b sent no confirmation for it, even though
  // file 0 itself was saved.
  EXPECT_EQ(net.holds.status_of(wrong[0].hold)->state, api::HoldState::Ready);
  EXPECT_EQ(runtime(b).seen(wrong[0].hold), Seen::Rejected);
}

}  // namespace held_receive_test
}  // namespace kivo::link::test
