#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kivo-core/engine/plan.hpp"

namespace kivo::engine {

void PrintTo(const Plan& p, std::ostream* os) { *os << p.debug(); }

namespace plan_test {

using namespace std::chrono_literals;

constexpr double kMiB = 1048576.0;
constexpr double kKiB = 1024.0;

TEST(PlanBounded, Table) {
  struct Case {
    Plan plan;
    std::uint64_t cap;
    Plan bounded;
  };
  const std::vector<Case> cases = {
      {{4, 4, 2}, 32, {4, 4, 2}},  // the tuning's defaults fit
      {{16, 64, 4}, 32, {16, 1, 2}},
      {{100, 100, 100}, 1024, {16, 32, 2}},
      {{0, 0, 0}, 32, {1, 1, 1}},
      {{16, 64, 4}, 0, {1, 1, 1}},
      {{4, 4, 2}, 8, {4, 1, 2}},  // leaves give way before lanes
      {{3, 1, 1}, 2, {1, 1, 1}},
      {{2, 3, 2}, 5, {2, 1, 2}},
      {{1, 1, 4}, 2, {1, 1, 2}},
      {{1, 1, 4}, 1, {1, 1, 1}},
      {{16, 64, 4}, 4096, {16, 64, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plan.bounded(c.cap), c.bounded) << c.plan.debug() << " cap " << c.cap;
  }
}

TEST(PolicyNew, StartPlanPerCap) {
  const std::vector<std::pair<std::uint64_t, Plan>> cases = {
      {0, {1, 1, 1}}, {1, {1, 1, 1}}, {2, {1, 1, 2}}, {3, {1, 1, 2}}, {4, {2, 1, 2}}, {32, {2, 1, 2}},
  };
  for (const auto& [cap, plan] : cases) {
    const Policy p(cap);
    EXPECT_EQ(p.plan(), plan) << "cap " << cap;
    EXPECT_EQ(p.level(), 1u);
  }
}

// An active sample of the given rate over half a second.
MeterSample at(double bytes_per_second) {
  MeterSample s;
  s.active = true;
  s.interval = 500ms;
  s.leaf_bytes = static_cast<std::uint64_t>(bytes_per_second / 2);
  return s;
}

MeterSample with_rtt(MeterSample s, MeterSample::Duration rtt) {
  s.rtt = rtt;
  return s;
}

MeterSample with_stall(MeterSample s, MeterSample::Duration stall) {
  s.stall = stall;
  return s;
}

MeterSample with_packets(MeterSample s, std::uint64_t sent, std::uint64_t lost) {
  s.sent = sent;
  s.lost = lost;
  return s;
}

MeterSample with_reset(MeterSample s) {
  s.reset = true;
  return s;
}

struct Step {
  MeterSample sample;
  std::optional<Plan> plan;  // what observe returns
  unsigned level;
};

void run_steps(const char* name, std::uint64_t cap, const std::vector<Step>& steps) {
  Policy policy(cap);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto got = policy.observe(steps[i].sample);
    EXPECT_EQ(got, steps[i].plan) << name << ", step " << i + 1;
    EXPECT_EQ(policy.level(), steps[i].level) << name << ", step " << i + 1;
    if (got) {
      EXPECT_EQ(policy.plan(), *got) << name << ", step " << i + 1;
    }
  }
}

const Plan kLevel0{1, 1, 2};
const Plan kLevel1{2, 1, 2};
const Plan kLevel2{4, 2, 2};
const Plan kLevel3{4, 4, 2};

TEST(PolicyObserve, LevelsWithHysteresis) {
  // Fast start steps up at the first sample above 1.25 MiB/s; the estimate falls with
  // weight 0.5 (1.5, 1.0, 0.75, 0.625 MiB/s) and level 2 holds until it is below
  // 0.8 MiB/s for two samples.
  run_steps("down", 32,
            {
                {at(2 * kMiB), kLevel2, 2},
                {at(1 * kMiB), std::nullopt, 2},
                {at(0.5 * kMiB), std::nullopt, 2},
                {at(0.5 * kMiB), std::nullopt, 2},
                {at(0.5 * kMiB), kLevel1, 1},
                {at(0.5 * kMiB), std::nullopt, 1},
            });
  // Without fast start a step up takes three samples above the threshold; the estimate
  // rises with weight 0.3 (0.1, 6.07, 10.25, 13.17, 15.22, 16.65, 17.66 MiB/s).
  run_steps("up", 32,
            {
                {at(100 * kKiB), std::nullopt, 1},
                {at(20 * kMiB), std::nullopt, 1},
                {at(20 * kMiB), std::nullopt, 1},
                {at(20 * kMiB), kLevel2, 2},
                {at(20 * kMiB), std::nullopt, 2},
                {at(20 * kMiB), std::nullopt, 2},
                {at(20 * kMiB), kLevel3, 3},
            });
  // With fast start on a change sets no cooldown: one level per sample while each sample
  // keeps the estimate above the next threshold (2, 13.4, 129.4 MiB/s).
  run_steps("fast start", 32,
            {
                {at(2 * kMiB), kLevel2, 2},
                {at(40 * kMiB), kLevel3, 3},
                {at(400 * kMiB), Plan{8, 2, 2}, 4},
                {at(400 * kMiB), std::nullopt, 4},
            });
  // Level 0 never steps down further.
  run_steps("floor", 32,
            {
                {at(1 * kKiB), std::nullopt, 1},
                {at(1 * kKiB), kLevel0, 0},
                {at(0), std::nullopt, 0},
                {at(0), std::nullopt, 0},
            });
}

TEST(PolicyObserve, ThresholdsOfEachLevel) {
  // Each row starts at its level with fast start on (level 0: off), resets so that the
  // estimate is the sample's rate exactly, and then holds that rate. Rates at the
  // thresholds: step up at 64 KiB, 1, 8, 64 MiB/s × 1.25, down below those / 1.25.
  struct Row {
    unsigned from;
    std::uint64_t bytes;
    MeterSample::Duration interval;
    int samples;
    unsigned level;
  };
  const std::vector<Row> rows = {
      {0, 81920, 1s, 3, 1},       {0, 81919, 1s, 3, 0},        {0, 0, 1s, 1, 0},
      {1, 1310720, 1s, 1, 2},     {1, 1310719, 1s, 1, 1},      {1, 262144, 5s, 1, 1},
      {1, 52428, 1s, 1, 0},       {2, 10485760, 1s, 1, 3},     {2, 10485759, 1s, 1, 2},
      {2, 4194304, 5s, 1, 2},     {2, 838860, 1s, 1, 1},       {3, 83886080, 1s, 1, 4},
      {3, 83886079, 1s, 1, 3},    {3, 33554432, 5s, 1, 3},     {3, 6710886, 1s, 1, 2},
      {4, 1u << 30, 1s, 1, 4},    {4, 268435456, 5s, 1, 4},    {4, 53687091, 1s, 1, 3},
  };
  for (const auto& row : rows) {
    Policy policy(32);
    if (row.from == 0) policy.observe(with_reset(at(0)));
    if (row.from >= 2) policy.observe(at(2 * kMiB));
    if (row.from >= 3) policy.observe(with_reset(at(20 * kMiB)));
    if (row.from >= 4) policy.observe(with_reset(at(100 * kMiB)));
    ASSERT_EQ(policy.level(), row.from);
    MeterSample s;
    s.active = true;
    s.interval = row.interval;
    s.leaf_bytes = row.bytes;
    for (int i = 0; i < row.samples; ++i) policy.observe(i == 0 ? with_reset(s) : s);
    EXPECT_EQ(policy.level(), row.level) << "from " << row.from << " at " << row.bytes << " bytes";
  }
}

TEST(PolicyObserve, GraceAfterResetAndCooldownAfterChange) {
  // After a reset one low sample steps down; the change starts a cooldown of two samples
  // that holds the next step (down streaks 1 and 2 at 50 and 25 KiB/s) until it is over.
  run_steps("grace", 32,
            {
                {at(2 * kMiB), kLevel2, 2},
                {at(1 * kMiB), std::nullopt, 2},
                {with_reset(at(100 * kKiB)), kLevel1, 1},
                {at(0), std::nullopt, 1},
                {at(0), std::nullopt, 1},
                {at(0), kLevel0, 0},
            });
  // The grace lasts two samples after the reset; then a step down takes two low samples
  // again (the estimate falls to 1, 0.5, 0.25 MiB/s).
  run_steps("grace ends", 32,
            {
                {at(2 * kMiB), kLevel2, 2},
                {with_reset(at(2 * kMiB)), std::nullopt, 2},
                {at(2 * kMiB), std::nullopt, 2},
                {at(0), std::nullopt, 2},
                {at(0), std::nullopt, 2},
                {at(0), kLevel1, 1},
            });
}

TEST(PolicyObserve, StallStepsDown) {
  // A stall of 3 s with a 100 ms round trip is over the 2 s limit and steps down even
  // while the cooldown runs; with a 1 s round trip the limit is 4 s (and the depth
  // follows the bandwidth-delay product of each level).
  run_steps("stall", 32,
            {
                {at(2 * kMiB), kLevel2, 2},
                {with_stall(with_rtt(at(1 * kMiB), 100ms), 3s), kLevel1, 1},
                {with_stall(with_rtt(at(1 * kMiB), 100ms), 3s), kLevel0, 0},
                {with_stall(with_rtt(at(1 * kMiB), 100ms), 3s), std::nullopt, 0},
            });
  run_steps("long rtt", 32,
            {
                {with_rtt(at(2 * kMiB), 1s), Plan{4, 2, 3}, 2},
                {with_stall(with_rtt(at(2 * kMiB), 1s), 3s), std::nullopt, 2},
                {with_stall(with_rtt(at(2 * kMiB), 1s), 4s), Plan{2, 1, 4}, 1},
            });
}

TEST(PolicyObserve, DepthFromBandwidthDelay) {
  // Level 1 (2 lanes of 1 leaf) at 1 MiB/s with a 500 ms round trip: 1.25 × 1 MiB × 0.5 s
  // over 2 leaves of 256 KiB is 1.25, so the target depth is 3. It is taken after two
  // samples asking for it. The round trip rising towards 2 s (0.95, 1.265, 1.49 s) asks
  // for 4 at once, but the cooldown of the change holds the depth one sample longer.
  run_steps("depth", 32,
            {
                {with_rtt(at(1 * kMiB), 500ms), std::nullopt, 1},
                {with_rtt(at(1 * kMiB), 500ms), Plan{2, 1, 3}, 1},
                {with_rtt(at(1 * kMiB), 2s), std::nullopt, 1},
                {with_rtt(at(1 * kMiB), 2s), std::nullopt, 1},
                {with_rtt(at(1 * kMiB), 2s), Plan{2, 1, 4}, 1},
                {with_rtt(at(1 * kMiB), 2s), std::nullopt, 1},
            });
  // With a level change the depth follows at once: 4 lanes of 2 leaves at 2 MiB/s and 2 s.
  run_steps("with level", 32, {{with_rtt(at(2 * kMiB), 2s), Plan{4, 2, 4}, 2}});
  // Under a cap of 16 the same plan is bounded back to depth 2.
  run_steps("capped", 16, {{with_rtt(at(2 * kMiB), 2s), Plan{4, 2, 2}, 2}});
}

TEST(PolicyObserve, HighLossDoublesLanes) {
  // 10 of 50 packets lost: the loss estimate becomes 0.2 × 0.2 = 0.04 and level 2 runs 8
  // lanes; loss-free rounds of 50 packets take it to 0.032, 0.0256, 0.02048 (still on)
  // and 0.016384 (off).
  run_steps("loss", 32,
            {
                {with_packets(at(2 * kMiB), 50, 10), Plan{8, 2, 2}, 2},
                {with_packets(at(2 * kMiB), 50, 0), std::nullopt, 2},
                {with_packets(at(2 * kMiB), 50, 0), std::nullopt, 2},
                {with_packets(at(2 * kMiB), 50, 0), std::nullopt, 2},
                {with_packets(at(2 * kMiB), 50, 0), kLevel2, 2},
            });
}

TEST(PolicyObserve, LevelChangeWithinTheSamePlanReturnsNothing) {
  run_steps("cap 1", 1,
            {
                {at(2 * kMiB), std::nullopt, 2},
                {at(20 * kMiB), std::nullopt, 2},
            });
}

TEST(PolicyObserve, Estimates) {
  struct EstimateStep {
    MeterSample sample;
    std::optional<double> throughput;
    std::optional<double> rtt;
  };
  auto sample = [](MeterSample::Duration interval, std::uint64_t leaf, std::optional<std::uint64_t> path,
                   std::optional<MeterSample::Duration> rtt) {
    MeterSample s;
    s.active = true;
    s.interval = interval;
    s.leaf_bytes = leaf;
    s.path_bytes = path;
    s.rtt = rtt;
    return s;
  };
  MeterSample reset_only;
  reset_only.reset = true;
  MeterSample no_interval = sample(0s, 5000, std::nullopt, 10ms);
  MeterSample inactive = no_interval;
  inactive.interval = 1s;
  inactive.active = false;

  const std::vector<EstimateStep> steps = {
      {sample(1s, 1000, std::nullopt, 100ms), 1000.0, 0.1},
      {sample(1s, 1000, 2000, 200ms), 1300.0, 0.13},              // path bytes when larger; rising 0.3
      {sample(1s, 300, 100, 0ms), 800.0, 0.13},                    // leaf bytes when larger; falling 0.5
      {sample(1s, 800, std::nullopt, std::nullopt), 800.0, 0.13},  // no rtt keeps it
      {sample(2s, 3200, std::nullopt, std::nullopt), 1040.0, 0.13},
      {inactive, 1040.0, 0.13},
      {no_interval, 1040.0, 0.13},
      {reset_only, std::nullopt, std::nullopt},
      {sample(500ms, 4000, std::nullopt, 40ms), 8000.0, 0.04},
  };
  Policy policy(32);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    policy.observe(steps[i].sample);
    ASSERT_EQ(policy.throughput().has_value(), steps[i].throughput.has_value()) << "step " << i + 1;
    ASSERT_EQ(policy.rtt().has_value(), steps[i].rtt.has_value()) << "step " << i + 1;
    if (steps[i].throughput) {
      EXPECT_NEAR(*policy.throughput(), *steps[i].throughput, 1e-9) << "step " << i + 1;
    }
    if (steps[i].rtt) {
      EXPECT_NEAR(*policy.rtt(), *steps[i].rtt, 1e-12) << "step " << i + 1;
    }
  }
}

TEST(PolicyObserve, LossRatioOverFiftyPackets) {
  struct LossStep {
    std::uint64_t sent;
    std::uint64_t lost;
    double loss;
    bool high;
  };
  const std::vector<LossStep> steps = {
      {30, 30, 0.0, false},   // fewer than 50 packets gathered
      {30, 0, 0.1, true},     // 30 of 60: 0.5 × 0.2
      {50, 100, 0.28, true},  // lost counts at most the sent packets: ratio 1
      {60, 0, 0.224, true},
      {1000, 0, 0.1792, true},
  };
  Policy policy(32);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    policy.observe(with_packets(at(100 * kKiB), steps[i].sent, steps[i].lost));
    EXPECT_NEAR(policy.loss(), steps[i].loss, 1e-12) << "step " << i + 1;
    EXPECT_EQ(policy.high_loss(), steps[i].high) << "step " << i + 1;
  }
  // A reset clears the estimate and the flag.
  MeterSample reset;
  reset.reset = true;
  policy.observe(reset);
  EXPECT_EQ(policy.loss(), 0.0);
  EXPECT_FALSE(policy.high_loss());
}

