// The App's send path against registered devices on one local server: the main transfer
// and its album copies, the peer lookup with its one contacts refresh, the request's
// argument rules, cancel and album messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "app_fixture.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-ffi/app/model/model.hpp"
#include "testing/linked_devices.hpp"
#include "testing/log_capture.hpp"

namespace kivo::app::test {
namespace send_test {

using Code = KivoErrorCode;
using kivo::testing::LinkedDevice;

class SendTest : public AppTest {
 protected:
  SendTest() { pumpless = true; }

  // The App's account "anna" on the devices' server, with an engine; the devices' links
  // are opened but not started.
  void SetUp() override {
    auto c = config();
    c.server_url = net.server.https_url();
    c.relay_url = net.relay_url();
    auto o = options();
    o.server_ca = net.server.ca_der();
    o.engine_binding->relay_roots_pem = net.relay.certificate_pem();
    auto keys = new_keys();
    keys->device_answer = ready;
    auto r = init_with(std::move(c), keys, std::move(o));
    ASSERT_TRUE(r) << r.error().debug();
    app = r->app;
    enrol_on_net();
  }

  void enrol_on_net() {
    auto l = app->link();
    ASSERT_TRUE(l);
    auto& keys = link_shared(*l)->key_store();
    auto secrets = *keys.current_secrets();
    auto cert = LocalIdentity::certify(device, secrets.transport, secrets.hold, 1, system_wall_clock()->unix_seconds());
    ASSERT_TRUE(cert);
    auto finished = run(finish_registration(keys, anna, cert->cert()));
    ASSERT_TRUE(finished) << finished.error().text();
    net.accounts.add_account(anna, cert->cert());
    auto read = run(l->fetch_account());
    ASSERT_TRUE(read) << read.error().text();
  }

  // Contacts on the server, pinned on both sides.
  void befriend(LinkedDevice& d) {
    auto asked = run(app->link()->add_contact(d.name.text()));
    ASSERT_TRUE(asked) << asked.error().text();
    auto back = run(d.link->add_contact(anna.text()));
    ASSERT_TRUE(back && *back);
    auto listed = run(app->link()->refresh_contacts());
    ASSERT_TRUE(listed) << listed.error().text();
  }
  // Started and reachable.
  LinkedDevice& online(std::string_view name) {
    auto& d = net.add(name);
    befriend(d);
    net.start(d);
    net.wait_online(d);
    return d;
  }

  void start_engine() {
    auto started = run(locked_start(*app));
    ASSERT_TRUE(started) << started.error().debug();
  }
  static awaitable<AppResult<>> locked_start(App& a) {
    auto guard = co_await AppInternals::control(a).lock();
    co_return co_await AppInternals::try_start_engine(a);
  }
  static awaitable<std::shared_ptr<engine::EventSubscriber>> subscribe(App& a) {
    auto slot = co_await AppInternals::engine(a).read();
    co_return std::make_shared<engine::EventSubscriber>((**slot).subscribe());
  }
  // The sends the engine added since the subscription.
  static std::vector<engine::TransferEvent::Added> added(const std::shared_ptr<engine::EventSubscriber>& events) {
    std::vector<engine::TransferEvent::Added> out;
    while (auto d = events->try_recv()) {
      if (d->index() != 0) continue;
      if (auto* a = std::get_if<engine::TransferEvent::Added>(&std::get<0>(*d).value)) out.push_back(*a);
    }
    return out;
  }

  AppResult<std::string> send(std::string peer, std::vector<std::string> paths,
                              std::vector<std::optional<std::string>> names = {},
                              std::optional<std::string> note = std::nullopt,
                              std::optional<std::string> album = std::nullopt) {
    return run(app->send(std::move(peer), std::move(paths), std::move(names), std::move(note), std::move(album)));
  }

  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = tmp / "files" / name;
    fs::create_directories(p.parent_path());
    kivo::testing::write_file(p, text);
    return p.string();
  }

