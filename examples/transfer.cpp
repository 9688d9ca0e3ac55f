// Kivo's main job on one machine: two devices, each an engine with its own data
// directory and save folder, that trust each other as contacts. The first sends the
// files named on the command line (or a generated sample) to the second over loopback
// QUIC; the program shows the receiver's progress with its rate, then prints where each
// file landed and checks its BLAKE3 root against the source's.
//
//   kivo_transfer [FILE...]
//
// Everything is kept under a fresh folder in the system's temporary directory.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kivo-core/engine/accept_policy.hpp"
#include "kivo-core/engine/address_book.hpp"
#include "kivo-core/engine/contact_policy.hpp"
#include "kivo-core/engine/engine.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/store/file_store.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace kivo;
using namespace std::chrono_literals;

// The other device of the pair: a connected contact with its pinned certificate, reached
// at the address its engine was bound to.
class PairContact final : public engine::ContactPolicy, public engine::AddressBook {
 public:
  void set(DeviceCert cert, engine::PeerAddr addr) {
    std::lock_guard lk(mu_);
    cert_ = std::move(cert);
    addr_ = std::move(addr);
  }

  std::string debug() const override { return "PairContact"; }
  std::optional<DeviceKey> pinned_device(const TransportKey& key) const override {
    std::lock_guard lk(mu_);
    if (cert_ && cert_->transport_key == key) return cert_->device_key;
    return std::nullopt;
  }
  asio::awaitable<bool> check_transport(const TransportKey& key) override { co_return pinned_device(key).has_value(); }
  engine::PeerStatus peer_status(const DeviceKey& device) const override {
    std::lock_guard lk(mu_);
    return cert_ && cert_->device_key == device ? engine::PeerStatus::Connected : engine::PeerStatus::NotConnected;
  }
  std::optional<std::uint32_t> highest_generation(const DeviceKey& device) const override {
    std::lock_guard lk(mu_);
    if (cert_ && cert_->device_key == device) return cert_->generation;
    return std::nullopt;
  }
  bool certifies(const DeviceKey& device, const TransportKey& key) const override {
    std::lock_guard lk(mu_);
    return cert_ && cert_->device_key == device && cert_->transport_key == key;
  }
  void cert_verified(const DeviceCert&) override {}
  std::optional<engine::PeerAddr> lookup(const DeviceKey& device) const override {
    std::lock_guard lk(mu_);
    if (cert_ && cert_->device_key == device) return addr_;
    return std::nullopt;
  }
  asio::awaitable<std::optional<engine::PeerAddr>> resolve(const DeviceKey& device) override {
    co_return lookup(device);
  }

 private:
  mutable std::mutex mu_;
  std::optional<DeviceCert> cert_;
  std::optional<engine::PeerAddr> addr_;
};

struct Device {
  Device(std::string n, const fs::path& root) : name(std::move(n)), data_dir(root / "data"), save_dir(root / "save") {}

  std::string name;
  fs::path data_dir;
  fs::path save_dir;
  std::shared_ptr<PairContact> contact = std::make_shared<PairContact>();
  std::optional<engine::Engine> engine;
  std::optional<engine::EventSubscriber> events;
  DeviceCert cert;
};

