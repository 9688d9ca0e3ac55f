/*
 * Sends a report over whatever link exists at that moment and reduces the answer to one of three
 * outcomes.
 */
#include "kivo-core/link/reports/link_sink.hpp"

#include <utility>

namespace kivo::reports {

SinkOutcome classify(const link::LinkResult<void>& result) {
  if (result) return SinkOutcome::sent();
  const link::LinkError& e = result.error();
  if (e.kind == link::LinkError::Kind::NotApproved) return SinkOutcome::refused();
  const link::ApiCallError* call = e.api();
  if (e.kind != link::LinkError::Kind::Api || call == nullptr) return SinkOutcome::retry();
  if (call->kind != link::ApiCallError::Kind::Status) return SinkOutcome::retry();  // unreachable, unreadable
  // Tested before the general rule below, which would count 429 as a refusal and lose the report.
  if (call->status == 429 || call->code == api::ApiErrorCode::RateLimited) {
    return SinkOutcome::retry(call->retry_after_secs);
  }
  // So 404 refuses the report for good, while 503 falls through to a retry.
  if (call->status < 500) return SinkOutcome::refused();
  return SinkOutcome::retry();
}

ReportLink report_link(const link::ServerLink& link) {
  // The lambda owns its copy of the link, so it stays usable after the caller's reference is gone.
  return ReportLink{link.is_registered(),
                    [link](api::TransferReportRequest r) { return link.report_transfer(std::move(r)); }};
}

boost::asio::awaitable<SinkOutcome> LinkSink::send(api::TransferReportRequest report) {
  std::optional<ReportLink> found = current_ ? current_() : std::nullopt;
  if (!found || !found->registered || !found->post) co_return SinkOutcome::retry();
  auto posting = found->post(std::move(report));
  const link::LinkResult<void> result = co_await std::move(posting);
  co_return classify(result);
}

}  // namespace kivo::reports
