// The transfer phase of a receive against a sender played by hand: a raw peer on the
// control stream and the scripted lane server on the same connection. What the
// receiver tells the sender (accept first, resume later, delivered until acknowledged,
// its pauses) and how it takes the sender's errors.

#include <filesystem>
#include <functional>

#include "engine_test_support.hpp"
#include "kivo-core/files/landing.hpp"
#include "kivo-core/files/part.hpp"
#include "kivo-core/util/select.hpp"
#include "testing/lane_server.hpp"
#include "testing/probe_store.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine {
namespace receive_phase_test {

using namespace std::chrono_literals;
using testing::LaneServer;
using testing::StartedEngine;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

class ReceivePhase : public EngineTest {
 protected:
  void start(std::shared_ptr<std::atomic<std::int64_t>> budget = nullptr,
             const std::function<void(EngineConfig&)>& adjust = {}) {
    auto c = testing::loopback_config(me, std::make_shared<testing::FakeContacts>());
    c.device.save_dir = save.path();
    c.seams.store = store;
    c.limits.retry_min = 20ms;
    c.limits.retry_max = 100ms;
    c.limits.receive_interval = 20ms;
    c.test.receive_space_budget = std::move(budget);
    if (adjust) adjust(c);
    engine.emplace(rt, me, std::move(c));
    raw.emplace(sender);
    engine->know(sender, raw->addr());
  }
  void TearDown() override {
    if (engine) run(engine->shutdown());
    if (raw) run(raw->close());
  }

  // A session from the sender (restarted, so that it displaces the last one); its lanes
  // are served once a transfer was offered.
  RawStream connect() {
    raw->instance += 1;
    auto r = run(raw->handshake(engine->addr(), raw->hello(++sessions, 0)));
    if (!r || !std::holds_alternative<peer::Hello>(r->answer)) throw std::runtime_error("no session");
    if (server) async::spawn(rt.executor(), server->serve(r->stream.conn));
    return std::move(r->stream);
  }
  void offer(RawStream& s, std::vector<std::vector<std::uint8_t>> contents,
             std::function<testing::LeafAct(std::uint32_t, std::uint64_t, unsigned)> leaf_script = {}) {
    std::vector<testing::ServedFile> served;
    peer::Offer o;
    o.transfer_id = id;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      served.push_back(testing::served_file(std::move(contents[i])));
      o.files.push_back(served.back().entry("file" + std::to_string(i) + ".bin"));
    }
    server = std::make_shared<LaneServer>(id, std::move(served));
    server->leaf_script = std::move(leaf_script);  // before the first lane can ask
    async::spawn(rt.executor(), server->serve(s.conn));
    ASSERT_TRUE(run(s.send_message(o)));
  }
  // The next message other than progress.
  peer::ControlMessage next(RawStream& s) {
    for (;;) {
      auto m = run(s.next_message());
      if (!m) throw std::runtime_error("control stream ended");
      if (!std::holds_alternative<peer::Progress>(*m)) return *m;
    }
  }
  std::optional<TransferState> last_state() {
    std::optional<TransferState> out;
    while (auto e = testing::try_next_event(engine->events())) {
      if (auto* s = std::get_if<TransferEvent::State>(&e->value); s && s->id == id) out = s->state;
    }
    return out;
  }
  void wait_state(const TransferState& want) {
    auto wait = [&]() -> awaitable<void> {
      for (;;) {
        auto e = co_await testing::next_event(engine->events());
        if (!e) throw std::runtime_error("events closed");
        if (auto* s = std::get_if<TransferEvent::State>(&e->value); s && s->id == id && s->state == want) co_return;
      }
    };
    run(wait());
  }
  // Events of the transfer until its state is `want`: the FileDone paths by file, each
  // reported once.
  std::map<std::uint32_t, std::string> files_done_until(const TransferState& want) {
    std::map<std::uint32_t, std::string> done;
    auto wait = [&]() -> awaitable<void> {
      for (;;) {
        auto e = co_await testing::next_event(engine->events());
        if (!e) throw std::runtime_error("events closed");
        if (auto* d = std::get_if<TransferEvent::FileDone>(&e->value); d && d->id == id) {
          if (!done.emplace(d->file, d->path.value_or("")).second) ADD_FAILURE() << "file " << d->file << " done twice";
        }
        if (auto* s = std::get_if<TransferEvent::State>(&e->value); s && s->id == id && s->state == want) co_return;
      }
    };
    run(wait());
    return done;
  }
  static inline const store::StoreError kStoreFull{"state.cbor: No space left on device", true};
  // The next state event of the transfer, with its reason.
  TransferEvent::State next_state() {
    TransferEvent::State out;
    auto wait = [&]() -> awaitable<void> {
      for (;;) {
        auto e = co_await testing::next_event(engine->events());
        if (!e) throw std::runtime_error("events closed");
        if (auto* s = std::get_if<TransferEvent::State>(&e->value); s && s->id == id) {
          out = *s;
          co_return;
        }
      }
    };
    run(wait());
    return out;
  }

