/*
 * Exercises a key store that has the app wrap each secret, puts the wrapped bytes in a file and
 * keeps the plain value in memory for reads. A write passes through the wrap callback, then the
 * file, then the cache, and a failure at one stage must leave the later ones as they were. Each
 * rig joins a temporary directory, scripted callbacks and a store, and may start with a filled
 * cache. Tests script the callbacks before the write, then look at the file, the cached value and
 * the count of calls.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kivo-core/util/private_file.hpp"
#include "kivo-ffi/app/keys/wrapped_store.hpp"
#include "scripted_keys.hpp"
#include "testing/async_support.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::app {
namespace wrapped_store_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using scripted::Mode;
using scripted::ScriptedKeys;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string text_of(const SecretBytes& b) { return std::string(b.span().begin(), b.span().end()); }

// Members are destroyed in reverse order, so the store and the slot are gone before the temporary
// directory is. The rig keeps its own share of the callbacks, which lets a test change their
// script after the store is built.
struct Rig {
  TempDir tmp;
  std::shared_ptr<ScriptedKeys> keys = std::make_shared<ScriptedKeys>();
  std::shared_ptr<CallbackSlot> slot;
  std::unique_ptr<WrappedSecretStore> store;

  // The slot is created first because the store takes it. A cache passed in gives reads a value
  // that no file and no earlier wrap stands behind. The result of open is dereferenced unchecked,
  // so the directory must be usable.
  explicit Rig(KeyTiming timing = {}, WrappedSecretStore::Cache cache = {}) {
    slot = CallbackSlot::create(keys, timing);
    store = std::make_unique<WrappedSecretStore>(*FileSecretStore::open(dir()), slot, std::move(cache));
  }
  std::filesystem::path dir() const { return tmp / "keys-wrapped"; }
  std::filesystem::path item(std::string_view name) const { return dir() / std::string(name); }
};

TEST(WrappedSecretStore, TheFileHoldsTheWrappedBytesAndReadsComeFromTheCache) {
  Rig r;
  // The scripted wrap answers with "w:" and the input reversed, so "plain secret" is stored as
  // "w:terces nialp" and cannot be mistaken for the raw value.
  ASSERT_TRUE(r.store->write("identity", bytes("plain secret")));
  // Exactly what the wrap answered: no header, never the plain value.
  EXPECT_EQ(read_file(r.item("identity")), bytes("w:terces nialp"));
  ASSERT_EQ(r.keys->wrapped().size(), 1u);
  EXPECT_EQ(text_of(r.keys->wrapped()[0]), "plain secret");

  // The file no longer matters to reads.
  std::filesystem::remove(r.item("identity"));
  auto got = r.store->read("identity");
  // A read has two layers: the outer one tells whether it failed, the inner one whether the item
  // exists. Hence the two stars to reach the value, and a single star elsewhere to expect a
  // missing item.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text_of(**got), "plain secret");
  // The one call counted is the wrap of the write above.
  EXPECT_EQ(r.keys->started.load(), 1) << "a read asked the UI";

  // A second write replaces the value.
  ASSERT_TRUE(r.store->write("identity", bytes("newer")));
  EXPECT_EQ(text_of(**r.store->read("identity")), "newer");
  EXPECT_EQ(read_file(r.item("identity")), bytes("w:rewen"));
  EXPECT_EQ(r.store->debug(), "WrappedSecretStore(" + r.dir().string() + ")");
}

TEST(WrappedSecretStore, AWrapThatGivesNoValueFailsAndTouchesNothing) {
  struct Case {
    const char* what;
    SecretAnswer answer;
    const char* text;
  };
  // A wrap counts only with both the Ok outcome and bytes; the first and third cases each supply
  // just one of the two. Without a detail the text simply ends after the colon.
  const Case cases[] = {
      {"ok without bytes", {SecretOutcome::Ok, std::nullopt, std::nullopt}, "key store: wrapping failed (Ok): "},
      {"unavailable", {SecretOutcome::Unavailable, std::nullopt, "device locked"},
       "key store: wrapping failed (Unavailable): device locked"},
      {"invalidated with bytes", {SecretOutcome::Invalidated, SecretBytes::copy_of(bytes("x")), std::nullopt},
       "key store: wrapping failed (Invalidated): "},
      {"failed", {SecretOutcome::Failed, std::nullopt, "errSecParam"}, "key store: wrapping failed (Failed): errSecParam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cache holds "old" but no file exists, so a file found afterwards, or any value other
    // than "old", would come from the failed write.
    Rig r(KeyTiming{}, {{"session", SecretBytes::copy_of(bytes("old"))}});
    const SecretAnswer answer = c.answer;
    r.keys->wrap_answer = [answer](const SecretBytes&) { return answer; };
    auto w = r.store->write("session", bytes("new"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, KeyStoreError::Kind::Storage);
    EXPECT_EQ(w.error().text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(r.item("session")));
    EXPECT_EQ(text_of(**r.store->read("session")), "old");
  }
}

TEST(WrappedSecretStore, NoAnswerInTimeIsAWrappingError) {
  struct Case {
    const char* what;
    KeyTiming timing;
    Mode mode;
    const char* text;
  };
  // In the first case 50ms runs out before 5s, in the second 100ms before 10s, so each of the last
  // two timing values gets to end the wait once. Both must give the same message.
  const Case cases[] = {
      {"the call's time-out", {1s, 1s, 50ms, 5s}, Mode::Silent,
       "key store: wrapping a key item: the app did not answer in time"},
      {"the blocking bound first", {1s, 1s, 10s, 100ms}, Mode::Silent,
       "key store: wrapping a key item: the app did not answer in time"},
      {"a failed call", {1s, 1s, 1s, 5s}, Mode::Throw, "key store: wrapping a key item: the platform key call failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(c.timing);
    r.keys->wrap_script.mode = c.mode;
    auto w = r.store->write("identity", bytes("v"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(r.item("identity")));
    EXPECT_FALSE(*r.store->read("identity"));
    // The call that gave up took its callback task with it.
    EXPECT_EQ(r.keys->ended.load(), r.keys->started.load());
  }
  Rig detached;
  // With no callbacks in the slot there is nobody to ask, and the write fails with a message of
  // its own instead of the time-out's.
  detached.slot->replace(nullptr);
  auto w = detached.store->write("identity", bytes("v"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "key store: wrapping a key item: the app is not attached");
}

TEST(WrappedSecretStore, ABadNameIsRefusedAfterTheWrapAndNothingIsCached) {
  Rig r;
  auto w = r.store->write("Identity", bytes("v"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), KeyStoreError::bad_name());
  // The wrap was already asked for when the name was refused, so the refusal comes from the later
  // file step.
  EXPECT_EQ(r.keys->wrapped().size(), 1u);
  EXPECT_FALSE(*r.store->read("Identity"));
  EXPECT_TRUE(std::filesystem::is_empty(r.dir()));
}

TEST(WrappedSecretStore, AFailedFileWriteLeavesTheCache) {
  Rig r(KeyTiming{}, {{"session", SecretBytes::copy_of(bytes("old"))}});
  {
    // The wrap succeeds and the rename then fails, which puts the failure between the first stage
    // and the cache. The fault ends with the block.
    ScopedFileFault fault(FileStage::Rename, std::errc::io_error);
    auto w = r.store->write("session", bytes("new"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, KeyStoreError::Kind::Storage);
  }
  EXPECT_EQ(text_of(**r.store->read("session")), "old");
}

TEST(WrappedSecretStore, DeleteRemovesFileAndCacheEntry) {
  Rig r;
  ASSERT_TRUE(r.store->write("identity", bytes("v")));
  ASSERT_TRUE(r.store->remove("identity"));
  EXPECT_FALSE(std::filesystem::exists(r.item("identity")));
  EXPECT_FALSE(*r.store->read("identity"));

  // No file, but a cached value: the delete succeeds and clears it.
  Rig cached(KeyTiming{}, {{"session", SecretBytes::copy_of(bytes("s"))}});
  ASSERT_TRUE(cached.store->remove("session"));
  EXPECT_FALSE(*cached.store->read("session"));

  // A delete that fails keeps the value.
  Rig failing(KeyTiming{}, {{"session", SecretBytes::copy_of(bytes("s"))}});
  // A real file gives the delete something to remove before it reaches the directory sync that is
  // made to fail.
  kivo::testing::write_file(failing.item("session"), "w:s");
  {
    ScopedFileFault fault(FileStage::SyncDir, std::errc::io_error);
    EXPECT_FALSE(failing.store->remove("session"));
  }
  EXPECT_EQ(text_of(**failing.store->read("session")), "s");
  EXPECT_EQ(cached.keys->started.load() + failing.keys->started.load(), 0) << "a delete asked the UI";
}

// The key store writes from its callers' threads, which may be the runtime's own
// workers: the wrap must be answered without them.
TEST(WrappedSecretStore, AWriteFromAWorkerWhileEveryOtherWorkerIsBusy) {
  async::Runtime rt(2, 1);
  // The last two limits, 10s and 20s, are far above the 20ms answer delay, so running into one
  // would mean that the wrap was stuck.
  Rig r(KeyTiming{1s, 1s, 10s, 20s});
  r.keys->wrap_script = {Mode::Answer, 20ms};  // a timer to wait for, too
  std::promise<void> occupied;
  std::promise<void> release;
  auto released = release.get_future().share();
  boost::asio::post(rt.executor(), [&occupied, released] {
    occupied.set_value();
    released.wait();
  });
  // Waits until the worker is really held. Otherwise the write could run while that worker was
  // still free to help with the answer.
  occupied.get_future().wait();

  // The lambda has a name because its coroutine reads the captures through the closure, which must
  // stay alive until the coroutine has finished.
  auto write = [&]() -> awaitable<KeyStoreResult> { co_return r.store->write("identity", bytes("v")); };
  auto result = kivo::testing::run_on(rt, write());
  // Comes before the assertions, so the held worker is let go whether or not they pass.
  release.set_value();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read_file(r.item("identity")), bytes("w:v"));
}

TEST(SecretError, NamesTheOutcomeAndTheDetail) {
  // This compares the full text, while the next check compares the error value: the "key store: "
  // prefix is not part of what is passed to storage().
  EXPECT_EQ(secret_error("unwrapping", {SecretOutcome::Failed, std::nullopt, "bad blob"}).text(),
            "key store: unwrapping failed (Failed): bad blob");
  EXPECT_EQ(secret_error("wrapping", {SecretOutcome::Unavailable, std::nullopt, std::nullopt}),
            KeyStoreError::storage("wrapping failed (Unavailable): "));
}

}  // namespace wrapped_store_test
}  // namespace kivo::app
