// Transfers on a hostile network, each beside its reference measured in the same run.
//
// Loss: inside a network namespace of its own, nftables drops a share of the UDP and TCP
// packets on loopback, in two ways: in the output hook, where a GSO batch is still one
// packet and goes as a whole (burst loss), and in the input hook with segmentation
// offload off, so that each packet is lost on its own. For each share a file goes
// between two engines, beside one TCP stream of the same bytes under the same rule;
// optionally many small files too (TCP: the median of three runs). Every saved file is
// compared with its source. A rule loses packets both ways, or (--towards) only those
// towards the receiver (its ports as the destination) or only those towards the sender
// (its ports as the source), set anew for each transfer once the receiver is bound.
//
// Floods: client Initials at the receiving endpoint (replayed genuine ones, a burst of
// them, random ones at two rates) while a contact connects and a file is sent; connect
// and send times beside the quiet ones.
//
//   kivo_bench_hostile [--mib N] [--files N] [--file-kib N] [--loss 0,1,5,10,20]
//                      [--models burst,packet] [--towards both,receiver,sender]
//                      [--limit SECONDS] [--no-floods] [--no-loss] [--no-raw]
//                      [--tuning k=v,...]
//
// Beside each file of the loss series: the raw QUIC time of the same bytes on one stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/engine/tuning.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"
#include "testing/event_log.hpp"
#include "testing/initial_flood.hpp"
#include "testing/netns.hpp"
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
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NetNamespace;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb || fs::file_size(a) != fs::file_size(b)) return false;
  std::vector<char> ba(1 << 20);
  std::vector<char> bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Whole transfers between two engines, each on a runtime of its own.

struct Outcome {
  double seconds = 0;
  bool done = false;      // delivered and saved within the limit
  bool matching = false;  // every saved file equals its source
  std::string note;
};

// Applied to both engines (--tuning k=v,...).
std::string g_tuning;

Outcome kivo_send(const std::vector<fs::path>& files, const fs::path& save, double limit,
                  const std::function<void(const engine::PeerAddr&)>& before_send = {}) {
  async::Runtime ra;
  async::Runtime rb;
  const auto da = testing::TestDevice::make(1);
  const auto db = testing::TestDevice::make(2);
  auto ca = testing::loopback_config(da, std::make_shared<testing::FakeContacts>());
  auto cb = testing::loopback_config(db, std::make_shared<testing::FakeContacts>());
  ca.device.save_dir = save / "a";
  cb.device.save_dir = save / "b";
  for (auto* c : {&ca, &cb}) {
    if (auto t = c->tuning.apply(g_tuning); !t) throw std::runtime_error("tuning: " + t.error().key);
  }
  testing::StartedEngine ea(ra, da, std::move(ca));
  testing::StartedEngine eb(rb, db, std::move(cb));
  ea.know(db, eb.addr());
  eb.know(da, ea.addr());
  auto la = std::make_shared<testing::EventLog>();
  auto lb = std::make_shared<testing::EventLog>();
  async::spawn(ra.executor(), testing::pump(std::move(ea.events()), la));
  async::spawn(rb.executor(), testing::pump(std::move(eb.events()), lb));
  if (before_send) before_send(eb.addr());

  Outcome o;
  std::vector<std::optional<std::string>> names(files.size());
  const auto t0 = Clock::now();
  auto sent = testing::run_on(ra, ea.engine().send_album(db.device_key(), files, std::move(names), std::nullopt,
                                                         std::nullopt));
  if (!sent) throw std::runtime_error("send: " + sent.error().text());
  const TransferId id = *sent;
  for (;;) {
    const auto sa = la->last(id);
    const auto sb = lb->last(id);
    if (sa == engine::TransferState::delivered() && sb == engine::TransferState::saved()) {
      o.done = true;
      break;
    }
    if ((sa && sa->kind == engine::StateKind::Failed) ||
        (sb && sb->kind == engine::StateKind::Failed)) {
      o.note = "failed: " + (sa ? sa->debug() : std::string("?")) + " / " + (sb ? sb->debug() : std::string("?"));
      break;
    }
    if (since(t0) > limit) {
      o.note = "over the limit";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  o.seconds = since(t0);
  if (o.done) {
    o.matching = true;
    for (const auto& f : files) o.matching = o.matching && same_bytes(f, save / "b" / f.filename());
  }
  testing::run_on(ra, ea.shutdown());
  testing::run_on(rb, eb.shutdown());
  for (const auto& e : fs::directory_iterator(save / "b")) fs::remove_all(e.path());
  return o;
}

// Called with the receiver's ports once they are bound, before the first byte goes.
using OnBound = std::function<void(const std::vector<std::uint16_t>&)>;

// The same bytes over one TCP connection on loopback (connect included).
double tcp_send(std::uint64_t bytes, const OnBound& bound) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto at = acc.local_endpoint();
  bound({at.port()});
  std::uint64_t got = 0;
  const auto t0 = Clock::now();
  std::thread reader([&] {
    asio::ip::tcp::socket s = acc.accept();
    std::vector<std::uint8_t> buf(1 << 20);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      got += n;
      if (ec) break;
    }
  });
  {
    asio::ip::tcp::socket s(io);
    s.connect(at);
    const std::vector<std::uint8_t> chunk = testing::pattern(1 << 20, 3);
    for (std::uint64_t done = 0; done < bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
      asio::write(s, asio::buffer(chunk.data(), n));
      done += n;
    }
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    reader.join();
  }
  if (got != bytes) throw std::runtime_error("TCP lost bytes");
  return since(t0);
}