  const Username anna = user("anna");
  kivo::testing::LinkedDevices net{rt};
  std::shared_ptr<App> app;
};

bool saved_file(const LinkedDevice& d, const std::string& name, const std::string& text) {
  const fs::path p = d.save_dir() / name;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto bytes = kivo::testing::read_file(p);
  return std::string(bytes.begin(), bytes.end()) == text;
}

// Two files to bruno in an album of anna, bruno, carla and dario: bruno gets the main
// transfer, carla and dario a copy each with the same files, note and album id; the main
// id comes back and the history keeps every source, the copies marked album-only.
TEST_F(SendTest, AnAlbumSendCopiesToTheOtherMembers) {
  auto& bruno = online("bruno");
  auto& carla = online("carla");
  auto& dario = online("dario");
  start_engine();
  auto made = AppInternals::albums(*app)->create("trip", {bruno.name, carla.name, dario.name});
  ASSERT_TRUE(made);
  const AlbumId album = made->album.id;
  run(AppInternals::send_album_messages(*app, made->messages));

  const auto one = file("one.txt", "first file");
  const auto two = file("two.txt", "second file, longer");
  auto events = run(subscribe(*app));
  auto id = send("bruno", {one, two}, {}, std::string("for the trip"), "  " + album.to_base64() + " ");
  ASSERT_TRUE(id) << id.error().debug();
  const auto main = TransferId::from_base64(*id);
  ASSERT_TRUE(main);

  const auto sends = added(events);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].id, *main);
  const std::vector<DeviceKey> peers = {bruno.device_key(), carla.device_key(), dario.device_key()};
  for (std::size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sends[i].peer, peers[i]);
    EXPECT_EQ(sends[i].album, album);
    EXPECT_EQ(sends[i].note, "for the trip");
    ASSERT_EQ(sends[i].files.size(), 2u);
    EXPECT_EQ(sends[i].files[0].name, "one.txt");
    EXPECT_EQ(sends[i].files[1].name, "two.txt");
  }
  for (const LinkedDevice* d : {&bruno, &carla, &dario}) {
    net.wait([&] { return saved_file(*d, "one.txt", "first file") && saved_file(*d, "two.txt", "second file, longer"); });
  }
  // The sources and the album-only marks wait in the model for the engine's events.
  const std::vector<fs::path> sources = {fs::path(one), fs::path(two)};
  AppInternals::model(*app).with([&](Model& m) {
    for (const auto& s : sends) (void)m.apply(engine::TransferEvent{s}, std::chrono::steady_clock::now(), now_ms());
    for (std::size_t i = 0; i < sends.size(); ++i) {
      SCOPED_TRACE(i);
      const auto* e = m.entry(sends[i].id);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->record.album_only, i != 0);
      ASSERT_EQ(e->record.files.size(), 2u);
      EXPECT_EQ(e->record.files[0].source_path, sources[0]);
      EXPECT_EQ(e->record.files[1].source_path, sources[1]);
    }
  });
}

// The album checks come before any transfer: a blank album is none, a text that is no
// album id is "unknown album", an album the peer is not in is refused.
TEST_F(SendTest, TheAlbumIsCheckedBeforeAnyTransferStarts) {
  auto& bruno = online("bruno");
  auto& carla = net.add("carla");
  befriend(carla);
  start_engine();
  const auto one = file("one.txt", "x");
  auto without_bruno = AppInternals::albums(*app)->create("others", {carla.name});
  ASSERT_TRUE(without_bruno);

  struct Case {
    std::string album;
    std::optional<Code> code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"   ", std::nullopt, ""},
      {"not an album id!", Code::UnknownAlbum, "unknown album"},
      {AlbumId{}.to_base64(), Code::UnknownAlbum, std::string(albums::to_text(albums::AlbumError::UnknownAlbum))},
      {without_bruno->album.id.to_base64(), Code::AlbumNotAllowed,
       std::string(albums::to_text(albums::AlbumError::NotAllowed))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.album);
    auto events = run(subscribe(*app));
    auto r = send("bruno", {one}, {}, std::nullopt, c.album);
    const auto sends = added(events);
    if (!c.code) {
      ASSERT_TRUE(r) << r.error().debug();
      ASSERT_EQ(sends.size(), 1u);
      EXPECT_EQ(sends[0].peer, bruno.device_key());
      EXPECT_FALSE(sends[0].album);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.code);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_TRUE(sends.empty());
    }
  }
}

