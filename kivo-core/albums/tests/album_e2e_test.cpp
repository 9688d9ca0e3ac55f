// Albums kept in step between three engines started on loopback (ann, bob and carol),
// each holding an album service as its album hooks: changes that reach a member over a
// live session, changes made while the member's engine is stopped that reach it when it
// starts again, a member leaving, album tags on offers, and books that load back equal.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_peers.hpp"
#include "kivo-core/albums/service.hpp"
#include "testing/async_support.hpp"
#include "testing/event_log.hpp"
#include "testing/quick_retries.hpp"
#include "testing/started_engine.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::albums {
namespace album_e2e_test {

using namespace std::chrono_literals;
using testing::StartedEngine;
using testing::TestDevice;

struct Side {
  Side(std::uint8_t number, std::string_view name)
      : device(TestDevice::make(number)), me(user(name)), peers(std::make_shared<FakePeers>(me)) {}

  // Opens the album service from the folder, as every engine start does.
  void open() {
    auto s = AlbumService::open(albums.path(), peers);
    if (!s) throw std::runtime_error(s.error().text());
    service = *s;
    service->on_change([this](const std::vector<AlbumChange>& c) {
      ++notices;
      if (c.size() != 1) ++multi_notices;
    });
  }

  TestDevice device;
  Username me;
  std::shared_ptr<FakePeers> peers;
  testing::TempDir albums;
  testing::TempDir save;
  std::shared_ptr<AlbumService> service;
  std::optional<StartedEngine> engine;
  std::shared_ptr<testing::EventLog> events = std::make_shared<testing::EventLog>();
  std::atomic<int> notices{0};
  std::atomic<int> multi_notices{0};
};

class AlbumE2E : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    for (Side* s : sides()) {
      for (Side* o : sides()) {
        if (o != s) s->peers->add(o->me, o->device.device_key());
      }
    }
    for (Side* s : sides()) start(*s);
    async::spawn(rt.executor(), testing::pump(std::move(ann.engine->events()), ann.events));
  }
  void TearDown() override {
    for (Side* s : sides()) stop(*s);
  }

  std::vector<Side*> sides() { return {&ann, &bob, &carol}; }

  void start(Side& s) {
    s.open();
    auto c = testing::loopback_config(s.device, std::make_shared<testing::FakeContacts>());
    c.device.save_dir = s.save.path();
    c.seams.albums = s.service;
    c.test.timing.dial_attempt = 500ms;
    testing::quick_retries(c);
    s.engine.emplace(rt, s.device, std::move(c));
    for (Side* o : sides()) {
      if (o == &s || !o->engine) continue;
      s.engine->know(o->device, o->engine->addr());
      o->engine->know(s.device, s.engine->addr());
    }
  }
  void stop(Side& s) {
    if (s.engine) testing::run_on(rt, s.engine->shutdown());
  }

  void wait(const std::function<bool()>& cond) { testing::run_on(rt, testing::eventually(cond)); }

  Album create(std::string_view name, std::vector<Username> members) {
    auto r = ann.service->create(name, std::move(members));
    if (!r) throw std::runtime_error(std::string(to_text(r.error())));
    ann.engine->engine().send_album_messages(r->messages);
    return r->album;
  }

  bool offered(const TransferId& id) { return !ann.events->of<engine::TransferEvent::Added>(id).empty(); }
  std::optional<AlbumId> album_of_offer(const TransferId& id) {
    const auto added = ann.events->of<engine::TransferEvent::Added>(id);
    if (added.empty()) return std::nullopt;
    return added.front().album;
  }

  TransferId send_to_ann(Side& from, const AlbumId& album) {
    const auto path = from.save.path() / "photo.txt";
    testing::write_file(path, "a photo, more or less");
    auto r = testing::run_on(
        rt, from.engine->engine().send_album(ann.device.device_key(), {path}, {std::nullopt}, std::nullopt, album));
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }

  static AlbumBook saved(const Side& s) {
    auto store = AlbumStore::open(s.albums.path());
    auto book = store->load();
    if (!book) throw std::runtime_error(book.error().text());
    return *book;
  }

  Side ann{1, "ann"};
  Side bob{2, "bob"};
  Side carol{3, "carol"};
};

