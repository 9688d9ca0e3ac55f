// Contacts between accounts on the local account server: adds that wait and then
// connect, pins saved before they take effect, a contact moving to another device (cut
// off, questioned, cleared), rotated and broken certificates, removal, own devices, and
// concurrent updates against the pins file.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "people_support.hpp"
#include "testing/log_capture.hpp"

namespace kivo::link::test {
namespace contacts_test {

using kivo::testing::LogCapture;
using Kind = LinkError::Kind;

// drain() results are compared with whole vectors of events, so a line that expects just this one
// event also proves that nothing else was emitted, such as a KeyChanged or a second
// ContactsChanged.
const LinkEvent kChanged = LinkEvent::ContactsChanged{};

// Each test starts with anna and bruno as accounts that have not added each other. Tests that need
// a connected pair call befriend first, and then expect anna's event queue and engine calls to
// start out empty.
class ContactsTest : public PeopleTest {
 protected:
  Person& a = person("anna");
  Person& b = person("bruno");
};

TEST_F(ContactsTest, AnAddWaitsUntilTheOtherSideAddsBackThenBothAreConnected) {
  // Counted from here, so list reloads made while the accounts were set up do not matter.
  const auto reloads = server.count("GET", "/v1/contacts");
  auto added = run(a.link->add_contact("@Bruno"));
  ASSERT_TRUE(added) << added.error().text();
  // The answer has two layers: the outer result tells whether the add went through, the inner
  // optional is empty while the add waits and holds the contact once both sides have added each
  // other.
  EXPECT_EQ(*added, std::nullopt);
  // A waiting answer is followed by one reload of the list, and that reload is what fills the
  // waiting adds read below.
  EXPECT_EQ(server.count("GET", "/v1/contacts") - reloads, 1u);
  const auto waiting = a.link->contacts();
  EXPECT_TRUE(waiting.contacts.empty());
  ASSERT_EQ(waiting.waiting.size(), 1u);
  EXPECT_EQ(waiting.waiting[0].username, b.name);
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});  // the waiting adds changed

  // The second add completes the pair. Bruno pins anna from the answer to his own add, while
  // anna's side shows the connection after her next reload.
  auto back = run(b.link->add_contact("anna"));
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->username, a.name);
  EXPECT_EQ((*back)->device_key, a.device_key());
  EXPECT_EQ((*back)->status, ContactStatus::connected());
  EXPECT_EQ(b.drain(), std::vector<LinkEvent>{kChanged});
  EXPECT_EQ(b.link->device_of("anna"), a.device_key());
  EXPECT_EQ(b.pins_on_disk().at(a.name).device_key, a.device_key());

  auto view = run(a.link->refresh_contacts());
  ASSERT_TRUE(view) << view.error().text();
  ASSERT_EQ(view->contacts.size(), 1u);
  EXPECT_EQ(view->contacts[0].username, b.name);
  EXPECT_EQ(view->contacts[0].status, ContactStatus::connected());
  EXPECT_TRUE(view->waiting.empty());
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  // Connecting gives the engine nothing to do; the tests below see engine calls when a pinned
  // device is cut off.
  EXPECT_TRUE(a.engine->calls().empty());
  EXPECT_TRUE(b.engine->calls().empty());

  // The add request carried the parsed name.
  EXPECT_EQ(server.requests("POST", "/v1/contacts").front().body, R"({"username":"bruno"})");
}

TEST_F(ContactsTest, AWaitingAddSucceedsWhenItsReloadFails) {
  // The scripted 400 answers the reload and not the add. The server has accepted the add by then,
  // so the reload's error must not turn it into a failure.
  server.script("GET", "/v1/contacts", {Step::answer(Reply::error(400, api::ApiErrorCode::BadRequest, "no"))});
  auto added = run(a.link->add_contact("bruno"));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(*added, std::nullopt);
  // Nothing left in the script proves that the reload was attempted. Without this check the test
  // would also pass if no reload took place.
  EXPECT_EQ(server.scripted_left(), 0u);
  EXPECT_TRUE(a.drain().empty());
  // With the reload lost, the waiting add stays invisible locally, although the server has it.
  EXPECT_TRUE(a.link->contacts().waiting.empty());
}

