/*
 * Turns meter samples into lane plans. Each usable sample passes through observe(), which updates
 * the estimates, then picks a level, then may raise the cap, then settles the depth; each step
 * reads what the earlier ones wrote, so their order matters. Streaks and a cooldown keep the plan
 * from flapping, while fast start skips most of that waiting until the first sample that gives no
 * reason to step up. The policy takes no lock, so its calls must not overlap.
 */
#include "kivo-core/engine/plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo-proto/peer/limits.hpp"

namespace kivo::engine {

namespace {

struct Level {
  std::uint64_t lanes;
  std::uint64_t leaves_per_request;
};

// Leaves in flight per unit of depth are 1, 2, 8, 16 and 16: the top level doubles the lanes of
// the one below and halves the request.
constexpr std::array<Level, 5> kLevels = {{{1, 1}, {2, 1}, {4, 2}, {4, 4}, {8, 2}}};
constexpr unsigned kTopLevel = kLevels.size() - 1;
// Level L steps up at kBase[L] × 1.25 and level L + 1 steps down below kBase[L] / 1.25.
constexpr std::array<double, 4> kBase = {65536.0, 1048576.0, 8388608.0, 67108864.0};
// With kBase[1] = 1048576, level 1 steps up from 1310720 bytes per second and level 2 steps down
// below about 838861; in between, the current level stays. depth_for() uses the same factor as
// headroom.
constexpr double kHysteresis = 1.25;
constexpr double kLeafBytes = double(std::uint64_t{1} << peer::kOfferLeafLog2);

constexpr double kRaiseWeight = 0.3;  // throughput samples at or above the estimate
constexpr double kFallWeight = 0.5;   // throughput samples below it
constexpr double kRttWeight = 0.3;
constexpr double kLossWeight = 0.2;
constexpr std::uint64_t kLossPackets = 50;
constexpr double kLossOn = 0.04;
constexpr double kLossOff = 0.02;
constexpr double kMinStallLimit = 2.0;  // seconds
constexpr unsigned kGraceSamples = 2;
constexpr unsigned kCooldownSamples = 2;
// A rate times the round trip of at least this share of the plan's leaves in flight: the
// plan, not the path, was the limit.
constexpr double kPlanLimited = 0.55;
// Samples while fast start runs: this many round trips, within the bounds.
constexpr double kFastSampleRtts = 3.0;
constexpr MeterSample::Duration kMinFastSample = std::chrono::milliseconds(10);

double seconds(MeterSample::Duration d) { return std::chrono::duration<double>(d).count(); }

// The first sample becomes the estimate whole, whatever its weight. After that, an estimate of 100
// with a sample of 200 and weight 0.3 gives 130.
void fold(std::optional<double>& estimate, double sample, double weight) {
  estimate = estimate ? *estimate + (sample - *estimate) * weight : sample;
}

}  // namespace

Plan Plan::bounded(std::uint64_t cap) const {
  Plan p{std::clamp<std::uint64_t>(lanes, 1, kMaxLanes),
         std::clamp<std::uint64_t>(leaves_per_request, 1, peer::kMaxLeavesPerRequest),
         std::clamp<std::uint64_t>(pipeline_depth, 1, kMaxPipelineDepth)};
  const std::uint64_t bound = std::max<std::uint64_t>(cap, 1);
  // For 8 lanes, 1 leaf and depth 4 under a cap of 10: 32 in flight, depth 3 gives 24, depth 2
  // gives 16, then 4 lanes give 8, which fits.
  while (p.in_flight() > bound) {
    if (p.pipeline_depth > 2) {
      --p.pipeline_depth;
    } else if (p.leaves_per_request >= 2) {
      p.leaves_per_request /= 2;
    } else if (p.lanes >= 2) {
      p.lanes /= 2;
    } else {
      // Reached only with one lane, one leaf, depth 2 and a bound of 1, so depth 1 fits.
      p.pipeline_depth = 1;
      break;
    }
  }
  return p;
}

std::string Plan::debug() const {
  return fmt::format("Plan {{ lanes: {}, leaves_per_request: {}, pipeline_depth: {} }}", lanes, leaves_per_request,
                     pipeline_depth);
}

// plan_ is computed from cap_, so cap_ must stay declared before it. Level 1 here has to match the
// initial value of level_.
Policy::Policy(std::uint64_t max_in_flight_leaves, std::uint64_t ceiling)
    : cap_(max_in_flight_leaves),
      ceiling_(std::max(ceiling, max_in_flight_leaves)),
      plan_(Plan{kLevels[1].lanes, kLevels[1].leaves_per_request, 2}.bounded(cap_)) {}

Policy::Duration Policy::sample_interval(Duration base, std::optional<Duration> path_rtt) const {
  if (!fast_start_) return base;
  std::optional<double> rtt = rtt_;
  if (!rtt && path_rtt && *path_rtt > Duration::zero()) rtt = seconds(*path_rtt);
  if (!rtt) return base;
  const auto d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(kFastSampleRtts * *rtt));
  // With a base of one second, a 20 ms round trip gives 60 ms and a 1 ms one gives 10 ms. The
  // inner min keeps the lower bound from passing the upper when base is under 10 ms, which
  // std::clamp does not allow.
  return std::clamp(d, std::min(kMinFastSample, base), base);
}