std::string hex(const Hash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const auto b : h.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string shown(const std::optional<engine::TransferState>& s) {
  if (!s) return "unknown";
  using K = engine::StateKind;
  switch (s->kind) {
    case K::Delivered: return "delivered";
    case K::Saved: return "saved";
    case K::Cancelled: return "cancelled";
    case K::Expired: return "expired";
    case K::Failed: return "failed: " + std::string(peer::to_text(s->error_code().value_or(peer::ErrorCode::Unknown)));
    default: return s->debug();
  }
}

std::string mib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

// A new identity of a device: its key, transport and hold secrets, and its certificate.
std::optional<LocalIdentity> new_identity() {
  auto signer = SoftwareDeviceSigner::generate();
  auto transport = TransportSecret::generate();
  auto hold = HoldSecret::generate();
  if (!signer || !transport || !hold) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto id = LocalIdentity::certify(*signer, *transport, *hold, 1, now.count());
  if (!id) return std::nullopt;
  return std::move(*id);
}

// Starts a device's engine on 127.0.0.1 with its own data directory and save folder.
awaitable<std::optional<std::string>> start(Device& d, async::Runtime& rt) {
  auto identity = new_identity();
  if (!identity) co_return "cannot make a device identity";
  d.cert = identity->cert();
  const fs::path state = d.data_dir / "state";
  if (auto r = store::create_state_layout(state); !r) co_return "cannot create " + state.string() + ": " + r.error().text();
  engine::EngineConfig config(std::move(*identity));
  config.device.save_dir = d.save_dir;
  config.seams.store = std::make_shared<store::FileStore>(state);
  config.seams.accept = std::make_shared<engine::AcceptAll>();
  config.seams.contacts = d.contact;
  config.seams.addresses = d.contact;
  config.test.binding.addrs = {{asio::ip::make_address_v4("127.0.0.1"), 0}};
  auto started = co_await engine::Engine::start(engine::Executors::of(rt), std::move(config));
  if (!started) co_return d.name + " did not start: " + started.error().text();
  d.engine.emplace(std::move(started->engine));
  d.events.emplace(std::move(started->events));
  co_return std::nullopt;
}

// A sample to send when no file is named: a text file, a photo-like file of random bytes
// and a small one.
std::vector<fs::path> make_sample(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  {
    std::ofstream f(dir / "notes.txt");
    for (int i = 0; i < 40000; ++i) f << "line " << i << ": the quick brown fox jumps over the lazy dog\n";
    out.push_back(dir / "notes.txt");
  }
  {
    std::mt19937_64 g(42);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream f(dir / "photo.raw", std::ios::binary);
    for (int i = 0; i < 64; ++i) {  // 64 MiB
      for (auto& v : block) v = g();
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.push_back(dir / "photo.raw");
  }
  {
    std::ofstream f(dir / "hello.txt");
    f << "Hello from Kivo.\n";
    out.push_back(dir / "hello.txt");
  }
  return out;
}

void draw_bar(std::uint64_t done, std::uint64_t total, double seconds) {
  constexpr int kWidth = 32;
  const double frac = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  const int filled = static_cast<int>(frac * kWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, '.');
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds / 1e6 : 0;
  std::printf("\r  [%s] %5.1f%%  %s of %s  %8.1f MB/s ", bar.c_str(), frac * 100, mib(done).c_str(), mib(total).c_str(),
              rate);
  std::fflush(stdout);
}

// What a paused transfer waits for, in words; none unless it is paused. `left`: the bytes
// still to land in the save folder.
std::optional<std::string> pause_text(const engine::TransferState& s, const fs::path& save_dir, std::uint64_t left) {
  if (s.kind != engine::StateKind::Paused) return std::nullopt;
  std::error_code ec;
  const auto space = fs::space(save_dir, ec);
  const std::string free = ec ? std::string("unknown space") : mib(space.available);
  using R = engine::PauseReason;
  switch (s.pause_reason()) {
    case R::Offline: return "offline: waiting for the other device to be reachable";
    case R::User: return "paused by the user";
    case R::Deferred:
      switch (static_cast<peer::DeferReason>(s.code)) {
        case peer::DeferReason::LowStorage:
          return "waiting for the receiver to accept: the offer needs " + mib(left) + ", " + free + " free in " +
                 save_dir.string();
        case peer::DeferReason::WaitingForWifi: return "waiting for the receiver to accept: waiting for Wi-Fi";
        case peer::DeferReason::Other: return "waiting for the receiver to accept";
      }
      return "waiting for the receiver to accept";
    case R::Peer: {
      const auto code = s.error_code().value_or(peer::ErrorCode::Unknown);
      if (code == peer::ErrorCode::StorageFull) {
        return "waiting for space: " + mib(left) + " still to land, " + free + " free in " + save_dir.string();
      }
      return "waiting: " + std::string(peer::to_text(code));
    }
  }
  return "paused";
}

struct Outcome {
  std::map<std::uint32_t, std::string> landed;  // file index to its path
  std::optional<engine::TransferState> sender;
  std::optional<engine::TransferState> receiver;
};

// Follows both engines' events until the sender shows Delivered and the receiver Saved
// (or either a final failure), drawing the receiver's progress or what a pause waits for.
awaitable<Outcome> follow(Device& a, Device& b, const TransferId& id, std::uint64_t total) {
  Outcome out;
  // The rate counts from the receiver's first progress, once the transfer was accepted.
  auto began = std::chrono::steady_clock::now();
  bool pulling = false;
  std::uint64_t done = 0;
  const auto is_final = [](const std::optional<engine::TransferState>& s) {
    using K = engine::StateKind;
    return s && (s->kind == K::Delivered || s->kind == K::Saved || s->kind == K::Failed || s->kind == K::Cancelled ||
                 s->kind == K::Expired);
  };
  auto last_draw = began;
  // A paused transfer shows what it waits for, on a line of its own, instead of a bar
  // that stands still; the line is written again when what it says changes.
  std::string paused_line;
  const auto show_pause = [&] {
    std::optional<std::string> text;
    const char* side = "receiver";
    if (out.receiver) text = pause_text(*out.receiver, b.save_dir, total - std::min(done, total));
    if (!text && out.sender) {
      text = pause_text(*out.sender, b.save_dir, total - std::min(done, total));
      side = "sender";
    }
    if (!text) {
      paused_line.clear();
      return;
    }
    const std::string line = std::string(side) + " paused: " + *text;
    if (line == paused_line) return;
    paused_line = line;
    std::printf("\n  %s\n", line.c_str());
    std::fflush(stdout);
  };
  draw_bar(0, total, 0);
  while (!(is_final(out.sender) && is_final(out.receiver))) {
    auto from_a = a.events->recv();
    auto from_b = b.events->recv();
    auto tick = async::sleep_for(1s);
    auto got = co_await async::first_of(std::move(from_a), std::move(from_b), std::move(tick));
    if (got.index() == 2) {
      show_pause();  // the free space may have changed
      continue;
    }
    const bool of_b = got.index() == 1;
    auto d = of_b ? std::move(std::get<1>(got)) : std::move(std::get<0>(got));
    if (!d) break;
    if (!std::holds_alternative<engine::TransferEvent>(*d)) {
      // Fell behind: the states and files seen so far stand, later events still come.
      std::fprintf(stderr, "\n%s: %llu events lost\n", of_b ? "receiver" : "sender",
                   static_cast<unsigned long long>(std::get<async::Resync>(*d).dropped));
      continue;
    }
    const engine::TransferEvent* e = &std::get<engine::TransferEvent>(*d);
    if (e->id() != id) continue;
    if (const auto* s = std::get_if<engine::TransferEvent::State>(&e->value)) {
      (of_b ? out.receiver : out.sender) = s->state;
      const bool was_paused = !paused_line.empty();
      show_pause();
      if (was_paused && paused_line.empty()) draw_bar(done, total, 0);
    } else if (const auto* p = std::get_if<engine::TransferEvent::Progress>(&e->value); p && of_b) {
      done = p->done;
      const auto now = std::chrono::steady_clock::now();
      if (!pulling) {
        pulling = true;
        began = now;
      }
      if (now - last_draw > 100ms || done == total) {
        draw_bar(done, total, std::chrono::duration<double>(now - began).count());
        last_draw = now;
      }
    } else if (const auto* f = std::get_if<engine::TransferEvent::FileDone>(&e->value); f && of_b && f->path) {
      out.landed[f->file] = *f->path;
    }
  }
  draw_bar(done, total, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  std::printf("\n");
  co_return out;
}

awaitable<int> run(async::Runtime& rt, std::vector<fs::path> sources, fs::path home) {
  Device a("sender", home / "sender");
  Device b("receiver", home / "receiver");
  for (const auto* d : {&a, &b}) {
    if (auto r = create_private_dir(d->data_dir); !r) {
      std::fprintf(stderr, "cannot create %s: %s\n", d->data_dir.c_str(), r.error().text().c_str());
      co_return 1;
    }
  }
  for (auto* d : {&a, &b}) {
    if (auto err = co_await start(*d, rt)) {
      std::fprintf(stderr, "%s\n", err->c_str());
      co_return 1;
    }
  }
  a.contact->set(b.cert, b.engine->addr());
  b.contact->set(a.cert, a.engine->addr());

  // The sources' roots, to check the landed files against.
  std::vector<files::HashedFile> hashed;
  std::uint64_t total = 0;
  for (const auto& p : sources) {
    auto h = files::hash_file(p, 18);
    if (!h) {
      std::fprintf(stderr, "%s: %s\n", p.c_str(), h.error().text().c_str());
      co_return 1;
    }
    total += h->layout.file_size();
    hashed.push_back(std::move(*h));
  }

  std::printf("Sending %zu file%s (%s) from %s to %s over loopback QUIC\n", sources.size(),
              sources.size() == 1 ? "" : "s", mib(total).c_str(), a.data_dir.parent_path().c_str(),
              b.data_dir.parent_path().c_str());
  std::vector<std::optional<std::string>> names(sources.size());
  auto sent = co_await a.engine->send_album(b.cert.device_key, sources, names, std::nullopt, std::nullopt);
  if (!sent) {
    std::fprintf(stderr, "send failed: %s\n", sent.error().text().c_str());
    co_return 1;
  }
  auto following = follow(a, b, *sent, total);
  auto out = co_await async::with_timeout(std::chrono::minutes(30), std::move(following));

  int rc = 0;
  if (!out) {
    std::fprintf(stderr, "the transfer did not end in time\n");
    rc = 1;
  } else {
    std::printf("Sender: %s. Receiver: %s.\n", shown(out->sender).c_str(), shown(out->receiver).c_str());
    for (std::uint32_t i = 0; i < sources.size(); ++i) {
      auto it = out->landed.find(i);
      if (it == out->landed.end()) {
        std::printf("  %s: not saved\n", sources[i].filename().c_str());
        rc = 1;
        continue;
      }
      auto landed = files::hash_file(it->second, 18);
      const bool same = landed && landed->root == hashed[i].root && landed->layout.file_size() == hashed[i].layout.file_size();
      std::printf("  %s -> %s\n      BLAKE3 root %s %s\n", sources[i].filename().c_str(), it->second.c_str(),
                  hex(hashed[i].root).c_str(), same ? "matched" : "DID NOT MATCH");
      if (!same) rc = 1;
    }
  }
  for (auto* d : {&a, &b}) co_await engine::Engine::shutdown(std::move(*d->engine));
  co_return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> sources;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_regular_file(argv[i], ec)) {
      std::fprintf(stderr, "%s: not a file\n", argv[i]);
      return 2;
    }
    sources.push_back(fs::absolute(argv[i]));
  }
  std::string pattern = (fs::temp_directory_path() / "kivo-transfer-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = pattern;
  if (sources.empty()) {
    std::printf("No files given: sending a generated sample from %s\n", (home / "sample").c_str());
    sources = make_sample(home / "sample");
  }

  async::Runtime rt;
  auto done = asio::co_spawn(asio::make_strand(rt.executor()), run(rt, std::move(sources), home), asio::use_future);
  const int rc = done.get();
  std::printf("Everything is under %s\n", home.c_str());
  return rc;
}
