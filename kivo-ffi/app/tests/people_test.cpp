// The App's contact and invite calls between two registered devices on one local
// server: adding each other, marking an own device, removing, the pins they write and
// the link events they raise; making, listing, cancelling, previewing and accepting
// invites in every form of their code.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app_fixture.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-ffi/app/model/model.hpp"

namespace kivo::app::test {
namespace people_test {

using Code = KivoErrorCode;
using kivo::testing::Reply;
using kivo::testing::Step;

// The link events an App received, in order.
struct SeenEvents {
  std::mutex mu;
  std::vector<link::LinkEvent> events;

  std::string text() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& e : events) out += e.debug() + "\n";
    return out;
  }
  template <class T>
  std::size_t count_of() {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const link::LinkEvent& e) { return std::holds_alternative<T>(e.value); }));
  }
  std::size_t changes() { return count_of<link::LinkEvent::ContactsChanged>(); }
};

// In place of the pump: keeps the link's events, drops the rest, ends at the shutdown.
awaitable<void> keep_link_events(std::shared_ptr<App> app, InputReceiver inputs, std::shared_ptr<SeenEvents> seen) {
  auto down = AppInternals::watch_shutdown(*app);
  auto is_down = [](bool v) { return v; };
  for (;;) {
    auto next = inputs.recv();
    auto stop = down.wait_for(is_down);
    auto r = co_await async::first_of(std::move(next), std::move(stop));
    if (r.index() != 0 || !std::get<0>(r)) co_return;
    if (auto* l = std::get_if<Input::Link>(&std::get<0>(r)->value)) {
      std::lock_guard lk(seen->mu);
      seen->events.push_back(l->event);
    }
  }
}

// Writes of contacts.cbor per link directory while it lives.
class PinWrites {
 public:
  PinWrites()
      : hook_([this](FileStage stage, const fs::path& p) {
          if (stage == FileStage::Write && p.filename() == link::kPinsFileName) {
            std::lock_guard lk(mu_);
            ++writes_[p.parent_path()];
          }
          return std::error_code();
        }) {}
  std::size_t in(const fs::path& link_dir) const {
    std::lock_guard lk(mu_);
    const auto it = writes_.find(link_dir);
    return it == writes_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<fs::path, std::size_t> writes_;
  ScopedFileFault hook_;
};

struct Person {
  std::shared_ptr<App> app;
  std::shared_ptr<SeenEvents> seen = std::make_shared<SeenEvents>();
  fs::path link_dir;
};

class PeopleTest : public AppTest {
 protected:
  void SetUp() override {
    anna = join("anna", device, "a", std::string(" \tshare.kivo.test "));
    bruno = join("bruno", bruno_key, "b", std::string("   "));
    ASSERT_TRUE(anna.app && bruno.app);
    // Each event stream's first steps ask the server for the account and the contacts
    // (before the link is online), then the engine lists its holds as receiver and as
    // sender: over before the tests count requests.
    for (Person* p : {&anna, &bruno}) {
      eventually([p] {
        auto l = p->app->link();
        return l && l->state() == link::LinkState::Online;
      });
    }
    eventually([this] { return server.count("GET", "/v1/holds") >= 4; });
    EXPECT_EQ(server.count("GET", "/v1/holds"), 4u) << "one list of each role per link";
  }

  // A registered device of its own data directory.
  Person join(const std::string& name, const SoftwareDeviceSigner& key, const std::string& dir,
              std::optional<std::string> domain) {
    Person p;
    auto c = config();
    c.data_dir = (tmp / dir / "data").string();
    c.save_dir = (tmp / dir / "save").string();
    c.service_domain = std::move(domain);
    fs::create_directories(c.data_dir);
    auto k = new_keys();
    k->device_answer = ready_answer(key);
    k->sign_fn = signing_with(key);
    auto o = options();
    o.pump = [seen = p.seen](std::shared_ptr<App> a, InputReceiver in) {
      return keep_link_events(std::move(a), std::move(in), seen);
    };
    auto r = init_with(c, k, std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r) return p;
    const DeviceDescriptor desc{"linux", name + "-box", "pc", "12", name};
    auto reg = run(r->app->register_device(name, desc));
    EXPECT_TRUE(reg) << (reg ? "" : reg.error().debug());
    p.app = r->app;
    p.link_dir = fs::canonical(c.data_dir) / "link";
    return p;
  }

