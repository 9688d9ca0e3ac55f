#pragma once
// The receiver's lane plan and the adaptive policy that re-plans it from throughput,
// round-trip time and packet loss, measured once per sampling interval.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::engine {

// How a receiver pulls: data lanes, leaves asked for in one lane request, and requests
// kept outstanding per lane. Their product is the number of leaves in flight.
struct Plan {
  static constexpr std::uint64_t kMaxLanes = 16;
  static constexpr std::uint64_t kMaxPipelineDepth = 4;

  std::uint64_t lanes = 1;
  std::uint64_t leaves_per_request = 1;
  std::uint64_t pipeline_depth = 1;

  std::uint64_t in_flight() const { return lanes * leaves_per_request * pipeline_depth; }

  // Clamped to the ranges (a zero becomes 1), then reduced until the leaves in flight fit
  // the cap (0 counts as 1): depth down to 2, then leaves halved, then lanes halved, then
  // depth 1.
  Plan bounded(std::uint64_t cap) const;

  std::string debug() const;
  bool operator==(const Plan&) const = default;
};

// One measurement of the receiver's meter, taken every sampling interval.
struct MeterSample {
  using Duration = std::chrono::nanoseconds;

  // First sample, or the connection has no selected path, no round-trip time, or another
  // selected path than at the previous sample.
  bool reset = false;
  // The receiver wanted data at this sample and at the previous one; only then do the
  // figures below measure anything.
  bool active = false;
  Duration interval{};  // since the previous sample
  Duration stall{};     // since the last progress while data was wanted, else zero
  std::optional<std::uint64_t> path_bytes;  // received on the selected path in the interval
  std::uint64_t leaf_bytes = 0;             // leaf bytes delivered in the interval
  std::optional<Duration> rtt;              // the selected path's round-trip time
  std::uint64_t sent = 0;                   // packets sent on the path in the interval
  std::uint64_t lost = 0;                   // packets lost on the path in the interval
};

// Throughput levels 0 to 4 with hysteresis, pipeline depth from the bandwidth-delay
// product, lanes doubled under heavy loss, every plan within the in-flight cap.
// `observe` neither allocates nor blocks.
//
// The cap grows as a flow-control window auto-tunes: when the bandwidth-delay product asks
// for a deeper pipeline than the cap allows, the cap rises to what it asks for, up to
// `ceiling` (the cap itself by default, so that the cap is fixed), and never falls back.
// While fast start runs, a sample whose rate times the round trip comes near the leaves
// the plan keeps in flight shows that the plan, not the path, held the transfer back,
// and steps up like a sample above the next level's threshold; samples are then taken
// every few round trips (sample_interval), so the ramp takes round trips, not seconds.
class Policy {
 public:
  using Duration = MeterSample::Duration;

  // Starts at level 1 with depth 2, bounded by the cap.
  explicit Policy(std::uint64_t max_in_flight_leaves, std::uint64_t ceiling = 0);

  // Folds in one sample; a plan only when lanes, leaves per request or depth change.
  std::optional<Plan> observe(const MeterSample& sample);

  // How long until the next sample: `base`, or while fast start runs and a round trip is
  // known (the policy's estimate, else `path_rtt`), three round trips within 10 ms and
  // `base`.
  Duration sample_interval(Duration base, std::optional<Duration> path_rtt) const;

  const Plan& plan() const { return plan_; }
  unsigned level() const { return level_; }
  std::optional<double> throughput() const { return throughput_; }  // bytes per second
  std::optional<double> rtt() const { return rtt_; }                // seconds
  double loss() const { return loss_; }
  bool high_loss() const { return loss_flag_; }
  std::uint64_t cap() const { return cap_; }
  bool fast_start() const { return fast_start_; }

 private:
  void reset();
  void fold_loss(std::uint64_t sent, std::uint64_t lost);
  bool plan_limited(double rate) const;
  unsigned next_level(const MeterSample& sample, double rate);
  Plan shape(unsigned level, std::uint64_t bound) const;
  std::uint64_t depth_for(const Plan& shape) const;
  void grow_cap(unsigned level);
  std::uint64_t target_depth(unsigned level) const;
  Plan plan_for(unsigned level, std::uint64_t depth) const;

  std::optional<double> throughput_;
  std::optional<double> rtt_;
  double loss_ = 0.0;
  std::uint64_t cap_;
  std::uint64_t ceiling_;
  Plan plan_;
  unsigned level_ = 1;
  std::uint64_t packets_ = 0;
  std::uint64_t lost_packets_ = 0;
  unsigned up_streak_ = 0;
  unsigned down_streak_ = 0;
  unsigned depth_streak_ = 0;
  unsigned cooldown_ = 0;
  unsigned grace_ = 0;
  bool loss_flag_ = false;
  bool fast_start_ = true;
};

}  // namespace kivo::engine
