/*
 * Keeps a P-256 device key and an AES-256-GCM wrapping key in a KeyVault, and signs, seals and
 * opens with them. The device key is two items, a short record and the private key; loadDeviceKey
 * reads them and sorts the outcome into found, missing, invalidated or failed, which deviceKey,
 * signPrecheck and signAll turn into answers. make writes the private key before the record, so
 * that a record stands for a key already stored. wrap and unwrap share the wrapping key, which
 * wrap creates when there is none, and do the cipher work through sealItem and openItem.
 */
#include "kivo-platform-keys/vault/key_operations.hpp"

#include <QVariantList>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>
#include <utility>

#include "kivo-platform-keys/vault/p256_key.hpp"
#include "kivo-platform-keys/vault/vault_log.hpp"

namespace kivo::platform_keys {

namespace key_operations {
namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kWrapKeyBytes = 32;
constexpr char kWrappedFormat = 0x01;

const QString kDeviceKey = QLatin1String(kDeviceKeyItem);
const QString kPrivateKey = QLatin1String(kPrivateKeyItem);
const QString kWrapKey = QLatin1String(kWrapKeyItem);

QString describe(const VaultError& e) { return QStringLiteral("key vault error: ") + e.reason; }

QVariantMap failed(const QString& detail) { return answer(QStringLiteral("failed"), detail); }
QVariantMap invalidated(const QString& detail) { return answer(QStringLiteral("invalidated"), detail); }

// This byte goes into the record in make and is compared in loadDeviceKey, so changing a value
// here would make stored keys read as gone.
char flagOf(VaultKind kind) { return kind == VaultKind::keyring ? 0x01 : 0x00; }

// The outcome of sealing or opening: bytes, a tag that does not verify, or another error.
struct Crypt {
  std::optional<QByteArray> bytes;
  // Kept apart from error because unwrap answers invalidated for a mismatch and failed for
  // anything else.
  bool tagMismatch = false;
  QString error;
};

struct CipherCtx {
  // May be null when allocation fails; the users test it before the first cipher call, and
  // EVP_CIPHER_CTX_free accepts null.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* u8(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
// data() detaches a shared array first, so writing through this pointer does not alter another
// copy.
unsigned char* u8(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

Crypt sealItem(const QByteArray& key, const QByteArray& plain) {
  if (key.size() != kWrapKeyBytes) return Crypt{{}, false, QStringLiteral("the wrapping key is not an AES-256 key")};
  // Five plain bytes give 1 + 12 + 5 + 16 = 34: format at 0, nonce at 1 to 12, ciphertext at 13 to
  // 17, tag at 18 to 33.
  QByteArray out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  out[0] = kWrappedFormat;
  auto* nonce = u8(out) + 1;
  auto* body = nonce + kNonceBytes;
  CipherCtx c;
  int n = 0;
  int tail = 0;
  // The chain stops at the first failure. The nonce is drawn anew for each seal, since GCM loses
  // its protection when a nonce repeats under one key. The tag can be fetched once the final step
  // has run.
  const bool ok = c.ctx && RAND_bytes(nonce, kNonceBytes) == 1 &&
                  EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, u8(key), nonce) == 1 &&
                  EVP_EncryptUpdate(c.ctx, body, &n, u8(plain), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, body + n, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) == 1;
  if (!ok) return Crypt{{}, false, QStringLiteral("could not seal")};
  return Crypt{std::move(out), false, {}};
}

// The caller must have checked that item holds at least 29 bytes, as unwrap does; a shorter one
// would make length negative.
Crypt openItem(const QByteArray& key, const QByteArray& item) {
  if (key.size() != kWrapKeyBytes) return Crypt{{}, false, QStringLiteral("the wrapping key is not an AES-256 key")};
  // The reverse of the sum in sealItem: 34 bytes in leave 5 plain bytes.
  const qsizetype length = item.size() - 1 - kNonceBytes - kTagBytes;
  const auto* nonce = u8(item) + 1;
  const auto* body = nonce + kNonceBytes;
  QByteArray tag = item.right(kTagBytes);
  QByteArray plain(length, '\0');
  CipherCtx c;
  int n = 0;
  int tail = 0;
  // The expected tag has to be set before the final call, which does the comparison.
  const bool ready = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, u8(key), nonce) == 1 &&
                     EVP_DecryptUpdate(c.ctx, u8(plain), &n, body, static_cast<int>(length)) == 1 &&
                     EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  if (!ready) {
    wipe(plain);
    return Crypt{{}, false, QStringLiteral("could not open the item")};
  }
  // Until this succeeds the decrypted bytes are unverified, so on a mismatch they are wiped and
  // not returned.
  if (EVP_DecryptFinal_ex(c.ctx, u8(plain) + n, &tail) != 1) {
    wipe(plain);
    return Crypt{{}, true, {}};
  }
  return Crypt{std::move(plain), false, {}};
}

}  // namespace
}  // namespace key_operations

