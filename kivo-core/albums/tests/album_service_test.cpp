// The album service: its change discipline (no username, look-ups before the book, a
// failed save put back), routing to devices, album copies of a send, and the hooks the
// engine calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_peers.hpp"
#include "kivo-core/albums/service.hpp"
#include "kivo-core/util/private_file.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::albums {
namespace album_service_test {

// The local user is ann in AlbumServiceTest and bob in AlbumMemberTest. Neither fixture registers
// dave, so he is a stranger until a test adds him.
const Username ann = user("ann");
const Username bob = user("bob");
const Username carol = user("carol");
const Username dave = user("dave");

// Byte 0 is the same in every key, so keys differ in the remaining bytes, which all hold n.
DeviceKey dev(std::uint8_t n) {
  DeviceKey k;
  k.bytes.fill(n);
  k.bytes[0] = 0x04;
  return k;
}

// Goes through the book's own sync_of, so the expected messages have the same form as the ones the
// service sends. With deleted set it is the notice that an album is gone.
AlbumMessage sync_msg(const Album& a, bool deleted = false) { return AlbumMessage{AlbumBook::sync_of(a, deleted)}; }

// ann's side, with bob and carol as contacts. The folder and the peers outlive any one service, so
// a test can open a second service over the same file or change the contacts under a running one.
class AlbumServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers->add(bob, dev(2));
    peers->add(carol, dev(3));
    service = open();
  }
  // Throws on failure because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  std::shared_ptr<AlbumService> open() {
    auto s = AlbumService::open(dir.path() / "albums", peers);
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
  std::filesystem::path file() const { return dir.path() / "albums" / "albums.cbor"; }
  // Reads the file through a store of its own, so a comparison with service->book() tells what
  // reached the disk apart from what is just in memory. A failed load marks the test as failed and
  // yields an empty book.
  AlbumBook saved() const {
    auto store = AlbumStore::open(dir.path() / "albums");
    auto book = store->load();
    EXPECT_TRUE(book.has_value());
    return book ? *book : AlbumBook{};
  }
  // Creates and saves an album but drops the messages it produces, for tests that care about later
  // steps.
  Album make(std::vector<Username> members) {
    auto r = service->create("trip", std::move(members));
    if (!r) throw std::runtime_error(std::string(to_text(r.error())));
    return r->album;
  }

  testing::TempDir dir;
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>(ann);
  std::shared_ptr<AlbumService> service;
};

// The members are given out of order and include ann herself. She must come first and appear once,
// and no message is addressed to her.
TEST_F(AlbumServiceTest, CreateSavesAndRoutesToTheMembersDevices) {
  auto made = service->create(" trip ", {carol, bob, ann});
  ASSERT_TRUE(made.has_value());
  const Album& a = made->album;
  EXPECT_EQ(a.members, (std::vector<Username>{ann, bob, carol}));
  // The time comes from the clock, so just a lower bound can be checked.
  EXPECT_GT(a.created_at, 1600000000);
  EXPECT_EQ(made->messages, (AlbumDelivery{{dev(2), sync_msg(a)}, {dev(3), sync_msg(a)}}));
  EXPECT_EQ(saved(), service->book());
  EXPECT_EQ(service->list(), std::vector<Album>{a});
  EXPECT_EQ(service->get(a.id), a);
  EXPECT_EQ(service->debug(), "AlbumService");
  // A service opened again finds the same book.
  EXPECT_EQ(open()->book(), service->book());
}

// The album has to exist before the username is taken away, since creating it needs one. Changes
// answer NotAllowed, while the two engine hooks have no error to give and return no messages.
TEST_F(AlbumServiceTest, NothingChangesWithoutAUsername) {
  const Album a = make({bob});
  const AlbumBook before = service->book();
  // Comparing the write time as well as the book catches a save that rewrites the same content.
  const auto written = std::filesystem::last_write_time(file());
  peers->set_me(std::nullopt);
  EXPECT_EQ(service->create("x", {}).error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->rename(a.id, "x").error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->set_members(a.id, {}).error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->set_pinned(a.id, true).error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->leave(a.id).error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->plan_send(a.id, bob).error(), AlbumError::NotAllowed);
  EXPECT_TRUE(service->on_message(dev(2), AlbumMessage{peer::AlbumLeave{a.id}}).empty());
  EXPECT_TRUE(service->session_up(dev(2)).empty());
  EXPECT_EQ(service->book(), before);
  EXPECT_EQ(std::filesystem::last_write_time(file()), written);
}

