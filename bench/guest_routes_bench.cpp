// A file uploaded to a guest link as 4 MiB sealed chunks, one request at a time as the
// page sends them, through a network namespace of its own (the link on 10.9.0.1, the
// client bound to 10.9.0.2 of one dummy link); next to the same work on the device
// without HTTP in the same run: for each chunk the body hashed for the request tag and
// opened in place as it arrives, the batch keys derived and the tag checked after it, the
// chunk written at its offset; then the file flushed and hashed.
//
//   kivo_bench_guest_routes [folder [size_mib [rounds]]]
//
// The file lands in the folder (default /dev/shm, tmpfs, so neither side waits on a disk)
// and is removed after each round. The client seals ahead on three threads of its own, so
// the figures are the device's: MB/s (10^6 bytes) from the batch's creation until the
// client saw the file saved with its root, and the CPU seconds of the device's threads
// (the runtime's "kivo-engine" and "kivo-blocking"; the loop's own thread for the loop).
// Each round runs both, alternating which goes first; best and median rates are printed.
//
// Per chunk, the median round's milliseconds are printed too: as the client saw each PUT
// (upload: its first byte to its last handed to the socket; answer: from there to the
// answer read whole), beside the same client putting the same sealed chunks one at a time
// to a plain Beast sink on the same link in the same run (the floor of both); and the
// device's steps timed one by one in the loop.

#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "kivo-core/guest/files.hpp"
#include "kivo-core/guest/keys.hpp"
#include "kivo-core/guest/seal.hpp"
#include "kivo-core/guest/receiver.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/guest_client/guest_client.hpp"
#include "testing/netns.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include "plain_sink.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace gt = kivo::testing;
using kivo::guest::GuestReceiver;

constexpr std::uint8_t kLog2 = 22;
constexpr std::size_t kSealers = 3;
constexpr std::size_t kAhead = 6;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "guest routes bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU seconds of this process's threads with one of the names.
double cpu_of(const std::vector<std::string>& names) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (sched >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

gt::GuestFile source(std::uint64_t size, const kivo::Hash& root) {
  gt::GuestFile f;
  f.name = "bench.bin";
  f.size = size;
  f.read = [](std::uint64_t offset, std::span<std::uint8_t> out) { gt::fill_pattern(out, offset, 7); };
  f.root = root;
  return f;
}

kivo::Hash root_of(std::uint64_t size) {
  kivo::blake3::Hasher h;
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    gt::fill_pattern(std::span(block).first(n), at, 7);
    h.update(std::span<const std::uint8_t>(block).first(n));
  }
  return h.finalize();
}

// Milliseconds summed over the chunks, divided out when printed.
struct Steps {
  double upload = 0, answer = 0;  // as the client saw its PUTs
  // The device's, in the loop: while the body arrives, then after it.
  double buffer = 0, hash = 0, open = 0;
  double keys = 0, tag = 0, open_end = 0, write = 0;
  double create = 0, land = 0;  // once per file: the temporary file made; flushed and hashed
  std::uint64_t chunks = 0;
};

// What one socket read hands the server at a time, about.
constexpr std::size_t kPiece = 64 * 1024;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Counts the chunk PUTs' upload and answer times into `steps`.
void time_puts(gt::GuestClient& client, Steps& steps) {
  client.on_times = [&steps](const gt::GuestRequest& r, const gt::GuestClient::Times& t) {
    if (r.method != "PUT") return;
    steps.upload += ms_between(t.began, t.written);
    steps.answer += ms_between(t.written, t.answered);
    ++steps.chunks;
  };
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  Steps steps;
};