// The same bytes on one stream of one QUIC connection between two nodes with the engine's
// transport settings (connect included).
double quic_send(std::uint64_t bytes, const OnBound& bound) {
  async::Runtime rt;
  const engine::Tuning tuning;
  auto transport = tuning.transport.quic_config();
  if (!transport) throw std::runtime_error(transport.error().text());
  auto sa = testing::loopback_settings(21, testing::AllowList::everyone());
  auto sb = testing::loopback_settings(22, testing::AllowList::everyone());
  sa.transport = sb.transport = *transport;
  auto a = net::Node::bind(sa);
  auto b = net::Node::bind(sb);
  if (!a || !b) throw std::runtime_error("bind failed");
  std::vector<std::uint16_t> ports;
  for (const auto& e : b->local_endpoints()) ports.push_back(e.port());
  bound(ports);
  const auto t0 = Clock::now();
  auto [ab, ba] = testing::run_on(rt, testing::connect(*a, *b, testing::target_of(*b)));
  const std::vector<std::uint8_t> chunk = testing::pattern(1 << 20, 5);
  auto got = asio::co_spawn(asio::make_strand(rt.executor()), testing::receive_bulk(ba), asio::use_future);
  auto sent = asio::co_spawn(asio::make_strand(rt.executor()), testing::send_bulk(ab, bytes, chunk), asio::use_future);
  if (got.get() != bytes) throw std::runtime_error("QUIC lost bytes");
  sent.get();
  const double s = since(t0);
  testing::run_on(rt, [&]() -> awaitable<void> {
    co_await a->close();
    co_await b->close();
  }());
  return s;
}

// TCP's time varies from run to run under loss far more than ours: the median of three.
double tcp_median(std::uint64_t bytes, const OnBound& bound) {
  std::vector<double> t = {tcp_send(bytes, bound), tcp_send(bytes, bound), tcp_send(bytes, bound)};
  std::sort(t.begin(), t.end());
  return t[1];
}

// ---------------------------------------------------------------------------------------
// Loss.

struct Model {
  std::string name;
  std::string hook;      // output or input
  bool offload = true;   // segmentation offload of lo
};

// Which packets of a transfer a rule loses: all, or only those towards the receiver (data)
// or only those towards the sender (acknowledgements, window updates, lane requests).
enum class Toward { Both, Receiver, Sender };

struct Direction {
  std::string name;
  Toward toward = Toward::Both;
};

bool clear_loss() {
  (void)NetNamespace::tool({"nft", "delete", "table", "inet", "kivo_loss"}, true);
  return true;
}

