// albums.cbor: the writer's layout, round trips of whole books, the reader's tolerance
// and its refusals, and the store's failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_peers.hpp"
#include "kivo-core/albums/file.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::albums {
namespace album_file_test {

namespace cb = test::cb;

const Username ann = user("ann");
const Username bob = user("bob");

// Filling the whole id with one value makes ids sort by n and gives each a run of bytes that a
// plain string search can find in the encoded file.
AlbumId aid(std::uint8_t n) {
  AlbumId id;
  id.bytes.fill(n);
  return id;
}

// The id's bytes as a string, the form cb::by takes for a byte-string key or value.
std::string raw(const AlbumId& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

// Builds one album by hand in the key order the writer must use, so the expected bytes do not
// depend on the encoder under test. The header count has to match the entries: six keys, or seven
// with the pin flag. With the default arguments it encodes the same album that trip(id) returns,
// so a change to one needs the same change in the other.
std::string album_map(const AlbumId& id, std::int64_t created_at = 1700000000, bool with_pin = true) {
  std::string out = cb::map(with_pin ? 7 : 6) + cb::t("id") + cb::by(raw(id)) + cb::t("name") + cb::t("trip") +
                    cb::t("owner") + cb::t("ann") + cb::t("members") + cb::arr(2) + cb::t("ann") + cb::t("bob") +
                    cb::t("created_at") + (created_at < 0 ? cb::neg(created_at) : cb::u(created_at)) +
                    cb::t("version") + cb::u(3);
  if (with_pin) out += cb::t("pinned") + cb::no;
  return out;
}

// The decoded counterpart of album_map(id). Leaving the pin flag out of the bytes must also give
// this value, since an absent flag reads as false.
Album trip(const AlbumId& id) { return Album{id, "trip", ann, {ann, bob}, 1700000000, 3, false}; }

AlbumStoreResult<AlbumBook> decode(const std::string& bytes) { return decode_album_file(cb::bytes(bytes)); }

// Compares byte for byte, which fixes the key order and the rule that empty sections are still
// written, as maps of zero entries. The album's id appears twice, once as the map key and once
// inside the album.
TEST(AlbumFile, WritesTheWorkedLayout) {
  AlbumBook book;
  book.albums[aid(0xa1)] = trip(aid(0xa1));
  const auto bytes = encode_album_file(book);
  const std::string want = cb::map(2) + cb::t("version") + cb::u(1) + cb::t("book") + cb::map(4) + cb::t("albums") +
                           cb::map(1) + cb::by(raw(aid(0xa1))) + album_map(aid(0xa1)) + cb::t("owed") + cb::map(0) +
                           cb::t("deleted") + cb::map(0) + cb::t("leaving") + cb::map(0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);
}

// Puts an unusual value in each section: a pinned album dated before 1970, a tombstone with a
// non-ASCII name, an owed entry whose list is empty and must not be dropped, and a leaving entry.
TEST(AlbumFile, AnyBookRoundTrips) {
  AlbumBook book;
  Album a = trip(aid(0x02));
  a.pinned = true;
  a.created_at = -86400;
  book.albums[a.id] = a;
  // Added after id 0x02 although it sorts first, so the order checked below cannot simply be the
  // order of insertion.
  book.albums[aid(0x01)] = trip(aid(0x01));
  Album tomb = trip(aid(0x80));
  tomb.version = 9;
  tomb.members = {ann};
  tomb.name = "\xe6\x97\x85 in \xc3\xa9t\xc3\xa9";
  book.deleted[tomb.id] = tomb;
  book.owed[tomb.id] = {bob, user("carol")};
  book.owed[aid(0x01)] = {};
  book.leaving[aid(0x7f)] = user("dave");

  const auto bytes = encode_album_file(book);
  EXPECT_EQ(decode_album_file(bytes), AlbumStoreResult<AlbumBook>(book));
  // Map entries go in byte order of their ids; a negative time uses the negative type.
  const std::string s(bytes.begin(), bytes.end());
  // Id 0x01 is also a key in the owed section, but albums are written first, so both searches land
  // on the albums entries.
  EXPECT_LT(s.find(raw(aid(0x01))), s.find(raw(aid(0x02))));
  EXPECT_NE(s.find(cb::t("created_at") + cb::neg(-86400)), std::string::npos);
  EXPECT_EQ(decode_album_file(encode_album_file(AlbumBook{})), AlbumStoreResult<AlbumBook>(AlbumBook{}));
}

// Each case is a whole file built by hand. The accepted ones all decode to the same one-album
// book, so whatever is missing, extra or spelled differently in them must leave no trace in the
// result.
TEST(AlbumFile, ReaderToleranceAndRefusals) {
  const auto with_book = [](const std::string& book, const std::string& version = cb::u(1)) {
    return cb::map(2) + cb::t("version") + version + cb::t("book") + book;
  };
  // A key and its value without an enclosing map header. Cases can therefore use it once under
  // cb::map(1), or twice under cb::map(2) to repeat the key.
  const std::string one_album = cb::t("albums") + cb::map(1) + cb::by(raw(aid(1))) + album_map(aid(1));
  AlbumBook expected;
  expected.albums[aid(1)] = trip(aid(1));

  // A case with want set must decode to exactly that book. One without it must fail with a text
  // that starts with error.
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<AlbumBook> want;
    std::string error;  // when want is none
  };
  // Where a case adds or removes an album key, replace(0, 1, ...) rewrites the map header, which
  // is a single byte for counts this small. An added colour key, for example, turns the count from
  // 7 into 8. Without that the bytes would be malformed and the case would test something else.
  const std::vector<Case> cases{
      {"only albums", with_book(cb::map(1) + one_album), expected, {}},
      {"version 0", with_book(cb::map(1) + one_album, cb::u(0)), expected, {}},
      {"no pin flag",
       with_book(cb::map(1) + cb::t("albums") + cb::map(1) + cb::by(raw(aid(1))) +
                 album_map(aid(1), 1700000000, false)),
       expected,
       {}},
      {"unknown keys at every level",
       cb::map(3) + cb::t("book") + cb::map(2) + cb::t("shelves") + cb::arr(0) + cb::t("albums") + cb::map(1) +
           cb::by(raw(aid(1))) + album_map(aid(1)).replace(0, 1, cb::map(8)) + cb::t("colour") + cb::t("red") +
           cb::t("later") + cb::map(0) + cb::t("version") + cb::u(1),
       expected,
       {}},
      {"ids as base64url text",
       with_book(cb::map(1) + cb::t("albums") + cb::map(1) + cb::t(aid(1).to_base64()) + album_map(aid(1))),
       expected,
       {}},
      {"newer version", with_book(cb::map(0), cb::u(2)), std::nullopt, "albums: written by a newer version (2)"},
      {"not a map", cb::arr(0), std::nullopt, "albums: decoding: invalid type: sequence, expected struct AlbumFile"},
      {"no book", cb::map(1) + cb::t("version") + cb::u(1), std::nullopt, "albums: decoding: missing field `book`"},
      {"album without members",
       with_book(cb::map(1) + cb::t("albums") + cb::map(1) + cb::by(raw(aid(1))) +
                 [] {
                   // The count drops from 7 to 6 because the members entry is erased below. The
                   // map stays well formed, so the missing field is the one thing left to refuse.
                   auto m = album_map(aid(1)).replace(0, 1, cb::map(6));
                   const std::string members = cb::t("members") + cb::arr(2) + cb::t("ann") + cb::t("bob");
                   return m.erase(m.find(members), members.size());
                 }()),
       std::nullopt, "albums: decoding: missing field `members`"},
      {"owner not normalised",
       with_book(cb::map(1) + cb::t("albums") + cb::map(1) + cb::by(raw(aid(1))) +
                 [] {
                   auto m = album_map(aid(1));
                   // The 10 bytes replaced are the two texts with their one-byte headers: 1 + 5
                   // for owner and 1 + 3 for ann. The new name has the same length, so nothing
                   // else shifts.
                   m.replace(m.find(cb::t("owner") + cb::t("ann")), 10, cb::t("owner") + cb::t("Ann"));
                   return m;
                 }()),
       std::nullopt, "albums: decoding: "},
      {"repeated book key", with_book(cb::map(2) + one_album + one_album), std::nullopt,
       "albums: decoding: duplicate field `albums`"},
      {"repeated album id",
       with_book(cb::map(1) + cb::t("albums") + cb::map(2) + cb::by(raw(aid(1))) + album_map(aid(1)) +
                 cb::by(raw(aid(1))) + album_map(aid(1))),
       std::nullopt, "albums: decoding: duplicate album id"},
      {"short id key", with_book(cb::map(1) + cb::t("albums") + cb::map(1) + cb::by("abc") + album_map(aid(1))),
       std::nullopt, "albums: decoding: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.bytes);
    if (c.want) {
      EXPECT_EQ(got, AlbumStoreResult<AlbumBook>(*c.want)) << (got ? "" : got.error().text());
    } else {
      ASSERT_FALSE(got.has_value());
      // Compares just the first error.size() characters. Cases that give no more than "albums:
      // decoding: " thus leave the rest of the wording free.
      EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << got.error().text();
    }
  }
}

// The steps share one store and build on each other: the book saved first is what must survive the
// failed save, and later steps replace the file itself.
TEST(AlbumStore, LoadsSavesAndReportsEachStep) {
  testing::TempDir dir;
  // Neither data nor albums exists inside the new temporary folder, so open has to create both
  // levels.
  auto store = AlbumStore::open(dir / "data" / "albums");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->path(), dir.path() / "data" / "albums" / "albums.cbor");
  // No file: an empty book, and nothing is created.
  EXPECT_EQ(store->load(), AlbumStoreResult<AlbumBook>(AlbumBook{}));
  EXPECT_TRUE(testing::list_dir(dir.path() / "data" / "albums").empty());

  AlbumBook book;
  book.albums[aid(1)] = trip(aid(1));
  ASSERT_TRUE(store->save(book).has_value());
  // Owner read and write, with no access for group or others.
  EXPECT_EQ(testing::mode_of(store->path()), 0600u);
  EXPECT_EQ(store->load(), AlbumStoreResult<AlbumBook>(book));

  {
    // The fault covers just this block. An empty book is what fails to save, so if the failure had
    // touched the old file, the load after the block would not return the one-album book.
    ScopedFileFault fault(FileStage::Flush, std::errc::no_space_on_device);
    auto failed = store->save(AlbumBook{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "albums: writing: No space left on device (os error 28)");
  }
  EXPECT_EQ(store->load(), AlbumStoreResult<AlbumBook>(book));

  // The book inside is well formed and empty, so the version number alone causes the refusal.
  testing::write_file(store->path(), cb::bytes(cb::map(2) + cb::t("version") + cb::u(2) + cb::t("book") + cb::map(0)));
  EXPECT_EQ(store->load().error().text(), "albums: written by a newer version (2)");

  // With a directory at the file's path the read itself fails. That must be reported as an error
  // and not be taken for a missing file, which would load as an empty book.
  std::filesystem::remove(store->path());
  std::filesystem::create_directory(store->path());
  EXPECT_EQ(store->load().error().text(), "albums: reading: Is a directory (os error 21)");

  // A regular file in the middle of the path means the directory cannot be created, so open fails
  // before there is a store to load from.
  testing::write_file(dir / "file", "not a directory");
  auto blocked = AlbumStore::open(dir / "file" / "albums");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), "albums: creating the directory: Not a directory (os error 20)");
}

}  // namespace album_file_test
}  // namespace kivo::albums
