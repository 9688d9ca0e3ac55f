// Loading the file store after a restart: which directories give which transfers, what
// tidying removes, damaged directories, and crashes at every stage of a write.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "kivo-core/store/documents.hpp"
#include "kivo-core/store/file_store.hpp"
#include "store_fixtures.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::store {
namespace store_load_test {

namespace cb = kivo::test::cb;
namespace fs = std::filesystem;
using namespace store::test;
using testing::list_dir;
using testing::read_file;
using testing::write_file;

using Files = std::vector<std::string>;

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::string offer_doc(const OfferDoc& d) { return text_of(*codec::to_cbor(d)); }

// An offer document with the given version entry and role text, the rest as a sender's.
std::string offer_doc_with(const std::string& version, const std::string& role, const std::string& rest = "",
                           std::size_t rest_n = 0) {
  const OfferDoc d = OfferDoc::sender(outgoing(tid(1)));
  return cb::map((version.empty() ? 3 : 4) + rest_n) + version + cb::t("role") + cb::t(role) + cb::t("offer") +
         text_of(*codec::to_cbor(d.offer)) + cb::t("peer") + text_of(*codec::to_cbor(d.peer)) + rest;
}

class StoreLoad : public ::testing::Test {
 protected:
  StoreLoad() : root_(tmp_.path() / "state"), store_(root_) {
    if (auto r = create_state_layout(root_); !r) ADD_FAILURE() << r.error().text();
  }

  fs::path make_dir(const TransferId& id) {
    const fs::path d = store_.transfer_dir(id);
    fs::create_directories(d);
    return d;
  }

  std::vector<StoredTransfer> load(bool tidy) {
    auto r = tidy ? store_.load() : store_.snapshot();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<StoredTransfer>{};
  }

  testing::TempDir tmp_;
  fs::path root_;
  FileStore store_;
};

enum class Gives { Nothing, Outgoing, Incoming, Intent };

Gives kind_of(const std::vector<StoredTransfer>& all) {
  if (all.empty()) return Gives::Nothing;
  EXPECT_EQ(all.size(), 1u);
  return static_cast<Gives>(all[0].value.index() + 1);
}

struct DirCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  Gives gives;
  std::optional<Files> after_load;  // none: the directory is gone
};

