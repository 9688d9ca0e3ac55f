// The link directory's two files: the pins file (its exact bytes, how it loads, how a
// failed write leaves it) and the account file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kivo-core/link/account_file.hpp"
#include "kivo-core/link/directory.hpp"
#include "contacts_support.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-proto/tests/cbor_build.hpp"
#include "testing/async_support.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::link::test {
namespace pins_file_test {

namespace cb = kivo::test::cb;
using kivo::testing::TempDir;

// The lead byte 0x04, then 64 copies of the fill, 65 bytes in all. Both the key objects and the
// expected CBOR are built from this one string, so the two sides of a comparison agree on the key
// bytes.
std::string key65(char fill) { return "\x04" + std::string(64, fill); }

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a{};
  a.fill(b);
  return a;
}

DeviceKey device_key_of(char fill) {
  // The string needs a name here because the span only points into it; the bytes must still exist
  // while from_span reads them.
  const std::string k = key65(fill);
  return *DeviceKey::from_span(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()));
}

// A certificate with chosen bytes; it does not verify, which the writer does not look at.
DeviceCert fixed_cert(char key, std::uint8_t transport, std::uint32_t generation) {
  DeviceCert c;
  c.device_key = device_key_of(key);
  c.transport_key.bytes = filled<32>(transport);
  // This byte, the issue time and the signature bytes are repeated by hand in cert_cbor below. A
  // change to one must be made in the other, or the golden comparison fails.
  c.hold_key.bytes = filled<32>(0xd1);
  c.generation = generation;
  c.issued_at = 1700000000;
  c.signature = *EcdsaSignature::from_der({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02});
  return c;
}

// The expected encoding of fixed_cert, put together item by item instead of by the codec, so that
// a change in the codec's key names, order or number forms shows up as a difference. The map
// header counts the seven pairs that follow and has to grow with them.
std::string cert_cbor(char key, char transport, std::uint32_t generation) {
  return cb::map(7) + cb::t("version") + cb::u(1) + cb::t("device_key") + cb::by(key65(key)) + cb::t("transport_key") +
         cb::by(std::string(32, transport)) + cb::t("hold_key") + cb::by(std::string(32, '\xd1')) +
         cb::t("generation") + cb::u(generation) + cb::t("issued_at") + cb::u(1700000000) + cb::t("signature") +
         cb::by(std::string("\x30\x06\x02\x01\x01\x02\x01\x02", 8));
}

class PinFileTest : public kivo::testing::RuntimeFixture {
 protected:
  // Each call makes a new PinFile over the same path, so the file on disk is what carries over
  // from one write to the next. The write's result is handed back for the test to judge.
  IoResult<void> write(const DirState& d) {
    PinFile file(path, rt.blocking_executor());
    return kivo::testing::run_on(rt, file.write(d));
  }

  TempDir tmp;
  // Initialised from tmp, and members are initialised in the order they are declared, so this has
  // to stay below it.
  std::filesystem::path path = tmp / "contacts.cbor";
};