TEST_F(AlbumServiceTest, LookUpsComeBeforeTheBook) {
  // A stranger fails the create before anything is written.
  EXPECT_EQ(service->create("trip", {bob, dave}).error(), AlbumError::NotAllowed);
  EXPECT_TRUE(service->list().empty());
  // Opening the service in SetUp does not create the file, so its absence shows that the failed
  // create saved nothing.
  EXPECT_FALSE(std::filesystem::exists(file()));

  const Album a = make({bob});
  // Creating the album has already looked bob up, so his count is measured from here. carol has
  // not been looked up yet and her count can be checked outright.
  const int bob_before = peers->lookups(bob);
  // Set members looks up only those who are not members yet.
  auto added = service->set_members(a.id, {bob, carol});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(peers->lookups(carol), 2);             // the check and the routing
  EXPECT_EQ(peers->lookups(bob), bob_before + 1);  // the routing only
  // One stranger fails the whole change. The members stay as the previous call left them, with
  // carol still in.
  EXPECT_EQ(service->set_members(a.id, {bob, carol, dave}).error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->get(a.id)->members, (std::vector<Username>{ann, bob, carol}));
  EXPECT_EQ(service->set_members(AlbumId{}, {bob}).error(), AlbumError::UnknownAlbum);
}

// Covers a create, a rename and a delete, since each alters the book in a different way before
// saving and each must be undone.
TEST_F(AlbumServiceTest, AFailedSaveRestoresTheBookAndAnswersStorage) {
  const Album a = make({bob});
  const AlbumBook before = service->book();
  testing::LogCapture log;
  {
    // The fault lasts for the whole block, so all three saves fail at the rename, the step that
    // would put the new file in place of the old one.
    ScopedFileFault fault(FileStage::Rename, std::errc::no_space_on_device);
    auto made = service->create("second", {carol});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), AlbumError::Storage);
    EXPECT_EQ(to_text(made.error()), "storage");
    EXPECT_EQ(service->rename(a.id, "renamed").error(), AlbumError::Storage);
    EXPECT_EQ(service->leave(a.id).error(), AlbumError::Storage);
  }
  // The book in memory and the one on disk are checked separately. If just the file had kept its
  // old content, the next successful save would write the failed changes out after all.
  EXPECT_EQ(service->book(), before);
  EXPECT_EQ(saved(), before);
  const std::string text = log.text();
  EXPECT_NE(text.find("albums: writing: No space left on device"), std::string::npos) << text;
}

// bob is dropped from the album after his device is gone, so nothing can be addressed to him now.
// The debt is kept under his username, which lets it be paid once he has a device again. carol is
// still a member and is not listed as owed.
TEST_F(AlbumServiceTest, RoutingDropsUsersWithoutADeviceButTheyStayOwed) {
  const Album a = make({bob, carol});
  peers->remove(bob);
  auto changed = service->set_members(a.id, {carol});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->messages, (AlbumDelivery{{dev(3), sync_msg(changed->album)}}));
  EXPECT_EQ(saved().owed.at(a.id), std::vector<Username>{bob});
}

// The second argument is the member the send is already going to, so the plan lists the others,
// without him and without ann.
TEST_F(AlbumServiceTest, PlanSendLeavesOutMembersWithoutADevice) {
  // dave must become a contact first, because create refuses members who cannot be looked up.
  peers->add(dave, dev(4));
  const Album a = make({bob, carol, dave});
  EXPECT_EQ(service->plan_send(a.id, bob),
            AlbumResult<std::vector<AlbumTarget>>(std::vector<AlbumTarget>{{carol, dev(3)}, {dave, dev(4)}}));
  peers->remove(carol);
  peers->remove(dave);
  // With nobody else reachable the plan is an empty list and not an error. The refusals that
  // follow are for naming oneself, naming someone outside the album and an unknown album.
  EXPECT_EQ(service->plan_send(a.id, bob), AlbumResult<std::vector<AlbumTarget>>(std::vector<AlbumTarget>{}));
  EXPECT_EQ(service->plan_send(a.id, ann).error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->plan_send(a.id, user("erin")).error(), AlbumError::NotAllowed);
  EXPECT_EQ(service->plan_send(AlbumId{}, bob).error(), AlbumError::UnknownAlbum);
}

