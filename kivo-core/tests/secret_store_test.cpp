/*
 * Checks secret stores that keep small byte values under short names. The shared rules run against
 * a file-backed store and an in-memory one through the same interface, then each store is tested
 * for what is particular to it. For files that means modes, directory flushes and error texts,
 * with ScopedFileFault hooking the file stages for as long as it is in scope. The last test covers
 * the secret buffer itself: redacted output, deep copies and growth.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "kivo-core/keystore/file_secret_store.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-core/util/private_file.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace secret_store_test {

namespace fs = std::filesystem;
using testing::list_dir;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Both stores, through the interface.
struct Stores {
  TempDir tmp;
  std::shared_ptr<SecretStore> file;
  std::shared_ptr<SecretStore> memory = std::make_shared<MemorySecretStore>();
  // Members are built in declaration order, so tmp exists before the file store opens a directory
  // inside it, and they are destroyed in reverse, so the store goes first.
  Stores() : file(std::make_shared<FileSecretStore>(*FileSecretStore::open(tmp / "keys"))) {}
  // The pointers are borrowed from the shared_ptr members and stay valid only while this Stores
  // lives.
  std::vector<std::pair<const char*, SecretStore*>> all() { return {{"file", file.get()}, {"memory", memory.get()}}; }
};

TEST(SecretStore, ItemNamesAreCheckedBeforeAnythingIsTouched) {
  Stores s;
  // Together with the good names below, this brackets the rule: 1 and 64 characters pass, 0 and 65
  // do not. Lowercase letters, digits and hyphens pass, while an uppercase letter, dot, slash,
  // underscore or space is refused.
  const std::string bad[] = {"", std::string(65, 'a'), "Identity", "a.b", "a/b", "a_b", "../x", "a b"};
  for (auto [kind, store] : s.all()) {
    for (const auto& name : bad) {
      SCOPED_TRACE(std::string(kind) + " '" + name + "'");
      const KeyStoreError e = KeyStoreError::bad_name();
      EXPECT_EQ(store->write(name, bytes("x")).error(), e);
      EXPECT_EQ(store->read(name).error(), e);
      EXPECT_EQ(store->remove(name).error(), e);
    }
    const std::string good[] = {"a", std::string(64, 'z'), "device-key", "0-9"};
    for (const auto& name : good) {
      SCOPED_TRACE(std::string(kind) + " '" + name + "'");
      ASSERT_TRUE(store->write(name, bytes("v")));
      auto r = store->read(name);
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->span().size(), 1u);
    }
  }
  // Only the accepted names are on disk, so no refused write left a file behind.
  EXPECT_EQ(list_dir(s.tmp / "keys"), (std::vector<std::string>{"0-9", "a", "device-key", std::string(64, 'z')}));
  EXPECT_EQ(KeyStoreError::bad_name().text(), "bad key store item name");
}

TEST(SecretStore, ReadWriteRemove) {
  Stores s;
  for (auto [kind, store] : s.all()) {
    SCOPED_TRACE(kind);
    // A read result has two layers: the outer one says whether the read worked, the inner one
    // whether the item exists. A missing item is a successful read with nothing in it.
    auto absent = store->read("session");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_TRUE(store->remove("session"));  // nothing there: still success

    ASSERT_TRUE(store->write("session", bytes("one")));
    ASSERT_TRUE(store->write("session", bytes("two")));
    auto got = store->read("session");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::vector<std::uint8_t>((*got)->span().begin(), (*got)->span().end()), bytes("two"));

    ASSERT_TRUE(store->remove("session"));
    EXPECT_FALSE(*store->read("session"));
  }
}

TEST(FileSecretStore, ItemsArePrivateFilesWithoutTemporaries) {
  TempDir tmp;
  const fs::path dir = tmp / "engine" / "keys";
  auto store = FileSecretStore::open(dir);
  ASSERT_TRUE(store);
  // Neither level existed before, and open gives the parent it had to create the same private mode
  // as the key directory.
  EXPECT_EQ(mode_of(tmp / "engine"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(store->debug(), "FileSecretStore { dir: \"" + dir.string() + "\" }");

  ASSERT_TRUE(store->write("identity", bytes("doc")));
  EXPECT_EQ(read_file(dir / "identity"), bytes("doc"));
  EXPECT_EQ(mode_of(dir / "identity"), 0600u);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"identity"});

  // Opening again leaves an existing directory's mode alone.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_TRUE(FileSecretStore::open(dir));
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST(FileSecretStore, DeleteFlushesTheDirectoryOnlyWhenSomethingWasRemoved) {
  TempDir tmp;
  auto store = *FileSecretStore::open(tmp.path());
  ASSERT_TRUE(store.write("session", bytes("s")));
  int flushes = 0;
  // The hook sees the file stages and returns an empty error code, so nothing fails and it merely
  // counts. It is installed after the write, which keeps any flush made there out of the count.
  const ScopedFileFault count([&](FileStage st, const fs::path&) {
    if (st == FileStage::SyncDir) ++flushes;
    return std::error_code{};
  });
  ASSERT_TRUE(store.remove("missing"));
  EXPECT_EQ(flushes, 0);
  ASSERT_TRUE(store.remove("session"));
  EXPECT_EQ(flushes, 1);
  EXPECT_FALSE(fs::exists(tmp / "session"));
}

TEST(FileSecretStore, FailuresNameWhatWasBeingDone) {
  TempDir tmp;
  auto store = *FileSecretStore::open(tmp.path());
  ASSERT_TRUE(store.write("identity", bytes("old")));
  // Expected messages are built from the same error text the store uses, so they do not depend on
  // the platform's wording.
  const std::string eio = IoError::os(EIO).text();
  {
    // The fault hits before a temporary file exists, so the old item must survive, as the read
    // after this block confirms. Each fault has its own block so that it ends before the next
    // step.
    const ScopedFileFault fault(FileStage::OpenTemp, std::errc::io_error);
    auto r = store.write("identity", bytes("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeyStoreError::Kind::Storage);
    EXPECT_EQ(r.error().text(), "key store: writing a key item: " + eio);
  }
  EXPECT_EQ(read_file(tmp / "identity"), bytes("old"));
  {
    // A failed directory flush is enough for remove to report an error.
    const ScopedFileFault fault(FileStage::SyncDir, std::errc::io_error);
    EXPECT_EQ(store.remove("identity").error().text(), "key store: deleting a key item: " + eio);
  }
  {
    const ScopedFileFault fault(FileStage::CreateDir, std::errc::io_error);
    EXPECT_EQ(FileSecretStore::open(tmp / "sub").error().text(), "key store: creating the key directory: " + eio);
  }
  // A directory where the item's file should be cannot be read.
  fs::create_directory(tmp / "session");
  EXPECT_EQ(store.read("session").error().text(),
            "key store: reading a key item: " + IoError::os(EISDIR).text());
}

TEST(MemorySecretStore, NamesAreSortedAndValuesNeverShown) {
  MemorySecretStore store;
  // Written out of order, so the sorted result cannot come from insertion order.
  for (const char* n : {"b", "a", "c"}) ASSERT_TRUE(store.write(n, bytes("secret")));
  EXPECT_EQ(store.names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store.debug(), "MemorySecretStore([\"a\", \"b\", \"c\"])");
}

TEST(SecretBytes, NeverPrintsItsBytesAndCopiesDeeply) {
  SecretBytes a = SecretBytes::copy_of(bytes("hunter2"));
  EXPECT_EQ(a.debug(), "SecretBytes(<redacted>)");
  // Copied before the wipe: b keeping its 7 bytes shows that it shares no storage with a.
  SecretBytes b = a;
  a.wipe();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 7u);
  std::vector<std::uint8_t> long_text(10000, 0x5a);
  b.append(long_text);  // grows through a fresh buffer
  // 7 + 10000 bytes. Index 0 checks that the old content moved along, index 10006 that the
  // appended text reaches the end.
  EXPECT_EQ(b.size(), 10007u);
  EXPECT_EQ(b.span()[0], 'h');
  EXPECT_EQ(b.span()[10006], 0x5a);
}

}  // namespace secret_store_test
}  // namespace kivo