// Compares the written file byte for byte with a document built by hand. Bob is put in before
// anna, and the two differ in each optional field, so both forms of each are covered: a presented
// key and null, mine true and false, one retired key and an empty list.
TEST_F(PinFileTest, WritesTheGoldenDocumentPrivately) {
  StoredContact bob;
  bob.username = name("bob");
  bob.device_key = device_key_of('\xb1');
  bob.cert = fixed_cert('\xb1', 0xc1, 2);
  // A negative time, so that the signed form of the number is covered too; the golden document has
  // it as cb::neg(-5).
  bob.since = -5;
  bob.connected = true;
  bob.retired = {TransportKey{filled<32>(0xe1)}};
  StoredContact anna;
  anna.username = name("anna");
  anna.device_key = device_key_of('\xa1');
  anna.cert = fixed_cert('\xa1', 0xc2, 1);
  anna.since = 1700000001;
  anna.presented_key = device_key_of('\xa9');
  anna.mine = true;
  DirState d;
  d.reconcile({{}, {{name("dora"), 3}}});  // the waiting adds are never written
  d.put(bob);
  d.put(anna);
  d.set_presence(anna.device_key, {true, std::nullopt});  // nor is presence

  // Optional fields are written even when they hold nothing, as null, false or an empty array,
  // which is why both contacts have a map of eight. The reader is more lenient: the loading table
  // below leaves such keys out.
  const std::string golden =
      cb::map(2) + cb::t("version") + cb::u(1) + cb::t("contacts") + cb::arr(2) +
      // anna first: the contacts are sorted by username
      cb::map(8) + cb::t("username") + cb::t("anna") + cb::t("device_key") + cb::by(key65('\xa1')) + cb::t("cert") +
      cert_cbor('\xa1', '\xc2', 1) + cb::t("since") + cb::u(1700000001) + cb::t("connected") + cb::no +
      cb::t("presented_key") + cb::by(key65('\xa9')) + cb::t("mine") + cb::yes + cb::t("retired") + cb::arr(0) +
      cb::map(8) + cb::t("username") + cb::t("bob") + cb::t("device_key") + cb::by(key65('\xb1')) + cb::t("cert") +
      cert_cbor('\xb1', '\xc1', 2) + cb::t("since") + cb::neg(-5) + cb::t("connected") + cb::yes +
      cb::t("presented_key") + cb::null + cb::t("mine") + cb::no + cb::t("retired") + cb::arr(1) +
      cb::by(std::string(32, '\xe1'));

  ASSERT_TRUE(write(d));
  EXPECT_EQ(kivo::testing::read_file(path), cb::bytes(golden));
  EXPECT_EQ(kivo::testing::mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(private_temp_path(path)));
  // And the document reads back as it was.
  EXPECT_EQ(decode_contacts_doc(cb::bytes(golden)), d.doc());
}

// Each of the four stages of a write is made to fail in turn, and after each the file must still
// hold the bytes of the first, good write.
TEST_F(PinFileTest, AFailedWriteLeavesTheOldFile) {
  DirState one;
  one.apply_contact(record("anna", dev_a()));
  ASSERT_TRUE(write(one));
  const auto before = kivo::testing::read_file(path);

  DirState two = one.clone();
  two.apply_contact(record("bob", dev_b()));
  for (auto stage : {FileStage::OpenTemp, FileStage::Write, FileStage::Flush, FileStage::Rename}) {
    // The fault lasts for one pass of the loop. It is gone before the next stage is tried and
    // before the last write below, which has to succeed.
    ScopedFileFault fault(stage, std::errc::io_error);
    const auto r = write(two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error, EIO);
    EXPECT_EQ(kivo::testing::read_file(path), before);
  }
  // The same state that failed four times now goes through, so a failed attempt leaves nothing
  // behind that blocks a later one.
  ASSERT_TRUE(write(two));
  EXPECT_EQ(load_pins(path).contacts().size(), 2u);
}

// ---- loading ----

std::string cert_of(const DeviceCert& c) {
  // Encoded by the codec itself: the loading tests are about the records around a certificate,
  // while its exact layout is pinned by the golden test.
  const auto b = codec::encode_cbor(c);
  return {b.begin(), b.end()};
}
std::string key_of(const DeviceKey& k) { return {k.bytes.begin(), k.bytes.end()}; }

// A contact map with the five required keys, then any extra entries (counted in `extra`).
std::string contact_map(std::string_view username, const DeviceKey& key, const DeviceCert& cert, bool connected = true,
                        std::size_t extra = 0, const std::string& more = {}) {
  // The header's count must equal the pairs that really follow, or the reader would take later
  // items for part of this map. The case with every key passes 4 for presented_key, mine, retired
  // and note, which gives a map of nine.
  return cb::map(5 + extra) + cb::t("username") + cb::t(username) + cb::t("device_key") + cb::by(key_of(key)) +
         cb::t("cert") + cert_of(cert) + cb::t("since") + cb::u(7) + cb::t("connected") +
         (connected ? cb::yes : cb::no) + more;
}
// The version comes in already encoded, so a case can put any CBOR item there, such as 2 or 65536.
std::string doc_of(const std::vector<std::string>& contacts, const std::string& version = cb::u(1)) {
  std::string out = cb::map(2) + cb::t("version") + version + cb::t("contacts") + cb::arr(contacts.size());
  for (const auto& c : contacts) out += c;
  return out;
}

