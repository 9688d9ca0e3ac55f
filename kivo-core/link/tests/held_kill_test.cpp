// A receiver killed with SIGKILL at random points of a held download, several times, and
// started again on the same keys, store and save folder: every file is saved once, whole
// and under its own name, no part file is left, every hold ends delivered, and no leaf
// the receiver's stored state counted before a kill is fetched from the server again.
// The sender parks the files through the account server and stays stopped. The receiver
// runs as this test binary in a child process (the ReceiverChild test, which only runs
// when the parent passes it its folder).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "held_support.hpp"
#include "kivo-core/store/file_store.hpp"
#include "testing/async_support.hpp"
#include "testing/b3sum.hpp"
#include "testing/child_test.hpp"
#include "testing/linked_devices.hpp"
#include "testing/random_bytes.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {
namespace held_kill_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::StateKind;
using kivo::testing::LinkedDevice;
using kivo::testing::LinkedDevices;

// "<folder> <file count>": the stored device's folder and how many files it is to save.
constexpr const char* kChildSettings = "KIVO_HELD_KILL_RECEIVER";
constexpr std::uint64_t kLeaf = 1u << 18;
constexpr std::uint64_t kStride = kLeaf + 16;

// Every file saved and none partial.
bool all_saved(const fs::path& save, std::size_t count) {
  if (!fs::exists(save)) return false;
  const auto names = kivo::testing::list_dir(save);
  if (names.size() != count) return false;
  return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".kivopart"); });
}

// One chunk GET of the recorder: its hold, segment and the leaves its range covers.
struct ChunkGet {
  std::uint64_t seq = 0;
  HoldId hold;
  std::uint64_t first = 0;  // leaf of the file
  std::uint64_t end = 0;    // exclusive
};

std::vector<ChunkGet> chunk_gets(const kivo::testing::AccountServer& server) {
  std::vector<ChunkGet> out;
  for (const auto& r : server.requests()) {
    const auto path = r.path();
    const auto at = path.find("/chunks/");
    if (r.method != "GET" || at == std::string::npos) continue;
    const std::string prefix = "/v1/holds/";
    auto hold = HoldId::from_base64(path.substr(prefix.size(), at - prefix.size()));
    const std::uint64_t segment = std::stoull(path.substr(at + 8));
    std::uint64_t a = 0, b = 0;
    const auto range = r.header("range");
    if (!hold || !range || std::sscanf(range->c_str(), "bytes=%lu-%lu", &a, &b) != 2) {
      ADD_FAILURE() << "not a ranged chunk GET: " << r.target;
      continue;
    }
    out.push_back({r.seq, *hold, segment * 16 + a / kStride, segment * 16 + b / kStride + 1});
  }
  return out;
}

// The receiver's stored progress of the transfer: per hold, the leaves counted verified.
std::map<HoldId, IndexSet> stored_leaves(const fs::path& state, const TransferId& id) {
  std::map<HoldId, IndexSet> out;
  store::FileStore s(state);
  auto all = s.load();
  if (!all) return out;
  for (auto& t : *all) {
    auto* in = std::get_if<store::StoredTransfer::Incoming>(&t.value);
    if (!in || in->id != id || !in->state) continue;
    for (const auto& f : in->state->files) {
      if (f.hold) out[*f.hold] = f.verified;
    }
  }
  return out;
}

class HeldKillTest : public kivo::testing::RuntimeFixture {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return kivo::testing::run_on(rt, std::move(a));
  }
};

// The receiving side: runs until every file is saved and its transfer is forgotten.
TEST_F(HeldKillTest, ReceiverChild) {
  const char* settings = std::getenv(kChildSettings);
  if (settings == nullptr) GTEST_SKIP() << "runs only as the receiver of HeldKillTest.KilledReceiverResumes";
  std::istringstream in(settings);
  std::string folder;
  std::size_t count = 0;
  in >> folder >> count;
  const fs::path dir(folder);
  kivo::testing::StoredDevice b(rt, dir);
  b.tune = [state = dir / "state"](engine::EngineConfig& c) {
    if (!store::create_state_layout(state)) throw std::runtime_error("no state folder");
    c.seams.store = std::make_shared<store::FileStore>(state);
    // Small batches, so that a kill finds the download at any point.
    c.limits.hold_limits.download_limit = 2;
  };
  b.start();
  run(kivo::testing::eventually([&] {
    return all_saved(b.device().save_dir(), count) && kivo::testing::list_dir(dir / "state" / "transfers").empty();
  }));
}

pid_t spawn_receiver(const std::string& settings) {
  return kivo::testing::spawn_test_child("HeldKillTest.ReceiverChild", kChildSettings, settings);
}

