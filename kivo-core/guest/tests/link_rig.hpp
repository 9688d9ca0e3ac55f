#pragma once
// A guest link started by `GuestReceiver::start` in a network namespace of its own: a
// dummy link holds 10.9.0.1/24 (the link's interface) and 10.9.0.2 to 10.9.0.8 (browsers,
// each a `GuestClient` bound to one). The link's clock is a fake one that the test moves,
// so the link's durations pass at once while its sweep runs every 10 ms of real time; the
// free space of the save folder is the test's to set.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/guest/receiver.hpp"
#include "kivo-core/guest/shared.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "testing/fake_clock.hpp"
#include "testing/guest_client/guest_client.hpp"
#include "testing/netns.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::guest::rig {

using engine::TransferEvent;
using engine::TransferState;
using namespace std::chrono_literals;

inline constexpr std::uint8_t kLog2 = 16;
inline constexpr std::size_t kChunk = std::size_t{1} << kLog2;
// How long anything a test waits for may take before it counts as never coming.
inline constexpr auto kPatience = 20s;

inline boost::asio::ip::address_v4 host(int n) {
  return boost::asio::ip::make_address_v4("10.9.0." + std::to_string(n));
}

// Runs fn in a fresh network namespace with the addresses above; the reason when it
// cannot.
inline std::optional<std::string> in_namespace(const std::function<void()>& fn) {
  return testing::NetNamespace::run([&] {
    if (auto why = testing::NetNamespace::add_link("kg0")) {
      ADD_FAILURE() << *why;
      return;
    }
    for (int n = 1; n <= 8; ++n) {
      ASSERT_TRUE(testing::NetNamespace::ip({"addr", "add", host(n).to_string() + "/24", "dev", "kg0"}));
    }
    ASSERT_TRUE(testing::NetNamespace::ip({"link", "set", "kg0", "up"}));
    ASSERT_TRUE(testing::NetNamespace::ip({"link", "set", "lo", "up"}));
    fn();
  });
}

#define IN_NAMESPACE(...)                                    \
  do {                                                       \
    const auto skipped = rig::in_namespace([&] __VA_ARGS__); \
    if (skipped) GTEST_SKIP() << *skipped;                   \
  } while (false)

// Polls until the condition holds; false when it never did.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

inline TransferEvent state_event(const TransferId& id, TransferState s) {
  return TransferEvent{TransferEvent::State{id, s}};
}

struct LinkOptions {
  std::function<void(GuestConfig&)> config = {};  // changes to the rig's settings
  Hooks hooks = {};                               // the clock and its sleep are always the rig's
  std::function<void(net::guest_http::ServerTiming&)> server = {};  // changes to the server's waits
};

class LinkRig {
 public:
  explicit LinkRig(LinkOptions options = {}) {
    GuestConfig cfg("alice", dir.path(), *GuestInterface::make(host(1), 24));
    cfg.chunk_log2 = kLog2;
    cfg.sweep_period = 10ms;
    cfg.ended_grace = 0ms;  // the tests of the grace set their own
    cfg.space = [free = free_](const std::filesystem::path&) -> IoResult<std::uint64_t> { return free->load(); };
    if (options.config) options.config(cfg);
    auto [etx, erx] = async::channel<TransferEvent>();
    events.emplace(std::move(erx));
    LinkEnv env = LinkEnv::of(rt);
    env.hooks = std::move(options.hooks);
    env.hooks.mono_clock = clock.mono();
    env.hooks.sleep_until = clock.sleep_fn();
    if (options.server) options.server(env.timing);
    auto started = testing::run_on(rt, start(std::move(cfg), std::move(etx), std::move(env)));
    if (!*started) {
      error = started->error();
      return;
    }
    receiver.emplace(std::move((*started)->receiver));
    notices.emplace(std::move((*started)->notices));
    link = *testing::GuestLink::parse(receiver->link());
  }

  // Nothing of the link may outlive its runtime: stopped, and every task that holds it
  // ended, before the runtime goes.
  ~LinkRig() {
    if (!receiver) return;
    testing::run_on(rt, receiver->stop());
    EXPECT_TRUE(eventually([&] { return shared().use_count() == 1; })) << "the link's tasks did not end";
    receiver.reset();
  }

  LinkRig(const LinkRig&) = delete;
  LinkRig& operator=(const LinkRig&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return testing::run_on(rt, std::move(a));
  }

  std::unique_ptr<testing::GuestClient> client(int from = 2) {
    return std::make_unique<testing::GuestClient>(rt.executor(), link, host(from));
  }

  // The next notice; fails the test when none comes.
  GuestNotice next_notice() {
    auto n = run(wait_for(notices->recv()));
    if (!n || !*n) throw std::runtime_error("no notice came");
    return std::move(**n);
  }
  std::vector<GuestNotice> drain_notices() {
    std::vector<GuestNotice> out;
    while (auto n = notices->try_recv()) out.push_back(std::move(*n));
    return out;
  }
  std::vector<TransferEvent> drain_events() {
    std::vector<TransferEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Events until one equals `wanted`, that one included; empty when it never came.
  std::vector<TransferEvent> events_until(const TransferEvent& wanted) {
    std::vector<TransferEvent> seen;
    for (;;) {
      auto e = run(wait_for(events->recv()));
      if (!e || !*e) return {};
      seen.push_back(std::move(**e));
      if (seen.back() == wanted) return seen;
    }
  }

  void allow(const GuestBatchId& id) {
    const auto allowed = run(receiver->allow(id));
    ASSERT_TRUE(allowed) << to_text(allowed.error());
  }

  // The batch's inner state, read under its lock.
  template <class F>
  auto with_batch(const GuestBatchId& id, F f) {
    auto batch = receiver->find(id);
    if (!batch) throw std::runtime_error("no such batch");
    return run([](std::shared_ptr<Batch> b, F fn) -> boost::asio::awaitable<decltype(fn(std::declval<BatchInner&>()))> {
      auto guard = co_await b->lock();
      co_return fn(*guard);
    }(std::move(batch), std::move(f)));
  }

  void set_free(std::uint64_t bytes) { free_->store(bytes); }
  // The link's state behind the receiver.
  const std::shared_ptr<Shared>& shared() const { return ReceiverInternals::shared(*receiver); }

  async::Runtime rt{4, 2};
  testing::TempDir dir;
  testing::FakeClock clock;
  std::optional<GuestError> error;  // why the link did not start
  std::optional<GuestReceiver> receiver;
  std::optional<async::Receiver<GuestNotice>> notices;
  std::optional<async::Receiver<TransferEvent>> events;
  testing::GuestLink link;

 private:
  using Start = std::expected<GuestReceiver::Started, GuestError>;
  // In an optional, which the runner can make empty.
  static boost::asio::awaitable<std::optional<Start>> start(GuestConfig cfg, async::Sender<TransferEvent> events,
                                                            LinkEnv env) {
    auto starting = GuestReceiver::start(std::move(cfg), std::move(events), std::move(env));
    co_return co_await std::move(starting);
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> wait_for(boost::asio::awaitable<T> a) {
    co_return co_await async::with_timeout(kPatience, std::move(a));
  }

  std::shared_ptr<std::atomic<std::uint64_t>> free_ = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);
};

}  // namespace kivo::guest::rig
