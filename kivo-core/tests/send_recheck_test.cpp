// Re-checking one source of a send: trusted on an unchanged size and time with an intact
// stored manifest, hashed again otherwise, and changed, refreshed or unavailable.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "kivo-core/engine/send/recheck.hpp"
#include "kivo-core/files/source.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "testing/probe_store.hpp"
#include "testing/random_bytes.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::engine::send {
namespace send_recheck_test {

namespace fs = std::filesystem;

// Runs check_source on a real file and a probe store, one table case at a time, and compares the
// alternative it returns with the expected one. Each case starts from the same consistent set:
// file, stored manifest, offer entry and stored source. One callback then disturbs a part of it
// before the check. set_mtime pins the modification time, so that the case and not the clock
// decides whether times match, and kind turns the result variant into a comparable enum.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

enum class Want { Unchanged, Refreshed, Changed, Unavailable };

Want kind(const Checked& c) {
  if (std::holds_alternative<Checked::Unchanged>(c.value)) return Want::Unchanged;
  if (std::holds_alternative<Checked::Refreshed>(c.value)) return Want::Refreshed;
  if (std::holds_alternative<Checked::Changed>(c.value)) return Want::Changed;
  // Whatever is none of the three alternatives above counts as Unavailable.
  return Want::Unavailable;
}

TEST(CheckSource, TrustsWhatLooksTheSameAndHashesTheRestAgain) {
  struct Case {
    const char* name;
    // Changes the file, the stored source or the store after the offer was made.
    std::function<void(const fs::path&, std::optional<store::SourceFile>&, testing::ProbeStore&)> change;
    Want want;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&, auto&, auto&) {}, Want::Unchanged},
      {"touched without a change: refreshed", [](auto& p, auto&, auto&) { set_mtime(p, 2000000000, 5); },
       Want::Refreshed},
      {"rewritten at the same size with a new time", [](auto& p, auto&, auto&) {
         auto b = testing::read_file(p);
         // One flipped bit keeps the size at 600000 bytes, so only the new time gives a reason to
         // hash again.
         b[10] ^= 1;
         testing::write_file(p, b);
         set_mtime(p, 2000000000, 5);
       }, Want::Changed},
      {"rewritten with the same size and time: trusted", [](auto& p, auto& s, auto&) {
         auto b = testing::read_file(p);
         b[10] ^= 1;
         testing::write_file(p, b);
         // Puts the stored time back after the write, so size and time both match and the changed
         // byte goes unseen.
         set_mtime(p, s->mtime->seconds, s->mtime->nanos);
       }, Want::Unchanged},
      {"of another size", [](auto& p, auto&, auto&) { testing::write_file(p, "short"); }, Want::Changed},
      {"deleted", [](auto& p, auto&, auto&) { fs::remove(p); }, Want::Changed},
      {"replaced by a folder", [](auto& p, auto&, auto&) {
         fs::remove(p);
         fs::create_directory(p);
       }, Want::Changed},
      {"stored manifest gone: hashed and stored again", [](auto&, auto&, auto& st) {
         ASSERT_TRUE(st.inner().remove(TransferId{}));
       }, Want::Refreshed},
      {"no stored source", [](auto&, auto& s, auto&) { s.reset(); }, Want::Changed},
      {"a source without a path", [](auto&, auto& s, auto&) { s->reference.path.reset(); }, Want::Unavailable},
      {"the store cannot read the manifest", [](auto&, auto&, auto& st) {
         // Unlike a missing manifest, which is made anew from the file, a failing read of the
         // store ends the check.
         st.fail("manifest", store::StoreError::other("gone"));
       }, Want::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto p = dir / "src.bin";
    testing::write_file(p, testing::random_bytes(600000, 1));
    // Must equal the time in the stored source below; with the time of writing, even the untouched
    // case would look modified.
    set_mtime(p, 1700000000, 123);
    // Leaves of 2^18 = 262144 bytes: 600000 bytes make two full leaves and one of 75712.
    auto h = files::hash_file(p, 18);
    ASSERT_TRUE(h);
    testing::ProbeStore st;
    ASSERT_TRUE(st.save_manifest(TransferId{}, 0, h->manifest));
    const peer::FileEntry entry{"src.bin", h->layout.file_size(), h->root, 18, {}};
    std::optional<store::SourceFile> source =
        store::SourceFile{store::SourceRef{p, {}, {}, {}}, h->layout.file_size(), store::FileTime{1700000000, 123}};
    c.change(p, source, st);

    const auto r = check_source(st, TransferId{}, 0, entry, h->layout, source);
    EXPECT_EQ(kind(r), c.want);
    // The time must be the file's present one: the new one after a touch, the original one where
    // only the manifest was gone.
    if (const auto* f = std::get_if<Checked::Refreshed>(&r.value)) {
      auto now = files::hash_file(p, 18);
      ASSERT_TRUE(now && now->mtime);
      EXPECT_EQ(f->mtime, (store::FileTime{now->mtime->seconds, now->mtime->nanos})) << "the time found now";
      EXPECT_TRUE(f->manifest);
    }
    if (const auto* u = std::get_if<Checked::Unchanged>(&r.value)) {
      EXPECT_TRUE(u->manifest);
    }
    // For the case that removed the manifest, this shows that it was written back to the store.
    if (c.want == Want::Unchanged || c.want == Want::Refreshed) {
      auto m = st.manifest(TransferId{}, 0);
      ASSERT_TRUE(m);
      EXPECT_TRUE(*m && files::stored_manifest_ok(h->layout, **m, h->root)) << "a valid manifest is stored";
    }
  }
}

}  // namespace send_recheck_test
}  // namespace kivo::engine::send