  void befriend() {
    ASSERT_TRUE(run(anna.app->add_contact("bruno")));
    ASSERT_TRUE(run(bruno.app->add_contact("anna")));
    ASSERT_TRUE(run(anna.app->refresh_contacts()));
    connected();
  }
  // Waits for what the add, the add back and anna's refresh raise, so that counts taken
  // afterwards are the calls' own: anna's waiting add, the connection pushed to her and
  // her refresh; bruno's connecting add (the connection pushed to him changes nothing).
  void connected() {
    eventually([this] { return anna.seen->changes() >= 3 && bruno.seen->changes() >= 1; });
    EXPECT_EQ(anna.seen->changes(), 3u) << anna.seen->text();
    EXPECT_EQ(bruno.seen->changes(), 1u) << bruno.seen->text();
  }
  // For calls that must raise nothing: a link raises a call's own events before the call
  // returns, so a marker sent through each link's events afterwards (no call here raises
  // one) arrives after any of them.
  void settle() {
    using Marker = link::LinkEvent::RecoveryChanged;
    for (Person* p : {&anna, &bruno}) {
      const auto marks = p->seen->count_of<Marker>();
      link_shared(*p->app->link())->emit(Marker{});
      eventually([p, marks] { return p->seen->count_of<Marker>() == marks + 1; });
    }
  }

  ContactList listed(Person& p) { return *run(p.app->contacts()); }

