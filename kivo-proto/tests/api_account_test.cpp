#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kivo-proto/api/account.hpp"
#include "kivo-proto/debug.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"

namespace kivo::test {
namespace api_account_test {

using namespace api;

Username user(std::string_view s) { return *Username::parse(s); }

DeviceInfo device_info() {
  return DeviceInfo{filled<DeviceFingerprint>(0x22), "macos", "Mac14,2", "macOS 14.1", "Ana's \"Mac\""};
}

TEST(AccountRequests, WriteCompactJsonInDeclaredOrder) {
  EXPECT_EQ(write_json(RegisterChallengeRequest{user("ana.b"), filled<DeviceKey>(0x04)}),
            R"({"username":"ana.b","device_key":)" + qb64(65, 0x04) + "}");
  EXPECT_EQ(write_json(LoginChallengeRequest{filled<TransportKey>(0x11)}), R"({"transport_key":)" + qb64(32) + "}");
  EXPECT_EQ(write_json(RecoverClaim{filled<RecoveryId>(0x11), filled<RecoveryToken>(0x33)}),
            R"({"recovery_id":)" + qb64(16) + R"(,"token":)" + qb64(32, 0x33) + "}");
  EXPECT_EQ(write_json(device_info()),
            R"({"fingerprint":)" + qb64(32, 0x22) +
                R"(,"platform":"macos","model":"Mac14,2","os":"macOS 14.1","name":"Ana's \"Mac\""})");
}

TEST(AccountRequests, LoginRequestLengths) {
  const auto body =
      write_json(LoginRequest{filled<ChallengeId>(1), filled<TransportKey>(2), filled<Ed25519Signature>(3)});
  EXPECT_EQ(body, R"({"challenge_id":")" + b64(16, 1) + R"(","transport_key":")" + b64(32, 2) + R"(","signature":")" +
                      b64(64, 3) + "\"}");
  EXPECT_EQ(b64(16).size(), 22u);
  EXPECT_EQ(b64(32).size(), 43u);
  EXPECT_EQ(b64(64).size(), 86u);
  EXPECT_EQ(body.find_first_of(" \n\t\r"), std::string::npos);
}

TEST(AccountRequests, RegisterLeavesOutAMissingDeviceRecoverNever) {
  const auto proof = vectors::der(vectors::kRegisterSignature);
  const std::string head = R"({"challenge_id":)" + qb64(16, 1) + R"(,"username":"anna","cert":)" + cert_json() +
                           R"(,"proof":")" + encode_base64(proof.bytes()) + "\"";
  RegisterRequest reg{filled<ChallengeId>(1), user("anna"), cert(), proof, std::nullopt};
  EXPECT_EQ(write_json(reg), head + "}");
  EXPECT_EQ(write_json(reg).find_first_of(" \t\r\n"), std::string::npos);
  reg.device = device_info();
  EXPECT_EQ(write_json(reg), head + R"(,"device":)" + write_json(device_info()) + "}");
  EXPECT_EQ(write_json(RecoverRequest{filled<ChallengeId>(1), user("anna"), cert(), proof, device_info()}),
            head + R"(,"device":)" + write_json(device_info()) + "}");