  // After the sender heard `resume`: it answers, hears the file delivered, acknowledges it,
  // and the receive ends Saved with the file's content under its name.
  void acknowledged_to_saved(RawStream& s, std::uint32_t file, const std::vector<std::uint8_t>& content) {
    ASSERT_TRUE(run(s.send_message(peer::ResumeAck{id, std::nullopt, {}})));
    EXPECT_EQ(next(s), peer::ControlMessage(peer::Delivered{id, {file}}));
    ASSERT_TRUE(run(s.send_message(peer::DeliveredAck{id, {file}})));
    wait_state(TransferState::saved());
    EXPECT_EQ(testing::read_file(save / ("file" + std::to_string(file) + ".bin")), content);
  }

  bool stored_nothing() {
    auto all = store->load();
    return all && all->empty();
  }

  const TestDevice me = TestDevice::make(2);
  const TestDevice sender = TestDevice::make(1);
  const TransferId id = tid(40);
  testing::TempDir save;
  std::shared_ptr<testing::ProbeStore> store = std::make_shared<testing::ProbeStore>();
  std::optional<StartedEngine> engine;
  std::optional<RawPeer> raw;
  std::shared_ptr<LaneServer> server;
  std::uint64_t sessions = 0;
};

TEST_F(ReceivePhase, DeliveredIsSentAgainUntilTheSenderAcknowledgesIt) {
  start();
  auto s = connect();
  offer(s, {bytes(1000, 1), bytes(700000, 2)});
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  // One batch or two, then the delivery phase's own message with every saved file.
  std::set<std::uint32_t> told;
  for (;;) {
    auto m = next(s);
    auto* d = std::get_if<peer::Delivered>(&m);
    ASSERT_TRUE(d) << "message " << m.index();
    if (d->files == std::vector<std::uint32_t>{0, 1} && told.size() == 2) break;
    told.insert(d->files.begin(), d->files.end());
  }
  // Without an acknowledgement it comes again after each wait.
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Delivered{id, {0, 1}}));
  ASSERT_TRUE(run(s.send_message(peer::DeliveredAck{id, {0}})));
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Delivered{id, {1}}));
  ASSERT_TRUE(run(s.send_message(peer::DeliveredAck{id, {1}})));
  run(testing::eventually([&] { return stored_nothing(); }));
  EXPECT_EQ(testing::read_file(save / "file1.bin"), bytes(700000, 2));
}

