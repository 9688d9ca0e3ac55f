// The adaptive window (its bounds, its periods, growth that has to pay for itself, the
// cool-down after a decrease or a failure), the slowness rule, and the segment pipeline
// of one held file over scripted builds and stores: its bounds on stores and on segments
// in memory, its order, and how it drains after a failure.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "engine_test_support.hpp"
#include "kivo-core/engine/hold/hold_send.hpp"
#include "kivo-core/engine/hold/hold_window.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::engine {
namespace hold_window_test {

using namespace std::chrono_literals;
using hold::Sample;
using hold::Window;
using hold_send::SegmentCalls;
using hold_send::SegmentError;

Sample unit(std::uint64_t bytes, std::chrono::nanoseconds elapsed, std::uint64_t slow = 0) {
  return Sample{.count = 1, .bytes = bytes, .failed = 0, .slow = slow, .elapsed = elapsed};
}
Sample failure() { return Sample{.count = 0, .bytes = 0, .failed = 1, .slow = 0, .elapsed = 0ns}; }

TEST(HoldWindow, BoundsAreClampedAtTheStart) {
  struct Case {
    std::uint64_t start, min, max;
    std::uint64_t want_min, want_max, want_current;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 1, 1}, {3, 1, 16, 1, 16, 3}, {40, 2, 99, 2, 16, 16}, {1, 5, 4, 4, 4, 4}, {0, 3, 8, 3, 8, 3},
  };
  for (const auto& c : cases) {
    const auto w = Window::make(c.start, c.min, c.max);
    EXPECT_EQ(w.min(), c.want_min) << c.start << " " << c.min << " " << c.max;
    EXPECT_EQ(w.max(), c.want_max) << c.start << " " << c.min << " " << c.max;
    EXPECT_EQ(w.current(), c.want_current) << c.start << " " << c.min << " " << c.max;
  }
}

TEST(HoldWindow, APeriodClosesAfterCurrentUnitsAndGrowsByOne) {
  auto w = Window::make(3, 1, 16);
  EXPECT_EQ(w.observe(unit(1000, 1ms)), 3u);
  EXPECT_EQ(w.observe(unit(1000, 1ms)), 3u);
  EXPECT_EQ(w.observe(unit(1000, 1ms)), 4u);
  ASSERT_TRUE(w.last_rate());
  EXPECT_DOUBLE_EQ(*w.last_rate(), 3000.0 / 0.003);
  // At the maximum the window stays and keeps no rate.
  auto top = Window::make(2, 1, 2);
  top.observe(unit(10, 1ms));
  EXPECT_EQ(top.observe(unit(10, 1ms)), 2u);
  EXPECT_FALSE(top.last_rate());
}

TEST(HoldWindow, FailuresHalveAtOnceAndCoolDownForTwoPeriods) {
  struct Case {
    std::uint64_t current, min, want;
  };
  for (const auto& c : std::vector<Case>{{5, 1, 2}, {1, 1, 1}, {16, 4, 8}, {5, 4, 4}}) {
    auto w = Window::make(c.current, c.min, 16);
    w.observe(unit(1, 1ms));  // an open period is dropped by the failure
    EXPECT_EQ(w.observe(failure()), c.want) << c.current;
    EXPECT_EQ(w.cooldown(), 2u);
  }
  auto w = Window::make(5, 1, 16);
  w.observe(failure());  // 2
  for (int period = 0; period < 2; ++period) {
    w.observe(unit(1 << 20, 1ms));
    EXPECT_EQ(w.observe(unit(1 << 20, 1ms)), 2u) << "fast period " << period << " in the cool-down";
  }
  w.observe(unit(1 << 20, 1ms));
  EXPECT_EQ(w.observe(unit(1 << 20, 1ms)), 3u) << "the third may grow";
}

TEST(HoldWindow, AnIncreaseMustPayForItself) {
  // From 3 to 4 at 8,000,000 B/s: the next period needs about 9,333,333 B/s.
  struct Case {
    std::uint64_t rate;
    std::uint64_t want;
  };
  for (const auto& c : std::vector<Case>{{9'000'000, 3}, {9'400'000, 5}}) {
    auto w = Window::make(3, 1, 16);
    for (int i = 0; i < 3; ++i) w.observe(unit(8'000'000, 1s));
    ASSERT_EQ(w.current(), 4u);
    ASSERT_DOUBLE_EQ(*w.last_rate(), 8'000'000.0);
    for (int i = 0; i < 3; ++i) w.observe(unit(c.rate, 1s));
    EXPECT_EQ(w.observe(unit(c.rate, 1s)), c.want) << c.rate;
  }
  // A slow unit lowers the window whatever the rate, and cools it down.
  auto w = Window::make(2, 1, 16);
  w.observe(unit(100, 1ms));
  EXPECT_EQ(w.observe(unit(100, 1ms, 1)), 1u);
  EXPECT_EQ(w.cooldown(), 2u);
  // A period of no elapsed time is measured over 1 ms.
  auto z = Window::make(1, 1, 16);
  z.observe(unit(5000, 0ns));
  ASSERT_TRUE(z.last_rate());
  EXPECT_DOUBLE_EQ(*z.last_rate(), 5'000'000.0);
}

