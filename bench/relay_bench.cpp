// Bulk transfer on loopback over the relay path beside the direct path: one QUIC stream
// between two nodes, once straight over UDP and once with both nodes relay only, through
// the test relay (a WebSocket over TLS in this process). Runs alternate between the two
// paths; prints each run (CPU seconds per GiB of the two ends and of the relay's own
// threads apart) and the ratio of the best rates.
//
//   kivo_bench_relay [--mib N] [--runs N] [--threads N] [--path both|direct|relay]

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kivo-core/net/node.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/quic_streams.hpp"
#include "testing/relay_server.hpp"
#include "testing/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace kivo;

// Counts all threads of the process, and the test relay runs here too, so in a relay run the
// difference of two readings includes the relay's share.
double cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// cpu_s contains relay_cpu_s; main subtracts one from the other to get the cost of the two ends.
struct Figures {
  double mb_per_s = 0;
  double cpu_s = 0;        // the whole process
  double relay_cpu_s = 0;  // the relay's threads
  std::string route;
  std::string note;
};

// A null relay selects the direct path. Each call binds its own two nodes and closes them at the
// end, while the relay is shared between calls. Throws when a bind fails or bytes are missing;
// main prints that as a failed run.
Figures run_once(async::Runtime& io, const testing::RelayServer* relay, std::uint64_t total) {
  auto hooks = testing::AllowList::everyone();
  auto sa = relay ? testing::relay_settings(1, hooks, *relay) : testing::loopback_settings(1, hooks);
  auto sb = relay ? testing::relay_settings(2, hooks, *relay) : testing::loopback_settings(2, hooks);
  // Set on both ends for a relay run, so that two nodes on the same machine do not move to the
  // direct path and measure that instead.
  sa.relay_only = sb.relay_only = relay != nullptr;
  auto a = net::Node::bind(sa);
  auto b = net::Node::bind(sb);
  if (!a || !b) throw std::runtime_error("bind failed");
  // Both nodes must have reached the relay before the connect below, which has no other way
  // between them. b->addr() is also read only after this wait.
  if (relay) {
    testing::run_on(io, [&]() -> awaitable<void> {
      co_await testing::wait_relay(*a, net::RelayState::Kind::Connected);
      co_await testing::wait_relay(*b, net::RelayState::Kind::Connected);
    }());
  }
  auto [ab, ba] = testing::run_on(io, testing::connect(*a, *b, relay ? b->addr() : testing::target_of(*b)));

  const std::vector<std::uint8_t> chunk = testing::pattern(1 << 20, 5);
  const double cpu0 = cpu_now();
  // The relay outlives the run and its counters keep growing over all runs, so this run's share is
  // the difference from these starting values.
  const double relay0 = relay ? relay->cpu_seconds() : 0;
  const std::uint64_t frames0 = relay ? relay->forwarded_frames() : 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Sender and receiver get a strand each and can run at the same time on different I/O threads.
  // chunk stays alive until after sent.get().
  auto got = asio::co_spawn(asio::make_strand(io.executor()), testing::receive_bulk(ba), asio::use_future);
  auto sent = asio::co_spawn(asio::make_strand(io.executor()), testing::send_bulk(ab, total, chunk), asio::use_future);
  // Waits for the receiver first, then for the sender; an exception in either coroutine comes out
  // of its get().
  const std::uint64_t bytes = got.get();
  sent.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (bytes != total) throw std::runtime_error("bytes missing");
  Figures f;
  f.mb_per_s = static_cast<double>(bytes) / secs / 1e6;
  f.cpu_s = cpu_now() - cpu0;
  f.relay_cpu_s = relay ? relay->cpu_seconds() - relay0 : 0;
  // Asked from the connection after the transfer, so the row shows the path in use and not just
  // the one requested.
  f.route = ab.route() == net::PathKind::Relayed ? "relayed" : "direct";
  const auto out = ab.paths();
  const auto in = ba.paths();
  // Keeps the indexing and the division by packets_sent valid; without figures the note stays
  // empty.
  if (!out.empty() && !in.empty() && out[0].stats.packets_sent > 0) {
    char note[160];
    // Bytes received by b over packets sent by a: 1400000 bytes for 1000 packets print 1400
    // B/datagram, and lost packets lower the figure.
    std::snprintf(note, sizeof(note), "%.0f B/datagram, %llu lost, rtt %.0f us",
                  static_cast<double>(in[0].stats.bytes_received) / static_cast<double>(out[0].stats.packets_sent),
                  static_cast<unsigned long long>(out[0].stats.packets_lost),
                  static_cast<double>(out[0].stats.rtt.count()) / 1e3);
    f.note = note;
  }
  // Multiplies before the integer division to keep precision: 50000 frames for 256 MiB give 50000
  // * 1024 / 256 = 200000 per GiB. total must be at least 1 MiB, since total >> 20 divides.
  if (relay) f.note += ", " + std::to_string((relay->forwarded_frames() - frames0) * 1024 / (total >> 20)) + " relay frames/GiB";
  // run_on has to see this coroutine through before the statement ends, because it uses the
  // captures of a temporary lambda.
  testing::run_on(io, [&]() -> awaitable<void> {
    co_await a->close();
    co_await b->close();
  }());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  int runs = 3;
  int threads = 4;
  std::string which = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::stoull(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      // At least one run, whatever number is given.
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::stoi(argv[++i]);
    } else if (a == "--path" && i + 1 < argc && (std::string(argv[i + 1]) == "both" ||
                                                 std::string(argv[i + 1]) == "direct" ||
                                                 std::string(argv[i + 1]) == "relay")) {
      which = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--mib N] [--runs N] [--threads N] [--path both|direct|relay]\n", argv[0]);
      return 2;
    }
  }
  const std::uint64_t total = mib << 20;
  // Scales CPU time to one GiB: for 256 MiB this is 0.25, so 0.5 CPU seconds print as 2.00.
  const double gib = static_cast<double>(total) / static_cast<double>(1 << 30);
  async::Runtime io(static_cast<std::size_t>(threads), 1);
  // One relay for the whole program, shared by all relay runs.
  testing::RelayServer relay;
  std::printf("one QUIC stream of %llu MiB on loopback, %d I/O threads, best of %d runs; MB = 10^6 bytes; "
              "CPU s/GiB = user + system per GiB moved: the two ends, and the relay's threads apart\n",
              static_cast<unsigned long long>(mib), threads, runs);
  std::printf("%-22s %9s %12s %12s   %s\n", "path", "MB/s", "ends CPU/GiB", "relay CPU/GiB", "route");
  // Index 0 is the direct path and 1 the relay, as in the loop below. Zero means that no run on
  // that path has succeeded.
  double best[2] = {0, 0};
  for (int r = 0; r < runs; ++r) {
    // Taking the paths in turn within each round lets a slow change in the machine's load touch
    // both alike, which running one path after the other would not.
    for (int path = 0; path < 2; ++path) {
      if ((path == 0 && which == "relay") || (path == 1 && which == "direct")) continue;
      const char* name = path == 0 ? "direct (UDP)" : "relay (WebSocket/TLS)";
      try {
        const Figures f = run_once(io, path == 0 ? nullptr : &relay, total);
        std::printf("%-22s %9.0f %12.2f %12.2f   %s, %s\n", name, f.mb_per_s, (f.cpu_s - f.relay_cpu_s) / gib,
                    f.relay_cpu_s / gib, f.route.c_str(), f.note.c_str());
        // Reached only when run_once returns, so a failed run leaves the best rate as it was.
        best[path] = std::max(best[path], f.mb_per_s);
      } catch (const std::exception& e) {
        std::printf("%-22s failed: %s\n", name, e.what());
      }
      std::fflush(stdout);
    }
  }
  // Needs a good run on both paths, so --path direct or relay prints no ratio and nothing is
  // divided by zero. 300 MB/s over the relay against 1200 direct prints 0.25.
  if (best[0] > 0 && best[1] > 0) {
    std::printf("relay / direct: %.0f / %.0f MB/s = %.2f\n", best[1], best[0], best[1] / best[0]);
  }
  return 0;
}
