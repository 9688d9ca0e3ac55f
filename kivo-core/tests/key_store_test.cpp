/*
 * Tests KeyStore, which keeps a device's identity, session, pending rotation and pending recovery
 * in a cache over a SecretStore. Device sets up real files in a temporary folder, a signer and a
 * fixed clock, with a failing wrapper between the KeyStore and the files. A typical test opens the
 * store, changes it, and compares what the getters say with the bytes on disk and with a second
 * open. Rotation and server certificates need a registered device, so those tests call
 * register_device first.
 */
#include "kivo-core/keystore/key_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/keystore/device_key.hpp"
#include "kivo-core/keystore/file_secret_store.hpp"
#include "kivo-core/keystore/memory_secret_store.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-core/util/private_file.hpp"
#include "kivo-proto/tests/hex.hpp"
#include "kivo-proto/tests/signers.hpp"
#include "kivo-proto/verify.hpp"
#include "testing/fixed_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace key_store_test {

namespace fs = std::filesystem;
using testing::list_dir;
using testing::mode_of;
using testing::read_file;
using testing::run_awaitable;
using testing::TempDir;

// A secret store that passes everything to another one, except that writes and removals
// fail while `fail` is set, the way a full or read-only disk would make them fail, and
// the removal of the item named `stuck` (set before the calls) always fails.
class FailingSecretStore final : public SecretStore {
 public:
  // Shares the inner store with the test, which can still reach the items directly while this
  // wrapper refuses changes.
  explicit FailingSecretStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  // Covers writes and removals but not reads, so a test can open and inspect the store while it is
  // set.
  std::atomic<bool> fail{false};
  std::string stuck;

  std::string debug() const override { return "FailingSecretStore"; }
  SecretRead read(std::string_view name) override { return inner_->read(name); }
  KeyStoreResult write(std::string_view name, std::span<const std::uint8_t> bytes) override {
    // Refuses before the inner store is reached, so a failed write leaves the old item complete.
    // The tests compare this text to tell a failed write from a failed check.
    if (fail) return std::unexpected(KeyStoreError::storage("writing a key item: Read-only file system"));
    return inner_->write(name, bytes);
  }
  KeyStoreResult remove(std::string_view name) override {
    // An empty `stuck` matches none of the named items, so by default only `fail` has an effect.
    if (fail || name == stuck) {
      return std::unexpected(KeyStoreError::storage("deleting a key item: Read-only file system"));
    }
    return inner_->remove(name);
  }

 private:
  std::shared_ptr<SecretStore> inner_;
};

using testing::LogCapture;

// A data directory's key folder with the software signer in it, as the application
// opens them when it has no platform keys.
struct Device {
  // The order of the members matters, since they are initialized from top to bottom: the folder
  // lies in tmp, files opens the folder, store wraps files, and signer reads or creates its key
  // through files.
  TempDir tmp;
  fs::path dir = tmp / "engine" / "keys";
  std::shared_ptr<FileSecretStore> files = std::make_shared<FileSecretStore>(*FileSecretStore::open(dir));
  std::shared_ptr<FailingSecretStore> store = std::make_shared<FailingSecretStore>(files);
  // Goes through files and not store, and writes the device-key item before any KeyStore is
  // opened.
  std::shared_ptr<SoftwareDeviceSigner> signer =
      std::make_shared<SoftwareDeviceSigner>(*load_or_create_device_signer(*files));

  std::shared_ptr<testing::FixedClock> clock = std::make_shared<testing::FixedClock>(1767300000);

  // Can be called repeatedly: each call gives a KeyStore with its own cache over the same files,
  // as after a restart. It throws on failure because the ASSERT macros need a function that
  // returns void.
  KeyStore open() const {
    auto ks = KeyStore::open(store, signer, clock);
    if (!ks) throw std::runtime_error(ks.error().text());
    return *ks;
  }
  // Reads the file itself, past the KeyStore and its cache, so tests see what is really on disk.
  std::vector<std::uint8_t> item(const char* name) const { return read_file(dir / name); }
  IdentityDoc identity_doc() const { return *read_identity_doc(item("identity")); }
};

// The registration as the server link does it: one signing request for the certificate
// and the proof, then finish_registration.
DeviceCert registered_cert(KeyStore& ks, std::uint32_t generation = 1) {
  // Builds the certificate over the keys the store holds now. finish_registration accepts it only
  // while those keys are still current.
  auto secrets = *ks.current_secrets();
  auto cert = *unsigned_cert(ks.device_key(), secrets.transport, secrets.hold, generation, 1767225600);
  Nonce nonce;
  nonce.bytes.fill(9);
  // The proof is made from the certificate before it has its signature, yet is verified below
  // against the signed one. That lets one signing request cover both.
  const auto proof = registration_proof_bytes(nonce, *Username::parse("anna"), cert);
  const auto layout = cert.signing_bytes();
  auto sigs = run_awaitable(
      ks.signer()->sign(SignPurpose::Register, {std::vector<std::uint8_t>(layout.begin(), layout.end()), proof}));
  // EXPECT and not ASSERT, as this function returns a value.
  EXPECT_TRUE(sigs && sigs->size() == 2);
  auto signed_cert = *with_signature(cert, (*sigs)[0]);
  EXPECT_TRUE(verify_registration(nonce, *Username::parse("anna"), signed_cert, (*sigs)[1]));
  return signed_cert;
}

