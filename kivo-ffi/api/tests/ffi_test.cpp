// The library as the UI sees it: the entries it exports, the content hash, the
// synchronous ids, calls that are refused, start-up through ids 54 and 55, the handle
// table, panics and the event stream.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ffi_fixture.hpp"
#include "kivo_schema.hpp"

namespace kivo::ffi::test {
namespace ffi_test {

// Looks each name up in both loaded libraries. The content hash each one reports is compared with
// the constant from kivo_schema.hpp compiled into this test, so a library built from another
// schema fails here rather than in a later call that misreads a buffer.
TEST(FfiSurface, BothBuildsExportEveryEntryAndOnlyTheTestBuildItsConfiguration) {
  for (const auto* lib : {&shipped(), &test_build()}) {
    for (const char* name : client::kEntryNames) EXPECT_NE(lib->symbol(name), nullptr) << name;
    EXPECT_EQ(lib->entries().content_hash(), kivo::schema::content_hash);
  }
  EXPECT_NE(kivo::schema::content_hash, 0x8E2764C0u);
  EXPECT_EQ(shipped().symbol("kivo_test_configure"), nullptr);
  EXPECT_NE(test_build().symbol("kivo_test_configure"), nullptr);
  // The core inside stays inside.
  EXPECT_EQ(shipped().symbol("_ZN4kivo3app4initENS0_10KivoConfigESt10shared_ptrINS0_12KeyCallbacksEENS0_10AppOptionsE"),
            nullptr);
}

// Covers trimming, folding and the two kinds of refusal. The first row loses its outer blanks and
// the leading @ and is lowercased to "team.box_1"; the second shows that Unicode spaces are
// trimmed as well. Two characters are too few and 25 too many, while a blank inside a name is a
// Character problem, not something to trim.
TEST(FfiSurface, ValidateUsernameTable) {
  struct Case {
    std::string name;
    app::UsernameCheck want;
  };
  using P = app::UsernameProblem;
  const std::vector<Case> cases = {
      {"  @Team.Box_1 \t", {true, "team.box_1", std::nullopt}},
      {"\u00a0anna\u2003", {true, "anna", std::nullopt}},
      {"ab", {false, std::nullopt, P::Length}},
      {"", {false, std::nullopt, P::Length}},
      {"an na", {false, std::nullopt, P::Character}},
      {"anna!", {false, std::nullopt, P::Character}},
      {std::string(25, 'a'), {false, std::nullopt, P::Length}},
  };
  for (const auto& c : cases) {
    auto got = shipped().ask_sync<app::UsernameCheck>(KIVO_FN_VALIDATE_USERNAME, args(c.name));
    // A refused name is still a successful call: the verdict and the problem travel inside
    // UsernameCheck, so an error here would mean that the call itself failed.
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, c.want) << c.name << ": " << codec::record_debug(*got);
  }
}

TEST(FfiSurface, TheFreeFunctions) {
  const auto& lib = shipped();
  // The version has a synchronous id and goes through ask_sync; the other three are asked through
  // the asynchronous dispatcher. Neither dispatcher serves the other's ids.
  EXPECT_EQ(lib.ask_sync<std::string>(KIVO_FN_ENGINE_VERSION, args()), "Kivo engine 0.5.0");
  EXPECT_EQ(lib.ask<app::ContactList>(KIVO_FN_CONTACT_LIST_DEFAULT, args()), app::ContactList{});
  EXPECT_EQ(lib.ask<app::DeviceDescriptor>(KIVO_FN_DEVICE_DESCRIPTOR_DEFAULT, args()), app::DeviceDescriptor{});
  EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_INIT_APP, args()));
}

