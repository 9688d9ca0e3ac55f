#pragma once
// The push-token and transfer-report routes of a local account server, for tests of the
// link's one-shot session calls and of the report outbox over a real link.
//
//   AccountServer server;
//   AccountModel accounts(server);   // sessions: the routes below are session routes
//   ReportRoutes reports(server);
//
// PUT /v1/push-token keeps the token (204), DELETE /v1/push-token forgets it (204), POST
// /v1/transfers/report keeps every report it takes, in arrival order, a repeat included
// (202 with a small JSON body that callers ignore). A body that does not read is 400
// "bad_request". Faults come from the server's scripts, which go first (fail_reports is
// one); the server's recorder keeps the requests as sent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/api/report.hpp"
#include "testing/account_server.hpp"

namespace kivo::testing {

inline constexpr const char* kPushTokenPath = "/v1/push-token";
inline constexpr const char* kReportPath = "/v1/transfers/report";

class ReportRoutes {
 public:
  explicit ReportRoutes(AccountServer& server);
  ReportRoutes(const ReportRoutes&) = delete;
  ReportRoutes& operator=(const ReportRoutes&) = delete;

  // The token the last PUT registered; none before one or after a DELETE.
  std::optional<api::PushTokenRequest> push_token() const;
  // Every report taken, in arrival order.
  std::vector<api::TransferReportRequest> reports() const;
  // Waits until at least n reports were taken (false after `limit`).
  bool wait_reports(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The next report calls are answered by these steps, one each.
  void fail_reports(std::vector<Step> steps);

  struct State;

 private:
  AccountServer& server_;
  std::shared_ptr<State> s_;
};

}  // namespace kivo::testing