TEST(HoldWindow, IsSlowAfterBytesOver65536PlusFiveSeconds) {
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    bool slow;
  };
  const Case cases[] = {
      {0, 5s, false},          {0, 5s + 1ns, true},          {65'535, 5s, false},        {65'535, 5s + 1ns, true},
      {65'536, 6s, false},     {65'536, 6s + 1ns, true},     {4'194'560, 69s, false},    {4'194'560, 69s + 1ns, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hold::is_slow(c.bytes, c.elapsed), c.slow) << c.bytes << " " << c.elapsed.count();
}

// ---- The segment pipeline over scripted jobs ----

class Pipeline : public EngineTest {
 protected:
  struct Seen {
    std::vector<std::uint64_t> built;        // in the order builds started
    std::vector<std::uint64_t> built_done;   // in the order builds ended well
    std::vector<std::uint64_t> store_order;  // in the order stores started
    std::vector<std::uint64_t> stored;       // on_stored
    std::vector<std::string> failures;
    std::size_t stores_now = 0, max_stores = 0;
    std::size_t in_memory = 0, max_in_memory = 0;  // built and not yet stored
  };

  // Builds take `build_time`, stores `store_time`; the segment in `bad_build` fails to
  // build, and the store of `bad_store` fails.
  SegmentCalls calls(std::chrono::milliseconds build_time, std::chrono::milliseconds store_time,
                     std::optional<std::uint64_t> bad_build = std::nullopt,
                     std::optional<std::uint64_t> bad_store = std::nullopt) {
    SegmentCalls c;
    c.build = [this, build_time, bad_build](std::uint64_t i) -> awaitable<TransferResult<std::vector<std::uint8_t>>> {
      {
        std::lock_guard lk(mu);
        seen.built.push_back(i);
        seen.max_in_memory = std::max(seen.max_in_memory, ++seen.in_memory);
      }
      if (gated) {
        co_await gate(i);
      } else {
        co_await async::sleep_for(build_time);
      }
      if (bad_build == i) {
        std::lock_guard lk(mu);
        --seen.in_memory;
        co_return std::unexpected(TransferError::source_changed());
      }
      {
        std::lock_guard lk(mu);
        seen.built_done.push_back(i);
      }
      co_return std::vector<std::uint8_t>(100 + i, 1);
    };
    c.store = [this, store_time, bad_store](std::uint64_t i, SharedBytes b) -> awaitable<HoldResult<void>> {
      {
        std::lock_guard lk(mu);
        seen.store_order.push_back(i);
        seen.max_stores = std::max(seen.max_stores, ++seen.stores_now);
      }
      if (gated) {
        co_await gate(kStoreGates + i);
      } else {
        co_await async::sleep_for(store_time);
      }
      std::lock_guard lk(mu);
      --seen.stores_now;
      --seen.in_memory;
      if (b->size() != 100 + i) co_return std::unexpected(HoldError::refused("wrong bytes"));
      if (bad_store == i) co_return std::unexpected(HoldError::unreachable("down"));
      co_return HoldResult<void>{};
    };
    c.on_stored = [this](std::uint64_t i, std::uint64_t len) {
      std::lock_guard lk(mu);
      EXPECT_EQ(len, 100 + i);
      seen.stored.push_back(i);
    };
    c.on_failed = [this](const SegmentError& e) {
      std::lock_guard lk(mu);
      if (const auto* t = std::get_if<TransferError>(&e.value)) {
        seen.failures.push_back(t->text());
      } else {
        seen.failures.push_back(std::get<HoldError>(e.value).text());
      }
    };
    c.spawn = [this](awaitable<void> task) {
      return async::spawn_abortable(rt.executor(), shutdown.subscribe(), active, std::move(task));
    };
    return c;
  }
  void upload(std::vector<std::uint64_t> indexes, Window& w, std::uint64_t extra, SegmentCalls c) {
    run(hold_send::upload_segments(std::move(indexes), w, extra, std::move(c)));
    run(active->wait_drained(std::chrono::seconds(5)));
  }

  // Gated: the build of segment i ends once the test opens gate i, its store once gate
  // kStoreGates + i is open, so an order under test does not hang on timing.
  static constexpr std::uint64_t kStoreGates = 32;
  awaitable<void> gate(std::uint64_t g) {
    auto rx = gates.subscribe();
    const auto is_open = [g](std::uint64_t open) { return ((open >> g) & 1) != 0; };
    (void)co_await rx.wait_for(is_open);
  }
  void open(std::uint64_t g) { gates.modify([g](std::uint64_t& open) { open |= std::uint64_t{1} << g; }); }
  std::mutex mu;
  Seen seen;
  bool gated = false;
  async::Watch<std::uint64_t> gates{0};
  async::Watch<bool> shutdown{false};
  std::shared_ptr<async::Active> active = async::Active::create();
};

