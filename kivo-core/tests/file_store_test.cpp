/*
 * Drives the file-backed store through its public calls and then looks straight at the disk for
 * names, modes and bytes. The fixture lays out a state directory under a temporary folder before
 * the test body runs, so tests share no files. Failures are provoked with ScopedFileFault, whose
 * callback or error applies while the object is in scope, so its block decides which store calls
 * are hit. Manifest tests hold a reader and change the file beneath it, either through the store
 * or behind its back, to pin down when an open file may be reused. The last tests plant damaged
 * documents by hand and expect readable answers instead of errors.
 */
#include "kivo-core/store/file_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kivo-core/store/documents.hpp"
#include "store_fixtures.hpp"
#include "kivo-core/tree/blake3.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::store {
namespace file_store_test {

namespace fs = std::filesystem;
using namespace store::test;
using testing::list_dir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

class FileStoreTest : public ::testing::Test {
 protected:
  // root_ and store_ are built from the members declared before them, so the declaration order
  // below must stay tmp_, root_, store_. Destruction runs the other way, and the folder outlives
  // the store.
  FileStoreTest() : root_(tmp_.path() / "state"), store_(root_) {
    // A constructor cannot use the ASSERT macros, which return from the function. The failure is
    // recorded here and the test body still runs.
    if (auto r = create_state_layout(root_); !r) ADD_FAILURE() << r.error().text();
  }

  fs::path dir(const TransferId& id) const { return store_.transfer_dir(id); }

  testing::TempDir tmp_;
  fs::path root_;
  FileStore store_;
};

TEST_F(FileStoreTest, KeepsTheLayoutWithPrivateDirectoriesAndFiles) {
  const TransferId id = tid(0xab, 0x01);
  // The intent is saved first on purpose: the listing below has no intent.cbor, because
  // save_outgoing takes it away.
  ASSERT_TRUE(store_.save_send_intent(id, intent(1)));
  ASSERT_TRUE(store_.save_outgoing(id, outgoing(id)));
  ASSERT_TRUE(store_.save_outgoing_state(id, outgoing_state()));
  ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(2, 1)));
  // Index 12 next to index 0 shows that the number goes into the file name in plain decimal,
  // without padding.
  ASSERT_TRUE(store_.save_manifest(id, 12, manifest_bytes(2, 1)));
  ASSERT_TRUE(store_.save_hold_sealed(id, 1, std::vector<std::uint8_t>{7}));
  // An empty list still writes deletes.cbor, which the listing of holds relies on.
  ASSERT_TRUE(store_.save_hold_deletes(std::vector<HoldId>{}));
  ASSERT_TRUE(store_.note_ended(id, true));
  ASSERT_TRUE(store_.save_peer_generation(peer_key(5), 2));

  // The directory name is the id in lowercase hex: ab for the first byte, then 01 repeated.
  EXPECT_EQ(store_.transfer_dir(id), root_ / "transfers" / "ab010101010101010101010101010101");
  EXPECT_EQ(list_dir(dir(id)),
            (std::vector<std::string>{"h1.sealed", "m0.cvs", "m12.cvs", "offer.cbor", "source.cbor", "state.cbor"}));
  EXPECT_EQ(list_dir(root_ / "holds"), (std::vector<std::string>{"deletes.cbor", "ended.log"}));
  // The peer file is named after a prefix of the key's BLAKE3 hash, so the expected name is worked
  // out here independently of peer_path.
  const Hash h = blake3::hash(peer_key(5).bytes);
  EXPECT_EQ(list_dir(root_ / "peers"), std::vector<std::string>{hex_prefix(h.bytes, 16) + ".cbor"});

  // Notes, names, paths and peer keys live here: nobody else may read them.
  for (const char* d : {"", "transfers", "holds", "peers"}) EXPECT_EQ(mode_of(root_ / d), 0700u) << d;
  EXPECT_EQ(mode_of(dir(id)), 0700u);
  for (const auto& f : list_dir(dir(id))) EXPECT_EQ(mode_of(dir(id) / f), 0600u) << f;
  EXPECT_EQ(mode_of(root_ / "holds" / "ended.log"), 0600u);
  EXPECT_EQ(mode_of(root_ / "holds" / "deletes.cbor"), 0600u);
  EXPECT_EQ(mode_of(store_.peer_path(peer_key(5))), 0600u);

  // Raw files hold exactly their bytes.
  EXPECT_EQ(read_file(dir(id) / "m12.cvs"), manifest_bytes(2, 1));
  EXPECT_EQ(read_file(dir(id) / "h1.sealed"), std::vector<std::uint8_t>{7});
}

