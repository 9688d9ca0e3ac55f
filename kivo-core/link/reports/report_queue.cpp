/*
 * Holds transfer reports for sending, retries them with growing delays and saves them to disk.
 * Submitted reports wait in a staging vector; a step moves them into the state, sends a copy of
 * one due entry without holding the state lock, applies the outcome and writes the file. The loop
 * repeats steps and sleeps according to the due time each returns. The dirty flag ties this
 * together: changes to the entries or seen ids set it and persist clears it. Ingest, settle and
 * persist expect their caller to hold the persist lock.
 */
#include "kivo-core/link/reports/report_queue.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kivo-core/link/reports/ids.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/select.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::reports {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The limit is tested before adding, because signed overflow is undefined and stored times may
// hold any value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kI64Max - b) return kI64Max;
  if (b < 0 && a < kI64Min - b) return kI64Min;
  return a + b;
}

// With b at the minimum, 0 - b does not fit; the first test catches it, since 0 > -1, and gives
// the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > kI64Max + b) return kI64Max;
  if (b > 0 && a < kI64Min + b) return kI64Min;
  return a - b;
}

// The longest timed wait of the loop: far beyond any back-off, and within the steady
// clock's range whatever the stored times say.
constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24);

}  // namespace

std::int64_t retry_delay(std::uint32_t attempts, std::optional<std::uint32_t> retry_after) {
  // One failure waits 30 s, two 60 s, seven 1920 s; eight would be 3840 s and is cut to 3600 s.
  // Bounding the shift keeps it defined for large counts.
  const std::uint32_t shift = std::min(attempts == 0 ? 0u : attempts - 1, kMaxBackoffShift);
  const std::int64_t backoff = std::min(kFirstBackoffSecs << shift, kMaxDelaySecs);
  if (!retry_after) return backoff;
  // The server can lengthen the wait but not shorten it: after one failure, a retry-after of 120
  // gives 120 s and one of 5 still gives 30 s.
  return std::max(backoff, std::min<std::int64_t>(*retry_after, kMaxDelaySecs));
}

// ---- Inner ----

void Inner::push(api::TransferReportRequest report, std::int64_t now) {
  const TransferId id = report.transfer_id;
  // An id stays in this list after its entry was sent or dropped, so submitting it again does
  // nothing and causes no write.
  if (std::find(doc.seen.begin(), doc.seen.end(), id) != doc.seen.end()) return;
  doc.seen.push_back(id);
  if (doc.seen.size() > kMaxSeen) {
    // The front holds the oldest ids. More than one may go at once, because a loaded document is
    // not trimmed beforehand.
    doc.seen.erase(doc.seen.begin(), doc.seen.begin() + static_cast<std::ptrdiff_t>(doc.seen.size() - kMaxSeen));
  }
  doc.entries.push_back(Pending{std::move(report), now, 0, 0});
  if (doc.entries.size() > kMaxEntries) {
    const auto excess = static_cast<std::ptrdiff_t>(doc.entries.size() - kMaxEntries);
    for (auto it = doc.entries.begin(); it != doc.entries.begin() + excess; ++it) {
      log::warn("report dropped: the outbox is full transfer={}", hex(it->report.transfer_id));
    }
    doc.entries.erase(doc.entries.begin(), doc.entries.begin() + excess);
  }
  dirty = true;
}

void Inner::expire(std::int64_t now) {
  // If the clock was set back the age is negative and the entry stays.
  const auto too_old = [now](const Pending& p) { return saturating_sub(now, p.queued_at) > kMaxAgeSecs; };
  bool removed = false;
  for (const Pending& p : doc.entries) {
    if (too_old(p)) {
      log::warn("report dropped: too old transfer={}", hex(p.report.transfer_id));
      removed = true;
    }
  }
  if (!removed) return;
  std::erase_if(doc.entries, too_old);
  dirty = true;
}

std::optional<std::size_t> Inner::due(std::int64_t now) const {
  if (now < paused_until) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < doc.entries.size(); ++i) {
    const Pending& p = doc.entries[i];
    if (p.next_at > now) continue;
    // The strict comparison keeps the earlier index on a tie: queued_at 20, 10, 10 picks index 1.
    if (!best || p.queued_at < doc.entries[*best].queued_at) best = i;
  }
  return best;
}

std::optional<std::int64_t> Inner::next_due() const {
  std::optional<std::int64_t> next;
  for (const Pending& p : doc.entries) {
    // Must agree with due(): an entry with next_at 0 under a pause until 130 counts as 130, or the
    // loop would wake while nothing may be sent.
    const std::int64_t at = std::max(p.next_at, paused_until);
    if (!next || at < *next) next = at;
  }
  return next;
}