// Clears what was measured on the old path but keeps the plan, level, cap and fast start. During
// the grace samples one low sample is enough to step down instead of two.
void Policy::reset() {
  throughput_.reset();
  rtt_.reset();
  loss_ = 0.0;
  loss_flag_ = false;
  packets_ = 0;
  lost_packets_ = 0;
  up_streak_ = 0;
  down_streak_ = 0;
  depth_streak_ = 0;
  cooldown_ = 0;
  grace_ = kGraceSamples;
}

void Policy::fold_loss(std::uint64_t sent, std::uint64_t lost) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  packets_ = sent > kMax - packets_ ? kMax : packets_ + sent;
  // Capped at sent, so the ratio can't exceed 1.
  const std::uint64_t l = std::min(lost, sent);
  lost_packets_ = l > kMax - lost_packets_ ? kMax : lost_packets_ + l;
  // Small samples add up until there are enough packets for a meaningful ratio.
  if (packets_ < kLossPackets) return;
  const double ratio = static_cast<double>(lost_packets_) / static_cast<double>(packets_);
  loss_ += (ratio - loss_) * kLossWeight;
  packets_ = 0;
  lost_packets_ = 0;
  // From zero, one window with 30% loss gives 0.06 and sets the flag. Loss-free windows then give
  // 0.048, 0.038, 0.031, 0.025 and 0.0197, so the fifth clears it; between the two limits it keeps
  // its value.
  if (loss_ >= kLossOn) {
    loss_flag_ = true;
  } else if (loss_ < kLossOff) {
    loss_flag_ = false;
  }
}

bool Policy::plan_limited(double rate) const {
  if (!fast_start_ || !rtt_) return false;
  // Compares the bytes moved in one round trip with those the plan allows: with 4 leaves in
  // flight, 2.2 leaves' worth is enough. It takes this sample's rate, not the slower estimate.
  return rate * *rtt_ >= kPlanLimited * static_cast<double>(plan_.in_flight()) * kLeafBytes;
}

unsigned Policy::next_level(const MeterSample& sample, double rate) {
  const double stall_limit = rtt_ && 4.0 * *rtt_ > kMinStallLimit ? 4.0 * *rtt_ : kMinStallLimit;
  // A long stall steps down at once, past streaks and cooldown. The limit is four round trips but
  // at least 2 seconds: 0.6 s gives 2.4 s, 0.1 s gives 2 s.
  if (seconds(sample.stall) >= stall_limit) {
    up_streak_ = 0;
    down_streak_ = 0;
    fast_start_ = false;
    return level_ > 0 ? level_ - 1 : 0;
  }

  const double t = throughput_.value_or(0.0);
  // The level test comes first because kBase has no entry for the top level.
  if (level_ < kTopLevel && (t >= kBase[level_] * kHysteresis || plan_limited(rate))) {
    ++up_streak_;
    down_streak_ = 0;
  } else if (level_ > 0 && t < kBase[level_ - 1] / kHysteresis) {
    ++down_streak_;
    up_streak_ = 0;
    fast_start_ = false;
  } else {
    up_streak_ = 0;
    down_streak_ = 0;
    fast_start_ = false;
  }
  // Streaks still grow during the cooldown, so after a new plan outside fast start the third high
  // sample in a row can step up.
  if (cooldown_ > 0) return level_;
  // A streak is nonzero only if this sample extended it, so the bounds tested above also hold for
  // level_ + 1 and level_ - 1.
  if (up_streak_ >= (fast_start_ ? 1u : 3u)) return level_ + 1;
  if (down_streak_ >= (grace_ > 0 ? 1u : 2u)) return level_ - 1;
  return level_;
}