TEST_F(FileStoreTest, DocumentsAsWritten) {
  const TransferId id = tid(1);
  ASSERT_TRUE(store_.save_outgoing(id, outgoing(id)));
  // save_outgoing splits the record in two: the offer, which is compared after decoding, and the
  // local sources, which go into source.cbor.
  auto offer = decode_doc<OfferDoc>(read_file(dir(id) / "offer.cbor"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, OfferDoc::sender(outgoing(id)));
  EXPECT_EQ(offer->version, 1);
  EXPECT_EQ(offer->role, Role::Sender);
  // The save directory belongs to a receiver's record and stays unset for a sender.
  EXPECT_FALSE(offer->save_dir);
  auto source = decode_doc<SourceDoc>(read_file(dir(id) / "source.cbor"));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->files, outgoing(id).sources);

  const TransferId in = tid(2);
  ASSERT_TRUE(store_.save_incoming(in, incoming(in)));
  EXPECT_EQ(read_file(dir(in) / "offer.cbor"), *codec::to_cbor(OfferDoc::receiver(incoming(in))));
  // A receiver has no sources, so its record is a single document.
  EXPECT_EQ(list_dir(dir(in)), std::vector<std::string>{"offer.cbor"});

  ASSERT_TRUE(store_.save_outgoing_state(id, outgoing_state()));
  EXPECT_EQ(read_file(dir(id) / "state.cbor"), *codec::to_cbor(outgoing_state()));
  // 70000 does not fit in 16 bits, so a generation narrowed on its way to disk would not compare
  // equal.
  ASSERT_TRUE(store_.save_peer_generation(peer_key(3), 70000));
  EXPECT_EQ(read_file(store_.peer_path(peer_key(3))), *codec::to_cbor(PeerDoc{peer_key(3), 70000}));
}

TEST_F(FileStoreTest, StateAndSealedHeadersNeedAnOfferDocument) {
  const TransferId id = tid(1);
  // An intent and a manifest may both exist before the record does. Their files create the
  // directory, but they do not count as an offer document, so the calls below are still refused.
  ASSERT_TRUE(store_.save_send_intent(id, intent(1)));
  ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(1, 1)));
  const StoreError refused = StoreError::other("state for a transfer without a record");
  EXPECT_EQ(store_.save_incoming_state(id, incoming_state()).error(), refused);
  EXPECT_EQ(store_.save_hold_sealed(id, 0, std::vector<std::uint8_t>{1}).error(), refused);
  // The refusals left nothing behind, neither a state file nor a temporary one.
  EXPECT_EQ(list_dir(dir(id)), (std::vector<std::string>{"intent.cbor", "m0.cvs"}));
  EXPECT_EQ(store_.save_outgoing_state(tid(2), outgoing_state()).error(), refused);
  // The check comes before the directory is made: a refused save for an unknown id creates no
  // folder.
  EXPECT_FALSE(fs::exists(dir(tid(2))));

  // The file store takes any record for either direction.
  ASSERT_TRUE(store_.save_incoming(id, incoming(id)));
  EXPECT_TRUE(store_.save_outgoing_state(id, outgoing_state()));
}

TEST_F(FileStoreTest, SavingTheRecordRemovesTheIntent) {
  const TransferId id = tid(1);
  ASSERT_TRUE(store_.save_send_intent(id, intent(1)));
  ASSERT_TRUE(store_.save_outgoing(id, outgoing(id)));
  EXPECT_FALSE(fs::exists(dir(id) / "intent.cbor"));
  // The second save finds no intent to remove, and that must not be an error.
  ASSERT_TRUE(store_.save_outgoing(id, outgoing(id)));
}

