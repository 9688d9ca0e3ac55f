// A receiving engine killed with SIGKILL at random points of a transfer, several times,
// and started again on the same store and save folder: every restart resumes, the saved
// files match what was sent, nothing lands twice and no part file is left. The receiver
// runs as this test binary in a child process (the ReceiverChild test, which only runs
// when the parent passes it its settings).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>

#include "engine_test_support.hpp"
#include "kivo-core/engine/address_book.hpp"
#include "kivo-core/store/file_store.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "testing/child_test.hpp"
#include "testing/engine_defaults.hpp"
#include "testing/event_log.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/started_engine.hpp"
#include "testing/quick_retries.hpp"
#include "testing/random_bytes.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace crash_test {

using namespace std::chrono_literals;
using testing::StartedEngine;
namespace fs = std::filesystem;

// "<folder> <sender port> <own port>"; the folder holds "key" (the receiver's PKCS#8) and
// "sender" (the sender's device key).
constexpr const char* kChildSettings = "KIVO_CRASH_RECEIVER";

// The two devices. Device keys are drawn at random, so the parent hands the child the
// receiver's key (written once, kept across restarts) and the sender's public key;
// transport keys come from fixed seeds in every process.
const TestDevice& sender() {
  static const TestDevice d = TestDevice::make(1);
  return d;
}
TransportKey receiver_transport() { return TestDevice::make(2).transport_key(); }

LocalIdentity receiver_identity(const SoftwareDeviceSigner& signer) {
  auto hold = HoldSecret::generate();
  auto id = LocalIdentity::certify(signer, TransportSecret(testing::test_seed(2)), *hold, 1, 1700000000);
  if (!id) throw std::runtime_error("certify");
  return std::move(*id);
}

testing::FakeContacts::Contact contact(const DeviceKey& device, const TransportKey& transport, PeerAddr addr) {
  testing::FakeContacts::Contact c;
  c.device = device;
  c.transport = transport;
  c.generation = 1;
  c.addr = std::move(addr);
  return c;
}

PeerAddr loopback(const TransportKey& t, unsigned short port) {
  return peer_addr(net::DialTarget{t, std::nullopt, {"127.0.0.1:" + std::to_string(port)}});
}

unsigned short free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

EngineConfig config_of(LocalIdentity me, testing::FakeContacts::Contact other, unsigned short own_port) {
  auto contacts = std::make_shared<testing::FakeContacts>();
  contacts->add(std::move(other));
  auto c = testing::test_config(std::move(me));
  c.seams.contacts = contacts;
  c.seams.addresses = contacts;
  c.test.binding.addrs = {{boost::asio::ip::make_address_v4("127.0.0.1"), own_port}};
  c.test.timing.stop_answers = 300ms;
  c.test.timing.drain = 3000ms;
  testing::quick_retries(c);
  c.limits.receive_interval = 20ms;
  return c;
}

using testing::random_bytes;

class CrashTest : public EngineTest {};

// The receiving side: runs until a transfer it saved is forgotten, then ends.
TEST_F(CrashTest, ReceiverChild) {
  const char* settings = std::getenv(kChildSettings);
  if (settings == nullptr) GTEST_SKIP() << "runs only as the receiver of CrashTest.KilledReceiverResumes";
  std::istringstream in(settings);
  std::string folder;
  unsigned short sender_port = 0;
  unsigned short own_port = 0;
  in >> folder >> sender_port >> own_port;
  const fs::path dir(folder);
  ASSERT_TRUE(store::create_state_layout(dir / "state"));
  auto key = testing::read_file(dir / "key");
  auto signer = SoftwareDeviceSigner::from_pkcs8(key);
  ASSERT_TRUE(signer);
  const auto sender_bytes = testing::read_file(dir / "sender");
  DeviceKey sender_key;
  ASSERT_EQ(sender_bytes.size(), sender_key.bytes.size());
  std::copy(sender_bytes.begin(), sender_bytes.end(), sender_key.bytes.begin());
  auto c = config_of(receiver_identity(*signer),
                     contact(sender_key, sender().transport_key(), loopback(sender().transport_key(), sender_port)),
                     own_port);
  c.device.save_dir = dir / "save";
  c.seams.store = std::make_shared<store::FileStore>(dir / "state");
  // Small steps, so that a kill finds the pull at any point.
  c.tuning.adaptive = false;
  c.tuning.lanes = 2;
  c.tuning.leaves_per_request = 2;
  c.tuning.pipeline_depth = 2;
  StartedEngine b(rt, TestDevice::make(2), std::move(c));
  auto events = std::make_shared<testing::EventLog>();
  async::spawn(rt.executor(), testing::pump(std::move(b.events()), events));
  run(testing::eventually([&] {
    bool saved = false;
    for (const auto& e : events->all()) {
      const auto* s = std::get_if<TransferEvent::State>(&e.value);
      if (s && s->state == TransferState::saved()) saved = true;
    }
    return saved && testing::list_dir(dir / "state" / "transfers").empty();
  }));
  run(b.shutdown());
}

