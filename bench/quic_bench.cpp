// Bulk transfer over one QUIC connection between two nodes on loopback, with iperf3's UDP
// (1400-byte datagrams) and TCP rates on the same machine as ceilings. Prints a table.
// Writes go through write_shared (sent from the writer's buffer); the "copied" run
// writes the same bytes through write_all, which copies them into the stream.
//
//   kivo_bench_quic [--mib N] [--threads N] [--iperf-seconds S] [--no-iperf] [--only cubic1,copied,cubic4,newreno,bbr]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kivo-core/net/node.hpp"
#include "testing/quic_fixtures.hpp"
#include "testing/quic_streams.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/run_awaitable.hpp"

// Handed to posix_spawnp so that iperf3 gets this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace kivo;

// Used for both kinds of run, but cpu_s has two sources: getrusage of this process for QUIC, and
// the percentages that iperf3 reports, turned into seconds, for iperf3.
struct Figures {
  double mb_per_s = 0;
  double cpu_s = 0;
  double seconds = 0;
  std::string note;
};

// User plus system time of all threads of the process. Both nodes run in this process, so a
// difference of two readings covers the sending and the receiving end together.
double cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Binds two new nodes for each run, connects them, moves the bytes from a to b and counts what b
// received. It throws when a bind fails or bytes are missing, and main turns that into a "failed"
// row and goes on. streams must be at least 1.
Figures quic_run(kivo::async::Runtime& io, net::CongestionControl cc, int streams, std::uint64_t total, bool shared) {
  auto hooks = kivo::testing::AllowList::everyone();
  auto sa = kivo::testing::loopback_settings(1, hooks);
  auto sb = kivo::testing::loopback_settings(2, hooks);
  // Set on both ends, and before bind, which takes the settings.
  sa.transport.congestion = sb.transport.congestion = cc;
  auto a = net::Node::bind(sa);
  auto b = net::Node::bind(sb);
  if (!a || !b) throw std::runtime_error("bind failed");

  // ab is the connection as a holds it and is used for sending; ba is b's end of it and is used
  // for receiving.
  auto [ab, ba] = kivo::testing::run_on(io, kivo::testing::connect(*a, *b, kivo::testing::target_of(*b)));

  // One 1 MiB buffer serves all streams. The shared variant takes the pointer itself, the copying
  // one the vector behind it, and this variable outlives every sender because the futures are
  // waited for below.
  const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(kivo::testing::pattern(1 << 20, 5));
  // A remainder is not sent, which is why the check below compares with per_stream times streams
  // and not with total.
  const std::uint64_t per_stream = total / static_cast<std::uint64_t>(streams);
  const double cpu0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<void>> senders;
  std::vector<std::future<std::uint64_t>> receivers;
  for (int i = 0; i < streams; ++i) {
    // Each coroutine gets its own strand, so streams can run in parallel on the I/O threads. It
    // does not matter which receiver ends up with which stream, since only the sum is used.
    receivers.push_back(asio::co_spawn(asio::make_strand(io.executor()), kivo::testing::receive_bulk(ba), asio::use_future));
    auto sending = shared ? kivo::testing::send_bulk_shared(ab, per_stream, chunk)
                          : kivo::testing::send_bulk(ab, per_stream, *chunk);
    senders.push_back(asio::co_spawn(asio::make_strand(io.executor()), std::move(sending), asio::use_future));
  }
  std::uint64_t got = 0;
  // get() blocks this thread until the coroutine ends and rethrows what it threw. The clock is
  // read only after both ends of every stream are done.
  for (auto& r : receivers) got += r.get();
  for (auto& s : senders) s.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_now() - cpu0;
  if (got != per_stream * static_cast<std::uint64_t>(streams)) throw std::runtime_error("bytes missing");

  Figures f;
  f.seconds = secs;
  f.mb_per_s = static_cast<double>(got) / secs / 1e6;
  f.cpu_s = cpu;
  // The path figures are read before the nodes close. The checks keep the indexing and the
  // divisions by packets_sent valid; without figures the note stays empty.
  const auto sent = ab.paths();
  const auto recv = ba.paths();
  if (!sent.empty() && !recv.empty() && sent[0].stats.packets_sent > 0) {
    char note[200];
    // The first figure divides the bytes b received by the packets a sent, so lost packets lower
    // it. The last one sets b's packets against a's: 40 sent back for 1000 sent prints 4.0. The
    // rtt count is divided by 1000 to give microseconds.
    std::snprintf(note, sizeof(note), "%.0f B/datagram, %llu lost, rtt %.0f us, %.1f back per 100 sent",
                  static_cast<double>(recv[0].stats.bytes_received) / static_cast<double>(sent[0].stats.packets_sent),
                  static_cast<unsigned long long>(sent[0].stats.packets_lost),
                  static_cast<double>(sent[0].stats.rtt.count()) / 1e3,
                  100.0 * static_cast<double>(recv[0].stats.packets_sent) / static_cast<double>(sent[0].stats.packets_sent));
    f.note = note;
  }
  // The coroutine uses the captures of a temporary lambda, which lives only to the end of this
  // statement, so it has to finish inside run_on.
  kivo::testing::run_on(io, [&]() -> awaitable<void> {
    co_await a->close();
    co_await b->close();
  }());
  return f;
}