TEST_F(FileStoreTest, FailuresNameTheirPathAndAFullDisk) {
  const TransferId id = tid(1);
  ASSERT_TRUE(store_.save_outgoing(id, outgoing(id)));
  {
    // Each fault sits in its own block so that it is gone before the next one is set up.
    const ScopedFileFault fault(FileStage::Write, std::errc::no_space_on_device);
    auto r = store_.save_outgoing_state(id, outgoing_state());
    ASSERT_FALSE(r);
    // storage_full is set for a lack of space, and stays false for the I/O error in the next
    // block.
    EXPECT_TRUE(r.error().storage_full);
    EXPECT_EQ(r.error().message,
              "writing " + (dir(id) / "state.cbor").string() + ": No space left on device (os error 28)");
  }
  {
    const ScopedFileFault fault(FileStage::CreateDir, std::errc::io_error);
    // Nothing was saved for tid(2) yet, so this save has to create the directory and runs into the
    // fault.
    auto r = store_.save_send_intent(tid(2), intent(1));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().storage_full);
    EXPECT_TRUE(r.error().message.starts_with("creating " + dir(tid(2)).string() + ": ")) << r.error().message;
  }
  {
    const ScopedFileFault fault(FileStage::SyncDir, std::errc::io_error);
    // Removal is not reported as done until the directory change is flushed: a failing sync alone
    // makes it an error.
    auto r = store_.remove(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("removing " + dir(id).string() + ": ")) << r.error().message;
  }
}

TEST(FileStoreLayout, CreationFailuresNameTheDirectory) {
  testing::TempDir tmp;
  {
    // An empty error_code lets the operation go ahead, so creation proceeds normally except at
    // peers.
    const ScopedFileFault fault([&](FileStage s, const fs::path& p) {
      return s == FileStage::CreateDir && p.filename() == "peers" ? std::make_error_code(std::errc::io_error)
                                                                  : std::error_code{};
    });
    auto r = create_state_layout(tmp / "state");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("creating " + (tmp / "state" / "peers").string() + ": "));
  }
  // The second attempt starts over the remains of the first. Directories that already exist must
  // be accepted for it to get as far as the sync.
  const ScopedFileFault fault([&](FileStage s, const fs::path& p) {
    return s == FileStage::SyncDir && p == tmp / "state" ? std::make_error_code(std::errc::io_error)
                                                         : std::error_code{};
  });
  auto r = create_state_layout(tmp / "state");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("syncing the state directory: ")) << r.error().message;
}

TEST_F(FileStoreTest, ManifestRangesAreCheckedBeforeAnythingIsRead) {
  const TransferId id = tid(1);
  ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(4, 1)));
  auto m = *store_.manifest(id, 0);
  std::vector<std::uint8_t> out;
  // Ranges are half open, from the first entry up to but not including the second, so 3 to 2 runs
  // backwards.
  EXPECT_EQ(m->read(3, 2, out), std::unexpected(IoError::make(IoKind::InvalidInput, "bad manifest range")));
  // Entries are 32 bytes, so 2^59 of them make 2^64 bytes, one more than 64 bits can count. One
  // entry fewer, as below, still fits and is judged against the file instead.
  EXPECT_EQ(m->read(0, std::uint64_t{1} << 59, out).error().message, "bad manifest range");
  // A range far past the end fails as short without a buffer of its size.
  EXPECT_EQ(m->read(0, (std::uint64_t{1} << 59) - 1, out).error().kind, IoKind::UnexpectedEof);
  // One entry is asked for, so the length is fine although the position is far out: this is a
  // short file, not a bad range.
  EXPECT_EQ(m->read(UINT64_MAX - 1, UINT64_MAX, out).error().kind, IoKind::UnexpectedEof);
  // Entries 2 and 3 exist but 4 does not. A partly covered range fails as a whole.
  EXPECT_EQ(m->read(2, 5, out).error().kind, IoKind::UnexpectedEof);

  // A manifest whose file is gone: the open failure comes back.
  ASSERT_TRUE(store_.remove(id));
  EXPECT_EQ(m->read(0, 1, out).error().kind, IoKind::NotFound);
}

