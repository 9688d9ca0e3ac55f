// Commands that meet a transfer task as it ends: a dispatcher that found the task before
// it left its map and posts only after the task took its last command still gets the
// command handled, by the task's successor or as for no transfer.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "send_test_support.hpp"
#include "testing/started_engine.hpp"

namespace kivo::engine {
namespace hand_over_test {

using HandOver = Inner::HandOver;

// Forces the order for one transfer: the task waits to leave its map until a dispatcher
// found it, and that dispatcher posts only once the task took its last command.
class ForcedOrder {
 public:
  void target(const TransferId& id) {
    std::lock_guard lk(mu_);
    id_ = id;
    found_ = closed_ = forced_ = false;
  }
  bool forced() {
    std::lock_guard lk(mu_);
    return forced_;
  }
  void step(HandOver step, const TransferId& id) {
    std::unique_lock lk(mu_);
    if (id != id_) return;
    constexpr auto kLimit = std::chrono::seconds(5);
    switch (step) {
      case HandOver::Found:
        if (found_) return;
        found_ = true;
        cv_.notify_all();
        forced_ = cv_.wait_for(lk, kLimit, [&] { return closed_; });
        return;
      case HandOver::Leaving: cv_.wait_for(lk, kLimit, [&] { return found_; }); return;
      case HandOver::Closed:
        closed_ = true;
        cv_.notify_all();
        return;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TransferId id_;
  bool found_ = false;
  bool closed_ = false;
  bool forced_ = false;
};

class HandOverTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    engine->inner()->hand_over_hook = [order = order](HandOver s, const TransferId& id) { order->step(s, id); };
  }
  std::vector<std::filesystem::path> one_file() {
    testing::write_pattern_file(dir / "a.bin", 1000, 1);
    return {dir / "a.bin"};
  }
  // What the engine sent until it answered a hello sent now.
  std::vector<peer::ControlMessage> until_hello_answered() {
    EXPECT_TRUE(run(control->send_message(raw->hello())));
    std::vector<peer::ControlMessage> out;
    for (;;) {
      auto m = run(control->next_message());
      if (!m) throw std::runtime_error("control stream ended");
      if (const auto* e = std::get_if<peer::PeerError>(&*m); e && e->detail == "unexpected hello") return out;
      out.push_back(std::move(*m));
    }
  }

  std::shared_ptr<ForcedOrder> order = std::make_shared<ForcedOrder>();
};

TEST_F(HandOverTest, AResumeThatFindsTheSendAsItEndsIsAnswered) {
  connect();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto id = send(one_file());
    (void)next<peer::Offer>();
    order->target(id);
    post(id, OutMsg{OutMsg::Cancel{}});
    ASSERT_TRUE(run(control->send_message(peer::Resume{id, {}})));
    const auto got = until_hello_answered();
    EXPECT_TRUE(order->forced()) << "the dispatcher posted after the send took its last command";
    const peer::ControlMessage cancel = peer::Cancel{id, peer::CancelReason::User, std::nullopt};
    const peer::ControlMessage answer = peer::ResumeAck{id, ErrorCode::Cancelled, {}};
    EXPECT_TRUE(std::find(got.begin(), got.end(), cancel) != got.end()) << "the cancel was not sent";
    EXPECT_TRUE(std::find(got.begin(), got.end(), answer) != got.end()) << "the resume was lost";
    EXPECT_FALSE(engine->inner()->outgoing(id));
  }
}

TEST_F(HandOverTest, ACancelThatFindsTheReceiveAsItEndsIsAnswered) {
  connect();
  for (std::uint8_t round = 0; round < 10; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    TransferId id;
    id.bytes.fill(static_cast<std::uint8_t>(0x40 + round));
    peer::Offer offer;
    offer.transfer_id = id;
    offer.files = {peer::FileEntry{.name = "f" + std::to_string(round) + ".txt", .size = 1000, .root = {},
                                   .leaf_log2 = 18, .modified_at = {}}};
    ASSERT_TRUE(run(control->send_message(offer)));
    run(testing::eventually([&] { return engine->inner()->incoming(id) != nullptr; }));
    order->target(id);
    // The user's cancel straight to the task, the sender's cancel through the dispatch.
    engine->inner()->incoming(id)->send(InMsg{InMsg::Cancel{}});
    ASSERT_TRUE(run(control->send_message(peer::Cancel{id, peer::CancelReason::User, std::nullopt})));
    const auto got = until_hello_answered();
    EXPECT_TRUE(order->forced()) << "the dispatcher posted after the receive took its last command";
    const peer::ControlMessage answer = peer::CancelAck{id};
    EXPECT_TRUE(std::find(got.begin(), got.end(), answer) != got.end()) << "the cancel was lost";
    EXPECT_FALSE(engine->inner()->incoming(id));
  }
}

}  // namespace hand_over_test
}  // namespace kivo::engine
