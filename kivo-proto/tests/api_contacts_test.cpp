#include <gtest/gtest.h>

#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/tests/api_fixtures.hpp"

namespace kivo::test {
namespace api_contacts_test {

using namespace api;

Username user(std::string_view s) { return *Username::parse(s); }

TEST(ContactRequests, WriteCompactJson) {
  EXPECT_EQ(write_json(AddContactRequest{user("@Bob")}), R"({"username":"bob"})");
  EXPECT_EQ(write_json(RemoveContactRequest{user("bob_1")}), R"({"username":"bob_1"})");
  EXPECT_EQ(write_json(InviteTokenRequest{filled<InviteToken>(9)}), R"({"token":)" + qb64(32, 9) + "}");
  EXPECT_EQ(write_json(PushTokenRequest{PushPlatform::AndroidFcm, "tok:\"1\""}),
            R"({"platform":"android_fcm","token":"tok:\"1\""})");
  PushTokenRequest defaulted;
  defaulted.token = "t";
  EXPECT_EQ(write_json(defaulted), R"({"platform":"android_fcm","token":"t"})");
}

TEST(ContactRequests, PublishPresenceWritesEveryAddressKey) {
  const std::string tk = qb64(32, 5);
  EXPECT_EQ(write_json(PublishPresenceRequest{PeerAddr{filled<TransportKey>(5), std::nullopt, {}}}),
            R"({"addr":{"transport_key":)" + tk + R"(,"relay_url":null,"direct_addrs":[]}})");
  EXPECT_EQ(write_json(PublishPresenceRequest{
                PeerAddr{filled<TransportKey>(5), "https://relay.example/", {"192.0.2.1:4433", "[2001:db8::1]:4433"}}}),
            R"({"addr":{"transport_key":)" + tk +
                R"(,"relay_url":"https://relay.example/","direct_addrs":["192.0.2.1:4433","[2001:db8::1]:4433"]}})");
}

TEST(PresenceAnswers, Read) {
  const std::string dk = qb64(65, 4), tk = qb64(32, 5);
  struct Case {
    std::string body;
    PresenceResponse want;
  } cases[] = {
      {R"({"device_key":)" + dk + R"(,"online":false})", {filled<DeviceKey>(4), false, std::nullopt}},
      {R"({"device_key":)" + dk + R"(,"online":false,"addr":null})", {filled<DeviceKey>(4), false, std::nullopt}},
      {R"({"addr":{"transport_key":)" + tk + R"(},"online":true,"device_key":)" + dk + "}",
       {filled<DeviceKey>(4), true, PeerAddr{filled<TransportKey>(5), std::nullopt, {}}}},
      {R"({"device_key":)" + dk + R"(,"online":true,"addr":{"transport_key":)" + tk +
           R"(,"relay_url":"r","direct_addrs":["1.2.3.4:5"]}})",
       {filled<DeviceKey>(4), true, PeerAddr{filled<TransportKey>(5), "r", {"1.2.3.4:5"}}}},
  };
  for (const auto& c : cases) {
    auto r = read_json<PresenceResponse>(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.body;
  }

  const std::string addr = R"(,"addr":{"transport_key":)" + tk;
  struct Refusal {
    std::string body;
    std::string_view error;
  } refusals[] = {
      {R"({"device_key":)" + dk + R"(,"online":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"device_key":)" + dk + R"(,"online":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"device_key":)" + dk + "}", "missing field `online`"},
      {R"({"online":true})", "missing field `device_key`"},
      {R"({"device_key":)" + qb64(64) + R"(,"online":true})", "expected 65 bytes, got 64"},
      {R"({"device_key":)" + dk + R"(,"online":true,"addr":{"transport_key":)" + qb64(33) + "}}",
       "expected 32 bytes, got 33"},
      {R"({"device_key":)" + dk + R"(,"online":true)" + addr + R"(,"direct_addrs":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"device_key":)" + dk + R"(,"online":true)" + addr + R"(,"direct_addrs":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"device_key":)" + dk + R"(,"online":true,"addr":{"relay_url":null}})", "missing field `transport_key`"},
      {R"({"device_key":)" + dk + R"(,"online":true,"addr":"x"})",
       "invalid type: string \"x\", expected struct PeerAddr"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal<PresenceResponse>(c.body), c.error) << c.body;
}

TEST(InviteAnswers, Read) {
  const std::string id = qb64(16, 3), tok = qb64(32, 6);
  auto created = read_json<CreateInviteResponse>(R"({"invite_id":)" + id + R"(,"token":)" + tok +
                                                 R"(,"expires_at":99,"app_link":"kivo://i/abc"})");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created,
            (CreateInviteResponse{filled<InviteId>(3), filled<InviteToken>(6), 99, std::nullopt, "kivo://i/abc"}));
  auto linked = read_json<CreateInviteResponse>(R"({"invite_id":)" + id + R"(,"token":)" + tok +
                                                R"(,"expires_at":99,"link":"https://k.example/i/abc","app_link":"a"})");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->link, "https://k.example/i/abc");

  auto list = read_json<InviteList>(R"({"invites":[{"invite_id":)" + id +
                                    R"(,"created_at":-1,"expires_at":2},{"expires_at":4,"created_at":3,"invite_id":)" +
                                    qb64(16, 4) + "}]}");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (InviteList{{{filled<InviteId>(3), -1, 2}, {filled<InviteId>(4), 3, 4}}}));
  EXPECT_EQ(read_json<InviteList>(R"({"invites":[]})")->invites.size(), 0u);

  struct Refusal {
    std::string body;
    std::string_view error;
  } refusals[] = {
      {R"({"invite_id":)" + id + R"(,"token":)" + tok + R"(,"expires_at":99})", "missing field `app_link`"},
      {R"({"invite_id":)" + id + R"(,"token":)" + tok + R"(,"expires_at":99,"app_link":null})",
       "invalid type: null, expected a string"},
      {R"({"invite_id":)" + qb64(15) + R"(,"token":)" + tok + R"(,"expires_at":99,"app_link":""})",
       "expected 16 bytes, got 15"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal<CreateInviteResponse>(c.body), c.error) << c.body;

  EXPECT_EQ(refusal<InviteList>(R"({"invites":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(refusal<InviteList>(R"({})"), "missing field `invites`");
  EXPECT_EQ(refusal<InviteList>(R"({"invites":[{"invite_id":)" + id + R"(,"created_at":1}]})"),
            "missing field `expires_at`");
}

std::string contact_json(const std::string& name = "bob", const std::string& since = "1700000000") {
  return R"({"username":")" + name + R"(","device_key":")" + encode_base64(cert().device_key.span()) +
         R"(","cert":)" + cert_json() + R"(,"since":)" + since + "}";
}

Contact contact(std::int64_t since = 1700000000) { return Contact{user("bob"), cert().device_key, cert(), since}; }

TEST(ContactAnswers, Read) {
  struct Case {
    std::string body;
    ContactList want;
  } lists[] = {
      {R"({"contacts":[]})", {}},
      {"{\"contacts\":[" + contact_json() + "]}", {{contact()}, {}}},
      {"{\"waiting\":[{\"since\":-3,\"username\":\"cy_\"}],\"contacts\":[" + contact_json("bob", "-1") + "]}",
       {{contact(-1)}, {{user("cy_"), -3}}}},
  };
  for (const auto& c : lists) {
    auto r = read_json<ContactList>(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.body;
  }

  auto waiting = read_json<AddContactResponse>(R"({"state":"waiting"})");
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_EQ(*waiting, (AddContactResponse{ContactState::Waiting, std::nullopt}));
  EXPECT_EQ(read_json<AddContactResponse>(R"({"state":"waiting","contact":null})"), *waiting);
  auto connected = read_json<AddContactResponse>("{\"contact\":" + contact_json() + ",\"state\":\"connected\"}");
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(*connected, (AddContactResponse{ContactState::Connected, contact()}));

  auto accepted = read_json<AcceptInviteResponse>("{\"contact\":" + contact_json() + "}");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->contact, contact());

  auto preview = read_json<InvitePreview>(R"({"cert":)" + cert_json() + R"(,"device_key":")" +
                                          encode_base64(cert().device_key.span()) + R"(","username":"bob"})");
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(*preview, (InvitePreview{user("bob"), cert().device_key, cert()}));
}

TEST(ContactAnswers, Refusals) {
  std::string short_key = contact_json();
  const std::string key_text = encode_base64(cert().device_key.span());
  short_key.replace(short_key.find(key_text), key_text.size(), b64(64));
  struct Case {
    std::string body;
    std::string_view error;
  } lists[] = {
      {R"({"contacts":[],"waiting":null})", "invalid type: null, expected a sequence"},
      {R"({"waiting":[]})", "missing field `contacts`"},
      {R"({"contacts":null})", "invalid type: null, expected a sequence"},
      {R"({"contacts":[5]})", "invalid type: integer `5`, expected struct Contact"},
      {"{\"contacts\":[" + short_key + "]}", "expected 65 bytes, got 64"},
      {"{\"contacts\":[" + contact_json("Bob") + "]}", "username is not normalised"},
      {R"({"contacts":[],"waiting":[{"username":"cy_"}]})", "missing field `since`"},
      {R"({"contacts":[{"username":"bob","since":1}]})", "missing field `device_key`"},
  };
  for (const auto& c : lists) EXPECT_EQ(refusal<ContactList>(c.body), c.error) << c.body;

  Case adds[] = {
      {R"({"state":"pending"})", "unknown variant `pending`, expected one of `waiting`, `connected`"},
      {R"({"state":"Connected"})", "unknown variant `Connected`, expected one of `waiting`, `connected`"},
      {R"({"state":1})", "expected value"},
      {R"({"contact":null})", "missing field `state`"},
      {R"({"state":"connected","contact":[]})", "invalid length 0, expected struct Contact with 4 elements"},
  };
  for (const auto& c : adds) EXPECT_EQ(refusal<AddContactResponse>(c.body), c.error) << c.body;

  EXPECT_EQ(refusal<AcceptInviteResponse>(R"({})"), "missing field `contact`");
  EXPECT_EQ(refusal<AcceptInviteResponse>(R"({"contact":null})"), "invalid type: null, expected struct Contact");
  EXPECT_EQ(refusal<InvitePreview>(R"({"username":"bob","device_key":)" + qb64(65) + "}"), "missing field `cert`");
}

TEST(ContactState, RefusesTextsOutsideItsList) {
  EXPECT_EQ(refusal<WaitingAdd>(R"({"username":"ana"})"), "missing field `since`");
  // ContactState has no catch-all; its reader is exercised through AddContactResponse.
  auto name = [](std::string_view text) {
    codec::Value v;
    v.kind = codec::Value::Kind::Text;
    v.str = std::string(text);
    auto r = codec::decode_json_value<ContactState>(v);
    return r ? std::string(codec::enum_name(*r)) : r.error().message;
  };
  EXPECT_EQ(name("waiting"), "waiting");
  EXPECT_EQ(name("connected"), "connected");
  EXPECT_EQ(name("pending"), "unknown variant `pending`, expected one of `waiting`, `connected`");
  EXPECT_EQ(name("Waiting"), "unknown variant `Waiting`, expected one of `waiting`, `connected`");
}

}  // namespace api_contacts_test
}  // namespace kivo::test
