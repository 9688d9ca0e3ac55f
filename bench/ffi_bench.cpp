// The C API's cost: mode-A calls (answered on a reply port by a task on the core's
// runtime) and mode-S calls (answered on the calling thread) through the built library,
// each beside the same App call made directly in this process (the library's figure
// includes the UI's encoding of the arguments and decoding of the answer); and events per second
// from a sink to a port in a burst of updates of 50 transfers, beside the same events
// handed to a sink that only counts them.
//
//   kivo_bench_ffi [calls]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kivo-core/identity/software_signer.hpp"
#include "kivo-ffi/app/init.hpp"
#include "kivo-ffi/app/runtime.hpp"
#include "kivo-proto/username.hpp"
#include "kivo-proto/utf8.hpp"
#include "testing/account_server.hpp"
#include "testing/ffi_client/ffi_client.hpp"
#include "testing/temp_dir.hpp"

using namespace kivo;
namespace client = kivo::testing::ffi;
namespace fw = kivo::ffi::wire;
using Wall = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double us_per(Wall::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Wall::now() - t0).count() / n;
}

// Key callbacks in this process for the direct App: a software key, a reversible wrap.
class LocalKeys final : public app::KeyCallbacks {
 public:
  explicit LocalKeys(std::shared_ptr<SoftwareDeviceSigner> s) : signer_(std::move(s)) {}
  boost::asio::awaitable<app::DeviceKeyAnswer> device_key(bool) override {
    auto k = signer_->device_key();
    co_return app::DeviceKeyAnswer{app::DeviceKeyState::Ready,
                                   ByteBuf{std::vector<std::uint8_t>(k.bytes.begin(), k.bytes.end())}, std::nullopt};
  }
  boost::asio::awaitable<app::SignAnswer> sign(app::SignRequest) override {
    co_return app::SignAnswer{app::SignOutcome::Failed, {}, std::string("not here")};
  }
  boost::asio::awaitable<app::SecretAnswer> unwrap(SecretBytes b) override {
    auto out = client::SoftwareKeys::unwrap(b.span());
    if (!out) co_return app::SecretAnswer{app::SecretOutcome::Failed, std::nullopt, std::nullopt};
    co_return app::SecretAnswer{app::SecretOutcome::Ok, SecretBytes(std::move(*out)), std::nullopt};
  }
  boost::asio::awaitable<app::SecretAnswer> wrap(SecretBytes b) override {
    co_return app::SecretAnswer{app::SecretOutcome::Ok, SecretBytes(client::SoftwareKeys::wrap(b.span())),
                                std::nullopt};
  }

 private:
  std::shared_ptr<SoftwareDeviceSigner> signer_;
};

template <class T>
T block(boost::asio::awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(app::runtime::engine_runtime().executor(), std::move(a),
                        [&p](std::exception_ptr e, T v) {
                          if (e) std::abort();
                          p.set_value(std::move(v));
                        });
  return f.get();
}

boost::asio::awaitable<app::AppResult<std::vector<app::TransferView>>> transfers_of(std::shared_ptr<app::App> a) {
  co_return a->transfers();
}