struct LoadCase {
  const char* what;
  std::string bytes;
  // Compared with the order in which the directory iterates its contacts, which is by username and
  // not by position in the file.
  std::vector<std::string> loaded;  // the usernames, in order
  std::function<void(const DirState&)> check;
};

// Version 2 still loads, while 65536, one more than 16 bits can hold, leaves the directory empty.
// A certificate that belongs to another key costs only its own contact: anna goes, bob beside her
// stays.
TEST(PinsLoading, Table) {
  const auto a = dev_a().device_key();
  const auto b = dev_b().device_key();
  const auto c = dev_c().device_key();
  DeviceCert bad_sig = dev_a().cert();
  bad_sig.issued_at += 1;
  // For cases where the list of names says it all. The loop calls check without testing it, and an
  // empty std::function would throw.
  const auto nothing = [](const DirState&) {};
  const std::vector<LoadCase> cases = {
      {"unsorted, with a name twice: the later one wins",
       doc_of({contact_map("cara", c, dev_c().cert()), contact_map("anna", a, dev_a().cert()),
               contact_map("anna", a, dev_a().signed_cert(33, 2), false)}),
       {"anna", "cara"},
       [](const DirState& d) {
         // Generation 2 and the cleared connected flag both come from the later record, so it
         // replaces the earlier one as a whole.
         EXPECT_EQ(d.contacts().at(name("anna")).cert.generation, 2u);
         EXPECT_FALSE(d.contacts().at(name("anna")).connected);
         EXPECT_EQ(d.doc().contacts.front().username, name("anna"));
       }},
      {"absent optional keys", doc_of({contact_map("anna", a, dev_a().cert())}), {"anna"},
       [](const DirState& d) {
         const auto& p = d.contacts().at(name("anna"));
         EXPECT_FALSE(p.mine);
         EXPECT_FALSE(p.presented_key);
         EXPECT_TRUE(p.retired.empty());
         EXPECT_TRUE(p.trusted());
       }},
      {"every key, and unknown ones skipped",
       cb::map(3) + cb::t("later") + cb::arr(0) + cb::t("version") + cb::u(1) + cb::t("contacts") + cb::arr(1) +
           contact_map("anna", a, dev_a().cert(), true, 4,
                       cb::t("presented_key") + cb::by(key_of(b)) + cb::t("mine") + cb::yes + cb::t("retired") +
                           cb::arr(1) + cb::by(std::string(32, '\x07')) + cb::t("note") + cb::t("hi")),
       {"anna"},
       [&](const DirState& d) {
         const auto& p = d.contacts().at(name("anna"));
         EXPECT_EQ(p.presented_key, b);
         EXPECT_TRUE(p.mine);
         // Guards the index below. Inside a lambda a failed ASSERT leaves only the lambda, so the
         // loop goes on to the next case.
         ASSERT_EQ(p.retired.size(), 1u);
         EXPECT_EQ(p.retired[0].bytes, filled<32>(7));
       }},
      {"version 2", doc_of({contact_map("anna", a, dev_a().cert())}, cb::u(2)), {"anna"}, nothing},
      {"version above 65535", doc_of({contact_map("anna", a, dev_a().cert())}, cb::u(65536)), {}, nothing},
      {"no version", cb::map(1) + cb::t("contacts") + cb::arr(1) + contact_map("anna", a, dev_a().cert()), {}, nothing},
      {"not CBOR", std::string("\xff\xfe not a document"), {}, nothing},
      {"nothing", "", {}, nothing},
      {"a certificate of another device key, or one that fails, is dropped",
       doc_of({contact_map("anna", a, dev_b().cert()), contact_map("bob", b, dev_b().cert()),
               contact_map("cara", c, bad_sig)}),
       {"bob"}, nothing},
      {"a key given twice", doc_of({contact_map("anna", a, dev_a().cert(), true, 1, cb::t("since") + cb::u(8))}), {},
       nothing},
      {"a username that is not normalised", doc_of({contact_map("Anna", a, dev_a().cert())}), {}, nothing},
      {"a required key missing",
       doc_of({cb::map(4) + cb::t("username") + cb::t("anna") + cb::t("device_key") + cb::by(key_of(a)) +
               cb::t("cert") + cert_of(dev_a().cert()) + cb::t("since") + cb::u(7)}),
       {}, nothing},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const DirState d = pins_from_bytes(cb::bytes(tc.bytes));
    std::vector<std::string> names;
    for (const auto& [n, p] : d.contacts()) names.push_back(n.text());
    EXPECT_EQ(names, tc.loaded);
    // Loading does not count as a change to the directory, and presence is not live after it,
    // whatever the file held.
    EXPECT_EQ(d.changes(), 0u);
    EXPECT_FALSE(d.presence_live());
    tc.check(d);
  }
}

