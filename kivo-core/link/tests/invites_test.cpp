// Invites on the local account server: made, listed and cancelled by their maker,
// previewed and accepted by another account (which connects the two), and invite texts
// turned into tokens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "people_support.hpp"

namespace kivo::link::test {
namespace invites_test {

using Kind = LinkError::Kind;

// The tests compare drained events as whole vectors, so expecting this one alone also rules out
// any further event.
const LinkEvent kChanged = LinkEvent::ContactsChanged{};

// Two accounts on one local server: a makes the invites, b previews and accepts them. gtest builds
// a new fixture for each test, so the invites and pins of one test never reach the next.
class InvitesTest : public PeopleTest {
 protected:
  Person& a = person("anna");
  Person& b = person("bruno");
};

TEST_F(InvitesTest, AnInviteIsMadeWithoutABodyListedAndCancelledByItsId) {
  auto made = run(a.link->create_invite());
  ASSERT_TRUE(made) << made.error().text();
  const auto create = server.requests("POST", "/v1/invites").back();
  EXPECT_TRUE(create.body.empty());
  // With no body there is nothing to describe, so the header has to be absent, not just empty.
  EXPECT_EQ(create.header("content-type"), std::nullopt);
  EXPECT_EQ(made->app_link, "kivo://i/" + made->token.to_base64());
  // Both links the maker can hand out must lead back to the same token, or the invite would work
  // in one form and fail in the other.
  EXPECT_EQ(parse_invite(made->app_link), made->token);
  EXPECT_EQ(parse_invite(*made->link), made->token);

  auto listed = run(a.link->invites());
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->invites.size(), 1u);
  EXPECT_EQ(listed->invites[0].invite_id, made->invite_id);

  // Cancelling takes the invite's id, not its token. The result is checked in the server's own
  // state and again through the client's list.
  ASSERT_TRUE(run(a.link->cancel_invite(made->invite_id)));
  EXPECT_EQ(server.requests("DELETE", "/v1/invites/" + made->invite_id.to_base64()).size(), 1u);
  EXPECT_TRUE(accounts.invites(a.name).empty());
  EXPECT_TRUE(run(a.link->invites())->invites.empty());
  EXPECT_TRUE(a.drain().empty());
}

// A 503 leaves open whether the server acted. Repeating a create could leave two invites, so it
// gets one attempt, while reading the list changes nothing and may be repeated.
TEST_F(InvitesTest, OnlyTheCreateIsNotSentAgainAfterA503) {
  const auto unavailable = Reply::error(503, api::ApiErrorCode::Internal, "busy");
  server.script("POST", "/v1/invites", {Step::answer(unavailable)});
  auto made = run(a.link->create_invite());
  ASSERT_FALSE(made);
  ASSERT_NE(made.error().api(), nullptr);
  EXPECT_EQ(made.error().api()->status, 503);
  EXPECT_EQ(server.count("POST", "/v1/invites"), 1u);
  EXPECT_TRUE(accounts.invites(a.name).empty());

  server.script("GET", "/v1/invites", {Step::answer(unavailable)});
  EXPECT_TRUE(run(a.link->invites()));
  // Two requests: the scripted 503 and the repeat that the normal route answered.
  EXPECT_EQ(server.count("GET", "/v1/invites"), 2u);
}

TEST_F(InvitesTest, APreviewShowsTheMakerOnlyWithACertificateForItsDeviceKey) {
  auto made = run(a.link->create_invite());
  ASSERT_TRUE(made);
  auto seen = run(b.link->preview_invite(made->token));
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->username, a.name);
  EXPECT_EQ(seen->device_key, a.device_key());
  EXPECT_EQ(server.requests("POST", "/v1/invites/preview").back().body,
            R"({"token":")" + made->token.to_base64() + R"("})");

  DeviceCert broken = a.cert;
  broken.generation = 7;  // not what the device key signed
  // The first certificate belongs to another device; the second is a's own with its generation
  // altered after signing, so the signature no longer covers it. The same token serves all three
  // previews, which shows that previewing does not use an invite up.
  for (const DeviceCert& shown : {other_device_cert(), broken}) {
    accounts.show_cert(a.name, shown);
    auto refused = run(b.link->preview_invite(made->token));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::BadCertificate);
    EXPECT_EQ(refused.error().text(), "the server sent an invalid certificate");
  }
  // Neither the good preview nor the refused ones leave an event or a pin; a contact comes only
  // from accepting.
  EXPECT_TRUE(b.drain().empty());
  EXPECT_TRUE(b.pins_on_disk().empty());
}

