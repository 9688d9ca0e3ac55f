#pragma once
// ReportSink: where the report outbox sends its reports, one at a time, and what the
// answer tells it to do with the report.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "kivo-proto/api/report.hpp"

namespace kivo::reports {

struct SinkOutcome {
  enum class Kind {
    Sent,     // the server took the report: it leaves the outbox
    Refused,  // the server will never take it: it is dropped with a warning
    Retry,    // a transient failure: an attempt is counted, the outbox pauses
  };
  Kind kind = Kind::Retry;
  std::optional<std::uint32_t> retry_after;  // Retry: the server's wait in seconds, when it gave one

  static SinkOutcome sent() { return {Kind::Sent, std::nullopt}; }
  static SinkOutcome refused() { return {Kind::Refused, std::nullopt}; }
  static SinkOutcome retry(std::optional<std::uint32_t> after = std::nullopt) { return {Kind::Retry, after}; }
  bool operator==(const SinkOutcome&) const = default;
};

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Never fails: every problem is Retry or Refused.
  virtual boost::asio::awaitable<SinkOutcome> send(api::TransferReportRequest report) = 0;
};

}  // namespace kivo::reports
