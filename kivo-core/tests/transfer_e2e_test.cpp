// Whole transfers between two engines made by Engine::start over loopback QUIC: files
// landing under unique names, a connection cut mid-pull and resumed from what was
// stored, and a disk that runs full and frees up again.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <cstring>
#include <fstream>

#include "engine_test_support.hpp"
#include "kivo-core/engine/session/registry.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/event_log.hpp"
#include "testing/quick_retries.hpp"
#include "testing/random_bytes.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace transfer_e2e_test {

using namespace std::chrono_literals;
using testing::StartedEngine;

using testing::EventLog;
using testing::pump;

using testing::random_bytes;

// Two engines, a sending and b receiving, each with its own store, event log and save directory. A
// test calls start, writes source files, sends them and then waits on the event logs and stores,
// because the engines work in the background and report through events.
class TransferE2E : public EngineTest {
 protected:
  struct Side {
    testing::TempDir save;
    std::shared_ptr<store::MemoryStore> store = std::make_shared<store::MemoryStore>();
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    // Declared last, so it is destroyed before the store, log and directory it uses; empty until
    // start.
    std::optional<StartedEngine> engine;
  };

  EngineConfig config_for(const TestDevice& d, Side& side) {
    auto c = testing::loopback_config(d, std::make_shared<testing::FakeContacts>());
    c.device.save_dir = side.save.path();
    c.seams.store = side.store;
    testing::quick_retries(c);
    c.limits.receive_interval = 50ms;
    return c;
  }

  // Starts both engines (b's configuration changed by `tune`) and makes them contacts.
  void start(const std::function<void(EngineConfig&)>& tune = {}) {
    auto ca = config_for(da, a);
    auto cb = config_for(db, b);
    if (tune) tune(cb);
    a.engine.emplace(rt, da, std::move(ca));
    b.engine.emplace(rt, db, std::move(cb));
    // The addresses are asked of running engines, so the contacts are filled in after both are up.
    a.engine->know(db, b.engine->addr());
    b.engine->know(da, a.engine->addr());
    async::spawn(rt.executor(), pump(std::move(a.engine->events()), a.events));
    async::spawn(rt.executor(), pump(std::move(b.engine->events()), b.events));
  }
  void TearDown() override {
    // The engines may be unset if start was not reached or threw.
    if (a.engine) run(a.engine->shutdown());
    if (b.engine) run(b.engine->shutdown());
  }

  std::filesystem::path source(const std::string& name, std::span<const std::uint8_t> bytes) {
    const auto p = src.path() / name;
    testing::write_file(p, bytes);
    return p;
  }
  TransferId send(std::vector<std::filesystem::path> paths) {
    // One empty name per path, sized before paths is moved away.
    std::vector<std::optional<std::string>> names(paths.size());
    auto r = run(a.engine->engine().send_album(db.device_key(), std::move(paths), std::move(names), "for you",
                                               std::nullopt));
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }
  static bool stored_nothing(const Side& s) {
    // A load that fails counts as not empty, so a wait on this keeps polling.
    auto all = s.store->load();
    return all && all->empty();
  }
  void wait(std::function<bool()> cond) { run(testing::eventually(std::move(cond))); }
  void wait_done(const TransferId& id) {
    // The final events alone are not enough: both stores must also have dropped the transfer, so
    // that the checks that follow do not run while either side still holds a record.
    wait([&] {
      return a.events->last(id) == TransferState::delivered() && b.events->last(id) == TransferState::saved() &&
             stored_nothing(a) && stored_nothing(b);
    });
  }

  const TestDevice da = TestDevice::make(1);
  const TestDevice db = TestDevice::make(2);
  testing::TempDir src;
  Side a;
  Side b;
};