app::TransferView view_of(int n) {
  app::TransferView v;
  v.id = "XZs5SDA5tCzxCXmv01NlK" + std::string(1, static_cast<char>('A' + n % 26));
  v.peer = "bruno";
  v.direction = app::TransferDirection::Outgoing;
  v.status.phase = app::Phase::Sending;
  for (std::uint32_t i = 0; i < 3; ++i) {
    app::FileView f;
    f.index = i;
    f.name = "photo-" + std::to_string(n) + "-" + std::to_string(i) + ".jpg";
    f.size = 3'000'000;
    f.phase = app::Phase::Sending;
    v.files.push_back(f);
  }
  v.total_bytes = 9'000'000;
  v.created_ms = 1'798'444'071'577;
  v.live = true;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20'000;
  kivo::testing::TempDir tmp;
  kivo::testing::AccountServer server;
  const client::Library lib(KIVO_FFI_TEST_LIBRARY);
  if (!lib.configure(server.ca_der(), true, false)) return 1;
  auto signer = std::make_shared<SoftwareDeviceSigner>(*SoftwareDeviceSigner::generate());
  client::SoftwareKeys keys(lib, signer);

  app::KivoConfig c;
  c.server_url = server.https_url();
  c.data_dir = (tmp / "lib" / "data").string();
  c.save_dir = (tmp / "lib" / "save").string();
  c.build_label = "bench";
  const auto& p = keys.ports();
  auto h = lib.ask<fw::Handle>(KIVO_FN_INIT_ENGINE_PLATFORM_KEYS, client::args(c, p[0], p[1], p[2], p[3]));
  if (!h) return 1;

  auto direct_config = c;
  direct_config.data_dir = (tmp / "direct" / "data").string();
  direct_config.save_dir = (tmp / "direct" / "save").string();
  app::AppOptions o;
  o.server_ca = server.ca_der();
  auto attached = block(app::init(direct_config, std::make_shared<LocalKeys>(signer), std::move(o)));
  if (!attached) return 1;
  auto app_direct = attached->app;

  std::printf("calls: %d each, sequential (each waits for its answer)\n", calls);
  // Mode A: transfers (48).
  const auto a_args = client::args(*h);
  for (int i = 0; i < 200; ++i) (void)lib.call(KIVO_FN_TRANSFERS, a_args);
  auto t0 = Wall::now();
  for (int i = 0; i < calls; ++i) {
    if (!lib.call(KIVO_FN_TRANSFERS, a_args)) return 1;
  }
  const double lib_a = us_per(t0, calls);
  t0 = Wall::now();
  for (int i = 0; i < calls; ++i) (void)block(transfers_of(app_direct));
  const double direct_a = us_per(t0, calls);
  std::printf("mode A transfers: library %.2f us/call, direct task on the runtime %.2f us/call (%.2fx)\n", lib_a,
              direct_a, lib_a / direct_a);

  // Mode A: snapshot (46), a larger answer.
  t0 = Wall::now();
  for (int i = 0; i < calls; ++i) {
    if (!lib.call(KIVO_FN_SNAPSHOT, a_args)) return 1;
  }
  const double lib_snap = us_per(t0, calls);
  t0 = Wall::now();
  for (int i = 0; i < calls; ++i) {
    (void)block([](std::shared_ptr<app::App> a) -> boost::asio::awaitable<app::AppResult<app::AppSnapshot>> {
      co_return a->snapshot();
    }(app_direct));
  }
  const double direct_snap = us_per(t0, calls);
  std::printf("mode A snapshot: library %.2f us/call, direct task on the runtime %.2f us/call (%.2fx)\n", lib_snap,
              direct_snap, lib_snap / direct_snap);

  // Mode S: validate_username (56) and info (21).
  const auto s_args = client::args(std::string("  @Team.Box_1 "));
  t0 = Wall::now();
  for (int i = 0; i < calls * 5; ++i) (void)lib.ask_sync<app::UsernameCheck>(KIVO_FN_VALIDATE_USERNAME, s_args);
  const double lib_s = us_per(t0, calls * 5);
  t0 = Wall::now();
  std::size_t sink = 0;
  for (int i = 0; i < calls * 5; ++i) {
    std::string name = "  @Team.Box_1 ";
    auto u = Username::parse(trim_white_space(name));
    app::UsernameCheck check{u.has_value(), u ? std::optional<std::string>(u->text()) : std::nullopt, std::nullopt};
    sink += check.normalised ? check.normalised->size() : 0;
  }
  const double direct_s = us_per(t0, calls * 5);
  std::printf("mode S validate_username: library %.3f us/call, direct %.3f us/call (%.2fx)\n", lib_s, direct_s,
              lib_s / direct_s);
  const auto i_args = client::args(*h);
  t0 = Wall::now();
  for (int i = 0; i < calls * 5; ++i) (void)lib.ask_sync<app::EngineInfo>(KIVO_FN_INFO, i_args);
  const double lib_i = us_per(t0, calls * 5);
  t0 = Wall::now();
  for (int i = 0; i < calls * 5; ++i) {
    app::EngineInfo info = app_direct->info(false);
    sink += info.build_label.size();
  }
  const double direct_i = us_per(t0, calls * 5);
  std::printf("mode S info: library %.3f us/call, direct %.3f us/call (%.2fx)\n", lib_i, direct_i, lib_i / direct_i);

  // Events: a burst of updates of 50 transfers (3 files each) encoded and posted to a
  // port with a reader draining it, beside the same events handed to a counting sink.
  constexpr int kTransfers = 50;
  constexpr int kRounds = 2'000;
  std::vector<app::AppEvent> burst;
  for (int n = 0; n < kTransfers; ++n) {
    app::AppEvent e;
    e.kind = app::AppEventKind::TransferUpdated;
    e.transfer = view_of(n);
    burst.push_back(e);
  }
  const auto port = client::ports::open();
  std::atomic<bool> done{false};
  std::size_t got = 0;
  std::thread reader([&] {
    while (!done || client::ports::waiting(port) > 0) {
      if (client::ports::next(port, 10ms)) ++got;
    }
  });
  t0 = Wall::now();
  std::int64_t seq = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (auto& e : burst) {
      e.seq = ++seq;
      e.transfer->done_bytes = r * 4096;
      auto bytes = fw::encode(e);
      if (!client::ports::post(port, bytes.data(), bytes.size())) return 1;
    }
  }
  done = true;
  reader.join();
  const double port_s = std::chrono::duration<double>(Wall::now() - t0).count();
  t0 = Wall::now();
  std::uint64_t counted = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (auto& e : burst) {
      e.seq = ++seq;
      e.transfer->done_bytes = r * 4096;
      app::AppEvent copy = e;
      counted += static_cast<std::uint64_t>(copy.transfer->done_bytes & 1) + 1;
    }
  }
  const double count_s = std::chrono::duration<double>(Wall::now() - t0).count();
  const double events = static_cast<double>(kTransfers) * kRounds;
  std::printf("events to a port: %.0f events/s (%zu taken), counting sink (a copy each): %.0f events/s (%llu)\n",
              events / port_s, got, events / count_s, static_cast<unsigned long long>(counted));
  std::printf("(checksum %zu)\n", sink);

  (void)lib.ask<fw::Nothing>(KIVO_FN_SHUTDOWN, client::args(*h));
  block([](std::shared_ptr<app::App> a) -> boost::asio::awaitable<int> {
    co_await a->shutdown();
    co_return 0;
  }(app_direct));
  keys.stop();
  return 0;
}
