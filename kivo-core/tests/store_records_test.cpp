/*
 * Pins down how the store's records and documents are written as CBOR and read back. Writing is
 * checked against bytes put together by hand from the cb builders, and reading by feeding such
 * bytes to the decoders and looking at the record or the refusal that comes out. The state
 * decoders answer with an optional, the file readers wrap that optional in a result, and
 * decode_doc is mostly checked for plain success or failure. Error texts and debug forms are
 * compared at the end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kivo-core/store/documents.hpp"
#include "kivo-core/store/error.hpp"
#include "kivo-core/store/records.hpp"
#include "store_fixtures.hpp"
#include "kivo-proto/codec/frame.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::store {
namespace store_records_test {

namespace cb = kivo::test::cb;
using namespace store::test;

// Turns encoded bytes into a string so that a real encoding can be spliced between cb fragments,
// which are strings too.
std::string as_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Writes the value, reads it back and writes it again: the same value, the same bytes.
template <class T>
void expect_round_trip(const T& v) {
  const auto bytes = codec::to_cbor(v);
  // A failed ASSERT leaves just this helper, so the test that called it goes on to its next
  // record.
  ASSERT_TRUE(bytes);
  auto back = codec::from_cbor<T>(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
  // Equal values could still encode differently, so the second encoding is compared with the first
  // byte for byte.
  EXPECT_EQ(*codec::to_cbor(*back), *bytes);
}

TEST(StoreRecords, EveryRecordAndDocumentRoundTripsByteForByte) {
  const TransferId id = tid(0x01);
  expect_round_trip(outgoing_state());
  expect_round_trip(OutgoingState::make(0));
  expect_round_trip(OutgoingState::make(3));
  expect_round_trip(incoming_state());
  expect_round_trip(IncomingState::make(0));
  expect_round_trip(IncomingState::make(2));
  expect_round_trip(intent(0x21));
  expect_round_trip(SendIntent{peer_key(1), {}, std::nullopt, std::nullopt});
  expect_round_trip(IntentDoc{1, intent(0x21)});
  expect_round_trip(SourceDoc{1, outgoing(id).sources});
  expect_round_trip(OfferDoc::sender(outgoing(id)));
  expect_round_trip(OfferDoc::receiver(incoming(id)));
  expect_round_trip(HoldDeletesDoc{1, {kivo::test::filled<HoldId>(1), kivo::test::filled<HoldId>(2)}});
  // 4000000000 lies above 2147483647, the largest signed 32-bit value, so a reader that went
  // through a signed 32-bit integer would not return it.
  expect_round_trip(PeerDoc{peer_key(9), 4000000000u});
}

TEST(StoreRecords, StateDocumentsAreMapsInDeclarationOrderWithEveryField) {
  // The outer five keys are status, deferred, files, paused and cancel; the inner five belong to
  // the one file. Absent options are written as null and empty lists as empty arrays, so renaming,
  // reordering or leaving out a field changes the bytes and fails here.
  EXPECT_EQ(*codec::to_cbor(OutgoingState::make(1)),
            cb::bytes(cb::map(5) + cb::t("status") + cb::t("offered") + cb::t("deferred") + cb::null +
                      cb::t("files") + cb::arr(1) + cb::map(5) + cb::t("delivered") + cb::no + cb::t("failed") +
                      cb::null + cb::t("verified") + cb::arr(0) + cb::t("hold") + cb::null + cb::t("unconfirmed") +
                      cb::no + cb::t("paused") + cb::no + cb::t("cancel") + cb::null));
  EXPECT_EQ(*codec::to_cbor(IncomingState::make(1)),
            cb::bytes(cb::map(4) + cb::t("files") + cb::arr(1) + cb::map(7) + cb::t("verified") + cb::arr(0) +
                      cb::t("reserved") + cb::arr(0) + cb::t("saving_as") + cb::null + cb::t("saved") + cb::null +
                      cb::t("failed") + cb::null + cb::t("hold") + cb::null + cb::t("hold_confirmed") + cb::no +
                      cb::t("paused") + cb::no + cb::t("cancel") + cb::null + cb::t("settled_at") + cb::null));
  // A hold upload: nine keys in order.
  HoldUpload h;
  h.hold_id = kivo::test::filled<HoldId>(0);
  h.header_len = 300;
  EXPECT_EQ(*codec::to_cbor(h),
            cb::bytes(cb::map(9) + cb::t("hold_id") + cb::by(std::string(16, '\0')) + cb::t("header_len") +
                      cb::u(300) + cb::t("enc") + cb::by("") + cb::t("wrapped_key") + cb::by("") +
                      cb::t("sealed_digest") + cb::null + cb::t("hold_key") + cb::null + cb::t("header_uploaded") +
                      cb::no + cb::t("uploaded") + cb::arr(0) + cb::t("expires_at") + cb::null));
}

TEST(StoreRecords, PathsAndModificationTimesKeepTheirRawForms) {
  // The bytes ff 80 are not valid UTF-8, so the path has to be a CBOR byte string; a text string
  // could not hold it. The time is a pair, and its first part may be negative.
  SourceFile f{SourceRef{std::filesystem::path("/x/\xff\x80"), {}, {}, {}}, 7, FileTime{-1, 5}};
  EXPECT_EQ(*codec::to_cbor(f),
            cb::bytes(cb::map(3) + cb::t("reference") + cb::map(4) + cb::t("path") + cb::by("/x/\xff\x80") +
                      cb::t("bookmark") + cb::null + cb::t("content_uri") + cb::null + cb::t("name") + cb::null +
                      cb::t("size") + cb::u(7) + cb::t("mtime") + cb::arr(2) + cb::neg(-1) + cb::u(5)));
  // A path given as an array of byte values reads the same; no time writes null.
  auto arr = codec::from_cbor<SourceRef>(
      cb::bytes(cb::map(1) + cb::t("path") + cb::arr(3) + cb::u(47) + cb::u(0xff) + cb::u(1)));
  ASSERT_TRUE(arr);
  // 47 is the slash, so the numbers 47, 255 and 1 become the path's three bytes. The other keys of
  // the reference are left out and the read still succeeds.
  EXPECT_EQ(arr->path->native(), std::string("/\xff\x01"));
  SourceFile none{SourceRef{}, 0, std::nullopt};
  // The modification time is the last field written, so its null, the byte f6, is the last byte of
  // the document.
  EXPECT_EQ(codec::to_cbor(none)->back(), 0xf6);
}

// How a state document's bytes read: as the given record, or as no state.
struct StateCase {
  const char* what;
  std::string doc;
  std::function<void(const std::optional<OutgoingState>&)> check;
};

// Status and files are required, and one bad value deep inside makes the whole state read as none.
// Examples are a hold id of 15 bytes, a header length of 4294967296 (one more than 32 bits hold),
// and the ranges 0 to 2 and 2 to 4, which share an edge.
TEST(StoreRecords, OutgoingStateReadingRules) {
  const std::string files1 = cb::t("files") + cb::arr(1) + cb::map(0);
  const std::string hold_min = cb::t("hold_id") + cb::by(std::string(16, 'h')) + cb::t("header_len") + cb::u(9);
  auto none = [](const std::optional<OutgoingState>& s) { EXPECT_FALSE(s); };
  const StateCase cases[] = {
      {"empty file maps take their defaults", cb::map(2) + cb::t("status") + cb::t("accepted") + files1,
       [](const auto& s) {
         ASSERT_TRUE(s);
         EXPECT_EQ(s->status, OutgoingStatus::Accepted);
         EXPECT_EQ(s->files, std::vector<OutgoingFileState>(1));
         EXPECT_FALSE(s->paused);
       }},
      {"no status", cb::map(1) + files1, none},
      {"no files", cb::map(1) + cb::t("status") + cb::t("offered"), none},
      {"status in the wrong case", cb::map(2) + cb::t("status") + cb::t("Offered") + files1, none},
      {"status not listed", cb::map(2) + cb::t("status") + cb::t("sent") + files1, none},
      {"a key twice", cb::map(3) + cb::t("status") + cb::t("offered") + files1 + cb::t("status") + cb::t("offered"),
       none},
      {"not a map", cb::arr(0), none},
      {"not CBOR", "\xff\xff", none},
      {"unknown keys and a version are skipped",
       cb::map(4) + cb::t("version") + cb::u(3) + cb::t("status") + cb::t("delivered") + cb::t("extra") +
           cb::map(1) + cb::t("deep") + cb::arr(2) + cb::u(1) + cb::tag(9) + cb::null + files1,
       [](const auto& s) {
         // The unknown value is a map with an array and a tagged null inside, so the reader has to
         // step over the whole nested item to find the files key after it.
         ASSERT_TRUE(s);
         EXPECT_EQ(s->status, OutgoingStatus::Delivered);
       }},
      {"tags in front, byte-string keys, undefined optionals and trailing bytes",
       cb::tag(55799) + cb::map(3) + cb::by("status") + cb::t("offered") + cb::t("deferred") + cb::undef + files1 +
           "\x01\x02",
       [](const auto& s) {
         ASSERT_TRUE(s);
         EXPECT_FALSE(s->deferred);
       }},
      {"an indefinite-length map", "\xbf" + cb::t("status") + cb::t("offered") + files1 + "\xff",
       [](const auto& s) { EXPECT_TRUE(s); }},
      {"an unknown error code reads as unknown",
       cb::map(2) + cb::t("status") + cb::t("offered") + cb::t("files") + cb::arr(1) + cb::map(1) + cb::t("failed") +
           cb::t("disk_on_fire"),
       [](const auto& s) {
         ASSERT_TRUE(s);
         // An unlisted error code is kept as Unknown, while an unlisted status refuses the
         // document, so a file recorded as failed still reads as failed.
         EXPECT_EQ(s->files[0].failed, ErrorCode::Unknown);
       }},
      {"a hold with only its required keys",
       cb::map(2) + cb::t("status") + cb::t("offered") + cb::t("files") + cb::arr(1) + cb::map(1) + cb::t("hold") +
           cb::map(2) + hold_min,
       [](const auto& s) {
         ASSERT_TRUE(s);
         HoldUpload want;
         want.hold_id.bytes.fill('h');
         want.header_len = 9;
         // Comparing with a default record checks that the seven keys left out took their
         // defaults.
         EXPECT_EQ(s->files[0].hold, want);
       }},
      {"a hold without its id",
       cb::map(2) + cb::t("status") + cb::t("offered") + cb::t("files") + cb::arr(1) + cb::map(1) + cb::t("hold") +
           cb::map(1) + cb::t("header_len") + cb::u(9),
       none},
      {"a header length over 32 bits",
       cb::map(2) + cb::t("status") + cb::t("offered") + cb::t("files") + cb::arr(1) + cb::map(1) + cb::t("hold") +
           cb::map(2) + cb::t("hold_id") + cb::by(std::string(16, 'h')) + cb::t("header_len") + cb::u(4294967296),
       none},
      {"a hold id of the wrong length",
       cb::map(2) + cb::t("status") + cb::t("offered") + cb::t("files") + cb::arr(1) + cb::map(1) + cb::t("hold") +
           cb::map(2) + cb::t("hold_id") + cb::by(std::string(15, 'h')) + cb::t("header_len") + cb::u(9),
       none},
      {"a hold id as text",
       cb::map(2) + cb::t("status") + cb::t("offered") + cb::t("files") + cb::arr(1) + cb::map(1) + cb::t("hold") +
           cb::map(2) + cb::t("hold_id") + cb::t("aGhoaGhoaGhoaGhoaGhoaA") + cb::t("header_len") + cb::u(9),
       none},
      {"verified ranges that touch",
       cb::map(2) + cb::t("status") + cb::t("offered") + cb::t("files") + cb::arr(1) + cb::map(1) +
           cb::t("verified") + cb::arr(2) + cb::arr(2) + cb::u(0) + cb::u(2) + cb::arr(2) + cb::u(2) + cb::u(4),
       none},
      {"a cancel without a reason",
       cb::map(3) + cb::t("status") + cb::t("offered") + files1 + cb::t("cancel") + cb::map(1) + cb::t("code") +
           cb::t("busy"),
       none},
      {"a cancel with a reason only",
       cb::map(3) + cb::t("status") + cb::t("offered") + files1 + cb::t("cancel") + cb::map(1) + cb::t("reason") +
           cb::t("user"),
       [](const auto& s) {
         ASSERT_TRUE(s);
         EXPECT_EQ(s->cancel, (CancelRecord{CancelReason::User, std::nullopt}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The checks are void lambdas, so an ASSERT that fails in one ends that case and the loop goes
    // on.
    c.check(decode_outgoing_state(cb::bytes(c.doc)));
  }
}

TEST(StoreRecords, IncomingStateReadingRules) {
  // An incoming state has no required keys, so the empty map is a valid default state; an outgoing
  // state would be refused for want of its status and files.
  auto empty = decode_incoming_state(cb::bytes(cb::map(0)));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, IncomingState{});

  auto files = decode_incoming_state(cb::bytes(cb::map(2) + cb::t("files") + cb::arr(1) + cb::map(1) +
                                               cb::t("saved") + cb::t("a.jpg") + cb::t("settled_at") + cb::neg(-9)));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->files[0].saved, "a.jpg");
  EXPECT_TRUE(files->files[0].reserved.empty());
  EXPECT_FALSE(files->files[0].hold_confirmed);
  EXPECT_EQ(files->settled_at, -9);

  // A flag has to be a CBOR boolean; the number 1 is not taken as true.
  EXPECT_FALSE(decode_incoming_state(cb::bytes(cb::map(1) + cb::t("paused") + cb::u(1))));
  // A repeated key refuses the document even when both values agree.
  EXPECT_FALSE(decode_incoming_state(cb::bytes(cb::map(2) + cb::t("paused") + cb::no + cb::t("paused") + cb::no)));
}

// The readers return a result around an optional: the result fails if the path cannot be read, and
// the optional is empty if there is no file or its bytes do not decode.
TEST(StoreRecords, ReadingAStateDocumentFromDisk) {
  testing::TempDir tmp;
  const auto path = tmp / "state.cbor";
  auto missing = read_incoming_state(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  testing::write_file(path, "garbage");
  auto damaged = read_outgoing_state(path);
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(*damaged);

  testing::write_file(path, *codec::to_cbor(outgoing_state()));
  auto good = read_outgoing_state(path);
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(**good, outgoing_state());

  // A directory in its place cannot be read: that is an error, not a missing state.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(read_outgoing_state(path));
}

TEST(StoreRecords, DocumentReadingRules) {
  const std::string sources = cb::t("sources") + cb::arr(0);
  const std::string peer = cb::t("peer") + cb::by("\x04" + std::string(64, 'k'));
  // The version argument holds the key as well as the number, so that a case can misspell the key.
  auto intent_doc = [&](const std::string& version, const std::string& note) {
    return cb::bytes(cb::map(2) + version + cb::t("intent") + cb::map(3) + peer + sources + cb::t("note") + note);
  };
  const std::string v1 = cb::t("version") + cb::u(1);
  EXPECT_TRUE(decode_doc<IntentDoc>(intent_doc(v1, cb::t("hi"))));
  // 65535 is the largest 16-bit value and passes; 65536 below does not.
  EXPECT_TRUE(decode_doc<IntentDoc>(intent_doc(cb::t("version") + cb::u(65535), cb::null)));
  EXPECT_FALSE(decode_doc<IntentDoc>(intent_doc(cb::t("version") + cb::u(65536), cb::null)));
  EXPECT_FALSE(decode_doc<IntentDoc>(intent_doc(cb::t("version") + cb::neg(-1), cb::null)));
  // With the key misspelt the document has no version, and a document needs one, unlike a state.
  EXPECT_FALSE(decode_doc<IntentDoc>(intent_doc(cb::t("versionx") + cb::u(1), cb::null)));
  EXPECT_FALSE(decode_doc<IntentDoc>(intent_doc(v1, cb::t(std::string(501, 'n')))));
  // Decoding does not compare the version with a known one: 7 is accepted as readily as 1.
  EXPECT_TRUE(decode_doc<IntentDoc>(intent_doc(cb::t("version") + cb::u(7), cb::null)));

  // Roles are exact; an unknown defer reason reads as "other", as in the peer messages.
  const std::string offer = cb::t("offer") + as_text(*codec::to_cbor(test::offer(tid(1), 1)));
  // n is the number of keys in rest. The map head counts them with version, role, offer and peer,
  // so one extra key gives a map of 5.
  auto offer_doc = [&](const std::string& role, const std::string& rest, std::size_t n) {
    return cb::bytes(cb::map(4 + n) + v1 + cb::t("role") + cb::t(role) + offer + peer + rest);
  };
  EXPECT_TRUE(decode_doc<OfferDoc>(offer_doc("sender", "", 0)));
  EXPECT_FALSE(decode_doc<OfferDoc>(offer_doc("Sender", "", 0)));
  auto other = decode_doc<OfferDoc>(offer_doc("receiver", cb::t("deferred") + cb::t("sometime"), 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->deferred, DeferReason::Other);
  EXPECT_FALSE(other->save_dir);
  EXPECT_TRUE(other->names.empty());
}

TEST(StoreError, IoContextAndFullDisk) {
  const auto full = StoreError::io("writing /s/state.cbor", IoError::os(ENOSPC));
  // The flag follows the system's error code: ENOSPC sets it, while ENOENT and an error built from
  // text alone do not.
  EXPECT_TRUE(full.storage_full);
  EXPECT_EQ(full.message, "writing /s/state.cbor: No space left on device (os error 28)");
  EXPECT_EQ(full.text(), "transfer store: writing /s/state.cbor: No space left on device (os error 28)");
  EXPECT_FALSE(StoreError::io("creating /s", IoError::os(ENOENT)).storage_full);
  EXPECT_FALSE(StoreError::other(std::string(kStateWithoutRecord)).storage_full);
}

TEST(StoreRecords, DebugFormsNameTheRecordAndItsFieldsInOrder) {
  CancelRecord c{CancelReason::Failed, ErrorCode::StorageFull};
  EXPECT_EQ(c.debug(), "CancelRecord { reason: Failed, code: Some(StorageFull) }");
  OutgoingState s = OutgoingState::make(0);
  EXPECT_EQ(s.debug(), "OutgoingState { status: Offered, deferred: None, files: [], paused: false, cancel: None }");
  // A note shows its length only.
  EXPECT_NE(intent(1).debug().find("note: Some(Note(5 bytes))"), std::string::npos);
}

}  // namespace store_records_test
}  // namespace kivo::store