// A failed ASSERT in here ends only this helper; the calling test goes on.
void register_device(KeyStore& ks) {
  const DeviceCert cert = registered_cert(ks);
  ASSERT_TRUE(ks.finish_registration(*Username::parse("anna"), cert));
}

// The fill byte makes tokens easy to tell apart. The default expiry is 70800 seconds before the
// time on Device's clock, so tests that get the session back also show that the store does not
// hide one by its expiry.
Session session_of(std::uint8_t fill, std::int64_t expires = 1767229200) {
  Session s;
  s.token.bytes.fill(fill);
  s.expires_at = expires;
  return s;
}

// A renewed certificate and its secrets for the same device key.
struct Renewal {
  TransportSecret transport = *TransportSecret::generate();
  HoldSecret hold = *HoldSecret::generate();
  DeviceCert cert;
};
// Makes new secrets and a matching certificate without touching a store. The transport key differs
// from the current one, so the certificate fits save_pending with these secrets but not
// finish_registration.
Renewal renewal(const SoftwareDeviceSigner& signer, std::uint32_t generation) {
  Renewal r;
  r.cert = LocalIdentity::certify(signer, r.transport, r.hold, generation, 1767300000)->cert();
  return r;
}

// A certificate over this store's current keys, signed by the software signer.
DeviceCert cert_for_current_keys(const KeyStore& ks, const SoftwareDeviceSigner& signer, std::uint32_t generation,
                                 std::int64_t issued_at = 1767300000) {
  auto s = *ks.current_secrets();
  return LocalIdentity::certify(signer, s.transport, s.hold, generation, issued_at)->cert();
}

// ---- opening ----

TEST(KeyStore, FreshStoreCreatesAPrivateUnregisteredIdentity) {
  Device d;
  KeyStore ks = d.open();
  EXPECT_EQ(mode_of(d.dir), 0700u);
  // The device-key item came from Device's signer; opening the KeyStore added the identity. There
  // is no session item until one is saved.
  EXPECT_EQ(list_dir(d.dir), (std::vector<std::string>{"device-key", "identity"}));
  EXPECT_EQ(mode_of(d.dir / "identity"), 0600u);
  EXPECT_EQ(mode_of(d.dir / "device-key"), 0600u);

  const IdentityDoc doc = d.identity_doc();
  EXPECT_EQ(doc.version, 1);
  EXPECT_EQ(doc.device_key, d.signer->device_key());
  EXPECT_EQ(doc.keys.transport.size(), 32u);
  EXPECT_EQ(doc.keys.hold.size(), 32u);
  EXPECT_FALSE(doc.username || doc.cert || doc.pending || doc.recovery);

  EXPECT_EQ(ks.device_key(), d.signer->device_key());
  EXPECT_FALSE(ks.is_registered());
  EXPECT_FALSE(ks.session() || ks.username() || ks.cert() || ks.pending_cert() || ks.pending_recovery());
  // An identity needs a certificate, so before registration this is an error, while the bare keys
  // are already available.
  EXPECT_EQ(ks.identity().error(), KeyStoreError::not_registered());
  EXPECT_EQ(*ks.transport_key(), *ks.current_secrets()->transport.public_key());
  EXPECT_EQ(ks.signer(), d.signer);
  EXPECT_EQ(ks.debug(), "KeyStore(device " + d.signer->device_key().debug() + ", username none, generation none)");
}

TEST(KeyStore, ReopeningGivesTheSameKeysAndWritesNothing) {
  Device d;
  // The store is a temporary and is gone after this line, so the reopened one can get the same
  // keys only from disk.
  const auto first = *d.open().current_secrets();
  const auto before = d.item("identity");
  // Any write now would fail.
  const ScopedFileFault no_writes(FileStage::OpenTemp, std::errc::read_only_file_system);
  KeyStore again = d.open();
  EXPECT_EQ(again.current_secrets()->transport, first.transport);
  EXPECT_EQ(again.current_secrets()->hold, first.hold);
  EXPECT_EQ(d.item("identity"), before);
}

