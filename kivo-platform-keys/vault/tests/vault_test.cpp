// The key vault and the key work over it, on the file vault and on a real keyring (a
// gnome-keyring-daemon of the test's own; its rows are skipped where it cannot run):
// device-key records, signing, wrapping, deletion, which vault a start uses, a keyring
// that is locked (also loaded locked from disk, at the first start too), stuck or out of
// reach, and a file write killed half-way.
//
// Child modes of this program (run by the tests themselves):
//   --vault-writer DIR              writes the item "item" of a file vault in a loop
//   --vault-child DIR SERVICE HEX   one start: deviceKey(create) and unwrap(HEX), as JSON
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include "kivo-platform-keys/vault/file_vault.hpp"
#include "kivo-platform-keys/vault/key_operations.hpp"
#include "kivo-platform-keys/vault/key_vault.hpp"
#include "kivo-platform-keys/vault/keyring_vault.hpp"
#include "kivo-platform-keys/vault/p256_key.hpp"
#include "private_keyring.hpp"

using namespace kivo::platform_keys;

namespace vault_test {

// The default reason of Faults, and the same reason as the key operations report it. The tests
// compare whole details, so a change to the prefix the vault puts before a reason has to be made
// in the second string too.
const QString kInjected = QStringLiteral("injected fault");
const QString kFaultDetail = QStringLiteral("key vault error: injected fault");

// Which calls of a backend fail, and how many calls it saw.
struct Faults {
  // Accounts whose call of that kind fails. FaultyVault looks here before it calls the inner
  // vault, so a failed write or removal leaves the stored item as it was. The keyring probe's item
  // goes by the account "probe" and is failed the same way.
  QSet<QString> read, write, remove;
  // Fails each read, write and removal, whatever the three sets hold.
  bool all = false;
  QString reason = kInjected;
  // The kind of error handed up, which matters to the choice of a vault: after `absent` a first
  // start goes over to files, after `locked` or `failed` the call fails and nothing is chosen.
  VaultFault fault = VaultFault::failed;
  // Counts failed calls too, since it goes up before the fault check. An unchanged count therefore
  // shows that the backend was not asked at all.
  int calls = 0;
  // Attempts to write, refused ones included: two refused probes give 2 although nothing was
  // stored.
  int writes = 0;
};

// A backend over another whose chosen calls fail; it may report another kind.
class FaultyVault final : public VaultBackend {
 public:
  // The test keeps its own pointer to `faults`, so what it changes there takes effect at the next
  // call, without a new vault. The kind is given apart from `inner`, so that a file vault can
  // stand for a keyring.
  FaultyVault(std::unique_ptr<VaultBackend> inner, std::shared_ptr<Faults> faults, VaultKind kind)
      : inner_(std::move(inner)), faults_(std::move(faults)), kind_(kind) {}

  VaultKind kind() const override { return kind_; }
  // Count, then fail, then forward: a faulted read does not reach the inner vault and comes back
  // as an error, not as an item that is missing.
  VaultResult<std::optional<QByteArray>> read(const QString& account, Deadline by) override {
    ++faults_->calls;
    if (faults_->all || faults_->read.contains(account)) return std::unexpected(VaultError{faults_->reason, faults_->fault});
    return inner_->read(account, by);
  }
  VaultResult<void> write(const QString& account, const QByteArray& data, Deadline by) override {
    ++faults_->calls;
    ++faults_->writes;
    if (faults_->all || faults_->write.contains(account)) return std::unexpected(VaultError{faults_->reason, faults_->fault});
    return inner_->write(account, data, by);
  }
  // Counted in `calls` but not in `writes`: a check that nothing was written does not see
  // removals.
  VaultResult<void> remove(const QString& account, Deadline by) override {
    ++faults_->calls;
    if (faults_->all || faults_->remove.contains(account)) return std::unexpected(VaultError{faults_->reason, faults_->fault});
    return inner_->remove(account, by);
  }

 private:
  std::unique_ptr<VaultBackend> inner_;
  std::shared_ptr<Faults> faults_;
  VaultKind kind_;
};

// A deadline is a fixed point of the steady clock, not a length of time, so each call takes a new
// one. One kept over a loop such as writerChild's would run out after 20 seconds.
Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// The tests share one keyring, and the service name keeps their items apart. The counter tells the
// rigs of one process from each other and the process id tells runs apart: the second call in
// process 4100 gives "test4100-2.platform-keys". A child is handed the name, as its own would
// differ.
QString uniqueService() {
  static int n = 0;
  return QStringLiteral("test%1-%2.platform-keys").arg(QCoreApplication::applicationPid()).arg(++n);
}

QString statusOf(const QVariantMap& m) { return m.value(QStringLiteral("status")).toString(); }
QString detailOf(const QVariantMap& m) {
  return m.contains(QStringLiteral("detail")) ? m.value(QStringLiteral("detail")).toString() : QStringLiteral("<none>");
}
QByteArray bytesOf(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toByteArray(); }

// The permission bits, with the file type masked off: 0100600 gives 0600. A path that cannot be
// read gives 0, which fails a comparison with 0600 or 0700.
unsigned modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The second byte of a device key record, which ties the record to the kind of vault that holds
// the private key: 03 01 on the keyring, 03 00 in files.
char flagOf(VaultKind kind) { return kind == VaultKind::keyring ? 0x01 : 0x00; }

// One vault of a chosen kind in a fresh folder (the kind set by its marker), the key work
// over it through a FaultyVault, and direct access to the same items.
struct Rig {
  QTemporaryDir dir;
  QString service = uniqueService();
  VaultKind kind;
  // Shared with each backend the factories make, so faults and counts carry on through restart()
  // until a test assigns a new Faults to the object. The pointer itself has to stay the same.
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::unique_ptr<KeyVault> vault;
  // Made over *vault and declared after it, so that it is destroyed first. The folder is declared
  // before them all and goes last.
  std::unique_ptr<KeyOperations> ops;

  // The marker is in place before the first KeyVault is made, so the start takes the recorded kind
  // and does not probe. That keeps probe writes out of the counts in `faults`.
  explicit Rig(VaultKind k, KeyWaits waits = {}) : kind(k) {
    QFile marker(dir.filePath(QLatin1String(kVaultMarker)));
    marker.open(QIODevice::WriteOnly);
    marker.write(kindName(kind).toLatin1() + '\n');
    // QFile buffers what is written. Without the close, the vault made next could read an empty
    // marker.
    marker.close();
    restart(waits);
  }

  // A new start over the same items.
  void restart(KeyWaits waits = {}) {
    // The operations go before the vault they were made over is replaced. The waits are not
    // remembered: a restart without an argument is back at the defaults, while `faults` stays as
    // it is.
    ops.reset();
    // Both factories capture `this`, so a Rig has to stay at the address it was built at. Both
    // kinds are wrapped with the same `faults`, so a test sets its faults the same way on either
    // row.
    vault = std::make_unique<KeyVault>(VaultOptions{
        service, dir.path(),
        [this] { return std::make_unique<FaultyVault>(std::make_unique<KeyringVault>(service), faults, VaultKind::keyring); },
        [this] { return std::make_unique<FaultyVault>(std::make_unique<FileVault>(dir.path()), faults, VaultKind::file); }});
    ops = std::make_unique<KeyOperations>(*vault, waits);
  }

