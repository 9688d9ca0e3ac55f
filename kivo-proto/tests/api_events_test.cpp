/*
 * Builds server event frames as JSON text, passes them to read_event and compares the result with
 * a typed event or an exact refusal message. Frames are spliced together from quoted base64url
 * constants and fixture objects, and the expected values use the same fill bytes, so text and
 * value must be changed together. The remaining tests cover tag position, unfamiliar kinds,
 * certificates that fail verification, and copying an event.
 */
#include <gtest/gtest.h>

#include "kivo-proto/api/events.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"

namespace kivo::test {
namespace api_events_test {

using namespace api;
using E = ServerEvent;

// These constants already include their JSON quotes, so frames splice them in bare. The fill byte
// links each to its expected value: kDk, 65 bytes of 4, is the text of filled<DeviceKey>(4).
const std::string kDk = qb64(65, 4);
const std::string kTk = qb64(32, 5);
const std::string kHid = qb64(16, 6);

// For hold_delivered, a missing receipt and a null one both give nullopt, but an empty text gives
// a present, empty ByteBuf. An unfamiliar account status becomes AccountStatus::Unknown inside a
// normal AccountStatus event, so the frame itself is still recognised.
TEST(ServerEventFrame, ReadsEveryKind) {
  const PeerAddr addr{filled<TransportKey>(5), "https://relay/", {"10.0.0.1:1"}};
  // Must describe the same address as addr above, since the online and snapshot cases pair the
  // two.
  const std::string addr_json =
      R"({"transport_key":)" + kTk + R"(,"relay_url":"https://relay/","direct_addrs":["10.0.0.1:1"]})";
  // encode_base64 adds no quotes, unlike qb64, so they are written out here. The temporary
  // certificate behind the span lives until the end of this full expression, after the text has
  // been built. The negative since shows that the field is signed.
  const std::string contact_json = R"({"username":"bob","device_key":")" + encode_base64(cert().device_key.span()) +
                                   R"(","cert":)" + cert_json() + R"(,"since":-7})";
  struct Case {
    // Owns its text because the frames are concatenated at run time; a view would be left pointing
    // at a destroyed temporary.
    std::string frame;
    ServerEvent want;
    std::string_view name;
  } cases[] = {
      {R"({"type":"contact_online","device_key":)" + kDk + R"(,"addr":)" + addr_json + "}",
       {E::ContactOnline{filled<DeviceKey>(4), addr}}, "ContactOnline"},
      {R"({"type":"contact_offline","device_key":)" + kDk + "}", {E::ContactOffline{filled<DeviceKey>(4)}},
       "ContactOffline"},
      {R"({"type":"contact_connected","contact":)" + contact_json + "}",
       {E::ContactConnected{Contact{*Username::parse("bob"), cert().device_key, cert(), -7}}}, "ContactConnected"},
      {R"({"type":"contact_removed","device_key":)" + kDk + "}", {E::ContactRemoved{filled<DeviceKey>(4)}},
       "ContactRemoved"},
      {R"({"cert":)" + cert_json() + R"(,"type":"contact_cert_rotated"})", {E::ContactCertRotated{cert()}},
       "ContactCertRotated"},
      {R"({"type":"hold_ready","hold":)" + HoldStatusBody{}.text() + "}", {E::HoldReady{hold_status()}}, "HoldReady"},
      {R"({"type":"hold_delivered","hold_id":)" + kHid + R"(,"receipt":"AQID"})",
       {E::HoldDelivered{filled<HoldId>(6), ByteBuf{{1, 2, 3}}}}, "HoldDelivered"},
      {R"({"type":"hold_delivered","hold_id":)" + kHid + "}", {E::HoldDelivered{filled<HoldId>(6), std::nullopt}},
       "HoldDelivered"},
      {R"({"type":"hold_delivered","hold_id":)" + kHid + R"(,"receipt":null})",
       {E::HoldDelivered{filled<HoldId>(6), std::nullopt}}, "HoldDelivered"},
      {R"({"type":"hold_delivered","hold_id":)" + kHid + R"(,"receipt":""})",
       {E::HoldDelivered{filled<HoldId>(6), ByteBuf{}}}, "HoldDelivered"},
      {R"({"type":"hold_expired","hold_id":)" + kHid + "}", {E::HoldExpired{filled<HoldId>(6)}}, "HoldExpired"},
      {R"({"type":"presence_snapshot","contacts":[]})", {E::PresenceSnapshot{}}, "PresenceSnapshot"},
      {R"({"type":"presence_snapshot","contacts":[{"device_key":)" + kDk + R"(,"online":true,"addr":)" + addr_json +
           R"(},{"device_key":)" + qb64(65, 7) + R"(,"online":false}]})",
       {E::PresenceSnapshot{{{filled<DeviceKey>(4), true, addr}, {filled<DeviceKey>(7), false, std::nullopt}}}},
       "PresenceSnapshot"},
      {R"({"type":"account_status","status":"approved"})", {E::AccountStatus{AccountStatus::Approved}},
       "AccountStatus"},
      {R"({"type":"account_status","status":"frozen"})", {E::AccountStatus{AccountStatus::Unknown}},
       "AccountStatus"},
  };
  for (const auto& c : cases) {
    auto r = read_event(c.frame);
    ASSERT_TRUE(r) << c.frame << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.frame;
    // Checked separately from equality because the name is text of its own: a right value could
    // still carry a wrong name.
    EXPECT_EQ(r->variant_name(), c.name);
  }
}