TEST_F(HeldKillTest, KilledReceiverResumes) {
  if (std::getenv(kChildSettings) != nullptr) GTEST_SKIP() << "the receiver child runs only its own test";
  kivo::testing::AccountServerOptions options;
  options.recorded_body_limit = 0;
  LinkedDevices net(rt, options);
  LinkedDevice& a = net.add("anna");
  LinkedDevice& b = net.add_stored("bruno");
  net.befriend(a, b);
  net.tune = [](engine::EngineConfig& c) { c.limits.hold_limits.hold_after = 300ms; };
  net.start(a);
  net.wait_online(a);

  // A parks the files while B is away, and stops.
  kivo::testing::TempDir src;
  const std::vector<std::string> names{"big.bin", "empty.txt", "mid.bin", "one.bin", "three.bin"};
  const std::vector<std::vector<std::uint8_t>> contents{
      kivo::testing::random_bytes(20u << 20, 1), {}, kivo::testing::random_bytes(21 * kLeaf + 3, 2),
      kivo::testing::random_bytes(kLeaf, 3), kivo::testing::random_bytes(3 * kLeaf - 7, 4)};
  const auto paths = write_sources(src.path(), names, contents);
  auto sent = net.send(a, b, paths);
  ASSERT_TRUE(sent) << sent.error().text();
  const TransferId id = *sent;
  net.wait([&] { return showed_held(a, id); });
  net.stop_engine(a);
  const auto holds = net.holds.holds();
  ASSERT_EQ(holds.size(), names.size());
  net.release(b);

  // Every chunk answer a little late, so that kills land all over the download.
  for (const auto& h : holds) {
    const auto st = net.holds.status_of(h);
    ASSERT_TRUE(st);
    for (std::uint64_t i = 0; i < st->chunk_count; ++i) {
      std::vector<kivo::testing::Step> late(40, kivo::testing::Step::route([](kivo::testing::Reply& r) { r.delay = 15ms; }));
      net.server.script("GET", "/v1/holds/" + h.to_base64() + "/chunks/" + std::to_string(i), std::move(late));
    }
  }

  const std::string settings = b.dir.string() + " " + std::to_string(names.size());
  pid_t child = spawn_receiver(settings);
  ASSERT_GT(child, 0);
  const auto exited = [&](int& status) { return ::waitpid(child, &status, WNOHANG) == child; };

  // Kill points: chunk GETs seen by the server, drawn at random one after another.
  struct Kill {
    std::uint64_t seq = 0;  // the last request recorded by then
    std::map<HoldId, IndexSet> stored;
  };
  std::vector<Kill> kills;
  std::mt19937_64 g(std::random_device{}());
  std::size_t point = 0;
  int status = -1;
  bool ended = false;
  for (int k = 0; k < 5 && !ended; ++k) {
    point += std::uniform_int_distribution<std::size_t>(3, 14)(g);
    net.wait([&] { return chunk_gets(net.server).size() >= point || (ended = exited(status)); });
    if (ended) break;
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    Kill kill;
    const auto recorded = net.server.requests();
    kill.seq = recorded.empty() ? 0 : recorded.back().seq;
    kill.stored = stored_leaves(b.dir / "state", id);
    kills.push_back(std::move(kill));
    child = spawn_receiver(settings);
    ASSERT_GT(child, 0);
  }
  EXPECT_GE(kills.size(), 2u) << "the download ended before the kills";
  if (!ended) net.wait([&] { return exited(status); });
  ASSERT_TRUE(WIFEXITED(status)) << "the last receiver did not finish: status " << status << " after " << kills.size() << " kills";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Each file saved once, under its own name, whole; no part file left.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(kivo::testing::list_dir(b.save_dir()), sorted);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(kivo::testing::read_file(b.save_dir() / names[i]) == contents[i]);
    // A file's root is its plain BLAKE3 hash.
    if (kivo::testing::have_b3sum()) {
      EXPECT_EQ(kivo::testing::b3sum_hex(b.save_dir() / names[i]), kivo::testing::b3sum_hex(paths[i]));
    }
  }
  for (const auto& h : holds) EXPECT_EQ(net.holds.status_of(h)->state, api::HoldState::Delivered);

  // No leaf stored before a kill was asked for again after it.
  const auto gets = chunk_gets(net.server);
  std::size_t checked = 0;
  for (const auto& kill : kills) {
    for (const auto& get : gets) {
      if (get.seq <= kill.seq) continue;
      const auto it = kill.stored.find(get.hold);
      if (it == kill.stored.end()) continue;
      ++checked;
      for (auto leaf = get.first; leaf < get.end; ++leaf) {
        EXPECT_FALSE(it->second.contains(leaf)) << "leaf " << leaf << " of hold " << get.hold.to_base64()
                                                << " fetched again after kill at " << kill.seq;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace held_kill_test
}  // namespace kivo::link::test
