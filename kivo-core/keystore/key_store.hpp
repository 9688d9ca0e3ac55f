#pragma once
// The one owner of the device's own identity and server session. It keeps item
// "identity" and item "session" in memory and writes every change through to its secret
// store before the memory copy changes; a failed write leaves both as they were.
//
// KeyStore is a cheap shared handle. Two locks: the identity lock guards the cached
// identity and is held across every write of item "identity" (so those writes are
// serialised); the session lock guards the cached session. No operation holds both.
// Operations are synchronous and block on file I/O; callers on the runtime either accept
// the short block or run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/identity/local_identity.hpp"
#include "kivo-core/identity/secrets.hpp"
#include "kivo-core/identity/signer.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo-core/keystore/documents.hpp"
#include "kivo-core/keystore/secret_store.hpp"
#include "kivo-core/util/clock.hpp"

namespace kivo {

// The current transport and hold secrets, in that order.
struct DeviceSecrets {
  TransportSecret transport;
  HoldSecret hold;
};

template <class T>
using KeyStoreExpected = std::expected<T, KeyStoreError>;

class KeyStore {
 public:
  // Loads item "identity" (creating a fresh unregistered identity when it is absent or
  // belongs to another device key, which also deletes the session) and item "session".
  // `clock` gives the issue time of self-issued certificates.
  static KeyStoreExpected<KeyStore> open(std::shared_ptr<SecretStore> secrets, std::shared_ptr<DeviceSigner> signer,
                                         std::shared_ptr<const WallClock> clock = system_wall_clock());
  // Deletes "session", "identity" and "device-key", in that order; an item that cannot be
  // deleted does not keep the others, and the first such failure is the answer. No open
  // store's cache is touched.
  static KeyStoreResult wipe(SecretStore& secrets);

  // ---- reading ----
  DeviceKey device_key() const;
  std::optional<Username> username() const;
  std::optional<DeviceCert> cert() const;
  bool is_registered() const;
  std::optional<Session> session() const;
  // NotRegistered without a certificate.
  KeyStoreExpected<LocalIdentity> identity() const;
  KeyStoreExpected<TransportKey> transport_key() const;
  KeyStoreExpected<HoldSecret> hold_secret() const;
  KeyStoreExpected<DeviceSecrets> current_secrets() const;
  // The pending rotation's transport secret when `pending` is set (nothing when no
  // rotation is pending), else the current one.
  KeyStoreExpected<std::optional<TransportSecret>> login_secret(bool pending) const;
  std::optional<DeviceCert> pending_cert() const;
  std::optional<PendingRecovery> pending_recovery() const;
  std::shared_ptr<DeviceSigner> signer() const;
  // A fresh self-issued certificate (generation 1, now) over the current secrets, signed
  // by the software signer, which must hold this identity's device key. Writes nothing.
  KeyStoreExpected<LocalIdentity> offline_identity(const SoftwareDeviceSigner& signer) const;

  // ---- changing ----
  // Writes item "session", then caches it. Callers do not save two sessions at once.
  KeyStoreResult save_session(const Session& session);
  // Only when the cached session holds exactly this token: clears the cache, then
  // deletes the item (a failed delete leaves the cache cleared).
  KeyStoreResult clear_session(const SessionToken& token);
  // The certificate must fit the current transport secret; sets the username and the
  // certificate and clears any pending rotation and recovery.
  KeyStoreResult finish_registration(const Username& username, const DeviceCert& cert);
  // Registered only; the certificate must fit the given transport secret.
  KeyStoreResult save_pending(const TransportSecret& transport, const HoldSecret& hold, const DeviceCert& cert);
  KeyStoreResult drop_pending();
  // Makes the pending keys and certificate current; gives the promoted certificate, or
  // nothing (and writes nothing) when no rotation is pending.
  KeyStoreExpected<std::optional<DeviceCert>> promote_pending();
  // Takes the certificate that the server holds for this device when it is for this
  // device key, verifies, does not go back to an older generation, and fits the current
  // transport and hold secrets. Any other certificate is ignored with a log line, and the
  // call still succeeds.
  KeyStoreResult adopt_server_cert(const DeviceCert& cert);
  // Unregistered only ("device is already registered" otherwise).
  KeyStoreResult save_recovery(const RecoveryDoc& recovery);
  // When a recovery is pending: clears it and replaces both current secrets with fresh ones.
  KeyStoreResult end_recovery_unused();

  std::string debug() const;

 private:
  struct State;
  explicit KeyStore(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The message the transport secret signs at login (the login proof).
std::vector<std::uint8_t> login_message(const Nonce& nonce, const TransportKey& transport_key);
// A fresh transport seed and hold secret; IdentityFailure(RandomFailed) when the random
// source fails.
KeyStoreExpected<DeviceSecrets> new_secrets();

}  // namespace kivo