// The tag may come after the members it governs, so the reader cannot rely on seeing the kind
// first. The second frame puts hold_id and an extra member ahead of type.
TEST(ServerEventFrame, TagAnywhereAndExtraMembersIgnored) {
  const ServerEvent want{E::HoldExpired{filled<HoldId>(6)}};
  const std::string frames[] = {
      R"({"type":"hold_expired","hold_id":)" + kHid + R"(,"note":{"deep":[1,2,3]}})",
      R"({"hold_id":)" + kHid + R"(,"note":5,"type":"hold_expired"})",
      " \r\n\t{\"hold_id\":" + kHid + ",\"type\":\"hold_expired\"}\n",
  };
  for (const auto& f : frames) {
    auto r = read_event(f);
    ASSERT_TRUE(r) << f << ": " << r.error().message;
    EXPECT_EQ(*r, want) << f;
  }
}

// A kind that differs by case, a space, a prefix or a suffix gives Unknown, not an error and not
// the nearest known kind.
TEST(ServerEventFrame, KindsAreComparedExactly) {
  // Members that hold_expired would refuse do not matter for an unknown kind.
  const std::string refused_members = R"(,"hold_id":5,"hold_id":"=","device_key":null)";
  // The list includes a bare prefix ("hold_"), an empty kind and a known kind with a version
  // suffix, which would expose matching by prefix.
  for (std::string_view kind : {"Hold_expired", "hold_expired ", " hold_expired", "hold_expiredx", "hold_", "",
                                "HOLD_EXPIRED", "contact_connected_v2", "future_kind"}) {
    const std::string frame = "{\"type\":\"" + std::string(kind) + "\"" + refused_members + "}";
    auto r = read_event(frame);
    ASSERT_TRUE(r) << frame << ": " << r.error().message;
    EXPECT_EQ(*r, ServerEvent{E::Unknown{}}) << frame;
    EXPECT_EQ(r->variant_name(), "Unknown");
  }
}

