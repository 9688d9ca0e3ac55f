// The session calls that carry no answer: registering and removing the push token, and
// posting one transfer report.

#include <utility>

#include "kivo-core/link/internal/shared.hpp"
#include "kivo-proto/api/report.hpp"

namespace kivo::link {

namespace {

constexpr std::string_view kPushTokenPath = "/v1/push-token";
constexpr std::string_view kReportPath = "/v1/transfers/report";

// One repeatable session call with the body (or none) through the authenticated call.
// The frame holds the link's shared state, so the call outlives the facade it came from.
template <class Body>
boost::asio::awaitable<LinkResult<void>> no_answer_call(std::shared_ptr<Shared> shared, api::Method method,
                                                        std::string_view path, Body body) {
  auto op = [method, path, &body](const ServerClient& c, const SessionToken& t) {
    return c.no_content(method, std::string(path), t, body, true);
  };
  co_return co_await shared->authed(op);
}

}  // namespace

boost::asio::awaitable<LinkResult<void>> ServerLink::set_push_token(api::PushPlatform platform,
                                                                    std::string token) const {
  return no_answer_call(shared_, api::Method::Put, kPushTokenPath, api::PushTokenRequest{platform, std::move(token)});
}

boost::asio::awaitable<LinkResult<void>> ServerLink::clear_push_token() const {
  return no_answer_call(shared_, api::Method::Delete, kPushTokenPath, no_body);
}

boost::asio::awaitable<LinkResult<void>> ServerLink::report_transfer(api::TransferReportRequest report) const {
  return no_answer_call(shared_, api::Method::Post, kReportPath, std::move(report));
}

}  // namespace kivo::link
