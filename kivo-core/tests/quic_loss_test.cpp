// Recovery from single losses over the socket-free QUIC connection, on the in-memory path
// of testing/quic_pair.hpp. A scripted pattern loses chosen datagrams; the sender must find
// the lost data through acknowledgements, not its probe time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/quic_pair.hpp"

namespace kivo::net::quic {
namespace quic_loss_test {

namespace asio = boost::asio;
using asio::awaitable;
using testing::kFakeUs;
using testing::PairDatagram;
using testing::QuicPair;

constexpr ngtcp2_tstamp kRtt = 200 * kFakeUs;

// The replies are 12 packets; the lost one is in the middle of the reply of round
// `kLossRound`, where the window is still a few packets wide.
constexpr std::size_t kReply = 12 * 1400;
constexpr int kRounds = 8;

struct Case {
  const char* name;
  bool lose_data;
  int acks_lost;  // acknowledgements lost after the receiver saw the gap
};

struct Result {
  bool done = false;
  ngtcp2_tstamp took = 0;   // fake time from the first request to the last reply read
  std::uint64_t probes = 0;  // the sender's probe time-outs in that time
};

// Runs the exchange losing, when `c` says so, the `at`-th datagram towards the client (a
// reply's packet) and then the first `c.acks_lost` datagrams the client writes once it
// has seen a packet past the lost one (the acknowledgements that report the gap).
Result exchange(const Case& c, std::size_t at) {
  int lost_acks = 0;
  testing::PairSettings settings;
  settings.loss = [&](const PairDatagram& s, std::size_t client_got) {
    if (!s.to_server) return c.lose_data && s.index == at;
    if (client_got <= at || lost_acks >= c.acks_lost) return false;
    ++lost_acks;
    return true;
  };
  QuicPair rig(settings);
  testing::Asked ex;
  EXPECT_TRUE(rig.open(200 * kRtt));
  rig.spawn(testing::serve_replies(rig.server, kReply));
  rig.spawn(testing::ask_replies(rig.client, kReply, kRounds, ex));
  const ngtcp2_tstamp t0 = rig.now;
  const std::uint64_t p0 = rig.server_probe_timeouts();
  Result r;
  r.done = rig.run_until([&] { return ex.done; }, 2000 * kRtt);
  r.took = rig.now - t0;
  r.probes = rig.server_probe_timeouts() - p0;
  return r;
}

// A lost packet of a reply is found from the acknowledgements of the packets after it,
// also when the first of those acknowledgements are lost: each packet that arrives in a
// batch is acknowledged on its own, so the sender never waits for its probe time-out
// (a millisecond at least, five round trips here) and the exchange ends within a few
// round trips of the lossless one.
TEST(QuicLossTest, ALostPacketAndLostAcknowledgementsAreRecoveredWithoutAProbeTimeout) {
  const Result base = exchange({"no loss", false, 0}, 0);
  ASSERT_TRUE(base.done);
  EXPECT_EQ(base.probes, 0u);
  const Case cases[] = {
      {"one reply packet", true, 0},
      {"one acknowledgement", false, 1},
      {"a reply packet and the acknowledgement that reported it", true, 1},
      {"a reply packet and the two acknowledgements after it", true, 2},
  };
  for (const Case& c : cases) {
    // Lost packets at several places in the replies of the middle rounds.
    for (const std::size_t at : {30u, 40u, 50u, 60u}) {
      SCOPED_TRACE(std::string(c.name) + ", datagram " + std::to_string(at));
      const Result r = exchange(c, at);
      ASSERT_TRUE(r.done);
      EXPECT_EQ(r.probes, 0u);
      EXPECT_LE(r.took, base.took + 3 * kRtt);
    }
  }
}

// Without loss a batch is acknowledged twice: as its first datagram is read (with the
// datagrams coalesced with it) and by its write (before, also as each of the next three
// was read, five acknowledgements for each read of a bulk transfer). One lost packet makes
// the datagrams after it acknowledged as they are read.
TEST(QuicLossTest, ABatchIsAcknowledgedAsItBeginsAndEndsAndAfterAGapAsItIsRead) {
  constexpr std::size_t kBulk = 256 << 10;
  struct Reads {
    const char* name;
    bool lose;
    bool coalesced;
    double acks_per_batch;  // at most, with the requests and window updates beside them
  };
  for (const Reads& c : {Reads{"no loss", false, false, 3}, Reads{"one reply packet lost", true, false, 3},
                         // One acknowledgement for the whole message, none for its first packet alone.
                         Reads{"no loss, each read one coalesced message", false, true, 1.5}}) {
    SCOPED_TRACE(c.name);
    testing::PairSettings settings;
    settings.loss = [&](const PairDatagram& s, std::size_t) { return c.lose && !s.to_server && s.index == 60; };
    settings.coalesced = c.coalesced;
    QuicPair rig(settings);
    testing::Asked ex;
    ASSERT_TRUE(rig.open(200 * kRtt));
    rig.spawn(testing::serve_replies(rig.server, kBulk));
    rig.spawn(testing::ask_replies(rig.client, kBulk, 4, ex));
    const std::size_t sent0 = rig.sent_to_server();
    const std::size_t batches0 = rig.client_batches();
    ASSERT_TRUE(rig.run_until([&] { return ex.done; }, 2000 * kRtt));
    const std::size_t batches = rig.client_batches() - batches0;
    ASSERT_GT(rig.sent_to_client() / batches, 8u);  // batches of many datagrams
    const auto& n = rig.client->counters();
    if (c.lose) {
      EXPECT_GT(n.gap_acks, 0u);
    } else {
      EXPECT_EQ(n.gap_acks, 0u);
      EXPECT_LE(n.early_acks, batches);
    }
    EXPECT_LE(static_cast<double>(rig.sent_to_server() - sent0), c.acks_per_batch * static_cast<double>(batches));
  }
}

}  // namespace quic_loss_test
}  // namespace kivo::net::quic