// Ids that do not exist, or in the other dispatcher, buffers that do not decode, a
// handle that is gone: each is invalidArgument "bad call: ...", and the library goes on.
TEST(FfiSurface, BadCallsAreInvalidArgument) {
  const auto& lib = shipped();
  // Nothing is enough as the reply type because only the error is read. The rfind from position 0
  // is a prefix test, and the ASSERT leaves just this lambda, so one wrong answer does not stop
  // the remaining cases.
  auto bad = [](const std::expected<Nothing, KivoError>& r, std::string_view says) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::InvalidArgument);
    EXPECT_EQ(r.error().message.rfind("bad call: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(says), std::string::npos) << r.error().message;
  };
  bad(lib.ask<Nothing>(0, args()), "no function 0");
  bad(lib.ask<Nothing>(58, args()), "no function 58");
  bad(lib.ask<Nothing>(-1, args()), "no function -1");
  // The expected message is about the dispatcher, not the handle or the arguments, so it does not
  // matter whether Handle{1} exists.
  bad(lib.ask<Nothing>(KIVO_FN_INFO, args(Handle{1})), "synchronous");
  bad(lib.ask<Nothing>(KIVO_FN_VALIDATE_USERNAME, args(std::string("anna"))), "synchronous");
  bad(lib.ask_sync<Nothing>(KIVO_FN_TRANSFERS, args(Handle{1})), "asynchronous");
  bad(lib.ask_sync<Nothing>(99, args()), "no function 99");

  struct Case {
    int id;
    Bytes buffer;
    std::string says;
  };
  // Each row damages one layer: the outer array of arguments, the encoding of a value, or the type
  // expected at a position. A record travels as an array of its fields, which is why a list of two
  // strings is reported as a KivoConfig of 2 fields. The handle 987654 row is well formed and
  // fails only at the lookup.
  const std::vector<Case> cases = {
      {KIVO_FN_TRANSFERS, args(Handle{987654}), "unknown handle"},
      {KIVO_FN_TRANSFERS, {}, "ends early"},
      {KIVO_FN_TRANSFERS, {0x81, 0x01, 0x00}, "trailing bytes"},
      {KIVO_FN_TRANSFERS, args(Handle{1}, std::string("x")), "2 arguments, not 1"},
      {KIVO_FN_TRANSFERS, args(std::string("1")), "argument 0"},
      {KIVO_FN_TRANSFERS, {0x9f, 0x01, 0xff}, "indefinite"},
      {KIVO_FN_TRANSFERS, {0x81, 0xc1, 0x01}, "a tag"},
      {KIVO_FN_TRANSFERS, {0x81, 0x18, 0x01}, "longer than needed"},
      {KIVO_FN_ENGINE_VERSION + 0, {0x9a, 0xff, 0xff, 0xff, 0xff}, "beyond the buffer"},
      {KIVO_FN_CANCEL, {0x82, 0x01, 0x7a, 0x7f, 0xff, 0xff, 0xff}, "beyond the buffer"},
      {KIVO_FN_CANCEL, {0x82, 0x01, 0x62, 0xc3, 0x28}, "not UTF-8"},
      {KIVO_FN_SET_METERED, args(Handle{1}, std::int64_t{1}), "expected"},
      {KIVO_FN_INIT_ENGINE_SOFTWARE_KEYS, args(std::vector<std::string>{"a", "b"}), "KivoConfig of 2 fields"},
  };
  for (const auto& c : cases) {
    // The version id is synchronous, so its damaged buffer has to go through ask_sync; through ask
    // it would be refused for the wrong dispatcher before its contents counted.
    if (c.id == KIVO_FN_ENGINE_VERSION) {
      bad(lib.ask_sync<Nothing>(c.id, c.buffer), c.says);
    } else {
      bad(lib.ask<Nothing>(c.id, c.buffer), c.says);
    }
  }
  // Lengths that do not fit their buffer.
  const auto reply = client::ports::open();
  // The raw entry is called directly so that the test can choose the length arguments itself. The
  // answer comes back as a message on the reply port.
  lib.entries().call_async(KIVO_FN_TRANSFERS, reply, lib.buffer(args(Handle{1})), 8, 4);
  auto answer = client::ports::next(reply);
  // Closed before the ASSERT, which returns from the test on failure and would otherwise leave the
  // port open.
  client::ports::close(reply);
  ASSERT_TRUE(answer);
  bad(client::Library::read<Nothing>(0, *answer), "lengths");
  // And the library still answers.
  EXPECT_EQ(lib.ask_sync<std::string>(KIVO_FN_ENGINE_VERSION, args()), "Kivo engine 0.5.0");
}

