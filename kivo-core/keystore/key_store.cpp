#include "kivo-core/keystore/key_store.hpp"

#include <mutex>

#include "kivo-core/keystore/device_key.hpp"
#include "kivo-core/util/log.hpp"
#include "kivo-proto/verify.hpp"

namespace kivo {

struct KeyStore::State {
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<DeviceSigner> signer;
  std::shared_ptr<const WallClock> clock;
  mutable std::mutex identity_mu;
  IdentityDoc identity;
  mutable std::mutex session_mu;
  std::optional<Session> session;

  // The change procedure: under the identity lock, `make` tests its preconditions
  // against the cache and gives the changed copy (or nothing: no change, no write); the
  // copy is written, and only then replaces the cache.
  template <class F>
  KeyStoreResult change(F&& make) {
    std::lock_guard lock(identity_mu);
    KeyStoreExpected<std::optional<IdentityDoc>> next = make(static_cast<const IdentityDoc&>(identity));
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return {};
    if (auto w = write_doc(*secrets, **next); !w) return w;
    identity = std::move(**next);
    return {};
  }

  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(identity_mu);
    return f(identity);
  }
};

namespace {

using NextDoc = KeyStoreExpected<std::optional<IdentityDoc>>;

NextDoc unchanged() { return std::optional<IdentityDoc>{}; }
NextDoc changed(IdentityDoc doc) { return std::optional<IdentityDoc>(std::move(doc)); }

IdentityDoc fresh_identity(const DeviceKey& device_key, const DeviceSecrets& s) {
  IdentityDoc doc;
  doc.version = kIdentityDocVersion;
  doc.device_key = device_key;
  doc.keys = KeysDoc::from_secrets(s.transport, s.hold);
  return doc;
}

void ignore_cert(const DeviceCert& cert, std::string_view why) {
  log::warn("ignoring the server's certificate (generation {}, {}): {}", cert.generation, cert.device_key, why);
}

}  // namespace

// ---- opening and wiping ----

KeyStoreExpected<KeyStore> KeyStore::open(std::shared_ptr<SecretStore> secrets, std::shared_ptr<DeviceSigner> signer,
                                          std::shared_ptr<const WallClock> clock) {
  const DeviceKey device_key = signer->device_key();

  auto item = secrets->read(kIdentityItem);
  if (!item) return std::unexpected(item.error());
  std::optional<IdentityDoc> identity;
  if (*item) {
    auto doc = read_identity_doc((*item)->span());
    (*item)->wipe();
    if (!doc) return std::unexpected(KeyStoreError::damaged("identity"));
    if (doc->device_key == device_key) {
      identity = std::move(*doc);
    } else {
      log::warn("the stored identity belongs to {}, not to the device signer's {}; starting a new identity",
                doc->device_key, device_key);
      if (auto r = secrets->remove(kSessionItem); !r) return std::unexpected(r.error());
    }
  }
  if (!identity) {
    auto keys = new_secrets();
    if (!keys) return std::unexpected(keys.error());
    IdentityDoc doc = fresh_identity(device_key, *keys);
    if (auto w = write_doc(*secrets, doc); !w) return std::unexpected(w.error());
    identity = std::move(doc);
  }

  auto session_item = secrets->read(kSessionItem);
  if (!session_item) return std::unexpected(session_item.error());
  std::optional<Session> session;
  if (*session_item) {
    auto doc = read_session_doc((*session_item)->span());
    (*session_item)->wipe();
    if (doc) {
      session = *doc;
    } else {
      // The reader's text can quote the item's content, so it stays out of the line.
      log::warn("ignoring a damaged session item; the device logs in again");
    }
  }

  if (identity->cert) {
    auto transport = identity->keys.transport_secret();
    if (!transport) return std::unexpected(transport.error());
    if (!LocalIdentity::from_parts(std::move(*transport), *identity->cert)) {
      return std::unexpected(KeyStoreError::damaged("identity"));
    }
  }

  auto state = std::make_shared<State>();
  state->secrets = std::move(secrets);
  state->signer = std::move(signer);
  state->clock = std::move(clock);
  state->identity = std::move(*identity);
  state->session = std::move(session);
  return KeyStore(std::move(state));
}

KeyStoreResult KeyStore::wipe(SecretStore& secrets) {
  KeyStoreResult first;
  for (std::string_view item : {kSessionItem, kIdentityItem, kDeviceKeyItem}) {
    if (auto r = secrets.remove(item); !r && first) first = std::move(r);
  }
  return first;
}

// ---- reading ----

DeviceKey KeyStore::device_key() const {
  return s_->read([](const IdentityDoc& d) { return d.device_key; });
}

std::optional<Username> KeyStore::username() const {
  return s_->read([](const IdentityDoc& d) { return d.username; });
}

