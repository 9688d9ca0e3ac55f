// The album book's rules: names and member lists, owner-only changes, the pin limit,
// which syncs and leaves from peers are taken, and what a session start sends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_peers.hpp"
#include "kivo-core/albums/book.hpp"

namespace kivo::albums {
namespace album_book_test {

using Names = std::vector<Username>;

// In byte order these names run ann, bob, carol, dave, so an expected member list can be written
// in that order when ann is the owner.
const Username ann = user("ann");
const Username bob = user("bob");
const Username carol = user("carol");
const Username dave = user("dave");

// Ids made here differ in their first byte only, so the book's maps hold them in the order of n.
// The expected message lists below depend on that.
AlbumId aid(std::uint8_t n) {
  AlbumId id;
  id.bytes[0] = n;
  return id;
}

// Fills the album directly, without clean_members, so a test must pass the members as the book
// would keep them: owner first, then the others sorted.
Album album(const AlbumId& id, const Username& owner, Names members, std::uint64_t version = 1) {
  return Album{id, "trip", owner, std::move(members), 1700000000, version, false};
}

// Goes through the book's own sync_of, so the expectations say who is sent which state and not how
// a sync is filled in.
peer::AlbumSync sync(const Album& a, bool deleted = false) { return AlbumBook::sync_of(a, deleted); }
AlbumMessage sync_msg(const Album& a, bool deleted = false) { return AlbumMessage{sync(a, deleted)}; }
AlbumMessage leave_msg(const AlbumId& id) { return AlbumMessage{peer::AlbumLeave{id}}; }

// Starting at 1000 gives every name four digits for the sizes used here, so byte order equals
// counting order: many(99) runs from user1000 to user1098, already sorted.
Names many(std::size_t n) {
  Names out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(user("user" + std::to_string(1000 + i)));
  return out;
}

AlbumChange updated(const AlbumId& id) { return {AlbumChange::Kind::Updated, id}; }
AlbumChange removed(const AlbumId& id) { return {AlbumChange::Kind::Removed, id}; }

TEST(AlbumName, LimitsAndTrimming) {
  // Forty characters in 80 bytes: the limit has to count characters, not bytes, for this name to
  // pass. One more letter makes 41 and is refused.
  const std::string e40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> want;  // none: InvalidName
  };
  // Some literals are split before the b because a hex escape takes in every hex digit that
  // follows it, and b is one.
  const std::vector<Case> cases{
      {"trip", "trip"},
      {e40, e40},
      {e40 + "x", std::nullopt},
      {std::string(40, 'a'), std::string(40, 'a')},
      {"\t summer trip \n", "summer trip"},
      {"\xe3\x80\x80trip\xc2\xa0", "trip"},  // ideographic space and no-break space trimmed
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},  // kept inside
      {"summer\ttrip", std::nullopt},
      {"summer\ntrip", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {"a\xc2\x9f"
       "b",
       std::nullopt},  // U+009F
      {" \t\n", std::nullopt},
      {"", std::nullopt},
      {"bad \xff byte", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checked_name(c.name);
    if (c.want) {
      // Compares whole results, so a wrong error fails the row just as a wrong name does.
      EXPECT_EQ(got, AlbumResult<std::string>(*c.want));
    } else {
      EXPECT_EQ(got, AlbumResult<std::string>(std::unexpected(AlbumError::InvalidName)));
    }
  }
  EXPECT_EQ(to_text(AlbumError::InvalidName), "an album name has 1 to 40 characters");
}

TEST(AlbumMembers, CleaningPutsTheOwnerFirstAndCapsTheList) {
  struct Case {
    std::string name;
    Names requested;
    std::optional<Names> want;  // none: NotAllowed
  };
  // The largest list allowed: 99 others and ann make 100 members. It also serves as the expected
  // list, since ann goes first and many is already sorted.
  Names hundred_with_me = many(99);
  hundred_with_me.insert(hundred_with_me.begin(), ann);
  const std::vector<Case> cases{
      {"repeats and me", {bob, user("abe"), bob, ann}, Names{ann, user("abe"), bob}},
      {"alone", {}, Names{ann}},
      {"only me", {ann, ann}, Names{ann}},
      {"99 others", many(99), hundred_with_me},
      {"99 others and me twice",
       [] {
         // Asks for 101 names, of which only 99 are other people. The limit applies after repeats
         // and the caller are taken out, so this passes.
         auto n = many(99);
         n.push_back(ann);
         n.push_back(ann);
         return n;
       }(),
       hundred_with_me},
      {"100 others", many(100), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AlbumBook::clean_members(ann, c.requested);
    if (c.want) {
      EXPECT_EQ(got, AlbumResult<Names>(*c.want));
    } else {
      EXPECT_EQ(got, AlbumResult<Names>(std::unexpected(AlbumError::NotAllowed)));
    }
  }
}

TEST(AlbumBookOwner, CreateRenameAndSetMembers) {
  AlbumBook book;
  // One call covers three rules: the name is trimmed, carol and bob come back sorted behind the
  // owner, and a negative creation time is stored as given.
  auto made = book.create(ann, "  trip ", {carol, bob}, -20);
  ASSERT_TRUE(made.has_value());
  const Album a = made->album;
  EXPECT_EQ(a.name, "trip");
  EXPECT_EQ(a.owner, ann);
  EXPECT_EQ(a.members, (Names{ann, bob, carol}));
  EXPECT_EQ(a.created_at, -20);
  EXPECT_EQ(a.version, 1u);
  EXPECT_FALSE(a.pinned);
  // Messages follow member order, and the owner gets none.
  EXPECT_EQ(made->messages, (Messages{{bob, sync_msg(a)}, {carol, sync_msg(a)}}));
  EXPECT_EQ(book.get(a.id), a);

  // Renaming to the same name still raises the version and tells the members.
  auto renamed = book.rename(ann, a.id, "trip");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->album.version, 2u);
  EXPECT_EQ(renamed->messages, (Messages{{bob, sync_msg(renamed->album)}, {carol, sync_msg(renamed->album)}}));

  // Removing bob sends him a deletion and owes him one; the same list again still counts.
  auto without_bob = book.set_members(ann, a.id, {carol});
  ASSERT_TRUE(without_bob.has_value());
  const Album v3 = without_bob->album;
  EXPECT_EQ(v3.members, (Names{ann, carol}));
  EXPECT_EQ(v3.version, 3u);
  // Remaining members come first, then the removed ones. Bob's deletion carries the new state,
  // version 3 with a list that no longer names him.
  EXPECT_EQ(without_bob->messages, (Messages{{carol, sync_msg(v3)}, {bob, sync_msg(v3, true)}}));
  EXPECT_EQ(book.owed.at(a.id), Names{bob});
  auto same = book.set_members(ann, a.id, {carol, ann});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->album.version, 4u);
  EXPECT_EQ(same->messages, (Messages{{carol, sync_msg(same->album)}}));