TEST(FfiSurface, EnumerationIndexesAreChecked) {
  // A SignAnswer with outcome 5 is no answer: the reader refuses it.
  Bytes b;
  // This runs the codec linked into the test program and makes no library call. The array header
  // takes b[0] and the outcome index b[1], so writing 4 there later changes only the outcome:
  // index 5 is refused, and the same bytes with index 4 decode.
  wire::Writer w(b);
  w.array(3);
  w.unsigned_int(5);
  w.array(0);
  w.null();
  auto r = wire::decode<app::SignAnswer>(b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("SignOutcome index 5"), std::string::npos) << r.error();
  b[1] = 4;
  EXPECT_TRUE(wire::decode<app::SignAnswer>(b));
}

// Id 55 runs the configuration's checks in order and then refuses software keys.
TEST_F(FfiTest, SoftwareKeysGiveTheStartErrorsInOrder) {
  // Each edit is applied to a new valid configuration, so rows do not affect one another. An empty
  // message means that only the code is compared, as in the ftp row.
  struct Case {
    std::function<void(KivoConfig&)> edit;
    Code code;
    std::string message;
  };
  // The first row breaks both server_url and save_dir and must report the server_url message,
  // which pins the order of the checks. A field of blanks counts as missing. The last row changes
  // nothing, so the refusal of software keys is what remains once the configuration has passed.
  const std::vector<Case> cases = {
      {[](KivoConfig& c) { c.server_url = "  "; c.save_dir = ""; }, Code::InvalidArgument,
       "server_url and data_dir are required"},
      {[](KivoConfig& c) { c.data_dir = "\t"; }, Code::InvalidArgument, "server_url and data_dir are required"},
      {[](KivoConfig& c) { c.save_dir = " "; }, Code::InvalidArgument, "save_dir is required"},
      {[](KivoConfig& c) { c.server_url = "ftp://example.com"; }, Code::InvalidArgument, ""},
      {[](KivoConfig& c) { c.relay_url = " "; }, Code::InsecureKeysDisabled,
       "software keys are not available in this build"},
      {[](KivoConfig&) {}, Code::InsecureKeysDisabled, "software keys are not available in this build"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.edit(cfg);
    auto r = lib.ask<Handle>(KIVO_FN_INIT_ENGINE_SOFTWARE_KEYS, args(cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // This is the data folder that config() names by default; a refused start must not have created
  // it.
  EXPECT_FALSE(fs::exists(tmp / "a" / "data"));
}

TEST_F(FfiTest, StartReattachAndMismatch) {
  auto k1 = keys();
  auto first = start(config(), *k1);
  ASSERT_TRUE(first) << first.error().debug();
  auto i = info(*first);
  EXPECT_FALSE(i.reattached);
  EXPECT_FALSE(i.no_key_callbacks);
  EXPECT_EQ(i.version, "Kivo engine 0.5.0");
  EXPECT_EQ(i.build_label, "test");
  EXPECT_GT(k1->calls(client::SoftwareKeys::DeviceKey), 0);
  // The data directory is private.
  struct stat st {};
  ASSERT_EQ(stat(config().data_dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: full
  // access for the owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same configuration again, with new ports for the same platform key: the running
  // App, reattached.
  auto k2 = keys(k1->signer());
  // k2 shares k1's signer but has its own ports and call counters, which is how the checks below
  // can tell whose ports were used.
  auto second = start(config(), *k2);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_NE(second->id, first->id);
  EXPECT_TRUE(info(*second).reattached);
  // The flag belongs to the handle, not to the App: the first handle still reports the start that
  // created the App.
  EXPECT_FALSE(info(*first).reattached);

  // Key requests now go to the second caller's ports: a registration signs and wraps.
  const int old_calls = k1->calls(client::SoftwareKeys::Sign) + k1->calls(client::SoftwareKeys::Wrap);
  auto status = lib.ask<app::IdentityStatus>(KIVO_FN_REGISTER, args(*second, std::string("anna"),
                                                                    app::DeviceDescriptor{"linux", "", "", "", ""}));
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(status->kind, app::IdentityKind::Registered);
  EXPECT_GT(k2->calls(client::SoftwareKeys::Sign), 0);
  EXPECT_GT(k2->calls(client::SoftwareKeys::Wrap), 0);
  EXPECT_EQ(k1->calls(client::SoftwareKeys::Sign) + k1->calls(client::SoftwareKeys::Wrap), old_calls);

  // Any other configuration for the directory is refused; the running App stays.
  const std::vector<std::function<void(KivoConfig&)>> edits = {
      [](KivoConfig& c) { c.save_dir += "2"; },
      [](KivoConfig& c) { c.metered_prompt_bytes = 1000; },
      [](KivoConfig& c) { c.data_dir += "/"; },
      [](KivoConfig& c) { c.relay_url = ""; },
  };
  // Values are compared as written. A trailing slash on data_dir still leads to the same running
  // App yet counts as a different configuration, and an empty relay_url is not the same as one
  // left unset.
  for (const auto& edit : edits) {
    auto c = config();
    edit(c);
    auto r = start(c, *keys());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::ConfigMismatch) << r.error().debug();
    EXPECT_EQ(r.error().message,
              "an engine with another configuration runs for this data directory; shut it down first");
  }
  EXPECT_TRUE(lib.ask<std::vector<app::TransferView>>(KIVO_FN_TRANSFERS, args(*first)));
}

TEST_F(FfiTest, AnUnusableDataDirectoryIsStorageAndRegistersNothing) {
  fs::create_directories(tmp / "a");
  std::ofstream(tmp / "a" / "file") << "x";
  auto c = config();
  c.data_dir = (tmp / "a" / "file" / "data").string();
  // The second round repeats the same configuration. Had the failed start left an entry for the
  // directory, this round would meet that entry instead of the Storage error again.
  for (int i = 0; i < 2; ++i) {
    auto r = start(c, *keys());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Storage) << r.error().debug();
  }
}

TEST_F(FfiTest, HandlesAreHeldAndReleased) {
  auto h = start(config(), *keys());
  ASSERT_TRUE(h);
  auto& e = lib.entries();
  // The start gives the handle one hold, the retain makes it two and the release brings it back to
  // one, so the handle must still work in the next call.
  EXPECT_TRUE(e.handle_retain(h->id));
  EXPECT_TRUE(e.handle_release(h->id));
  EXPECT_TRUE(lib.ask<std::vector<app::TransferView>>(KIVO_FN_TRANSFERS, args(*h)));
  // A handle made again by a start reaches the same App; the old one is gone after its
  // last release.
  auto again = start(config(), *keys());
  ASSERT_TRUE(again);
  // Both handles reach one App, so this shuts it down for the new handle too. The old handle keeps
  // its entry until the release below takes its last hold, after which release and retain both
  // return false.
  EXPECT_TRUE(lib.ask<Nothing>(KIVO_FN_SHUTDOWN, args(*h)));
  EXPECT_TRUE(e.handle_release(h->id));
  EXPECT_FALSE(e.handle_release(h->id));
  EXPECT_FALSE(e.handle_retain(h->id));
  auto stale = lib.ask<std::vector<app::TransferView>>(KIVO_FN_TRANSFERS, args(*h));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "bad call: unknown handle");
  // Keeps the fixture's destructor from shutting down and releasing a handle that is already gone;
  // the second handle stays listed and is cleaned up there.
  std::erase(started, *h);
}

TEST_F(FfiTest, APanickingBodyIsInternalAndTheNextCallWorks) {
  auto h = start(config(), *keys());
  ASSERT_TRUE(h);
  // The last argument arms a panic for one call only: the first Transfers call fails and the next
  // succeeds with no configure in between. It is armed after the start so that the Transfers call
  // is the one to hit it.
  ASSERT_TRUE(lib.configure(server.ca_der(), true, true));
  auto r = lib.ask<std::vector<app::TransferView>>(KIVO_FN_TRANSFERS, args(*h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Internal);
  EXPECT_EQ(r.error().message, "internal error (caught a panic)");
  EXPECT_TRUE(lib.ask<std::vector<app::TransferView>>(KIVO_FN_TRANSFERS, args(*h)));
}

// A timeout gives an empty optional and is not an end, so loops that also stop on a timeout must
// check is_end afterwards.
bool is_end(const std::optional<Bytes>& m) { return m && m->size() == 1 && (*m)[0] == wire::kStreamEnd; }

// A second subscription ends the first stream; only the second gets later events.
TEST_F(FfiTest, EventsGoToTheLastSubscriber) {
  auto h = start(config(), *keys());
  ASSERT_TRUE(h);
  const auto one = client::ports::open();
  const auto two = client::ports::open();
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_EVENTS, args(*h, wire::Port{one})));
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_EVENTS, args(*h, wire::Port{two})));
  std::optional<Bytes> m;
  // Events sent before the second subscription may still be queued on this port, so they are
  // drained until the end marker or two seconds of silence.
  while ((m = client::ports::next(one, 2s)) && !is_end(m)) {
  }
  EXPECT_TRUE(is_end(m));
  // Taken before the registration, so its seq is the lower bound for every event read from the
  // second port below.
  auto snap = lib.ask<app::AppSnapshot>(KIVO_FN_SNAPSHOT, args(*h));
  ASSERT_TRUE(snap);
  auto status = lib.ask<app::IdentityStatus>(KIVO_FN_REGISTER, args(*h, std::string("bea"),
                                                                    app::DeviceDescriptor{"linux", "", "", "", ""}));
  ASSERT_TRUE(status) << status.error().debug();
  bool identity = false;
  // Other events may arrive first; they are skipped, but their seq is checked as well. Ten seconds
  // without a message, or an end marker, fails the test.
  while (!identity) {
    auto e = client::ports::next(two, 10s);
    ASSERT_TRUE(e && !is_end(e));
    auto ev = wire::decode<app::AppEvent>(*e);
    ASSERT_TRUE(ev) << ev.error();
    EXPECT_GT(ev->seq, snap->seq);
    identity = ev->kind == app::AppEventKind::IdentityChanged && ev->identity &&
               ev->identity->kind == app::IdentityKind::Registered;
  }
  EXPECT_EQ(client::ports::waiting(one), 0u);
  client::ports::close(one);
  client::ports::close(two);
}