TEST_F(ReceivePhase, ABusySenderIsWaitedForAndResumedAndTooLargeFails) {
  start();
  auto s = connect();
  // The second file's leaves never come: the pull is under way when the sender answers.
  offer(s, {bytes(1000, 1), bytes(3 << 18, 2)}, [](std::uint32_t file, std::uint64_t, unsigned) {
    return file == 1 ? testing::LeafAct::Stall : testing::LeafAct::Plain;
  });
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Delivered{id, {0}}));

  ASSERT_TRUE(run(s.send_message(peer::PeerError{id, ErrorCode::Busy, "busy"})));
  wait_state(TransferState::paused_peer(ErrorCode::Busy));
  // After the retry wait the same session hears `resume` with what is stored.
  auto m = next(s);
  auto* r = std::get_if<peer::Resume>(&m);
  ASSERT_TRUE(r) << "message " << m.index();
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_TRUE(r->files[0].saved);
  EXPECT_FALSE(r->files[1].saved);
  ASSERT_TRUE(run(s.send_message(peer::ResumeAck{id, std::nullopt, {}})));
  // The saved file is not acknowledged yet: it is named again.
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Delivered{id, {0}}));
  wait_state(TransferState::receiving());

  ASSERT_TRUE(run(s.send_message(peer::PeerError{id, ErrorCode::TooLarge, "too large"})));
  wait_state(TransferState::failed(ErrorCode::TooLarge));
  run(testing::eventually([&] { return stored_nothing(); }));
  // The saved file stays, the unfinished one's part file goes; nothing is sent back.
  EXPECT_TRUE(std::filesystem::exists(save / "file0.bin"));
  EXPECT_FALSE(std::filesystem::exists(save / "file1.bin.kivopart"));
}

TEST_F(ReceivePhase, AFullDiskIsToldOncePerSessionUntilThereIsSpace) {
  auto budget = std::make_shared<std::atomic<std::int64_t>>(1 << 20);
  start(budget);
  auto s = connect();
  offer(s, {bytes(4 << 20, 3)});
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  const peer::ControlMessage full{peer::PeerError{id, ErrorCode::StorageFull, "receiver paused"}};
  EXPECT_EQ(next(s), full);
  wait_state(TransferState::paused_peer(ErrorCode::StorageFull));

  // A new session from the sender is told once too; the old one is not told again.
  auto second = connect();
  EXPECT_EQ(next(second), full);
  budget->store(std::int64_t{1} << 40);
  auto m = next(second);
  ASSERT_TRUE(std::holds_alternative<peer::Resume>(m)) << "message " << m.index();
  acknowledged_to_saved(second, 0, bytes(4 << 20, 3));
}

TEST_F(ReceivePhase, SpaceFreedAfterALongWaitIsTakenAtTheNextLook) {
  // The retry wait may grow to 30 s; the free space is looked at every poll all the same.
  auto budget = std::make_shared<std::atomic<std::int64_t>>(1 << 20);
  auto looks = std::make_shared<std::atomic<int>>(0);  // outlives the test body with the engine
  start(budget, [&](EngineConfig& c) {
    c.limits.retry_max = 30s;
    c.test.timing.space_poll = 20ms;
    c.test.free_space = [looks](const std::filesystem::path& dir) {
      ++*looks;
      return files::available_space(dir);
    };
  });
  auto s = connect();
  offer(s, {bytes(4 << 20, 4)});
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next(s), peer::ControlMessage(peer::PeerError{id, ErrorCode::StorageFull, "receiver paused"}));
  wait_state(TransferState::paused_peer(ErrorCode::StorageFull));

  // Far more looks than a doubling wait would make in the same time.
  const int paused_at = looks->load();
  ASSERT_TRUE(run(async::with_timeout(30s, testing::eventually([&] { return looks->load() >= paused_at + 20; }))))
      << "looks while waiting: " << looks->load() - paused_at;

  // The first look after the space is freed ends the wait: the sender is asked to resume.
  const int freed_at = looks->load();
  budget->store(std::int64_t{1} << 40);
  auto m = next(s);
  ASSERT_TRUE(std::holds_alternative<peer::Resume>(m)) << "message " << m.index();
  EXPECT_LE(looks->load() - freed_at, 2);
  acknowledged_to_saved(s, 0, bytes(4 << 20, 4));
}