// Each message belongs to the first problem the reader reports. A certificate with version 65536
// is refused for the u16 range although its other members are missing too, while version 1 gets as
// far as the missing device_key. A repeated type is refused even when the first one names an
// unfamiliar kind.
TEST(ServerEventFrame, Refusals) {
  struct Case {
    std::string frame;
    std::string_view error;
  } cases[] = {
      {"null", "invalid type: null, expected internally tagged enum ServerEvent"},
      {"[]", "invalid type: sequence, expected internally tagged enum ServerEvent"},
      {R"("hold_expired")", "invalid type: string \"hold_expired\", expected internally tagged enum ServerEvent"},
      {"", "EOF while parsing a value"},
      {R"({"type":"hold_expired","hold_id":)" + kHid + "}x", "trailing characters"},
      {R"({"type":5,"hold_id":)" + kHid + "}", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"hold_id":)" + kHid + "}", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"Type":"hold_expired"})", "missing field `type`"},
      {R"({"type":"hold_expired","type":"hold_expired","hold_id":)" + kHid + "}", "duplicate field `type`"},
      {R"({"type":"future","type":5})", "duplicate field `type`"},
      {R"({"type":"contact_online","device_key":)" + kDk + "}", "missing field `addr`"},
      {R"({"type":"contact_online","addr":{"transport_key":)" + kTk + "}}", "missing field `device_key`"},
      {R"({"type":"contact_offline","device_key":)" + kDk + R"(,"device_key":)" + kDk + "}",
       "duplicate field `device_key`"},
      {R"({"type":"contact_removed","device_key":)" + qb64(64) + "}", "expected 65 bytes, got 64"},
      {R"({"type":"contact_removed","device_key":null})",
       "invalid type: null, expected a byte string or unpadded base64url text"},
      {R"({"type":"hold_expired","hold_id":")" + b64(16) + "==\"}", "not base64url"},
      {R"({"type":"hold_expired","hold_id":)" + qb64(15) + "}", "expected 16 bytes, got 15"},
      {R"({"type":"hold_delivered","hold_id":)" + kHid + R"(,"receipt":7})",
       "invalid type: integer `7`, expected a byte string or unpadded base64url text"},
      {R"({"type":"hold_ready","hold":5})", "invalid type: integer `5`, expected struct HoldStatus"},
      {R"({"type":"contact_connected","contact":5})", "invalid type: integer `5`, expected struct Contact"},
      {R"({"type":"contact_connected","contact":{"username":"bob"}})", "missing field `device_key`"},
      {R"({"type":"contact_cert_rotated"})", "missing field `cert`"},
      {R"({"type":"contact_cert_rotated","cert":{"version":1}})", "missing field `device_key`"},
      {R"({"type":"contact_cert_rotated","cert":{"version":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"hold_ready","hold":{}})", "missing field `hold_id`"},
      {R"({"type":"hold_ready"})", "missing field `hold`"},
      {R"({"type":"presence_snapshot","contacts":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"presence_snapshot","contacts":[{"device_key":)" + kDk + "}]}", "missing field `online`"},
      {R"({"type":"contact_online","device_key":)" + kDk + R"(,"addr":[]})",
       "invalid length 0, expected struct PeerAddr with 3 elements"},
      {R"({"type":"account_status","status":1})", "expected value"},
      {R"({"type":"account_status"})", "missing field `status`"},
  };
  for (const auto& c : cases) {
    auto r = read_event(c.frame);
    // Must come before the message check, because error() may be used only when there is no value.
    ASSERT_FALSE(r) << c.frame;
    EXPECT_EQ(r.error().message, c.error) << c.frame;
  }
}

// Reading checks the shape of a certificate but not its signature, so code that relies on the
// certificate has to call verify_self_signature itself.
TEST(ServerEventFrame, CertificatesAreNotVerifiedWhileRead) {
  DeviceCert forged = cert();
  forged.generation += 1;  // the signature no longer matches
  // Confirms the premise: if the changed certificate still verified, a successful read below would
  // prove nothing.
  ASSERT_FALSE(forged.verify_self_signature());
  auto r = read_event(R"({"type":"contact_cert_rotated","cert":)" + codec::encode_json(forged) + "}");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, ServerEvent{E::ContactCertRotated{forged}});
}

// Uses a hold_ready event because its payload has nested content, which a shallow copy could leave
// tied to the source.
TEST(ServerEventFrame, CopiesAreWhole) {
  auto r = read_event(R"({"type":"hold_ready","hold":)" + HoldStatusBody{}.text() + "}");
  ASSERT_TRUE(r);
  const ServerEvent copy = *r;
  // Overwriting the source with another kind after the copy means that the checks below depend on
  // what the copy itself holds.
  r = ServerEvent{E::Unknown{}};
  // get returns a null pointer when the event holds another kind, so this has to pass before the
  // dereference below.
  ASSERT_NE(copy.get<E::HoldReady>(), nullptr);
  EXPECT_EQ(copy.get<E::HoldReady>()->hold, hold_status());
}

}  // namespace api_events_test
}  // namespace kivo::test