QVariantMap answer(const QString& status, const QString& detail) {
  QVariantMap m{{QStringLiteral("status"), status}};
  // Tests for null, not for empty: a detail of "" that is not null still goes into the map.
  if (!detail.isNull()) m.insert(QStringLiteral("detail"), detail);
  return m;
}

SignToken SignToken::granted() {
  SignToken t;
  t.live_ = std::make_shared<std::atomic<bool>>(true);
  return t;
}

// exchange reads and clears the flag in one atomic step, so two threads holding copies cannot both
// get true. A default-made token has no flag and gives false.
bool SignToken::spend() { return live_ && live_->exchange(false); }

struct KeyOperations::Loaded {
  P256Key key;
  QByteArray publicKey;
};

// loaded is filled for found alone, so check kind before dereferencing it; detail carries the text
// for invalidated and failed.
struct KeyOperations::Load {
  enum class Kind { found, invalidated, failed, missing };
  Kind kind = Kind::missing;
  QString detail;
  std::optional<Loaded> loaded;
};

KeyOperations::KeyOperations(KeyVault& vault, KeyWaits waits) : vault_(vault), waits_(waits) {}

// A fixed point in time, not a length, so the vault calls of one operation share the wait: with
// 100 s and a first call that takes 40 s, 60 s remain for the rest.
Deadline KeyOperations::deviceKeyBy() const { return std::chrono::steady_clock::now() + waits_.deviceKey; }
Deadline KeyOperations::secretBy() const { return std::chrono::steady_clock::now() + waits_.secret; }

// The kind chosen here decides whether a key may be replaced: deviceKey(true) makes a new one for
// missing and invalidated, but reports failed and leaves the stored items alone. Returning
// invalidated for a passing vault error would therefore cost the user the key.
KeyOperations::Load KeyOperations::loadDeviceKey(Deadline by) {
  using namespace key_operations;
  using K = Load::Kind;
  auto record = vault_.read(kDeviceKey, by);
  if (!record) return Load{K::failed, QStringLiteral("could not read the device key: ") + describe(record.error()), {}};
  if (!*record || (*record)->isEmpty()) return Load{K::missing, {}, {}};
  const QByteArray& r = **record;
  switch (static_cast<unsigned char>(r[0])) {
    case 0x01: return Load{K::invalidated, QStringLiteral("the Secure Enclave no longer opens the device key"), {}};
    case 0x02: return Load{K::invalidated, QStringLiteral("the device key is an old exportable fallback key"), {}};
    case 0x03: break;
    default: return Load{K::invalidated, QStringLiteral("unknown device key record"), {}};
  }
  // 03 alone and 03 07 are damaged; 03 00 and 03 01 go on.
  if (r.size() < 2 || (r[1] != 0x00 && r[1] != 0x01)) {
    return Load{K::invalidated, QStringLiteral("the stored device key record is damaged"), {}};
  }
  const QString gone = QStringLiteral("the key vault device key is gone");
  // The record was read, so the vault in use is known; its private key lives there or nowhere.
  auto kind = vault_.kind(by);
  // A record of 03 01 read while the file vault is in use meets flag 0x00, so the key counts as
  // gone and the private item is not read.
  if (!kind || r[1] != flagOf(*kind)) return Load{K::invalidated, gone, {}};
  auto stored = vault_.read(kPrivateKey, by);
  if (!stored) {
    return Load{K::failed, QStringLiteral("could not read the key vault device key: ") + describe(stored.error()), {}};
  }
  if (!*stored) return Load{K::invalidated, gone, {}};
  auto key = P256Key::fromPkcs8(**stored);
  // Wiped before the parse result is looked at, so the DER bytes are cleared on both paths.
  wipe(**stored);
  // A private item that does not parse is failed, not invalidated, so deviceKey(true) does not
  // overwrite it.
  if (!key) return Load{K::failed, QStringLiteral("could not read the key vault device key: ") + key.error(), {}};
  // Taken before the key is moved into Loaded.
  QByteArray publicKey = key->publicPoint();
  return Load{K::found, {}, Loaded{std::move(*key), std::move(publicKey)}};
}

