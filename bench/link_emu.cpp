// An emulated link between two network namespaces: a TUN device in each, and packets
// read from one written to the other after the link's loss, rate with its drop-tail
// queue, and one-way delay (the same both ways). One thread per direction. The devices
// are made here and vanish when it exits; the caller gives them addresses and brings
// them up once "ready" is printed, and stops it with SIGINT or SIGTERM, when it prints
// what each direction carried and dropped, how late it delivered and its CPU time.
//
//   kivo_link_emu --ns-a NAME --ns-b NAME [--dev NAME] [--rate-mbit R] [--rtt-ms T]
//                 [--queue-ms Q | --queue-kib K] [--loss PERCENT] [--seed N] [--fifo PRIORITY]
//                 [--spin-us US]
//
// --ns-a and --ns-b name namespaces of `ip netns` (/run/netns/NAME). --rate-mbit 0 lifts
// the rate limit; the queue defaults to 1 ms at the rate and never holds less than 16
// packets of 1500 bytes. Packets and the MTU are at most 2048 bytes. --fifo runs the two
// threads under SCHED_FIFO, so that other work on the machine delays packets less.
// --spin-us (default 100) is how long before a packet is due a direction holding a few
// packets stops sleeping and only polls, since a timer's wake-up comes late.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include "link_model.hpp"

namespace {

using kivo::bench::LinkConfig;
using kivo::bench::LinkDirection;

std::atomic<bool> g_stop{false};
int g_fifo = 0;  // SCHED_FIFO priority of the directions' threads, 0 for none
std::int64_t g_spin_ns = 100'000;  // how long before a packet is due a direction stops sleeping
constexpr std::size_t kSpinHeld = 4;  // ... when it holds no more packets than this

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A TUN device (IP packets, no header) made inside the named namespace; the calling
// thread goes back to its own namespace before returning.
int open_tun(const std::string& ns, const std::string& dev) {
  const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0 || target < 0) fail("namespace " + ns);
  if (setns(target, CLONE_NEWNET) != 0) fail("setns " + ns);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) fail("TUNSETIFF " + dev + " in " + ns);
  if (setns(own, CLONE_NEWNET) != 0) fail("setns back");
  close(own);
  close(target);
  return fd;
}

struct Lateness {
  std::int64_t max_ns = 0;
  double sum_ns = 0;
  std::uint64_t n = 0;
  std::uint64_t over_ms = 0;  // packets late by more than 1 ms
};

struct Direction {
  std::string name;
  int in = -1;
  int out = -1;
  LinkDirection link;
  Lateness late;
  std::uint64_t write_failed = 0;
  double cpu_s = 0;
};