TEST_F(ContactsTest, ABadUsernameMakesNoCall) {
  const auto before = server.requests().size();
  // Three ways to be invalid, one for each operation: a name with a space, an empty name and a
  // single letter.
  for (auto r : {run(a.link->add_contact("no spaces")).error(), run(a.link->remove_contact("")).error(),
                 run(a.link->set_mine("x", true)).error()}) {
    EXPECT_EQ(r.kind, Kind::InvalidUsername) << r.text();
  }
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ContactsTest, PinsThatCannotBeSavedChangeNothing) {
  // Anna has to add first, so that bruno's add below connects at once and brings a pin to save.
  ASSERT_TRUE(run(a.link->add_contact("bruno")));
  a.drain();
  struct Case {
    const char* what;
    std::function<LinkResult<void>()> op;
    Person* who;
  };
  // The order matters. The adoption reaches the server before its save fails, so the server
  // already counts the two as connected and the reload in the second case has a new pin to save as
  // well.
  const std::vector<Case> cases = {
      {"an adoption", [&]() -> LinkResult<void> {
         // The two operations return different value types; passing on just the error lets both
         // fit one table.
         auto r = run(b.link->add_contact("anna"));
         if (!r) return std::unexpected(r.error());
         return {};
       }, &b},
      {"a reload", [&]() -> LinkResult<void> {
         auto r = run(b.link->refresh_contacts());
         if (!r) return std::unexpected(r.error());
         return {};
       }, &b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The inner scope ends the fault together with the operation, so the checks below and the
    // final reload work on the disk as usual.
    auto r = [&] {
      kivo::ScopedFileFault fault(kivo::FileStage::Write, std::errc::no_space_on_device);
      return c.op();
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::KeyStore);
    EXPECT_EQ(r.error().text(), "key store: saving the contact pins: " + IoError::os(ENOSPC).text());
    EXPECT_NE(log.text().find("could not save the contact pins"), std::string::npos);
    // The pins are saved before they are installed. A failed save therefore leaves no trace in the
    // view, the events, the engine or the file.
    EXPECT_EQ(c.who->link->contact("anna"), std::nullopt);
    EXPECT_TRUE(c.who->drain().empty());
    EXPECT_TRUE(c.who->engine->calls().empty());
    EXPECT_TRUE(c.who->pins_on_disk().empty());
  }
  // The server is ahead; the next reload catches up.
  ASSERT_TRUE(run(b.link->refresh_contacts()));
  EXPECT_EQ(b.pins_on_disk().at(a.name).device_key, a.device_key());
}

TEST_F(ContactsTest, AReloadWritesOnlyWhatChangedThePins) {
  befriend(a, b);
  Person& c = person("carla");
  // Counts writes from its creation on, so the ones made by befriend are not included.
  PinWrites writes;

  // The same list: nothing written, nothing emitted.
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  EXPECT_EQ(writes.of(a), 0u);
  EXPECT_TRUE(a.drain().empty());

  // Only the waiting adds differ: installed and emitted, not written.
  ASSERT_TRUE(run(a.link->add_contact("carla")));
  EXPECT_EQ(writes.of(a), 0u);
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  EXPECT_EQ(a.link->contacts().waiting.size(), 1u);

  // Carla adds back: a new pin, written once.
  ASSERT_TRUE(run(c.link->add_contact("anna")));
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  EXPECT_EQ(writes.of(a), 1u);
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  EXPECT_EQ(a.link->contacts().contacts.size(), 2u);
  EXPECT_TRUE(a.link->contacts().waiting.empty());
  EXPECT_EQ(a.pins_on_disk().size(), 2u);
}

TEST_F(ContactsTest, AContactOnAnotherDeviceIsCutOffAndQuestionedUntilItsPinnedKeyReturns) {
  befriend(a, b);
  PinWrites writes;
  // The key is kept from before the move, since the events, the engine calls and the pin must go
  // on naming it.
  const DeviceKey pinned = b.device_key();
  const DeviceCert moved = other_device_cert();
  accounts.move_device(b.name, moved);

  ASSERT_TRUE(run(a.link->refresh_contacts()));
  // The key change comes before the general change event and names the pinned key first, then the
  // presented one.
  EXPECT_EQ(a.drain(), (std::vector<LinkEvent>{LinkEvent::KeyChanged{"bruno", pinned, moved.device_key}, kChanged}));
  // Both calls name the old pinned key, not the newly presented one, and disconnect comes first.
  EXPECT_EQ(a.engine->take(), (std::vector<EngineCall>{EngineCall::disconnect(pinned), EngineCall::retry(pinned)}));
  // The question is part of the pin and is saved with it, which costs one write although the
  // pinned key stays the same.
  EXPECT_EQ(writes.of(a), 1u);
  const auto info = a.link->contact("bruno");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->device_key, pinned);
  EXPECT_EQ(info->status, ContactStatus::key_changed(moved.device_key));
  const auto dev = a.link->device_of("bruno");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(), "@bruno presents a different device key; transfers are blocked");
  EXPECT_EQ(a.pins_on_disk().at(b.name).device_key, pinned);

  // The same presented key again changes nothing.
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(a.engine->take().empty());
  EXPECT_EQ(writes.of(a), 1u);
  // ... nor does adopting it, which fails the same way.
  auto adopted = run(a.link->add_contact("bruno"));
  // A reload that meets the same key succeeds, but an add has to answer for this one contact, so
  // it reports the conflict each time.
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().kind, Kind::KeyChanged);
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(a.engine->take().empty());
  EXPECT_EQ(writes.of(a), 1u);

  // Shown with the pinned key again: the question is cleared.
  accounts.move_device(b.name, b.cert);
  ASSERT_TRUE(run(a.link->refresh_contacts()));
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  EXPECT_EQ(a.link->contact("bruno")->status, ContactStatus::connected());
  EXPECT_EQ(a.link->device_of("bruno"), pinned);
  // Clearing the question is a change to the pin too: one write for raising it, one for clearing
  // it.
  EXPECT_EQ(writes.of(a), 2u);
}

