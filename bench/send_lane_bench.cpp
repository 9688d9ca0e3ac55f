// The lane server of a real engine over loopback QUIC: one file sent with send_album, its
// leaves fetched by a raw receiver on 1, 2, 4 and 8 lanes at once, each lane asking for 8
// leaves at a time. Prints MB/s per lane count.
//
//   kivo_bench_send_lane [--mib N] [--text]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/engine/engine.hpp"
#include "testing/engine_harness.hpp"
#include "testing/leaf_data.hpp"
#include "testing/raw_peer.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kivo;
using boost::asio::awaitable;

// 256 KiB. Used here only to work out how many leaves the file has, so it must agree with the leaf
// size the sending engine uses.
constexpr std::uint64_t kLeaf = 1u << 18;
constexpr std::uint64_t kPerRequest = 8;

// Fetches leaves [first, end) of file 0 on the lane; the bytes on the wire.
awaitable<std::uint64_t> fetch(testing::RawStream lane, TransferId id, std::uint64_t first, std::uint64_t end) {
  std::uint64_t wire = 0;
  // One request at a time: the next goes out only after every frame of the last has been read, so
  // each lane has at most 8 leaves outstanding.
  for (auto i = first; i < end; i += kPerRequest) {
    // Ranges are half open and the last may be short: leaves 0 to 20 are asked for as [0, 8), [8,
    // 16) and [16, 20).
    const auto to = std::min(end, i + kPerRequest);
    peer::LeafRequest request{id, {peer::LeafRange{0, i, to}}, true};
    // A request that cannot be sent, a lane that ends or a frame of another kind makes the result
    // 0, not a partial count.
    if (!co_await lane.send_request(std::move(request))) co_return 0;
    for (auto k = i; k < to; ++k) {
      auto f = co_await lane.read_lane_frame();
      if (!f || f->header.kind != peer::FrameKind::Leaf) co_return 0;
      // Counts the payload as it arrived, without the frame's header.
      wire += f->payload.size();
    }
  }
  co_return wire;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 128;
  bool text = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (!std::strcmp(argv[i], "--text")) text = true;
  }
  async::Runtime rt(4, 4);
  testing::TempDir dir;
  const auto path = dir / (text ? "data.txt" : "data.bin");
  const auto size = mib << 20;
  testing::write_file(path, text ? testing::text_leaf(size, 1) : testing::random_leaf(size, 1));

  testing::TestEngine sender(rt, testing::TestDevice::make(1));
  testing::RawPeer receiver(testing::TestDevice::make(2));
  // The sender is told the receiver's device and address before it accepts peers and before the
  // handshake starts.
  sender.know(receiver.device(), receiver.addr());
  sender.accept_peers();
  auto hs = testing::run_on(rt, receiver.handshake(sender.addr(), receiver.hello()));
  if (!hs) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }
  // Kept for the rest of main: the offer arrives on this stream, and every lane is opened on its
  // connection.
  auto control = std::move(hs->stream);
  // On success this holds the transfer id that each leaf request has to carry.
  auto sent = testing::run_on(rt, sender.engine().send_album(receiver.device().device_key(), {path}, {std::nullopt},
                                                             std::nullopt, std::nullopt));
  if (!sent) {
    std::fprintf(stderr, "send failed: %s\n", sent.error().text().c_str());
    return 1;
  }
  // Started after send_album has returned, so the printed time is only the wait from there to the
  // offer.
  const auto hashed_at = std::chrono::steady_clock::now();
  auto offer = testing::run_on(rt, control.next_message());  // the offer: hashing is done
  if (!offer) return 1;
  // Rounds up, so a partial last leaf would count as one. The default 128 MiB gives 512 leaves.
  const auto leaves = (size + kLeaf - 1) / kLeaf;
  std::printf("%s, %llu MiB, %llu leaves (offer after %.2f s)\n", text ? "text" : "random",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(leaves),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - hashed_at).count());

  // Every pass fetches the whole file again on newly opened lanes; opening them is done before the
  // clock starts.
  for (const std::uint64_t lanes : {1, 2, 4, 8}) {
    std::vector<testing::RawStream> streams;
    for (std::uint64_t l = 0; l < lanes; ++l) {
      auto s = testing::run_on(rt, testing::RawPeer::open_lane(control.conn));
      if (!s) return 1;
      streams.push_back(std::move(*s));
    }
    // One element per lane, all made in advance: each thread writes only its own, so no lock is
    // needed, and the vector must not be resized while they run.
    std::vector<std::uint64_t> wire(lanes, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::uint64_t l = 0; l < lanes; ++l) {
      // Each lane ends where the next begins, so every leaf is asked for once even when the count
      // does not divide evenly. 512 leaves on 8 lanes give 64 each; with 4 leaves on 8 lanes, some
      // ranges are empty and those lanes fetch nothing.
      const auto first = leaves * l / lanes;
      const auto end = leaves * (l + 1) / lanes;
      // l, first and end are copied because they change or go away with each turn of the loop. The
      // rest is held by reference and outlives the join below. run_on blocks its caller, hence a
      // thread per lane.
      threads.emplace_back([&, l, first, end] {
        wire[l] = testing::run_on(rt, fetch(std::move(streams[l]), *sent, first, end));
      });
    }
    // All threads must be done before the time is taken and wire is read.
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t total_wire = 0;
    for (auto w : wire) total_wire += w;
    // The first rate counts the file's size and the second the payload bytes received, so the two
    // part when leaves travel compressed.
    std::printf("%llu lane(s): %8.1f MB/s of leaves, %8.1f MB/s on the wire\n", static_cast<unsigned long long>(lanes),
                static_cast<double>(size) / secs / 1e6, static_cast<double>(total_wire) / secs / 1e6);
  }
  (void)testing::run_on(rt, sender.stop());
  testing::run_on(rt, receiver.close());
  return 0;
}
