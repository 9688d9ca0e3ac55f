// Whole transfers between two engines over loopback QUIC, each engine on a runtime of
// its own, sources and save folders on tmpfs: one large file and many small ones, beside
// the raw QUIC bulk rate of one connection with the engines' transport settings. Prints
// MB/s, files/s and the CPU seconds of each side's threads.
//
//   kivo_bench_transfer [--mib N] [--files N] [--file-kib N] [--dir PATH] [--tuning k=v,...]
//                       [--large FILE] [--small FOLDER] [--only raw,large,small]
//                       [--floods N] [--flood-rate R] [--netns NAME_A=IP_A,NAME_B=IP_B]
//
// --tuning applies to both engines (for example "adaptive=false,lanes=4"). --large and
// --small send the given file and the files of the given folder instead of generated
// ones (the raw QUIC rows then move as many bytes as the large file holds). --floods N
// sends the large file once more while N generators send random client Initials to the
// receiver at --flood-rate datagrams a second each (default 40000). --netns puts
// the sending engine in the network namespace NAME_A (of `ip netns`) bound to IP_A and
// the receiving one in NAME_B bound to IP_B, for a link between them (bench/links.sh);
// the raw QUIC rows are then left out.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/engine/tuning.hpp"
#include "kivo-core/net/address.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/event_log.hpp"
#include "testing/initial_flood.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/quic_streams.hpp"
#include "testing/random_bytes.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/started_engine.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace kivo;
using Clock = std::chrono::steady_clock;

std::set<int> threads_now() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return out;
}

// CPU seconds (user and system) the threads have used so far.
double cpu_of(const std::set<int>& tids) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (const int t : tids) {
    std::ifstream f("/proc/self/task/" + std::to_string(t) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    sum += static_cast<double>(utime + stime) / tick;
  }
  return sum;
}

// Moves the calling thread into the named network namespace (of `ip netns`), or back into
// the one it was in at the first call when `name` is empty. Threads it starts, and the
// sockets they open, are in the namespace it is in when it starts them.
void enter_netns(const std::string& name) {
  static const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = name.empty() ? own : open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
    throw std::runtime_error("network namespace " + name + ": " + std::strerror(errno));
  if (fd != own) close(fd);
}

// A side's namespace and address (--netns), or none for loopback.
struct Place {
  std::string netns;
  std::string addr;
};

// The threads started since `before`.
std::set<int> threads_since(const std::set<int>& before) {
  std::set<int> started;
  for (const int t : threads_now())
    if (!before.contains(t)) started.insert(t);
  return started;
}

// A runtime and the threads it started, with those of its engine and nodes (each endpoint
// and relay client runs on a thread of its own).
struct Side {
  std::unique_ptr<async::Runtime> rt;
  std::set<int> threads;
  static Side make() {
    const auto before = threads_now();
    Side s;
    s.rt = std::make_unique<async::Runtime>();
    s.threads = threads_since(before);
    return s;
  }
};

struct Row {
  std::string what;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  double seconds = 0;       // from the send to delivered and saved
  double pull_seconds = 0;  // from the receiver's first progress
  double stored_seconds = 0;  // from the send until every leaf was stored
  double cpu_sender = 0;
  double cpu_receiver = 0;
  double cpu_total = 0;  // raw QUIC: both ends
  double cpu_net_sender = 0;    // raw QUIC: the sending endpoint's thread
  double cpu_net_receiver = 0;  // raw QUIC: the receiving endpoint's thread
};

