// The receiver's pull over loopback QUIC from the scripted lane server: files held in
// memory on the sending side, part files in a temporary folder, every leaf verified and
// written. Prints MB/s per plan.
//
//   kivo_bench_pull [--mib N] [--files N] [--small N] [--text]
//
// --small adds N files of a few KiB each beside the large ones.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kivo-core/engine/receive/pull/lanes.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/lane_server.hpp"
#include "testing/leaf_data.hpp"
#include "testing/pull_rig.hpp"
#include "testing/run_awaitable.hpp"

namespace {

using namespace kivo;
using engine::receive::PullOutcome;

// The initializers in main fill these fields in this order. There window becomes
// leaves_per_request and depth becomes pipeline_depth, so a new field or a swap here has to be
// carried into both places.
struct Config {
  const char* name;
  bool adaptive;
  std::uint64_t lanes, window, depth;
};

// The division drops the remainder, so the large files can add up to less than mib: 256 MiB over 3
// files gives 89478485 bytes each, one byte short in total. count must not be zero, since it
// divides.
std::vector<testing::ServedFile> make_files(std::uint64_t mib, std::uint64_t count, std::uint64_t small, bool text) {
  std::vector<testing::ServedFile> files;
  const std::uint64_t each = (mib << 20) / count;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto data = text ? testing::text_leaf(each, i + 1) : testing::random_leaf(each, i + 1);
    files.push_back(testing::served_file(std::move(data)));
  }
  // Sizes grow by 37 bytes per file, from 1000 bytes for the first to 4700 for the 101st. These
  // files hold random data even with --text.
  for (std::uint64_t i = 0; i < small; ++i) files.push_back(testing::served_file(testing::random_leaf(1000 + 37 * i, i)));
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  std::uint64_t count = 4;
  std::uint64_t small = 0;
  bool text = false;
  for (int i = 1; i < argc; ++i) {
    // A flag that needs a value but comes last matches no branch and is ignored, as is an unknown
    // argument.
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (!std::strcmp(argv[i], "--files") && i + 1 < argc) count = std::stoull(argv[++i]);
    else if (!std::strcmp(argv[i], "--small") && i + 1 < argc) small = std::stoull(argv[++i]);
    else if (!std::strcmp(argv[i], "--text")) text = true;
  }
  const Config configs[] = {
      {"1 lane, 1 leaf, depth 1", false, 1, 1, 1},
      {"4 lanes, 4 leaves, depth 2", false, 4, 4, 2},
      {"8 lanes, 8 leaves, depth 2", false, 8, 8, 2},
      {"adaptive", true, 4, 4, 2},
  };
  async::Runtime rt(4, 4);
  std::printf("%-28s %10s %10s %12s\n", "plan", "MiB", "seconds", "MB/s");
  for (const auto& c : configs) {
    testing::PullRigOptions o;
    o.tuning.adaptive = c.adaptive;
    o.tuning.lanes = c.lanes;
    o.tuning.leaves_per_request = c.window;
    o.tuning.pipeline_depth = c.depth;
    // The same for every plan, so the rows differ only in the four fields taken from Config.
    o.tuning.max_in_flight_leaves = 1024;
    o.tuning.compression = text;
    // The files are made again for each plan, and this and rig.start() come before t0, so only the
    // pull itself is timed.
    testing::PullRig rig(rt, make_files(mib, count, small, text), o);
    testing::run_on(rt, rig.start());
    const auto t0 = std::chrono::steady_clock::now();
    auto out = testing::run_on(rt, engine::receive::pull(rig.context()));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The rate uses the rig's own total, not mib, which leaves out the small files and the
    // remainder lost in make_files.
    const std::uint64_t total = rig.shared->total_bytes;
    const std::uint64_t lanes_max = rig.shared->planned_lanes();
    (void)testing::run_on(rt, rig.stop());
    // The rig has already been stopped above, so a failed plan can go straight on to the next one.
    if (out.kind != PullOutcome::Kind::Finished) {
      std::printf("%-28s failed: %s\n", c.name, out.error ? out.error->text().c_str() : "not finished");
      continue;
    }
    // Size is in units of 2^20 bytes but the rate in 10^6: 256 MiB in 1 s prints 256.0 and 268.4.
    // The temporary string behind c_str() lives until printf returns.
    std::printf("%-28s %10.1f %10.2f %12.1f%s\n", c.name, static_cast<double>(total) / (1 << 20), s,
                static_cast<double>(total) / s / 1e6,
                c.adaptive ? (" (last plan " + std::to_string(lanes_max) + " lanes)").c_str() : "");
  }
  return 0;
}
