#pragma once
// Reports for the outbox tests, and a sink that answers from a script, records what it was
// given and can hold a send until the test lets it go.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kivo-core/link/reports/report_sink.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/api/report.hpp"

namespace kivo::reports::test {

inline TransferId id_n(std::uint32_t n) {
  TransferId id;
  id.bytes.fill(0x5a);
  for (std::size_t i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return id;
}

inline api::TransferReportRequest report_n(std::uint32_t n) {
  api::TransferReportRequest r;
  r.transfer_id = id_n(n);
  r.direction = api::ReportDirection::Sent;
  r.peer = *Username::parse("bob");
  r.file_name = "file-" + std::to_string(n) + ".bin";
  r.size_bytes = 1000 + n;
  r.route = api::ReportRoute::Direct;
  r.started_at = 1700000000;
  r.finished_at = 1700000010;
  r.duration_ms = 10000;
  r.avg_bytes_per_sec = 100;
  r.outcome = api::ReportOutcome::Delivered;
  return r;
}

inline std::vector<api::TransferReportRequest> reports_range(std::uint32_t from, std::uint32_t to) {
  std::vector<api::TransferReportRequest> out;
  for (std::uint32_t n = from; n < to; ++n) out.push_back(report_n(n));
  return out;
}

class ScriptedSink final : public ReportSink {
 public:
  // Outcomes given in order; once they run out every send is Sent.
  void script(std::vector<SinkOutcome> outcomes) {
    std::lock_guard lk(mutex_);
    outcomes_.insert(outcomes_.end(), outcomes.begin(), outcomes.end());
  }
  // Sends wait at the gate until release().
  void hold() {
    std::lock_guard lk(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mutex_);
      holding_ = false;
    }
    gate_.notify_one();
  }

  boost::asio::awaitable<SinkOutcome> send(api::TransferReportRequest report) override {
    bool wait = false;
    {
      std::lock_guard lk(mutex_);
      sent_.push_back(report.transfer_id);
      times_.push_back(std::chrono::steady_clock::now());
      wait = holding_;
    }
    changed_.notify_all();
    if (wait) co_await gate_.wait();
    std::lock_guard lk(mutex_);
    if (outcomes_.empty()) co_return SinkOutcome::sent();
    const SinkOutcome o = outcomes_.front();
    outcomes_.pop_front();
    co_return o;
  }

  std::vector<TransferId> sent() const {
    std::lock_guard lk(mutex_);
    return sent_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lk(mutex_);
    return times_;
  }
  // Waits (blocking the test thread) until at least n sends began.
  bool wait_sends(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, limit, [&] { return sent_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<SinkOutcome> outcomes_;
  std::vector<TransferId> sent_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool holding_ = false;
  async::Notify gate_;
};

}  // namespace kivo::reports::test
