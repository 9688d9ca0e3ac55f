// The network layer's loops: an exception that escapes one is logged and ends what the
// loop serves; a relay connection whose reading fails ends and is made again.

#include "kivo-core/net/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <future>
#include <mutex>

#include "kivo-core/net/relay/client.hpp"
#include "kivo-core/net/relay/protocol.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/log_capture.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/relay_server.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::net {
namespace net_loop_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

TEST(NetLoop, AnEscapingExceptionIsLoggedAndEndsWhatTheLoopServesButCancellationIsQuiet) {
  testing::LogCapture log;
  async::Runtime rt{1, 1};
  const asio::any_io_executor strand = asio::make_strand(rt.executor());
  std::atomic<bool> quiet_failed{false};
  std::promise<void> ended;
  auto cancelled = []() -> awaitable<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    // Never reached, but it makes the lambda a coroutine: without a co_ keyword the throw would
    // leave cancelled() itself, before spawn_loop was called.
    co_return;
  };
  auto broken = []() -> awaitable<void> {
    // Both loops share a strand and the cancelled one is spawned first, so the delay gives it time
    // to end before the checks, which run once this loop has failed.
    co_await async::sleep_for(10ms);
    throw std::runtime_error("boom");
  };
  spawn_loop(strand, "the cancelled loop", cancelled(), [&] { quiet_failed = true; });
  spawn_loop(strand, "the test loop", broken(), [&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(testing::kWatchdog), std::future_status::ready);
  // Read as soon as the handler has set the promise, so spawn_loop has to log the failure before
  // it calls the handler.
  const auto text = log.text();
  EXPECT_NE(text.find("the test loop failed: boom"), std::string::npos) << text;
  EXPECT_EQ(text.find("the cancelled loop"), std::string::npos) << text;
  EXPECT_FALSE(quiet_failed);
}

// Frames the test relay sends to the client: datagrams "from" key 2.
std::vector<std::uint8_t> recv_frame(std::string_view payload) {
  std::vector<std::uint8_t> f;
  relay::begin_datagrams(f, relay::FrameType::Recv, testing::test_key(2));
  relay::append_datagram(f, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  return f;
}

TEST(NetLoop, ARelayConnectionWhoseReadingThrowsEndsAndIsMadeAgain) {
  testing::LogCapture log;
  async::Runtime rt{2, 1};
  testing::RelayServer server;
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> delivered;
  std::atomic<int> calls{0};
  relay::Client::Deliver deliver = [&](const TransportKey&, std::vector<std::uint8_t> frame) {
    // Only the first call sees 0. It throws back into the client's reading, and its frame is never
    // stored, so delivered ends up with the second frame alone.
    if (calls++ == 0) throw std::runtime_error("the receiver broke");
    std::lock_guard lock(mu);
    delivered.push_back(std::move(frame));
  };
  std::shared_ptr<relay::Client> client;
  // Seed 1 gives the client the identity that the server knows as test_key(1), the key that inject
  // is called with below.
  auto made = relay::Client::create(relay::ClientOptions{*relay::parse_relay_url(server.url()), server.certificate_pem(),
                                                         testing::test_seed(1)},
                                    deliver, nullptr);
  ASSERT_TRUE(made) << made.error().text();
  client = *made;
  client->start();

  ASSERT_TRUE(server.wait_welcomes(1));
  ASSERT_TRUE(server.inject(testing::test_key(1), recv_frame("first")));
  // The failed read ends that connection; the client connects again after its back-off.
  ASSERT_TRUE(server.wait_welcomes(2));
  testing::run_on(rt, [&]() -> awaitable<void> {
    // The second welcome alone is not enough: the client may not show the connected state yet, and
    // the server may still count the old connection. Both have to settle before the next frame, or
    // it could go to the connection that is ending.
    for (;;) {
      if (client->current().state == RelayState::connected() && server.clients() == 1) break;
      co_await async::sleep_for(5ms);
    }
    while (!server.inject(testing::test_key(1), recv_frame("second"))) co_await async::sleep_for(5ms);
    for (;;) {
      {
        // The lock ends before the co_await: a suspended coroutine can resume on another thread,
        // and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mu);
        if (!delivered.empty()) break;
      }
      co_await async::sleep_for(5ms);
    }
  }());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(relay::parse_frame(delivered[0]).has_value(), true);
  }
  EXPECT_NE(log.text().find("reading failed: the receiver broke"), std::string::npos) << log.text();
  // The deliver callback uses mu, delivered and calls by reference, so the client has to be fully
  // stopped, not just told to stop, before these locals go away.
  client->stop();
  testing::run_on(rt, client->stopped());
}

}  // namespace net_loop_test
}  // namespace kivo::net