  SoftwareDeviceSigner bruno_key = *SoftwareDeviceSigner::generate();
  Person anna, bruno;
};

// ---- contacts ----

// An add waits for the other side; the add back connects both, each pinning the other in
// a private file. The same contact again writes nothing and raises nothing, yet the
// model is refreshed.
TEST_F(PeopleTest, AddingEachOtherConnectsBothSides) {
  auto first = run(anna.app->add_contact("@Bruno"));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(*first, (AddContactResult{false, std::nullopt}));
  EXPECT_NE(server.requests("POST", "/v1/contacts").back().body.find(R"("username":"bruno")"), std::string::npos);
  ASSERT_EQ(listed(anna).waiting.size(), 1u);
  EXPECT_EQ(listed(anna).waiting[0].username, "bruno");

  auto back = run(bruno.app->add_contact("anna"));
  ASSERT_TRUE(back) << back.error().debug();
  ASSERT_TRUE(back->connected);
  ASSERT_TRUE(back->contact);
  EXPECT_EQ(back->contact->username, "anna");
  EXPECT_EQ(back->contact->status, ContactStatusKind::Connected);
  EXPECT_FALSE(back->contact->my_device);
  EXPECT_EQ(listed(bruno).contacts, std::vector<ContactView>{*back->contact});
  EXPECT_EQ(kivo::testing::mode_of(bruno.link_dir / link::kPinsFileName), 0600u);

  auto refreshed = run(anna.app->refresh_contacts());
  ASSERT_TRUE(refreshed) << refreshed.error().debug();
  ASSERT_EQ(refreshed->contacts.size(), 1u);
  EXPECT_EQ(refreshed->contacts[0].username, "bruno");
  EXPECT_TRUE(refreshed->waiting.empty());
  EXPECT_EQ(*refreshed, listed(anna));
  EXPECT_EQ(kivo::testing::mode_of(anna.link_dir / link::kPinsFileName), 0600u);

  // Known already, with the same certificate.
  connected();
  PinWrites writes;
  const auto changes = bruno.seen->changes();
  AppInternals::model(*bruno.app).with([](Model& m) { (void)m.set_contacts({}, {}); });
  auto again = run(bruno.app->add_contact("anna"));
  ASSERT_TRUE(again) << again.error().debug();
  ASSERT_TRUE(again->connected && again->contact);
  EXPECT_EQ(again->contact->username, "anna");
  settle();
  EXPECT_EQ(writes.in(bruno.link_dir), 0u);
  EXPECT_EQ(bruno.seen->changes(), changes) << bruno.seen->text();
  EXPECT_EQ(listed(bruno).contacts, std::vector<ContactView>{*again->contact}) << "the model is refreshed";

  // Nobody of that name.
  auto nobody = run(anna.app->add_contact("zed"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code, Code::NotAContact);
  auto bad = run(anna.app->add_contact("a b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::InvalidUsername);
  EXPECT_EQ(bad.error().message, "invalid username: a username uses only a-z, 0-9, dot, and underscore");
}

// Marking an own device writes and announces only a change; a name without a pin is no
// contact.
TEST_F(PeopleTest, MarkingAnOwnDeviceWritesOnlyAChange) {
  befriend();
  PinWrites writes;
  const auto changes = anna.seen->changes();
  ASSERT_TRUE(run(anna.app->set_my_device("bruno", false)));
  settle();
  EXPECT_EQ(writes.in(anna.link_dir), 0u);
  EXPECT_EQ(anna.seen->changes(), changes) << anna.seen->text();

  ASSERT_TRUE(run(anna.app->set_my_device("@Bruno", true)));
  EXPECT_EQ(writes.in(anna.link_dir), 1u);
  eventually([&] { return anna.seen->changes() == changes + 1; });
  EXPECT_TRUE(listed(anna).contacts.at(0).my_device);

  const auto calls = server.requests().size();
  auto unknown = run(anna.app->set_my_device("zed", true));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, Code::NotAContact);
  EXPECT_EQ(unknown.error().message, "@zed is not a connected contact");
  EXPECT_EQ(server.requests().size(), calls) << "a local mark";
}

// A removal the server took forgets the pin and announces it; a name that was never
// pinned is removed as well; pins that cannot be saved fail the call and stay.
TEST_F(PeopleTest, RemovingForgetsThePinOnceSaved) {
  befriend();
  const auto changes = anna.seen->changes();
  ASSERT_TRUE(run(anna.app->remove_contact("carla")));
  eventually([&] { return anna.seen->changes() == changes + 1; });
  EXPECT_EQ(listed(anna).contacts.size(), 1u);

  {
    ScopedFileFault fault([](FileStage stage, const fs::path& p) {
      return stage == FileStage::Rename && p.filename() == link::kPinsFileName ? std::make_error_code(std::errc::io_error)
                                                                               : std::error_code();
    });
    auto failed = run(anna.app->remove_contact("bruno"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, Code::KeyStore);
    EXPECT_TRUE(failed.error().message.starts_with("key store: saving the contact pins: ")) << failed.error().message;
  }
  EXPECT_EQ(listed(anna).contacts.size(), 1u) << "the pin stays";
  EXPECT_TRUE(anna.app->link()->contact("bruno"));

  ASSERT_TRUE(run(bruno.app->remove_contact("anna")));
  EXPECT_TRUE(listed(bruno).contacts.empty());
  EXPECT_FALSE(bruno.app->link()->contact("anna"));
}

// ---- invites ----

// The web link comes from the trimmed service domain, else from the server; the list
// holds what was made; a cancel takes a trimmed id and refuses any other length.
TEST_F(PeopleTest, InvitesAreMadeListedAndCancelled) {
  auto made = run(anna.app->create_invite());
  ASSERT_TRUE(made) << made.error().debug();
  ASSERT_EQ(made->id.size(), 22u);
  ASSERT_TRUE(made->link.starts_with("kivo://i/"));
  const std::string token = made->link.substr(9);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(made->web_link, "https://share.kivo.test/i/" + token);
  EXPECT_GT(made->expires_ms, 0);

  auto theirs = run(bruno.app->create_invite());
  ASSERT_TRUE(theirs) << theirs.error().debug();
  EXPECT_EQ(theirs->web_link, "kivo://i/" + theirs->link.substr(9)) << "the server's app link";

  auto open = run(anna.app->invites());
  ASSERT_TRUE(open) << open.error().debug();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].id, made->id);
  EXPECT_EQ((*open)[0].expires_ms, made->expires_ms);

  // 15 and 17 bytes of base64url.
  const std::string short_id = made->id.substr(0, 20);
  for (const std::string& bad : {short_id, made->id + "A", std::string("not base64!"), std::string()}) {
    auto r = run(anna.app->cancel_invite(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::InvalidArgument);
    EXPECT_EQ(r.error().message, "not an invite id");
  }
  EXPECT_EQ(server.requests("DELETE", "/v1/invites/" + made->id).size(), 0u);
  ASSERT_TRUE(run(anna.app->cancel_invite("  " + made->id + "\n")));
  EXPECT_EQ(server.requests("DELETE", "/v1/invites/" + made->id).size(), 1u);
  EXPECT_TRUE(run(anna.app->invites())->empty());
  auto gone = run(anna.app->cancel_invite(made->id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, Code::InviteUnavailable);
}

// Every form of the code reads; a preview pins nothing; an accept connects the two; a
// code without a whole token fails before any request.
TEST_F(PeopleTest, InviteCodesInEveryFormArePreviewedAndAccepted) {
  auto made = run(anna.app->create_invite());
  ASSERT_TRUE(made) << made.error().debug();
  const std::string t = made->link.substr(9);
  const std::vector<std::string> forms = {
      t,
      " \t" + t + "\n",
      "kivo://i/" + t,
      *made->web_link,
      "https://share.kivo.test/i/" + t + "///",
      "https://share.kivo.test/i/" + t + "?from=mail",
      "https://share.kivo.test/i/" + t + "#top",
      "https://share.kivo.test/i/old/i/" + t,
  };
  PinWrites writes;
  for (const auto& code : forms) {
    SCOPED_TRACE(code);
    auto seen = run(bruno.app->preview_invite(code));
    ASSERT_TRUE(seen) << seen.error().debug();
    EXPECT_EQ(*seen, (InvitePreviewView{"anna", false}));
  }
  settle();
  EXPECT_EQ(writes.in(bruno.link_dir), 0u);
  EXPECT_EQ(bruno.seen->changes(), 0u) << bruno.seen->text();
  EXPECT_TRUE(listed(bruno).contacts.empty());

  const auto before = server.requests().size();
  for (const std::string& bad : {t.substr(0, 42), t + "A", std::string("kivo://i/"), std::string("https://x/y")}) {
    EXPECT_EQ(run(bruno.app->preview_invite(bad)).error().code, Code::BadInvite) << bad;
    auto r = run(bruno.app->accept_invite(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::BadInvite);
    EXPECT_EQ(r.error().message, "invalid invite link or token");
  }
  EXPECT_EQ(server.requests().size(), before);

  auto accepted = run(bruno.app->accept_invite("https://share.kivo.test/i/" + t + "?x#y"));
  ASSERT_TRUE(accepted) << accepted.error().debug();
  EXPECT_EQ(accepted->username, "anna");
  EXPECT_EQ(accepted->status, ContactStatusKind::Connected);
  EXPECT_EQ(listed(bruno).contacts, std::vector<ContactView>{*accepted});
  EXPECT_EQ(writes.in(bruno.link_dir), 1u);
  EXPECT_TRUE(accounts.connected(user("anna"), user("bruno")));

  // Used: unavailable, where an unknown name on add is no contact.
  auto used = run(bruno.app->preview_invite(t));
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().code, Code::InviteUnavailable);
  EXPECT_EQ(run(bruno.app->accept_invite(t)).error().code, Code::InviteUnavailable);
  EXPECT_EQ(run(bruno.app->add_contact("nobody")).error().code, Code::NotAContact);

  // Connected now, with the pinned key: the preview says so.
  auto next = run(anna.app->create_invite());
  ASSERT_TRUE(next);
  ASSERT_TRUE(run(anna.app->refresh_contacts()));
  auto known = run(bruno.app->preview_invite(next->link));
  ASSERT_TRUE(known) << known.error().debug();
  EXPECT_EQ(*known, (InvitePreviewView{"anna", true}));
}

// Without a registered link every call says so, and asks nothing of the server.
TEST_F(PeopleTest, AnUnregisteredDeviceHasNoContactsOrInvites) {
  ASSERT_TRUE(run(bruno.app->wipe_identity()));
  const auto before = server.requests().size();
  EXPECT_EQ(run(bruno.app->add_contact("anna")).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->remove_contact("anna")).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->set_my_device("anna", true)).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->refresh_contacts()).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->create_invite()).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->invites()).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->cancel_invite("x")).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->preview_invite("x")).error().code, Code::NotRegistered);
  EXPECT_EQ(run(bruno.app->accept_invite("x")).error().message, "this device is not registered");
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(run(bruno.app->contacts())->contacts.empty());
}

}  // namespace people_test
}  // namespace kivo::app::test