// Drops `percent` of the packets of protocol `l4` ("tcp" or "udp") that the direction
// picks, told apart by the receiver's ports.
bool set_loss(const Model& m, int percent, Toward toward, const std::string& l4,
              const std::vector<std::uint16_t>& receiver_ports) {
  clear_loss();
  if (percent == 0) return true;
  if (!NetNamespace::tool({"nft", "add", "table", "inet", "kivo_loss"})) return false;
  if (!NetNamespace::tool({"nft", "add", "chain", "inet", "kivo_loss", "c", "{ type filter hook " + m.hook +
                                                                             " priority 0 ; }"})) {
    return false;
  }
  std::vector<std::string> rule = {"nft", "add", "rule", "inet", "kivo_loss", "c"};
  if (toward == Toward::Both) {
    rule.insert(rule.end(), {"meta", "l4proto", "{", "tcp,", "udp", "}"});
  } else {
    rule.insert(rule.end(), {l4, toward == Toward::Receiver ? "dport" : "sport", "{"});
    for (std::size_t i = 0; i < receiver_ports.size(); ++i) {
      rule.push_back(std::to_string(receiver_ports[i]) + (i + 1 < receiver_ports.size() ? "," : ""));
    }
    rule.push_back("}");
  }
  rule.insert(rule.end(), {"numgen", "random", "mod", "100", "<", std::to_string(percent), "drop"});
  return NetNamespace::tool(rule);
}

std::vector<std::uint16_t> ports_of(const engine::PeerAddr& at) {
  std::vector<std::uint16_t> ports;
  for (const auto& text : at.direct_addrs) {
    if (const auto ep = net::parse_socket_addr(text)) ports.push_back(ep->port());
  }
  return ports;
}

void loss_series(const std::vector<Model>& models, const std::vector<Direction>& directions,
                 const std::vector<int>& shares, const fs::path& home, const fs::path& large,
                 const std::vector<fs::path>& small, double limit, bool raw_quic) {
  const std::uint64_t large_bytes = fs::file_size(large);
  std::uint64_t small_bytes = 0;
  for (const auto& f : small) small_bytes += fs::file_size(f);
  for (const auto& m : models) {
    const auto why = NetNamespace::run([&] {
      // A real link's MTU: loopback's 64 KiB would let TCP carry 45 times more per packet.
      NetNamespace::ip({"link", "set", "lo", "mtu", "1500", "up"});
      const std::string off = m.offload ? "on" : "off";
      if (!NetNamespace::tool({"ethtool", "-K", "lo", "gso", off, "tso", off, "tx-udp-segmentation", off})) {
        std::printf("  (ethtool could not set the offload of lo)\n");
      }
      std::printf("\nloss model: %s\n", m.name.c_str());
      std::printf("%5s  %-16s %-28s %9s %9s %7s %11s  %s\n", "loss", "towards", "what", "kivo s", "tcp s", "ratio",
                  "raw quic s", "files");
      for (const int p : shares) {
        for (const auto& d : directions) {
          if (p == 0 && d.toward != Toward::Both) continue;
          bool refused = false;
          const auto rule = [&](const std::string& l4) {
            return [&, l4](const std::vector<std::uint16_t>& ports) {
              if (!set_loss(m, p, d.toward, l4, ports)) refused = true;
            };
          };
          const auto engines = [&](const engine::PeerAddr& at) { rule("udp")(ports_of(at)); };
          const double tcp_large = tcp_median(large_bytes, rule("tcp"));
          const double raw = raw_quic ? quic_send(large_bytes, rule("udp")) : 0;
          const Outcome k = kivo_send({large}, home / "save", limit, engines);
          clear_loss();
          if (refused) {
            std::printf("%4d%%  %-16s nft refused the rule\n", p, d.name.c_str());
            continue;
          }
          const std::string raw_text =
              raw_quic ? std::to_string(raw).substr(0, std::to_string(raw).find('.') + 3) : "";
          std::printf("%4d%%  %-16s %-28s %9.2f %9.2f %6.1fx %11s  %s%s\n", p, d.name.c_str(),
                      ("1 file of " + std::to_string(large_bytes >> 20) + " MiB").c_str(), k.seconds, tcp_large,
                      k.seconds / tcp_large, raw_text.c_str(),
                      k.done ? (k.matching ? "all matching" : "MISMATCH") : "not done: ", k.note.c_str());
          std::fflush(stdout);
          if (!small.empty()) {
            const double tcp_small = tcp_median(small_bytes, rule("tcp"));
            const Outcome s = kivo_send(small, home / "save", limit, engines);
            clear_loss();
            std::printf("%4d%%  %-16s %-28s %9.2f %9.2f %6.1fx %11s  %s%s\n", p, d.name.c_str(),
                        (std::to_string(small.size()) + " files, one TCP stream").c_str(), s.seconds, tcp_small,
                        s.seconds / tcp_small, "", s.done ? (s.matching ? "all matching" : "MISMATCH") : "not done: ",
                        s.note.c_str());
            std::fflush(stdout);
          }
        }
      }
      clear_loss();
    });
    if (why) std::printf("loss series skipped: %s\n", why->c_str());
  }
}

