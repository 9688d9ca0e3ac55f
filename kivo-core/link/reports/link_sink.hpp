#pragma once
// LinkSink: the outbox's sink in the running system. For every report it looks up the
// application's current server link, makes sure the identity is registered, posts the
// report through the link's authenticated call (ServerLink::report_transfer) and sorts
// the result into Sent, Refused or Retry.
//
// The link is reached through two small callables rather than the link's own type, so
// that the application object wires them: `CurrentLink` gives what the sink needs of the
// link at the moment of a send, or none when there is no link (or no application object
// any more); `PostReport` is the link's report call.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "kivo-core/link/errors.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-core/link/reports/report_sink.hpp"
#include "kivo-proto/api/report.hpp"

namespace kivo::reports {

// Posts one report as JSON to "/v1/transfers/report" through the link's authenticated
// call: nothing on a 2xx answer, else the LinkError with the call's ApiCallError (its
// HTTP status, API code and retry_after_secs) kept whole.
using PostReport = std::function<boost::asio::awaitable<link::LinkResult<void>>(api::TransferReportRequest)>;

// The server link as the sink finds it for one send.
struct ReportLink {
  bool registered = false;  // the link's key store holds a registered identity
  PostReport post;          // the link's report call
};

// The current server link, or none.
using CurrentLink = std::function<std::optional<ReportLink>()>;

// The link as the sink finds it now: whether its key store holds a registration, and its
// report call (ServerLink::report_transfer) over a copy of the link.
ReportLink report_link(const link::ServerLink& link);

// The outcome of a report call's result.
SinkOutcome classify(const link::LinkResult<void>& result);

class LinkSink final : public ReportSink {
 public:
  explicit LinkSink(CurrentLink current) : current_(std::move(current)) {}

  // Retry without a call while there is no link or no registered identity.
  boost::asio::awaitable<SinkOutcome> send(api::TransferReportRequest report) override;

 private:
  CurrentLink current_;
};

}  // namespace kivo::reports