TEST_F(ReceivePhase, FilesThatLandedAreReportedOnceTheWriteRecordingThemSucceeds) {
  start();
  // The state naming the first saved file is refused, and every later one until healed.
  store->on_incoming_state = [p = store.get()](const TransferId&, const store::IncomingState& st) {
    if (std::any_of(st.files.begin(), st.files.end(), [](const auto& f) { return f.saved.has_value(); }))
      p->fail("save_incoming_state", kStoreFull);
  };
  auto s = connect();
  offer(s, {bytes(1000, 1), bytes(2000, 2), bytes(3000, 3)});
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next(s), peer::ControlMessage(peer::PeerError{id, ErrorCode::StorageFull, "receiver paused"}));
  // A file lies in the save folder, but nothing says it landed while that is not stored.
  EXPECT_TRUE(files_done_until(TransferState::paused_peer(ErrorCode::StorageFull)).empty());
  EXPECT_TRUE(std::filesystem::exists(save / "file0.bin") || std::filesystem::exists(save / "file1.bin") ||
              std::filesystem::exists(save / "file2.bin"));

  store->on_incoming_state = nullptr;
  store->heal("save_incoming_state");
  std::set<std::uint32_t> told;
  while (told.size() < 3) {
    auto m = next(s);
    if (std::holds_alternative<peer::Resume>(m)) {
      ASSERT_TRUE(run(s.send_message(peer::ResumeAck{id, std::nullopt, {}})));
      continue;
    }
    auto* d = std::get_if<peer::Delivered>(&m);
    ASSERT_TRUE(d) << "message " << m.index();
    told.insert(d->files.begin(), d->files.end());
  }
  ASSERT_TRUE(run(s.send_message(peer::DeliveredAck{id, {0, 1, 2}})));
  const auto done = files_done_until(TransferState::saved());
  ASSERT_EQ(done.size(), 3u);
  for (const auto& [i, path] : done) EXPECT_EQ(path, (save / ("file" + std::to_string(i) + ".bin")).string());
  run(testing::eventually([&] { return stored_nothing(); }));
}

TEST_F(ReceivePhase, AFullStoreIsPolledAndTheReceiveResumesAtTheNextLook) {
  // Retry waits longer than the test: only the polls can end the wait.
  start(nullptr, [](EngineConfig& c) {
    c.limits.retry_min = std::chrono::hours(1);
    c.limits.retry_max = std::chrono::hours(1);
    c.test.timing.space_poll = 20ms;
  });
  // The first state after a verified leaf is refused, and every later one until healed.
  store->on_incoming_state = [p = store.get()](const TransferId&, const store::IncomingState& st) {
    if (!st.files.empty() && st.files[0].verified.count() > 0) p->fail("save_incoming_state", kStoreFull);
  };
  auto s = connect();
  offer(s, {bytes(4 << 20, 5)});
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next(s), peer::ControlMessage(peer::PeerError{id, ErrorCode::StorageFull, "receiver paused"}));
  wait_state(TransferState::paused_peer(ErrorCode::StorageFull));
  store->on_incoming_state = nullptr;

  // The store is tried at every look: the first one after it has space again resumes.
  const int paused_at = store->calls("save_incoming_state");
  ASSERT_TRUE(run(async::with_timeout(
      30s, testing::eventually([&] { return store->calls("save_incoming_state") >= paused_at + 3; }))))
      << "store writes while waiting: " << store->calls("save_incoming_state") - paused_at;
  const int healed_at = store->calls("save_incoming_state");
  store->heal("save_incoming_state");
  auto m = next(s);
  ASSERT_TRUE(std::holds_alternative<peer::Resume>(m)) << "message " << m.index();
  EXPECT_LE(store->calls("save_incoming_state") - healed_at, 2);
  acknowledged_to_saved(s, 0, bytes(4 << 20, 5));
}