  // The certificate is written as its own object, keys in its declared order.
  EXPECT_EQ(cert_json().substr(0, 13), R"({"version":1,)");
  EXPECT_NE(cert_json().find(R"("generation":7,"issued_at":1767225600,"signature":")"), std::string::npos);
}

TEST(SessionAnswer, Reads) {
  const std::string tail = R"(,"expires_at":1800000000,"username":"anna","cert":)" + cert_json();
  auto r = read_json<SessionResponse>(R"({"session":)" + qb64(32, 9) + tail + R"(,"server_time":{"x":1}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (SessionResponse{filled<SessionToken>(9), 1800000000, user("anna"), cert()}));
  EXPECT_EQ(fmt::format("{}", r->session), "SessionToken(<redacted>)");

  std::string no_version = cert_json();
  no_version.erase(1, std::string_view(R"("version":1,)").size());
  struct Case {
    std::string body;
    std::string_view error;
  } cases[] = {
      {R"({"session":)" + qb64(31) + tail + "}", "expected 32 bytes, got 31"},
      {R"({"Session":)" + qb64(32) + tail + "}", "missing field `session`"},
      {R"({"session":)" + qb64(32) + R"(,"expires_at":1,"username":"anna"})", "missing field `cert`"},
      {R"({"session":)" + qb64(32) + R"(,"expires_at":1,"username":"anna","cert":1})",
       "invalid type: integer `1`, expected struct DeviceCert"},
      {R"({"session":)" + qb64(32) + R"(,"expires_at":1,"username":"anna","cert":)" + no_version + "}",
       "missing field `version`"},
      {R"({"session":)" + qb64(32) + R"(,"expires_at":1,"username":"@anna","cert":)" + cert_json() + "}",
       "username is not normalised"},
      {R"({"session":)" + qb64(32) + tail + R"(,"session":)" + qb64(32) + "}", "duplicate field `session`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<SessionResponse>(c.body), c.error) << c.body;
}

TEST(AccountAnswers, Read) {
  auto c = read_json<ChallengeResponse>(R"({"expires_at":-5,"nonce":)" + qb64(32, 7) + R"(,"challenge_id":)" +
                                        qb64(16, 8) + R"(,"later":[null]})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (ChallengeResponse{filled<ChallengeId>(8), filled<Nonce>(7), -5}));

  auto r = read_json<RecoverResponse>(R"({"recovery_id":)" + qb64(16, 1) + R"(,"token":)" + qb64(32, 2) +
                                      R"(,"expires_at":1700000000})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (RecoverResponse{filled<RecoveryId>(1), filled<RecoveryToken>(2), 1700000000}));
}

TEST(AccountAnswers, StatusTextsAndCatchAll) {
  struct Case {
    std::string_view text;
    AccountStatus account;
    RecoveryStatus recovery;
  } cases[] = {
      {"pending", AccountStatus::Pending, RecoveryStatus::Pending},
      {"approved", AccountStatus::Approved, RecoveryStatus::Approved},
      {"rejected", AccountStatus::Rejected, RecoveryStatus::Rejected},
      {"disabled", AccountStatus::Disabled, RecoveryStatus::Unknown},
      {"closed", AccountStatus::Unknown, RecoveryStatus::Closed},
      {"cancelled", AccountStatus::Unknown, RecoveryStatus::Unknown},
      {"Approved", AccountStatus::Unknown, RecoveryStatus::Unknown},
      {"unknown", AccountStatus::Unknown, RecoveryStatus::Unknown},
      {"", AccountStatus::Unknown, RecoveryStatus::Unknown},
  };
  for (const auto& c : cases) {
    const std::string status = "\"status\":\"" + std::string(c.text) + "\"";
    auto me = read_json<MeResponse>("{\"username\":\"ana\"," + status + "}");
    ASSERT_TRUE(me) << c.text;
    EXPECT_EQ(me->status, c.account) << c.text;
    EXPECT_EQ(me->username.text(), "ana");
    EXPECT_EQ(account_status_from_text(c.text), c.account) << c.text;
    auto rs = read_json<RecoverStatusResponse>("{" + status + "}");
    ASSERT_TRUE(rs) << c.text;
    EXPECT_EQ(rs->status, c.recovery) << c.text;
  }
  EXPECT_EQ(debug_name(AccountStatus::Disabled), "Disabled");
  EXPECT_EQ(debug_name(RecoveryStatus::Closed), "Closed");
}

TEST(AccountAnswers, Refusals) {
  const std::string id16 = qb64(16), n32 = qb64(32);
  struct Case {
    std::string body;
    std::string_view error;
  } me_cases[] = {
      {R"({"username":"ana","status":1})", "expected value"},
      {R"({"username":"@ana","status":"approved"})", "username is not normalised"},
      {R"({"username":"Ana","status":"approved"})", "username is not normalised"},
      {R"({"username":"an","status":"approved"})", "a username has 3 to 24 characters"},
      {R"({"username":"an-a","status":"approved"})", "a username uses only a-z, 0-9, dot, and underscore"},
      {R"({"status":"approved"})", "missing field `username`"},
      {R"({"username":"ana"})", "missing field `status`"},
      {R"({})", "missing field `username`"},
      {R"([])", "invalid length 0, expected struct MeResponse with 2 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct MeResponse"},
  };
  for (const auto& c : me_cases) EXPECT_EQ(refusal<MeResponse>(c.body), c.error) << c.body;

  Case challenge_cases[] = {
      {R"({"challenge_id":)" + id16 + R"(,"nonce":null,"expires_at":1})",
       "invalid type: null, expected a byte string or unpadded base64url text"},
      {R"({"challenge_id":)" + id16 + R"(,"nonce":")" + b64(31) + R"(","expires_at":1})", "expected 32 bytes, got 31"},
      {R"({"challenge_id":)" + id16 + R"(,"nonce":")" + b64(32) + R"(=","expires_at":1})", "not base64url"},
      {R"({"challenge_id":)" + id16 + R"(,"nonce":)" + n32 + R"(,"expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"challenge_id":)" + id16 + R"(,"nonce":)" + n32 + "}", "missing field `expires_at`"},
      {R"({"nonce":)" + n32 + R"(,"nonce":)" + n32 + "}", "duplicate field `nonce`"},
  };
  for (const auto& c : challenge_cases) EXPECT_EQ(refusal<ChallengeResponse>(c.body), c.error) << c.body;
}

}  // namespace api_account_test
}  // namespace kivo::test