TEST(KeyStore, AnotherSignerKeyReplacesTheIdentityAndDropsTheSession) {
  Device d;
  KeyStore ks = d.open();
  register_device(ks);
  ASSERT_TRUE(ks.save_session(session_of(1)));
  const auto old = *ks.current_secrets();

  // Only the signer changes. The stored identity still names the old device key, and this mismatch
  // is what makes the open start again.
  auto other = std::make_shared<SoftwareDeviceSigner>(*SoftwareDeviceSigner::generate());
  LogCapture logs;
  auto replaced = KeyStore::open(d.store, other);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->device_key(), other->device_key());
  EXPECT_FALSE(replaced->is_registered());
  EXPECT_FALSE(replaced->username());
  EXPECT_FALSE(replaced->session());
  EXPECT_NE(replaced->current_secrets()->transport, old.transport);
  EXPECT_NE(replaced->current_secrets()->hold, old.hold);
  // The session belonged to the old identity, so its item goes too and cannot return at the next
  // open.
  EXPECT_FALSE(fs::exists(d.dir / "session"));
  EXPECT_EQ(d.identity_doc().device_key, other->device_key());
  EXPECT_NE(logs.text().find("starting a new identity"), std::string::npos);
}

TEST(KeyStore, DamagedIdentityFailsTheOpenAndStaysInPlace) {
  Device d;
  // Written past the store and before the first open, so the open meets damage where it would
  // otherwise create an identity.
  testing::write_file(d.dir / "identity", "not cbor at all");
  auto ks = KeyStore::open(d.store, d.signer);
  ASSERT_FALSE(ks);
  EXPECT_EQ(ks.error(), KeyStoreError::damaged("identity"));
  EXPECT_EQ(ks.error().text(), "key store item identity is damaged");
  // The open must not replace the item with a new identity: the device would lose its keys without
  // a word.
  EXPECT_EQ(d.item("identity"), test::bytes_of("not cbor at all"));
}

TEST(KeyStore, DamagedSessionIsIgnoredAndStaysInPlace) {
  Device d;
  (void)d.open();
  testing::write_file(d.dir / "session", "\xa1\x65token\x41\x00");
  KeyStore ks = d.open();
  // Unlike a damaged identity, a damaged session does not fail the open; the device just has no
  // session.
  EXPECT_FALSE(ks.session());
  EXPECT_TRUE(fs::exists(d.dir / "session"));
}

TEST(KeyStore, ShortTransportSecretOpensOnlyWhileUnregistered) {
  auto memory = std::make_shared<MemorySecretStore>();
  auto signer = std::make_shared<SoftwareDeviceSigner>(*SoftwareDeviceSigner::generate());
  // The document is written by hand, straight to a memory store, to reach states that the
  // KeyStore's own calls would not produce.
  IdentityDoc doc;
  doc.device_key = signer->device_key();
  // One byte short of the 32 that a transport secret needs; the hold secret below has the right
  // length.
  doc.keys.transport = SecretBytes(std::vector<std::uint8_t>(31, 1));
  doc.keys.hold = SecretBytes(std::vector<std::uint8_t>(32, 2));
  ASSERT_TRUE(write_doc(*memory, doc));

  // Without a certificate the short key does not stop the open. The error comes from the calls
  // that need the transport key, while hold_secret works on its own.
  auto ks = KeyStore::open(memory, signer);
  ASSERT_TRUE(ks);
  const KeyStoreError damaged = KeyStoreError::damaged("transport key");
  EXPECT_EQ(ks->current_secrets().error(), damaged);
  EXPECT_EQ(ks->transport_key().error(), damaged);
  EXPECT_EQ(ks->login_secret(false).error(), damaged);
  EXPECT_TRUE(ks->hold_secret());

  // With a certificate the same document does not open.
  auto t = *TransportSecret::generate();
  auto h = *HoldSecret::generate();
  // The certificate is for t and h, but doc still holds the short key. The error names the
  // transport key, so its length is checked before the certificate is matched against it.
  doc.cert = LocalIdentity::certify(*signer, t, h, 1, 1)->cert();
  doc.username = *Username::parse("anna");
  ASSERT_TRUE(write_doc(*memory, doc));
  EXPECT_EQ(KeyStore::open(memory, signer).error(), damaged);

  // A certificate that does not fit the stored transport key makes the identity damaged.
  doc.keys = KeysDoc::from_secrets(*TransportSecret::generate(), h);
  ASSERT_TRUE(write_doc(*memory, doc));
  EXPECT_EQ(KeyStore::open(memory, signer).error(), KeyStoreError::damaged("identity"));
}

// ---- registration and session ----