TEST_F(TransferE2E, ThreeFilesLandUnderUniqueNamesWithoutTouchingWhatIsThere) {
  start();
  // These 12 bytes must survive, so the incoming report.pdf has to take the name report (1).pdf.
  testing::write_file(b.save / "report.pdf", "already here");
  std::string text;
  while (text.size() < 40000) text += "a line of notes that compresses well\n";
  const std::vector<std::vector<std::uint8_t>> contents{
      std::vector<std::uint8_t>(text.begin(), text.end()),
      random_bytes(1500000, 1),  // several leaves: fetched with its manifest
      random_bytes(300000, 2),
  };
  const std::vector<std::string> names{"notes.txt", "photo.bin", "report.pdf"};
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < names.size(); ++i) paths.push_back(source(names[i], contents[i]));

  const auto id = send(paths);
  wait_done(id);

  const std::vector<std::string> landed{"notes.txt", "photo.bin", "report (1).pdf"};
  auto done = b.events->saved(id);
  // Files may finish in any order, so they are sorted by index before being matched with the
  // names.
  std::sort(done.begin(), done.end(), [](const auto& x, const auto& y) { return x.file < y.file; });
  ASSERT_EQ(done.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(landed[i]);
    EXPECT_EQ(done[i].file, i);
    EXPECT_EQ(done[i].path, (b.save / landed[i]).string());
    EXPECT_EQ(testing::read_file(b.save / landed[i]), contents[i]);
  }
  EXPECT_EQ(testing::read_file(b.save / "report.pdf").size(), 12u);
  auto left = testing::list_dir(b.save.path());
  std::sort(left.begin(), left.end());
  // The exact listing also shows that no part file stayed behind.
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "photo.bin", "report (1).pdf", "report.pdf"}));
  // Progress counts raw bytes, not compressed ones. The text is 1082 lines of 37 bytes, 40034 in
  // all, as 1081 lines stop at 39997, so the sum is 1840034.
  EXPECT_EQ(b.events->done(id), 1500000u + 300000u + text.size());
}

TEST_F(TransferE2E, ALinkAtTheNameIsLeftAloneAndTheFileLandsUnderTheNextName) {
  start();
  // The link points nowhere, so a check that follows links would call the name free and a write
  // could go through it. The name has to count as taken.
  std::filesystem::create_symlink("/nonexistent", b.save / "big.bin");
  const auto bytes = random_bytes(700000, 3);
  const auto id = send({source("big.bin", bytes)});
  wait_done(id);
  EXPECT_EQ(testing::read_file(b.save / "big (1).bin"), bytes);
  // symlink_status looks at the link itself; status would follow it and find no file.
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(b.save / "big.bin")));
  EXPECT_EQ(std::filesystem::read_symlink(b.save / "big.bin"), "/nonexistent");
}

// Offers wait for the user.
class AskUser final : public AcceptPolicy {
 public:
  std::string debug() const override { return "AskUser"; }
  AcceptDecision decide(const DeviceKey&, const peer::Offer&) override {
    return AcceptDecision::ask_user(peer::DeferReason::Other);
  }
};

TEST_F(TransferE2E, ASourceChangedAfterTheOfferFailsThatFileAloneAndTheOthersLand) {
  // The offer waits for the user, which leaves a gap between hashing and pulling in which the
  // source can change.
  start([](EngineConfig& c) { c.seams.accept = std::make_shared<AskUser>(); });
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<std::filesystem::path> paths;
  for (std::uint32_t i = 0; i < 7; ++i) {
    contents.push_back(random_bytes(900000 + i * 1000, 10 + i));
    paths.push_back(source("f" + std::to_string(i) + ".bin", contents.back()));
  }
  const auto id = send(paths);
  wait([&] { return b.events->last(id) && b.events->last(id)->kind == StateKind::Paused; });

  // Eight bytes of the fourth file overwritten after it was hashed and offered.
  {
    // Opening for reading as well as writing keeps the content; out alone would truncate the file.
    // The write lies inside its 903000 bytes, so the size stays the same and just the content
    // differs.
    std::fstream f(paths[3], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(300000);
    f.write("CHANGED!", 8);
  }
  ASSERT_TRUE(b.engine->engine().accept(id));

  wait([&] {
    // One bad file marks the whole transfer as failed on both sides, although the other six are
    // saved.
    return a.events->last(id) == TransferState::failed(ErrorCode::SourceChanged) &&
           b.events->last(id) == TransferState::failed(ErrorCode::SourceChanged) && stored_nothing(a) &&
           stored_nothing(b);
  });
  auto done = b.events->saved(id);
  std::sort(done.begin(), done.end(), [](const auto& x, const auto& y) { return x.file < y.file; });
  ASSERT_EQ(done.size(), 6u);
  // i walks the seven files and k the six saved ones: after file 3 is skipped, i = 4 is compared
  // with done[3].
  for (std::uint32_t i = 0, k = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      EXPECT_FALSE(std::filesystem::exists(b.save / "f3.bin"));
      continue;
    }
    EXPECT_EQ(done[k++].file, i);
    EXPECT_EQ(testing::read_file(b.save / ("f" + std::to_string(i) + ".bin")), contents[i]);
  }
  const auto failed = b.events->of<TransferEvent::FileFailed>(id);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].file, 3u);
  EXPECT_EQ(failed[0].code, ErrorCode::SourceChanged);
  const auto sent_failed = a.events->of<TransferEvent::FileFailed>(id);
  ASSERT_EQ(sent_failed.size(), 1u);
  EXPECT_EQ(sent_failed[0].file, 3u);
  EXPECT_EQ(a.events->of<TransferEvent::FileDone>(id).size(), 6u);
  EXPECT_EQ(testing::list_dir(b.save.path()).size(), 6u);  // no part file left behind
}