// Two conditions must hold: the device belongs to a contact, and that contact is a member.
TEST_F(AlbumServiceTest, TagsAreAcceptedFromMembersWhoAreContacts) {
  const Album a = make({bob});
  EXPECT_TRUE(service->accepts_tag(dev(2), a.id));
  EXPECT_FALSE(service->accepts_tag(dev(3), a.id));  // carol is no member
  EXPECT_FALSE(service->accepts_tag(dev(2), AlbumId{}));
  // bob is still listed in the album, but his device no longer leads to a username, so the tag is
  // refused.
  peers->remove(bob);
  EXPECT_FALSE(service->accepts_tag(dev(2), a.id));
}

// bob's side: ann's messages arrive through the hooks.
class AlbumMemberTest : public AlbumServiceTest {
 protected:
  // Does not call the base SetUp, which would fill peers that belong to ann. The new peers must be
  // in place before open, because the service is given them there.
  void SetUp() override {
    peers = std::make_shared<FakePeers>(bob);
    peers->add(ann, dev(1));
    peers->add(carol, dev(3));
    service = open();
    service->on_change([this](const std::vector<AlbumChange>& c) { notices.push_back(c); });
  }
  // An album as ann would send it to bob. It is built by hand, since this fixture runs no service
  // for ann. The number goes in the first id byte, so different numbers make different albums.
  Album anns(std::uint8_t n, std::uint64_t version = 1) {
    AlbumId id;
    id.bytes[0] = n;
    return Album{id, "trip", ann, {ann, bob}, 1700000000, version, false};
  }

  // One entry per call of the callback, so the size counts notices and not the changes inside
  // them.
  std::vector<std::vector<AlbumChange>> notices;
};

TEST_F(AlbumMemberTest, AppliedMessagesAreSavedAndNoticedOnce) {
  const Album a = anns(1);
  EXPECT_TRUE(service->on_message(dev(1), sync_msg(a)).empty());
  EXPECT_EQ(service->get(a.id), a);
  EXPECT_EQ(saved().albums.at(a.id), a);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (std::vector<AlbumChange>{{AlbumChange::Kind::Updated, a.id}}));

  // A message that changes nothing tells nobody.
  service->on_message(dev(1), sync_msg(a));
  // carol is a contact, so the message gets past the device check, but the album names ann as its
  // owner and a sync from anyone else is ignored.
  service->on_message(dev(3), sync_msg(anns(2)));  // carol is not its owner
  EXPECT_EQ(notices.size(), 1u);

  // Nor does one from a device that is not a contact.
  EXPECT_TRUE(service->on_message(dev(9), sync_msg(anns(3))).empty());
  EXPECT_FALSE(service->get(anns(3).id));

  // A replaced callback is the one told.
  int second = 0;
  // Setting a callback replaces the earlier one. The deletion below must therefore raise this
  // counter while notices stays at one.
  service->on_change([&](const std::vector<AlbumChange>&) { ++second; });
  service->on_message(dev(1), sync_msg(a, true));
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(service->list().empty());
}