TEST(PolicyObserve, InactiveSamplesChangeNothing) {
  Policy policy(32);
  ASSERT_EQ(policy.observe(at(2 * kMiB)), kLevel2);
  MeterSample idle = at(0);
  idle.active = false;
  idle.stall = 10s;
  EXPECT_EQ(policy.observe(idle), std::nullopt);
  EXPECT_EQ(policy.level(), 2u);
  EXPECT_NEAR(*policy.throughput(), 2 * kMiB, 1e-6);

  // An inactive reset only resets: the plan and level stay, and the grace it starts lets
  // the next low sample step down at once.
  idle.reset = true;
  EXPECT_EQ(policy.observe(idle), std::nullopt);
  EXPECT_EQ(policy.level(), 2u);
  EXPECT_EQ(policy.plan(), kLevel2);
  EXPECT_FALSE(policy.throughput().has_value());
  EXPECT_EQ(policy.observe(at(100 * kKiB)), kLevel1);
}


// A path of one rate and round trip under the policy: each sample lasts the interval the
// policy asks for and carries what the plan lets through, the plan's leaves in flight
// once per round trip or the path's rate, whichever is less. The first sample of a pull
// measures nothing (no previous one).
struct ModelPath {
  double rate;  // bytes per second
  MeterSample::Duration rtt;
};