// ---------------------------------------------------------------------------------------
// Floods.

awaitable<net::Conn> accept_from(const net::Node& n, TransportKey want) {
  for (;;) {
    auto in = co_await n.accept();
    if (!in) throw std::runtime_error("the node closed");
    auto r = co_await async::first_of(in->finish(), async::sleep_for(200ms));
    if (r.index() != 0) continue;
    auto& done = std::get<0>(r);
    if (done && done->remote_key() == want) co_return *done;
  }
}

awaitable<std::tuple<net::NetResult<net::Conn>, net::Conn>> dial_and_accept(const net::Node& from,
                                                                             const net::Node& to) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (from.dial(testing::target_of(to)) && accept_from(to, from.key()));
}

struct Flood {
  std::string name;
  double rate = 0;  // datagrams a second
  std::chrono::milliseconds limit{0};
  bool replayed = false;
};

// The median of five connects to a node under the flood, in milliseconds.
double connect_ms(const Flood* f) {
  async::Runtime rt;
  auto b = net::Node::bind(testing::loopback_settings(2, testing::AllowList::everyone()));
  auto a = net::Node::bind(testing::loopback_settings(1, testing::AllowList::everyone()));
  if (!a || !b) throw std::runtime_error("bind failed");
  std::optional<testing::InitialFlood> flood;
  if (f != nullptr) {
    flood.emplace(b->local_endpoints()[0], f->rate, f->limit,
                  f->replayed ? testing::genuine_initials(2400, b->key()) : std::vector<testing::Datagram>{});
    std::this_thread::sleep_for(300ms);
  }
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    auto r = testing::run_on(rt, async::with_timeout(30s, dial_and_accept(*a, *b)));
    if (!r || !std::get<0>(*r)) {
      ms.push_back(30000);
      continue;
    }
    ms.push_back(since(t0) * 1000);
    std::get<0>(*r)->close(0, "done");
    std::get<1>(*r).close(0, "done");
  }
  if (flood) flood->stop();
  testing::run_on(rt, [&]() -> awaitable<void> {
    co_await a->close();
    co_await b->close();
  }());
  std::sort(ms.begin(), ms.end());
  return ms[2];
}