  // A new backend without the FaultyVault around it: the test's own reads and writes meet no
  // injected fault and do not move the counts.
  std::unique_ptr<VaultBackend> direct() const {
    if (kind == VaultKind::keyring) return std::make_unique<KeyringVault>(service);
    return std::make_unique<FileVault>(dir.path());
  }
  // A failed read and an item that is not there both give nullopt, so the `!rig.item(...)` checks
  // are made where the vault can be read.
  std::optional<QByteArray> item(const char* account) const {
    auto r = direct()->read(QLatin1String(account), soon());
    return r ? *r : std::optional<QByteArray>{};
  }
  // Replaces the item behind the back of `ops`, as if it had been found like that in the vault.
  void put(const char* account, const QByteArray& data) const { (void)direct()->write(QLatin1String(account), data, soon()); }
  void drop(const char* account) const { (void)direct()->remove(QLatin1String(account), soon()); }
};

// Whether `signature` is a DER ECDSA signature of `message` under the 65-byte point.
bool verifies(const QByteArray& point, const QByteArray& message, const QByteArray& signature) {
  // The key is rebuilt from the public point alone, with OpenSSL and not with P256Key, so that a
  // mistake shared by signing and checking in the tested code would still show.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder holds a pointer to the bytes until OSSL_PARAM_BLD_to_param copies them, so `point`
  // has to live that long.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.constData(), static_cast<size_t>(point.size()));
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // A step that fails ends the chain, so `key` stays null and a point that is not on the curve
  // comes out as false.
  bool ok = EVP_PKEY_fromdata_init(kctx) == 1 && EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_DigestVerify gives 0 for a signature that does not match and may give a negative number
  // for a malformed one, hence the comparison with 1 and not a plain truth test.
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.constData()), static_cast<size_t>(signature.size()),
                        reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size())) == 1;
  // Reached on failure as well. EVP_PKEY_free accepts the null key of an import that did not work.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

bool isDer(const QByteArray& signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(signature.constData());
  // d2i_ECDSA_SIG moves `p` past what it parsed. The signature is whole only when `p` stops at its
  // end: one stray byte after a valid 70-byte signature leaves `p` at 70 of 71 and gives false.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, signature.size());
  const bool whole = sig && p == reinterpret_cast<const unsigned char*>(signature.constData()) + signature.size();
  ECDSA_SIG_free(sig);
  return whole;
}

// What the writer child writes on its i-th turn: one letter, a length that goes with it.
QByteArray writerValue(int i) {
  // Turn 0 gives 1000 times 'a', turn 1 gives 4001 times 'b', turn 12 gives 37012 times 'm', and
  // turn 13 is back at 1000 bytes with 'n'. Neighbouring turns differ in both letter and length,
  // so a mix of two writes, or a cut one, cannot pass for a whole value.
  const int letter = i % 26;
  return QByteArray(1000 + (letter % 13) * 3001, static_cast<char>('a' + letter));
}

// The first byte tells which value it must be: a 'b' calls for exactly 4001 bytes of 'b'. Letters
// repeat after 26 turns with the same length, so the turn itself need not be known. The empty
// check has to come before v[0].
bool isWriterValue(const QByteArray& v) {
  if (v.isEmpty()) return false;
  const int letter = v[0] - 'a';
  return letter >= 0 && letter < 26 && v == writerValue(letter);
}

// Ends by itself only when a write fails, with exit code 2. Otherwise it runs until the parent
// kills it, which the parent tells apart by the exit status.
int writerChild(const QString& dir) {
  FileVault vault(dir);
  for (int i = 0;; ++i) {
    if (!vault.write(QStringLiteral("item"), writerValue(i), soon())) return 2;
    // Said once the first write is complete. From then on an item exists, so the parent may demand
    // to find one after the kill.
    if (i == 0) {
      std::fputs("ready\n", stdout);
      // Output to a pipe is held back until the buffer fills. Without the flush the parent would
      // wait for the line until its time ran out.
      std::fflush(stdout);
    }
  }
}

QJsonObject jsonOf(const QVariantMap& m) {
  QJsonObject o;
  for (auto it = m.begin(); it != m.end(); ++it) {
    // JSON strings cannot carry arbitrary bytes, so byte arrays travel as hex: "kept" becomes
    // "6b657074". The comparisons in the parent encode their expected value the same way.
    o.insert(it.key(), it->metaType() == QMetaType::fromType<QByteArray>() ? QString::fromLatin1(it->toByteArray().toHex())
                                                                           : it->toString());
  }
  return o;
}

int vaultChild(const QString& dir, const QString& service, const QByteArray& hex) {
  // No factories are passed and so no FaultyVault is involved: the faults of the parent's Rig do
  // not reach this start. What the two share is the folder, the service and the keyring.
  KeyVault vault(VaultOptions{service, dir, {}, {}});
  // Waits of ten seconds, well under the 60 seconds childStart gives the process, so a keyring
  // that hangs comes back as an answer and not as a killed child.
  KeyOperations ops(vault, KeyWaits{std::chrono::seconds(10), std::chrono::seconds(10)});
  QJsonObject out;
  out.insert(QStringLiteral("deviceKey"), jsonOf(ops.deviceKey(true)));
  // Empty hex decodes to no bytes, which unwrap answers with "not a wrapped item". A caller
  // interested in the device key alone can pass nothing.
  out.insert(QStringLiteral("unwrap"), jsonOf(ops.unwrap(QByteArray::fromHex(hex))));
  std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputs("\n", stdout);
  // Failed operations also exit with 0: the outcome is in the printed answers, which is where the
  // parent looks.
  return 0;
}

}  // namespace vault_test

using namespace vault_test;

// Qt Test runs the private slots in the order they are declared, and that order counts here: the
// tests share one keyring daemon, and those that lock or restart it stand last. Each of these
// leaves the keyring unlocked at its end, because the next one starts by storing items or by
// restarting it. Other state is kept apart by a new folder and service name per test.
class VaultTest : public QObject {
  Q_OBJECT

 private:
  testing::PrivateKeyring keyring_;
  // Empty while the keyring runs, else the text that the keyring rows are skipped with.
  QString keyringWhy_;

  // The rows for a test that must behave alike on both vaults. QFETCH finds the column by its
  // name, so `onKeyring` in the tests has to match it.
  static void addVaults() {
    QTest::addColumn<bool>("onKeyring");
    QTest::newRow("file") << false;
    QTest::newRow("keyring") << true;
  }