// Replaces a manifest file behind the store's back, as a new file under the same name.
void replace_on_disk(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  // Writing elsewhere and renaming gives the name a new file. Writing in place would change the
  // bytes under an already open handle, and the tests could not tell reuse from reopening.
  write_file(fs::path(p.string() + ".other"), bytes);
  fs::rename(fs::path(p.string() + ".other"), p);
}

TEST_F(FileStoreTest, TheCacheKeepsThirtyTwoOpenManifestsLeastRecentlyUsedFirst) {
  const TransferId id = tid(1);
  std::vector<ManifestRef> readers;
  // 33 is one more than the cache holds, and the index serves as the fill value so that each
  // manifest can be told apart.
  for (std::uint32_t i = 0; i < 33; ++i) {
    ASSERT_TRUE(store_.save_manifest(id, i, manifest_bytes(1, static_cast<std::uint8_t>(i))));
    readers.push_back(*store_.manifest(id, i));
  }
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(readers[0]->read(0, 1, out));
  // The open file is reused: a file put in its place is not seen.
  replace_on_disk(store_.manifest_path(id, 0), manifest_bytes(1, 200));
  ASSERT_TRUE(readers[0]->read(0, 1, out));
  EXPECT_EQ(out, manifest_bytes(1, 0));

  // Reading 1 to 32 fills all 32 places, which pushes out 0 as the one used longest ago. The next
  // read of 0 must open the file again and so finds the replacement.
  for (std::uint32_t i = 1; i < 33; ++i) ASSERT_TRUE(readers[i]->read(0, 1, out));
  EXPECT_FALSE(store_.cache()->contains(store_.manifest_path(id, 0)));
  EXPECT_TRUE(store_.cache()->contains(store_.manifest_path(id, 1)));
  ASSERT_TRUE(readers[0]->read(0, 1, out));
  EXPECT_EQ(out, manifest_bytes(1, 200));
  // Reading 0 again dropped 1, the least recently used.
  EXPECT_FALSE(store_.cache()->contains(store_.manifest_path(id, 1)));
}

TEST_F(FileStoreTest, SavingAManifestIsSeenThroughACachedHandle) {
  const TransferId id = tid(1);
  ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(2, 1)));
  auto m = *store_.manifest(id, 0);
  std::vector<std::uint8_t> out;
  // This read puts the old file into the cache. Without it the save below would have no stale
  // handle to get rid of.
  ASSERT_TRUE(m->read(0, 2, out));
  ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(2, 9)));
  ASSERT_TRUE(m->read(0, 2, out));
  EXPECT_EQ(out, manifest_bytes(2, 9));
}

TEST_F(FileStoreTest, AReadDuringTheSaveCannotKeepTheOldManifestCached) {
  const TransferId id = tid(1);
  ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(2, 1)));
  auto m = *store_.manifest(id, 0);
  const fs::path path = store_.manifest_path(id, 0);
  {
    // Just before the rename, another task reads and caches the old file.
    const ScopedFileFault fault([&](FileStage s, const fs::path& p) {
      // The callback is used as a hook at the last moment when the path still names the old file.
      if (s == FileStage::Rename && p == path) {
        std::vector<std::uint8_t> during;
        EXPECT_TRUE(m->read(0, 2, during));
        EXPECT_EQ(during, manifest_bytes(2, 1));
      }
      // No error is returned, so the rename itself goes through.
      return std::error_code{};
    });
    ASSERT_TRUE(store_.save_manifest(id, 0, manifest_bytes(2, 9)));
  }
  std::vector<std::uint8_t> out;
  // Dropping the cached handle only before the rename would not be enough, since the read in the
  // hook puts the old file back. This read would then return the old bytes.
  ASSERT_TRUE(m->read(0, 2, out));
  EXPECT_EQ(out, manifest_bytes(2, 9));
}

