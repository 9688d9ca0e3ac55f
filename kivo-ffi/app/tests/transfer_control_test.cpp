// The transfer calls of the App between Apps on one local server: sends with a clashing
// name, pause, resume, cancel, retry and send_again; the id and engine checks in front of
// them.

#include <gtest/gtest.h>

#include "app_net.hpp"

namespace kivo::app::test {
namespace transfer_control_test {

using Code = KivoErrorCode;

class TransferControlTest : public AppNetTest {
 protected:
  void SetUp() override {
    anna = &add_app("anna");
    // bruno asks before anything over 1000 bytes while metered.
    bruno = &add_app("bruno", [](KivoConfig& c) { c.metered_prompt_bytes = 1000; });
    befriend(*anna, *bruno);
  }

  NetApp* anna = nullptr;
  NetApp* bruno = nullptr;
};

// Three files, one named like a file bruno already has: bruno saves all three (the clash
// under a new name, the old file untouched), anna's side ends delivered, bruno's saved.
TEST_F(TransferControlTest, ThreeFilesWithAClashingNameAreSavedAndDelivered) {
  fs::create_directories(bruno->save());
  kivo::testing::write_file(bruno->save() / "a.txt", std::string("bruno's own"));
  const std::vector<std::string> paths = {file("a.txt", "first"), file("b.txt", "second"), file("c.txt", "third")};
  auto id = send(*anna, *bruno, paths);
  ASSERT_TRUE(id) << id.error().debug();

  wait_phase(*anna, *id, Phase::Delivered);
  wait_phase(*bruno, *id, Phase::Saved);
  EXPECT_EQ(read(bruno->save() / "a.txt"), "bruno's own");
  const auto got = view(*bruno, *id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->direction, TransferDirection::Incoming);
  EXPECT_EQ(got->peer, "anna");
  ASSERT_EQ(got->files.size(), 3u);
  const std::vector<std::string> texts = {"first", "second", "third"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got->files[i].phase, Phase::Saved);
    ASSERT_TRUE(got->files[i].saved_path);
    EXPECT_EQ(read(*got->files[i].saved_path), texts[i]);
  }
  EXPECT_NE(fs::path(*got->files[0].saved_path).filename(), "a.txt") << "the clash got a name of its own";
  EXPECT_EQ(fs::path(*got->files[1].saved_path), bruno->save() / "b.txt");
  const auto sent = view(*anna, *id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->peer, "bruno");
  EXPECT_FALSE(sent->can_send_again) << "a delivered send is not sent again";
}

// bruno is metered: the offer waits for Wi-Fi. anna pauses and resumes her side, retries
// the peer, then bruno's network turns unmetered and the file arrives.
TEST_F(TransferControlTest, PauseResumeAndRetryOfAWaitingSend) {
  run((*bruno)->set_metered(true));
  const std::string text(5000, 'w');
  auto id = send(*anna, *bruno, {file("big.txt", text)});
  ASSERT_TRUE(id) << id.error().debug();
  wait_view(*bruno, *id, [](const TransferView& v) { return v.status.pause == PauseKind::WaitingForWifi; });
  AppInternals::model(*bruno->app).with([](Model& m) { EXPECT_TRUE(m.metered()); });

  auto paused = run((*anna)->pause("  " + *id + "\n"));
  ASSERT_TRUE(paused) << paused.error().debug();
  wait_view(*anna, *id, [](const TransferView& v) { return v.status.pause == PauseKind::User; });
  auto resumed = run((*anna)->resume(*id));
  ASSERT_TRUE(resumed) << resumed.error().debug();
  wait_view(*anna, *id, [](const TransferView& v) { return v.status.pause != PauseKind::User; });
  auto retried = run((*anna)->retry(*id));
  EXPECT_TRUE(retried) << retried.error().debug();

  // Accepting is bruno's, and only of an incoming transfer.
  auto not_hers = run((*anna)->accept(*id));
  ASSERT_FALSE(not_hers);
  EXPECT_EQ(not_hers.error().code, Code::UnknownTransfer);

  auto unmetered = run((*bruno)->set_metered(false));
  ASSERT_TRUE(unmetered) << unmetered.error().debug();
  AppInternals::model(*bruno->app).with([](Model& m) { EXPECT_FALSE(m.metered()); });
  wait_phase(*bruno, *id, Phase::Saved);
  wait_phase(*anna, *id, Phase::Delivered);
  EXPECT_EQ(read(bruno->save() / "big.txt"), text);

  // The engine no longer has it.
  auto late = run((*anna)->pause(*id));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), KivoError::make(Code::UnknownTransfer, "unknown transfer"));
  EXPECT_TRUE(run((*anna)->pause_all())) << "with no transfers";
  EXPECT_TRUE(run((*anna)->resume_all()));
}