  // Adding bob back means he is owed nothing.
  auto back = book.set_members(ann, a.id, {bob, carol});
  ASSERT_TRUE(back.has_value());
  // The entry stays with an empty list rather than being erased, so at() still finds it.
  // on_connect drops such entries.
  EXPECT_TRUE(book.owed.at(a.id).empty());

  // Failures leave the book as it was.
  const AlbumBook before = book;
  EXPECT_EQ(book.rename(ann, a.id, " ").error(), AlbumError::InvalidName);
  EXPECT_EQ(book.rename(ann, aid(9), "x").error(), AlbumError::UnknownAlbum);
  EXPECT_EQ(book.set_members(ann, aid(9), {}).error(), AlbumError::UnknownAlbum);
  EXPECT_EQ(book.set_members(ann, a.id, many(100)).error(), AlbumError::NotAllowed);
  EXPECT_EQ(book.create(ann, "", {}, 0).error(), AlbumError::InvalidName);
  EXPECT_EQ(book.create(ann, "x", many(100), 0).error(), AlbumError::NotAllowed);
  EXPECT_EQ(book, before);
}

TEST(AlbumBookOwner, OnlyTheOwnerChangesAnAlbum) {
  AlbumBook book;
  // Puts the album in directly, so one book can be asked on behalf of the owner and then of a
  // member.
  const Album a = album(aid(1), ann, {ann, bob});
  book.albums[a.id] = a;
  const AlbumBook before = book;
  EXPECT_EQ(book.rename(bob, a.id, "mine now").error(), AlbumError::NotAllowed);
  EXPECT_EQ(book.set_members(bob, a.id, {bob}).error(), AlbumError::NotAllowed);
  EXPECT_EQ(book, before);

  // A member's leave removes the album here and tells only the owner.
  auto left = book.leave(bob, a.id);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (Messages{{ann, leave_msg(a.id)}}));
  EXPECT_TRUE(book.albums.empty());
  EXPECT_EQ(book.leaving.at(a.id), ann);
  // The first leave took the album out of albums, and the entry in leaving does not make it known
  // again, so a second leave finds nothing.
  EXPECT_EQ(book.leave(bob, a.id).error(), AlbumError::UnknownAlbum);
}