pid_t spawn_receiver(const std::string& settings) {
  return kivo::testing::spawn_test_child("CrashTest.ReceiverChild", kChildSettings, settings);
}

TEST_F(CrashTest, KilledReceiverResumes) {
  if (std::getenv(kChildSettings) != nullptr) GTEST_SKIP() << "the receiver child runs only its own test";
  testing::TempDir base;
  fs::create_directories(base / "save");
  const auto sender_port = free_udp_port();
  const auto receiver_port = free_udp_port();
  std::ostringstream settings;
  settings << base.path().string() << ' ' << sender_port << ' ' << receiver_port;

  auto signer = SoftwareDeviceSigner::generate();
  ASSERT_TRUE(signer);
  const auto receiver_key = signer->device_key();
  testing::write_file(base / "key", signer->pkcs8().span());
  testing::write_file(base / "sender", sender().device_key().span());
  auto ca = config_of(sender().identity(),
                      contact(receiver_key, receiver_transport(), loopback(receiver_transport(), receiver_port)),
                      sender_port);
  testing::TempDir src;
  ca.device.save_dir = src.path();
  ca.seams.store = std::make_shared<store::MemoryStore>();
  StartedEngine a(rt, sender(), std::move(ca));
  auto events = std::make_shared<testing::EventLog>();
  async::spawn(rt.executor(), testing::pump(std::move(a.events()), events));

  const std::vector<std::string> names{"big.bin", "mid.bin", "small.bin"};
  const std::vector<std::vector<std::uint8_t>> contents{random_bytes(40u << 20, 1), random_bytes(3u << 20, 2),
                                                        random_bytes(100000, 3)};
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back(src / names[i]);
    testing::write_file(paths.back(), contents[i]);
  }

  pid_t child = spawn_receiver(settings.str());
  ASSERT_GT(child, 0);
  std::vector<std::optional<std::string>> given(paths.size());
  auto sent = run(a.engine().send_album(receiver_key, paths, given, std::nullopt, std::nullopt));
  ASSERT_TRUE(sent) << sent.error().text();
  const auto id = *sent;
  auto outgoing = a.inner()->outgoing(id);
  ASSERT_TRUE(outgoing);

  // Kill points: served bytes drawn at random, one after another. The seed is printed, and
  // KIVO_CRASH_SEED replays it.
  const std::uint64_t seed = []() -> std::uint64_t {
    if (const char* given_seed = std::getenv("KIVO_CRASH_SEED")) return std::strtoull(given_seed, nullptr, 10);
    std::random_device device;
    return std::uint64_t{device()} << 32 | std::uint64_t{device()};
  }();
  std::cout << "kill points from KIVO_CRASH_SEED=" << seed << std::endl;
  SCOPED_TRACE("KIVO_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 g(seed);
  std::uint64_t point = 0;
  int kills = 0;
  for (int k = 0; k < 4; ++k) {
    point += std::uniform_int_distribution<std::uint64_t>(1u << 20, 8u << 20)(g);
    const bool reached = [&] {
      run(testing::eventually(
          [&] { return outgoing->served_raw.load() >= point || events->last(id) == TransferState::delivered(); }));
      return outgoing->served_raw.load() >= point && events->last(id) != TransferState::delivered();
    }();
    if (!reached) break;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ++kills;
    child = spawn_receiver(settings.str());
    ASSERT_GT(child, 0);
    a.engine().retry_now();
  }
  EXPECT_GE(kills, 2) << "the transfer ended before the kills";

  int status = -1;
  run(testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status)) << "the last receiver did not finish";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  run(testing::eventually([&] { return events->last(id) == TransferState::delivered(); }));

  // Each file saved once, under its own name, with what was sent; no part file left.
  EXPECT_EQ(testing::list_dir(base / "save"), names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(testing::read_file(base / "save" / names[i]) == contents[i]);
  }
  run(a.shutdown());
}

}  // namespace crash_test
}  // namespace kivo::engine
