/*
 * Checks how an offered file name is made fit for the disk and then made free within a folder. The
 * sanitize and lowercase tests compare text alone, while unique_name and final_candidate run
 * against real entries in fresh temporary folders, together with a set of names already taken. The
 * latter two agree except about a name's own part file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kivo-core/names/names.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::names {
namespace names_test {

using testing::TempDir;

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Sanitize, Table) {
  struct Case {
    std::string offered;
    std::string result;
  };
  // The limit is 200 bytes of UTF-8, cut at whole characters: 66 euro signs of 3 bytes make 198,
  // and a 67th would make 201. A .txt ending is kept and the stem gives way, 196 + 4, but an
  // ending of 20 letters is cut off with the rest. Control characters become underscores, while
  // direction marks vanish. The name with a NUL needs its explicit length, as a plain literal
  // would end there.
  const std::vector<Case> cases = {
      {"", "file"},
      {"...", "file"},
      {" . .  . ", "file"},
      {"  report.pdf  ", "report.pdf"},
      {".bashrc", "bashrc"},
      {"notes.", "notes"},
      {"a/b\\c:d*e?f", "a_b_c_d_e_f"},
      {"a\"b<c>d|e", "a_b_c_d_e"},
      {"a\tb", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"a\u0085b\x7f" "c", "a_b_c"},
      {"abc\u202etxt.exe", "abctxt.exe"},
      {"\u2066a\u2069\u200e\u200fb\u061c\u202a\u202dc", "abc"},
      {"\u3000\u00a0name\u2003.", "name"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Lpt9.tar.gz", "_Lpt9.tar.gz"},
      {"aux .txt", "_aux .txt"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE", "CONSOLE"},
      {"movie.kivopart", "movie.kivopart_"},
      {"MOVIE.KIVOPART", "MOVIE.KIVOPART_"},
      {times("a", 250) + ".txt", times("a", 196) + ".txt"},
      {times("a", 250) + "." + times("x", 20), times("a", 200)},
      {times("\u20ac", 67), times("\u20ac", 66)},
      {times("\u00e9", 101), times("\u00e9", 100)},
      // The cut stem loses its trailing white space, not its full stops.
      {times("a", 195) + "      b.txt", times("a", 195) + ".txt"},
      {"\xff\xfe.txt", "\ufffd\ufffd.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.offered), c.result) << "offered: " << c.offered;
  }
  // A name of 200 bytes grows by the two markers at most.
  EXPECT_EQ(sanitize("nul." + times("k", 187) + ".kivopart"), "_nul." + times("k", 187) + ".kivopart_");
}

// In UTF-8 these accented and Greek capitals take two bytes each, so lowering ASCII letters byte
// by byte would leave them unchanged.
TEST(Lowercase, WholeUnicodeText) {
  EXPECT_EQ(lowercase("Photo.JPG"), "photo.jpg");
  EXPECT_EQ(lowercase("\u00c4RGER.TXT"), "\u00e4rger.txt");
  EXPECT_EQ(lowercase("\u0391\u0392\u0393"), "\u03b1\u03b2\u03b3");
}

struct UniqueCase {
  std::vector<std::string> folder;
  // Held in lower case, which is how photo.jpg here blocks an offered Photo.JPG.
  std::vector<std::string> taken;
  std::string name;
  std::string unique;
  // Differs from unique only where the name's own .kivopart file exists. The part file of a
  // numbered name, such as photo (1).jpg.kivopart, blocks that number for both functions.
  std::string final_name;
};

TEST(UniqueName, TableForUniqueAndFinal) {
  // The number goes before the last extension, so archive.tar.gz gives archive.tar (1).gz; the
  // leading dot of .profile starts no extension.
  const std::vector<UniqueCase> cases = {
      {{}, {}, "photo.jpg", "photo.jpg", "photo.jpg"},
      {{"photo.jpg"}, {}, "photo.jpg", "photo (1).jpg", "photo (1).jpg"},
      {{"photo.jpg", "photo (1).jpg.kivopart"}, {}, "photo.jpg", "photo (2).jpg", "photo (2).jpg"},
      {{"photo.jpg", "photo (1).jpg.kivopart"}, {"photo (2).jpg"}, "photo.jpg", "photo (3).jpg", "photo (3).jpg"},
      {{}, {"photo.jpg"}, "Photo.JPG", "Photo (1).JPG", "Photo (1).JPG"},
      {{}, {"\u00e4rger.txt"}, "\u00c4RGER.TXT", "\u00c4RGER (1).TXT", "\u00c4RGER (1).TXT"},
      {{"README"}, {}, "README", "README (1)", "README (1)"},
      {{".profile"}, {}, ".profile", ".profile (1)", ".profile (1)"},
      {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (1).gz", "archive.tar (1).gz"},
      {{"notes", "notes (1)"}, {}, "notes", "notes (2)", "notes (2)"},
      // Its own part file does not make the final name taken.
      {{"photo.jpg.kivopart"}, {}, "photo.jpg", "photo (1).jpg", "photo.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.folder) testing::write_file(dir / f, "x");
    const TakenNames taken(c.taken.begin(), c.taken.end());
    EXPECT_EQ(unique_name(dir.path(), c.name, taken), c.unique);
    EXPECT_EQ(final_candidate(dir.path(), c.name, taken), c.final_name);
    // Choosing a name does not reserve it: the set is the same after both calls.
    EXPECT_EQ(taken, TakenNames(c.taken.begin(), c.taken.end()));
  }
}

TEST(UniqueName, AnyEntryTakesTheNameLinksNotFollowed) {
  // Whatever lies under a name makes a no-replace move refuse it: a link counts as itself,
  // whether its target is there or not.
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> make;
  };
  // std::filesystem::exists follows links and reports a dangling one as missing, so the first row
  // holds only if the link itself is looked up.
  const std::vector<Case> cases = {
      {"dangling link", [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "nowhere", p); }},
      {"live link", [](const auto& p) {
         testing::write_file(p.parent_path() / "real", "x");
         std::filesystem::create_symlink(p.parent_path() / "real", p);
       }},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / "big.bin");
    EXPECT_EQ(unique_name(dir.path(), "big.bin", {}), "big (1).bin");
    EXPECT_EQ(final_candidate(dir.path(), "big.bin", {}), "big (1).bin");
    // As a part file too.
    TempDir other;
    // Only unique_name is asked here, since a name's own part file leaves final_candidate free to
    // return big.bin.
    c.make(other / "big.bin.kivopart");
    EXPECT_EQ(unique_name(other.path(), "big.bin", {}), "big (1).bin");
  }
}

}  // namespace names_test
}  // namespace kivo::names