TEST(AlbumBookOwner, DeletingKeepsATombstoneWhileMembersAreOwed) {
  AlbumBook book;
  const Album a = album(aid(1), ann, {ann, bob, carol}, 4);
  book.albums[a.id] = a;
  auto gone = book.leave(ann, a.id);
  ASSERT_TRUE(gone.has_value());
  Album tomb = a;
  // Deleting counts as a change: version 4 becomes 5. The tombstone keeps its full member list,
  // and both deletion syncs are built from that state.
  tomb.version = 5;
  EXPECT_EQ(*gone, (Messages{{bob, sync_msg(tomb, true)}, {carol, sync_msg(tomb, true)}}));
  EXPECT_TRUE(book.albums.empty());
  EXPECT_EQ(book.deleted.at(a.id), tomb);
  EXPECT_EQ(book.owed.at(a.id), (Names{bob, carol}));
}

TEST(AlbumBookPins, AtMostTwo) {
  AlbumBook book;
  // Three albums are the fewest that can show the limit of two: the first two pins succeed and the
  // third is refused.
  for (std::uint8_t n = 1; n <= 3; ++n) book.albums[aid(n)] = album(aid(n), ann, {ann});
  EXPECT_TRUE(book.set_pinned(aid(1), true).has_value());
  EXPECT_TRUE(book.set_pinned(aid(2), true).has_value());
  EXPECT_EQ(book.set_pinned(aid(3), true).error(), AlbumError::PinLimit);
  EXPECT_EQ(to_text(AlbumError::PinLimit), "at most 2 albums can be pinned");
  // Album 2 must not be counted against itself: two pins exist already, yet pinning it again
  // changes nothing and succeeds.
  EXPECT_TRUE(book.set_pinned(aid(2), true).has_value());  // already pinned
  EXPECT_FALSE(book.set_pinned(aid(3), false)->pinned);    // unpinning never hits the limit
  EXPECT_EQ(book.set_pinned(aid(9), true).error(), AlbumError::UnknownAlbum);
  EXPECT_EQ(book.set_pinned(aid(9), false).error(), AlbumError::UnknownAlbum);
  // The pin belongs to this device alone, so pinning and unpinning must leave the version as it
  // is; a raised version would stand for an owner's change.
  const auto v = book.albums.at(aid(1)).version;
  // Frees a place: the pins go from albums 1 and 2 to album 2 alone, so album 3, refused earlier,
  // now fits.
  EXPECT_TRUE(book.set_pinned(aid(1), false).has_value());
  EXPECT_TRUE(book.set_pinned(aid(3), true)->pinned);
  EXPECT_EQ(book.albums.at(aid(1)).version, v);
}