// Port 0 lets the system pick a TCP port, and binding UDP to the same number checks that it is
// free there too: iperf3 needs TCP for its control connection and, in the UDP run, UDP for the
// data. Both sockets close on return, which leaves the port for the server to bind.
unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket u(io, {asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()});
  return acc.local_endpoint().port();
}

// Starts a program found through PATH, with stdout going to out_fd, or to /dev/null when out_fd is
// negative, and stderr always to /dev/null. Returns -1 when it cannot be started. argv only points
// into the strings of args, so they must stay unchanged until the spawn call returns.
pid_t spawn(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value, and pid is then not to be relied on, so
  // it is set back to -1.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One iperf3 run against a server of its own on a free port; the rate is what arrived.
std::optional<Figures> iperf(bool udp, int seconds) {
  const std::string port = std::to_string(free_port());
  // With -1 the server handles one client and then exits.
  const pid_t server = spawn({"iperf3", "-s", "-1", "-p", port}, -1);
  if (server < 0) return std::nullopt;
  // Gives the server time to listen before the client connects.
  usleep(300000);
  int pipefd[2];
  if (pipe(pipefd) != 0) return std::nullopt;
  std::vector<std::string> args = {"iperf3", "-c", "127.0.0.1", "-p", port, "-t", std::to_string(seconds), "-J"};
  if (udp) {
    // UDP with no rate limit (-b 0) and 1400 bytes of payload per datagram.
    for (const char* a : {"-u", "-b", "0", "-l", "1400"}) args.emplace_back(a);
  }
  const pid_t client = spawn(args, pipefd[1]);
  // The parent's copy of the write end has to go, or the read loop below would never see end of
  // file.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  // Reads until the client exits, and before waiting for it: a client blocked on a full pipe would
  // never finish.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int st = 0;
  // A failed spawn gives -1, and waitpid(-1) would wait for any child, here the server.
  if (client > 0) waitpid(client, &st, 0);
  // Ends a server that no client reached. If it has already exited, its pid stays reserved until
  // the waitpid below, so the signal cannot hit another process.
  kill(server, SIGTERM);
  waitpid(server, &st, 0);
  // Empty or cut-off output throws in parse and a missing field throws in at(); both end as
  // nullopt, which main prints as "not available".
  try {
    const auto j = nlohmann::json::parse(out);
    const auto& end = j.at("end");
    const auto& r = end.at("sum_received");
    Figures f;
    f.seconds = r.at("seconds").get<double>();
    f.mb_per_s = r.at("bits_per_second").get<double>() / 8 / 1e6;
    const auto& cpu = end.at("cpu_utilization_percent");
    // Percent of one CPU turned into CPU seconds, client and server added: 80% and 120% over 5 s
    // give 10 s.
    f.cpu_s = (cpu.at("host_total").get<double>() + cpu.at("remote_total").get<double>()) / 100 * f.seconds;
    if (udp) {
      char note[128];
      std::snprintf(note, sizeof(note), "sent %.0f MB/s, %.1f%% of datagrams lost at the receiver",
                    end.at("sum_sent").at("bits_per_second").get<double>() / 8 / 1e6,
                    end.at("sum").at("lost_percent").get<double>());
      f.note = note;
    }
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// CPU time is scaled to 10^9 bytes: 2 s for 1 GiB (1.0737 GB) prints 1.86. Zero bytes print 0 and
// skip the division.
void row(const std::string& what, const Figures& f, std::uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("%-30s %9.0f %9.2f %11.2f   %s\n", what.c_str(), f.mb_per_s, f.cpu_s, bytes ? f.cpu_s / gb : 0.0,
              f.note.c_str());
  // Shows each row as soon as its run ends, also when stdout is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int iperf_seconds = 5;
  bool with_iperf = true;
  int threads = 4;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::stoull(argv[++i]);
    } else if (a == "--iperf-seconds" && i + 1 < argc) {
      iperf_seconds = std::stoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::stoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--no-iperf") {
      with_iperf = false;
    } else {
      std::fprintf(stderr, "usage: %s [--mib N] [--threads N] [--iperf-seconds S] [--no-iperf] [--only a,b]\n", argv[0]);
      return 2;
    }
  }
  const std::uint64_t total = mib << 20;
  kivo::async::Runtime io(static_cast<std::size_t>(threads), 1);
  std::printf("QUIC over loopback, %llu MiB per run, %d I/O threads; MB = 10^6 bytes; "
              "CPU s = user + system of the whole process\n",
              static_cast<unsigned long long>(mib), threads);
  std::printf("%-30s %9s %9s %11s   %s\n", "run", "MB/s", "CPU s", "CPU s/GB", "notes");
  // key is the name that --only matches. shared comes last with a default, so only the "copied"
  // run has to give it.
  struct Run {
    const char* key;
    const char* name;
    net::CongestionControl cc;
    int streams;
    bool shared = true;
  };
  for (const Run& r : {Run{"cubic1", "QUIC 1 stream, cubic", net::CongestionControl::Cubic, 1},
                       Run{"copied", "QUIC 1 stream, cubic, copied", net::CongestionControl::Cubic, 1, false},
                       Run{"cubic4", "QUIC 4 streams, cubic", net::CongestionControl::Cubic, 4},
                       Run{"newreno", "QUIC 1 stream, newreno", net::CongestionControl::Reno, 1},
                       Run{"bbr", "QUIC 1 stream, bbr", net::CongestionControl::Bbr2, 1}}) {
    // Commas around both strings make only whole names match: "cubic1,bbr" becomes ",cubic1,bbr,",
    // which contains ",bbr,", while a bare "cubic" selects nothing.
    if (!only.empty() && ("," + only + ",").find("," + std::string(r.key) + ",") == std::string::npos) continue;
    try {
      row(r.name, quic_run(io, r.cc, r.streams, total, r.shared), total);
    } catch (const std::exception& e) {
      std::printf("%-30s failed: %s\n", r.name, e.what());
    }
  }
  // Not affected by --only; leaving these runs out takes --no-iperf.
  if (with_iperf) {
    if (auto f = iperf(true, iperf_seconds)) {
      // iperf3 runs for a set time, not a set size, so the byte count for the CPU column is worked
      // back from rate times seconds.
      row("iperf3 UDP 1400 B, received", *f, static_cast<std::uint64_t>(f->mb_per_s * 1e6 * f->seconds));
    } else {
      std::printf("iperf3 UDP: not available\n");
    }
    if (auto f = iperf(false, iperf_seconds)) {
      row("iperf3 TCP", *f, static_cast<std::uint64_t>(f->mb_per_s * 1e6 * f->seconds));
    } else {
      std::printf("iperf3 TCP: not available\n");
    }
  }
  return 0;
}