TEST_F(AlbumE2E, AlbumsStayInStepAcrossSessionsAndRestarts) {
  // A new album and its rename reach bob over their session.
  const Album trip = create("trip", {bob.me});
  wait([&] { return bob.service->get(trip.id) == trip; });
  auto renamed = ann.service->rename(trip.id, "summer trip");
  ASSERT_TRUE(renamed.has_value());
  ann.engine->engine().send_album_messages(renamed->messages);
  wait([&] { return bob.service->get(trip.id) == renamed->album; });

  const Album smaller = create("smaller", {bob.me});
  const Album doomed = create("doomed", {bob.me});
  const Album group = create("group", {bob.me, carol.me});
  wait([&] {
    return bob.service->get(smaller.id) && bob.service->get(doomed.id) && bob.service->get(group.id) &&
           carol.service->get(group.id) == group && bob.notices.load() >= 5 && carol.notices.load() >= 1;
  });
  EXPECT_EQ(bob.notices.load(), 5);
  EXPECT_EQ(carol.notices.load(), 1);

  // While bob's engine is stopped, ann removes him from one album and deletes another.
  stop(bob);
  auto removed = ann.service->set_members(smaller.id, {});
  ASSERT_TRUE(removed.has_value());
  ann.engine->engine().send_album_messages(removed->messages);
  auto deleted = ann.service->leave(doomed.id);
  ASSERT_TRUE(deleted.has_value());
  ann.engine->engine().send_album_messages(*deleted);
  EXPECT_EQ(saved(ann).owed.size(), 2u);
  EXPECT_TRUE(saved(ann).deleted.contains(doomed.id));

  // When it starts again (with a service opened from his file), both his copies go and
  // ann forgets what she owed him.
  ASSERT_TRUE(saved(bob).albums.contains(smaller.id));
  bob.engine.reset();
  start(bob);
  wait([&] {
    const auto book = saved(ann);
    return !bob.service->get(smaller.id) && !bob.service->get(doomed.id) && book.owed.empty() && book.deleted.empty();
  });
  EXPECT_EQ(bob.service->get(trip.id), renamed->album);

  // bob leaves the group: ann's copy and carol's follow, and bob's leaving entry clears.
  auto left = bob.service->leave(group.id);
  ASSERT_TRUE(left.has_value());
  ASSERT_FALSE(bob.service->book().leaving.empty());
  bob.engine->engine().send_album_messages(*left);
  const std::vector<Username> without_bob{ann.me, carol.me};
  wait([&] {
    const auto at_ann = ann.service->get(group.id);
    const auto at_carol = carol.service->get(group.id);
    return at_ann && at_ann->members == without_bob && at_ann->version == 2 && at_carol == at_ann &&
           bob.service->book().leaving.empty();
  });
  EXPECT_FALSE(bob.service->get(group.id));

  // An album tag on an offer stays only when its sender is a member.
  const auto from_bob = send_to_ann(bob, trip.id);
  const auto from_carol = send_to_ann(carol, trip.id);
  wait([&] { return offered(from_bob) && offered(from_carol); });
  EXPECT_EQ(album_of_offer(from_bob), trip.id);
  EXPECT_EQ(album_of_offer(from_carol), std::nullopt);

  // Every message that changed a book was told once: bob's five albums and the two
  // that went while he was away, carol's group and its change, and bob's leave at ann.
  for (Side* s : sides()) stop(*s);
  EXPECT_EQ(bob.notices.load(), 7);
  EXPECT_EQ(carol.notices.load(), 2);
  EXPECT_EQ(ann.notices.load(), 1);
  for (Side* s : sides()) {
    SCOPED_TRACE(s->me.text());
    EXPECT_EQ(s->multi_notices.load(), 0);
    // Started again, every book loads as it was.
    const AlbumBook live = s->service->book();
    s->open();
    EXPECT_EQ(s->service->book(), live);
  }
}

}  // namespace album_e2e_test
}  // namespace kivo::albums