TEST(KeyStore, RegistrationAndSessionSurviveAReopen) {
  Device d;
  // Declared outside the block so that the certificate can be compared after the first store is
  // gone.
  DeviceCert cert;
  {
    KeyStore ks = d.open();
    cert = registered_cert(ks);
    ASSERT_TRUE(ks.finish_registration(*Username::parse("anna"), cert));
    ASSERT_TRUE(ks.save_session(session_of(3)));
    EXPECT_TRUE(ks.is_registered());
  }
  EXPECT_EQ(mode_of(d.dir / "session"), 0600u);
  EXPECT_EQ(list_dir(d.dir), (std::vector<std::string>{"device-key", "identity", "session"}));

  KeyStore ks = d.open();
  EXPECT_TRUE(ks.is_registered());
  EXPECT_EQ(ks.username(), Username::parse("anna"));
  EXPECT_EQ(ks.cert(), cert);
  EXPECT_EQ(ks.session(), session_of(3));
  auto id = ks.identity();
  // identity() joins the stored secret with the stored certificate, so this shows that both came
  // back and still fit each other.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->cert(), cert);
  EXPECT_EQ(*id->transport().public_key(), cert.transport_key);
  EXPECT_EQ(ks.debug(), "KeyStore(device " + cert.device_key.debug() + ", username Username(anna), generation 1)");
  // The login message is the login proof over the current transport key.
  Nonce nonce;
  // The nonce keeps its default value, which is enough since both sides use the same one.
  EXPECT_EQ(login_message(nonce, *ks.transport_key()), login_proof_bytes(nonce, cert.transport_key));
}

TEST(KeyStore, RegistrationNeedsACertificateForTheCurrentTransportKey) {
  Device d;
  KeyStore ks = d.open();
  const auto before = d.item("identity");
  // The device's own key signed this certificate, so only the transport key, which the store does
  // not hold, can cause the refusal.
  const Renewal other = renewal(*d.signer, 1);
  auto r = ks.finish_registration(*Username::parse("anna"), other.cert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KeyStoreError::identity_failure(IdentityError::cert_mismatch()));
  EXPECT_FALSE(ks.is_registered());
  // The check comes before the write, so a refused certificate leaves no trace on disk.
  EXPECT_EQ(d.item("identity"), before);
}

TEST(KeyStore, ClearSessionOnlyForTheCachedToken) {
  Device d;
  KeyStore ks = d.open();
  ASSERT_TRUE(ks.save_session(session_of(5)));
  SessionToken almost = session_of(5).token;
  // Differs from the cached token in one bit of the last of its 32 bytes, so a comparison that
  // stops early would take it for the same.
  almost.bytes[31] ^= 1;
  // A token other than the cached one counts as success and changes nothing; a late call for an
  // old session cannot remove a newer one.
  ASSERT_TRUE(ks.clear_session(almost));
  EXPECT_EQ(ks.session(), session_of(5));
  EXPECT_TRUE(fs::exists(d.dir / "session"));

  ASSERT_TRUE(ks.clear_session(session_of(5).token));
  EXPECT_FALSE(ks.session());
  EXPECT_FALSE(fs::exists(d.dir / "session"));
  EXPECT_FALSE(d.open().session());
}

TEST(KeyStore, AFailedDeleteStillClearsTheCachedSession) {
  Device d;
  KeyStore ks = d.open();
  ASSERT_TRUE(ks.save_session(session_of(5)));
  // Reads still work, but the removal of the session item will fail.
  d.store->fail = true;
  EXPECT_FALSE(ks.clear_session(session_of(5).token));
  // Here the cache and the disk part on purpose: the token is no longer used in this run although
  // the call failed. The item remains, so a later open can find it again.
  EXPECT_FALSE(ks.session());
  EXPECT_TRUE(fs::exists(d.dir / "session"));
}

// ---- failed writes ----