TEST_F(ReceivePhase, ASaveFolderMovedAwayIsMadeAgainAndTheFileFetchedAnew) {
  start();
  // The second file's leaves wait until the folder is gone.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  auto s = connect();
  offer(s, {bytes(1000, 1), bytes(3 << 18, 2)}, [hold](std::uint32_t file, std::uint64_t, unsigned) {
    return file == 1 && hold->load() ? testing::LeafAct::Stall : testing::LeafAct::Plain;
  });
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Delivered{id, {0}}));
  ASSERT_TRUE(run(s.send_message(peer::DeliveredAck{id, {0}})));

  const auto moved = save.path().parent_path() / (save.path().filename().string() + "-moved");
  std::filesystem::rename(save.path(), moved);
  hold->store(false);
  // A new session: the next attempt resumes and finds its part file gone with the folder.
  auto second = connect();
  auto m = next(second);
  ASSERT_TRUE(std::holds_alternative<peer::Resume>(m)) << "message " << m.index();
  acknowledged_to_saved(second, 1, bytes(3 << 18, 2));
  EXPECT_EQ(testing::read_file(moved / "file0.bin"), bytes(1000, 1));
  std::filesystem::remove_all(moved);
}

TEST_F(ReceivePhase, AFolderThatTakesNoFilesShowsWhyKeepsTheTransferAndIsPolled) {
  // Retry waits longer than the test: only the looks at the folder can end a wait.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto looks = std::make_shared<std::atomic<int>>(0);
  start(nullptr, [&](EngineConfig& c) {
    c.limits.retry_min = std::chrono::hours(1);
    c.limits.retry_max = std::chrono::hours(1);
    c.test.timing.space_poll = 20ms;
    c.test.landing_check = [refuse, looks](const std::filesystem::path& dir) -> IoResult<void> {
      ++*looks;
      if (refuse->load()) return std::unexpected(IoError::os(EROFS));
      return files::landing_ready(dir);
    };
  });
  const std::string why = save.path().string() + ": " + IoError::os(EROFS).text();
  const auto wait_looks = [&](int n) {
    const int from = looks->load();
    ASSERT_TRUE(run(async::with_timeout(30s, testing::eventually([&] { return looks->load() >= from + n; }))));
  };
  auto hold = std::make_shared<std::atomic<bool>>(true);
  auto s = connect();
  offer(s, {bytes(1000, 1), bytes(3 << 18, 2)}, [hold](std::uint32_t file, std::uint64_t, unsigned) {
    return file == 1 && hold->load() ? testing::LeafAct::Stall : testing::LeafAct::Plain;
  });

  // Accepting: the sender hears it cannot be now; the transfer stays, shown with why.
  EXPECT_EQ(next(s), peer::ControlMessage(peer::PeerError{id, ErrorCode::Internal, "could not accept now"}));
  const auto shown = next_state();
  EXPECT_EQ(shown.state, TransferState::paused_peer(ErrorCode::Internal));
  EXPECT_EQ(shown.reason, why);
  wait_looks(3);
  EXPECT_TRUE(engine->engine().resume(id));
  refuse->store(false);
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Accept{id}));
  EXPECT_EQ(next(s), peer::ControlMessage(peer::Delivered{id, {0}}));
  ASSERT_TRUE(run(s.send_message(peer::DeliveredAck{id, {0}})));

  // Under way: the next attempt finds the folder refusing, tells the sender and waits.
  refuse->store(true);
  auto second = connect();
  auto m = next(second);
  ASSERT_TRUE(std::holds_alternative<peer::Resume>(m)) << "message " << m.index();
  ASSERT_TRUE(run(second.send_message(peer::ResumeAck{id, std::nullopt, {}})));
  EXPECT_EQ(next(second), peer::ControlMessage(peer::PeerError{id, ErrorCode::Internal, "receiver paused"}));
  for (;;) {
    const auto st = next_state();
    if (st.state == TransferState::receiving()) continue;
    EXPECT_EQ(st.state, TransferState::paused_peer(ErrorCode::Internal));
    EXPECT_EQ(st.reason, why);
    break;
  }
  wait_looks(3);
  EXPECT_TRUE(engine->engine().resume(id));
  hold->store(false);
  refuse->store(false);
  m = next(second);
  ASSERT_TRUE(std::holds_alternative<peer::Resume>(m)) << "message " << m.index();
  acknowledged_to_saved(second, 1, bytes(3 << 18, 2));
}

}  // namespace receive_phase_test
}  // namespace kivo::engine