// Send-as names by position, the note's blank rule, and an empty path list.
TEST_F(SendTest, NamesNotesAndPathsFollowTheRequest) {
  online("bruno");
  start_engine();
  const auto one = file("one.txt", "1");
  const auto two = file("two.txt", "2");

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> names;
    std::optional<std::string> note;
    std::vector<std::string> offered;
    std::optional<std::string> sent_note;
  };
  const std::vector<Case> cases = {
      {"fewer names", {one, two}, {std::string("first.txt")}, std::nullopt, {"first.txt", "two.txt"}, std::nullopt},
      {"more names", {one}, {std::string("a.txt"), std::string("b.txt")}, std::nullopt, {"a.txt"}, std::nullopt},
      {"a gap among the names", {one, two}, {std::nullopt, std::string("b.txt")}, std::nullopt, {"one.txt", "b.txt"},
       std::nullopt},
      {"a blank note", {one}, {}, std::string(" \t "), {"one.txt"}, std::nullopt},
      {"a note with spaces", {one}, {}, std::string("  see you  "), {"one.txt"}, std::string("  see you  ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = run(subscribe(*app));
    auto r = send("bruno", c.paths, c.names, c.note);
    ASSERT_TRUE(r) << r.error().debug();
    const auto sends = added(events);
    ASSERT_EQ(sends.size(), 1u);
    std::vector<std::string> offered;
    for (const auto& f : sends[0].files) offered.push_back(f.name);
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(sends[0].note, c.sent_note);
  }

  auto empty = send("bruno", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, Code::NoFiles);
  EXPECT_EQ(empty.error().message, "a send needs at least one file");
}

// A relative path goes to the engine and into the history made absolute.
TEST_F(SendTest, RelativePathsAreMadeAbsolute) {
  online("bruno");
  start_engine();
  file("rel.txt", "relative");
  const fs::path before = fs::current_path();
  fs::current_path(tmp / "files");
  auto events = run(subscribe(*app));
  auto r = send("bruno", {"rel.txt"});
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().debug();
  const auto sends = added(events);
  ASSERT_EQ(sends.size(), 1u);
  AppInternals::model(*app).with([&](Model& m) {
    (void)m.apply(engine::TransferEvent{sends[0]}, std::chrono::steady_clock::now(), now_ms());
    const auto* e = m.entry(sends[0].id);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->record.files.size(), 1u);
    EXPECT_EQ(e->record.files[0].source_path, tmp / "files" / "rel.txt");
  });
}

// The peer lookup: a contact made on the server that the link has not seen yet is found
// after exactly one contacts request; a person who is still no contact after it gives
// notAContact; a text that is no username is refused without one.
TEST_F(SendTest, APeerMissingFromTheCachedContactsIsLookedUpOnce) {
  // The link's event stream never opens here, so the new contact reaches it only through
  // the contacts request.
  std::vector<kivo::testing::EventsStep> silent(40, kivo::testing::EventsStep::unanswered());
  net.server.script_events(silent);
  start_engine();
  auto& elena = net.add("elena");
  auto asked = run(app->link()->add_contact("elena"));
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked) << "waits for elena";
  auto back = run(elena.link->add_contact(anna.text()));
  ASSERT_TRUE(back && *back);
  const auto one = file("one.txt", "1");

  struct Case {
    std::string peer;
    std::optional<Code> code;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"elena", std::nullopt, 1},
      {"elena", std::nullopt, 0},  // now cached
      {"nobody", Code::NotAContact, 1},
      {"NOT A NAME!", Code::InvalidUsername, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const auto before = net.server.count("GET", "/v1/contacts");
    auto r = send(c.peer, {one});
    EXPECT_EQ(net.server.count("GET", "/v1/contacts") - before, c.requests);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.code) << r.error().debug();
    }
  }
}

// Cancel takes an id with white space around it; an unknown or malformed id is an unknown
// transfer. Without an engine, cancel fails and album messages are dropped quietly.
TEST_F(SendTest, CancelAndAlbumMessages) {
  auto& bruno = online("bruno");
  start_engine();
  const auto big = file("big.bin", std::string(8u << 20, 'k'));
  auto id = send("bruno", {big});
  ASSERT_TRUE(id) << id.error().debug();
  auto cancelled = run(app->cancel("  " + *id + "\n"));
  EXPECT_TRUE(cancelled) << cancelled.error().debug();

  TransferId unknown;
  unknown.bytes.fill(0x42);
  for (const std::string& text : {unknown.to_base64(), std::string("not an id"), std::string()}) {
    SCOPED_TRACE(text);
    auto r = run(app->cancel(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::UnknownTransfer);
    EXPECT_EQ(r.error().message, "unknown transfer");
  }

  run([](App& a) -> awaitable<void> {
    auto guard = co_await AppInternals::control(a).lock();
    co_await AppInternals::stop_engine(a);
  }(*app));
  auto none = run(app->cancel(*id));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::EngineNotRunning);
  auto made = AppInternals::albums(*app)->create("later", {bruno.name});
  ASSERT_TRUE(made);
  ASSERT_FALSE(made->messages.empty());
  run(AppInternals::send_album_messages(*app, made->messages));
  auto r = send("bruno", {big});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::EngineNotRunning);
  EXPECT_EQ(r.error().message, "the engine is not running");
}