struct Ramp {
  MeterSample::Duration took{};  // until the plan carried the path's rate
  Plan plan;                     // at the end
  std::uint64_t cap = 0;
};

constexpr double kLeaf = 262144.0;

double carried(const Plan& p, const ModelPath& path) {
  const double rtt = std::chrono::duration<double>(path.rtt).count();
  return std::min(path.rate, static_cast<double>(p.in_flight()) * kLeaf / rtt);
}

Ramp ramp(Policy& policy, const ModelPath& path, int samples, MeterSample::Duration base = 500ms) {
  Ramp r;
  MeterSample::Duration clock = policy.sample_interval(base, path.rtt);
  MeterSample first;
  first.reset = true;
  first.rtt = path.rtt;
  policy.observe(first);
  bool reached = false;
  for (int i = 0; i < samples; ++i) {
    const Plan during = policy.plan();
    if (!reached && carried(during, path) >= 0.99 * path.rate) {
      r.took = clock;
      reached = true;
    }
    MeterSample s;
    s.active = true;
    s.interval = policy.sample_interval(base, path.rtt);
    s.rtt = path.rtt;
    s.leaf_bytes = static_cast<std::uint64_t>(carried(during, path) * std::chrono::duration<double>(s.interval).count());
    clock += s.interval;
    policy.observe(s);
  }
  if (!reached) r.took = clock;
  r.plan = policy.plan();
  r.cap = policy.cap();
  return r;
}