// The private key is written first and the record second. If the process stops in between, there
// is no record, the next load says missing, and a later make overwrites the private item.
QVariantMap KeyOperations::make(Deadline by) {
  using namespace key_operations;
  const QString notCreated = QStringLiteral("could not create the device key: ");
  auto kind = vault_.kind(by);
  if (!kind) return failed(notCreated + describe(kind.error()));
  auto key = P256Key::generate();
  if (!key) return failed(notCreated + key.error());
  const QByteArray publicKey = key->publicPoint();
  // Checked before anything is written, so a key without a public point leaves no trace in the
  // vault.
  if (publicKey.isEmpty()) return failed(notCreated + QStringLiteral("the new key has no public key"));
  auto der = key->pkcs8();
  if (!der) return failed(notCreated + der.error());
  auto written = vault_.write(kPrivateKey, *der, by);
  wipe(*der);
  if (!written) return failed(notCreated + describe(written.error()));
  // The flag is appended as one char, giving 03 01 for the keyring and 03 00 for the file vault.
  const QByteArray record{"\x03", 1};
  // Without its record the private key would not be found again, so it is taken back out. The
  // result of that removal is dropped because the write error is the one to report.
  if (auto w = vault_.write(kDeviceKey, record + flagOf(*kind), by); !w) {
    (void)vault_.remove(kPrivateKey, by);
    return failed(QStringLiteral("could not store the device key: ") + describe(w.error()));
  }
  qCInfo(vaultLog).noquote().nospace() << "device key created in the key vault (" << kindName(*kind) << ")";
  QVariantMap out = answer(QStringLiteral("ready"));
  out.insert(QStringLiteral("publicKey"), publicKey);
  return out;
}

QVariantMap KeyOperations::deviceKey(bool create) {
  using namespace key_operations;
  using K = Load::Kind;
  // One deadline covers the load, the removals and make, so creating a key does not start a second
  // wait.
  const Deadline by = deviceKeyBy();
  Load l = loadDeviceKey(by);
  switch (l.kind) {
    case K::found: {
      if (l.loaded->publicKey.isEmpty()) return failed(QStringLiteral("the device key has no public key"));
      QVariantMap out = answer(QStringLiteral("ready"));
      out.insert(QStringLiteral("publicKey"), l.loaded->publicKey);
      return out;
    }
    case K::failed: return failed(l.detail);
    case K::missing: return create ? make(by) : answer(QStringLiteral("missing"));
    case K::invalidated:
      // Without create the stored items stay as they are, and the caller learns why the key is
      // unusable.
      if (!create) return invalidated(l.detail);
      // A later write replaces what these leave behind.
      (void)vault_.remove(kDeviceKey, by);
      (void)vault_.remove(kPrivateKey, by);
      return make(by);
  }
  // Each kind returns inside the switch; this gives the function a result after it.
  return failed(l.detail);
}

QVariantMap KeyOperations::signPrecheck() {
  using namespace key_operations;
  using K = Load::Kind;
  // Loads and parses the private key, not just the record, so ok means signAll could use it at
  // this moment. The loaded key is dropped on return and signAll loads it again, so the outcome
  // there may differ.
  Load l = loadDeviceKey(deviceKeyBy());
  switch (l.kind) {
    case K::found: return answer(QStringLiteral("ok"));
    case K::invalidated: return invalidated(l.detail);
    case K::failed: return failed(l.detail);
    case K::missing: return invalidated(QStringLiteral("the device key is missing"));
  }
  return failed(l.detail);
}