// Reads what `in` has, delivers what is due to `out`, sleeps until the next packet is due
// or more comes in.
void run(Direction& d) {
  prctl(PR_SET_TIMERSLACK, 1UL);
  if (g_fifo > 0) {
    const sched_param sp{g_fifo};
    if (const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp); e != 0)
      std::fprintf(stderr, "%s: no SCHED_FIFO: %s\n", d.name.c_str(), std::strerror(e));
  }
  pollfd p{d.in, POLLIN, 0};
  while (!g_stop.load(std::memory_order_relaxed)) {
    std::int64_t now = now_ns();
    for (auto due = d.link.next_due(); due && *due <= now; due = d.link.next_due()) {
      const bool ok = write(d.out, d.link.front(), d.link.front_size()) >= 0;
      if (!ok) ++d.write_failed;
      const std::int64_t late = now - *due;
      d.late.max_ns = std::max(d.late.max_ns, late);
      d.late.sum_ns += static_cast<double>(late);
      if (late > 1'000'000) ++d.late.over_ms;
      ++d.late.n;
      d.link.pop(ok);
    }
    bool got = false;
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = read(d.in, d.link.tail(), LinkDirection::kSlot);
      if (n <= 0) break;
      got = true;
      d.link.commit(static_cast<std::size_t>(n), now_ns());
    }
    if (got) continue;  // deliver what became due meanwhile before sleeping
    // Sleep until the next due instant, at most 50 ms so that a stop is seen. With few
    // packets held, sleep only until shortly before it (a timer's wake-up comes late) and
    // then only look for more to read; with many, the next read or a late wake-up
    // delivers them all, and spinning would take the CPU (and, under SCHED_FIFO, the
    // kernel's real-time throttling would then stop the thread for tens of ms).
    std::int64_t wait = 50'000'000;
    if (auto due = d.link.next_due()) {
      const std::int64_t early = d.link.held() <= kSpinHeld ? g_spin_ns : 0;
      wait = std::clamp<std::int64_t>(*due - now_ns() - early, 0, wait);
    }
    const timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    ppoll(&p, 1, &ts, nullptr);
  }
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  d.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void report(const Direction& d) {
  const auto& c = d.link.counts();
  std::fprintf(stderr,
               "%s: %llu packets, %.1f MB delivered; lost %llu, queue full %llu, ring full %llu, write failed %llu; "
               "late by %.1f us on average, %.1f us at most, %llu by over 1 ms; cpu %.2f s\n",
               d.name.c_str(), static_cast<unsigned long long>(c.packets), static_cast<double>(c.bytes) / 1e6,
               static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.queue_full),
               static_cast<unsigned long long>(c.ring_full), static_cast<unsigned long long>(d.write_failed),
               d.late.n ? d.late.sum_ns / static_cast<double>(d.late.n) / 1e3 : 0.0,
               static_cast<double>(d.late.max_ns) / 1e3, static_cast<unsigned long long>(d.late.over_ms), d.cpu_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ns_a;
  std::string ns_b;
  std::string dev = "kl0";
  double rate_mbit = 1000;
  double rtt_ms = 0;
  double queue_ms = -1;
  double queue_kib = -1;
  double loss_pct = 0;
  std::uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--ns-a") ns_a = v;
    else if (k == "--ns-b") ns_b = v;
    else if (k == "--dev") dev = v;
    else if (k == "--rate-mbit") rate_mbit = std::atof(v);
    else if (k == "--rtt-ms") rtt_ms = std::atof(v);
    else if (k == "--queue-ms") queue_ms = std::atof(v);
    else if (k == "--queue-kib") queue_kib = std::atof(v);
    else if (k == "--loss") loss_pct = std::atof(v);
    else if (k == "--seed") seed = std::strtoull(v, nullptr, 10);
    else if (k == "--fifo") g_fifo = std::atoi(v);
    else if (k == "--spin-us") g_spin_ns = std::llround(std::atof(v) * 1e3);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (ns_a.empty() || ns_b.empty()) {
    std::fprintf(stderr, "usage: %s --ns-a NAME --ns-b NAME [--rate-mbit R] [--rtt-ms T] [--queue-ms Q | --queue-kib K] "
                 "[--loss PERCENT] [--seed N] [--dev NAME]\n", argv[0]);
    return 2;
  }
  LinkConfig c;
  c.rate_bps = rate_mbit * 1e6;
  c.delay_ns = std::llround(rtt_ms * 1e6 / 2);
  const double q = queue_kib >= 0 ? queue_kib * 1024 : c.rate_bps / 8 * (queue_ms >= 0 ? queue_ms : 1.0) / 1e3;
  c.queue_bytes = static_cast<std::uint64_t>(std::max(q, 16.0 * 1500));
  c.loss = loss_pct / 100;

  // Signals are taken by this thread alone; the directions only look at the flag.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  try {
    const int fa = open_tun(ns_a, dev);
    const int fb = open_tun(ns_b, dev);
    LinkConfig cb = c;
    cb.seed = seed + 1;
    c.seed = seed;
    Direction ab{ns_a + " -> " + ns_b, fa, fb, LinkDirection(c), {}, 0, 0};
    Direction ba{ns_b + " -> " + ns_a, fb, fa, LinkDirection(cb), {}, 0, 0};
    std::printf("ready: %s in %s and %s, %.0f Mbit/s, rtt %.3f ms, queue %.0f KiB, loss %.2f%%\n", dev.c_str(),
                ns_a.c_str(), ns_b.c_str(), rate_mbit, rtt_ms, static_cast<double>(c.queue_bytes) / 1024, loss_pct);
    std::fflush(stdout);
    std::thread t1([&] { run(ab); });
    std::thread t2([&] { run(ba); });
    int sig = 0;
    sigwait(&sigs, &sig);
    g_stop = true;
    t1.join();
    t2.join();
    report(ab);
    report(ba);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_link_emu: %s\n", e.what());
    return 1;
  }
  return 0;
}
