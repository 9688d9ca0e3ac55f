// The album calls of the App: an album send with its album-only copy, a member leaving
// and the send made again plainly; the argument, owner and state checks.

#include <gtest/gtest.h>

#include <algorithm>

#include "app_net.hpp"

namespace kivo::app::test {
namespace albums_api_test {

using Code = KivoErrorCode;

// Anna is the hub: bruno and carla are each befriended with her, not with one another. Carla is a
// bare linked device with no App, so tests check her through her save folder and not through a
// model.
class AlbumsApiTest : public AppNetTest {
 protected:
  void SetUp() override {
    anna = &add_app("anna");
    // The limit lies below the 3000-byte file that is sent later, so that file waits for Wi-Fi
    // once bruno is metered. It goes in through the tweak because the configuration is moved into
    // init.
    bruno = &add_app("bruno", [](KivoConfig& c) { c.metered_prompt_bytes = 1000; });
    befriend(*anna, *bruno);
    carla = &device_of(*anna, "carla");
  }

  // Asks the album service, not the model. The answer is also false when the service or the album
  // is absent, so a negated call does not prove that just this member was removed.
  static bool has_member(const NetApp& m, const AlbumId& id, const Username& who) {
    auto service = AppInternals::albums(*m.app);
    if (!service) return false;
    auto album = service->get(id);
    return album && std::find(album->members.begin(), album->members.end(), who) != album->members.end();
  }
  static bool knows(const NetApp& m, const AlbumId& id) {
    auto service = AppInternals::albums(*m.app);
    return service && service->get(id).has_value();
  }

  // Non-owning: the fixture's `members` holds each NetApp by unique_ptr, so these addresses stay
  // good when the vector grows.
  NetApp* anna = nullptr;
  NetApp* bruno = nullptr;
  kivo::testing::LinkedDevice* carla = nullptr;
};

// anna's album with bruno and carla: a send to bruno in it gives carla an album-only
// copy. bruno leaves; the send, cancelled meanwhile, goes to him again as a plain send
// and carla gets nothing more.
TEST_F(AlbumsApiTest, AnAlbumSendCopiesAndAfterLeavingIsSentAgainPlainly) {
  // The member text is normalized: " @Bruno " loses its spaces and the @ and becomes "bruno". The
  // owner is listed although the call does not name her.
  auto made = run((*anna)->create_album("trip", {" @Bruno ", "carla"}));
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->name, "trip");
  EXPECT_EQ(made->owner, "anna");
  EXPECT_EQ(made->members, (std::vector<std::string>{"anna", "bruno", "carla"}));
  const auto album = AlbumId::from_base64(made->id);
  ASSERT_TRUE(album);
  net.wait([&] { return knows(*bruno, *album); });

  // Set before the send, so that 3000 bytes against a limit of 1000 hold the transfer unfinished
  // and leave something to cancel.
  run((*bruno)->set_metered(true));
  // Subscribed before the send, since `added` reports only what came after the subscription.
  auto events = run(subscribe(*anna->app));
  const std::string text(3000, 't');
  auto id = send(*anna, *bruno, {file("trip.txt", text)}, made->id);
  ASSERT_TRUE(id) << id.error().debug();
  // `added` drains the queue without waiting, so both transfers must already be announced when
  // send returns, the one to bruno first.
  const auto sends = added(events);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].peer, bruno->device_key());
  EXPECT_EQ(sends[1].peer, carla->device_key());
  const std::string copy = sends[1].id.to_base64();
  // The error_code overload turns a file that is not there yet into false instead of an exception,
  // and comparing the text keeps the wait going until the whole content is in place.
  net.wait([&] {
    std::error_code ec;
    return fs::is_regular_file(carla->save_dir() / "trip.txt", ec) && read(carla->save_dir() / "trip.txt") == text;
  });
  wait_view(*anna, copy, [](const TransferView& v) { return v.album_only; });
  const auto main = view(*anna, *id);
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->album_only);
  EXPECT_EQ(main->album, made->id);

  // Bruno's pause must be visible before the cancel, which shows that the transfer reached him and
  // is still unfinished.
  wait_view(*bruno, *id, [](const TransferView& v) { return v.status.pause == PauseKind::WaitingForWifi; });
  ASSERT_TRUE(run((*anna)->cancel(*id)));
  // The model follows the cancel with a delay, so the test waits for it to offer another send
  // before asking for one.
  wait_view(*anna, *id, [](const TransferView& v) { return v.can_send_again; });

  auto left = run((*bruno)->leave_album(" " + made->id + " "));
  ASSERT_TRUE(left) << left.error().debug();
  // No wait here: bruno's own service and model must have dropped the album by the time
  // leave_album returns. Anna learns of it later, hence the wait below.
  EXPECT_FALSE(knows(*bruno, *album));
  AppInternals::model(*bruno->app).with([&](Model& m) { EXPECT_EQ(m.album(*album), nullptr); });
  net.wait([&] { return !has_member(*anna, *album, bruno->name); });

  // Without this the second send would pause like the first and never reach Saved.
  run((*bruno)->set_metered(false));
  auto again = run((*anna)->send_again(*id));
  ASSERT_TRUE(again) << again.error().debug();
  // The earlier drain emptied this subscription, so only transfers made by send_again can show up:
  // one now, against two for the album send.
  const auto resent = added(events);
  ASSERT_EQ(resent.size(), 1u) << "no copy for carla";
  EXPECT_EQ(resent[0].peer, bruno->device_key());
  EXPECT_FALSE(resent[0].album);
  wait_phase(*bruno, *again, Phase::Saved);
  EXPECT_EQ(read(bruno->save() / "trip.txt"), text);
}

