/*
 * Implements a store without keys: with nothing stored, a lookup says missing and a deletion is
 * already done, while whatever needs a key fails.
 */
#include "kivo-platform-keys/key_store.hpp"

#include "kivo-platform-keys/answers.hpp"

namespace kivo::platform_keys {

namespace {
QVariantMap noStore() { return status(QStringLiteral("failed"), QStringLiteral("no key store")); }
}  // namespace

QVariantMap NoKeyStore::deviceKey(bool create) { return create ? noStore() : status(QStringLiteral("missing")); }
QVariantMap NoKeyStore::deleteDeviceKey() { return status(QStringLiteral("ok")); }
// Failing here ends a sign call before the owner is asked for a password.
QVariantMap NoKeyStore::signCheck() { return noStore(); }
QVariantMap NoKeyStore::signAll(const QList<QByteArray>&, const AuthContext&) { return noStore(); }
QVariantMap NoKeyStore::wrap(const QByteArray&) { return noStore(); }
QVariantMap NoKeyStore::unwrap(const QByteArray&) { return noStore(); }

}  // namespace kivo::platform_keys
