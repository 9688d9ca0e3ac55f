#pragma once
// The accounts of a local account server, for tests of sessions, registration and
// recovery. It installs its routes on an AccountServer and checks every proof for real
// (kivo-proto/verify): the login proof by the transport key, the registration and
// recovery proofs by the device key of a self-signed certificate.
//
//   AccountServer server;
//   AccountModel accounts(server);         // routes and the session check installed
//
// Routes: POST /v1/login/challenge, /v1/login, /v1/register/challenge, /v1/register,
// /v1/recover/challenge, /v1/recover, /v1/recover/status, /v1/recover/cancel; GET /v1/me.
// Contacts between accounts: POST /v1/contacts (an add waits until the other side adds
// back; then both are connected, each shown the other's current device and certificate),
// POST /v1/contacts/remove, GET /v1/contacts (with the caller's waiting adds). Invites:
// POST and GET /v1/invites, DELETE /v1/invites/{invite_id}, POST /v1/invites/preview and
// /v1/invites/accept (which connects the two; an invite is used once). The event stream:
// a session's stream first gets the presence snapshot of its account's contacts (closing
// the account's earlier stream with 4009), its contacts get contact_online; the model
// pushes contact_connected, contact_removed, contact_cert_rotated (report_cert with the
// same device key) and account_status (set_status) as they happen, and revoking the
// sessions closes the streams with 4001. Presence: PUT /v1/presence keeps the account's
// address and pushes contact_online to its contacts; GET /v1/presence/{device_key} answers
// it (online while published or streaming). When an account's stream ends and no later one
// replaced it, its contacts get contact_offline and its published address is dropped.
// Other routes on the same server (the hold routes) find a request's account and reach an
// account's stream through view().
// Challenges are used once and expire (410 "expired"); a session expires after its time
// to live and is asked for on every session route (401 "unauthorized" with an error body
// otherwise). A registered name answers 409 "conflict" at the registration challenge and
// at the registration; recovery of an unknown name answers 404 "not_found". Recoveries
// stay pending until the test decides them.
//
// Answers that the model does not give by itself come from the server's scripts, which
// go first: not_approved_once and lose_answer_once are two such scripts.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivo-core/util/clock.hpp"
#include "kivo-proto/api/account.hpp"
#include "kivo-proto/api/contacts.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/username.hpp"
#include "testing/account_server.hpp"

namespace kivo::testing {

struct ModelAccount {
  Username username;
  DeviceCert cert;                        // what the server holds and answers with
  std::vector<TransportKey> login_keys;   // the transport keys a login is accepted with
  std::optional<DeviceCert> rotation;     // a pending rotation's certificate: its key logs in and promotes it
  api::AccountStatus status = api::AccountStatus::Approved;
  std::optional<DeviceCert> shown;  // what contacts are shown in place of `cert`
  std::optional<api::PeerAddr> shown_addr;  // what contacts are shown in place of the published address
};

struct ModelRecovery {
  RecoveryId id;
  RecoveryToken token;
  Username username;
  DeviceCert cert;  // the requesting device's new certificate
  api::RecoveryStatus status = api::RecoveryStatus::Pending;
  std::optional<api::DeviceInfo> device;
};

class AccountModel {
 public:
  struct Options {
    std::shared_ptr<const WallClock> clock = system_wall_clock();
    std::int64_t session_ttl = 3600;   // seconds
    std::int64_t challenge_ttl = 300;  // seconds
    api::AccountStatus new_status = api::AccountStatus::Approved;  // of a new registration
  };

  explicit AccountModel(AccountServer& server) : AccountModel(server, Options{}) {}
  AccountModel(AccountServer& server, Options options);
  AccountModel(const AccountModel&) = delete;
  AccountModel& operator=(const AccountModel&) = delete;

  // ---- accounts ----
  // A device registered under the name, logging in with its certificate's transport key.
  void add_account(const Username& name, const DeviceCert& cert,
                   api::AccountStatus status = api::AccountStatus::Approved);
  std::optional<ModelAccount> account(const Username& name) const;
  void set_status(const Username& name, api::AccountStatus status);
  // Logins with this transport key are answered 401 "unauthorized".
  void refuse_key(const TransportKey& key);
  // Keeps the certificate of the account's pending rotation: a login with its transport
  // key is accepted and makes it the account's certificate (and only login key).
  void keep_rotation(const Username& name, const DeviceCert& cert);
  // The certificate the server holds and answers logins with; the login keys stay.
  void report_cert(const Username& name, const DeviceCert& cert);

  // The account moves to another device: that certificate, its transport key the only
  // login key. Its contacts are shown the new device key.
  void move_device(const Username& name, const DeviceCert& cert);
  // Contacts of the account are shown this certificate in place of its own (none: its own).
  void show_cert(const Username& name, std::optional<DeviceCert> cert);
  // Contacts of the account are shown this address (in presence answers, the snapshot and
  // contact_online) in place of the one it published, while it has published one (none:
  // the published one).
  void show_address(const Username& name, std::optional<api::PeerAddr> addr);

  // ---- contacts and invites ----
  bool connected(const Username& a, const Username& b) const;
  // The address the account last published (PUT /v1/presence).
  std::optional<api::PeerAddr> published(const Username& name) const;
  struct State;
  // The accounts as other routes of the server see them; the handle keeps them alive.
  class View {
   public:
    // The device key of the account whose session made the request; none without one.
    std::optional<DeviceKey> device_of(const RecordedRequest& r) const;
    // Sends one event (its JSON text) to the stream of the account on that device; false
    // when it has no open stream.
    bool push_to(const DeviceKey& device, const std::string& json) const;

   private:
    friend class AccountModel;
    explicit View(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };
  View view() const { return View(s_); }
  // The account's open invites, oldest first.
  std::vector<api::InviteSummary> invites(const Username& owner) const;

  // ---- sessions and challenges ----
  void expire_session(const SessionToken& token);
  void revoke_sessions();
  // The sessions handed out, oldest first.
  std::vector<SessionToken> sessions() const;
  void expire_challenges();

  // ---- recoveries ----
  std::vector<ModelRecovery> recoveries() const;
  // Sets the recovery's status; approving with `move_name` gives the name to the
  // requesting device (its certificate, its transport key the only login key).
  void decide_recovery(const RecoveryId& id, api::RecoveryStatus status, bool move_name = true);

  // ---- scripted faults ----
  // The next call of the path is answered 403 "not_approved".
  void not_approved_once(const std::string& method, const std::string& path);
  // The next call of the path is acted on and its answer lost (the connection closes).
  void lose_answer_once(const std::string& method, const std::string& path);

 private:
  AccountServer& server_;
  std::shared_ptr<State> s_;
};

}  // namespace kivo::testing
