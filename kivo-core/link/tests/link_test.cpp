// The link facade: opening from the link directory, the link state and its events,
// shutting down and dropping the link, pin updates, the account status and the contact
// views.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-core/link/account_file.hpp"
#include "kivo-core/link/link.hpp"
#include "contacts_support.hpp"
#include "kivo-core/util/private_file.hpp"
#include "testing/async_support.hpp"
#include "testing/link_probe.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {
namespace link_test {

using namespace std::chrono_literals;
using kivo::testing::link_shared;
using kivo::testing::LogCapture;
using kivo::testing::TempDir;

// Overlapping hits count too, since each search restarts one character after the last hit: "aa" in
// "aaa" gives 2.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls the condition from the test's thread (the link's work runs on the runtime).
template <class F>
void wait_until(F done) {
  // The deadline turns a condition that never holds into a failure instead of a hang. ASSERT_LT
  // returns from this helper alone, so the calling test still runs on after the failure is
  // recorded.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the condition never held";
    std::this_thread::sleep_for(1ms);
  }
}

// The directory and the key store belong to the fixture, not to a link, so a test can close a link
// and open another over the same files and keys. Members go in reverse order, which keeps the
// directory until the key store is gone.
class LinkFacadeTest : public kivo::testing::RuntimeFixture {
 protected:
  LinkConfig config() const {
    LinkConfig c;
    c.server_url = "https://kivo.example";
    // Two levels below the temporary directory and not created here, so a successful open has to
    // make the parent as well.
    c.link_dir = tmp / "engine" / "link";
    c.relay_url = "https://relay.kivo.example";
    return c;
  }
  // Hands the failure back for tests that expect one; open() below throws instead, so a test that
  // needs a link stops with the error's text.
  LinkResult<ServerLink::Opened> try_open(LinkConfig c) {
    return ServerLink::open(std::move(c), keys, engine::Executors::of(rt));
  }
  ServerLink::Opened open(LinkConfig c) {
    auto o = try_open(std::move(c));
    if (!o) throw std::runtime_error(o.error().text());
    return std::move(*o);
  }
  ServerLink::Opened open() { return open(config()); }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return kivo::testing::run_on(rt, std::move(a));
  }
  // Starts `a` on a strand of its own; its result comes through the future.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> a) {
    // Returns at once, so the test's thread can act while the coroutine runs. An exception thrown
    // inside is kept and rethrown by the future's get().
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(a), boost::asio::use_future);
  }

  // Pins the record through the link's update cycle.
  LinkResult<Applied> adopt(const ServerLink& link, api::Contact c) {
    // The change owns its record, so it does not depend on the caller's argument while the update
    // coroutine runs. run() then blocks until the update is done, which keeps the borrowed link
    // valid.
    auto change = [c = std::move(c)](DirState& d) { return d.apply_contact(c); };
    return run(link_shared(link)->update_pins(std::move(change)));
  }

  // Takes what is queued now and never waits, so call it after the emitting call has finished. It
  // also empties the queue, so a later drain shows just the newer events.
  static std::vector<LinkEvent> drain(async::Receiver<LinkEvent>& rx) {
    std::vector<LinkEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  TempDir tmp;
  KeyStore keys = *KeyStore::open(std::make_shared<MemorySecretStore>(),
                                  std::make_shared<SoftwareDeviceSigner>(*SoftwareDeviceSigner::generate()));
};

// ---- opening ----