TEST_F(StoreLoad, WhatEachDirectoryGivesAndWhatLoadTidies) {
  const std::string sender = offer_doc(OfferDoc::sender(outgoing(tid(1))));
  const std::string receiver = offer_doc(OfferDoc::receiver(incoming(tid(1))));
  const std::string intent_doc = text_of(*codec::to_cbor(IntentDoc{1, intent(1)}));
  const std::string state = text_of(*codec::to_cbor(outgoing_state()));
  const std::string v1 = cb::t("version") + cb::u(1);
  const std::string long_note =
      cb::map(2) + v1 + cb::t("intent") + cb::map(3) + cb::t("peer") + text_of(*codec::to_cbor(peer_key(1))) +
      cb::t("sources") + cb::arr(0) + cb::t("note") + cb::t(std::string(501, 'x'));
  const DirCase cases[] = {
      {"only a state and a manifest", {{"state.cbor", state}, {"m0.cvs", "x"}}, Gives::Nothing, std::nullopt},
      {"an empty directory", {}, Gives::Nothing, std::nullopt},
      {"an intent", {{"intent.cbor", intent_doc}}, Gives::Intent, Files{"intent.cbor"}},
      {"an intent whose note is too long", {{"intent.cbor", long_note}}, Gives::Nothing, std::nullopt},
      {"an offer beside the intent it replaced",
       {{"offer.cbor", sender}, {"intent.cbor", intent_doc}},
       Gives::Outgoing,
       Files{"offer.cbor"}},
      {"a damaged offer beside an intent", {{"offer.cbor", "\x01"}, {"intent.cbor", intent_doc}}, Gives::Intent,
       Files{"intent.cbor", "offer.cbor"}},
      {"a damaged offer alone", {{"offer.cbor", "\x01"}, {"state.cbor", state}}, Gives::Nothing,
       Files{"offer.cbor", "state.cbor"}},
      {"leftover temporary files",
       {{"offer.cbor", sender}, {"state.cbor", state}, {"offer.cbor.tmp", "torn"}, {"state.cbor.tmp", ""}},
       Gives::Outgoing,
       Files{"offer.cbor", "state.cbor"}},
      {"version 7", {{"offer.cbor", offer_doc_with(cb::t("version") + cb::u(7), "sender")}}, Gives::Outgoing,
       Files{"offer.cbor"}},
      {"no version", {{"offer.cbor", offer_doc_with("", "sender")}}, Gives::Nothing, Files{"offer.cbor"}},
      {"version 65536", {{"offer.cbor", offer_doc_with(cb::t("version") + cb::u(65536), "sender")}},
       Gives::Nothing, Files{"offer.cbor"}},
      {"a negative version", {{"offer.cbor", offer_doc_with(cb::t("version") + cb::neg(-1), "sender")}},
       Gives::Nothing, Files{"offer.cbor"}},
      {"a capitalised role", {{"offer.cbor", offer_doc_with(v1, "Sender")}}, Gives::Nothing, Files{"offer.cbor"}},
      {"a receiver without a save folder", {{"offer.cbor", offer_doc_with(v1, "receiver")}}, Gives::Nothing,
       Files{"offer.cbor"}},
      {"a receiver with a null save folder",
       {{"offer.cbor", offer_doc_with(v1, "receiver", cb::t("save_dir") + cb::null, 1)}},
       Gives::Nothing,
       Files{"offer.cbor"}},
      {"a receiver", {{"offer.cbor", receiver}}, Gives::Incoming, Files{"offer.cbor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool tidy : {false, true}) {
      const fs::path d = make_dir(tid(1));
      for (const auto& [name, bytes] : c.files) write_file(d / name, bytes);
      Files before = c.files.empty() ? Files{} : list_dir(d);
      EXPECT_EQ(kind_of(load(tidy)), c.gives) << (tidy ? "load" : "snapshot");
      if (!tidy) {
        EXPECT_EQ(list_dir(d), before) << "a snapshot changes nothing";
      } else if (c.after_load) {
        EXPECT_EQ(list_dir(d), *c.after_load);
      } else {
        EXPECT_FALSE(fs::exists(d));
      }
      fs::remove_all(d);
    }
  }
}

TEST_F(StoreLoad, ASenderLoadsWithWhatItsOtherDocumentsGive) {
  const TransferId id = tid(1);
  const fs::path d = make_dir(id);
  // The offer inside names another transfer: the directory's name holds.
  write_file(d / "offer.cbor", offer_doc(OfferDoc::sender(outgoing(tid(9)))));
  write_file(d / "state.cbor", "damaged");
  auto all = load(true);
  ASSERT_EQ(all.size(), 1u);
  const auto& out = std::get<StoredTransfer::Outgoing>(all[0].value);
  EXPECT_EQ(out.id, id);
  EXPECT_EQ(out.record.offer.transfer_id, tid(9));
  EXPECT_TRUE(out.record.sources.empty());
  EXPECT_FALSE(out.state);

  write_file(d / "source.cbor", "damaged");
  write_file(d / "state.cbor", *codec::to_cbor(outgoing_state()));
  all = load(true);
  EXPECT_TRUE(std::get<StoredTransfer::Outgoing>(all[0].value).record.sources.empty());
  EXPECT_EQ(std::get<StoredTransfer::Outgoing>(all[0].value).state, outgoing_state());
}

TEST_F(StoreLoad, OnlyDirectoriesNamedByAnIdAreTransfers) {
  const fs::path transfers = store_.transfers_dir();
  const std::string hex31(31, 'a');
  for (const std::string& name : {std::string("abc"), hex31, hex31 + "ab", hex31 + "g"}) {
    fs::create_directory(transfers / name);
  }
  write_file(transfers / (hex31 + "1"), "a file");
  fs::create_directory_symlink(transfers / "abc", transfers / (hex31 + "2"));
  // Upper-case digits name the same id, and load reads that directory.
  const fs::path upper = transfers / "ABCDEF00000000000000000000000001";
  fs::create_directory(upper);
  write_file(upper / "offer.cbor", offer_doc(OfferDoc::receiver(incoming(tid(1)))));

  const Files before = list_dir(transfers);
  auto all = load(true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(hex(all[0].id()), "abcdef00000000000000000000000001");
  EXPECT_EQ(list_dir(transfers), before);

  EXPECT_EQ(store_.transfer_ids().size(), 3u);  // the upper-case one, the file and the link
}

TEST_F(StoreLoad, ATransfersDirectoryThatCannotBeListedFailsTheLoad) {
  EXPECT_TRUE(load(true).empty());
  fs::remove(store_.transfers_dir());
  auto r = store_.load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("loading " + store_.transfers_dir().string() + ": ")) << r.error().message;
  EXPECT_FALSE(r.error().storage_full);
  EXPECT_TRUE(store_.transfer_ids().empty());
}

TEST_F(StoreLoad, ADamagedDirectoryIsLoggedLeftAsItIsAndTheOthersLoad) {
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(store_.save_incoming(tid(i), incoming(tid(i))));
  ASSERT_TRUE(store_.save_outgoing(tid(5), outgoing(tid(5))));
  // State, source and temporary file that cannot be read or removed as files.
  fs::create_directory(store_.transfer_dir(tid(2)) / "state.cbor");
  fs::create_directory(store_.transfer_dir(tid(3)) / "offer.cbor.tmp");
  fs::remove(store_.transfer_dir(tid(5)) / "source.cbor");
  fs::create_directory(store_.transfer_dir(tid(5)) / "source.cbor");
  write_file(store_.transfer_dir(tid(3)) / "state.cbor.tmp", "torn");
  const Files three = list_dir(store_.transfer_dir(tid(3)));

  testing::LogCapture logs;
  std::vector<std::uint8_t> loaded;
  for (const auto& t : load(true)) loaded.push_back(t.id().bytes[0]);
  EXPECT_EQ(loaded, (std::vector<std::uint8_t>{1, 4}));
  EXPECT_EQ(list_dir(store_.transfer_dir(tid(3))), three);
  EXPECT_TRUE(fs::is_directory(store_.transfer_dir(tid(2)) / "state.cbor"));
  const std::string text = logs.text();
  for (std::uint8_t i : {2, 3, 5}) EXPECT_NE(text.find(store_.transfer_dir(tid(i)).string()), std::string::npos) << text;

  // A snapshot does not sweep, so the stray directory of 3 does not matter to it.
  loaded.clear();
  for (const auto& t : load(false)) loaded.push_back(t.id().bytes[0]);
  EXPECT_EQ(loaded, (std::vector<std::uint8_t>{1, 3, 4}));
}

TEST_F(StoreLoad, ARestartBringsEverythingBack) {
  const TransferId send = tid(0x30);
  const TransferId receive = tid(0x10);
  const TransferId asked = tid(0x20);
  ASSERT_TRUE(store_.save_send_intent(send, intent(1)));
  ASSERT_TRUE(store_.save_outgoing(send, outgoing(send)));
  ASSERT_TRUE(store_.save_outgoing_state(send, outgoing_state()));
  ASSERT_TRUE(store_.save_manifest(send, 1, manifest_bytes(5, 3)));
  ASSERT_TRUE(store_.save_hold_sealed(send, 1, std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(store_.save_incoming(receive, incoming(receive)));
  ASSERT_TRUE(store_.save_incoming_state(receive, incoming_state()));
  ASSERT_TRUE(store_.save_send_intent(asked, intent(2)));
  ASSERT_TRUE(store_.save_hold_deletes(std::vector<HoldId>{kivo::test::filled<HoldId>(8)}));
  ASSERT_TRUE(store_.note_ended(receive, true));
  ASSERT_TRUE(store_.save_peer_generation(peer_key(4), 6));

  FileStore again(root_);
  auto all = again.load();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (listed(StoredTransfer::Incoming{receive, incoming(receive), incoming_state()},
                          StoredTransfer::Intent{asked, intent(2)},
                          StoredTransfer::Outgoing{send, outgoing(send), outgoing_state()})));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE((*again.manifest(send, 1))->read(0, 5, out));
  EXPECT_EQ(out, manifest_bytes(5, 3));
  EXPECT_EQ(*again.hold_sealed(send, 1), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(*again.hold_deletes(), std::vector<HoldId>{kivo::test::filled<HoldId>(8)});
  EXPECT_EQ(*again.ended(), (std::vector<EndedEntry>{{receive, true}}));
  EXPECT_EQ(*again.peer_generation(peer_key(4)), 6u);
}

TEST_F(StoreLoad, ARemovalCutShortLeavesNoRecordAndLoadTidiesIt) {
  const TransferId id = tid(1);
  const fs::path d = store_.transfer_dir(id);
  ASSERT_TRUE(store_.save_outgoing(id, outgoing(id)));
  ASSERT_TRUE(store_.save_outgoing_state(id, outgoing_state()));
  ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(1, 1)));
  {
    // The removal stops once the record is gone, before the directory goes.
    const ScopedFileFault crash([&](FileStage s, const fs::path& p) {
      return s == FileStage::SyncDir && p == d ? std::make_error_code(std::errc::io_error) : std::error_code{};
    });
    ASSERT_FALSE(store_.remove(id));
  }
  EXPECT_EQ(list_dir(d), (Files{"m0.cvs", "source.cbor", "state.cbor"}));
  EXPECT_TRUE(FileStore(root_).load()->empty());
  EXPECT_FALSE(fs::exists(d));
}

// Fails the write of one document at one stage; the directory flush that fails is the
// one after that document's rename.
FileFault crash_at(FileStage stage, const fs::path& target) {
  auto renamed = std::make_shared<bool>(false);
  return [=](FileStage at, const fs::path& p) {
    if (at == FileStage::Rename && p == target) *renamed = true;
    const bool hit = stage == FileStage::SyncDir ? at == stage && *renamed && p == target.parent_path()
                                                 : at == stage && p == target;
    return hit ? std::make_error_code(std::errc::io_error) : std::error_code{};
  };
}

// A crash at each stage of a document's write leaves the old or the new version, and a
// restarted store loads whichever is there.
TEST_F(StoreLoad, ACrashAtAnyStageOfAWriteLeavesTheOldOrTheNewDocument) {
  struct Stage {
    FileStage stage;
    bool new_version;  // whether the new document is in place when the write fails
  };
  const Stage stages[] = {{FileStage::OpenTemp, false},
                          {FileStage::Write, false},
                          {FileStage::Flush, false},
                          {FileStage::Rename, false},
                          {FileStage::SyncDir, true}};
  OutgoingState second = outgoing_state();
  second.status = OutgoingStatus::Delivered;
  std::uint8_t n = 0;
  for (const auto& s : stages) {
    SCOPED_TRACE(static_cast<int>(s.stage));
    const TransferId id = tid(++n);
    const fs::path d = store_.transfer_dir(id);
    ASSERT_TRUE(store_.save_send_intent(id, intent(1)));

    // The record's write fails: the intent, or the record that replaced it.
    {
      const ScopedFileFault crash(crash_at(s.stage, d / "offer.cbor"));
      EXPECT_FALSE(store_.save_outgoing(id, outgoing(id)));
    }
    auto all = FileStore(root_).load();
    ASSERT_TRUE(all);
    if (s.new_version) {
      EXPECT_EQ(*all, (listed(StoredTransfer::Outgoing{id, outgoing(id), std::nullopt})));
      EXPECT_EQ(list_dir(d), (Files{"offer.cbor", "source.cbor"}));
    } else {
      EXPECT_EQ(*all, (listed(StoredTransfer::Intent{id, intent(1)})));
      ASSERT_TRUE(store_.save_outgoing(id, outgoing(id)));
    }

    // A progress write fails: the first state, or the second.
    ASSERT_TRUE(store_.save_outgoing_state(id, outgoing_state()));
    {
      const ScopedFileFault crash(crash_at(s.stage, d / "state.cbor"));
      EXPECT_FALSE(store_.save_outgoing_state(id, second));
    }
    // A torn temporary file is what a crash in the middle of the data leaves.
    if (!s.new_version) write_file(d / "state.cbor.tmp", "\xa5\x66sta");
    all = FileStore(root_).load();
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (listed(StoredTransfer::Outgoing{id, outgoing(id), s.new_version ? second : outgoing_state()})));
    EXPECT_FALSE(fs::exists(d / "state.cbor.tmp"));
    ASSERT_TRUE(store_.remove(id));
  }
}

}  // namespace store_load_test
}  // namespace kivo::store