  // The answer of a start in a child process over the vault of a folder and service.
  QJsonObject childStart(const QString& dir, const QString& service, const QByteArray& wrapped, const QProcessEnvironment& env) {
    QProcess child;
    // Replaces the child's whole environment, so the caller decides which bus the child can reach,
    // if any.
    child.setProcessEnvironment(env);
    // The child is this same program. main() sees the mode in the first argument and does not run
    // the tests again.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--vault-child"), dir, service, QString::fromLatin1(wrapped.toHex())});
    // Also false when the child could not be started. The empty object then gives empty strings
    // for status and detail, which fail the caller's comparisons.
    if (!child.waitForFinished(60000)) return {};
    // Takes the last line, so that other output before the answer does no harm. Without trimmed()
    // the final line break would make the last piece empty.
    return QJsonDocument::fromJson(child.readAllStandardOutput().trimmed().split('\n').last()).object();
  }
  // With the rig's folder goes its marker, so the child opens the recorded vault and does not
  // probe.
  QJsonObject childStart(const Rig& rig, const QByteArray& wrapped, const QProcessEnvironment& env) {
    return childStart(rig.dir.path(), rig.service, wrapped, env);
  }
  static QString childStatus(const QJsonObject& start, const char* op) {
    return start.value(QLatin1String(op)).toObject().value(QStringLiteral("status")).toString();
  }
  static QString childDetail(const QJsonObject& start, const char* op) {
    return start.value(QLatin1String(op)).toObject().value(QStringLiteral("detail")).toString();
  }
  // A start in a child has the rig's device key `key`, and `item` opens to "kept".
  void checkChildStartHas(const Rig& rig, const QByteArray& item, const QByteArray& key) {
    // A new process has its own connection to the keyring and nothing in memory, so what it
    // answers comes from the stored items. It asks with create, so a key taken for lost would show
    // as a different public key.
    const QJsonObject start = childStart(rig, item, keyring_.environment());
    QCOMPARE(start.value(QStringLiteral("deviceKey")).toObject().value(QStringLiteral("publicKey")).toString(),
             QString::fromLatin1(key.toHex()));
    QCOMPARE(start.value(QStringLiteral("unwrap")).toObject().value(QStringLiteral("bytes")).toString(),
             QString::fromLatin1(QByteArray("kept").toHex()));
  }
  // On a locked keyring every key call of the rig fails as locked and writes nothing.
  static void checkLocked(Rig& rig, const QByteArray& item) {
    // Taken first, since the calls below must leave it unchanged. A locked keyring mistaken for an
    // empty one would show here as the write of a new device key or wrapping key.
    const int writes = rig.faults->writes;
    const QString locked = QStringLiteral("key vault error: the keyring is locked");
    // With create too: that is the call that could replace the key if "locked" were read as
    // "missing".
    for (const bool create : {false, true}) {
      const QVariantMap dk = rig.ops->deviceKey(create);
      QCOMPARE(statusOf(dk), QStringLiteral("failed"));
      QCOMPARE(detailOf(dk), QStringLiteral("could not read the device key: ") + locked);
    }
    // Both calls run, unwrap first, before the loop looks at either answer. Their detail lacks the
    // "could not read the device key" that deviceKey puts in front.
    for (const QVariantMap& r : {rig.ops->unwrap(item), rig.ops->wrap("y")}) {
      QCOMPARE(statusOf(r), QStringLiteral("failed"));
      QCOMPARE(detailOf(r), locked);
    }
    QCOMPARE(rig.faults->writes, writes);
  }

// A macro because QSKIP returns from the function it stands in: in a helper function it would
// leave the helper and the test would go on. It goes by running(), and the file rows pass straight
// through.
#define REQUIRE_VAULT(onKeyring)                                                   \
  do {                                                                             \
    if ((onKeyring) && !keyring_.running()) QSKIP(qPrintable(keyringWhy_));         \
  } while (false)

 private Q_SLOTS:
  void initTestCase() {
    // Before any vault is made, as start() has to set the bus address before libsecret first
    // connects. A keyring that cannot run is no failure here: the file rows and the tests on file
    // vaults still run.
    keyringWhy_ = keyring_.start();
    if (!keyringWhy_.isEmpty()) {
      keyringWhy_ = QStringLiteral("no keyring here: ") + keyringWhy_;
      qWarning().noquote() << keyringWhy_;
    }
  }

  void deviceKeyIsMadeOnceAndKept_data() { addVaults(); }
  void deviceKeyIsMadeOnceAndKept() {
    QFETCH(bool, onKeyring);
    REQUIRE_VAULT(onKeyring);
    Rig rig(onKeyring ? VaultKind::keyring : VaultKind::file);

    // Asking without create on an empty vault is a plain "missing" with no detail, and it must not
    // store anything.
    const QVariantMap none = rig.ops->deviceKey(false);
    QCOMPARE(statusOf(none), QStringLiteral("missing"));
    QCOMPARE(detailOf(none), QStringLiteral("<none>"));
    QVERIFY(!rig.item(kDeviceKeyItem));

    const QVariantMap made = rig.ops->deviceKey(true);
    QCOMPARE(statusOf(made), QStringLiteral("ready"));
    const QByteArray key = bytesOf(made, "publicKey");
    // An uncompressed P-256 point: the byte 04, then two coordinates of 32 bytes, 65 in all.
    QCOMPARE(key.size(), 65);
    QCOMPARE(key[0], '\x04');
    // The record holds no key, just 03 and the flag of the vault. The private key is an item of
    // its own, and the next lines check that it belongs to the public key that was answered.
    QCOMPARE(*rig.item(kDeviceKeyItem), QByteArray("\x03", 1) + flagOf(rig.kind));
    auto stored = P256Key::fromPkcs8(*rig.item(kPrivateKeyItem));
    QVERIFY(stored);
    QCOMPARE(stored->publicPoint(), key);

    QCOMPARE(bytesOf(rig.ops->deviceKey(true), "publicKey"), key);
    // Up to here the answer could have come from memory. After a restart it has to come from the
    // stored items, and create must find them too.
    rig.restart();
    QCOMPARE(bytesOf(rig.ops->deviceKey(false), "publicKey"), key);
    QCOMPARE(bytesOf(rig.ops->deviceKey(true), "publicKey"), key);
  }

  // What a stored record reads as, and whether create makes a new key for it.
  void deviceKeyRecords_data() {
    QTest::addColumn<bool>("onKeyring");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("keepPrivate");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    // Whether deviceKey(true) replaces the key after such a record. In these rows that is so for
    // each one that does not read as "ready".
    QTest::addColumn<bool>("remade");
    const QString damaged = QStringLiteral("the stored device key record is damaged");
    const QString unknown = QStringLiteral("unknown device key record");
    const QString gone = QStringLiteral("the key vault device key is gone");
    for (const bool k : {false, true}) {
      const char* v = k ? "keyring" : "file";
      const char f = flagOf(k ? VaultKind::keyring : VaultKind::file);
      const auto row = [&](const char* name) -> QTestData& { return QTest::addRow("%s: %s", v, name); };
      // An empty record counts as no record: "missing" and no detail, unlike the damaged ones
      // below.
      row("empty record") << k << QByteArray("") << true << "missing" << "<none>" << true;
      // One byte has no flag, and in the next row the flag 02 is neither 00 nor 01, so both are
      // damaged.
      row("0x03 alone") << k << QByteArray("\x03") << true << "invalidated" << damaged << true;
      row("0x03 0x02") << k << QByteArray("\x03\x02") << true << "invalidated" << damaged << true;
      // Bytes after the flag are ignored: 03 00 ff ee on the file vault reads as 03 00, and the
      // key is kept.
      row("flag and more bytes") << k << (QByteArray("\x03", 1) + f + "\xff\xee") << true << "ready" << "<none>" << false;
      // 1 - f turns 00 into 01 and back. The private key is still in this vault, but a record that
      // points to the other kind makes the key count as gone.
      row("the other vault's flag") << k << (QByteArray("\x03", 1) + char(1 - f)) << true << "invalidated" << gone << true;
      // The record is in order here and the private key is dropped by the test, since keepPrivate
      // is false. The answer is the same as for a flag of the other vault.
      row("private item gone") << k << (QByteArray("\x03", 1) + f) << false << "invalidated" << gone << true;
      row("old exportable key") << k << QByteArray("\x02\x30\x81\x87") << true << "invalidated"
                                << "the device key is an old exportable fallback key" << true;
      row("Secure Enclave blob") << k << QByteArray("\x01\x30\x81") << true << "invalidated"
                                 << "the Secure Enclave no longer opens the device key" << true;
      // The length is given because the literal holds a zero byte, where a QByteArray made from
      // the plain string would end.
      row("0x04") << k << QByteArray("\x04\x00", 2) << true << "invalidated" << unknown << true;
      row("0xFF") << k << QByteArray("\xff") << true << "invalidated" << unknown << true;
    }
  }
  void deviceKeyRecords() {
    QFETCH(bool, onKeyring);
    QFETCH(QByteArray, record);
    QFETCH(bool, keepPrivate);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    QFETCH(bool, remade);
    REQUIRE_VAULT(onKeyring);
    Rig rig(onKeyring ? VaultKind::keyring : VaultKind::file);
    const QByteArray first = bytesOf(rig.ops->deviceKey(true), "publicKey");
    QCOMPARE(first.size(), 65);
    // Written over the record of a key that was really made, so the private key is still there and
    // the record alone decides the answer, except where the next line drops it.
    rig.put(kDeviceKeyItem, record);
    if (!keepPrivate) rig.drop(kPrivateKeyItem);

    // Asked without create first: once create has run, a bad record is replaced and its status can
    // no longer be seen.
    const QVariantMap read = rig.ops->deviceKey(false);
    QCOMPARE(statusOf(read), status);
    QCOMPARE(detailOf(read), detail);
    if (status == QLatin1String("ready")) QCOMPARE(bytesOf(read, "publicKey"), first);

    const QVariantMap again = rig.ops->deviceKey(true);
    QCOMPARE(statusOf(again), QStringLiteral("ready"));
    const QByteArray key = bytesOf(again, "publicKey");
    QCOMPARE(key != first, remade);
    if (remade) {
      // A remade key replaces both items. A new record beside the old private key, or the reverse,
      // would fail one of these two checks.
      QCOMPARE(*rig.item(kDeviceKeyItem), QByteArray("\x03", 1) + flagOf(rig.kind));
      QCOMPARE(P256Key::fromPkcs8(*rig.item(kPrivateKeyItem))->publicPoint(), key);
    }
  }