TEST_F(FfiTest, AfterShutdownEveryCallIsShutDownAndANewStartIsFresh) {
  auto k = keys();
  auto h = start(config(), *k);
  ASSERT_TRUE(h);
  const auto events = client::ports::open();
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_EVENTS, args(*h, wire::Port{events})));
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SHUTDOWN, args(*h)));
  // A repeated shutdown must succeed: the fixture's destructor sends one more to each handle still
  // listed in started.
  ASSERT_TRUE(lib.ask<Nothing>(KIVO_FN_SHUTDOWN, args(*h)));
  std::optional<Bytes> m;
  while ((m = client::ports::next(events, 5s)) && !is_end(m)) {
  }
  EXPECT_TRUE(is_end(m));
  // All three calls are made before the first result is checked. The handle was not released, so
  // it is still found, and the error is ShutDown rather than an unknown handle.
  for (auto r : {lib.ask<Nothing>(KIVO_FN_EVENTS, args(*h, wire::Port{events})),
                 lib.ask<Nothing>(KIVO_FN_SET_METERED, args(*h, true)),
                 lib.ask<Nothing>(KIVO_FN_PAUSE_ALL, args(*h))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::ShutDown);
    EXPECT_EQ(r.error().message, "the engine has shut down");
  }
  auto snap = lib.ask<app::AppSnapshot>(KIVO_FN_SNAPSHOT, args(*h));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().code, Code::ShutDown);
  auto fresh = start(config(), *keys(k->signer()));
  ASSERT_TRUE(fresh) << fresh.error().debug();
  EXPECT_FALSE(info(*fresh).reattached);
  client::ports::close(events);
}

// The shutdown hook shuts every App down and empties the handle table.
TEST_F(FfiTest, TheShutdownHook) {
  auto k = keys();
  auto h = start(config(), *k);
  ASSERT_TRUE(h);
  lib.entries().shutdown();
  // Replies reach the test through the function given to bind, so it is given again after the hook
  // for the calls that follow to be answered.
  lib.entries().bind(&client::ports::post);
  // Unlike KIVO_FN_SHUTDOWN, which leaves the handle known and answers ShutDown, the hook drops
  // the entry even though nobody released it.
  auto stale = lib.ask<std::vector<app::TransferView>>(KIVO_FN_TRANSFERS, args(*h));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "bad call: unknown handle");
  std::erase(started, *h);
  auto fresh = start(config(), *keys(k->signer()));
  ASSERT_TRUE(fresh) << fresh.error().debug();
  // The library stays loaded for the whole process, so it must be able to start a new App on the
  // same data folder after the hook.
  EXPECT_FALSE(info(*fresh).reattached);
}

}  // namespace ffi_test
}  // namespace kivo::ffi::test