std::optional<DeviceCert> KeyStore::cert() const {
  return s_->read([](const IdentityDoc& d) { return d.cert; });
}

bool KeyStore::is_registered() const {
  return s_->read([](const IdentityDoc& d) { return d.cert.has_value(); });
}

std::optional<Session> KeyStore::session() const {
  std::lock_guard lock(s_->session_mu);
  return s_->session;
}

KeyStoreExpected<LocalIdentity> KeyStore::identity() const {
  auto parts = s_->read([](const IdentityDoc& d) -> KeyStoreExpected<std::pair<TransportSecret, DeviceCert>> {
    if (!d.cert) return std::unexpected(KeyStoreError::not_registered());
    auto t = d.keys.transport_secret();
    if (!t) return std::unexpected(t.error());
    return std::pair{std::move(*t), *d.cert};
  });
  if (!parts) return std::unexpected(parts.error());
  auto id = LocalIdentity::from_parts(std::move(parts->first), std::move(parts->second));
  if (!id) return std::unexpected(KeyStoreError::identity_failure(id.error()));
  return std::move(*id);
}

KeyStoreExpected<TransportKey> KeyStore::transport_key() const {
  auto t = s_->read([](const IdentityDoc& d) { return d.keys.transport_secret(); });
  if (!t) return std::unexpected(t.error());
  auto k = t->public_key();
  if (!k) return std::unexpected(KeyStoreError::identity_failure(k.error()));
  return *k;
}

KeyStoreExpected<HoldSecret> KeyStore::hold_secret() const {
  return s_->read([](const IdentityDoc& d) { return d.keys.hold_secret(); });
}

KeyStoreExpected<DeviceSecrets> KeyStore::current_secrets() const {
  return s_->read([](const IdentityDoc& d) -> KeyStoreExpected<DeviceSecrets> {
    auto t = d.keys.transport_secret();
    if (!t) return std::unexpected(t.error());
    auto h = d.keys.hold_secret();
    if (!h) return std::unexpected(h.error());
    return DeviceSecrets{std::move(*t), std::move(*h)};
  });
}

KeyStoreExpected<std::optional<TransportSecret>> KeyStore::login_secret(bool pending) const {
  return s_->read([pending](const IdentityDoc& d) -> KeyStoreExpected<std::optional<TransportSecret>> {
    const KeysDoc* keys = &d.keys;
    if (pending) {
      if (!d.pending) return std::optional<TransportSecret>{};
      keys = &d.pending->keys;
    }
    auto t = keys->transport_secret();
    if (!t) return std::unexpected(t.error());
    return std::optional<TransportSecret>(std::move(*t));
  });
}

std::optional<DeviceCert> KeyStore::pending_cert() const {
  return s_->read([](const IdentityDoc& d) -> std::optional<DeviceCert> {
    if (!d.pending) return std::nullopt;
    return d.pending->cert;
  });
}

std::optional<PendingRecovery> KeyStore::pending_recovery() const {
  return s_->read([](const IdentityDoc& d) -> std::optional<PendingRecovery> {
    if (!d.recovery) return std::nullopt;
    return PendingRecovery::from(*d.recovery);
  });
}

std::shared_ptr<DeviceSigner> KeyStore::signer() const { return s_->signer; }

KeyStoreExpected<LocalIdentity> KeyStore::offline_identity(const SoftwareDeviceSigner& signer) const {
  if (signer.device_key() != device_key()) {
    return std::unexpected(KeyStoreError::identity_failure(IdentityError::cert_mismatch()));
  }
  auto secrets = current_secrets();
  if (!secrets) return std::unexpected(secrets.error());
  auto id = LocalIdentity::certify(signer, secrets->transport, secrets->hold, 1, s_->clock->unix_seconds());
  if (!id) return std::unexpected(KeyStoreError::identity_failure(id.error()));
  return std::move(*id);
}

// ---- changing ----

KeyStoreResult KeyStore::save_session(const Session& session) {
  if (auto w = write_session_doc(*s_->secrets, session); !w) return w;
  std::lock_guard lock(s_->session_mu);
  s_->session = session;
  return {};
}

KeyStoreResult KeyStore::clear_session(const SessionToken& token) {
  std::lock_guard lock(s_->session_mu);
  if (!s_->session || s_->session->token != token) return {};
  s_->session.reset();
  return s_->secrets->remove(kSessionItem);
}

KeyStoreResult KeyStore::finish_registration(const Username& username, const DeviceCert& cert) {
  return s_->change([&](const IdentityDoc& cur) -> NextDoc {
    auto transport = cur.keys.transport_secret();
    if (!transport) return std::unexpected(transport.error());
    if (auto id = LocalIdentity::from_parts(std::move(*transport), cert); !id) {
      return std::unexpected(KeyStoreError::identity_failure(id.error()));
    }
    IdentityDoc next = cur;
    next.username = username;
    next.cert = cert;
    next.pending.reset();
    next.recovery.reset();
    return changed(std::move(next));
  });
}