TEST_F(ContactsTest, AnAdoptionThatShowsAnotherKeyCutsOffThenFails) {
  befriend(a, b);
  const DeviceKey pinned = b.device_key();
  const DeviceCert moved = other_device_cert();
  accounts.move_device(b.name, moved);
  // Unlike a failed save, this failure leaves changes behind: the question is recorded, the pinned
  // device cut off and both events emitted before the error is returned.
  auto r = run(a.link->add_contact("bruno"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::KeyChanged);
  EXPECT_EQ(a.engine->take(), (std::vector<EngineCall>{EngineCall::disconnect(pinned), EngineCall::retry(pinned)}));
  EXPECT_EQ(a.drain(), (std::vector<LinkEvent>{LinkEvent::KeyChanged{"bruno", pinned, moved.device_key}, kChanged}));
}

TEST_F(ContactsTest, OnlyAValidCertificateOfAHigherGenerationReplacesThePin) {
  befriend(a, b);
  struct Case {
    const char* what;
    std::uint32_t generation;
    bool broken;
    bool replaced;
  };
  // The rows share one pin and depend on their order. The first raises it to generation 3, which
  // makes the next two equal and lower.
  const std::vector<Case> cases = {
      {"higher", 3, false, true},
      {"equal", 3, false, false},
      {"lower", 2, false, false},
      {"higher but broken", 9, true, false},
  };
  for (bool by_reload : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_reload ? " by reload" : " by adoption"));
      // The reload pass adds 10 to stay ahead of what the first pass pinned: 13 replaces 3, then
      // 13 is equal, 12 lower and 19 broken.
      DeviceCert shown = rotated_cert(b, c.generation + (by_reload ? 10 : 0));
      // Generation 9 or 19 would win on its number, so just the failed signature can keep this
      // certificate out.
      if (c.broken) shown.issued_at += 1;  // no longer what the device key signed
      accounts.show_cert(b.name, shown);
      const DeviceCert before = a.link->contact("bruno")->cert;
      PinWrites writes;
      if (by_reload) {
        ASSERT_TRUE(run(a.link->refresh_contacts()));
      } else {
        auto r = run(a.link->add_contact("bruno"));
        // An adoption reports the broken certificate, while a reload skips that record and still
        // succeeds as a whole.
        if (c.broken) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().text(), "the server sent an invalid certificate");
        } else {
          ASSERT_TRUE(r && *r) << (r ? "waiting" : r.error().text());
          EXPECT_EQ((*r)->cert, c.replaced ? shown : before);
        }
      }
      EXPECT_EQ(a.link->contact("bruno")->cert, c.replaced ? shown : before);
      EXPECT_EQ(a.pins_on_disk().at(b.name).cert, c.replaced ? shown : before);
      EXPECT_EQ(writes.of(a), c.replaced ? 1u : 0u);
      // A rotation under the same device key is silent: it is written to disk, but needs no event
      // and no cut-off.
      EXPECT_TRUE(a.drain().empty());
      EXPECT_TRUE(a.engine->take().empty());
    }
  }
}