  // Vault failures around the device key: what is answered and what is left stored.
  void deviceKeyVaultFailures_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("detail");
    // Whether a start after the faults are gone finds the first key. Where it does not, the test
    // also demands that neither item is left.
    QTest::addColumn<bool>("keyAfter");
    QTest::newRow("record does not read") << "read" << kDeviceKeyItem << true
                                          << "could not read the device key: " + kFaultDetail << true;
    QTest::newRow("record does not read, none made") << "read" << kDeviceKeyItem << false
                                                     << "could not read the device key: " + kFaultDetail << false;
    QTest::newRow("private key does not read") << "read" << kPrivateKeyItem << true
                                               << "could not read the key vault device key: " + kFaultDetail << true;
    // In the two write rows no key exists yet, so the fault is met while one is being made. "Could
    // not create" stands for the private key and "could not store" for the record.
    QTest::newRow("private key not stored") << "write" << kPrivateKeyItem << false
                                            << "could not create the device key: " + kFaultDetail << false;
    // The private key can be written here and the record cannot. As neither item may be left, the
    // private key must not stay behind without a record.
    QTest::newRow("record not stored") << "write" << kDeviceKeyItem << false
                                       << "could not store the device key: " + kFaultDetail << false;
  }
  void deviceKeyVaultFailures() {
    QFETCH(QString, op);
    QFETCH(QString, account);
    QFETCH(bool, existing);
    QFETCH(QString, detail);
    QFETCH(bool, keyAfter);
    Rig rig(VaultKind::file);
    // Made before the fault is set, or the key itself could not be stored.
    const QByteArray first = existing ? bytesOf(rig.ops->deviceKey(true), "publicKey") : QByteArray();
    (op == QLatin1String("read") ? rig.faults->read : rig.faults->write).insert(account);
    const int writesBefore = rig.faults->writes;

    for (const bool create : {false, true}) {
      const QVariantMap a = rig.ops->deviceKey(create);
      // Without create nothing is written, so a write fault is not met and the answer is the usual
      // "missing".
      if (!create && op == QLatin1String("write")) {
        QCOMPARE(statusOf(a), QStringLiteral("missing"));
        continue;
      }
      QCOMPARE(statusOf(a), QStringLiteral("failed"));
      QCOMPARE(detailOf(a), detail);
    }
    // A vault that does not read is never written over.
    if (op == QLatin1String("read")) QCOMPARE(rig.faults->writes, writesBefore);

    *rig.faults = Faults{};
    // The faults are gone, and a new vault and new operations make sure that the answer comes from
    // what is stored, not from what the failed calls left in memory.
    rig.restart();
    const QVariantMap after = rig.ops->deviceKey(false);
    QCOMPARE(statusOf(after), keyAfter ? QStringLiteral("ready") : QStringLiteral("missing"));
    if (keyAfter) QCOMPARE(bytesOf(after, "publicKey"), first);
    if (!keyAfter) {
      QVERIFY(!rig.item(kDeviceKeyItem));
      QVERIFY(!rig.item(kPrivateKeyItem));
    }
  }

  // A private key that does not parse is "failed", not "invalidated", and create does not replace
  // it, unlike a bad record. The bytes stay as they are.
  void damagedPrivateKeyFails() {
    Rig rig(VaultKind::file);
    QCOMPARE(statusOf(rig.ops->deviceKey(true)), QStringLiteral("ready"));
    rig.put(kPrivateKeyItem, QByteArray("not a key"));
    for (const bool create : {false, true}) {
      const QVariantMap a = rig.ops->deviceKey(create);
      QCOMPARE(statusOf(a), QStringLiteral("failed"));
      // Compares the beginning alone, since more of the reason may follow it.
      QVERIFY2(detailOf(a).startsWith(QLatin1String("could not read the key vault device key: the stored private key does not parse")),
               qPrintable(detailOf(a)));
    }
    QCOMPARE(*rig.item(kPrivateKeyItem), QByteArray("not a key"));
  }

  void signing_data() { addVaults(); }
  void signing() {
    QFETCH(bool, onKeyring);
    REQUIRE_VAULT(onKeyring);
    Rig rig(onKeyring ? VaultKind::keyring : VaultKind::file);
    // An empty message and one of 5000 bytes are among them, as both must be signed like any
    // other.
    const QList<QByteArray> messages{QByteArray("register"), QByteArray(), QByteArray(5000, 'x')};

    // No key: the pre-check ends the request, and signing without one gives nothing.
    const QVariantMap pre = rig.ops->signPrecheck();
    QCOMPARE(statusOf(pre), QStringLiteral("invalidated"));
    QCOMPARE(detailOf(pre), QStringLiteral("the device key is missing"));
    // The token is good, so the refusal comes from the missing key and not from the
    // authentication.
    const QVariantMap none = rig.ops->signAll(messages, SignToken::granted());
    QCOMPARE(statusOf(none), QStringLiteral("invalidated"));
    QCOMPARE(detailOf(none), QStringLiteral("the device key is missing"));
    QVERIFY(!none.contains(QStringLiteral("signatures")));

    const QByteArray key = bytesOf(rig.ops->deviceKey(true), "publicKey");
    QCOMPARE(rig.ops->signPrecheck(), answer(QStringLiteral("ok")));

    SignToken token = SignToken::granted();
    // Copied before the signing, to show below that using the original spends the copy as well.
    const SignToken copy = token;
    const QVariantMap done = rig.ops->signAll(messages, token);
    QCOMPARE(statusOf(done), QStringLiteral("signed"));
    const QVariantList sigs = done.value(QStringLiteral("signatures")).toList();
    QCOMPARE(sigs.size(), 3);
    for (int i = 0; i < 3; ++i) {
      const QByteArray s = sigs[i].toByteArray();
      QVERIFY(isDer(s));
      // Each signature is tried against all three messages and must fit its own alone. That proves
      // the order of the list too: signature 1 has to verify message 1 and fail for 0 and 2.
      for (int j = 0; j < 3; ++j) QCOMPARE(verifies(key, messages[j], s), i == j);
    }

    // A token authorises one signing, shared by its copies; a default one none.
    for (const SignToken& spent : {token, copy, SignToken()}) {
      const QVariantMap again = rig.ops->signAll(messages, spent);
      QCOMPARE(statusOf(again), QStringLiteral("failed"));
      QCOMPARE(detailOf(again), QStringLiteral("the authentication was already used"));
      QVERIFY(!again.contains(QStringLiteral("signatures")));
    }

    // Nothing to sign still counts as signed, with an empty list.
    const QVariantMap empty = rig.ops->signAll({}, SignToken::granted());
    QCOMPARE(statusOf(empty), QStringLiteral("signed"));
    QCOMPARE(empty.value(QStringLiteral("signatures")).toList().size(), 0);

    // A key that became unusable between the pre-check and the signing.
    rig.drop(kPrivateKeyItem);
    // The record is still there and its private key is not, hence "gone" and not "missing". The
    // key signed a moment ago, so this also shows that signing looks in the vault again and does
    // not go on with a key it kept.
    const QVariantMap gone = rig.ops->signAll(messages, SignToken::granted());
    QCOMPARE(statusOf(gone), QStringLiteral("invalidated"));
    QCOMPARE(detailOf(gone), QStringLiteral("the key vault device key is gone"));
    QVERIFY(!gone.contains(QStringLiteral("signatures")));
  }

  void wrapping_data() { addVaults(); }
  void wrapping() {
    QFETCH(bool, onKeyring);
    REQUIRE_VAULT(onKeyring);
    Rig rig(onKeyring ? VaultKind::keyring : VaultKind::file);
    const QString tag = QStringLiteral("the item does not open with this computer's wrapping key");
    const QString goneKey = QStringLiteral("the wrapping key is gone");

    // A vault that never wrapped: nothing opens, and no key is made for it.
    QByteArray looksWrapped(40, '\x5a');
    // Byte 01 in front and 40 bytes in all get it past the format check, so the answer is about
    // the wrapping key that is not there.
    looksWrapped[0] = '\x01';
    const QVariantMap fresh = rig.ops->unwrap(looksWrapped);
    QCOMPARE(statusOf(fresh), QStringLiteral("invalidated"));
    QCOMPARE(detailOf(fresh), goneKey);
    // Unwrapping must not make a wrapping key: a new one could not open the item anyway.
    QVERIFY(!rig.item(kWrapKeyItem));

    const QVariantMap zero = rig.ops->wrap({});
    QCOMPARE(statusOf(zero), QStringLiteral("ok"));
    const QByteArray zeroItem = bytesOf(zero, "bytes");
    // A wrapped item is 29 bytes longer than its content, so 29 is the shortest there is. The 25
    // bytes of `plain` below give 54.
    QCOMPARE(zeroItem.size(), 29);
    QCOMPARE(zeroItem[0], '\x01');
    // The first wrap made the key and stored it: 32 bytes, the key size of AES-256.
    QCOMPARE(rig.item(kWrapKeyItem)->size(), 32);
    const QVariantMap opened = rig.ops->unwrap(zeroItem);
    QVERIFY2(statusOf(opened) == QLatin1String("ok"), qPrintable(detailOf(opened)));
    // The type is checked apart from the value, since toByteArray() on an invalid variant would
    // give the same empty bytes.
    QVERIFY(opened.value(QStringLiteral("bytes")).metaType() == QMetaType::fromType<QByteArray>());
    QCOMPARE(bytesOf(opened, "bytes"), QByteArray());

    const QByteArray plain("the identity's secret key");
    const QByteArray a = bytesOf(rig.ops->wrap(plain), "bytes");
    const QByteArray b = bytesOf(rig.ops->wrap(plain), "bytes");
    QCOMPARE(a.size(), plain.size() + 29);
    // The same content wrapped twice must not give the same item, or stored items would show which
    // of them are equal.
    QVERIFY(a != b);
    QCOMPARE(bytesOf(rig.ops->unwrap(a), "bytes"), plain);
    QCOMPARE(bytesOf(rig.ops->unwrap(b), "bytes"), plain);

    // Flips the lowest bit of one byte at a time and must be refused for each. It starts at 1
    // because byte 0 is the format: changing that gives "not a wrapped item" instead.
    for (qsizetype i = 1; i < a.size(); ++i) {
      QByteArray changed = a;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      const QVariantMap r = rig.ops->unwrap(changed);
      QCOMPARE(statusOf(r), QStringLiteral("invalidated"));
      QCOMPARE(detailOf(r), tag);
    }

    // Not a wrapped item: answered without a look at the vault.
    QByteArray otherFormat = a;
    otherFormat[0] = '\x02';
    const int calls = rig.faults->calls;
    // In turn: nothing, 28 bytes (one short of the least length), a right length with format 02,
    // and 29 bytes with format 00.
    for (const QByteArray& bad : {QByteArray(), QByteArray(28, '\x01'), otherFormat, QByteArray(29, '\0')}) {
      const QVariantMap r = rig.ops->unwrap(bad);
      QCOMPARE(statusOf(r), QStringLiteral("failed"));
      QCOMPARE(detailOf(r), QStringLiteral("not a wrapped item"));
    }
    QCOMPARE(rig.faults->calls, calls);

    // The wrap key gone: old items say so; the next wrap makes a key they do not open with.
    rig.drop(kWrapKeyItem);
    // The same operations opened `a` a moment ago, so they have to notice that the key has left
    // the vault.
    const QVariantMap lost = rig.ops->unwrap(a);
    QCOMPARE(statusOf(lost), QStringLiteral("invalidated"));
    QCOMPARE(detailOf(lost), goneKey);
    const QByteArray c = bytesOf(rig.ops->wrap(plain), "bytes");
    QCOMPARE(bytesOf(rig.ops->unwrap(c), "bytes"), plain);
    // The detail changes now: a wrapping key is there again, but it is not the one `a` was wrapped
    // with.
    const QVariantMap old = rig.ops->unwrap(a);
    QCOMPARE(statusOf(old), QStringLiteral("invalidated"));
    QCOMPARE(detailOf(old), tag);
  }

  void wrapVaultFailures() {
    Rig rig(VaultKind::file);
    // The new wrapping key cannot be stored. The wrap must then give no bytes, since after a
    // restart nothing could open such an item.
    rig.faults->write.insert(QLatin1String(kWrapKeyItem));
    const QVariantMap notStored = rig.ops->wrap("x");
    QCOMPARE(statusOf(notStored), QStringLiteral("failed"));
    QCOMPARE(detailOf(notStored), kFaultDetail);
    QVERIFY(!notStored.contains(QStringLiteral("bytes")));
    QVERIFY(!rig.item(kWrapKeyItem));

    *rig.faults = Faults{};
    const QByteArray item = bytesOf(rig.ops->wrap("x"), "bytes");
    // Now the key is stored but does not read. Wrap has to fail and not make a second key, which
    // would cost the items wrapped with the first.
    rig.faults->read.insert(QLatin1String(kWrapKeyItem));
    for (const QVariantMap& r : {rig.ops->wrap("y"), rig.ops->unwrap(item)}) {
      QCOMPARE(statusOf(r), QStringLiteral("failed"));
      QCOMPARE(detailOf(r), kFaultDetail);
    }

    // A stored key AES-256 does not take.
    *rig.faults = Faults{};
    // 16 bytes where 32 are needed. Both calls refuse the key, and the check at the end shows that
    // wrap did not replace it.
    rig.put(kWrapKeyItem, QByteArray(16, 'k'));
    for (const QVariantMap& r : {rig.ops->wrap("y"), rig.ops->unwrap(item)}) {
      QCOMPARE(statusOf(r), QStringLiteral("failed"));
      QCOMPARE(detailOf(r), QStringLiteral("the wrapping key is not an AES-256 key"));
    }
    QCOMPARE(*rig.item(kWrapKeyItem), QByteArray(16, 'k'));
  }

  void deleteDeviceKey_data() { addVaults(); }
  void deleteDeviceKey() {
    QFETCH(bool, onKeyring);
    REQUIRE_VAULT(onKeyring);
    Rig rig(onKeyring ? VaultKind::keyring : VaultKind::file);
    // Deleting a key that is not there is a success, so a caller need not ask first.
    QCOMPARE(rig.ops->deleteDeviceKey(), answer(QStringLiteral("ok")));

    QCOMPARE(statusOf(rig.ops->deviceKey(true)), QStringLiteral("ready"));
    QCOMPARE(rig.ops->deleteDeviceKey(), answer(QStringLiteral("ok")));
    QVERIFY(!rig.item(kDeviceKeyItem));
    QVERIFY(!rig.item(kPrivateKeyItem));
    QCOMPARE(statusOf(rig.ops->deviceKey(false)), QStringLiteral("missing"));

    // Wrapped items outlive the device key.
    const QByteArray item = bytesOf(rig.ops->wrap("kept"), "bytes");
    QCOMPARE(rig.ops->deleteDeviceKey(), answer(QStringLiteral("ok")));
    QCOMPARE(bytesOf(rig.ops->unwrap(item), "bytes"), QByteArray("kept"));
  }

  // A deletion that leaves something behind is not ok.
  void deleteDeviceKeyFailures_data() {
    QTest::addColumn<QString>("account");
    // Which of the two items is left: true for the record, false for the private key. The other
    // one must be gone, so a failure on one item does not keep the other from being deleted.
    QTest::addColumn<bool>("recordLeft");
    QTest::newRow("record stays") << kDeviceKeyItem << true;
    QTest::newRow("private key stays") << kPrivateKeyItem << false;
  }
  void deleteDeviceKeyFailures() {
    QFETCH(QString, account);
    QFETCH(bool, recordLeft);
    Rig rig(VaultKind::file);
    QCOMPARE(statusOf(rig.ops->deviceKey(true)), QStringLiteral("ready"));
    rig.faults->remove.insert(account);
    const QString detail = QStringLiteral("could not delete the device key: ") + kFaultDetail;
    // Has to be set before the call that logs the warning. The test also fails if the warning does
    // not come.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(detail));
    const QVariantMap r = rig.ops->deleteDeviceKey();
    QCOMPARE(statusOf(r), QStringLiteral("failed"));
    QCOMPARE(detailOf(r), detail);
    QCOMPARE(rig.item(kDeviceKeyItem).has_value(), recordLeft);
    QVERIFY(rig.item(kPrivateKeyItem).has_value() == !recordLeft);

    *rig.faults = Faults{};
    // With one item already gone the deletion can simply be repeated, and it finishes the job.
    QCOMPARE(rig.ops->deleteDeviceKey(), answer(QStringLiteral("ok")));
    QVERIFY(!rig.item(kDeviceKeyItem) && !rig.item(kPrivateKeyItem));
  }

  // Which vault a start uses: the probe's pick without a marker, recorded at the first
  // store, and the recorded one from then on, working or not.
  void vaultChoice_data() {
    QTest::addColumn<bool>("keyringWorks");
    QTest::newRow("keyring works") << true;
    QTest::newRow("no keyring service") << false;
  }
  void vaultChoice() {
    QFETCH(bool, keyringWorks);
    QTemporaryDir dir;
    QTemporaryDir keyringDir;
    // A folder that does not exist yet, so that the vault has to make it and its mode can be
    // checked below.
    const QString vaultDir = dir.filePath(QStringLiteral("vault"));
    auto faults = std::make_shared<Faults>();
    if (!keyringWorks) {
      // `absent` on the probe's write stands for no keyring service at all, the case in which the
      // choice falls to files.
      faults->write.insert(QStringLiteral("probe"));
      faults->fault = VaultFault::absent;
    }
    // The factories count how often each kind is made, which shows what a start tried and not just
    // what it ended up with.
    int keyringsMade = 0;
    int filesMade = 0;
    // A stand-in keyring: files of another folder, reported as the keyring.
    VaultOptions options{uniqueService(), vaultDir,
                         [&] {
                           ++keyringsMade;
                           return std::make_unique<FaultyVault>(std::make_unique<FileVault>(keyringDir.path()), faults,
                                                                VaultKind::keyring);
                         },
                         [&] {
                           ++filesMade;
                           return std::make_unique<FileVault>(vaultDir);
                         }};
    const QString marker = vaultDir + u'/' + QLatin1String(kVaultMarker);
    {
      KeyVault vault(options);
      KeyOperations ops(vault);
      QCOMPARE(statusOf(ops.deviceKey(false)), QStringLiteral("missing"));
      // The right length and format, so this too gets as far as looking for a wrapping key and
      // finds none.
      QCOMPARE(statusOf(ops.unwrap(QByteArray(40, '\x01'))), QStringLiteral("invalidated"));
      QVERIFY(!QFile::exists(marker));
      // Two calls, but one keyring and one write: the probe ran once and its result was kept for
      // the second call. No marker yet, since nothing has been stored.
      QCOMPARE(keyringsMade, 1);
      QCOMPARE(faults->writes, 1);

      // The first store records the choice. The folder and files it makes are for the owner alone.
      QCOMPARE(statusOf(ops.deviceKey(true)), QStringLiteral("ready"));
      QFile m(marker);
      QVERIFY(m.open(QIODevice::ReadOnly));
      QCOMPARE(m.readAll(), keyringWorks ? QByteArray("keyring\n") : QByteArray("file\n"));
      QCOMPARE(modeOf(marker), 0600u);
    }
    // The probe writes an item of its own and has to take it away again.
    QVERIFY(!QFile::exists(keyringDir.filePath(QStringLiteral("probe"))));
    QCOMPARE(QFile::exists(keyringDir.filePath(QLatin1String(kDeviceKeyItem))), keyringWorks);
    QCOMPARE(QFile::exists(vaultDir + u'/' + QLatin1String(kDeviceKeyItem)), !keyringWorks);
    if (!keyringWorks) {
      QCOMPARE(modeOf(vaultDir), 0700u);
      QCOMPARE(modeOf(vaultDir + u'/' + QLatin1String(kPrivateKeyItem)), 0600u);
    }

    // The next start takes the recorded vault without a probe, and it fails when that
    // vault does not answer (the other one is not tried).
    faults->write.clear();
    // From here the keyring fails on each call. The file factory has no FaultyVault around it, so
    // a start recorded on files does not notice.
    faults->all = true;
    faults->fault = VaultFault::absent;
    faults->reason = QStringLiteral("Cannot autolaunch D-Bus without X11 $DISPLAY");
    // Set back so that the counts below belong to the second start alone.
    keyringsMade = filesMade = 0;
    KeyVault vault(options);
    KeyOperations ops(vault);
    const QVariantMap key = ops.deviceKey(true);
    if (keyringWorks) {
      QCOMPARE(statusOf(key), QStringLiteral("failed"));
      QCOMPARE(detailOf(key), QStringLiteral("could not read the device key: key vault error: Cannot autolaunch D-Bus without X11 $DISPLAY"));
      const QVariantMap wrapped = ops.wrap("x");
      QCOMPARE(statusOf(wrapped), QStringLiteral("failed"));
      QCOMPARE(detailOf(wrapped), QStringLiteral("key vault error: Cannot autolaunch D-Bus without X11 $DISPLAY"));
      // The file vault was not even made: going over to it would mean a second device key while
      // the first is still in the keyring.
      QCOMPARE(filesMade, 0);
    } else {
      QCOMPARE(statusOf(key), QStringLiteral("ready"));
      QCOMPARE(keyringsMade, 0);
    }
  }

  // A marker with an unknown name is an error and not a first start. Choosing again could make a
  // new key beside one that exists, so nothing is stored and the marker stays the one file in the
  // folder.
  void markerThatNamesNoVault() {
    QTemporaryDir dir;
    QFile m(dir.filePath(QLatin1String(kVaultMarker)));
    QVERIFY(m.open(QIODevice::WriteOnly));
    m.write("secret-service\n");
    m.close();
    KeyVault vault(VaultOptions{uniqueService(), dir.path(), {}, {}});
    KeyOperations ops(vault);
    const QVariantMap r = ops.deviceKey(true);
    QCOMPARE(statusOf(r), QStringLiteral("failed"));
    QCOMPARE(detailOf(r), QStringLiteral("could not read the device key: key vault error: the key vault's marker names no vault"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QLatin1String(kVaultMarker)});
  }

  // A keyring that is there but fails the probe is no missing keyring: the call fails with
  // its reason, nothing is recorded or stored, and the next call asks the keyring again.
  void refusedProbeIsAskedAgain_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("reason");
    // Unlike `absent` in vaultChoice, both of these say that a keyring exists, so its items may be
    // reachable later and files must not take its place.
    QTest::newRow("locked, its prompt cancelled") << int(VaultFault::locked) << "the keyring is locked";
    QTest::newRow("no answer in time") << int(VaultFault::failed) << "the keyring did not answer in time";
  }
  void refusedProbeIsAskedAgain() {
    QFETCH(int, fault);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QTemporaryDir keyringDir;
    const QString vaultDir = dir.filePath(QStringLiteral("vault"));
    auto faults = std::make_shared<Faults>();
    faults->write.insert(QStringLiteral("probe"));
    faults->fault = static_cast<VaultFault>(fault);
    faults->reason = reason;
    int filesMade = 0;
    KeyVault vault(VaultOptions{uniqueService(), vaultDir,
                                [&] {
                                  return std::make_unique<FaultyVault>(std::make_unique<FileVault>(keyringDir.path()), faults,
                                                                       VaultKind::keyring);
                                },
                                [&] {
                                  ++filesMade;
                                  return std::make_unique<FileVault>(vaultDir);
                                }});
    KeyOperations ops(vault);
    const QString detail = QStringLiteral("key vault error: ") + reason;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("the keyring probe failed: ") + reason));
    const QVariantMap none = ops.deviceKey(true);
    QCOMPARE(statusOf(none), QStringLiteral("failed"));
    QCOMPARE(detailOf(none), QStringLiteral("could not read the device key: ") + detail);
    // An expected message is used up by one warning. It is set again because the second call
    // probes again: a refused probe is not remembered, while a successful one is.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("the keyring probe failed: ") + reason));
    const QVariantMap notWrapped = ops.wrap("x");
    QCOMPARE(statusOf(notWrapped), QStringLiteral("failed"));
    QCOMPARE(detailOf(notWrapped), detail);
    // One write for each of the two probes and none for a key or a marker.
    QCOMPARE(faults->writes, 2);
    QCOMPARE(filesMade, 0);
    // The vault's folder was not made either, so the next start is still a first start.
    QVERIFY(!QFile::exists(vaultDir));
    QVERIFY(QDir(keyringDir.path()).isEmpty());

    // The same KeyVault goes on: once the probe's write is let through, the next call chooses the
    // keyring, with no restart needed.
    faults->write.clear();
    QCOMPARE(statusOf(ops.deviceKey(true)), QStringLiteral("ready"));
    QFile m(vaultDir + u'/' + QLatin1String(kVaultMarker));
    QVERIFY(m.open(QIODevice::ReadOnly));
    QCOMPARE(m.readAll(), QByteArray("keyring\n"));
    QVERIFY(QFile::exists(keyringDir.filePath(QLatin1String(kDeviceKeyItem))));
    QCOMPARE(filesMade, 0);
  }

  // A writer killed at random points of its loop leaves the old item or the new one.
  void killedWriteLeavesOldOrNew() {
    QTemporaryDir dir;
    const quint32 seed = QRandomGenerator::global()->generate();
    // Logged so that the delays of a failed run can be used again.
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    // All rounds share the folder, so from the second round on the writer starts over what a
    // killed one left.
    for (int round = 0; round < 20; ++round) {
      QProcess child;
      child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--vault-writer"), dir.path()});
      QVERIFY(child.waitForStarted());
      while (!child.canReadLine()) QVERIFY2(child.waitForReadyRead(30000), "the writer did not start writing");
      // From 0 to 19999 microseconds, so that the kill falls at different points of the writing
      // loop.
      QThread::usleep(random.bounded(20000u));
      ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
      QVERIFY(child.waitForFinished(30000));
      // Shows that the kill ended the child. A writer whose write had failed would have exited
      // normally with 2.
      QCOMPARE(child.exitStatus(), QProcess::CrashExit);

      FileVault vault(dir.path());
      auto item = vault.read(QStringLiteral("item"), soon());
      QVERIFY(item && *item);
      QVERIFY2(isWriterValue(**item), qPrintable(QStringLiteral("round %1: a torn item of %2 bytes").arg(round).arg((*item)->size())));
      // Hidden files are listed too, so a temporary file left by the killed write would show once
      // the vault has been opened and read.
      QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("item")});
    }
  }

  // Made on the keyring, then a start without a session bus: it fails instead of making a
  // new key, and the key and wrapped items are all there once the bus is back.
  void recordedKeyringOutOfReach() {
    REQUIRE_VAULT(true);
    Rig rig(VaultKind::keyring);
    const QByteArray key = bytesOf(rig.ops->deviceKey(true), "publicKey");
    const QByteArray item = bytesOf(rig.ops->wrap("kept"), "bytes");
    QVERIFY(!item.isEmpty());

    // An empty runtime folder, because D-Bus clients can also find the session bus through
    // XDG_RUNTIME_DIR when its address is not set. DISPLAY goes for the same reason: a bus could
    // be started or found through it.
    QTemporaryDir runtime;
    QProcessEnvironment noBus = QProcessEnvironment::systemEnvironment();
    noBus.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    noBus.remove(QStringLiteral("DISPLAY"));
    noBus.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // In a child, since this process already has its connection to the bus and would not miss the
    // address.
    const QJsonObject offline = childStart(rig, item, noBus);
    const QJsonObject dk = offline.value(QStringLiteral("deviceKey")).toObject();
    const QJsonObject un = offline.value(QStringLiteral("unwrap")).toObject();
    QCOMPARE(dk.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    // The reason after the prefix comes from the libraries, so it is not compared.
    QVERIFY2(dk.value(QStringLiteral("detail")).toString().startsWith(QLatin1String("could not read the device key: key vault error: ")),
             qPrintable(dk.value(QStringLiteral("detail")).toString()));
    QCOMPARE(un.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    QVERIFY(un.value(QStringLiteral("detail")).toString().startsWith(QLatin1String("key vault error: ")));
    // The marker is still the one file: the start did not turn to the file vault in place of the
    // keyring.
    QCOMPARE(QDir(rig.dir.path()).entryList(QDir::Files), QStringList{QLatin1String(kVaultMarker)});

    checkChildStartHas(rig, item, key);
  }

  // A keyring that does not answer fails the call when its wait passes. The item is made
  // with the usual waits: a loaded machine can take longer than the short ones to make the
  // wrapping key.
  void stuckKeyringFailsInTime() {
    REQUIRE_VAULT(true);
    Rig rig(VaultKind::keyring);
    const QByteArray item = bytesOf(rig.ops->wrap("x"), "bytes");
    QVERIFY(!item.isEmpty());
    // Short waits from here on, so that the frozen daemon costs the test well under a second for
    // each wait.
    rig.restart(KeyWaits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    keyring_.freeze();
    const QVariantMap stuck = rig.ops->unwrap(item);
    const QVariantMap key = rig.ops->deviceKey(true);
    // Before the first check: a failed QCOMPARE leaves the test at once, and the daemon would stay
    // frozen for the tests that follow.
    keyring_.thaw();
    QCOMPARE(statusOf(stuck), QStringLiteral("failed"));
    QCOMPARE(detailOf(stuck), QStringLiteral("key vault error: the keyring did not answer in time"));
    QCOMPARE(statusOf(key), QStringLiteral("failed"));
    QCOMPARE(detailOf(key), QStringLiteral("could not read the device key: key vault error: the keyring did not answer in time"));
    // Back to the usual waits. The item opens again, so the calls that timed out harmed nothing.
    rig.restart(KeyWaits{});
    QCOMPARE(bytesOf(rig.ops->unwrap(item), "bytes"), QByteArray("x"));
  }

  // A locked keyring that stays locked fails; it never reads as empty. Last of the
  // keyring tests: it restarts the daemon.
  void lockedKeyringMakesNoNewKey() {
    REQUIRE_VAULT(true);
    Rig rig(VaultKind::keyring);
    const QByteArray key = bytesOf(rig.ops->deviceKey(true), "publicKey");
    const QByteArray item = bytesOf(rig.ops->wrap("kept"), "bytes");
    const QString locking = keyring_.lockAll();
    QVERIFY2(locking.isEmpty(), qPrintable(locking));

    checkLocked(rig, item);
    // A QCOMPARE that fails inside checkLocked returns from checkLocked alone, so the test has to
    // ask and stop by itself.
    if (QTest::currentTestFailed()) return;

    // Brings the login keyring back unlocked from the same files, which also leaves it usable for
    // the next test.
    const QString restarted = keyring_.restart();
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
    checkChildStartHas(rig, item, key);
  }

  // The daemon started again without the password (an automatic login, a daemon the bus
  // started again) loads the keyring locked from disk. Its items read as locked, never as
  // gone: a start makes no new key and no wrapped item reads as invalidated, and so does
  // the vault of a start that outlived the daemon. Unlocked, both have the same key and
  // items. Restarts the daemon.
  void keyringLockedFromDiskKeepsItsItems() {
    REQUIRE_VAULT(true);
    Rig rig(VaultKind::keyring);
    const QByteArray key = bytesOf(rig.ops->deviceKey(true), "publicKey");
    const QByteArray item = bytesOf(rig.ops->wrap("kept"), "bytes");
    QVERIFY(!item.isEmpty());
    const QString restarted = keyring_.restartLocked();
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));

    const QString locked = QStringLiteral("key vault error: the keyring is locked");
    // A new start first, then, in checkLocked, the vault made before the daemon was restarted. The
    // two get to the locked keyring by different ways and must give the same answers.
    const QJsonObject start = childStart(rig, item, keyring_.environment());
    QCOMPARE(childStatus(start, "deviceKey"), QStringLiteral("failed"));
    QCOMPARE(childDetail(start, "deviceKey"), QStringLiteral("could not read the device key: ") + locked);
    QCOMPARE(childStatus(start, "unwrap"), QStringLiteral("failed"));
    QCOMPARE(childDetail(start, "unwrap"), locked);

    checkLocked(rig, item);
    if (QTest::currentTestFailed()) return;

    const QString unlocking = keyring_.unlock();
    QVERIFY2(unlocking.isEmpty(), qPrintable(unlocking));
    checkChildStartHas(rig, item, key);
    if (QTest::currentTestFailed()) return;
    // Without rig.restart(): the operations that met the locked keyring work again as soon as it
    // is unlocked.
    QCOMPARE(bytesOf(rig.ops->deviceKey(false), "publicKey"), key);
    QCOMPARE(bytesOf(rig.ops->unwrap(item), "bytes"), QByteArray("kept"));
  }

  // The first start on a keyring that is locked (its unlock prompt cancelled) fails and
  // records nothing instead of keeping the key in files for good; once the keyring is
  // unlocked, the next start takes it. Restarts the daemon.
  void firstStartOnALockedKeyring() {
    REQUIRE_VAULT(true);
    const QString restarted = keyring_.restartLocked();
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
    // No marker in here, unlike in a Rig, so the child has to probe the keyring.
    QTemporaryDir dir;
    const QString service = uniqueService();

    // There is no wrapped item yet, so nothing is passed and the child's answer to unwrap is not
    // looked at.
    const QJsonObject start = childStart(dir.path(), service, {}, keyring_.environment());
    QCOMPARE(childStatus(start, "deviceKey"), QStringLiteral("failed"));
    QCOMPARE(childDetail(start, "deviceKey"), QStringLiteral("could not read the device key: key vault error: the keyring is locked"));
    // No marker and no key file. A recorded choice of files would hold for the later starts as
    // well.
    QVERIFY(QDir(dir.path()).isEmpty());

    const QString unlocking = keyring_.unlock();
    QVERIFY2(unlocking.isEmpty(), qPrintable(unlocking));
    const QJsonObject again = childStart(dir.path(), service, {}, keyring_.environment());
    QCOMPARE(childStatus(again, "deviceKey"), QStringLiteral("ready"));
    QFile m(dir.filePath(QLatin1String(kVaultMarker)));
    QVERIFY(m.open(QIODevice::ReadOnly));
    QCOMPARE(m.readAll(), QByteArray("keyring\n"));
    // The key is ready and the folder holds nothing but the marker, so the key went into the
    // keyring.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QLatin1String(kVaultMarker)});
  }
};

// The child modes are taken out before Qt Test sees the arguments, which it would refuse as
// unknown options. They are matched by the exact count: 3 for the writer and 5 for a start, where
// an empty HEX still counts as an argument.
int main(int argc, char** argv) {
  if (argc == 3 && qstrcmp(argv[1], "--vault-writer") == 0) return vault_test::writerChild(QString::fromLocal8Bit(argv[2]));
  if (argc == 5 && qstrcmp(argv[1], "--vault-child") == 0) {
    return vault_test::vaultChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QByteArray(argv[4]));
  }
  QCoreApplication app(argc, argv);
  VaultTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "vault_test.moc"