TEST_F(LinkFacadeTest, OpenRefusesUrlsThatBreakTheRule) {
  struct Case {
    const char* server;
    std::optional<std::string> relay;
    bool opt_in;
    // The full text, prefix included, so a change in wording at any layer shows up here.
    std::string text;
  };
  const std::string release_only = " (plain http:// is allowed only for loopback hosts in release builds)";
  const std::vector<Case> cases = {
      {"ftp://kivo.example", std::nullopt, false,
       "unexpected server response: the server URL must start with http:// or https://"},
      {"http://kivo.example", std::nullopt, false,
       "unexpected server response: the server URL must use https://" + release_only},
      {"https://kivo.example", "http://relay.kivo.example", false,
       "unexpected server response: the relay URL must use https://" + release_only},
      {"https://kivo.example", "https://", false, "unexpected server response: the relay URL is not a valid URL"},
      {"http://kivo.example", "wss://relay.kivo.example", true,
       "unexpected server response: the relay URL must start with https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    LinkConfig cfg = config();
    cfg.server_url = c.server;
    cfg.relay_url = c.relay;
    cfg.allow_plain_http = c.opt_in;
    auto o = try_open(cfg);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind, LinkError::Kind::Api);
    EXPECT_EQ(o.error().text(), c.text);
    // All rows share one directory path, so a directory made by one row would also fail the rows
    // after it.
    EXPECT_FALSE(std::filesystem::exists(cfg.link_dir));  // nothing made before the URLs passed
  }
  // With the opt-in, plain http is fine for both, and no relay at all is fine too.
  LinkConfig cfg = config();
  cfg.server_url = "http://kivo.example";
  cfg.relay_url = "http://relay.kivo.example";
  cfg.allow_plain_http = true;
  // The opened link is a temporary and is gone at the end of this statement, before the next open
  // uses the same directory.
  EXPECT_TRUE(try_open(cfg));
  cfg = config();
  cfg.relay_url.reset();
  EXPECT_TRUE(try_open(cfg));
}

TEST_F(LinkFacadeTest, OpenFailsWhenTheLinkDirectoryCannotBeMade) {
  std::filesystem::create_directories(tmp / "engine");
  // A regular file now holds the path where the link directory should be.
  kivo::testing::write_file(tmp / "engine" / "link", std::string_view("a file"));
  auto o = try_open(config());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind, LinkError::Kind::KeyStore);
  EXPECT_EQ(o.error().text(), "key store: creating the link directory: " + std::generic_category().message(ENOTDIR));

  LinkConfig below = config();
  // Here the file is a parent of the wanted directory rather than the directory itself; both cases
  // must report the same ENOTDIR text.
  below.link_dir = tmp / "engine" / "link" / "deeper";
  auto o2 = try_open(below);
  ASSERT_FALSE(o2);
  EXPECT_EQ(o2.error().text(), "key store: creating the link directory: " + std::generic_category().message(ENOTDIR));
}

TEST_F(LinkFacadeTest, TheOptInIsWarnedOncePerOpen) {
  const std::string_view warning = "plain http:// server and relay URLs are allowed (operator opt-in)";
  // One capture spans all three opens, so the counts add up: 0 without the opt-in, then 1, then 2.
  LogCapture log;
  {
    auto plain = open();  // no opt-in
  }
  EXPECT_EQ(count_of(log.text(), warning), 0u);
  // The warning follows the flag and not the URLs, so it is due even though both URLs are https.
  LinkConfig cfg = config();  // https only, yet opted in
  cfg.allow_plain_http = true;
  {
    auto first = open(cfg);
  }
  EXPECT_EQ(count_of(log.text(), warning), 1u);
  {
    auto second = open(cfg);
  }
  EXPECT_EQ(count_of(log.text(), warning), 2u);
}

TEST_F(LinkFacadeTest, AFreshLinkHasNothingYet) {
  auto [link, events] = open();
  EXPECT_TRUE(std::filesystem::is_directory(config().link_dir));
  // A link starts in Connecting, and the empty event queue checked below shows that this first
  // state is not announced; a reader has to ask state() for it.
  EXPECT_EQ(link.state(), LinkState::Connecting);
  EXPECT_FALSE(link_shared(link)->stopping());
  EXPECT_EQ(link.account_status(), std::nullopt);
  EXPECT_TRUE(link.contacts().contacts.empty());
  // Both pointers are null right after open, so code that reaches through the shared state has to
  // allow for that.
  EXPECT_EQ(link_shared(link)->engine(), nullptr);
  EXPECT_EQ(link_shared(link)->hooks(), nullptr);
  EXPECT_EQ(link.debug(), "ServerLink(https://kivo.example)");
  EXPECT_EQ(link_shared(link)->pins().path(), config().link_dir / "contacts.cbor");
  EXPECT_FALSE(events.try_recv());
}