void floods(const fs::path& home, const fs::path& large, double limit) {
  const std::vector<Flood> all = {
      {"replayed genuine Initials 80/s", 80, 600s, true},
      {"a burst of 2400 replayed Initials", 24000, 100ms, true},
      {"random Initials 20k/s", 20000, 600s, false},
      {"random Initials 53k/s", 53000, 600s, false},
  };
  const auto why = NetNamespace::run([&] {
    NetNamespace::ip({"link", "set", "lo", "up"});
    std::printf("\nfloods of client Initials at the receiver (%llu MiB file)\n",
                static_cast<unsigned long long>(fs::file_size(large) >> 20));
    std::printf("%-36s %12s %9s %8s %8s  %s\n", "flood", "connect ms", "send s", "connect", "send", "files");
    const double quiet_connect = connect_ms(nullptr);
    const Outcome quiet = kivo_send({large}, home / "save", limit);
    std::printf("%-36s %12.1f %9.2f %8s %8s  %s\n", "none (reference)", quiet_connect, quiet.seconds, "", "",
                quiet.matching ? "all matching" : "MISMATCH");
    for (const auto& f : all) {
      const double c = connect_ms(&f);
      std::optional<testing::InitialFlood> flood;
      std::uint64_t sent_before_end = 0;
      const Outcome o = kivo_send({large}, home / "save", limit, [&](const engine::PeerAddr& at) {
        const auto ep = net::parse_socket_addr(at.direct_addrs.at(0));
        if (!ep) throw std::runtime_error("no address for the receiver");
        flood.emplace(*ep, f.rate, f.limit,
                      f.replayed ? testing::genuine_initials(2400, at.transport_key) : std::vector<testing::Datagram>{});
        std::this_thread::sleep_for(300ms);
      });
      if (flood) {
        sent_before_end = flood->sent();
        flood->stop();
      }
      std::printf("%-36s %12.1f %9.2f %7.1fx %7.1fx  %s%s (%llu sent)\n", f.name.c_str(), c, o.seconds,
                  c / quiet_connect, o.seconds / quiet.seconds,
                  o.done ? (o.matching ? "all matching" : "MISMATCH") : "not done: ", o.note.c_str(),
                  static_cast<unsigned long long>(sent_before_end));
      std::fflush(stdout);
    }
  });
  if (why) std::printf("floods skipped: %s\n", why->c_str());
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string x; std::getline(in, x, ',');) out.push_back(x);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  std::size_t small_files = 500;
  std::uint64_t small_kib = 16;
  std::string loss = "0,1,5,10,20";
  std::string models = "burst,packet";
  std::string towards = "both";
  double limit = 600;
  bool do_floods = true;
  bool do_loss = true;
  bool raw_quic = true;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    const bool has = i + 1 < argc;
    if (k == "--no-floods") do_floods = false;
    else if (k == "--no-loss") do_loss = false;
    else if (k == "--no-raw") raw_quic = false;
    else if (k == "--mib" && has) mib = std::stoull(argv[++i]);
    else if (k == "--files" && has) small_files = std::stoull(argv[++i]);
    else if (k == "--file-kib" && has) small_kib = std::stoull(argv[++i]);
    else if (k == "--loss" && has) loss = argv[++i];
    else if (k == "--models" && has) models = argv[++i];
    else if (k == "--towards" && has) towards = argv[++i];
    else if (k == "--limit" && has) limit = std::stod(argv[++i]);
    else if (k == "--tuning" && has) g_tuning = argv[++i];
  }
  std::string pattern = (fs::path("/dev/shm") / "kivo-hostile-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = pattern;
  for (const auto& d : {home / "src", home / "src" / "small", home / "save" / "a", home / "save" / "b"}) {
    fs::create_directories(d);
  }
  const fs::path large = home / "src" / "large.bin";
  testing::write_random_file(large, mib << 20, 1);
  std::vector<fs::path> small;
  for (std::size_t i = 0; i < small_files; ++i) {
    small.push_back(home / "src" / "small" / ("f" + std::to_string(i) + ".bin"));
    testing::write_random_file(small.back(), small_kib << 10, i + 2);
  }
  int rc = 0;
  try {
    if (do_loss) {
      std::vector<Model> chosen;
      for (const auto& m : split(models)) {
        if (m == "burst") chosen.push_back({"burst: whole GSO batches dropped in the output hook", "output", true});
        if (m == "packet") chosen.push_back({"per packet: offload off, dropped in the input hook", "input", false});
      }
      std::vector<int> shares;
      for (const auto& s : split(loss)) shares.push_back(std::stoi(s));
      std::vector<Direction> directions;
      for (const auto& t : split(towards)) {
        if (t == "both") directions.push_back({"both ways", Toward::Both});
        if (t == "receiver") directions.push_back({"receiver only", Toward::Receiver});
        if (t == "sender") directions.push_back({"sender only", Toward::Sender});
      }
      loss_series(chosen, directions, shares, home, large, small, limit, raw_quic);
    }
    if (do_floods) floods(home, large, limit);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  fs::remove_all(home);
  return rc;
}
