#include "testing/report_routes.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kivo::testing {

struct ReportRoutes::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::optional<api::PushTokenRequest> token;
  std::vector<api::TransferReportRequest> reports;

  Reply put_token(const RecordedRequest& r) {
    auto req = api::read_json<api::PushTokenRequest>(r.body);
    if (!req) return Reply::error(400, api::ApiErrorCode::BadRequest, "not a push token request");
    std::lock_guard lk(mu);
    token = std::move(*req);
    return Reply::empty(204);
  }

  Reply delete_token() {
    std::lock_guard lk(mu);
    token.reset();
    return Reply::empty(204);
  }

  Reply report(const RecordedRequest& r) {
    auto req = api::read_json<api::TransferReportRequest>(r.body);
    if (!req) return Reply::error(400, api::ApiErrorCode::BadRequest, "not a transfer report");
    {
      std::lock_guard lk(mu);
      reports.push_back(std::move(*req));
    }
    changed.notify_all();
    return Reply::json(202, R"({"accepted":true})");
  }
};

ReportRoutes::ReportRoutes(AccountServer& server) : server_(server), s_(std::make_shared<State>()) {
  auto s = s_;
  server_.route("PUT", kPushTokenPath, [s](RecordedRequest& r, const Params&) { return s->put_token(r); },
                RouteAuth::Session);
  server_.route("DELETE", kPushTokenPath, [s](RecordedRequest&, const Params&) { return s->delete_token(); },
                RouteAuth::Session);
  server_.route("POST", kReportPath, [s](RecordedRequest& r, const Params&) { return s->report(r); },
                RouteAuth::Session);
}

std::optional<api::PushTokenRequest> ReportRoutes::push_token() const {
  std::lock_guard lk(s_->mu);
  return s_->token;
}

std::vector<api::TransferReportRequest> ReportRoutes::reports() const {
  std::lock_guard lk(s_->mu);
  return s_->reports;
}

bool ReportRoutes::wait_reports(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->reports.size() >= n; });
}

void ReportRoutes::fail_reports(std::vector<Step> steps) { server_.script("POST", kReportPath, std::move(steps)); }

}  // namespace kivo::testing