// The owner renames and changes the members; a member may do neither; every argument
// is checked before the service changes anything; the owner's leave deletes the album.
TEST_F(AlbumsApiTest, ArgumentsOwnersAndTheShutdownAreChecked) {
  auto made = run((*anna)->create_album("trip", {"bruno"}));
  ASSERT_TRUE(made) << made.error().debug();
  const auto album = AlbumId::from_base64(made->id);
  ASSERT_TRUE(album);
  // Two cases below let bruno act on the album and expect "not allowed" rather than "unknown
  // album", so his copy must have arrived.
  net.wait([&] { return knows(*bruno, *album); });

  struct Case {
    std::string what;
    std::function<AppResult<AlbumView>()> call;
    KivoError error;
  };
  App& a = *anna->app;
  const auto unknown = KivoError::make(Code::UnknownAlbum, "unknown album");
  // Each call runs only when the loop reaches it, and the lambdas capture locals by reference. The
  // bad values sit just past a rule, such as 41 characters against a limit of 40, or a real id
  // with "AA" appended.
  const std::vector<Case> cases = {
      {"a one-letter member", [&] { return run(a.create_album("x", {"b"})); },
       KivoError::make(Code::InvalidArgument, "a username has 3 to 24 characters")},
      {"a member text with other characters", [&] { return run(a.create_album("x", {"bruno!"})); },
       KivoError::make(Code::InvalidArgument, "a username uses only a-z, 0-9, dot, and underscore")},
      {"a long name", [&] { return run(a.create_album(std::string(41, 'n'), {"bruno"})); },
       KivoError::make(Code::InvalidAlbumName, "an album name has 1 to 40 characters")},
      {"no contact", [&] { return run(a.create_album("x", {"nobody"})); },
       KivoError::make(Code::AlbumNotAllowed, "not allowed in this album")},
      {"rename of no album id", [&] { return run(a.rename_album("nope", "x")); }, unknown},
      {"members of no album id", [&] { return run(a.set_album_members(made->id + "AA", {"bruno"})); }, unknown},
      {"rename by a member", [&] { return run((*bruno)->rename_album(made->id, "mine")); },
       KivoError::make(Code::AlbumNotAllowed, "not allowed in this album")},
      {"members by a member", [&] { return run((*bruno)->set_album_members(made->id, {})); },
       KivoError::make(Code::AlbumNotAllowed, "not allowed in this album")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.call();
    // Must be an ASSERT, as the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(AppInternals::albums(a)->list().size(), 1u) << "nothing was created";
  EXPECT_EQ(run(a.leave_album("")).error(), unknown);

  auto renamed = run(a.rename_album("\t" + made->id + "\n", "holiday"));
  ASSERT_TRUE(renamed) << renamed.error().debug();
  EXPECT_EQ(renamed->name, "holiday");
  net.wait([&] {
    auto got = AppInternals::albums(*bruno->app)->get(*album);
    return got && got->name == "holiday";
  });
  // An empty list still keeps the owner, so anna remains alone and bruno's copy of the album goes
  // away.
  auto fewer = run(a.set_album_members(made->id, {}));
  ASSERT_TRUE(fewer) << fewer.error().debug();
  EXPECT_EQ(fewer->members, std::vector<std::string>{"anna"});
  net.wait([&] { return !knows(*bruno, *album); });

  ASSERT_TRUE(run(a.leave_album(made->id)));
  EXPECT_TRUE(AppInternals::albums(a)->list().empty());
  AppInternals::model(a).with([&](Model& m) { EXPECT_EQ(m.album(*album), nullptr); });

  // The album is already deleted, yet the calls below must report the shutdown and not an unknown
  // album. The fixture destructors shut this App down again, so shutdown has to bear repeated
  // calls.
  run(a.shutdown());
  const auto shut = KivoError::make(Code::ShutDown, "the engine has shut down");
  EXPECT_EQ(run(a.create_album("x", {"bruno"})).error(), shut);
  EXPECT_EQ(run(a.rename_album(made->id, "x")).error(), shut);
  EXPECT_EQ(run(a.set_album_members(made->id, {})).error(), shut);
  EXPECT_EQ(run(a.leave_album(made->id)).error(), shut);
}

// Before the engine ever ran there are no albums to change.
TEST_F(AppTest, AlbumCallsWaitForTheFirstEngineStart) {
  auto keys = new_keys();
  keys->device_answer = ready;
  // Only init has run: unlike add_app, nothing here enrols an identity or starts an engine.
  auto app = start(keys);
  ASSERT_TRUE(app);
  const auto not_ready = KivoError::make(KivoErrorCode::EngineNotRunning, "albums are not ready");
  AlbumId id;
  id.bytes.fill(3);
  EXPECT_EQ(run(app->create_album("x", {"bruno"})).error(), not_ready);
  EXPECT_EQ(run(app->rename_album(id.to_base64(), "x")).error(), not_ready);
  EXPECT_EQ(run(app->set_album_members(id.to_base64(), {})).error(), not_ready);
  // Text that is no id gets the same error as the well-formed ids above, so readiness is checked
  // before the id is parsed.
  EXPECT_EQ(run(app->leave_album("not even an id")).error(), not_ready);
}

}  // namespace albums_api_test
}  // namespace kivo::app::test