// The upload through the link: a fresh link per round, the user allowing at once.
Figures through_http(kivo::async::Runtime& rt, const fs::path& dir, std::uint64_t size, const kivo::Hash& root) {
  kivo::guest::GuestConfig cfg("bench", dir,
                               *kivo::guest::GuestInterface::make(boost::asio::ip::make_address_v4("10.9.0.1"), 24));
  cfg.chunk_log2 = kLog2;
  auto [etx, erx] = kivo::async::channel<kivo::engine::TransferEvent>();
  auto starting = [](kivo::guest::GuestConfig c, kivo::async::Sender<kivo::engine::TransferEvent> tx,
                     kivo::guest::LinkEnv env)
      -> boost::asio::awaitable<std::optional<std::expected<GuestReceiver::Started, kivo::guest::GuestError>>> {
    auto s = GuestReceiver::start(std::move(c), std::move(tx), std::move(env));
    co_return co_await std::move(s);
  };
  auto started = gt::run_on(rt, starting(std::move(cfg), std::move(etx), kivo::guest::LinkEnv::of(rt)));
  if (!*started) die("the link did not start: " + kivo::guest::to_text(started->error()));
  std::optional<GuestReceiver> receiver(std::move((*started)->receiver));
  const auto link = gt::GuestLink::parse(receiver->link());

  boost::asio::io_context ioc(1);
  auto work = boost::asio::make_work_guard(ioc);
  std::thread client_thread([&] {
    pthread_setname_np(pthread_self(), "guest-client");
    ioc.run();
  });
  Figures f;
  {
    gt::GuestClient client(ioc.get_executor(), *link, boost::asio::ip::make_address_v4("10.9.0.2"));
    time_puts(client, f.steps);
    gt::GuestBatch batch(client);
    gt::GuestSendOptions options;
    options.chunk_log2 = kLog2;
    options.sealers = kSealers;
    options.ahead = kAhead;
    options.poll = std::chrono::milliseconds(2);
    options.retry = std::chrono::milliseconds(5);
    options.on_waiting = [&] {
      const auto allowed = gt::run_on(rt, receiver->allow(batch.id()));
      if (!allowed) die("allow: " + kivo::guest::to_text(allowed.error()));
    };
    std::vector<gt::GuestFile> files{source(size, root)};

    std::promise<gt::GuestSendResult> done;
    auto result = done.get_future();
    const double cpu0 = cpu_of({"kivo-engine", "kivo-blocking"});
    const auto t0 = Clock::now();
    boost::asio::co_spawn(ioc, batch.send(std::move(files), options), [&](std::exception_ptr e, gt::GuestSendResult r) {
      if (e) die("the send threw");
      done.set_value(std::move(r));
    });
    const auto r = result.get();
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = cpu_of({"kivo-engine", "kivo-blocking"}) - cpu0;
    if (r.outcome != gt::GuestSendResult::Outcome::Done) {
      die(std::string("the send ended ") + std::string(gt::outcome_name(r.outcome)));
    }
    if (fs::file_size(dir / "bench.bin") != size) die("the saved file has another size");
  }
  work.reset();
  client_thread.join();
  gt::run_on(rt, receiver->stop());
  const auto held = receiver->weak();
  receiver.reset();
  while (!held.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fs::remove(dir / "bench.bin");
  return f;
}

// The device's work per chunk without HTTP, on this thread, each step timed as the
// server and the chunk route do it: while the body arrives in 64 KiB pieces, its buffer
// made and filled, the pieces hashed for the tag and opened in place; after it, the keys,
// the tag checked, the opening's end and the write; then the flush and hash of the file.
Figures in_loop(const fs::path& dir, std::uint64_t size, const kivo::Hash& root) {
  kivo::GuestKey link_key;
  kivo::secure_random(link_key.bytes);
  gt::GuestLinkKey client_key;
  std::copy(link_key.bytes.begin(), link_key.bytes.end(), client_key.begin());
  const auto id = *kivo::GuestBatchId::random();
  const gt::GuestSealer sealer(client_key, id);
  const gt::GuestFile file = source(size, root);
  gt::GuestChunks chunks(sealer, file, 0, kLog2, kSealers, kAhead);
  const std::string base = "/g/" + std::string(22, 'A') + "/batches/" + id.to_base64() + "/files/0/chunks/";
  const kivo::guest::Key session = kivo::guest::BatchKeys::derive(link_key, id).session;

  Figures f;
  Steps& st = f.steps;
  double waited = 0;  // for the client's sealing, not the device's
  const double cpu0 = thread_cpu();
  const auto t0 = Clock::now();
  auto at = Clock::now();
  auto created = kivo::guest::files::create_temp(dir);
  if (!created) die("create_temp: " + created.error().text());
  st.create += ms_since(at);
  for (std::uint64_t n = 0; n < chunks.count(); ++n) {
    at = Clock::now();
    auto s = chunks.take(n);
    waited += ms_since(at);
    const std::string path = base + std::to_string(n);
    const std::uint64_t counter = n + 2;
    const std::string auth = sealer.auth_hashed("PUT", path, counter, s.body_hash);
    const auto tag = kivo::decode_base64(std::string_view(auth).substr(auth.find('.') + 1));

    // While the body arrives.
    at = Clock::now();
    std::vector<std::uint8_t> body(s.bytes.size());  // as the server sizes a declared body
    std::memcpy(body.data(), s.bytes.data(), body.size());
    st.buffer += ms_since(at);
    kivo::blake3::Hasher hasher;
    kivo::guest::seal::Opener opener(session, kivo::guest::seal::aad(id, 0, n, s.last));
    for (std::size_t got = 0; got < body.size();) {
      const std::size_t from = got;
      got = std::min(body.size(), got + kPiece);
      at = Clock::now();
      hasher.update(std::span<const std::uint8_t>(body).subspan(from, got - from));
      st.hash += ms_since(at);
      at = Clock::now();
      opener.arrived(std::span(body).first(got));
      st.open += ms_since(at);
    }

    // After it.
    at = Clock::now();
    const auto keys = kivo::guest::BatchKeys::derive(link_key, id);
    st.keys += ms_since(at);
    at = Clock::now();
    if (!tag || !keys.verify_request_hashed("PUT", path, counter, hasher.finalize(), *tag)) die("the tag did not check");
    st.tag += ms_since(at);
    at = Clock::now();
    const auto plain = opener.finish(body);
    if (!plain) die("the chunk did not open");
    st.open_end += ms_since(at);
    at = Clock::now();
    if (auto w = created->file.write_at(*plain, n << kLog2); !w) die("write: " + w.error().text());
    st.write += ms_since(at);
    ++st.chunks;
  }
  at = Clock::now();
  const auto digest = kivo::guest::files::sync_and_hash(created->file);
  st.land += ms_since(at);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count() - waited / 1e3;
  f.cpu = thread_cpu() - cpu0;
  if (!digest || digest->length != size || digest->hash != root) die("the file did not hash to its root");
  created->file.close();
  fs::remove(created->path);
  return f;
}

// A plain HTTP/1 sink: Beast reading each body into a 1 MiB scratch buffer and dropping
// it, answering 204, one thread per connection (as bench/guest_sink.cpp); the reference
// for the client's upload and answer times.
class Sink {
 public:
  explicit Sink(boost::asio::ip::address_v4 ip) : acceptor_(io_, {ip, 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        served_.emplace_back([s = std::move(socket)]() mutable { kivo::bench::serve_plain_sink(std::move(s)); });
      }
    });
  }
  ~Sink() {
    // Wakes the blocked accept, which then fails.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& t : served_) t.join();
  }
  boost::asio::ip::tcp::endpoint at() const { return acceptor_.local_endpoint(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> served_;
};

// The same sealed chunks PUT one at a time by the same client to the sink.
Steps to_sink(std::uint64_t size, const kivo::Hash& root) {
  Sink sink(boost::asio::ip::make_address_v4("10.9.0.1"));
  gt::GuestLink link;
  link.at = sink.at();
  link.token = std::string(22, 'A');
  gt::GuestLinkKey key{};
  const auto id = *kivo::GuestBatchId::random();
  const gt::GuestSealer sealer(key, id);
  const gt::GuestFile file = source(size, root);
  gt::GuestChunks chunks(sealer, file, 0, kLog2, kSealers, kAhead);
  Steps steps;
  boost::asio::io_context ioc(1);
  {
    gt::GuestClient client(ioc.get_executor(), link, boost::asio::ip::make_address_v4("10.9.0.2"));
    time_puts(client, steps);
    auto put_all = [&]() -> boost::asio::awaitable<void> {
      for (std::uint64_t n = 0; n < chunks.count(); ++n) {
        auto s = chunks.take(n);
        gt::GuestRequest r;
        r.method = "PUT";
        r.target = link.base() + "chunks/" + std::to_string(n);
        r.content_type = "application/octet-stream";
        r.body = gt::guest_body(std::move(s.bytes));
        r.last = s.last;
        const auto a = co_await client.send(r);
        if (!a || a->status != 204) die("the sink did not take a chunk");
      }
    };
    boost::asio::co_spawn(ioc, put_all(), [](std::exception_ptr e) {
      if (e) die("the sink's client threw");
    });
    ioc.run();
    client.close();
  }
  return steps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double rate(std::uint64_t size, double seconds) { return static_cast<double>(size) / seconds / 1e6; }

void run(const fs::path& folder, std::uint64_t size, int rounds) {
  if (auto why = gt::NetNamespace::add_link("kg0")) die(*why);
  for (const char* a : {"10.9.0.1/24", "10.9.0.2/24"}) {
    if (!gt::NetNamespace::ip({"addr", "add", a, "dev", "kg0"})) die("ip addr add failed");
  }
  if (!gt::NetNamespace::ip({"link", "set", "kg0", "up"}) || !gt::NetNamespace::ip({"link", "set", "lo", "up"})) {
    die("ip link set failed");
  }
  const fs::path dir = folder / ("kivo-guest-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const kivo::Hash root = root_of(size);
  kivo::async::Runtime rt(4, 4);

  std::printf("guest routes: %llu MiB as %u MiB sealed chunks into %s, %d rounds\n",
              static_cast<unsigned long long>(size >> 20), 1u << (kLog2 - 20), folder.c_str(), rounds);
  std::vector<double> http_rates, loop_rates;
  std::vector<Figures> https, loops;
  std::vector<Steps> sinks;
  for (int round = 0; round < rounds; ++round) {
    Figures http, loop;
    if (round % 2 == 0) {
      http = through_http(rt, dir, size, root);
      loop = in_loop(dir, size, root);
    } else {
      loop = in_loop(dir, size, root);
      http = through_http(rt, dir, size, root);
    }
    sinks.push_back(to_sink(size, root));
    https.push_back(http);
    loops.push_back(loop);
    http_rates.push_back(rate(size, http.seconds));
    loop_rates.push_back(rate(size, loop.seconds));
    std::printf("round %d: http %7.1f MB/s, device cpu %5.2f s | loop %7.1f MB/s, cpu %5.2f s | http/loop %3.0f%%\n",
                round + 1, http_rates.back(), http.cpu, loop_rates.back(), loop.cpu,
                100 * http_rates.back() / loop_rates.back());
  }
  const double hb = *std::max_element(http_rates.begin(), http_rates.end());
  const double lb = *std::max_element(loop_rates.begin(), loop_rates.end());
  const double hm = median(http_rates);
  const double lm = median(loop_rates);
  std::printf("best:   http %7.1f MB/s | loop %7.1f MB/s | %3.0f%%\n", hb, lb, 100 * hb / lb);
  std::printf("median: http %7.1f MB/s | loop %7.1f MB/s | %3.0f%%\n", hm, lm, 100 * hm / lm);

  // The round of the median http rate, and the median round of the loop.
  const auto pick = [](const std::vector<double>& rates) {
    std::vector<std::size_t> order(rates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rates[a] < rates[b]; });
    return order[order.size() / 2];
  };
  const std::size_t hi = pick(http_rates);
  const std::size_t li = pick(loop_rates);
  const Steps& h = https[hi].steps;
  const Steps& k = sinks[hi];
  const Steps& l = loops[li].steps;
  const auto per = [](double ms, const Steps& st) { return st.chunks ? ms / static_cast<double>(st.chunks) : 0.0; };
  std::printf("per chunk, ms (median round): as the client saw each PUT\n");
  std::printf("  guest link  upload %6.2f  answer %6.2f\n", per(h.upload, h), per(h.answer, h));
  std::printf("  plain sink  upload %6.2f  answer %6.2f  (the same client and chunks)\n", per(k.upload, k),
              per(k.answer, k));
  std::printf("per chunk, ms (median round): the device's steps in the loop\n");
  std::printf("  while the body arrives: buffer %6.2f  tag hash %6.2f  open %6.2f\n", per(l.buffer, l),
              per(l.hash, l), per(l.open, l));
  std::printf("  after it:               keys %6.2f  tag check %6.2f  open's end %6.2f  write %6.2f\n",
              per(l.keys, l), per(l.tag, l), per(l.open_end, l), per(l.write, l));
  std::printf("  temporary file made %6.2f, flush and hash %6.2f (once per file; %6.2f a chunk)\n", l.create, l.land,
              per(l.land, l));
  rt.stop();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? argv[1] : "/dev/shm";
  const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (size == 0 || rounds <= 0) die("usage: kivo_bench_guest_routes [folder [size_mib [rounds]]]");
  const auto why = gt::NetNamespace::run([&] { run(folder, size, rounds); });
  if (why) {
    std::printf("guest routes bench skipped: %s\n", why->c_str());
    return 0;
  }
  return 0;
}
