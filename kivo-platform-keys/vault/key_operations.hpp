#pragma once
// The plug-in's key work over its key vault: the device key, signing and secret wrapping.
// Each operation answers the channel's answer map: "status", an optional "detail" and the
// method's keys. The plug-in runs them on its worker queue, one at a time.
//
// Items of the vault:
//   "device-key"        the device-key record: 0x03 then where the private key lives,
//                       0x01 the keyring, 0x00 the file vault (always the vault in use)
//   "device-key.pkcs8"  the device key: a P-256 private key as PKCS#8 DER
//   "wrap-key"          32 random bytes, the AES-256-GCM key of wrapped items
//
// deviceKey(create)  ready + publicKey (65 bytes from 0x04) | missing | invalidated |
//                    failed. Reading the record: none or empty is missing; 0x01 (a
//                    Secure Enclave blob) and 0x02 (an old exportable key) are never
//                    written here and read as invalidated; 0x03 needs a flag byte 0x00
//                    or 0x01 (bytes after it are ignored), and a flag that names the
//                    other vault or a private item that is gone reads as invalidated;
//                    other first bytes are unknown (invalidated). With create, a missing
//                    or invalidated key is replaced by a new one (the old record and
//                    private item are removed first); a usable key is never replaced.
// signPrecheck()     {"status": "ok"} when there is a usable key, else the final answer
//                    of the sign request (a missing key is invalidated "the device key is
//                    missing"); the plug-in prompts only after ok.
// signAll(m, token)  signed + one DER ECDSA P-256/SHA-256 signature per message, in order,
//                    or the first failure with no partial result. The token is spent
//                    first, whatever follows; a spent token authorises nothing.
// deleteDeviceKey()  ok when nothing was stored or everything was removed; failed "could
//                    not delete the device key: <detail>" while something remains.
// wrap(data)         ok + 0x01 || nonce (12) || ciphertext || tag (16), no associated
//                    data; makes the wrap key on the first wrap that finds none.
// unwrap(data)       ok + the plain bytes | invalidated | failed. Input of 28 bytes or
//                    less, or not starting 0x01, is failed "not a wrapped item" without
//                    touching the vault; unwrap never makes a wrap key.
// The wrap key is read from the vault by every wrap and unwrap; nothing is kept between
// operations (on gnome-keyring a start's 20 unwraps take about 90 ms this way, and about
// 4 ms with the key kept: kivo_bench_platform_keys).
//
// Vault failures read "key vault error: <the vault's reason>". Each operation gives the
// vault until its wait passes (the core's own waits are 120 s for the device key and 30 s
// for a wrap or an unwrap), then fails rather than keep the core waiting.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <memory>

#include "kivo-platform-keys/vault/key_vault.hpp"

namespace kivo::platform_keys {

// What a successful owner prompt hands to signAll: it authorises one signAll. Copies share
// the one authorisation; a default-made token authorises nothing.
class SignToken {
 public:
  SignToken() = default;
  static SignToken granted();

  // True the first time across all copies of a granted token, false ever after.
  bool spend();

 private:
  std::shared_ptr<std::atomic<bool>> live_;
};

struct KeyWaits {
  std::chrono::milliseconds deviceKey = std::chrono::seconds(100);
  std::chrono::milliseconds secret = std::chrono::seconds(25);
};

class KeyOperations {
 public:
  explicit KeyOperations(KeyVault& vault, KeyWaits waits = {});

  QVariantMap deviceKey(bool create);
  QVariantMap signPrecheck();
  QVariantMap signAll(const QList<QByteArray>& messages, SignToken token);
  QVariantMap deleteDeviceKey();
  QVariantMap wrap(const QByteArray& data);
  QVariantMap unwrap(const QByteArray& data);

 private:
  struct Loaded;
  struct Load;
  Load loadDeviceKey(Deadline by);
  QVariantMap make(Deadline by);
  Deadline deviceKeyBy() const;
  Deadline secretBy() const;

  KeyVault& vault_;
  const KeyWaits waits_;
};

// {"status": status} with "detail" when one is given.
QVariantMap answer(const QString& status, const QString& detail = {});

inline constexpr const char* kDeviceKeyItem = "device-key";
inline constexpr const char* kPrivateKeyItem = "device-key.pkcs8";
inline constexpr const char* kWrapKeyItem = "wrap-key";

}  // namespace kivo::platform_keys