// on_message returns just the messages to send back, so a failed save shows up in the log and
// nowhere else. The album must not stay in memory, and no notice may go out for a change that was
// not kept.
TEST_F(AlbumMemberTest, AFailedSaveLeavesTheMessageUnapplied) {
  testing::LogCapture log;
  {
    ScopedFileFault fault(FileStage::Write, std::errc::io_error);
    EXPECT_TRUE(service->on_message(dev(1), sync_msg(anns(1))).empty());
  }
  EXPECT_TRUE(service->list().empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_NE(log.text().find("albums: writing: Input/output error"), std::string::npos);
}

// Leaving someone else's album records who still has to be told. Going by the saved entry at the
// end, sending the message at a session does not clear it, so it is repeated if the first one was
// lost.
TEST_F(AlbumMemberTest, LeavingIsToldToTheOwnerAtEverySession) {
  const Album a = anns(1);
  service->on_message(dev(1), sync_msg(a));
  auto left = service->leave(a.id);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (AlbumDelivery{{dev(1), AlbumMessage{peer::AlbumLeave{a.id}}}}));
  EXPECT_EQ(service->session_up(dev(1)), std::vector<AlbumMessage>{AlbumMessage{peer::AlbumLeave{a.id}}});
  // carol is a contact but not the owner, and device 9 belongs to nobody known. Neither is told
  // that bob left.
  EXPECT_TRUE(service->session_up(dev(3)).empty());
  EXPECT_TRUE(service->session_up(dev(9)).empty());
  EXPECT_EQ(saved().leaving.at(a.id), ann);
}

// Leaving an album she owns deletes it for ann, so b becomes a tombstone with bob owed the news. A
// session with bob then carries two messages: the current state of a, and the deletion of b.
TEST_F(AlbumServiceTest, SessionUpStrikesTheOwedInTheSavedFile) {
  const Album a = make({bob, carol});
  const Album b = make({bob});
  ASSERT_TRUE(service->leave(b.id).has_value());
  ASSERT_EQ(saved().owed.at(b.id), std::vector<Username>{bob});

  testing::LogCapture log;
  {
    // A save that fails keeps bob owed, but the messages still go now.
    ScopedFileFault fault(FileStage::Rename, std::errc::io_error);
    EXPECT_EQ(service->session_up(dev(2)).size(), 2u);
  }
  EXPECT_NE(log.text().find("albums: writing:"), std::string::npos);
  // bob may be told a second time at the next session, which is better than striking him in memory
  // while the file still lists him.
  EXPECT_EQ(service->book().owed.at(b.id), std::vector<Username>{bob});

  Album tomb = b;
  // Deleting raises the version from 1 to 2, and the notice bob gets carries the raised one.
  tomb.version = 2;
  EXPECT_EQ(service->session_up(dev(2)), (std::vector<AlbumMessage>{sync_msg(a), sync_msg(tomb, true)}));
  const AlbumBook after = saved();
  EXPECT_TRUE(after.owed.empty());
  // bob was the last one owed, so the tombstone has done its work and goes together with the debt.
  EXPECT_TRUE(after.deleted.empty());
  EXPECT_EQ(after, service->book());
}

// The full book is written straight to the file, which avoids applying a thousand messages one by
// one.
TEST_F(AlbumMemberTest, AnAlbumBeyondTheCapIsLoggedAndNotKept) {
  AlbumBook full;
  for (std::size_t i = 0; i < kMaxAlbums; ++i) {
    AlbumId id;
    // The index is spread over two bytes because one cannot hold it: 999 becomes 3 and 231. The
    // first byte thus stays at 3 or below, and the album sent later, which starts with 0xff, is a
    // new one and not an update.
    id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(i);
    id.bytes[2] = 1;
    full.albums[id] = Album{id, "trip", ann, {ann, bob}, 0, 1, false};
  }
  ASSERT_TRUE(AlbumStore::open(dir.path() / "albums")->save(full).has_value());
  // The service from SetUp loaded its book before the file was filled, so a new one is needed to
  // see it.
  service = open();
  // The callback belonged to the old service. Without registering it again, the check that no
  // notice came would pass whatever happened.
  service->on_change([this](const std::vector<AlbumChange>& c) { notices.push_back(c); });
  testing::LogCapture log;
  EXPECT_TRUE(service->on_message(dev(1), sync_msg(anns(0xff))).empty());
  EXPECT_EQ(service->list().size(), kMaxAlbums);
  EXPECT_TRUE(notices.empty());
  EXPECT_NE(log.text().find("this device keeps at most 1000 albums"), std::string::npos) << log.text();
}

}  // namespace album_service_test
}  // namespace kivo::albums
