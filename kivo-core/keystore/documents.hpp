#pragma once
// The key store's two items: "identity" holds an IdentityDoc (device key, the current
// secrets, once registered the username and certificate, a pending rotation and a
// pending recovery) and "session" a SessionDoc (the server session). Both are CBOR
// records; the secrets are carried in plain form inside them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-core/identity/secrets.hpp"
#include "kivo-core/util/secret_bytes.hpp"
#include "kivo-core/keystore/secret_store.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/username.hpp"

namespace kivo {

inline constexpr std::string_view kIdentityItem = "identity";
inline constexpr std::string_view kSessionItem = "session";
inline constexpr std::uint16_t kIdentityDocVersion = 1;

// The transport seed and the hold secret. Read with any length; the length is tested
// where a key is taken out.
struct KeysDoc {
  SecretBytes transport;
  SecretBytes hold;

  static KeysDoc from_secrets(const TransportSecret& transport, const HoldSecret& hold);
  // Damaged "transport key" unless the stored seed is exactly 32 bytes.
  std::expected<TransportSecret, KeyStoreError> transport_secret() const;
  // Damaged "hold key" unless the stored secret is exactly 32 bytes.
  std::expected<HoldSecret, KeyStoreError> hold_secret() const;

  bool operator==(const KeysDoc&) const = default;
};

// A key rotation waiting for a login to confirm it: the new secrets and the certificate
// that names their public keys.
struct PendingDoc {
  KeysDoc keys;
  DeviceCert cert;
  bool operator==(const PendingDoc&) const = default;
};

// A username recovery that the server has not decided yet.
struct RecoveryDoc {
  RecoveryId recovery_id;
  RecoveryToken token;
  Username username;
  std::int64_t expires_at = 0;  // seconds since the Unix epoch
  bool operator==(const RecoveryDoc&) const = default;
};

struct IdentityDoc {
  std::uint16_t version = kIdentityDocVersion;  // written as 1, not tested when read
  DeviceKey device_key;
  KeysDoc keys;
  std::optional<Username> username;
  std::optional<DeviceCert> cert;  // present exactly when the device is registered
  std::optional<PendingDoc> pending;
  std::optional<RecoveryDoc> recovery;
  bool operator==(const IdentityDoc&) const = default;
};

// The server session (item "session", no version field).
struct Session {
  SessionToken token;
  std::int64_t expires_at = 0;  // seconds since the Unix epoch
  bool operator==(const Session&) const = default;
  std::string debug() const { return "Session(" + token.debug() + ", expires " + std::to_string(expires_at) + ")"; }
};
using SessionDoc = Session;

// A pending recovery as other parts of the core see it.
struct PendingRecovery {
  RecoveryId recovery_id;
  RecoveryToken token;
  Username username;
  std::int64_t expires_at = 0;
  static PendingRecovery from(const RecoveryDoc& doc) {
    return {doc.recovery_id, doc.token, doc.username, doc.expires_at};
  }
  bool operator==(const PendingRecovery&) const = default;
};

constexpr auto describe_record(std::type_identity<KeysDoc>) {
  return codec::record("KeysDoc", codec::field("transport", &KeysDoc::transport), codec::field("hold", &KeysDoc::hold));
}
constexpr auto describe_record(std::type_identity<PendingDoc>) {
  return codec::record("PendingDoc", codec::field("keys", &PendingDoc::keys), codec::field("cert", &PendingDoc::cert));
}
constexpr auto describe_record(std::type_identity<RecoveryDoc>) {
  return codec::record("RecoveryDoc", codec::field("recovery_id", &RecoveryDoc::recovery_id),
                       codec::field("token", &RecoveryDoc::token), codec::field("username", &RecoveryDoc::username),
                       codec::field("expires_at", &RecoveryDoc::expires_at));
}
constexpr auto describe_record(std::type_identity<IdentityDoc>) {
  return codec::record("IdentityDoc", codec::field("version", &IdentityDoc::version),
                       codec::field("device_key", &IdentityDoc::device_key), codec::field("keys", &IdentityDoc::keys),
                       codec::field("username", &IdentityDoc::username), codec::field("cert", &IdentityDoc::cert),
                       codec::field("pending", &IdentityDoc::pending),
                       codec::field("recovery", &IdentityDoc::recovery));
}
constexpr auto describe_record(std::type_identity<Session>) {
  return codec::record("SessionDoc", codec::field("token", &Session::token),
                       codec::field("expires_at", &Session::expires_at));
}

// The CBOR bytes of the documents, held as secrets.
SecretBytes encode_identity_doc(const IdentityDoc& doc);
SecretBytes encode_session_doc(const Session& session);
codec::Result<IdentityDoc> read_identity_doc(std::span<const std::uint8_t> bytes);
codec::Result<Session> read_session_doc(std::span<const std::uint8_t> bytes);

// Writes item "identity" (or "session"); the store's error on failure.
KeyStoreResult write_doc(SecretStore& store, const IdentityDoc& doc);
KeyStoreResult write_session_doc(SecretStore& store, const Session& session);

}  // namespace kivo
