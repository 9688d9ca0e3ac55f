// A whole held transfer through the test account server over loopback TLS: one file
// (1 GiB unless told) parked by a sending engine while its receiver is away, then
// fetched, verified and saved by the receiving engine once it comes back. Beside it, in
// the same run, a plain client moves the same number of bytes to and from a server of the
// same kind with 16 requests in flight (4 MiB objects up, ranged GETs of them down).
// Prints MB/s of each direction, timed from the server's record of the requests (the
// first create to the last complete; the first chunk GET to the last receipt), and the
// process's CPU seconds over each phase: only one side works in a phase, and the
// server's threads are counted too. The download's line below the table splits it at the
// last ranged GET (the fetch, then the finish: the whole-file check, the move and the
// receipt) and counts the connections its GETs came on. The source and the devices'
// folders lie under --dir, tmpfs unless told, as the transfer benchmark's do: the plain
// client keeps nothing, so a disk under the engine would time its flushes instead.
//
//   kivo_bench_hold_transfer [--mib N] [--download-start W] [--dir PATH]
//                            (W: the download window's start, 4 unless told; PATH: /dev/shm unless told)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/link/client.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/task.hpp"
#include "testing/account_server.hpp"
#include "testing/linked_devices.hpp"
#include "testing/random_bytes.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kivo;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSegment = 16u << 18;
constexpr std::uint64_t kInFlight = 16;