TEST_F(LinkFacadeTest, AReopenRestoresPinsAndAccountStatus) {
  {
    auto [link, events] = open();
    ASSERT_EQ(adopt(link, record("anna", dev_a())), Applied::of(Applied::Kind::Connected));
    ASSERT_EQ(adopt(link, record("bob", dev_b())), Applied::of(Applied::Kind::Connected));
    run(link_shared(link)->set_account(api::AccountStatus::Approved));
    // These edits bypass update_pins and touch just the directory in memory; the second open must
    // show no trace of them.
    link_shared(link)->with_directory([](DirState& d) {
      d.set_presence(dev_a().device_key(), {true, std::nullopt});
      d.apply_snapshot({});
    });
    // Runs shutdown to its end before the scope drops the link, so the second open reads files
    // that are no longer being written.
    run(link.shutdown());
  }
  auto [link, events] = open();
  EXPECT_EQ(link.account_status(), api::AccountStatus::Approved);
  EXPECT_EQ(link.state(), LinkState::Connecting);
  const auto view = link.contacts();
  // Asserted before the indexing below, which would otherwise read past the end of a shorter list.
  ASSERT_EQ(view.contacts.size(), 2u);
  EXPECT_EQ(view.contacts[0].username, name("anna"));
  EXPECT_EQ(view.contacts[0].cert, dev_a().cert());
  EXPECT_FALSE(view.contacts[0].online);  // presence is never kept
  link_shared(link)->with_directory([](const DirState& d) {
    EXPECT_TRUE(d.presence().empty());
    EXPECT_FALSE(d.presence_live());
    // Loading pins from the file does not count as a change; the counter starts again at 0 with
    // two contacts present.
    EXPECT_EQ(d.changes(), 0u);
  });
  EXPECT_FALSE(events.try_recv());
}

TEST_F(LinkFacadeTest, OpenSkipsDamagedFiles) {
  std::filesystem::create_directories(config().link_dir);
  // The byte 0xff is CBOR's "break" code, which cannot begin an item, so decoding fails at the
  // first byte.
  kivo::testing::write_file(config().link_dir / "contacts.cbor", std::string_view("\xff not cbor"));
  // The status file holds the bare lower-case word, such as "pending"; the capital letter and the
  // newline make this one unreadable.
  kivo::testing::write_file(config().link_dir / "account", std::string_view("Approved\n"));
  LogCapture log;
  auto [link, events] = open();
  EXPECT_TRUE(link.contacts().contacts.empty());
  EXPECT_EQ(link.account_status(), std::nullopt);
  // Damage is passed over silently: the open succeeds, the data counts as absent and nothing is
  // logged.
  EXPECT_EQ(log.text(), "");
  // The damaged file is left for the next save to replace.
  EXPECT_EQ(kivo::testing::read_file(config().link_dir / "contacts.cbor").size(), 10u);
}

// ---- state and stopping ----

TEST_F(LinkFacadeTest, SetStateEmitsOnlyOnChange) {
  auto [link, events] = open();
  auto watcher = link_shared(link)->watch_state();
  LogCapture log;
  // The same state the link was opened with, so neither the watcher nor the event queue may notice
  // it.
  link_shared(link)->set_state(LinkState::Connecting);
  EXPECT_FALSE(watcher.has_changed());
  link_shared(link)->set_state(LinkState::Online);
  link_shared(link)->set_state(LinkState::Online);
  link_shared(link)->set_state(LinkState::Offline);
  EXPECT_TRUE(watcher.has_changed());
  // Three calls after the first give two events, because the repeated Online is dropped. The queue
  // keeps each step, while the watcher just reports that something moved.
  EXPECT_EQ(drain(events), (std::vector<LinkEvent>{LinkEvent::State{LinkState::Online},
                                                   LinkEvent::State{LinkState::Offline}}));
  EXPECT_EQ(count_of(log.text(), "server link state"), 2u);
  EXPECT_EQ(link.state(), LinkState::Offline);
}