// ---- ReportQueue ----

std::shared_ptr<ReportQueue> ReportQueue::open(std::filesystem::path path, std::shared_ptr<ReportSink> sink,
                                               boost::asio::any_io_executor blocking,
                                               std::shared_ptr<const WallClock> clock) {
  // Loaded in its own statement because the next call moves from the path, and the order in which
  // arguments are evaluated is not fixed.
  Doc doc = load_doc(path);
  return with(std::move(path), std::move(doc), std::move(sink), std::move(blocking), std::move(clock));
}

std::shared_ptr<ReportQueue> ReportQueue::with(std::optional<std::filesystem::path> path, Doc doc,
                                               std::shared_ptr<ReportSink> sink, boost::asio::any_io_executor blocking,
                                               std::shared_ptr<const WallClock> clock) {
  return std::make_shared<ReportQueue>(std::move(path), std::move(doc), std::move(sink), std::move(blocking),
                                       std::move(clock));
}

ReportQueue::ReportQueue(std::optional<std::filesystem::path> path, Doc doc, std::shared_ptr<ReportSink> sink,
                         boost::asio::any_io_executor blocking, std::shared_ptr<const WallClock> clock)
    : path_(std::move(path)), sink_(std::move(sink)), blocking_(std::move(blocking)), clock_(std::move(clock)) {
  state_.doc = std::move(doc);
}

// Takes only the staging lock, so a step waiting on the sink does not hold the caller up.
void ReportQueue::submit(std::vector<api::TransferReportRequest> reports) {
  if (reports.empty()) return;
  {
    std::lock_guard lk(staging_mutex_);
    for (auto& r : reports) staging_.push_back(std::move(r));
  }
  wake_.notify_one();
}

void ReportQueue::retry_now() {
  {
    std::lock_guard lk(state_mutex_);
    state_.paused_until = 0;
    for (Pending& p : state_.doc.entries) p.next_at = 0;
    // The next_at values are part of the stored document, so clearing them calls for a write.
    state_.dirty = true;
  }
  wake_.notify_one();
}

void ReportQueue::ingest(std::int64_t now) {
  std::vector<api::TransferReportRequest> staged;
  {
    std::lock_guard lk(staging_mutex_);
    // Swapping empties the list in one short hold, and the lock is released before the state lock
    // is taken.
    staged.swap(staging_);
  }
  std::lock_guard lk(state_mutex_);
  for (auto& r : staged) state_.push(std::move(r), now);
  state_.expire(now);
}

boost::asio::awaitable<void> ReportQueue::flush(std::int64_t now) {
  // The permit lives until the coroutine ends, so it covers the write as well.
  auto permit = co_await persist_lock_.lock();
  ingest(now);
  co_await persist();
}

boost::asio::awaitable<ReportQueue::Step> ReportQueue::step(std::int64_t now) {
  auto permit = co_await persist_lock_.lock();
  ingest(now);

  std::optional<Pending> copy;
  {
    std::lock_guard lk(state_mutex_);
    // Copied because the state lock cannot be held across the sink's suspension, and an index or
    // reference might not stay valid without it.
    if (auto i = state_.due(now)) copy = state_.doc.entries[*i];
  }
  const bool attempted = copy.has_value();
  if (copy) {
    auto sending = sink_->send(copy->report);
    const SinkOutcome outcome = co_await std::move(sending);
    settle(*copy, outcome, now);
  }

  // Runs even when nothing was sent, since ingest may have added or expired entries.
  co_await persist();
  std::optional<std::int64_t> next;
  {
    std::lock_guard lk(state_mutex_);
    next = state_.next_due();
  }
  co_return Step{attempted, next};
}