TEST_F(FileStoreTest, TheEndedLogRepairsATornRecord) {
  const fs::path log = root_ / "holds" / "ended.log";
  std::vector<std::uint8_t> raw;
  // A record is 17 bytes: 16 of id and one flag. Two of them make 34, and the six stray bytes
  // bring the file to 40.
  for (std::uint8_t r = 0; r < 2; ++r) {
    for (int i = 0; i < 16; ++i) raw.push_back(r);
    raw.push_back(r == 0 ? 7 : 0);  // any non-zero flag byte is true
  }
  raw.insert(raw.end(), {9, 9, 9, 9, 9, 9});  // a torn third record: 40 bytes
  write_file(log, raw);
  // Reading skips the incomplete tail and returns the two whole records.
  EXPECT_EQ(*store_.ended(),
            (std::vector<EndedEntry>{{kivo::test::filled<TransferId>(0), true}, {kivo::test::filled<TransferId>(1), false}}));

  ASSERT_TRUE(store_.note_ended(tid(5), true));
  const auto after = read_file(log);
  // The append cuts the tail first: 34 + 17 = 51, where appending after it would give 57 and shift
  // the new record off its boundary.
  ASSERT_EQ(after.size(), 51u);
  // Whole records are kept byte for byte, so the flag written as 7 is not turned into 1.
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 34, after.begin()));
  EXPECT_EQ(store_.ended()->back(), (EndedEntry{tid(5), true}));
}

TEST_F(FileStoreTest, ANewEndedLogIsFlushedIntoItsDirectory) {
  int holds_syncs = 0;
  const ScopedFileFault count([&](FileStage s, const fs::path& p) {
    if (s == FileStage::SyncDir && p == root_ / "holds") ++holds_syncs;
    return std::error_code{};
  });
  ASSERT_TRUE(store_.note_ended(tid(1), false));
  // Creating the log adds a directory entry that has to be flushed. The second note appends to the
  // existing file, so the count stays at 1.
  EXPECT_EQ(holds_syncs, 1);
  ASSERT_TRUE(store_.note_ended(tid(2), false));
  EXPECT_EQ(holds_syncs, 1);
}

TEST_F(FileStoreTest, APeerFileNamingAnotherKeyIsNotItsGeneration) {
  const DeviceKey asked = peer_key(1);
  // The document carries its own key, and that key has to match the one asked for. Otherwise the
  // answer is no generation, neither 40 nor an error.
  write_file(store_.peer_path(asked), *codec::to_cbor(PeerDoc{peer_key(2), 40}));
  EXPECT_EQ(*store_.peer_generation(asked), std::nullopt);
  // The stray 40 sets no lower bound either: saving 3 replaces the document.
  ASSERT_TRUE(store_.save_peer_generation(asked, 3));
  EXPECT_EQ(*store_.peer_generation(asked), 3u);

  write_file(store_.peer_path(asked), "not cbor");
  EXPECT_EQ(*store_.peer_generation(asked), std::nullopt);
  ASSERT_TRUE(store_.save_peer_generation(asked, 1));
  EXPECT_EQ(*store_.peer_generation(asked), 1u);
}

TEST_F(FileStoreTest, TheDeleteQueueReadsLeniently) {
  namespace cb = kivo::test::cb;
  const fs::path doc = root_ / "holds" / "deletes.cbor";
  const std::string holds = cb::t("holds") + cb::arr(1) + cb::by(std::string(16, 'q'));
  // Version 7 is accepted as it stands and the hold is still read.
  write_file(doc, cb::map(2) + cb::t("version") + cb::u(7) + holds);
  EXPECT_EQ(*store_.hold_deletes(), std::vector<HoldId>{kivo::test::filled<HoldId>('q')});
  // Garbage, a document without a version and one with the holds key twice: each reads as an empty
  // queue instead of failing the call.
  for (const std::string& bad : {std::string("\x01garbage"), cb::map(1) + holds,
                                 cb::map(3) + cb::t("version") + cb::u(1) + holds + holds}) {
    write_file(doc, bad);
    EXPECT_EQ(*store_.hold_deletes(), std::vector<HoldId>{});
  }
}

}  // namespace file_store_test
}  // namespace kivo::store