KeyStoreResult KeyStore::save_pending(const TransportSecret& transport, const HoldSecret& hold,
                                      const DeviceCert& cert) {
  return s_->change([&](const IdentityDoc& cur) -> NextDoc {
    if (!cur.cert) return std::unexpected(KeyStoreError::not_registered());
    if (auto id = LocalIdentity::from_parts(transport, cert); !id) {
      return std::unexpected(KeyStoreError::identity_failure(id.error()));
    }
    IdentityDoc next = cur;
    next.pending = PendingDoc{KeysDoc::from_secrets(transport, hold), cert};
    return changed(std::move(next));
  });
}

KeyStoreResult KeyStore::drop_pending() {
  return s_->change([](const IdentityDoc& cur) -> NextDoc {
    if (!cur.pending) return unchanged();
    IdentityDoc next = cur;
    next.pending.reset();
    return changed(std::move(next));
  });
}

KeyStoreExpected<std::optional<DeviceCert>> KeyStore::promote_pending() {
  std::optional<DeviceCert> promoted;
  auto r = s_->change([&](const IdentityDoc& cur) -> NextDoc {
    if (!cur.pending) return unchanged();
    IdentityDoc next = cur;
    next.keys = cur.pending->keys;
    next.cert = cur.pending->cert;
    next.pending.reset();
    promoted = next.cert;
    return changed(std::move(next));
  });
  if (!r) return std::unexpected(r.error());
  return promoted;
}

KeyStoreResult KeyStore::adopt_server_cert(const DeviceCert& cert) {
  return s_->change([&](const IdentityDoc& cur) -> NextDoc {
    if (cur.cert && *cur.cert == cert) return unchanged();
    // A server must not be able to install another device's certificate, one that does
    // not verify, or an older generation over a newer one: every peer would refuse it.
    if (cert.device_key != cur.device_key) {
      ignore_cert(cert, "it is for another device key");
      return unchanged();
    }
    if (!cert.verify_self_signature()) {
      ignore_cert(cert, "its signature does not verify");
      return unchanged();
    }
    if (cur.cert && cert.generation < cur.cert->generation) {
      ignore_cert(cert, "it is older than the stored generation " + std::to_string(cur.cert->generation));
      return unchanged();
    }
    auto transport = cur.keys.transport_secret();
    if (!transport) return std::unexpected(transport.error());
    if (!LocalIdentity::from_parts(std::move(*transport), cert)) {
      ignore_cert(cert, "it does not match the transport key");
      return unchanged();
    }
    auto hold = cur.keys.hold_secret();
    if (!hold) return std::unexpected(hold.error());
    if (hold->public_key() != cert.hold_key) {
      ignore_cert(cert, "it does not match the hold key");
      return unchanged();
    }
    IdentityDoc next = cur;
    next.cert = cert;
    return changed(std::move(next));
  });
}

KeyStoreResult KeyStore::save_recovery(const RecoveryDoc& recovery) {
  return s_->change([&](const IdentityDoc& cur) -> NextDoc {
    if (cur.cert) return std::unexpected(KeyStoreError::storage("device is already registered"));
    IdentityDoc next = cur;
    next.recovery = recovery;
    return changed(std::move(next));
  });
}

KeyStoreResult KeyStore::end_recovery_unused() {
  return s_->change([](const IdentityDoc& cur) -> NextDoc {
    if (!cur.recovery) return unchanged();
    auto fresh = new_secrets();
    if (!fresh) return std::unexpected(fresh.error());
    IdentityDoc next = cur;
    next.recovery.reset();
    next.keys = KeysDoc::from_secrets(fresh->transport, fresh->hold);
    return changed(std::move(next));
  });
}

std::string KeyStore::debug() const {
  return s_->read([](const IdentityDoc& d) {
    return "KeyStore(device " + d.device_key.debug() + ", username " + (d.username ? d.username->debug() : "none") +
           ", generation " + (d.cert ? std::to_string(d.cert->generation) : "none") + ")";
  });
}

// ---- free functions ----

std::vector<std::uint8_t> login_message(const Nonce& nonce, const TransportKey& transport_key) {
  return login_proof_bytes(nonce, transport_key);
}

KeyStoreExpected<DeviceSecrets> new_secrets() {
  auto t = TransportSecret::generate();
  if (!t) return std::unexpected(KeyStoreError::identity_failure(t.error()));
  auto h = HoldSecret::generate();
  if (!h) return std::unexpected(KeyStoreError::identity_failure(h.error()));
  return DeviceSecrets{std::move(*t), std::move(*h)};
}

}  // namespace kivo