TEST_F(TransferE2E, ACutConnectionPausesOfflineAndTheNextSessionGoesOnFromTheStoredLeaves) {
  // One leaf at a time, so that the cut comes while the pull is under way.
  start([](EngineConfig& c) {
    c.tuning.adaptive = false;
    c.tuning.lanes = 1;
    c.tuning.leaves_per_request = 1;
    c.tuning.pipeline_depth = 1;
  });
  const auto data = random_bytes(48u << 20, 3);
  const auto id = send({source("big.bin", data)});
  // Held from here, so that the counter of bytes served can still be read after the transfer is
  // finished.
  auto outgoing = a.engine->inner()->outgoing(id);
  ASSERT_TRUE(outgoing);
  wait([&] { return b.events->done(id) > 0; });

  // Neither side can dial the other for now.
  const auto offline = [](auto& c) { c.addr.reset(); };
  // The addresses go before the cut; with them in place a side could reconnect at once and the
  // offline pause might not be seen.
  a.engine->contacts().change(db.device_key(), offline);
  b.engine->contacts().change(da.device_key(), offline);
  // Bytes stored before the cut. More may arrive until the session closes, which just lowers what
  // is left, so the bound at the end still holds: with 20971520 of 50331648 stored, at most
  // 29360128 may be served again.
  const std::uint64_t stored = b.events->done(id);
  // If the file were already complete there would be nothing to resume.
  ASSERT_LT(stored, data.size());
  auto s = session::live(*b.engine->inner(), da.device_key());
  ASSERT_TRUE(s);
  s->close_normal("cut");
  wait([&] { return b.events->last(id) == TransferState::paused_offline(); });
  const std::uint64_t served_before = outgoing->served_raw.load();

  a.engine->contacts().change(db.device_key(), [&](auto& c) { c.addr = b.engine->addr(); });
  b.engine->contacts().change(da.device_key(), [&](auto& c) { c.addr = a.engine->addr(); });
  a.engine->engine().retry_now();
  b.engine->engine().retry_now();
  wait_done(id);

  EXPECT_EQ(testing::read_file(b.save / "big.bin"), data);
  // Only what was not stored crossed again.
  EXPECT_LE(outgoing->served_raw.load() - served_before, data.size() - stored);
}

TEST_F(TransferE2E, AFullDiskPausesTheReceiveUntilSpaceIsFreed) {
  // Shared with the engine, so the test can raise it while the receive is paused. 3 MiB is less
  // than the 8 MiB file, so space runs out part way.
  auto budget = std::make_shared<std::atomic<std::int64_t>>(3 << 20);
  start([&](EngineConfig& c) { c.test.receive_space_budget = budget; });
  const auto data = random_bytes(8u << 20, 4);
  const auto id = send({source("large.bin", data)});
  wait([&] { return b.events->last(id) == TransferState::paused_peer(ErrorCode::StorageFull); });
  // The final name must not appear while the file is incomplete.
  EXPECT_FALSE(std::filesystem::exists(b.save / "large.bin"));

  budget->store(std::int64_t{1} << 40);
  wait_done(id);
  EXPECT_EQ(testing::read_file(b.save / "large.bin"), data);
  EXPECT_TRUE(b.events->showed(id, TransferState::receiving()));
}

TEST_F(TransferE2E, ALargeFileAndAThousandSmallOnesLandWholeOverFourLanes) {
  start([](EngineConfig& c) {
    c.tuning.adaptive = false;
    c.tuning.lanes = 4;
  });
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<std::filesystem::path> paths;
  contents.push_back(random_bytes(200u << 20, 5));
  paths.push_back(source("large.bin", contents.back()));
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // Sizes run from 1000 bytes to 1000 + 61 * 999 = 61939, each with its own seed, so content
    // landing under a wrong name would be noticed.
    contents.push_back(random_bytes(1000 + 61 * i, 100 + i));
    paths.push_back(source("small-" + std::to_string(i) + ".bin", contents.back()));
  }
  const auto id = send(paths);
  wait_done(id);

  ASSERT_EQ(b.events->saved(id).size(), contents.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto landed = b.save / paths[i].filename();
    ASSERT_EQ(testing::read_file(landed), contents[i]) << landed;
  }
  EXPECT_EQ(testing::list_dir(b.save.path()).size(), contents.size()) << "a part file was left behind";
}

}  // namespace transfer_e2e_test
}  // namespace kivo::engine