// A cancelled send can be sent again: a new transfer with the same files to the same
// person, which arrives.
TEST_F(TransferControlTest, ACancelledSendIsSentAgain) {
  run((*bruno)->set_metered(true));
  const std::string text(4000, 'c');
  auto id = send(*anna, *bruno, {file("again.txt", text)});
  ASSERT_TRUE(id) << id.error().debug();
  wait_view(*bruno, *id, [](const TransferView& v) { return v.status.pause == PauseKind::WaitingForWifi; });
  auto cancelled = run((*anna)->cancel(*id));
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  wait_view(*anna, *id, [](const TransferView& v) { return v.status.phase == Phase::Cancelled && v.can_send_again; });
  wait_view(*bruno, *id, [](const TransferView& v) { return v.status.phase == Phase::Cancelled && v.status.by_peer; });

  // Not of an incoming one, nor of one nobody knows.
  auto incoming = run((*bruno)->send_again(*id));
  ASSERT_FALSE(incoming);
  EXPECT_EQ(incoming.error(), KivoError::make(Code::NotAllowed, "this send cannot be sent again"));
  TransferId unknown;
  unknown.bytes.fill(0x42);
  for (const std::string& bad : {unknown.to_base64(), std::string("not an id")}) {
    auto r = run((*anna)->send_again(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KivoError::make(Code::UnknownTransfer, "unknown transfer")) << bad;
  }

  run((*bruno)->set_metered(false));
  auto again = run((*anna)->send_again(" " + *id + " "));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_NE(*again, *id);
  wait_phase(*bruno, *again, Phase::Saved);
  wait_phase(*anna, *again, Phase::Delivered);
  const auto v = view(*anna, *again);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->peer, "bruno");
  ASSERT_EQ(v->files.size(), 1u);
  EXPECT_EQ(v->files[0].name, "again.txt");
}

// The checks before the engine: a bad id is an unknown transfer even without an engine;
// without one every call is refused as not running; after the shutdown, as shut down.
TEST_F(TransferControlTest, IdsTheEngineAndTheShutdownAreCheckedInOrder) {
  run((*bruno)->set_metered(true));
  auto id = send(*anna, *bruno, {file("held.txt", std::string(3000, 'h'))});
  ASSERT_TRUE(id) << id.error().debug();
  wait_view(*anna, *id, [](const TransferView&) { return true; });
  run(locked_stop(*anna->app));

  using Call = std::function<AppResult<>(const std::string&)>;
  App& a = *anna->app;
  const std::vector<std::pair<std::string, Call>> by_id = {
      {"accept", [&](const std::string& t) { return run(a.accept(t)); }},
      {"decline", [&](const std::string& t) { return run(a.decline(t)); }},
      {"pause", [&](const std::string& t) { return run(a.pause(t)); }},
      {"resume", [&](const std::string& t) { return run(a.resume(t)); }},
      {"cancel", [&](const std::string& t) { return run(a.cancel(t)); }},
      {"retry", [&](const std::string& t) { return run(a.retry(t)); }},
  };
  const std::vector<std::pair<std::string, std::function<AppResult<>()>>> all = {
      {"pause_all", [&] { return run(a.pause_all()); }},
      {"resume_all", [&] { return run(a.resume_all()); }},
  };
  const auto not_running = KivoError::make(Code::EngineNotRunning, "the engine is not running");
  const auto shut = KivoError::make(Code::ShutDown, "the engine has shut down");
  const auto unknown = KivoError::make(Code::UnknownTransfer, "unknown transfer");
  for (const auto& [name, call] : by_id) {
    SCOPED_TRACE(name);
    for (const std::string& bad : {std::string("not an id!"), std::string(), *id + "AA"}) {
      EXPECT_EQ(call(bad).error(), unknown) << bad;
    }
    EXPECT_EQ(call(*id).error(), not_running);
  }
  TransferId stranger;
  stranger.bytes.fill(0x17);
  EXPECT_EQ(run(a.retry(stranger.to_base64())).error(), unknown) << "retry looks in the model first";
  for (const auto& [name, call] : all) EXPECT_EQ(call().error(), not_running) << name;

  run(a.shutdown());
  for (const auto& [name, call] : by_id) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("not an id!").error(), unknown) << "the id is read first";
    EXPECT_EQ(call(*id).error(), shut);
  }
  for (const auto& [name, call] : all) EXPECT_EQ(call().error(), shut) << name;
  EXPECT_EQ(run(a.send_again(*id)).error(), shut);
}

}  // namespace transfer_control_test
}  // namespace kivo::app::test
