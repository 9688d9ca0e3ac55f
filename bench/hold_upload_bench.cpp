// The held upload's segment pipeline parking 1 GiB on the test account server over
// loopback TLS, with 0, 20 and 80 ms added before each segment request: the adaptive
// window beside the same pipeline held at fixed windows of 1 and 16, measured in the same
// run. Each segment is 16 leaves of 256 KiB sealed with the file's leaf cipher on the
// blocking pool and stored with the server client's put of a hold object. Prints MB/s,
// the window's course (its size after every 16th stored segment), the most sealed
// segments alive at once and the process's peak RSS after each case.
//
//   kivo_bench_hold_upload [--mib N] [--latencies 0,20,80]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-core/engine/hold/hold_send.hpp"
#include "kivo-core/engine/hold/hold_window.hpp"
#include "kivo-core/link/client.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/util/watch.hpp"
#include "testing/account_server.hpp"
#include "testing/random_bytes.hpp"
#include "testing/run_awaitable.hpp"

namespace {

using namespace kivo;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kLeaf = 1u << 18;
constexpr std::uint64_t kSegment = 16 * kLeaf;

void fail(const std::string& what) {
  std::fprintf(stderr, "hold upload bench: %s\n", what.c_str());
  std::exit(1);
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Result {
  double mb_per_s = 0;
  std::string course;
  std::size_t most_alive = 0;
};

struct Bench {
  async::Runtime& rt;
  std::shared_ptr<link::ServerClient> client;
  const LeafLayout layout;
  std::vector<std::uint8_t> plain;  // one segment's plaintext, sealed afresh for every segment
  std::shared_ptr<const hold::LeafCipher> cipher;
  async::Watch<bool> shutdown{false};
  std::shared_ptr<async::Active> active = async::Active::create();

  Result run(hold::Window window, std::chrono::milliseconds latency) {
    std::vector<std::uint64_t> indexes;
    for (std::uint64_t s = 0; s < layout.segment_count(); ++s) indexes.push_back(s);
    auto alive = std::make_shared<std::atomic<std::size_t>>(0);
    auto most = std::make_shared<std::atomic<std::size_t>>(0);
    std::ostringstream course;
    std::uint64_t stored = 0;
    bool failed = false;
    HoldId hold;
    hold.bytes.fill(0x21);

    engine::hold_send::SegmentCalls calls;
    calls.build = [this, alive, most](std::uint64_t s) -> awaitable<engine::TransferResult<std::vector<std::uint8_t>>> {
      const auto now = alive->fetch_add(1) + 1;
      auto prev = most->load();
      while (now > prev && !most->compare_exchange_weak(prev, now)) {
      }
      auto seal = [this, s]() -> std::vector<std::uint8_t> {
        std::vector<std::uint8_t> out;
        out.reserve(*layout.held_segment_len(s));
        const auto leaves = *layout.segment_leaves(s);
        for (auto n = leaves.start; n < leaves.end; ++n) {
          const auto at = out.size();
          const auto len = *layout.leaf_len(n);
          out.insert(out.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(len));
          out.resize(at + len + hold::kLeafTagSize);
          if (!cipher->seal(layout, n, std::span<std::uint8_t>(out.data() + at, len + hold::kLeafTagSize))) {
            fail("seal");
          }
        }
        return out;
      };
      auto r = co_await async::blocking(rt.blocking_executor(), std::move(seal));
      if (!r) co_return std::unexpected(engine::TransferError::storage(std::move(r.error())));
      co_return std::move(*r);
    };
    calls.store = [this, hold, latency, alive](std::uint64_t s,
                                                engine::SharedBytes bytes) -> awaitable<engine::HoldResult<void>> {
      if (latency.count() > 0) co_await async::sleep_for(latency);
      auto put = co_await client->put_hold_object(SessionToken{}, hold, link::HoldObject::chunk_at(s), std::move(bytes));
      alive->fetch_sub(1);
      if (!put) co_return std::unexpected(engine::HoldError::unreachable(put.error().text()));
      co_return engine::HoldResult<void>{};
    };
    calls.on_stored = [&](std::uint64_t, std::uint64_t) {
      if (stored++ % 16 == 0) course << window.current() << ' ';
    };
    calls.on_failed = [&](const engine::hold_send::SegmentError&) { failed = true; };
    calls.spawn = [this](awaitable<void> task) {
      return async::spawn_abortable(rt.executor(), shutdown.subscribe(), active, std::move(task));
    };
    const auto t0 = Clock::now();
    testing::run_on(rt, engine::hold_send::upload_segments(std::move(indexes), window, 2, std::move(calls)));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    testing::run_on(rt, [](std::shared_ptr<async::Active> a) -> awaitable<void> {
      (void)co_await a->wait_drained(std::chrono::seconds(30));
    }(active));
    if (failed || stored != layout.segment_count()) fail("the upload did not store every segment");
    course << "-> " << window.current();
    return {static_cast<double>(layout.file_size()) / secs / 1e6, course.str(), most->load()};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::vector<int> latencies{0, 20, 80};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") mib = std::max<std::uint64_t>(4, std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--latencies") {
      latencies.clear();
      std::stringstream in(argv[i + 1]);
      for (std::string item; std::getline(in, item, ',');) latencies.push_back(std::atoi(item.c_str()));
    }
  }
  async::Runtime rt(4, 4);
  testing::AccountServer server({.threads = 2, .recorded_body_limit = 0});
  link::ClientOptions options;
  options.request_timeout = std::chrono::seconds(60);
  auto client = link::ServerClient::create(rt.executor(), server.https_url(), link::TlsRoots::custom({server.ca_der()}),
                                           options);
  if (!client) fail(client.error().text());
  auto layout = LeafLayout::make(mib << 20, 18);
  if (!layout) fail("layout");
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  Bench bench{rt, std::make_shared<link::ServerClient>(std::move(*client)), *layout, testing::random_bytes(kLeaf, 3),
              std::make_shared<const hold::LeafCipher>(hold::ContentKey(key))};

  std::printf("%llu MiB in %llu segments of 4 MiB to the test account server over loopback TLS\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(layout->segment_count()));
  std::printf("%-10s %-14s %10s %8s %9s  %s\n", "latency", "window", "MB/s", "alive", "peak RSS", "course");
  for (const int ms : latencies) {
    const auto lat = std::chrono::milliseconds(ms);
    struct Case {
      const char* name;
      hold::Window window;
    };
    const Case cases[] = {
        {"fixed 1", hold::Window::make(1, 1, 1)},
        {"fixed 16", hold::Window::make(16, 16, 16)},
        {"adaptive", hold::Window::make(3, 1, 16)},
    };
    double best_fixed = 0;
    for (const auto& c : cases) {
      const auto r = bench.run(c.window, lat);
      if (std::string(c.name) != "adaptive") best_fixed = std::max(best_fixed, r.mb_per_s);
      std::printf("%-10s %-14s %10.1f %8zu %7.0f MiB  %s\n", (std::to_string(ms) + " ms").c_str(), c.name, r.mb_per_s,
                  r.most_alive, peak_rss_mib(), r.course.c_str());
      if (std::string(c.name) == "adaptive") {
        std::printf("%-10s %-14s %9.0f%% of the best fixed window\n", "", "", 100.0 * r.mb_per_s / best_fixed);
      }
    }
  }
  return 0;
}