TEST(KeyStore, AFailedWriteLeavesCacheAndItemsUnchanged) {
  struct Case {
    const char* name;
    // setup brings the store to the state that change needs, for example a registered device with
    // pending keys; change is then the one call that meets the failing disk.
    std::function<void(KeyStore&, Device&)> setup;  // with writes still working
    std::function<KeyStoreResult(KeyStore&, Device&)> change;
  };
  // Some of the lambdas below capture this name and the recovery by reference, so both are
  // declared ahead of the table and outlive the loop over it.
  const Username anna = *Username::parse("anna");
  const RecoveryDoc recovery{RecoveryId{}, RecoveryToken{}, anna, 1767300000};
  const Case cases[] = {
      {"finish_registration", [](KeyStore&, Device&) {},
       [&](KeyStore& ks, Device&) { return ks.finish_registration(anna, registered_cert(ks)); }},
      {"save_session", [](KeyStore& ks, Device&) { ASSERT_TRUE(ks.save_session(session_of(1))); },
       [](KeyStore& ks, Device&) { return ks.save_session(session_of(2)); }},
      {"save_recovery", [](KeyStore&, Device&) {}, [&](KeyStore& ks, Device&) { return ks.save_recovery(recovery); }},
      {"end_recovery_unused", [&](KeyStore& ks, Device&) { ASSERT_TRUE(ks.save_recovery(recovery)); },
       [](KeyStore& ks, Device&) { return ks.end_recovery_unused(); }},
      {"save_pending", [](KeyStore& ks, Device&) { register_device(ks); },
       [](KeyStore& ks, Device& d) {
         const Renewal r = renewal(*d.signer, 2);
         return ks.save_pending(r.transport, r.hold, r.cert);
       }},
      {"promote_pending",
       [](KeyStore& ks, Device& d) {
         register_device(ks);
         const Renewal r = renewal(*d.signer, 2);
         ASSERT_TRUE(ks.save_pending(r.transport, r.hold, r.cert));
       },
       [](KeyStore& ks, Device&) -> KeyStoreResult {
         // promote_pending also returns a certificate, so only its error is passed on, to fit the
         // common result type of the table.
         auto p = ks.promote_pending();
         if (!p) return std::unexpected(p.error());
         return {};
       }},
      {"drop_pending",
       [](KeyStore& ks, Device& d) {
         register_device(ks);
         const Renewal r = renewal(*d.signer, 2);
         ASSERT_TRUE(ks.save_pending(r.transport, r.hold, r.cert));
       },
       [](KeyStore& ks, Device&) { return ks.drop_pending(); }},
      {"adopt_server_cert", [](KeyStore& ks, Device&) { register_device(ks); },
       [](KeyStore& ks, Device& d) { return ks.adopt_server_cert(cert_for_current_keys(ks, *d.signer, 2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    KeyStore ks = d.open();
    c.setup(ks, d);
    // The state is recorded after setup and before the fault, in two forms: the raw items here and
    // the cached values below.
    const auto identity_file = d.item("identity");
    const auto session_file = d.item("session");
    const std::string before = ks.debug();
    const auto cert = ks.cert();
    const auto pending = ks.pending_cert();
    const auto recovery_before = ks.pending_recovery();
    const auto secrets = *ks.current_secrets();
    const auto session = ks.session();

    d.store->fail = true;
    auto r = c.change(ks, d);
    ASSERT_FALSE(r);
    // The exact text shows that the call got as far as the write. An earlier refusal, such as for
    // a device that is not registered, would also fail but would prove nothing about the cache.
    EXPECT_EQ(r.error().text(), "key store: writing a key item: Read-only file system");
    d.store->fail = false;

    // The debug form carries the device key, the username and the generation, so one comparison
    // covers all three.
    EXPECT_EQ(ks.debug(), before);
    EXPECT_EQ(ks.cert(), cert);
    EXPECT_EQ(ks.pending_cert(), pending);
    EXPECT_EQ(ks.pending_recovery(), recovery_before);
    EXPECT_EQ(ks.current_secrets()->transport, secrets.transport);
    EXPECT_EQ(ks.current_secrets()->hold, secrets.hold);
    // For save_session this is still session_of(1): the cache takes session_of(2) only after its
    // write succeeded.
    EXPECT_EQ(ks.session(), session);
    EXPECT_EQ(d.item("identity"), identity_file);
    EXPECT_EQ(d.item("session"), session_file);
  }
}

TEST(KeyStore, AFailedFileWriteOfTheIdentityLeavesTheOldItem) {
  Device d;
  KeyStore ks = d.open();
  const auto before = d.item("identity");
  // Made once for all attempts: failed ones leave the current keys as they are, so the certificate
  // still fits at the end.
  const DeviceCert cert = registered_cert(ks);
  // The stages of replacing a file, in order. A fault in any of them, the rename included, must
  // leave the old item whole.
  for (FileStage stage : {FileStage::OpenTemp, FileStage::Write, FileStage::Flush, FileStage::Rename}) {
    const ScopedFileFault fault(stage, std::errc::no_space_on_device);
    EXPECT_FALSE(ks.finish_registration(*Username::parse("anna"), cert));
    EXPECT_FALSE(ks.username());
    EXPECT_EQ(d.item("identity"), before);
  }
  // The last fault ended with the loop, so the same call now succeeds. The listing below also
  // shows that the failed attempts left no temporary file behind.
  ASSERT_TRUE(ks.finish_registration(*Username::parse("anna"), cert));
  EXPECT_EQ(list_dir(d.dir), (std::vector<std::string>{"device-key", "identity"}));
}

// ---- rotation ----

TEST(KeyStore, PendingKeysArePromoted) {
  Device d;
  KeyStore ks = d.open();
  // These secrets do not fit the certificate either, but the answer is not_registered, so the
  // registration is checked first.
  EXPECT_EQ(ks.save_pending(*TransportSecret::generate(), *HoldSecret::generate(), renewal(*d.signer, 2).cert).error(),
            KeyStoreError::not_registered());
  register_device(ks);
  // The argument asks for the pending secret. Having none is a success without a value, not an
  // error, and promoting nothing below works the same way.
  EXPECT_EQ(*ks.login_secret(true), std::nullopt);
  EXPECT_EQ(*ks.promote_pending(), std::nullopt);

  const Renewal r = renewal(*d.signer, 2);
  // The certificate must fit the secrets it is saved with.
  EXPECT_EQ(ks.save_pending(*TransportSecret::generate(), r.hold, r.cert).error(),
            KeyStoreError::identity_failure(IdentityError::cert_mismatch()));
  ASSERT_TRUE(ks.save_pending(r.transport, r.hold, r.cert));
  EXPECT_EQ(ks.pending_cert(), r.cert);
  // The first star takes the value out of the result, the second out of the optional. The pending
  // secret is offered beside the current one, which stays in use until the promotion.
  EXPECT_EQ(**ks.login_secret(true), r.transport);
  EXPECT_NE(**ks.login_secret(false), r.transport);

  auto promoted = ks.promote_pending();
  ASSERT_TRUE(promoted);
  EXPECT_EQ(*promoted, r.cert);
  // The promotion replaces the transport secret, the hold secret and the certificate together. If
  // one stayed behind, identity() would pair a certificate with keys it does not name.
  EXPECT_EQ(*ks.transport_key(), r.cert.transport_key);
  EXPECT_EQ(ks.hold_secret()->public_key(), r.cert.hold_key);
  EXPECT_EQ(ks.cert(), r.cert);
  EXPECT_FALSE(ks.pending_cert());
  EXPECT_EQ(ks.identity()->cert(), r.cert);

  // Reads the item again to show that the promotion was written and that the pending part is gone
  // from disk too.
  KeyStore again = d.open();
  EXPECT_EQ(again.cert(), r.cert);
  EXPECT_EQ(again.current_secrets()->transport, r.transport);
  EXPECT_FALSE(again.pending_cert());
}

TEST(KeyStore, DropPendingKeepsTheCurrentKeys) {
  Device d;
  KeyStore ks = d.open();
  register_device(ks);
  const auto cert = ks.cert();
  const Renewal r = renewal(*d.signer, 2);
  ASSERT_TRUE(ks.save_pending(r.transport, r.hold, r.cert));
  ASSERT_TRUE(ks.drop_pending());
  EXPECT_FALSE(ks.pending_cert());
  EXPECT_EQ(ks.cert(), cert);
  // Nothing pending: nothing to write.
  d.store->fail = true;
  // Any write would fail now, so success means that the call returned before it tried one.
  EXPECT_TRUE(ks.drop_pending());
}

// ---- the server's certificate ----

TEST(KeyStore, AdoptsANewerCertificateForTheSameKeys) {
  Device d;
  KeyStore ks = d.open();
  register_device(ks);
  const DeviceCert stored = *ks.cert();

  // The stored certificate itself: nothing to write.
  d.store->fail = true;
  // Succeeds although writes fail, so an unchanged certificate is recognized before the store is
  // touched.
  EXPECT_TRUE(ks.adopt_server_cert(stored));
  d.store->fail = false;

  // Covers the keys the store already holds, so adopting it replaces the certificate alone and the
  // secrets stay.
  const DeviceCert newer = cert_for_current_keys(ks, *d.signer, 2);
  ASSERT_TRUE(ks.adopt_server_cert(newer));
  EXPECT_EQ(ks.cert(), newer);
  EXPECT_EQ(d.open().cert(), newer);

  // The same generation issued again is taken as well.
  const DeviceCert reissued = cert_for_current_keys(ks, *d.signer, 2, 1767400000);
  // Equal generations are accepted, 2 after 2 here; only a lower one counts as older.
  ASSERT_TRUE(ks.adopt_server_cert(reissued));
  EXPECT_EQ(ks.cert(), reissued);
}

TEST(KeyStore, IgnoresAServerCertificateThatDoesNotBelongHere) {
  Device d;
  KeyStore ks = d.open();
  register_device(ks);
  // Raises the stored generation to 3. The certificate of generation 2 below is then too old,
  // while the others have 4 and can be refused only for the fault that their case names.
  ASSERT_TRUE(ks.adopt_server_cert(cert_for_current_keys(ks, *d.signer, 3)));
  const DeviceCert stored = *ks.cert();
  const auto secrets = *ks.current_secrets();

  // Another device key over this device's public transport and hold keys.
  const test::TestDeviceKey foreign_key;
  const DeviceCert foreign =
      foreign_key.certify(stored.transport_key, stored.hold_key, stored.generation + 1, 1767500000);
  // The time is changed after signing; keys and generation still fit, so only the signature check
  // can refuse it.
  DeviceCert bad_signature = cert_for_current_keys(ks, *d.signer, 4);
  bad_signature.issued_at += 1;
  const DeviceCert older = cert_for_current_keys(ks, *d.signer, 2);
  // Signed by this device and newer, but for a transport secret the store does not have. With it
  // stored, identity() could no longer match the certificate to its key.
  const DeviceCert other_keys = renewal(*d.signer, 4).cert;
  // Keeps the current transport key, so the check of that key passes and the hold key alone is at
  // fault.
  DeviceCert other_hold = LocalIdentity::certify(*d.signer, secrets.transport, *HoldSecret::generate(), 4, 1)->cert();

  struct Case {
    const char* name;
    const DeviceCert* cert;
    // The reason that must appear in the log. The call itself returns success in each case, so the
    // log is what tells the cases apart.
    const char* logged;
  } cases[] = {
      {"foreign device key", &foreign, "it is for another device key"},
      {"bad signature", &bad_signature, "its signature does not verify"},
      {"older generation", &older, "it is older than the stored generation 3"},
      {"other transport key", &other_keys, "it does not match the transport key"},
      {"other hold key", &other_hold, "it does not match the hold key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = d.item("identity");
    // Made anew for each case, so that text from an earlier one cannot satisfy the search.
    LogCapture logs;
    // Ignoring is not an error: the caller goes on with the stored certificate, and nothing is
    // written.
    ASSERT_TRUE(ks.adopt_server_cert(*c.cert));
    EXPECT_EQ(ks.cert(), stored);
    EXPECT_EQ(d.item("identity"), before);
    const std::string text = logs.text();
    EXPECT_NE(text.find("ignoring the server's certificate"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  // Every peer still sees the device's own certificate.
  EXPECT_TRUE(check_peer_cert(*ks.cert(), d.signer->device_key(), *ks.transport_key(), 3));
}

// ---- recovery ----

TEST(KeyStore, RecoveryIsKeptUntilItEnds) {
  Device d;
  KeyStore ks = d.open();
  const Username anna = *Username::parse("anna");
  RecoveryDoc first{RecoveryId{}, RecoveryToken{}, anna, 100};
  // The two documents differ only in this byte of the id, which is enough to see which of them was
  // kept.
  first.recovery_id.bytes[0] = 1;
  RecoveryDoc second = first;
  second.recovery_id.bytes[0] = 2;
  ASSERT_TRUE(ks.save_recovery(first));
  ASSERT_TRUE(ks.save_recovery(second));
  // A second save replaces the first; there is room for one pending recovery, in the cache and on
  // disk.
  EXPECT_EQ(ks.pending_recovery(), PendingRecovery::from(second));
  EXPECT_EQ(d.open().pending_recovery(), PendingRecovery::from(second));

  const auto old = *ks.current_secrets();
  ASSERT_TRUE(ks.end_recovery_unused());
  EXPECT_FALSE(ks.pending_recovery());
  // Ending a recovery unused also replaces both secrets, so a certificate made for the old
  // transport key no longer fits.
  EXPECT_NE(ks.current_secrets()->transport, old.transport);
  EXPECT_NE(ks.current_secrets()->hold, old.hold);
  // Nothing pending: nothing happens.
  d.store->fail = true;
  EXPECT_TRUE(ks.end_recovery_unused());
}

TEST(KeyStore, ApprovedRecoveryRegistersAndARegisteredDeviceRefusesOne) {
  Device d;
  KeyStore ks = d.open();
  const Username anna = *Username::parse("anna");
  ASSERT_TRUE(ks.save_recovery(RecoveryDoc{RecoveryId{}, RecoveryToken{}, anna, 100}));
  // Finishing the registration also ends the pending recovery, with no separate call.
  register_device(ks);
  EXPECT_FALSE(ks.pending_recovery());

  const auto before = d.item("identity");
  auto r = ks.save_recovery(RecoveryDoc{RecoveryId{}, RecoveryToken{}, anna, 200});
  ASSERT_FALSE(r);
  // Once registered, the device refuses a new recovery before anything is written, as the
  // unchanged item below shows.
  EXPECT_EQ(r.error(), KeyStoreError::storage("device is already registered"));
  EXPECT_EQ(r.error().text(), "key store: device is already registered");
  EXPECT_EQ(d.item("identity"), before);
}

// ---- offline identity and wipe ----

TEST(KeyStore, OfflineIdentityIsSelfIssuedByTheSoftwareSigner) {
  Device d;
  KeyStore ks = d.open();
  const auto before = d.item("identity");
  // Issues a certificate over the current keys with the given signer. It is returned but not
  // stored, so the device stays unregistered.
  auto id = ks.offline_identity(*d.signer);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->cert().generation, 1u);
  EXPECT_EQ(id->cert().device_key, d.signer->device_key());
  EXPECT_EQ(id->cert().transport_key, *ks.transport_key());
  EXPECT_EQ(id->cert().hold_key, ks.hold_secret()->public_key());
  EXPECT_EQ(id->cert().issued_at, 1767300000);
  d.clock->advance(std::chrono::seconds(60));
  // Each call issues a new certificate at the clock's current time, here 1767300000 + 60. The
  // earlier identity keeps its own.
  EXPECT_EQ(ks.offline_identity(*d.signer)->cert().issued_at, 1767300060);
  EXPECT_TRUE(id->cert().verify_self_signature());
  EXPECT_EQ(d.item("identity"), before);

  const SoftwareDeviceSigner other = *SoftwareDeviceSigner::generate();
  // The signer must hold the store's device key. Another software key can sign, but its
  // certificate is refused.
  EXPECT_EQ(ks.offline_identity(other).error(), KeyStoreError::identity_failure(IdentityError::cert_mismatch()));
}

TEST(KeyStore, WipeRemovesTheItemsAndTheNextOpenStartsAgain) {
  Device d;
  KeyStore ks = d.open();
  register_device(ks);
  ASSERT_TRUE(ks.save_session(session_of(4)));
  const auto old = *ks.current_secrets();
  // wipe works on the secret store, not on an open KeyStore. It also removes the device key, so
  // the folder ends up empty.
  ASSERT_TRUE(KeyStore::wipe(*d.files));
  EXPECT_TRUE(list_dir(d.dir).empty());
  // The open store's cache is not touched.
  EXPECT_TRUE(ks.is_registered());
  // Nothing left to delete is no error.
  ASSERT_TRUE(KeyStore::wipe(*d.files));

  // The device-key item is gone, so this creates a new key; the next open therefore belongs to a
  // new device, not just to new transport keys.
  auto signer = std::make_shared<SoftwareDeviceSigner>(*load_or_create_device_signer(*d.files));
  auto fresh = KeyStore::open(d.files, signer);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->is_registered());
  EXPECT_FALSE(fresh->session());
  EXPECT_NE(fresh->device_key(), ks.device_key());
  EXPECT_NE(fresh->current_secrets()->transport, old.transport);
}

// An item that cannot be deleted is the answer, and does not keep the items after it; a
// second wipe deletes it once it can.
TEST(KeyStore, WipeGoesOnPastAFailedDeletion) {
  Device d;
  KeyStore ks = d.open();
  register_device(ks);
  ASSERT_TRUE(ks.save_session(session_of(4)));
  // Only this item resists. The listing below shows that the device key and the session were
  // removed all the same, while the error is still reported.
  d.store->stuck = "identity";
  const auto first = KeyStore::wipe(*d.store);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), KeyStoreError::storage("deleting a key item: Read-only file system"));
  EXPECT_EQ(list_dir(d.dir), (std::vector<std::string>{"identity"}));

  // From one stuck item to a store that refuses all removals; `stuck` is cleared so that `fail`
  // alone causes the error.
  d.store->fail = true;
  d.store->stuck.clear();
  EXPECT_FALSE(KeyStore::wipe(*d.store)) << "every deletion failing is still a failure";
  d.store->fail = false;
  EXPECT_TRUE(KeyStore::wipe(*d.store));
  EXPECT_TRUE(list_dir(d.dir).empty());
}

// ---- concurrency ----

TEST(KeyStore, ConcurrentChangesAndReadsStayConsistent) {
  Device d;
  KeyStore ks = d.open();
  register_device(ks);
  std::vector<std::thread> threads;
  // Threads 0 and 2 save and drop pending keys, thread 1 saves sessions, and thread 3 reads.
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it. The rest is captured by reference, which holds as
    // the threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          const Renewal r = renewal(*d.signer, 2);
          EXPECT_TRUE(ks.save_pending(r.transport, r.hold, r.cert));
          // The two rotating threads may drop each other's pending keys. Dropping when nothing is
          // pending succeeds, so both calls must work in any interleaving.
          EXPECT_TRUE(ks.drop_pending());
        } else if (t == 1) {
          // One session writer: saves share the item's temporary file, so callers never
          // run two at once.
          EXPECT_TRUE(ks.save_session(session_of(static_cast<std::uint8_t>(i))));
        } else {
          // Must succeed at any moment: a reader that saw a secret from one change with the
          // certificate of another would get a mismatch.
          EXPECT_TRUE(ks.identity());
          (void)ks.session();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Both rotating threads end with a drop, so whichever finishes last, nothing stays pending.
  EXPECT_FALSE(ks.pending_cert());
  KeyStore again = d.open();
  EXPECT_EQ(again.cert(), ks.cert());
  EXPECT_FALSE(again.pending_cert());
  // The single session writer counts from 0 to 19, so the last token saved is the one filled with
  // 19.
  EXPECT_EQ(again.session(), session_of(19));
}

}  // namespace key_store_test
}  // namespace kivo