TEST_F(LinkFacadeTest, ShutdownWaitsForAPinWriteUnderWay) {
  auto [link, events] = open();
  // Two signals in opposite directions: "entered" tells the test that the write has begun,
  // "release" lets the write go on. They are declared before the hook that refers to them, so they
  // outlive it.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> paused{false};
  ScopedFileFault hold_the_write([&](FileStage stage, const std::filesystem::path& p) {
    // The exchange lets just the first write of the pins stop here; a second set_value on the same
    // promise would throw.
    if (stage == FileStage::Write && p.filename() == "contacts.cbor" && !paused.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    // An empty error code means no fault, so the write goes on normally after the pause.
    return std::error_code();
  });

  auto change = [](DirState& d) { return d.apply_contact(record("anna", dev_a())); };
  auto update = start(link_shared(link)->update_pins(std::move(change)));
  // From here on the save is known to be under way, so the steps below fall between the copy being
  // made and its install.
  entered.get_future().wait();
  // Presence recorded while the copy is being saved survives the install.
  link_shared(link)->with_directory([](DirState& d) {
    d.apply_snapshot({{dev_a().device_key(), true, addr_of(dev_a())}});
  });

  auto stopped = start(link.shutdown());
  // Stopped becomes visible before shutdown finishes, so seeing that state does not mean the files
  // are at rest; the shutdown coroutine's completion does.
  wait_until([&] { return link.state() == LinkState::Stopped; });
  EXPECT_TRUE(link_shared(link)->stopping());
  // Still pending after 100 ms because the write is held in the hook.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  // Must come before the two get() calls: shutdown waits for the write and the write waits for
  // this, so the other order would never end.
  release.set_value();
  stopped.get();
  EXPECT_EQ(update.get(), Applied::of(Applied::Kind::Connected));

  // Read from disk, not from the link: an update begun before shutdown is still saved in full.
  EXPECT_EQ(load_pins(link_shared(link)->pins().path()).contacts().size(), 1u);
  const auto anna = link.contact("anna");
  ASSERT_TRUE(anna);
  EXPECT_TRUE(anna->online);
  // Stopped is the one event queued; the pin update itself put nothing into the channel.
  EXPECT_EQ(drain(events), std::vector<LinkEvent>{LinkEvent::State{LinkState::Stopped}});

  // A second shutdown changes nothing and emits nothing.
  run(link.shutdown());
  EXPECT_EQ(link.state(), LinkState::Stopped);
  EXPECT_FALSE(events.try_recv());
}

TEST_F(LinkFacadeTest, DroppingEveryCopySetsTheStopValue) {
  auto opened = open();
  auto events = std::move(opened.events);
  // Weak, so that the test's own handle does not keep the shared state alive.
  std::weak_ptr<Shared> shared = link_shared(opened.link);
  // The watcher may outlive the shared state: it is still in scope when the weak pointer is found
  // expired below.
  auto stop = link_shared(opened.link)->watch_stop();
  std::optional<ServerLink> copy = opened.link;
  {
    // Moves one handle out and destroys it. The copy remains, so the stop value must stay false.
    auto gone = std::move(opened.link);
  }
  EXPECT_FALSE(stop.borrow());
  // A task of the link still holds the shared state.
  std::shared_ptr<Shared> task = shared.lock();
  copy.reset();
  // Stop is tied to the link handles and not to the shared state, which the task still holds; that
  // is how running work learns that it should end.
  EXPECT_TRUE(stop.borrow());
  EXPECT_EQ(task->state(), LinkState::Connecting);  // only shutdown sets Stopped
  EXPECT_FALSE(events.try_recv());
  // The last reference goes here, and with it the sending side of the event channel, so the
  // receiver sees it closed.
  task.reset();
  EXPECT_TRUE(shared.expired());
  EXPECT_TRUE(events.is_closed());
}

TEST_F(LinkFacadeTest, EventsAfterTheReceiverWentAreLost) {
  auto opened = open();
  { auto rx = std::move(opened.events); }
  // With no receiver left, emitting must neither throw nor block, and the state must change all
  // the same.
  link_shared(opened.link)->set_state(LinkState::Online);
  link_shared(opened.link)->emit(LinkEvent::ContactsChanged{});
  EXPECT_EQ(opened.link.state(), LinkState::Online);
}

// ---- pin updates ----

TEST_F(LinkFacadeTest, AFailedPinWriteChangesNothing) {
  auto [link, events] = open();
  ASSERT_TRUE(adopt(link, record("anna", dev_a())));
  const auto file = link_shared(link)->pins().path();
  const auto before = kivo::testing::read_file(file);
  {
    LogCapture log;
    // Fails the step that would put the new data in place, so the earlier file has to keep its
    // exact bytes.
    ScopedFileFault fault(FileStage::Rename, std::errc::io_error);
    auto r = adopt(link, record("bob", dev_b()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::KeyStore);
    EXPECT_EQ(r.error().text(),
              "key store: saving the contact pins: " + IoError::os(EIO).text());
    EXPECT_NE(log.text().find("could not save the contact pins"), std::string::npos);
  }
  EXPECT_EQ(kivo::testing::read_file(file), before);
  EXPECT_EQ(link.contact("bob"), std::nullopt);
  // The count is still 1, from anna. The change for bob was made on a copy that was dropped when
  // the save failed.
  link_shared(link)->with_directory([](const DirState& d) { EXPECT_EQ(d.changes(), 1u); });

  // A change that moves no saved data is installed without a write.
  std::filesystem::remove(file);
  // Anna's record is the one already pinned and dora is just waiting, so the pins stay equal. With
  // the file removed beforehand, a needless write would show by bringing it back.
  auto waiting_only = [](DirState& d) { return d.reconcile({{record("anna", dev_a())}, {{name("dora"), 4}}}); };
  auto r = run(link_shared(link)->update_pins(std::move(waiting_only)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events, std::vector<LinkEvent>{LinkEvent::ContactsChanged{}});
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(link.contacts().waiting.size(), 1u);
}

// ---- the account status ----

TEST_F(LinkFacadeTest, SetAccountWritesTheFileOnlyOnChange) {
  auto [link, events] = open();
  const auto file = config().link_dir / "account";
  auto set = [&](std::optional<api::AccountStatus> s) { run(link_shared(link)->set_account(s)); };

  set(std::nullopt);  // none while none: nothing at all
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(events.try_recv());

  set(api::AccountStatus::Pending);
  EXPECT_EQ(kivo::testing::read_file(file), (std::vector<std::uint8_t>{'p', 'e', 'n', 'd', 'i', 'n', 'g'}));
  // A marker in place of the real content, so that a rewrite can be seen.
  kivo::testing::write_file(file, std::string_view("touched"));
  set(api::AccountStatus::Pending);  // the status already held: no write
  EXPECT_EQ(kivo::testing::read_file(file).size(), 7u);
  // "touched" and "pending" are both 7 bytes long, so the size alone proves nothing; the first
  // letter tells them apart.
  EXPECT_EQ(kivo::testing::read_file(file)[0], 't');
  set(api::AccountStatus::Unknown);
  EXPECT_EQ(link.account_status(), api::AccountStatus::Unknown);
  EXPECT_EQ(read_account_file(config().link_dir), std::nullopt);  // "unknown" is not read back
  set(std::nullopt);
  // Going back to no status deletes the file instead of leaving an empty one.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(link.account_status(), std::nullopt);
  // Clearing the status emits no event, so four effective steps and one repeat leave just these
  // two.
  EXPECT_EQ(drain(events), (std::vector<LinkEvent>{LinkEvent::Account{api::AccountStatus::Pending},
                                                   LinkEvent::Account{api::AccountStatus::Unknown}}));

  // A file that cannot be written: logged, and the status changes all the same.
  std::filesystem::create_directory(file);
  LogCapture log;
  set(api::AccountStatus::Approved);
  // A failed save of the status is not fatal, unlike a failed pin save, which leaves the directory
  // as it was.
  EXPECT_NE(log.text().find("account status not saved"), std::string::npos);
  EXPECT_EQ(link.account_status(), api::AccountStatus::Approved);
  EXPECT_EQ(drain(events), std::vector<LinkEvent>{LinkEvent::Account{api::AccountStatus::Approved}});
}

// ---- contact views ----

class LinkContactsTest : public LinkFacadeTest {
 protected:
  void SetUp() override {
    // Builds one contact of each sort: bob and bobby connected, boba pinned to one key but
    // presenting another, bort removed. The pins go in out of name order so that the sorting in
    // the view is really tested.
    link_shared(link)->with_directory([](DirState& d) {
      StoredContact questioned = pin("boba", dev_b());
      questioned.presented_key = dev_x().device_key();
      d.put(pin("bobby", dev_a()));
      d.put(questioned);
      d.put(pin("bort", dev_x(), false));
      d.put(pin("bob", dev_c()));
      d.reconcile({{record("bobby", dev_a()), {name("boba"), dev_x().device_key(), dev_x().cert(), 1},
                    record("bob", dev_c())},
                   {{name("zed"), 9}, {name("amy"), 8}}});
      d.set_presence(dev_a().device_key(), {true, std::nullopt});
      // This is the key pinned for boba, marked online on purpose: the view must still show the
      // contact as offline while its key is in question.
      d.set_presence(dev_b().device_key(), {true, std::nullopt});
    });
  }
  // Opened during construction, after the base class has made the directory and the keys. The
  // reference below points into this member, so it has to be declared after it.
  ServerLink::Opened opened = open();
  ServerLink& link = opened.link;
};

TEST_F(LinkContactsTest, ContactsListsConnectedAndQuestionedInByteOrder) {
  const auto view = link.contacts();
  std::vector<std::string> names;
  for (const auto& c : view.contacts) names.push_back(c.username.text());
  // A name sorts before longer names that begin with it, hence bob first; then "boba" comes before
  // "bobby" because a is less than b. The removed bort is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "boba", "bobby"}));
  EXPECT_EQ(view.contacts[1].status, ContactStatus::key_changed(dev_x().device_key()));
  EXPECT_FALSE(view.contacts[1].online);
  EXPECT_TRUE(view.contacts[2].online);
  EXPECT_FALSE(view.contacts[0].online);
  // The waiting list keeps the order it was given, zed before amy, and is not sorted like the
  // contacts.
  EXPECT_EQ(view.waiting, (std::vector<api::WaitingAdd>{{name("zed"), 9}, {name("amy"), 8}}));

  // Lookup drops the leading @ and ignores case, and it still finds a removed contact that the
  // list leaves out.
  EXPECT_EQ(link.contact("@BORT")->status, ContactStatus::removed());
  // A malformed name gives the same empty result as an unknown one; device_of, by contrast,
  // reports it as an error.
  EXPECT_EQ(link.contact("no such name!"), std::nullopt);
  EXPECT_EQ(link.contact("carl"), std::nullopt);
}

TEST_F(LinkContactsTest, DeviceOfTable) {
  // A row with a key expects success and ignores the error text; a row without one expects exactly
  // that text.
  struct Case {
    const char* text;
    std::optional<DeviceKey> key;
    std::string error;
  };
  // The removed bort and the unknown carl get the same wording, so the text does not tell the two
  // apart.
  const std::vector<Case> cases = {
      {"@Bobby", dev_a().device_key(), ""},
      {"bob", dev_c().device_key(), ""},
      {"b", std::nullopt, "invalid username: a username has 3 to 24 characters"},
      {"bo b", std::nullopt, "invalid username: a username uses only a-z, 0-9, dot, and underscore"},
      {"boba", std::nullopt, "@boba presents a different device key; transfers are blocked"},
      {"bort", std::nullopt, "@bort is not a connected contact"},
      {"carl", std::nullopt, "@carl is not a connected contact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = link.device_of(c.text);
    if (c.key) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.key);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The changed key has a kind of its own, so callers can tell it from a bad name without
  // comparing texts.
  EXPECT_EQ(link.device_of("boba").error().kind, LinkError::Kind::KeyChanged);
  EXPECT_EQ(link.device_of("b").error().kind, LinkError::Kind::InvalidUsername);
}

}  // namespace link_test
}  // namespace kivo::link::test