void fail(const std::string& what) {
  std::fprintf(stderr, "hold transfer bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Figure {
  double mb_per_s = 0;
  double cpu = 0;
};

// The download's ranged GETs as the server saw them.
struct Fetch {
  std::size_t gets = 0;
  std::size_t connections = 0;
  double fetch_secs = 0;   // the first GET to the last
  double finish_secs = 0;  // the last GET to the receipt
};

Fetch fetch_of(const std::vector<testing::RecordedRequest>& reqs) {
  Fetch f;
  std::set<std::uint64_t> conns;
  std::optional<testing::ServerClock::time_point> first, last, receipt;
  for (const auto& r : reqs) {
    if (r.method == "GET" && r.path().find("/chunks/") != std::string::npos) {
      ++f.gets;
      conns.insert(r.connection);
      if (!first) first = r.at;
      last = r.at;
    }
    if (r.path().find("/delivered") != std::string::npos) receipt = r.at;
  }
  if (!first || !receipt) fail("no requests of the download");
  f.connections = conns.size();
  f.fetch_secs = std::chrono::duration<double>(*last - *first).count();
  f.finish_secs = std::chrono::duration<double>(*receipt - *last).count();
  return f;
}

// The plain client's share of the work: objects taken by index, one request at a time.
struct Plain {
  std::shared_ptr<link::ServerClient> client;
  engine::SharedBytes segment;
  std::uint64_t count = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  HoldId hold;
};

awaitable<void> plain_puts(std::shared_ptr<Plain> p, async::Sender<int> done) {
  for (std::uint64_t i = p->next++; i < p->count; i = p->next++) {
    auto r = co_await p->client->put_hold_object(SessionToken{}, p->hold, link::HoldObject::chunk_at(i), p->segment);
    if (!r) p->failed = true;
  }
  (void)done.send(0);
}

awaitable<void> plain_gets(std::shared_ptr<Plain> p, async::Sender<int> done) {
  for (std::uint64_t i = p->next++; i < p->count; i = p->next++) {
    auto d = co_await p->client->open_hold_object(SessionToken{}, p->hold, link::HoldObject::chunk_at(i),
                                                  link::ByteRange{0, p->segment->size()}, p->segment->size());
    if (!d) {
      p->failed = true;
      continue;
    }
    std::uint64_t got = 0;
    for (;;) {
      auto piece = co_await d->chunk();
      if (!piece) {
        p->failed = true;
        break;
      }
      if (!*piece) break;
      got += (*piece)->size();
    }
    if (got != p->segment->size()) p->failed = true;
  }
  (void)done.send(0);
}

// Runs `kInFlight` copies of the step until the objects are done; MB/s and CPU seconds.
Figure plain_phase(async::Runtime& rt, const std::shared_ptr<Plain>& p, bool up) {
  p->next = 0;
  auto [tx, rx] = async::channel<int>();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  for (std::uint64_t k = 0; k < kInFlight; ++k) async::spawn(rt.executor(), up ? plain_puts(p, tx) : plain_gets(p, tx));
  for (std::uint64_t k = 0; k < kInFlight; ++k) (void)testing::run_on(rt, rx.recv());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (p->failed) fail("the plain client failed");
  return {static_cast<double>(p->count * p->segment->size()) / secs / 1e6, cpu_seconds() - cpu0};
}

double span_secs(const std::vector<testing::RecordedRequest>& reqs, const std::string& first_method,
                 const std::string& first_has, const std::string& last_has) {
  std::optional<testing::ServerClock::time_point> from, to;
  for (const auto& r : reqs) {
    if (!from && r.method == first_method && r.path().find(first_has) != std::string::npos) from = r.at;
    if (r.path().find(last_has) != std::string::npos) to = r.at;
  }
  if (!from || !to) fail("no requests of the phase");
  return std::chrono::duration<double>(*to - *from).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::uint32_t download_start = engine::HoldLimits{}.download_window_start;
  std::string dir = "/dev/shm";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::max<std::uint64_t>(4, std::strtoull(argv[i + 1], nullptr, 10));
    if (std::string(argv[i]) == "--download-start") {
      download_start = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  }
  // Every temporary folder of the run, the devices' too, is made under the system's
  // temporary folder.
  if (!std::filesystem::is_directory(dir)) fail("no folder " + dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::uint64_t bytes = mib << 20;
  async::Runtime rt(4, 4);
  testing::TempDir src;
  const auto path = src.path() / "parked.bin";
  testing::write_random_file(path, bytes, 11);

  // ---- the held transfer ----
  Figure up, down;
  Fetch fetch;
  {
    testing::LinkedDevices net(rt, {.threads = 2, .recorded_body_limit = 0});
    auto& a = net.add("anna");
    auto& b = net.add("bruno");
    net.befriend(a, b);
    net.tune = [download_start](engine::EngineConfig& c) {
      c.limits.hold_limits.hold_after = std::chrono::milliseconds(100);
      c.limits.hold_limits.download_window_start = download_start;
    };
    net.start(a);
    net.wait_online(a);
    const double cpu0 = cpu_seconds();
    auto sent = net.send(a, b, {path});
    if (!sent) fail(sent.error().text());
    const TransferId id = *sent;
    net.wait([&] {
      for (const auto& s : a.transfers->states(id))
        if (s.kind == engine::StateKind::Held) return true;
      return false;
    });
    up.cpu = cpu_seconds() - cpu0;
    net.stop_engine(a);

    const double cpu1 = cpu_seconds();
    net.start(b);
    net.wait([&] { return b.transfers->last(id) == engine::TransferState::saved(); });
    net.wait([&] { return net.server.count("POST", "/v1/holds/" + net.holds.holds().at(0).to_base64() + "/delivered") > 0; });
    down.cpu = cpu_seconds() - cpu1;
    if (std::filesystem::file_size(b.save_dir() / "parked.bin") != bytes) fail("the saved file has another size");
    const auto reqs = net.server.requests();
    up.mb_per_s = static_cast<double>(bytes) / span_secs(reqs, "POST", "/v1/holds", "/complete") / 1e6;
    down.mb_per_s = static_cast<double>(bytes) / span_secs(reqs, "GET", "/chunks/", "/delivered") / 1e6;
    fetch = fetch_of(reqs);
    net.stop_engine(b);
  }

  // ---- the plain client, on a server of the same kind ----
  testing::AccountServer server({.threads = 2, .recorded_body_limit = 0});
  link::ClientOptions options;
  options.request_timeout = std::chrono::seconds(60);
  auto client = link::ServerClient::create(rt.executor(), server.https_url(), link::TlsRoots::custom({server.ca_der()}),
                                           options);
  if (!client) fail(client.error().text());
  auto plain = std::make_shared<Plain>();
  plain->client = std::make_shared<link::ServerClient>(std::move(*client));
  plain->segment = std::make_shared<const std::vector<std::uint8_t>>(testing::random_bytes(kSegment, 5));
  plain->count = (bytes + kSegment - 1) / kSegment;
  plain->hold.bytes.fill(0x31);
  const auto plain_up = plain_phase(rt, plain, true);
  const auto plain_down = plain_phase(rt, plain, false);

  std::printf("%llu MiB through the test account server over loopback TLS (download window from %u), folders under %s\n",
              static_cast<unsigned long long>(mib), download_start, dir.c_str());
  std::printf("%-34s %10s %10s %8s\n", "", "MB/s", "CPU s", "of plain");
  std::printf("%-34s %10.1f %10.2f %7.0f%%\n", "held upload (engine, sealed)", up.mb_per_s, up.cpu,
              100.0 * up.mb_per_s / plain_up.mb_per_s);
  std::printf("%-34s %10.1f %10.2f %7.0f%%\n", "plain upload (16 in flight)", plain_up.mb_per_s, plain_up.cpu, 100.0);
  std::printf("%-34s %10.1f %10.2f %7.0f%%\n", "held download (engine, verified)", down.mb_per_s, down.cpu,
              100.0 * down.mb_per_s / plain_down.mb_per_s);
  std::printf("%-34s %10.1f %10.2f %7.0f%%\n", "plain download (16 in flight)", plain_down.mb_per_s, plain_down.cpu,
              100.0);
  std::printf("(held CPU covers the whole phase: the send's hashing and the server's threads included)\n");
  std::printf("held download: %zu ranged GETs on %zu connections; fetched in %.2f s, finished %.2f s after the last GET\n",
              fetch.gets, fetch.connections, fetch.fetch_secs, fetch.finish_secs);
  return 0;
}