QVariantMap KeyOperations::signAll(const QList<QByteArray>& messages, SignToken token) {
  using namespace key_operations;
  using K = Load::Kind;
  if (!token.spend()) return failed(QStringLiteral("the authentication was already used"));
  QVariantList signatures;
  // An empty list answers signed with no signatures and does not touch the vault, though the token
  // is spent by then.
  if (!messages.isEmpty()) {
    Load l = loadDeviceKey(deviceKeyBy());
    switch (l.kind) {
      case K::found: break;
      case K::invalidated: return invalidated(l.detail);
      case K::failed: return failed(l.detail);
      case K::missing: return invalidated(QStringLiteral("the device key is missing"));
    }
    signatures.reserve(messages.size());
    for (const QByteArray& m : messages) {
      auto s = l.loaded->key.sign(m);
      if (!s) return failed(s.error());
      signatures.append(*s);
    }
  }
  QVariantMap out = answer(QStringLiteral("signed"));
  out.insert(QStringLiteral("signatures"), signatures);
  return out;
}

QVariantMap KeyOperations::deleteDeviceKey() {
  using namespace key_operations;
  const Deadline by = deviceKeyBy();
  // Both removals run before either result is checked, so a failure on the record does not keep
  // the private key from being removed.
  auto record = vault_.remove(kDeviceKey, by);
  auto key = vault_.remove(kPrivateKey, by);
  if (record && key) return answer(QStringLiteral("ok"));
  // When both removals fail, the record's error is the one reported.
  const QString detail = QStringLiteral("could not delete the device key: ") + describe(!record ? record.error() : key.error());
  qCWarning(vaultLog).noquote() << detail;
  return failed(detail);
}

QVariantMap KeyOperations::wrap(const QByteArray& data) {
  using namespace key_operations;
  const Deadline by = secretBy();
  auto stored = vault_.read(kWrapKey, by);
  if (!stored) return failed(describe(stored.error()));
  QByteArray key;
  if (*stored) {
    key = std::move(**stored);
  } else {
    key = QByteArray(kWrapKeyBytes, '\0');
    if (RAND_bytes(u8(key), kWrapKeyBytes) != 1) return failed(QStringLiteral("could not seal"));
    // The new key is stored before it seals anything; an item sealed with a key that was not saved
    // could not be opened later.
    if (auto w = vault_.write(kWrapKey, key, by); !w) {
      wipe(key);
      return failed(describe(w.error()));
    }
    qCInfo(vaultLog) << "wrapping key created";
  }
  Crypt sealed = sealItem(key, data);
  // Cleared before the outcome is checked, so a failed seal does not leave the key in this buffer.
  wipe(key);
  if (!sealed.bytes) return failed(sealed.error);
  QVariantMap out = answer(QStringLiteral("ok"));
  out.insert(QStringLiteral("bytes"), *sealed.bytes);
  return out;
}

QVariantMap KeyOperations::unwrap(const QByteArray& data) {
  using namespace key_operations;
  // The length is tested first, so data[0] is not read from empty input. The least accepted is 1 +
  // 12 + 16 = 29 bytes, which is an empty plain text.
  if (data.size() < 1 + kNonceBytes + kTagBytes || data[0] != kWrappedFormat) {
    return failed(QStringLiteral("not a wrapped item"));
  }
  auto stored = vault_.read(kWrapKey, secretBy());
  if (!stored) return failed(describe(stored.error()));
  // Invalidated, not failed: a new wrapping key could not open this item, so trying again would
  // not help.
  if (!*stored) return invalidated(QStringLiteral("the wrapping key is gone"));
  Crypt opened = openItem(**stored, data);
  wipe(**stored);
  // Tested before bytes, because a mismatch also leaves bytes empty and its error text blank.
  if (opened.tagMismatch) return invalidated(QStringLiteral("the item does not open with this computer's wrapping key"));
  if (!opened.bytes) return failed(opened.error);
  QVariantMap out = answer(QStringLiteral("ok"));
  out.insert(QStringLiteral("bytes"), *opened.bytes);
  return out;
}

}  // namespace kivo::platform_keys