TEST(AlbumBookSync, WhatAMemberTakes) {
  const Album a = album(aid(1), ann, {ann, bob}, 3);
  // Starts from a valid sync, version 3 from ann listing ann and bob, and applies the row's edit,
  // so a refusal can be traced to that edit.
  auto varied = [&](auto f) {
    peer::AlbumSync s = sync(a);
    f(s);
    return s;
  };
  struct Case {
    std::string name;
    peer::AlbumSync sync;
    Username from;
    std::optional<Album> local;  // the album bob has before
    std::optional<Album> after;  // and after
    std::vector<AlbumChange> changes;
  };
  // One version behind the sync, 2 against 3, so the sync is taken. Everything comes from the
  // owner except the pin, which stays true.
  Album pinned = a;
  pinned.version = 2;
  pinned.pinned = true;
  Album newer_kept_pin = a;
  newer_kept_pin.pinned = true;
  // Has the same id as ann's album but belongs to carol, at version 1. Even version 9 from ann
  // must not replace it, so a higher version alone is not enough.
  Album other_owner = album(aid(1), carol, {carol, bob}, 1);
  // Each row is applied as bob. Rows that refuse a new album start with no local one, so a wrongly
  // kept album would show in after. A deletion skips the version and name checks, but its sender
  // must still own the local album.
  const std::vector<Case> cases{
      {"new album that lists bob", sync(a), ann, std::nullopt, a, {updated(a.id)}},
      {"new album without bob",
       varied([&](auto& s) {
         s.members = {ann, carol};
       }),
       ann,
       std::nullopt,
       std::nullopt,
       {}},
      {"owner is not the sender", sync(a), carol, std::nullopt, std::nullopt, {}},
      {"owner is bob himself", varied([&](auto& s) { s.owner = bob; }), bob, std::nullopt, std::nullopt, {}},
      {"version 0", varied([](auto& s) { s.version = 0; }), ann, std::nullopt, std::nullopt, {}},
      {"name with a leading space", varied([](auto& s) { s.name = " trip"; }), ann, std::nullopt, std::nullopt, {}},
      {"empty name", varied([](auto& s) { s.name = ""; }), ann, std::nullopt, std::nullopt, {}},
      {"101 members",
       varied([&](auto& s) {
         // 99 names with ann and bob make 101, one over the limit. Both are listed, so a missing
         // owner or a missing receiver cannot be the reason for the refusal.
         s.members = many(99);
         s.members.push_back(ann);
         s.members.push_back(bob);
       }),
       ann,
       std::nullopt,
       std::nullopt,
       {}},
      {"a repeated member",
       varied([&](auto& s) {
         s.members = {ann, bob, bob};
       }),
       ann,
       std::nullopt,
       std::nullopt,
       {}},
      {"owner not a member",
       varied([&](auto& s) {
         s.members = {bob, carol};
       }),
       ann,
       std::nullopt,
       std::nullopt,
       {}},
      {"newer version keeps the local pin", sync(a), ann, pinned, newer_kept_pin, {updated(a.id)}},
      {"equal version", varied([](auto& s) { s.name = "renamed"; }), ann, a, a, {}},
      {"older version",
       varied([](auto& s) {
         s.version = 2;
         s.name = "old";
       }),
       ann,
       a,
       a,
       {}},
      {"newer version without bob",
       varied([&](auto& s) {
         s.version = 4;
         s.members = {ann};
       }),
       ann,
       a,
       std::nullopt,
       {removed(a.id)}},
      {"album of another owner", varied([](auto& s) { s.version = 9; }), ann, other_owner, other_owner, {}},
      {"deletion whatever the version",
       varied([](auto& s) {
         // Older than the local version 3, where an ordinary sync would be ignored. A deletion
         // still takes effect.
         s.version = 1;
         s.deleted = true;
       }),
       ann,
       a,
       std::nullopt,
       {removed(a.id)}},
      {"deletion even when malformed",
       varied([](auto& s) {
         s.deleted = true;
         s.name = " x";
       }),
       ann,
       a,
       std::nullopt,
       {removed(a.id)}},
      {"deletion by someone else",
       varied([](auto& s) {
         s.deleted = true;
         // Sender and owner agree here, so the sync is consistent in itself. It is refused because
         // bob's copy names ann as the owner.
         s.owner = carol;
       }),
       carol,
       a,
       a,
       {}},
      {"deletion of an unknown album", varied([](auto& s) { s.deleted = true; }), ann, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh book for each row, as all rows use the same album id and would otherwise see each
    // other's results.
    AlbumBook book;
    if (c.local) book.albums[c.local->id] = *c.local;
    const auto applied = book.apply_sync(bob, c.from, c.sync);
    EXPECT_EQ(book.get(aid(1)), c.after);
    EXPECT_EQ(applied.changes, c.changes);
    // Taking a sync never answers the sender in these rows, whether it is kept, ignored or removes
    // the album.
    EXPECT_TRUE(applied.messages.empty());
    EXPECT_FALSE(applied.full);
  }
}

TEST(AlbumBookSync, LeavingHoldsUntilTheOwnerConfirms) {
  AlbumBook book;
  const Album a = album(aid(1), ann, {ann, bob, carol}, 3);
  book.albums[a.id] = a;
  ASSERT_TRUE(book.leave(bob, a.id).has_value());

  // A sync sent before ann saw the leave does not bring the album back.
  Album v4 = a;
  // Newer than the version 3 bob left, and it still lists him. Without the entry in leaving it
  // would be taken as a new album.
  v4.version = 4;
  EXPECT_TRUE(book.apply_sync(bob, ann, sync(v4)).changes.empty());
  EXPECT_TRUE(book.albums.empty());
  // Sending the leave does not clear the entry, so it goes out at every session with ann until her
  // sync confirms it. Carol is not the owner and gets nothing.
  EXPECT_EQ(book.on_connect(bob, ann), std::vector<AlbumMessage>{leave_msg(a.id)});
  EXPECT_TRUE(book.on_connect(bob, carol).empty());

  // A sync without bob (or a deletion) confirms it.
  Album v5 = v4;
  v5.version = 5;
  v5.members = {ann, carol};
  // No change is reported, because the album went away when bob left; the sync only clears the
  // entry in leaving.
  EXPECT_TRUE(book.apply_sync(bob, ann, sync(v5)).changes.empty());
  EXPECT_TRUE(book.leaving.empty());
  EXPECT_TRUE(book.albums.empty());

  AlbumBook other;
  other.leaving[a.id] = ann;
  // This deletion still lists bob, so it is the deleted flag that confirms the leave here, not a
  // member list without him.
  other.apply_sync(bob, ann, sync(v4, true));
  EXPECT_TRUE(other.leaving.empty());
  // A leaving entry naming someone else does not hold a sync back.
  AlbumBook third;
  third.leaving[a.id] = carol;
  EXPECT_EQ(third.apply_sync(bob, ann, sync(v4)).changes, std::vector<AlbumChange>{updated(a.id)});
}

TEST(AlbumBookLeave, WhatAnOwnerDoesWithALeave) {
  const Album a = album(aid(1), ann, {ann, bob, carol}, 3);
  {
    AlbumBook book;
    book.albums[a.id] = a;
    // Has the effect of the owner removing bob: version 3 becomes 4, carol gets the new state, and
    // bob gets a deletion that also stays owed to him.
    const auto applied = book.apply_leave(ann, bob, a.id);
    Album v4 = a;
    v4.version = 4;
    v4.members = {ann, carol};
    EXPECT_EQ(book.get(a.id), v4);
    EXPECT_EQ(applied.messages, (Messages{{carol, sync_msg(v4)}, {bob, sync_msg(v4, true)}}));
    EXPECT_EQ(applied.changes, std::vector<AlbumChange>{updated(a.id)});
    EXPECT_EQ(book.owed.at(a.id), Names{bob});
  }
  struct Ignored {
    std::string name;
    Username me;
    Username from;
    AlbumId id;
  };
  // Each row breaks one condition. In the second, carol is a member and so is bob, but the album
  // is ann's, so carol's device must not act on his leave.
  for (const auto& c : std::vector<Ignored>{{"not a member", ann, dave, a.id},
                                            {"not my album", carol, bob, a.id},
                                            {"from myself", ann, ann, a.id},
                                            {"unknown album", ann, bob, aid(2)}}) {
    SCOPED_TRACE(c.name);
    AlbumBook book;
    book.albums[a.id] = a;
    const AlbumBook before = book;
    const auto applied = book.apply_leave(c.me, c.from, c.id);
    EXPECT_EQ(book, before);
    EXPECT_TRUE(applied.changes.empty());
    EXPECT_TRUE(applied.messages.empty());
  }
  // A leave for an album already deleted, from someone still owed, is answered at once.
  AlbumBook book;
  book.albums[a.id] = a;
  ASSERT_TRUE(book.leave(ann, a.id).has_value());
  const AlbumBook before = book;
  const auto applied = book.apply_leave(ann, bob, a.id);
  // The answer is the stored tombstone. Bob stays in owed, which the equal books below show, so he
  // is sent the deletion again at his next session.
  EXPECT_EQ(applied.messages, (Messages{{bob, sync_msg(book.deleted.at(a.id), true)}}));
  EXPECT_TRUE(applied.changes.empty());
  EXPECT_EQ(book, before);
  // Dave was never a member and is owed nothing, so he learns nothing about the deleted album.
  EXPECT_TRUE(book.apply_leave(ann, dave, a.id).messages.empty());
}

TEST(AlbumBookConnect, SyncsThenDeletionsThenLeavesAndOwedIsStruck) {
  AlbumBook book;
  // The four live albums cover the cases for ann and bob: two she owns and he is in, one he is not
  // in, and one that he owns, which only his device may send.
  const Album shared1 = album(aid(1), ann, {ann, bob});
  const Album shared2 = album(aid(2), ann, {ann, bob, carol});
  const Album others = album(aid(3), ann, {ann, carol});
  const Album bobs = album(aid(4), bob, {bob, ann});
  for (const auto& a : {shared1, shared2, others, bobs}) book.albums[a.id] = a;
  Album tomb = album(aid(5), ann, {ann, bob, carol}, 2);
  book.deleted[tomb.id] = tomb;
  book.owed[tomb.id] = {bob, carol};
  book.owed[aid(6)] = {};  // an empty list goes, with its tombstone
  book.deleted[aid(6)] = album(aid(6), ann, {ann}, 2);
  // With no album and no tombstone there is no state to build a deletion from, so the entry is
  // neither sent nor struck.
  book.owed[aid(7)] = {bob};  // neither live nor deleted: left as it is
  book.leaving[aid(8)] = bob;
  book.leaving[aid(9)] = carol;

  const auto sent = book.on_connect(ann, bob);
  // Within each kind the order follows the ids: live albums 1 and 2, then deletion 5, then leave
  // 8. Leave 9 waits for a session with carol.
  EXPECT_EQ(sent,
            (std::vector<AlbumMessage>{sync_msg(shared1), sync_msg(shared2), sync_msg(tomb, true), leave_msg(aid(8))}));
  // Only the connected peer is struck. Carol is still owed the deletion, so the tombstone has to
  // stay.
  EXPECT_EQ(book.owed.at(tomb.id), Names{carol});
  EXPECT_TRUE(book.deleted.contains(tomb.id));
  EXPECT_FALSE(book.owed.contains(aid(6)));
  EXPECT_FALSE(book.deleted.contains(aid(6)));
  EXPECT_EQ(book.owed.at(aid(7)), Names{bob});
  EXPECT_EQ(book.leaving.size(), 2u);  // leaves wait for the owner's sync

  // carol was the last one owed: the tombstone goes too.
  const auto to_carol = book.on_connect(ann, carol);
  EXPECT_EQ(to_carol,
            (std::vector<AlbumMessage>{sync_msg(shared2), sync_msg(others), sync_msg(tomb, true), leave_msg(aid(9))}));
  EXPECT_FALSE(book.owed.contains(tomb.id));
  EXPECT_FALSE(book.deleted.contains(tomb.id));

  // A removed member of a live album gets its current state as a deletion.
  AlbumBook live;
  live.albums[shared2.id] = shared2;
  // The album stays live at version 2 and bob becomes owed. With no tombstone to use, the deletion
  // sync is built from the live album.
  auto removed_bob = live.set_members(ann, shared2.id, {carol});
  ASSERT_TRUE(removed_bob.has_value());
  EXPECT_EQ(live.on_connect(ann, bob), std::vector<AlbumMessage>{sync_msg(removed_bob->album, true)});
  EXPECT_FALSE(live.owed.contains(shared2.id));
  // A session with this user's own name sends nothing, although ann is a member of the album she
  // owns.
  EXPECT_TRUE(live.on_connect(ann, ann).empty());
}

TEST(AlbumBookFanOut, EveryMemberButMeAndTheRecipient) {
  AlbumBook book;
  const Album a = album(aid(1), ann, {ann, bob, carol, dave});
  book.albums[a.id] = a;
  // Members are ann, bob, carol and dave; taking out ann as sender and carol as recipient leaves
  // bob and dave.
  EXPECT_EQ(book.fan_out(ann, a.id, carol), AlbumResult<Names>(Names{bob, dave}));
  EXPECT_EQ(book.fan_out(bob, a.id, ann), AlbumResult<Names>(Names{carol, dave}));
  // Sender and recipient must be two different members: sending to oneself, to an outsider or as
  // an outsider is refused.
  EXPECT_EQ(book.fan_out(ann, a.id, ann).error(), AlbumError::NotAllowed);
  EXPECT_EQ(book.fan_out(ann, a.id, user("erin")).error(), AlbumError::NotAllowed);
  EXPECT_EQ(book.fan_out(user("erin"), a.id, bob).error(), AlbumError::NotAllowed);
  EXPECT_EQ(book.fan_out(ann, aid(2), bob).error(), AlbumError::UnknownAlbum);
}

TEST(AlbumBookSync, ANewAlbumBeyondTheCapIsNotKept) {
  AlbumBook book;
  // Fills the book exactly to the cap. Two bytes carry the counter because one would repeat after
  // 256 albums: i = 300 would give 1 and 44.
  for (std::size_t i = 0; i < kMaxAlbums; ++i) {
    AlbumId id;
    id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(i);
    id.bytes[2] = 1;
    book.albums[id] = album(id, ann, {ann, bob});
  }
  const Album fresh = album(aid(0xff), ann, {ann, bob});
  // Valid in every other way, so only the cap keeps it out. full tells this case apart from a sync
  // that was simply ignored.
  const auto applied = book.apply_sync(bob, ann, sync(fresh));
  EXPECT_TRUE(applied.full);
  EXPECT_TRUE(applied.changes.empty());
  EXPECT_EQ(book.albums.size(), kMaxAlbums);
  EXPECT_FALSE(book.get(fresh.id));

  // Albums already kept still follow their owner.
  Album first = book.albums.begin()->second;
  first.version = 2;
  first.name = "renamed";
  const auto update = book.apply_sync(bob, ann, sync(first));
  EXPECT_FALSE(update.full);
  EXPECT_EQ(update.changes, std::vector<AlbumChange>{updated(first.id)});
  EXPECT_EQ(book.albums.begin()->second.name, "renamed");
}

}  // namespace album_book_test
}  // namespace kivo::albums
