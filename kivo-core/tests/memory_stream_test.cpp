// The in-memory streams that the framing and lane tests (and others) run over.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>
#include <vector>

#include "testing/memory_stream.hpp"
#include "testing/run_awaitable.hpp"

namespace kivo::testing {
namespace memory_stream_test {

using boost::asio::awaitable;

// Byte i is i * 7 modulo 256: seq(5) is 0, 7, 14, 21, 28, and index 37 wraps to 3. The pattern
// repeats only after 256 bytes, so a few bytes lost or doubled shift the rest and show up in a
// comparison.
std::vector<std::uint8_t> seq(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}

TEST(MemoryPipe, ReadFullReportsHowMuchArrivedBeforeTheFinish) {
  auto pipe = MemoryPipe::make();
  auto recv = pipe->receiver();
  pipe->push(seq(5));
  pipe->finish();
  std::vector<std::uint8_t> buf(3);
  auto a = run_awaitable(recv->read_full(buf));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 3u);
  // Two bytes are left for a buffer of 8: read_full reports the finish as a short count and then
  // as 0, while read_exact below turns the same end into an error.
  buf.assign(8, 0);
  auto b = run_awaitable(recv->read_full(buf));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 2u);
  auto c = run_awaitable(recv->read_full(buf));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 0u) << "a clean end";
  auto d = run_awaitable(recv->read_exact(buf));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), net::NetError::ended());
}

TEST(MemoryPipe, AWriterWaitsForRoomAndAReaderForBytes) {
  auto d = memory_duplex(10);
  const auto data = seq(1000);
  std::vector<std::uint8_t> got(1000);
  run_awaitable([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The writer runs as a second coroutine on the same executor. Awaiting write_all here first
    // would never get to the read that makes room for the rest of the 1000 bytes.
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          EXPECT_TRUE(co_await d.a.send->write_all(data));
          EXPECT_TRUE(d.a.send->finish());
        },
        boost::asio::detached);
    EXPECT_TRUE(co_await d.b.recv->read_exact(got));
  }());
  EXPECT_EQ(got, data);
  EXPECT_EQ(d.a_to_b->consumed(), 1000u);
}

TEST(MemoryPipe, WorksAcrossThreads) {
  auto d = memory_duplex(7);
  const auto data = seq(100000);
  std::vector<std::uint8_t> got(data.size());
  // Each side drives its own run_awaitable, so a wake for room or for bytes has to cross from one
  // thread to the other.
  std::thread writer([&] {
    run_awaitable([&]() -> awaitable<void> { EXPECT_TRUE(co_await d.a.send->write_all(data)); }());
  });
  run_awaitable([&]() -> awaitable<void> { EXPECT_TRUE(co_await d.b.recv->read_exact(got)); }());
  // The thread uses d and data by reference, so it has to end before they do; destroying a
  // std::thread that is still joinable would also terminate the program.
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(MemoryPipe, Faults) {
  // Each fault, struck with bytes unread, as the reader and the writer of the pipe see it.
  struct Case {
    const char* what;
    void (*fault)(MemoryPipe&);
    // The two ends see one fault differently: after a reset the reader gets the reset and the
    // writer a lost stream, after a stop it is the other way round. A closed connection looks the
    // same to both.
    net::NetError read;
    net::NetError write;
  } cases[] = {
      {"reset", [](MemoryPipe& p) { p.reset(3); }, net::NetError::reset(),
       net::NetError::lost("stream already finished")},
      {"stop", [](MemoryPipe& p) { p.stop(3); }, net::NetError::lost("stream stopped"), net::NetError::reset()},
      {"connection closed", [](MemoryPipe& p) { p.fail(net::NetError::closed(4, "bye")); },
       net::NetError::closed(4, "bye"), net::NetError::closed(4, "bye")},
  };
  for (const auto& c : cases) {
    auto pipe = MemoryPipe::make();
    auto send = pipe->sender();
    auto recv = pipe->receiver();
    // Four bytes would be enough for the 2-byte read below, so its failure shows that the fault
    // comes before bytes still queued.
    pipe->push(seq(4));
    c.fault(*pipe);
    std::vector<std::uint8_t> buf(2);
    auto r = run_awaitable(recv->read_full(buf));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.read) << c.what << ": " << r.error().text();
    auto w = run_awaitable(send->write_all(seq(1)));
    ASSERT_FALSE(w) << c.what;
    EXPECT_EQ(w.error(), c.write) << c.what << ": " << w.error().text();
  }
}

TEST(MemoryPipe, HalvesReportWhatHappenedToThem) {
  auto pipe = MemoryPipe::make();
  {
    auto send = pipe->sender();
    EXPECT_EQ(pipe->sender(), nullptr) << "each half is taken once";
    EXPECT_TRUE(send->finish());
    EXPECT_FALSE(send->finish()) << "finishing twice fails";
  }
  EXPECT_TRUE(pipe->finished());

  auto dropped = MemoryPipe::make();
  { auto send = dropped->sender(); }
  EXPECT_TRUE(dropped->finished()) << "a dropped send half finishes";
  { auto recv = dropped->receiver(); }
  EXPECT_EQ(dropped->stop_code(), 0u) << "a dropped receive half stops";

  auto reset = MemoryPipe::make();
  auto send = reset->sender();
  send->reset(9);
  EXPECT_EQ(reset->reset_code(), 9u);
}

TEST(RunAwait, ACoroutineThatWaitsForeverFailsInsteadOfHanging) {
  auto pipe = MemoryPipe::make();
  auto recv = pipe->receiver();
  std::vector<std::uint8_t> buf(1);
  // Nothing is pushed or finished, so the read can end only by the 20 ms limit.
  EXPECT_THROW(run_awaitable(recv->read_full(buf), std::chrono::milliseconds(20)), NeverCompleted);
  // The pipe outlives the io_context that waited on it, and still works.
  pipe->push(seq(1));
  // There is one byte for one reader: had the abandoned read kept a claim on it, this read would
  // wait in vain.
  auto r = run_awaitable(recv->read_full(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

}  // namespace memory_stream_test
}  // namespace kivo::testing