void ReportQueue::settle(const Pending& sent, const SinkOutcome& outcome, std::int64_t now) {
  std::lock_guard lk(state_mutex_);
  auto& entries = state_.doc.entries;
  // Looked up again by id, as the lock was released during the send.
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Pending& p) { return p.report.transfer_id == sent.report.transfer_id; });
  if (it == entries.end()) return;
  const std::string transfer = hex(sent.report.transfer_id);
  switch (outcome.kind) {
    case SinkOutcome::Kind::Sent:
      entries.erase(it);
      break;
    case SinkOutcome::Kind::Refused:
      entries.erase(it);
      log::warn("report refused by the server; dropped transfer={}", transfer);
      break;
    case SinkOutcome::Kind::Retry: {
      const std::uint32_t a =
          sent.attempts == std::numeric_limits<std::uint32_t>::max() ? sent.attempts : sent.attempts + 1;
      // An entry with 39 earlier failures is dropped here, and this path sets no new pause for the
      // others.
      if (a >= kMaxAttempts) {
        entries.erase(it);
        log::warn("report dropped: too many attempts transfer={}", transfer);
        break;
      }
      const std::int64_t delay = retry_delay(a, outcome.retry_after);
      it->attempts = a;
      it->next_at = saturating_add(now, delay);
      // The pause holds back every entry, not just this one: a first failure at 1000 stops sending
      // until 1030.
      state_.paused_until = it->next_at;
      log::debug("report postponed transfer={} attempts={} wait={}", transfer, a, delay);
      break;
    }
  }
  state_.dirty = true;
}

boost::asio::awaitable<void> ReportQueue::persist() {
  cbor::Bytes body;
  {
    std::lock_guard lk(state_mutex_);
    if (!state_.dirty) co_return;
    // Cleared under the same lock that covers the encoding. A change made during the write sets it
    // again and is saved by a later persist; clearing it after the write would lose that change.
    state_.dirty = false;
    state_.doc.version = kOutboxVersion;
    body = encode_doc(state_.doc);
  }
  if (!path_) co_return;
  // The job runs on another executor, so it owns its path and bytes.
  auto job = [path = *path_, body = std::move(body)] { return write_private_atomic(path, body); };
  auto writing = async::blocking(blocking_, std::move(job));
  const auto written = co_await std::move(writing);
  if (written && *written) co_return;
  {
    std::lock_guard lk(state_mutex_);
    // The file lacks these changes, so the next step or flush tries again.
    state_.dirty = true;
  }
  log::warn("could not write the report outbox");
}

// Holding self by value keeps the queue alive as long as the loop runs.
boost::asio::awaitable<void> ReportQueue::run(std::shared_ptr<ReportQueue> self, async::WatchReceiver<bool> shutdown,
                                              async::SleepFor sleep_for) {
  for (;;) {
    if (shutdown.borrow()) break;
    const std::int64_t now = unix_now(*self->clock_);
    auto stepping = self->step(now);
    const Step s = co_await std::move(stepping);

    std::optional<async::Clock::duration> wait;
    if (s.next_due) {
      // More work is already due after a send, so only the short pacing applies. Otherwise the
      // wait is the time left, between 1 s and 24 h: due at now + 30 sleeps 30 s. An empty outbox
      // sets no timer.
      if (*s.next_due <= now && s.attempted) {
        wait = kPacing;
      } else {
        const std::int64_t secs =
            std::clamp<std::int64_t>(saturating_sub(*s.next_due, now), kShortestWait.count(), kLongestWait.count());
        wait = std::chrono::seconds(secs);
      }
    }

    auto stop = shutdown.wait_for([](bool v) { return v; });
    auto woken = self->wake_.wait();
    bool leave = false;
    if (wait) {
      auto timer = sleep_for(*wait);
      auto r = co_await async::first_of(std::move(stop), std::move(woken), std::move(timer));
      // Index 0 is the stop, which is passed first; a wake or the timer just starts another step.
      leave = r.index() == 0;
    } else {
      auto r = co_await async::first_of(std::move(stop), std::move(woken));
      leave = r.index() == 0;
    }
    if (leave) break;
  }
  // Saves reports staged since the last step, with a fresh time, and sends nothing.
  const std::int64_t now = unix_now(*self->clock_);
  auto flushing = self->flush(now);
  co_await std::move(flushing);
}

Doc ReportQueue::document() const {
  std::lock_guard lk(state_mutex_);
  return state_.doc;
}

std::int64_t ReportQueue::paused_until() const {
  std::lock_guard lk(state_mutex_);
  return state_.paused_until;
}

std::shared_ptr<ReportQueue> open(const std::filesystem::path& dir, std::shared_ptr<ReportSink> sink,
                                  boost::asio::any_io_executor blocking, std::shared_ptr<const WallClock> clock) {
  if (auto made = create_private_dir(dir); !made) {
    log::warn("the report outbox could not be opened; reports are kept in memory this run error={}",
              made.error().text());
    return ReportQueue::with(std::nullopt, Doc{}, std::move(sink), std::move(blocking), std::move(clock));
  }
  return ReportQueue::open(dir / kOutboxFile, std::move(sink), std::move(blocking), std::move(clock));
}

}  // namespace kivo::reports
