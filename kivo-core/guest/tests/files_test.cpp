/*
 * Exercises the life of a received file on disk, in real temporary folders: a hidden part file is
 * created, written and hashed back, a file is marked with the quarantine attribute, and stale part
 * files are swept away. Random bytes come from a script where the name matters, so a test can
 * predict each name and count the draws. The names create_temp makes are of the form the sweep
 * looks for, so the two must change together. The last test covers the cleaning of labels.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo-core/guest/files.hpp"
#include "kivo-core/guest/label.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::guest::files {
namespace files_test {

using testing::TempDir;

// Hands out 16-byte blocks that each repeat one byte, from a list; fails when it runs out.
RandomFn scripted(std::vector<std::uint8_t> fills, int* calls) {
  // The list is copied into the closure but the count is reached through a pointer, so the caller
  // sees it even if the function is copied. The int must outlive the function. A draw that fails
  // is not counted.
  return [fills, calls](std::span<std::uint8_t> out) {
    if (static_cast<std::size_t>(*calls) >= fills.size()) return false;
    std::fill(out.begin(), out.end(), fills[static_cast<std::size_t>((*calls)++)]);
    return true;
  };
}

std::string temp_name_of(std::uint8_t fill) {
  std::string name(kTempPrefix);
  // Two digits for each byte, zero included: 0x01 must give "01", or the name would fall short of
  // 32 hex digits.
  for (int i = 0; i < 16; ++i) name += fmt::format("{:02x}", fill);
  return name + ".kivopart";
}

std::string xattr_of(const std::filesystem::path& p) {
  std::array<char, 128> buf{};
  const ssize_t n = ::getxattr(p.c_str(), std::string(kQuarantineAttr).c_str(), buf.data(), buf.size());
  return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<std::size_t>(n));
}

TEST(CreateTemp, MakesAHiddenPartFileAndDrawsAgainWhenTheNameIsTaken) {
  TempDir dir;
  int calls = 0;
  auto created = create_temp(dir.path(), scripted({0xab}, &calls));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->path, dir / temp_name_of(0xab));
  EXPECT_EQ(created->path.filename().string().size(), kTempNameLen);
  EXPECT_TRUE(is_temp_name(created->path.filename().string()));
  // Gives the file some content, so the check after the next call can tell an untouched file from
  // one that was emptied.
  ASSERT_TRUE(created->file.write_at(std::vector<std::uint8_t>{1, 2, 3}, 0));

  // The first draw names a file that exists (the one above, left as it is): a new one.
  calls = 0;
  // 0xab is already taken and 0x01 is free, which makes exactly two draws.
  auto again = create_temp(dir.path(), scripted({0xab, 0x01}, &calls));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(again->path, dir / temp_name_of(0x01));
  EXPECT_EQ(testing::read_file(created->path), (std::vector<std::uint8_t>{1, 2, 3}));

  // A link at the drawn name counts as taken, and is not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / temp_name_of(0x02));
  calls = 0;
  auto past_link = create_temp(dir.path(), scripted({0x02, 0x03}, &calls));
  ASSERT_TRUE(past_link);
  EXPECT_EQ(past_link->path, dir / temp_name_of(0x03));
  // The link points at nothing, so opening through it would have created "elsewhere".
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(CreateTemp, GivesUpAfterFourTakenNamesOrWithoutRandomness) {
  TempDir dir;
  testing::write_file(dir / temp_name_of(0x07), "x");
  int calls = 0;
  // The fifth block, 8, would give a free name. Failing with four calls made shows that the limit
  // stops it, not the end of the list.
  auto taken = create_temp(dir.path(), scripted({7, 7, 7, 7, 8}, &calls));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(calls, 4);

  calls = 0;
  // An empty list fails on the first draw, and that is reported as its own error, not as a taken
  // name.
  auto none = create_temp(dir.path(), scripted({}, &calls));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no randomness");
  // Only the file put there beforehand remains, so neither failure left a part file behind.
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{temp_name_of(0x07)});

  auto missing = create_temp(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(SyncAndHash, ReadsTheWholeFileBackInBlocks) {
  TempDir dir;
  // Empty, one block exactly, one byte into a second block, several blocks and a tail.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kHashBlock, kHashBlock + 1, 3 * kHashBlock + 5}) {
    auto created = create_temp(dir.path());
    ASSERT_TRUE(created);
    const auto content = testing::pattern(size, size + 1);
    // Written back to front in two pieces, as positioned writes may land.
    const std::size_t half = size / 2;
    // With size 1, half is 0: this write holds the whole byte and the next one is empty. With size
    // 0 both are empty.
    ASSERT_TRUE(created->file.write_at(std::span(content).subspan(half), half));
    ASSERT_TRUE(created->file.write_at(std::span(content).first(half), 0));
    auto d = sync_and_hash(created->file);
    ASSERT_TRUE(d) << d.error().text();
    // The length comes back with the hash; for the largest size it is three full blocks and a tail
    // of 5 bytes.
    EXPECT_EQ(d->length, size);
    EXPECT_EQ(d->hash, blake3::hash(content)) << size;
  }
}

TEST(Quarantine, ValueCarriesTheTimeInHex) {
  // Hex digits are lower case and not padded, so 255 gives "ff" and 0 gives "0". A time before
  // 1970 is held at 0 instead of gaining a minus sign.
  EXPECT_EQ(quarantine_value(255), "0083;ff;Kivo;");
  EXPECT_EQ(quarantine_value(0), "0083;0;Kivo;");
  EXPECT_EQ(quarantine_value(-30), "0083;0;Kivo;");
  EXPECT_EQ(quarantine_value(0x6a1b2c3d), "0083;6a1b2c3d;Kivo;");
}

TEST(Quarantine, SetsTheUserAttributeOnTheFile) {
  TempDir dir;
  const auto p = dir / "photo.jpg";
  testing::write_file(p, "jpeg");
  const auto before = std::chrono::system_clock::now();
  auto r = quarantine(p);
  // Only a file system without user attributes skips the test; any other error fails it on the
  // next line.
  if (!r && r.error().kind == IoKind::Unsupported) GTEST_SKIP() << "the temporary folder holds no user attributes";
  ASSERT_TRUE(r) << r.error().text();
  const std::string value = xattr_of(p);
  ASSERT_TRUE(value.starts_with("0083;") && value.ends_with(";Kivo;")) << value;
  // "0083;" takes 5 characters and ";Kivo;" 6, so the digits start at 5 and are 11 fewer than the
  // whole: a value of 19 characters leaves 8.
  const auto secs = std::stoll(value.substr(5, value.size() - 11), nullptr, 16);
  // Cut to whole seconds like the stored time; comparing with the finer clock value could make the
  // mark look older than the start.
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(secs, at);
  EXPECT_LE(secs, at + 60);
  EXPECT_EQ(testing::read_file(p), (std::vector<std::uint8_t>{'j', 'p', 'e', 'g'}));

  EXPECT_EQ(quarantine(dir / "missing").error().kind, IoKind::NotFound);
}

TEST(RemoveLeftovers, RemovesOnlyRegularFilesOfTheTemporaryForm) {
  TempDir dir;
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The form needs exactly 32 hex digits in either case, with nothing after the ending. The names
  // with 31 and 33 digits miss by one, and the one ending in "g" has the right length but a
  // character that is not hex.
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {".kivo-guest-" + hex32 + ".kivopart", true},
      {".kivo-guest-" + upper + ".kivopart", true},
      {".kivo-guest-" + hex32.substr(0, 31) + ".kivopart", false},
      {".kivo-guest-" + hex32 + "0.kivopart", false},
      {".kivo-guest-" + hex32.substr(0, 31) + "g.kivopart", false},
      {"holiday.jpg.kivopart", false},
      {".kivo-guest-" + hex32 + ".kivopart.txt", false},
      {"notes.txt", false},
  };
  for (const auto& f : files) testing::write_file(dir / f.name, "x");
  // This name and the link's fit the form exactly, so only the kind of entry can save them.
  const std::string folder = ".kivo-guest-" + std::string(32, 'a') + ".kivopart";
  const std::string link = ".kivo-guest-" + std::string(32, 'b') + ".kivopart";
  std::filesystem::create_directory(dir / folder);
  std::filesystem::create_symlink(dir / "notes.txt", dir / link);

  auto n = remove_leftovers(dir.path());
  ASSERT_TRUE(n) << n.error().text();
  // The two matching regular files; the folder and the link are not counted.
  EXPECT_EQ(*n, 2u);
  for (const auto& f : files) EXPECT_EQ(!std::filesystem::exists(dir / f.name), f.removed) << f.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / folder));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / link));
  // The link's target survives too, so nothing was removed through the link.
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));

  auto missing = remove_leftovers(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(CleanLabel, DropsControlsCutsAtSixtyFourAndTrims) {
  const std::string rlo = "\u202e";
  // The cut comes before the trim: 10 spaces and 60 x are cut to 10 spaces and 54 x, and trimming
  // leaves 54. The limit counts characters, not bytes, so 63 z and one two-byte é fit, making 65
  // bytes. A byte that is not valid UTF-8 becomes U+FFFD, the three bytes ef bf bd, and is not
  // dropped. A label made only of controls ends up empty.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"iPhone", "iPhone"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {"  Mac" + rlo + "Book  ", "MacBook"},
      {std::string("\x01\x1f\x7f", 3) + "\u0085\u009f", ""},
      {std::string(10, ' ') + std::string(60, 'x'), std::string(54, 'x')},
      {"a\u061cb\u200ec\u200fd\u202ae\u2066f\u2069g", "abcdefg"},
      {"\u00a0Pixel\u3000", "Pixel"},  // white space beyond ASCII
      {"caf\u00e9 \U0001F4F1", "caf\u00e9 \U0001F4F1"},
      {std::string(63, 'z') + "\u00e9\u00e9", std::string(63, 'z') + "\u00e9"},  // whole characters
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_label(c.in), c.out) << c.in;
}

}  // namespace files_test
}  // namespace kivo::guest::files