void print(const Row& r) {
  const double mb = static_cast<double>(r.bytes) / 1e6;
  if (r.files == 0) {
    std::printf("%-34s %9.1f MB/s %10s %10s  cpu %6.2f s (both ends), net threads sender %.2f s, receiver %.2f s\n",
                r.what.c_str(), mb / r.seconds, "", "", r.cpu_total, r.cpu_net_sender, r.cpu_net_receiver);
    return;
  }
  std::printf("%-34s %9.1f MB/s %7.0f files/s  pull %7.1f MB/s  cpu sender %6.2f s, receiver %6.2f s\n",
              r.what.c_str(), mb / r.seconds, static_cast<double>(r.files) / r.seconds,
              r.pull_seconds > 0 ? mb / r.pull_seconds : 0.0, r.cpu_sender, r.cpu_receiver);
  std::printf("%-34s until the pull: %.2f s, until every leaf was stored: %.2f s, all saved: %.2f s\n", "",
              r.seconds - r.pull_seconds, r.stored_seconds, r.seconds);
}

Row transfer(Side& a, Side& b, testing::StartedEngine& ea, testing::StartedEngine& eb,
             const std::shared_ptr<testing::EventLog>& la, const std::shared_ptr<testing::EventLog>& lb,
             std::string what, std::vector<fs::path> paths, const fs::path& save) {
  Row r;
  r.what = std::move(what);
  r.files = paths.size();
  for (const auto& p : paths) r.bytes += fs::file_size(p);
  std::vector<std::optional<std::string>> names(paths.size());
  const double ca = cpu_of(a.threads);
  const double cb = cpu_of(b.threads);
  const auto t0 = Clock::now();
  auto sent = testing::run_on(*a.rt, ea.engine().send_album(eb.device().device_key(), std::move(paths),
                                                              std::move(names), std::nullopt, std::nullopt));
  if (!sent) throw std::runtime_error("send: " + sent.error().text());
  const TransferId id = *sent;
  testing::run_on(*a.rt, testing::eventually([&] {
    return la->last(id) == engine::TransferState::delivered() && lb->last(id) == engine::TransferState::saved();
  }));
  const auto t1 = Clock::now();
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  if (auto first = lb->first_progress(id)) r.pull_seconds = std::chrono::duration<double>(t1 - *first).count();
  const std::uint64_t total = r.bytes;
  const auto all_stored = lb->first_at([&](const engine::TransferEvent& e) {
    const auto* p = std::get_if<engine::TransferEvent::Progress>(&e.value);
    return p && p->id == id && p->done == total;
  });
  if (all_stored) r.stored_seconds = std::chrono::duration<double>(*all_stored - t0).count();
  r.cpu_sender = cpu_of(a.threads) - ca;
  r.cpu_receiver = cpu_of(b.threads) - cb;
  for (const auto& e : fs::directory_iterator(save)) fs::remove_all(e.path());
  return r;
}