// A reset while the engine and the link run, for a key found invalidated: the engine and
// the link are gone, so is bruno's session with this device; the key items, the pins, the
// account file and the album book are deleted while history and state stay; the model
// holds no contacts or albums and tells the UI.
TEST_F(SendTest, AResetWhileRunningLeavesNoIdentityBehind) {
  auto& bruno = online("bruno");
  start_engine();
  ASSERT_TRUE(AppInternals::albums(*app)->create("trip", {bruno.name}));
  const auto one = file("one.txt", "kept in history");
  auto id = send("bruno", {one});
  ASSERT_TRUE(id) << id.error().debug();
  net.wait([&] { return saved_file(bruno, "one.txt", "kept in history"); });
  net.wait([&] { return bruno.inner()->sessions.live(device.device_key()) != nullptr; });
  AppInternals::refresh_contacts_model(*app);
  const fs::path d = tmp / "data";
  kivo::testing::write_file(d / "link" / "account", std::string("approved"));
  kivo::testing::write_file(d / "history" / "kept.cbor", std::string("a record"));
  for (const fs::path& p : {d / "keys-wrapped" / "session", d / "keys-wrapped" / "identity", d / "link" / "contacts.cbor",
                            d / "link" / "account", d / "albums" / "albums.cbor"}) {
    ASSERT_TRUE(fs::exists(p)) << p;
  }
  AppInternals::model(*app).with([](Model& m) { EXPECT_FALSE(m.contacts().contacts.empty()); });

  // What the slots hold when the first key item goes (its directory flush).
  std::atomic<int> first_item{0};  // 0 not seen, 1 both slots empty, 2 something left
  ScopedFileFault watch([&](FileStage stage, const fs::path& p) -> std::error_code {
    if (stage != FileStage::SyncDir || p != d / "keys-wrapped" || first_item.load() != 0) return {};
    auto engine = AppInternals::engine(*app).try_read();
    const bool empty = engine && !(*engine)->has_value() && !app->link();
    first_item.store(empty ? 1 : 2);
    return {};
  });
  const bool every = run([](App& a) -> awaitable<bool> {
    auto guard = co_await AppInternals::control(a).lock();
    auto reset = co_await AppInternals::reset_identity(a, true);
    co_return reset.has_value();
  }(*app));
  EXPECT_TRUE(every);
  EXPECT_EQ(first_item.load(), 1) << "the engine and the link were gone before the key items";
  EXPECT_FALSE(run(AppInternals::engine_running(*app)));
  EXPECT_FALSE(app->link());
  EXPECT_FALSE(AppInternals::albums(*app));
  EXPECT_TRUE(AppInternals::key_invalidated(*app));
  net.wait([&] { return bruno.inner()->sessions.live(device.device_key()) == nullptr; });
  for (const fs::path& p : {d / "keys-wrapped" / "session", d / "keys-wrapped" / "identity",
                            d / "keys-wrapped" / "device-key", d / "link" / "contacts.cbor", d / "link" / "account",
                            d / "albums" / "albums.cbor"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(fs::exists(d / "history" / "kept.cbor"));
  EXPECT_TRUE(fs::is_directory(d / "state" / "transfers"));
  AppInternals::model(*app).with([](Model& m) {
    EXPECT_TRUE(m.contacts().contacts.empty());
    EXPECT_TRUE(m.contacts().waiting.empty());
    EXPECT_TRUE(m.album_views().empty());
    EXPECT_EQ(m.identity().kind, IdentityKind::KeyInvalidated);
    EXPECT_FALSE(m.identity().username);
    const auto& n = m.outbox().notices;
    EXPECT_EQ(std::count_if(n.begin(), n.end(),
                            [](const Notice& x) { return std::holds_alternative<IdentityInvalidated>(x); }),
              1);
  });
  // What is left runs on: a send now finds no registered link.
  auto r = send("bruno", {one});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::NotRegistered);
}

}  // namespace send_test
}  // namespace kivo::app::test