TEST_F(Pipeline, AnEmptyListReturnsAtOnceAndLeavesTheWindowAlone) {
  auto w = Window::make(3, 1, 16);
  upload({}, w, 2, calls(1ms, 1ms));
  EXPECT_TRUE(seen.built.empty());
  EXPECT_EQ(w.current(), 3u);
  EXPECT_FALSE(w.last_rate());
}

TEST_F(Pipeline, OneStoreAtATimeAndAtMostThreeSegmentsInMemoryWithWindowOne) {
  auto w = Window::make(1, 1, 1);
  upload({0, 1, 2, 3, 4, 5, 6, 7}, w, 2, calls(1ms, 20ms));
  EXPECT_EQ(seen.max_stores, 1u);
  EXPECT_LE(seen.max_in_memory, 3u);
  std::sort(seen.stored.begin(), seen.stored.end());
  EXPECT_EQ(seen.stored, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(seen.failures.empty());
}

TEST_F(Pipeline, BuildsFollowTheGivenOrderAndTheLowestBuiltIndexIsStoredFirst) {
  // Driven on one io_context that the test polls: a step opens gates and runs every handler
  // that becomes ready, so what the pipeline took in before the next gate opens is certain
  // (it picks at random among jobs that finished together).
  boost::asio::io_context io;
  auto w = Window::make(1, 1, 1);
  gated = true;
  auto c = calls(0ms, 0ms);
  c.spawn = [this, &io](awaitable<void> task) {
    return async::spawn_abortable(io.get_executor(), shutdown.subscribe(), active, std::move(task));
  };
  bool done = false;
  boost::asio::co_spawn(io, hold_send::upload_segments({5, 2, 9, 1, 7}, w, 2, std::move(c)),
                        [&done](const std::exception_ptr&) { done = true; });
  // On a failed step: every gate open, so the pipeline ends before its state goes.
  struct Finish {
    async::Watch<std::uint64_t>& gates;
    boost::asio::io_context& io;
    ~Finish() {
      gates.set(~std::uint64_t{0});
      io.poll();
    }
  } finish{gates, io};
  const auto step = [&](std::initializer_list<std::uint64_t> open_gates) {
    for (const auto g : open_gates) open(g);
    io.poll();
  };
  using V = std::vector<std::uint64_t>;
  // Three builds at a time in the given order; 2 ends first and is stored at once.
  step({});
  EXPECT_EQ(seen.built, (V{5, 2, 9}));
  step({2});
  EXPECT_EQ(seen.store_order, (V{2}));
  // 5 and 9 end while 2 is stored; then 5, the lower, goes first, and 1 starts building.
  step({5, 9});
  step({kStoreGates + 2});
  EXPECT_EQ(seen.store_order, (V{2, 5}));
  EXPECT_EQ(seen.built, (V{5, 2, 9, 1}));
  // 1, built after 9, still goes before it; so does 7.
  step({1});
  step({kStoreGates + 5});
  EXPECT_EQ(seen.store_order, (V{2, 5, 1}));
  EXPECT_EQ(seen.built.size(), 5u);
  step({7});
  step({kStoreGates + 1, kStoreGates + 7, kStoreGates + 9});
  EXPECT_TRUE(done);
  EXPECT_EQ(seen.built, (V{5, 2, 9, 1, 7}));
  EXPECT_EQ(seen.store_order, (V{2, 5, 1, 7, 9}));
  EXPECT_EQ(seen.stored.size(), 5u);
}

TEST_F(Pipeline, AWideWindowRunsStoresSideBySideWithinSixteenInMemory) {
  auto w = Window::make(16, 1, 16);
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 0; i < 40; ++i) all.push_back(i);
  upload(all, w, 2, calls(1ms, 30ms));
  EXPECT_GT(seen.max_stores, 4u);
  EXPECT_LE(seen.max_stores, 16u);
  EXPECT_LE(seen.max_in_memory, 16u);
  EXPECT_EQ(seen.stored.size(), 40u);
}

TEST_F(Pipeline, AFailedBuildDrainsTheRunningStoresAndStartsNothingNew) {
  auto w = Window::make(2, 1, 16);
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 0; i < 12; ++i) all.push_back(i);
  upload(all, w, 2, calls(10ms, 60ms, 3));
  ASSERT_EQ(seen.failures.size(), 1u);
  EXPECT_EQ(seen.failures[0], TransferError::source_changed().text());
  // Nothing past the failed build's neighbours started; the stores that ran were reported.
  EXPECT_LT(seen.built.size(), all.size());
  EXPECT_EQ(seen.stored.size(), seen.store_order.size());
  for (auto i : seen.stored) EXPECT_NE(i, 3u);
}

TEST_F(Pipeline, AFailedStoreHalvesTheWindowAndEveryFailureIsReported) {
  auto w = Window::make(4, 1, 16);
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 0; i < 12; ++i) all.push_back(i);
  upload(all, w, 2, calls(1ms, 30ms, std::nullopt, 1));
  ASSERT_GE(seen.failures.size(), 1u);
  EXPECT_EQ(seen.failures[0], HoldError::unreachable("down").text());
  EXPECT_LE(w.current(), 2u);
  EXPECT_LT(seen.store_order.size(), all.size());
}

}  // namespace hold_window_test
}  // namespace kivo::engine