TEST_F(ContactsTest, RemovingCallsTheServerThenForgetsThePinAndCutsItsDeviceOff) {
  befriend(a, b);
  ASSERT_TRUE(run(a.link->remove_contact("bruno")));
  EXPECT_EQ(server.requests("POST", "/v1/contacts/remove").back().body, R"({"username":"bruno"})");
  EXPECT_FALSE(accounts.connected(a.name, b.name));
  EXPECT_EQ(a.link->contact("bruno"), std::nullopt);
  // An explicit removal deletes the pin. A contact merely missing from a reloaded list keeps its
  // pin, marked as not connected.
  EXPECT_TRUE(a.pins_on_disk().empty());
  EXPECT_EQ(a.engine->take(),
            (std::vector<EngineCall>{EngineCall::disconnect(b.device_key()), EngineCall::retry(b.device_key())}));
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});

  // Not pinned: still asked of the server, nothing cut off, still announced.
  PinWrites writes;
  const auto calls = server.count("POST", "/v1/contacts/remove");
  ASSERT_TRUE(run(a.link->remove_contact("carla")));
  EXPECT_EQ(server.count("POST", "/v1/contacts/remove"), calls + 1);
  EXPECT_TRUE(a.engine->take().empty());
  EXPECT_EQ(writes.of(a), 0u);
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});

  // A refused removal leaves the pins alone.
  befriend(a, b);
  // The server is asked before the pins are touched, so its 404 leaves bruno pinned and emits
  // nothing.
  server.script("POST", "/v1/contacts/remove", {Step::answer(Reply::error(404, api::ApiErrorCode::NotFound))});
  EXPECT_EQ(run(a.link->remove_contact("bruno")).error().kind, Kind::Api);
  EXPECT_TRUE(a.link->contact("bruno"));
  EXPECT_TRUE(a.drain().empty());
}

TEST_F(ContactsTest, MarkingAnOwnDeviceHasThreeAnswers) {
  befriend(a, b);
  PinWrites writes;
  // The answers mirror DirState::set_mine: no pin of that name is an error, a mark that is already
  // right succeeds without a write, and a real change is saved and announced.
  auto none = run(a.link->set_mine("carla", true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "@carla is not a connected contact");

  ASSERT_TRUE(run(a.link->set_mine("bruno", false)));  // already not mine
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(writes.of(a), 0u);

  ASSERT_TRUE(run(a.link->set_mine("bruno", true)));
  EXPECT_EQ(a.drain(), std::vector<LinkEvent>{kChanged});
  EXPECT_EQ(writes.of(a), 1u);
  EXPECT_TRUE(a.link->contact("bruno")->mine);
  EXPECT_TRUE(a.pins_on_disk().at(b.name).mine);
}

// Reloads, adds and removals from several tasks at once: each update is installed whole,
// and the pins file holds the last one installed.
TEST_F(ContactsTest, InterleavedUpdatesLeaveThePinsFileEqualToTheLastInstalledPins) {
  std::vector<Person*> others = {&b, &person("carla"), &person("dario"), &person("elena")};
  // All four add anna beforehand, so her adds below can connect at once instead of waiting.
  for (Person* o : others) ASSERT_TRUE(run(o->link->add_contact("anna")));

  std::vector<std::future<bool>> tasks;
  // Each task gets a strand of its own, so the strands do not put the tasks in order among
  // themselves.
  auto on_strand = [&](auto task) {
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task), boost::asio::use_future);
  };
  for (int round = 0; round < 3; ++round) {
    for (Person* o : others) {
      // The lambdas capture nothing on purpose: parameters are copied into the coroutine's frame,
      // while captures would die with the lambda object at the end of the iteration, with the
      // coroutine still running.
      auto add = [](const ServerLink* l, std::string n) -> boost::asio::awaitable<bool> {
        co_return static_cast<bool>(co_await l->add_contact(std::move(n)));
      };
      auto drop = [](const ServerLink* l, std::string n) -> boost::asio::awaitable<bool> {
        co_return static_cast<bool>(co_await l->remove_contact(std::move(n)));
      };
      auto reload = [](const ServerLink* l) -> boost::asio::awaitable<bool> {
        co_return static_cast<bool>(co_await l->refresh_contacts());
      };
      tasks.push_back(on_strand(add(a.link.get(), o->name.text())));
      tasks.push_back(on_strand(reload(a.link.get())));
      // One removal among 24 adds and reloads. The last round adds bruno again, but may overtake
      // the removal.
      if (round == 1 && o == others[0]) tasks.push_back(on_strand(drop(a.link.get(), o->name.text())));
    }
  }
  // Waiting for every task also keeps the link alive for as long as they use its raw pointer.
  for (auto& t : tasks) EXPECT_TRUE(t.get());

  // The lambda returns the map by value, so this is a copy that can still be compared after anna
  // is opened again.
  const auto live = a.shared().with_directory([](const DirState& d) { return d.contacts(); });
  EXPECT_EQ(a.pins_on_disk(), live);
  // After the removal, bruno is added again as a waiting add or connected; the others stay connected.
  for (Person* o : std::vector<Person*>(others.begin() + 1, others.end())) {
    ASSERT_TRUE(live.contains(o->name)) << o->name.text();
    EXPECT_TRUE(live.at(o->name).trusted());
  }
  // Opening anna again shows that the file can also be loaded back into the same pins.
  open(a);
  EXPECT_EQ(a.shared().with_directory([](const DirState& d) { return d.contacts(); }), live);
}

}  // namespace contacts_test
}  // namespace kivo::link::test