// The first input has an array where the document's map belongs; the second is a sound document
// whose only contact is the number 3. The second fails the whole decode, with the inner record
// named in the message.
TEST(PinsLoading, TheReaderNamesTheRecordItExpected) {
  const auto top = decode_contacts_doc(cb::bytes(cb::arr(0)));
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().message.find("struct ContactsDoc"), std::string::npos) << top.error().message;
  const auto inner = decode_contacts_doc(cb::bytes(doc_of({cb::u(3)})));
  ASSERT_FALSE(inner);
  EXPECT_NE(inner.error().message.find("struct StoredContact"), std::string::npos) << inner.error().message;
}

TEST(PinsLoading, AFileThatCannotBeReadGivesAnEmptyDirectory) {
  TempDir tmp;
  EXPECT_TRUE(load_pins(tmp / "contacts.cbor").contacts().empty());
  // Now the name exists but is a directory, so it cannot be read as a file. The result is the same
  // empty directory as for a missing file, with no error to the caller.
  std::filesystem::create_directory(tmp / "contacts.cbor");
  EXPECT_TRUE(load_pins(tmp / "contacts.cbor").contacts().empty());
}

// ---- the account file ----

TEST(AccountFile, ReadingTable) {
  struct Case {
    const char* content;  // none: no file
    std::optional<api::AccountStatus> status;
  };
  // White space around the word is ignored, but the word itself must match exactly: a capital
  // letter or a second word gives no status. "unknown" gives none either, although the writer
  // below does produce it, so that status does not survive a round trip.
  const std::vector<Case> cases = {
      {"pending", api::AccountStatus::Pending},     {"approved", api::AccountStatus::Approved},
      {"rejected", api::AccountStatus::Rejected},   {"disabled", api::AccountStatus::Disabled},
      {"approved\n", api::AccountStatus::Approved}, {" \tapproved\r\n", api::AccountStatus::Approved},
      {"unknown", std::nullopt},                    {"Approved", std::nullopt},
      {"approved approved", std::nullopt},          {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    // A new directory for each case, so the case without a file cannot find one left by an earlier
    // case.
    TempDir tmp;
    if (c.content) kivo::testing::write_file(tmp / "account", std::string_view(c.content));
    EXPECT_EQ(read_account_file(tmp.path()), c.status);
  }
  TempDir tmp;
  std::filesystem::create_directory(tmp / "account");
  EXPECT_EQ(read_account_file(tmp.path()), std::nullopt);
}

TEST(AccountFile, WritingTable) {
  TempDir tmp;
  const auto file = tmp / "account";
  const std::vector<std::pair<api::AccountStatus, std::string>> words = {{api::AccountStatus::Pending, "pending"},
                                                                         {api::AccountStatus::Approved, "approved"},
                                                                         {api::AccountStatus::Rejected, "rejected"},
                                                                         {api::AccountStatus::Disabled, "disabled"},
                                                                         {api::AccountStatus::Unknown, "unknown"}};
  // Each pass writes over the file of the pass before. Going from "disabled" to the shorter
  // "unknown" would show a leftover letter if the old content were not fully replaced.
  for (const auto& [status, word] : words) {
    ASSERT_TRUE(write_account_file(tmp.path(), status));
    EXPECT_EQ(kivo::testing::read_file(file), cb::bytes(word));  // the word alone, no line end
  }
  // No status means no file: the write removes it, and doing so again also counts as success.
  ASSERT_TRUE(write_account_file(tmp.path(), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(write_account_file(tmp.path(), std::nullopt));  // already missing

  // The name is free for a directory because of the removal above. With a directory in the way the
  // write reports failure through its result.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(write_account_file(tmp.path(), api::AccountStatus::Approved));
}

}  // namespace pins_file_test
}  // namespace kivo::link::test
