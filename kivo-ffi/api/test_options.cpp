// The test build of the library (libkivo_ffi_test.so) only: one more entry,
// kivo_test_configure, which the library's tests call before a start so that its Apps
// bind the engine to 127.0.0.1, trust the test server's CA and wait briefly, count one
// interface as physical Ethernet for guest receive, and which can make the next
// asynchronous body panic. The shipped library has none of it.
//
// Its argument is the CBOR array [server CA (DER bytes) or null, relay roots (PEM text) or
// null, short waits (bool), panic next (bool), physical interface (name) or null]; the
// last field may be left out (an array of four).

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>

#include "kivo-core/guest/candidates.hpp"
#include "kivo-ffi/api/bridge.hpp"
#include "kivo_ffi.h"

namespace kivo::ffi {

namespace {

struct TestOptions {
  std::optional<ByteBuf> server_ca;
  std::optional<std::string> relay_roots_pem;
  bool short_waits = false;
  bool panic_next = false;
  // Guest receive counts this interface (a dummy or bridge in a test's network namespace)
  // as physical Ethernet; the others are as the system lists them.
  std::optional<std::string> physical_interface;
};

// The system's interfaces with the named one made physical Ethernet.
guest::CandidateSource physical(std::string name) {
  return [name = std::move(name)]() -> IoResult<std::vector<guest::Candidate>> {
    auto all = guest::local_candidates();
    if (!all) return all;
    for (auto& c : *all) {
      if (c.name != name) continue;
      c.physical = true;
      c.kind = guest::InterfaceKind::Ethernet;
    }
    return all;
  };
}

std::mutex g_mutex;
std::optional<TestOptions> g_options;
std::atomic<bool> g_panic{false};

}  // namespace

app::AppOptions app_options() {
  std::optional<TestOptions> t;
  {
    std::lock_guard lk(g_mutex);
    t = g_options;
  }
  app::AppOptions o;
  if (!t) return o;
  engine::EngineBinding b;
  b.addrs = {{boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  b.relay_roots_pem = t->relay_roots_pem;
  o.engine_binding = b;
  if (t->server_ca) o.server_ca = t->server_ca->data;
  if (t->physical_interface) o.candidates = physical(*t->physical_interface);
  if (t->short_waits) {
    using namespace std::chrono_literals;
    o.key_timing.device_key = 5s;
    o.key_timing.sign = 5s;
    o.key_timing.secret = 5s;
    o.key_timing.blocking_bound = 6s;
    engine::EngineTiming et;
    et.stop_answers = 300ms;
    et.drain = 3000ms;
    o.engine_timing = et;
    link::ClientOptions c;
    c.initial_backoff = 100ms;
    c.max_backoff = 800ms;
    c.retry_after_cap = 2s;
    c.request_timeout = 2s;
    o.link_client = c;
    o.retry_first = 100ms;
    o.retry_max = 800ms;
  }
  return o;
}

bool take_panic() { return g_panic.exchange(false); }

}  // namespace kivo::ffi

extern "C" KIVO_API bool kivo_test_configure(const uint8_t* buffer, int32_t len) {
  using namespace kivo::ffi;
  if (!buffer || len <= 0) return false;
  using Ca = std::optional<kivo::ByteBuf>;
  using Text = std::optional<std::string>;
  const std::span<const std::uint8_t> in(buffer, static_cast<std::size_t>(len));
  TestOptions t;
  if (auto five = wire::decode_args<Ca, Text, bool, bool, Text>(in)) {
    auto& [ca, roots, short_waits, panic_next, nic] = *five;
    t = {std::move(ca), std::move(roots), short_waits, panic_next, std::move(nic)};
  } else if (auto four = wire::decode_args<Ca, Text, bool, bool>(in)) {
    auto& [ca, roots, short_waits, panic_next] = *four;
    t = {std::move(ca), std::move(roots), short_waits, panic_next, std::nullopt};
  } else {
    return false;
  }
  if (t.panic_next) g_panic.store(true);
  std::lock_guard lk(g_mutex);
  g_options = std::move(t);
  return true;
}
