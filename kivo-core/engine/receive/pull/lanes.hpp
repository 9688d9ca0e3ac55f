#pragma once
// The pull of an incoming transfer over a live session: the set-up (part-file recovery,
// the missing manifests, a persist), then a pool of data lanes on the peer connection,
// each one QUIC stream with pipelined leaf requests, while the pull keeps the lane count
// at the plan's, persists on a timer and on demand, and, when adaptive, re-plans from a
// meter of the connection's selected path.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/plan.hpp"
#include "kivo-core/engine/receive/incoming.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/engine/tuning.hpp"
#include "kivo-core/net/node.hpp"
#include "kivo-core/net/path.hpp"

namespace kivo::engine::receive {

// Manifest requests cover at most this many leaves (2 MiB of chaining values).
inline constexpr std::uint64_t kManifestChunk = 65536;
// Passes over the files whose manifest did not merge to the root before giving up.
inline constexpr unsigned kManifestPasses = 4;

// The first plan of a pull and, when adaptive, the policy that re-plans it.
struct PullStart {
  Plan plan;
  std::optional<Policy> policy;
};
PullStart first_plan(const Tuning& tuning);

// Samples of the connection for the policy, one per adapt interval.
class Meter {
 public:
  using Clock = std::chrono::steady_clock;

  Meter(const Shared& shared, Clock::time_point now = Clock::now());

  // One sample from the connection's paths as read now.
  MeterSample sample(const Shared& shared, const std::vector<net::PathInfo>& paths, Clock::time_point now = Clock::now());

 private:
  Clock::time_point last_sample_;
  Clock::time_point last_progress_;
  std::optional<std::chrono::nanoseconds> rtt_;
  std::optional<std::pair<net::PathKind, std::string>> path_;
  net::PathStats counters_;
  std::uint64_t raw_bytes_ = 0;
  bool busy_ = false;
};

// How a pull ended.
struct PullOutcome {
  enum class Kind {
    Finished,     // every file saved or failed
    Failed,       // `error`, also a peer's pending error code (Peer)
    Interrupted,  // paused, or the task's session changed or closed
    Stopped,      // a command ended the task (the task knows which)
  };
  Kind kind = Kind::Finished;
  std::optional<TransferError> error;

  static PullOutcome finished() { return {Kind::Finished, std::nullopt}; }
  static PullOutcome failed(TransferError e) { return {Kind::Failed, std::move(e)}; }
  static PullOutcome interrupted() { return {Kind::Interrupted, std::nullopt}; }
  static PullOutcome stopped() { return {Kind::Stopped, std::nullopt}; }
};

// What the pull needs of the receive task that runs it.
struct PullHooks {
  // Part-file recovery, the first step of the set-up; none: nothing to recover.
  std::function<boost::asio::awaitable<TransferResult<void>>()> recover;
  // The task's next command; none once its channel has closed (which ends the task).
  // Must be one wait that takes nothing when it loses a race.
  std::function<boost::asio::awaitable<std::optional<InMsg>>()> next_command;
  // Handles one command: none to keep pulling, else how the pull ends.
  std::function<boost::asio::awaitable<std::optional<PullOutcome>>(InMsg)> handle;
};

struct PullContext {
  std::shared_ptr<Inner> engine;
  std::shared_ptr<IncomingTransfer> incoming;  // its session gets the progress messages
  std::shared_ptr<Shared> shared;
  net::Conn conn;  // the live session's connection
  PullHooks hooks;
};

// The whole pull: set-up, then the lanes until the outcome. The entry of the transfer
// phase; a set-up failure is Failed with its error.
boost::asio::awaitable<PullOutcome> pull(PullContext ctx);

// The two halves of `pull`, for a caller that serves commands during the set-up itself.
boost::asio::awaitable<TransferResult<void>> set_up_pull(const PullContext& ctx, std::uint64_t depth);
boost::asio::awaitable<PullOutcome> run_pull(PullContext ctx, PullStart start);

// Fetches the manifests of the files of two or more leaves that have none, on one stream.
boost::asio::awaitable<TransferResult<void>> fetch_manifests(std::shared_ptr<Inner> engine,
                                                             std::shared_ptr<Shared> shared, net::Conn conn,
                                                             std::uint64_t depth);

// One data lane: its index when it ends normally (the scheduler said Done or Close and
// nothing is in flight).
boost::asio::awaitable<TransferResult<std::uint64_t>> lane(std::shared_ptr<Inner> engine,
                                                           std::shared_ptr<Shared> shared, net::Conn conn,
                                                           std::uint64_t index);

}  // namespace kivo::engine::receive