TEST_F(InvitesTest, AcceptingConnectsBothAccounts) {
  auto made = run(a.link->create_invite());
  ASSERT_TRUE(made);
  // The text is as a mail might carry it: spaces in front, a query and a newline behind. All of
  // that must go before the token is decoded.
  auto token = parse_invite("  https://kivo.test/i/" + made->token.to_base64() + "?from=mail\n");
  ASSERT_TRUE(token);
  auto info = run(b.link->accept_invite(*token));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->username, a.name);
  EXPECT_EQ(info->status, ContactStatus::connected());
  // Draining here also empties the queue, so the check after the second accept sees that call's
  // events alone.
  EXPECT_EQ(b.drain(), std::vector<LinkEvent>{kChanged});
  EXPECT_EQ(b.pins_on_disk().at(a.name).device_key, a.device_key());
  EXPECT_TRUE(accounts.connected(a.name, b.name));

  // The accept ran on b's link. The maker's side learns of the new contact when it refreshes.
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  EXPECT_EQ(a.link->device_of("bruno"), b.device_key());

  // A used invite is gone: the server's refusal, nothing changed.
  auto again = run(b.link->accept_invite(*token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Api);
  EXPECT_TRUE(b.drain().empty());
}

TEST_F(InvitesTest, AcceptingSomeoneAlreadyPinned) {
  ASSERT_TRUE(run(a.link->add_contact("bruno")));
  ASSERT_TRUE(run(b.link->add_contact("anna")));
  // Drops the events of the set-up, which would otherwise show in the checks below.
  b.drain();

  // With the same key: the pin as it is, nothing written or emitted.
  {
    // Counting starts after the pins were first written, so a count of 0 speaks for the accept
    // alone.
    PinWrites writes;
    auto info = run(b.link->accept_invite(run(a.link->create_invite())->token));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(*info, *b.link->contact("anna"));
    EXPECT_EQ(writes.of(b), 0u);
    EXPECT_TRUE(b.drain().empty());
    EXPECT_TRUE(b.engine->take().empty());
  }

  // With another key: cut off, announced, refused.
  auto second = run(a.link->create_invite());
  ASSERT_TRUE(second);
  // Kept before the move, because the engine calls, the event and the final check all refer to the
  // old key.
  const DeviceKey pinned = a.device_key();
  const DeviceCert moved = other_device_cert();
  accounts.move_device(a.name, moved);
  auto refused = run(b.link->accept_invite(second->token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "@anna presents a different device key; transfers are blocked");
  // The order matters: the connection under the pinned key is cut before its transfers are told to
  // retry. The new key is never given to the engine.
  EXPECT_EQ(b.engine->take(), (std::vector<EngineCall>{EngineCall::disconnect(pinned), EngineCall::retry(pinned)}));
  EXPECT_EQ(b.drain(), (std::vector<LinkEvent>{LinkEvent::KeyChanged{"anna", pinned, moved.device_key}, kChanged}));
  EXPECT_EQ(b.link->contact("anna")->device_key, pinned);
}

TEST(ParseInvite, ReadsTheCodeOutOfTheFormsAnInviteTravelsIn) {
  InviteToken t;
  for (std::size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string code = t.to_base64();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  ASSERT_EQ(code.size(), 43u);
  struct Case {
    std::string text;
    bool ok;
  };
  // Trailing slashes are dropped before the query or fragment is cut. For "CODE/?src=qr" the text
  // ends in "r", so no slash goes; the cut then leaves "CODE/", which does not decode. With
  // "/i/junk/i/" the code follows the last "/i/".
  const std::vector<Case> cases = {
      {code, true},
      {" \t" + code + "\r\n", true},
      {"\u3000" + code + "\u00a0", true},  // Unicode white space
      {"kivo://i/" + code, true},
      {"https://kivo.example/i/" + code, true},
      {"https://kivo.example/i/" + code + "/", true},
      {"https://kivo.example/i/" + code + "///", true},
      {"https://kivo.example/i/" + code + "?src=qr", true},
      {"https://kivo.example/i/" + code + "#top", true},
      {"https://kivo.example/i/" + code + "?a=1#b", true},
      {"https://kivo.example/i/junk/i/" + code, true},
      {"https://kivo.example/i/" + code + "/?src=qr", false},  // the "/" stays before the cut
      {"https://kivo.example/i/" + code + "/#top", false},
      {code.substr(0, 42), false},                             // 31 bytes
      {code + "AA", false},                                    // 33 bytes
      {code.substr(0, 42) + "+", false},                       // outside the URL-safe alphabet
      {code + "=", false},
      {"", false},
      {"   ", false},
      {"kivo://i/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_invite(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok && r) {
      EXPECT_EQ(*r, t);
    }
    // One text covers all refusals, whatever was wrong with the input.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), "invalid invite link or token");
    }
  }
}

}  // namespace invites_test
}  // namespace kivo::link::test