// The level's lanes (doubled under heavy loss) and leaves per request, leaves then lanes
// halved until two requests per lane fit the bound.
Plan Policy::shape(unsigned level, std::uint64_t bound) const {
  std::uint64_t lanes = std::clamp<std::uint64_t>(kLevels[level].lanes * (loss_flag_ ? 2 : 1), 1, Plan::kMaxLanes);
  std::uint64_t leaves = std::min(kLevels[level].leaves_per_request, peer::kMaxLeavesPerRequest);
  bound = std::max<std::uint64_t>(bound, 1);
  // Level 3 without heavy loss under a bound of 8 ends at 4 lanes of 1 leaf. The depth of 1
  // returned is only a placeholder.
  while (2 * lanes * leaves > bound) {
    if (leaves >= 2) {
      leaves /= 2;
    } else if (lanes >= 2) {
      lanes /= 2;
    } else {
      break;
    }
  }
  return Plan{lanes, leaves, 1};
}

// Requests per lane that keep 1.25 bandwidth-delay products in flight, plus one.
std::uint64_t Policy::depth_for(const Plan& shape) const {
  if (!throughput_ || !rtt_) return 2;
  const double q = kHysteresis * *throughput_ * *rtt_ /
                   (static_cast<double>(shape.lanes * shape.leaves_per_request) * kLeafBytes);
  if (!std::isfinite(q) || q <= 0.0) return 2;
  // If two bandwidth-delay products fill the shape once each, q is 2.5 and the depth 4; at half a
  // product q is 0.625 and the depth 2.
  return static_cast<std::uint64_t>(std::clamp(std::ceil(q) + 1.0, 2.0, 4.0));
}

std::uint64_t Policy::target_depth(unsigned level) const { return depth_for(shape(level, cap_)); }

void Policy::grow_cap(unsigned level) {
  if (cap_ >= ceiling_ || !throughput_ || !rtt_) return;
  // Shaped against the ceiling, since a shape cut to the present cap would hide how much more is
  // wanted.
  const Plan s = shape(level, ceiling_);
  const std::uint64_t wanted = s.lanes * s.leaves_per_request * depth_for(s);
  cap_ = std::clamp(wanted, cap_, ceiling_);
}

Plan Policy::plan_for(unsigned level, std::uint64_t depth) const {
  return Plan{kLevels[level].lanes * (loss_flag_ ? 2 : 1), kLevels[level].leaves_per_request, depth}.bounded(cap_);
}

std::optional<Plan> Policy::observe(const MeterSample& sample) {
  // Comes before the activity check, so a path change seen on an idle sample still clears the
  // estimates.
  if (sample.reset) reset();
  if (!sample.active || sample.interval <= MeterSample::Duration::zero()) return std::nullopt;

  // Estimates.
  const std::uint64_t bytes = sample.path_bytes ? std::max(*sample.path_bytes, sample.leaf_bytes) : sample.leaf_bytes;
  const double rate = static_cast<double>(bytes) / seconds(sample.interval);
  fold(throughput_, rate, throughput_ && rate < *throughput_ ? kFallWeight : kRaiseWeight);
  if (sample.rtt && *sample.rtt > MeterSample::Duration::zero()) fold(rtt_, seconds(*sample.rtt), kRttWeight);
  fold_loss(sample.sent, sample.lost);

  // Level, the cap, then depth.
  const unsigned level = next_level(sample, rate);
  if (grace_ > 0) --grace_;
  // Must precede target_depth(), which shapes against cap_.
  grow_cap(level);
  const std::uint64_t target = target_depth(level);
  std::uint64_t depth = plan_.pipeline_depth;
  // A new level takes its depth at once. Otherwise depth moves one step after two samples off
  // target, and not during the cooldown.
  if (level != level_ || target == depth) {
    depth = target;
    depth_streak_ = 0;
  } else if (++depth_streak_ >= 2 && cooldown_ == 0) {
    depth = target > depth ? depth + 1 : depth - 1;
    depth_streak_ = 0;
  }
  const Plan next = plan_for(level, depth);
  if (cooldown_ > 0) --cooldown_;

  level_ = level;
  // Levels can share a plan: under a fixed cap of 4, levels 1 and 2 both come to 2 lanes, 1 leaf,
  // depth 2. The level is kept, but no cooldown starts.
  if (next == plan_) return std::nullopt;
  plan_ = next;
  up_streak_ = 0;
  down_streak_ = 0;
  cooldown_ = fast_start_ ? 0 : kCooldownSamples;
  return next;
}

}  // namespace kivo::engine
