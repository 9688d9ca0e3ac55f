// What a connection sends while its streams wait: a writer held back by the peer's stream
// window sends nothing until something changes, and still learns at once when the peer
// stops reading; streams whose bytes are in flight while other streams carry a bulk
// transfer add few packets to it. On the in-memory path of testing/quic_pair.hpp (fake
// clock, 200 us round trip), which counts every datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/quic_pair.hpp"

namespace kivo::net::quic {
namespace quic_quiet_test {

namespace asio = boost::asio;
using asio::awaitable;
using testing::kFakeUs;
using testing::QuicPair;

constexpr ngtcp2_tstamp kRtt = 200 * kFakeUs;
constexpr std::size_t kWindow = 256 << 10;

testing::PairSettings small_windows() {
  testing::PairSettings s;
  s.config.stream_receive_window = kWindow;
  s.config.max_stream_receive_window = kWindow;
  s.config.send_window = 4 * kWindow;
  return s;
}

struct Writer {
  std::shared_ptr<Stream> stream;
  std::size_t written = 0;
  bool done = false;
  NetResult<void> result;
};

// Writes `total` bytes on a new stream (more than the peer's window lets through).
awaitable<void> write(std::shared_ptr<Connection> c, std::size_t total, Writer& w) {
  auto st = co_await c->open_stream();
  if (!st) co_return;
  w.stream = *st;
  const std::vector<std::uint8_t> chunk(64 << 10, 3);
  while (w.written < total && w.result) {
    w.result = co_await c->write_stream(w.stream, chunk);
    if (w.result) w.written += chunk.size();
  }
  w.done = true;
}

// The peer accepts the stream and reads nothing.
awaitable<void> accept(std::shared_ptr<Connection> s, std::shared_ptr<Stream>& out) {
  auto st = co_await s->accept_stream();
  if (st) out = *st;
}

struct Quiet {
  QuicPair pair{small_windows()};
  Writer writer;
  std::shared_ptr<Stream> reader;

  // Opens the pair and fills the peer's window; the writer then waits for send space.
  bool fill() {
    if (!pair.open(200 * kRtt)) return false;
    pair.spawn(write(pair.client, 16 * kWindow, writer));
    pair.spawn(accept(pair.server, reader));
    if (!pair.run_until([&] { return reader != nullptr && writer.written >= 4 * kWindow; }, 1000 * kRtt)) {
      return false;
    }
    // Let the window's last bytes arrive and be acknowledged.
    pair.run_for(50 * kRtt);
    return !writer.done;
  }
  std::size_t datagrams() const { return pair.sent_to_server() + pair.sent_to_client(); }
};

// Before, every acknowledgement was input that made the writer probe its quiet stream with
// a packet of nothing, which the peer acknowledged at once: a ping-pong of small packets
// for as long as the stream waited (here one exchange per read of the path).
TEST(QuicQuietTest, AWriterHeldBackByThePeersWindowSendsNothingWhileItWaits) {
  Quiet q;
  ASSERT_TRUE(q.fill());
  const std::size_t before = q.datagrams();
  q.pair.run_for(1000 * kRtt);  // 200 ms: within the keep-alive interval
  EXPECT_LE(q.datagrams() - before, 4u);
  EXPECT_FALSE(q.writer.done);
}

TEST(QuicQuietTest, AStopFromThePeerReachesAWriterThatWaits) {
  Quiet q;
  ASSERT_TRUE(q.fill());
  const std::size_t before = q.datagrams();
  q.pair.server->stop_stream(*q.reader, 5);
  ASSERT_TRUE(q.pair.run_until([&] { return q.writer.done; }, 1000 * kRtt));
  EXPECT_EQ(q.writer.result, NetResult<void>(std::unexpected(NetError::reset())));
  // The stop, its acknowledgement and the reset answering it, not a stream of probes.
  EXPECT_LE(q.datagrams() - before, 8u);
}

// Before, each acknowledgement made the sender probe every lane whose reply was in flight
// with a packet of nothing, each answered at once (here 1126 probes in 17 round trips,
// and three times the acknowledgements). Now a probe goes at most once per half round
// trip.
TEST(QuicQuietTest, LanesWithBytesInFlightAddFewPacketsToABulkTransfer) {
  constexpr int kLanes = 4;
  constexpr int kRounds = 8;
  constexpr std::size_t kReply = 256 << 10;
  // Datagrams read one by one, as on a path whose packets come paced apart.
  testing::PairSettings settings;
  settings.read_every = 2 * kFakeUs;
  QuicPair pair(settings);
  ASSERT_TRUE(pair.open(200 * kRtt));
  // Lanes: each asks for a reply, reads it and asks again; between replies a lane's bytes
  // are in flight while the other lanes' acknowledgements arrive.
  std::vector<testing::Asked> lanes(kLanes);
  for (auto& lane : lanes) {
    pair.spawn(testing::serve_replies(pair.server, kReply));
    pair.spawn(testing::ask_replies(pair.client, kReply, kRounds, lane));
  }
  const std::size_t to_client = pair.sent_to_client();
  const std::size_t to_server = pair.sent_to_server();
  const ngtcp2_tstamp t0 = pair.now;
  const auto all_done = [&] { return std::all_of(lanes.begin(), lanes.end(), [](const auto& l) { return l.done; }); };
  ASSERT_TRUE(pair.run_until(all_done, 100000 * kRtt));
  const std::size_t data_packets = kLanes * kRounds * kReply / 1200;  // at most
  EXPECT_LE(pair.sent_to_client() - to_client, data_packets + data_packets / 10);
  // The receiver's acknowledgements: one per few data packets.
  EXPECT_LE(pair.sent_to_server() - to_server, data_packets / 4);
  const std::uint64_t round_trips = (pair.now - t0) / kRtt + 1;
  EXPECT_LE(pair.server->counters().tail_probes, 2 * round_trips);
}

// A bulk transfer's rounds go out as whole batches of full packets. Before, a batch was
// counted in the largest packet the stack may write (a path-MTU probe's) and a round of
// the send quantum in the path's packets, so every round went as a batch of 44 and one
// packet alone: a send call for a packet.
TEST(QuicQuietTest, ABulkTransfersRoundsGoAsWholeBatches) {
  QuicPair pair;
  ASSERT_TRUE(pair.open(200 * kRtt));
  testing::Asked ex;
  pair.spawn(testing::serve_replies(pair.server, 8 << 20));
  pair.spawn(testing::ask_replies(pair.client, 8 << 20, 1, ex));
  const std::size_t from = pair.server_sends().size();
  ASSERT_TRUE(pair.run_until([&] { return ex.done; }, 100000 * kRtt));
  const std::vector<testing::PairSend> sends(pair.server_sends().begin() + static_cast<std::ptrdiff_t>(from),
                                             pair.server_sends().end());
  std::size_t full = 0;
  std::size_t lone = 0;
  const std::size_t largest = std::max_element(sends.begin(), sends.end(), [](const auto& a, const auto& b) {
                                return a.segment < b.segment;
                              })->segment;
  for (const auto& s : sends) {
    if (s.segment * s.datagrams > 60000) ++full;
    if (s.datagrams == 1 && s.segment == largest) ++lone;
  }
  ASSERT_GT(full, 50u);
  EXPECT_LE(lone, full / 10);
}

}  // namespace quic_quiet_test
}  // namespace kivo::net::quic
