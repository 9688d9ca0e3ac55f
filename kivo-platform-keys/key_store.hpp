#pragma once
// Where the device key and the wrap key live: the plug-in runs every operation of its
// store on its worker thread, one at a time, and answers the UI with the map each returns
// (the answer format of answers.hpp). NoKeyStore is the store of a build that keeps no
// keys: it has no device key and cannot make one, signs nothing and wraps nothing.

#include <QByteArray>
#include <QList>
#include <QVariantMap>

#include "kivo-platform-keys/authenticator.hpp"

namespace kivo::platform_keys {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // ready + publicKey, missing, invalidated + detail or failed + detail; create makes a key
  // when there is none (or none that can be used).
  virtual QVariantMap deviceKey(bool create) = 0;
  // ok.
  virtual QVariantMap deleteDeviceKey() = 0;
  // {"status": "ok"} when signing can go on to the owner prompt, else the final answer.
  virtual QVariantMap signCheck() = 0;
  // signed + signatures (one per message, in order), or the failure; context is what the
  // owner prompt left.
  virtual QVariantMap signAll(const QList<QByteArray>& messages, const AuthContext& context) = 0;
  // ok + bytes, or the failure.
  virtual QVariantMap wrap(const QByteArray& data) = 0;
  virtual QVariantMap unwrap(const QByteArray& data) = 0;
};

class NoKeyStore final : public KeyStore {
 public:
  // missing, or failed "no key store" when asked to create one.
  QVariantMap deviceKey(bool create) override;
  QVariantMap deleteDeviceKey() override;
  // The rest: failed "no key store".
  QVariantMap signCheck() override;
  QVariantMap signAll(const QList<QByteArray>& messages, const AuthContext& context) override;
  QVariantMap wrap(const QByteArray& data) override;
  QVariantMap unwrap(const QByteArray& data) override;
};

}  // namespace kivo::platform_keys
