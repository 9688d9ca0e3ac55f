#include <gtest/gtest.h>

#include <set>

#include "kivo-proto/api/account.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/api/endpoints.hpp"
#include "kivo-proto/api/error.hpp"
#include "kivo-proto/api/events.hpp"
#include "kivo-proto/api/holds.hpp"
#include "kivo-proto/api/report.hpp"

namespace kivo::test {
namespace api_endpoints_test {

using namespace api;

template <class... T>
std::set<std::string> expectations() {
  return {codec::Codec<T>::expected()...};
}

const std::set<std::string> kRequests =
    expectations<RegisterChallengeRequest, LoginChallengeRequest, LoginRequest, RegisterRequest, RecoverRequest,
                 RecoverClaim, AddContactRequest, RemoveContactRequest, InviteTokenRequest, PublishPresenceRequest,
                 PushTokenRequest, CreateHoldRequest, HoldDeliveredRequest, TransferReportRequest>();
const std::set<std::string> kAnswers =
    expectations<ChallengeResponse, SessionResponse, RecoverResponse, RecoverStatusResponse, MeResponse, ContactList,
                 AddContactResponse, AcceptInviteResponse, InviteList, CreateInviteResponse, InvitePreview,
                 PresenceResponse, HoldStatus, HoldList>();

TEST(EndpointTable, NamesRecordsThatExist) {
  std::set<std::pair<Method, std::string_view>> seen;
  std::set<std::string> requests_used, answers_used;
  for (const Endpoint& e : kEndpoints) {
    EXPECT_TRUE(e.path.starts_with("/v1/")) << e.path;
    EXPECT_TRUE(seen.emplace(e.method, e.path).second) << method_text(e.method) << " " << e.path;
    EXPECT_EQ(e.request == Payload::Json, !e.request_record.empty()) << e.path;
    EXPECT_EQ(e.answer == Payload::Json, !e.answer_record.empty()) << e.path;
    if (e.request == Payload::Json) {
      const std::string name = "struct " + std::string(e.request_record);
      EXPECT_TRUE(kRequests.contains(name)) << e.path << ": " << name;
      requests_used.insert(name);
    }
    if (e.answer == Payload::Json) {
      const std::string name = "struct " + std::string(e.answer_record);
      EXPECT_TRUE(kAnswers.contains(name)) << e.path << ": " << name;
      answers_used.insert(name);
    }
    // Only the four placeholders appear.
    std::string_view rest = e.path;
    for (auto open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
      const auto close = rest.find('}', open);
      ASSERT_NE(close, std::string_view::npos) << e.path;
      const auto name = rest.substr(open + 1, close - open - 1);
      EXPECT_TRUE(name == "invite_id" || name == "device_key" || name == "hold_id" || name == "index") << e.path;
      rest = rest.substr(close + 1);
    }
  }
  EXPECT_EQ(requests_used, kRequests) << "every request record is sent by some call";
  EXPECT_EQ(answers_used, kAnswers) << "every answer record is read from some call";
}

TEST(EndpointTable, SpotChecks) {
  EXPECT_EQ(kEndpoints.front().path, "/v1/register/challenge");
  EXPECT_EQ(kEndpoints.back().answer, Payload::Events);
  EXPECT_EQ(endpoint::kEvents.path, "/v1/events");
  EXPECT_EQ(endpoint::kListHolds.query, "?role=");
  EXPECT_EQ(endpoint::kCreateInvite.request, Payload::None);
  EXPECT_EQ(endpoint::kPutHoldChunk.request, Payload::Bytes);
  EXPECT_EQ(method_text(endpoint::kDeleteInvite.method), "DELETE");
  EXPECT_EQ(endpoint::kLogin.auth, Auth::None);
  EXPECT_EQ(endpoint::kMe.auth, Auth::Session);
  std::size_t open = 0;
  for (const Endpoint& e : kEndpoints) open += e.auth == Auth::None;
  EXPECT_EQ(open, 8u) << "registration, recovery and login are the calls made without a session";
}

TEST(ReaderExpectations, Texts) {
  EXPECT_EQ(codec::Codec<SessionResponse>::expected(), "struct SessionResponse");
  EXPECT_EQ(codec::Codec<RotateCertRequest>::expected(), "struct RotateCertRequest");
  EXPECT_EQ(codec::Codec<ApiError>::expected(), "struct ApiError");
  EXPECT_EQ(codec::Codec<ServerEvent::ContactOnline>::expected(), "struct variant ServerEvent::ContactOnline");
  EXPECT_EQ(codec::Codec<ServerEvent::AccountStatus>::expected(), "struct variant ServerEvent::AccountStatus");
}

}  // namespace api_endpoints_test
}  // namespace kivo::test
