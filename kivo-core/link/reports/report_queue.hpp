#pragma once
// ReportQueue: the outbox of transfer reports. Reports come in through a staging list
// (submit never waits for the outbox), are ingested into the outbox proper at the start
// of every step or flush, and go out one at a time through a ReportSink. A report is known
// by its transfer_id: one already accepted among the last 1000 is ignored. The outbox
// keeps at most 500 reports, none older than 7 days, and drops a report at its 40th
// transient failure. A transient failure pauses the whole outbox for its back-off; a
// refusal drops the report. Every change is written to "outbox.cbor" (outbox_file.hpp)
// on the blocking pool; a pause is not stored, so a restart lifts it.
//
// Locks: `state` and `staging` are plain mutexes held for short work and never together;
// the persist lock (one holder) is held by a step or a flush from its ingest to the end
// of its write, across the sink's call, so the two never interleave. submit and
// retry_now never take it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo-core/link/reports/outbox_file.hpp"
#include "kivo-core/link/reports/report_sink.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/util/watch.hpp"
#include "kivo-proto/api/report.hpp"

namespace kivo::reports {

inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::size_t kMaxSeen = 1000;
inline constexpr std::int64_t kMaxAgeSecs = 604800;  // an entry exactly this old stays
inline constexpr std::uint32_t kMaxAttempts = 40;    // the 40th transient failure drops
inline constexpr std::int64_t kFirstBackoffSecs = 30;
inline constexpr std::uint32_t kMaxBackoffShift = 12;
inline constexpr std::int64_t kMaxDelaySecs = 3600;  // of the back-off and of a retry-after
inline constexpr std::chrono::milliseconds kPacing{700};
inline constexpr std::chrono::seconds kShortestWait{1};

// The wait after the a-th transient failure (a >= 1): 30 s doubled per earlier failure,
// at most 3600 s, and at least the server's retry-after (itself taken up to 3600 s).
std::int64_t retry_delay(std::uint32_t attempts, std::optional<std::uint32_t> retry_after);

// The outbox proper, changed only under the queue's state lock.
struct Inner {
  Doc doc;
  std::int64_t paused_until = 0;  // nothing is sent before this time; 0: not paused
  bool dirty = false;             // changed since it was last written

  // Accepts a report not seen before; beyond 500 entries drops the oldest.
  void push(api::TransferReportRequest report, std::int64_t now);
  // Drops the entries older than the maximum age.
  void expire(std::int64_t now);
  // The entry to send now: among those whose next_at has come, the smallest queued_at,
  // the earliest in the list on a tie; none while paused.
  std::optional<std::size_t> due(std::int64_t now) const;
  // The earliest time an entry may go (its next_at, or the pause's end if later).
  std::optional<std::int64_t> next_due() const;
};

class ReportQueue {
 public:
  // What one step did: whether a report was handed to the sink, and when the next one
  // may go (none: the outbox is empty).
  struct Step {
    bool attempted = false;
    std::optional<std::int64_t> next_due;
    bool operator==(const Step&) const = default;
  };

  // Reads the outbox file (load_doc) and builds the queue over it. `blocking` runs the
  // file writes; `clock` gives the loop its times.
  static std::shared_ptr<ReportQueue> open(std::filesystem::path path, std::shared_ptr<ReportSink> sink,
                                           boost::asio::any_io_executor blocking,
                                           std::shared_ptr<const WallClock> clock = system_wall_clock());
  // A queue over a document as it is (no limit applied); without a path it lives in
  // memory only and never touches the disk.
  static std::shared_ptr<ReportQueue> with(std::optional<std::filesystem::path> path, Doc doc,
                                           std::shared_ptr<ReportSink> sink, boost::asio::any_io_executor blocking,
                                           std::shared_ptr<const WallClock> clock = system_wall_clock());

  ReportQueue(std::optional<std::filesystem::path> path, Doc doc, std::shared_ptr<ReportSink> sink,
              boost::asio::any_io_executor blocking, std::shared_ptr<const WallClock> clock);
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Stages the reports in their order and wakes the loop; nothing for an empty list.
  void submit(std::vector<api::TransferReportRequest> reports);
  // Lifts the pause and makes every entry due at once (attempts stay); wakes the loop.
  void retry_now();
  // Ingests what is staged and writes the outbox if it changed; waits for a step in
  // progress first.
  boost::asio::awaitable<void> flush(std::int64_t now);
  // One pass of the loop at `now`: ingest, send the due report if any, write.
  boost::asio::awaitable<Step> step(std::int64_t now);
  // The loop: steps, paced by 700 ms while a backlog is due, asleep until the next due
  // time, a submit or retry_now otherwise; ends when `shutdown` turns true or its sender
  // goes, with a last flush. Its waits are slept by `sleep_for`.
  static boost::asio::awaitable<void> run(std::shared_ptr<ReportQueue> self, async::WatchReceiver<bool> shutdown,
                                          async::SleepFor sleep_for = async::sleep_for);

  // Copies for inspection.
  Doc document() const;
  std::int64_t paused_until() const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  void ingest(std::int64_t now);
  boost::asio::awaitable<void> persist();
  void settle(const Pending& sent, const SinkOutcome& outcome, std::int64_t now);

  const std::optional<std::filesystem::path> path_;
  const std::shared_ptr<ReportSink> sink_;
  const boost::asio::any_io_executor blocking_;
  const std::shared_ptr<const WallClock> clock_;

  mutable std::mutex state_mutex_;
  Inner state_;
  std::mutex staging_mutex_;
  std::vector<api::TransferReportRequest> staging_;
  async::Mutex persist_lock_;
  async::Notify wake_;  // notify_one: a wake while the loop is busy is kept for its next wait
};

// The application's outbox: "outbox.cbor" in `dir` (the data directory's "reports"),
// which is created with its parents. When that fails the warning "the report outbox could
// not be opened; reports are kept in memory this run" is logged and the queue is empty and
// without a path.
std::shared_ptr<ReportQueue> open(const std::filesystem::path& dir, std::shared_ptr<ReportSink> sink,
                                  boost::asio::any_io_executor blocking,
                                  std::shared_ptr<const WallClock> clock = system_wall_clock());

}  // namespace kivo::reports