// 1 Gbit/s at 100 ms holds 12.5 MB in flight, 48 leaves. A fixed cap of 32 leaves (8 MiB)
// holds the transfer near 84 MB/s; a cap that grows with the bandwidth-delay product
// lets the plan carry the path's rate, and stays within its ceiling.
TEST(PolicyObserve, TheCapGrowsToTheBandwidthDelayProduct) {
  const ModelPath path{125e6, 100ms};
  Policy fixed(32);
  const Ramp held = ramp(fixed, path, 40);
  EXPECT_EQ(held.cap, 32u);
  EXPECT_LE(held.plan.in_flight(), 32u);
  EXPECT_LT(carried(held.plan, path), 0.7 * path.rate);

  Policy growing(32, 128);
  const Ramp grown = ramp(growing, path, 40);
  EXPECT_GE(carried(grown.plan, path), 0.99 * path.rate) << grown.plan.debug();
  EXPECT_GT(grown.cap, 32u);
  EXPECT_LE(grown.cap, 128u);
  EXPECT_LE(grown.plan.in_flight(), grown.cap);

  // A ceiling below the cap is no ceiling: the cap stays.
  Policy low(32, 8);
  EXPECT_EQ(ramp(low, path, 40).cap, 32u);
}

// While the plan is what holds the transfer back, fast start steps up at every sample and
// samples every three round trips: the ramp to a path's rate takes a few round trips
// where the thresholds alone and half-second samples took 1.5 s (the first sample
// measures nothing) or never got there. A slow path ends fast start at once and keeps
// the half-second interval.
TEST(PolicyObserve, FastStartRampsAsFastAsThePathTakes) {
  struct Case {
    ModelPath path;
    MeterSample::Duration within;
  };
  const std::vector<Case> cases = {
      {{125e6, 50ms}, 600ms},
      {{125e6, 20ms}, 300ms},
      {{62.5e6, 100ms}, 1s},
      {{125e6, 100ms}, 1300ms},
      {{125e6, 500us}, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.path.rate) + " B/s, " + std::to_string(c.path.rtt.count()) + " ns");
    Policy policy(32, 128);
    const Ramp r = ramp(policy, c.path, 40);
    EXPECT_LE(r.took, c.within) << r.plan.debug();
    EXPECT_GE(carried(r.plan, c.path), 0.99 * c.path.rate) << r.plan.debug();
    EXPECT_FALSE(policy.fast_start());
    EXPECT_EQ(policy.sample_interval(500ms, c.path.rtt), 500ms);
  }

  Policy slow(32, 128);
  ramp(slow, {512 * kKiB, 50ms}, 3);
  EXPECT_FALSE(slow.fast_start());
  EXPECT_EQ(slow.level(), 1u);
  EXPECT_EQ(slow.sample_interval(500ms, 50ms), 500ms);
}

TEST(PolicySampleInterval, ThreeRoundTripsWhileFastStartRuns) {
  Policy p(32);
  EXPECT_EQ(p.sample_interval(500ms, std::nullopt), 500ms);  // no round trip known yet
  EXPECT_EQ(p.sample_interval(500ms, 50ms), 150ms);
  EXPECT_EQ(p.sample_interval(500ms, 1ms), 10ms);
  EXPECT_EQ(p.sample_interval(5ms, 1ms), 5ms);
  EXPECT_EQ(p.sample_interval(500ms, 1s), 500ms);
  // The policy's own estimate comes before the path's figure.
  p.observe(with_rtt(at(2 * kMiB), 20ms));
  ASSERT_TRUE(p.fast_start());
  EXPECT_EQ(p.sample_interval(500ms, 50ms), 60ms);
}

}  // namespace plan_test
}  // namespace kivo::engine