Row raw_quic(Side& side, std::uint64_t total, int streams) {
  auto& io = *side.rt;
  const engine::Tuning tuning;
  auto transport = tuning.transport.quic_config();
  if (!transport) throw std::runtime_error(transport.error().text());
  auto hooks = testing::AllowList::everyone();
  auto sa = testing::loopback_settings(21, hooks);
  auto sb = testing::loopback_settings(22, hooks);
  sa.transport = sb.transport = *transport;
  auto before = threads_now();
  auto a = net::Node::bind(sa);
  const std::set<int> net_a = threads_since(before);
  before = threads_now();
  auto b = net::Node::bind(sb);
  const std::set<int> net_b = threads_since(before);
  if (!a || !b) throw std::runtime_error("bind failed");
  std::set<int> threads = side.threads;  // the runtime's and the two endpoints'
  threads.insert(net_a.begin(), net_a.end());
  threads.insert(net_b.begin(), net_b.end());
  auto [ab, ba] = testing::run_on(io, testing::connect(*a, *b, testing::target_of(*b)));
  const std::vector<std::uint8_t> chunk = testing::pattern(1 << 20, 5);
  const std::uint64_t per_stream = total / static_cast<std::uint64_t>(streams);
  const double c0 = cpu_of(threads);
  const double na0 = cpu_of(net_a);
  const double nb0 = cpu_of(net_b);
  const auto t0 = Clock::now();
  std::vector<std::future<void>> senders;
  std::vector<std::future<std::uint64_t>> receivers;
  for (int i = 0; i < streams; ++i) {
    receivers.push_back(asio::co_spawn(asio::make_strand(io.executor()), testing::receive_bulk(ba), asio::use_future));
    senders.push_back(
        asio::co_spawn(asio::make_strand(io.executor()), testing::send_bulk(ab, per_stream, chunk), asio::use_future));
  }
  std::uint64_t got = 0;
  for (auto& f : receivers) got += f.get();
  for (auto& f : senders) f.get();
  Row r;
  r.what = "raw QUIC bulk, " + std::to_string(streams) + (streams == 1 ? " stream" : " streams");
  r.bytes = got;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_total = cpu_of(threads) - c0;
  r.cpu_net_sender = cpu_of(net_a) - na0;
  r.cpu_net_receiver = cpu_of(net_b) - nb0;
  testing::run_on(io, [&]() -> awaitable<void> {
    co_await a->close();
    co_await b->close();
  }());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::size_t small_files = 1000;
  std::uint64_t small_kib = 64;
  fs::path base = "/dev/shm";
  std::string tuning;
  fs::path given_large;
  fs::path given_small;
  std::string only = "raw,large,small";
  int floods = 0;
  double flood_rate = 40000;
  Place place_a;
  Place place_b;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--mib") mib = std::stoull(argv[i + 1]);
    if (k == "--files") small_files = std::stoull(argv[i + 1]);
    if (k == "--file-kib") small_kib = std::stoull(argv[i + 1]);
    if (k == "--dir") base = argv[i + 1];
    if (k == "--tuning") tuning = argv[i + 1];
    if (k == "--large") given_large = argv[i + 1];
    if (k == "--small") given_small = argv[i + 1];
    if (k == "--only") only = argv[i + 1];
    if (k == "--floods") floods = std::stoi(argv[i + 1]);
    if (k == "--flood-rate") flood_rate = std::stod(argv[i + 1]);
    if (k == "--netns") {
      const std::string v = argv[i + 1];
      const auto comma = v.find(',');
      for (auto [part, place] : {std::pair{v.substr(0, comma), &place_a},
                                 std::pair{comma == std::string::npos ? "" : v.substr(comma + 1), &place_b}}) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) {
          std::fprintf(stderr, "--netns wants NAME_A=IP_A,NAME_B=IP_B\n");
          return 2;
        }
        *place = Place{part.substr(0, eq), part.substr(eq + 1)};
      }
    }
  }
  const bool linked = !place_a.netns.empty();
  const auto wanted = [&](std::string_view row) {
    std::string_view rest = only;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == row) return true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
  };
  std::string pattern = (base / "kivo-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = pattern;
  const fs::path src = home / "src";
  const fs::path save_a = home / "a-save";
  const fs::path save_b = home / "b-save";
  for (const auto& d : {src, save_a, save_b, src / "small"}) fs::create_directories(d);

  std::printf("sources and save folders under %s\n", home.c_str());
  fs::path large_path = src / "large.bin";
  if (given_large.empty()) {
    testing::write_random_file(large_path, mib << 20, 1);
  } else {
    large_path = given_large;
    mib = fs::file_size(large_path) >> 20;
  }
  std::vector<fs::path> small;
  if (given_small.empty()) {
    for (std::size_t i = 0; i < small_files; ++i) {
      small.push_back(src / "small" / ("f" + std::to_string(i) + ".bin"));
      testing::write_random_file(small.back(), small_kib << 10, i + 2);
    }
  } else {
    for (const auto& e : fs::directory_iterator(given_small)) {
      if (e.is_regular_file()) small.push_back(e.path());
    }
    std::sort(small.begin(), small.end());
    small_files = small.size();
    small_kib = small.empty() ? 0 : fs::file_size(small.front()) >> 10;
  }

  int rc = 0;
  try {
    const auto da = testing::TestDevice::make(1);
    const auto db = testing::TestDevice::make(2);
    auto ca = testing::loopback_config(da, std::make_shared<testing::FakeContacts>());
    auto cb = testing::loopback_config(db, std::make_shared<testing::FakeContacts>());
    ca.device.save_dir = save_a;
    cb.device.save_dir = save_b;
    if (linked) {
      ca.test.binding.addrs = {{asio::ip::make_address(place_a.addr), 0}};
      cb.test.binding.addrs = {{asio::ip::make_address(place_b.addr), 0}};
    }
    for (auto* c : {&ca, &cb}) {
      if (auto t = c->tuning.apply(tuning); !t) throw std::runtime_error("tuning: " + t.error().key);
    }
    // Each side's runtime and engine are made in its namespace.
    if (linked) enter_netns(place_a.netns);
    Side a = Side::make();
    auto before = threads_now();
    testing::StartedEngine ea(*a.rt, da, std::move(ca));
    a.threads.merge(threads_since(before));
    if (linked) enter_netns(place_b.netns);
    Side b = Side::make();
    before = threads_now();
    testing::StartedEngine eb(*b.rt, db, std::move(cb));
    b.threads.merge(threads_since(before));
    if (linked) enter_netns("");
    ea.know(db, eb.addr());
    eb.know(da, ea.addr());
    auto la = std::make_shared<testing::EventLog>();
    auto lb = std::make_shared<testing::EventLog>();
    async::spawn(a.rt->executor(), testing::pump(std::move(ea.events()), la));
    async::spawn(b.rt->executor(), testing::pump(std::move(eb.events()), lb));

    std::printf("%-34s %14s\n", "", "rate");
    const std::uint64_t raw_bytes = given_large.empty() ? mib << 20 : fs::file_size(large_path);
    double best_raw = 0;
    if (wanted("raw") && !linked) {
      for (const int streams : {1, 4}) {
        const Row raw = raw_quic(a, raw_bytes, streams);
        print(raw);
        best_raw = std::max(best_raw, static_cast<double>(raw.bytes) / raw.seconds);
      }
    }
    if (wanted("large")) {
      const Row large = transfer(a, b, ea, eb, la, lb, "1 file of " + std::to_string(mib) + " MiB", {large_path},
                                 save_b);
      print(large);
      if (best_raw > 0) {
        std::printf("large file end to end: %.0f%% of the best raw QUIC rate (pull alone: %.0f%%)\n",
                    100.0 * (static_cast<double>(large.bytes) / large.seconds) / best_raw,
                    100.0 * (static_cast<double>(large.bytes) / large.pull_seconds) / best_raw);
      }
    }
    if (floods > 0) {
      const auto at = net::parse_socket_addr(eb.addr().direct_addrs.at(0));
      if (!at) throw std::runtime_error("no address for the receiver");
      std::vector<std::unique_ptr<testing::InitialFlood>> gens;
      for (int i = 0; i < floods; ++i) {
        gens.push_back(std::make_unique<testing::InitialFlood>(*at, flood_rate, std::chrono::minutes(10)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::uint64_t sent0 = 0;
      for (const auto& g : gens) sent0 += g->sent();
      const auto t0 = Clock::now();
      const Row flooded = transfer(a, b, ea, eb, la, lb,
                                   "1 file of " + std::to_string(mib) + " MiB, flooded", {large_path}, save_b);
      std::uint64_t sent = 0;
      for (const auto& g : gens) sent += g->sent();
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      for (const auto& g : gens) g->stop();
      print(flooded);
      std::printf("%-34s %d generators of random Initials sent %.0f datagrams/s to the receiver\n", "", floods,
                  static_cast<double>(sent - sent0) / secs);
    }
    if (wanted("small") && !small.empty()) {
      const Row many = transfer(a, b, ea, eb, la, lb,
                                std::to_string(small_files) + " files of " + std::to_string(small_kib) + " KiB",
                                small, save_b);
      print(many);
    }
    testing::run_on(*a.rt, ea.shutdown());
    testing::run_on(*b.rt, eb.shutdown());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  fs::remove_all(home);
  return rc;
}
