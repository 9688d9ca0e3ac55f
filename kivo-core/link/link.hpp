#pragma once
// The server link: ServerLink is the facade the application opens for a data directory,
// asks about contacts and the account, and shuts down. Behind it sits Shared
// (internal/shared.hpp), the state that the facade, the link's tasks and the adapters the
// engine is given have in common; it lives as long as any of them holds it. The facade
// does not hand it out: the library's own sources reach it through internal/link_access.hpp,
// tests through testing/link_probe.hpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/engine/executors.hpp"
#include "kivo-core/keystore/key_store.hpp"
#include "kivo-core/link/client.hpp"
#include "kivo-core/link/directory.hpp"
#include "kivo-core/link/errors.hpp"
#include "kivo-core/link/link_event.hpp"
#include "kivo-core/link/tls.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-proto/api/account.hpp"
#include "kivo-proto/api/contacts.hpp"

namespace kivo::testing {
struct LinkProbe;  // the tests' reach into a link's Shared (testing/link_probe.hpp)
}

namespace kivo {
struct DeviceDescriptor;  // kivo-core/device/descriptor.hpp
}

namespace kivo::engine {
class EngineControl;  // kivo-core/engine/control.hpp
struct EngineConfig;  // kivo-core/engine/config.hpp
}

namespace kivo::api {
struct ServerEvent;            // kivo-proto/api/events.hpp
struct TransferReportRequest;  // kivo-proto/api/report.hpp
}

namespace kivo::link {

class Shared;          // the link's state (internal/shared.hpp)
class LinkEngine;      // the engine calls the link makes (link_engine.hpp)

namespace detail {
struct LinkAccess;  // the library's own reach into a link's Shared (internal/link_access.hpp)
}

inline constexpr std::string_view kPinsFileName = "contacts.cbor";

struct LinkConfig {
  std::string server_url;           // trimmed by the caller
  std::filesystem::path link_dir;   // the data directory's "link"
  std::optional<std::string> relay_url;  // handed to the engine; put to the URL rule at open
  TlsRoots tls_roots = TlsRoots::embedded();
  ClientOptions client;
  Duration stream_backoff = std::chrono::milliseconds(500);  // first reconnect and presence retry delay
  Duration stream_backoff_max = std::chrono::seconds(30);    // longest of them
  Duration stream_silence = std::chrono::seconds(75);        // silence limit of one event-stream connection
  Duration miss_refresh_interval = std::chrono::seconds(5);  // least time between refreshes on an unknown key
  // The monotonic clock the refresh spacing is measured on; tests move it by hand.
  std::shared_ptr<const MonoClock> mono_clock = system_mono_clock();
  bool allow_plain_http = false;                             // the operator's opt-in to http:// URLs
  std::shared_ptr<const WallClock> clock = system_wall_clock();  // now, for session freshness and certificates
  ClientSeams seams;                                         // only tests change these
  Duration miss_refresh_timeout = std::chrono::seconds(5);  // longest refresh on an unknown key
  Duration presence_timeout = std::chrono::seconds(10);      // longest presence look-up
  // The byte behind the loops' jitter; none: one from the system's random source. Tests set it.
  std::function<std::uint8_t()> jitter_byte;
  // The loops' back-off, retry and settle waits; tests run them on a fake clock.
  async::SleepFor sleep_for = async::sleep_for;
};

// A fresh certificate (generation 1, now, the current secrets) signed by the device key,
// and the registration proof signed with it.
struct SignedRegistration {
  DeviceCert cert;
  EcdsaSignature proof;
};

// What a recovery's status query, cancel or applied status leaves behind.
struct RecoveryOutcome {
  enum class Kind {
    Open,        // nothing changed: the request is still open (or there was nothing to do)
    Registered,  // approved: the device is registered under `username`
    Rejected,    // rejected by the server; gone from the key store
    Closed,      // closed, cancelled or unknown to the server; gone from the key store
  };
  Kind kind = Kind::Open;
  std::optional<Username> username;  // Registered only

  static RecoveryOutcome of(Kind k) { return {k, std::nullopt}; }
  static RecoveryOutcome registered(Username u) { return {Kind::Registered, std::move(u)}; }
  std::string debug() const;
  bool operator==(const RecoveryOutcome&) const = default;
};

// The error of a failed recovery call: Unauthorized or Expired is ChallengeExpired,
// NotFound is UsernameNotTaken, anything else is Api.
LinkError recover_error(const Username& username, ApiCallError e);

// An optional observer of the link.
class LinkHooks {
 public:
  virtual ~LinkHooks() = default;
  // Each held-transfer event of the server's stream.
  virtual void hold_event(const api::ServerEvent&) {}
  // A connection of the event stream is online.
  virtual void online() {}
};

// The contacts as the application lists them: every pin that is connected or questioned,
// in username order (byte order, a prefix first), and the waiting adds in the server's order.
struct ContactsView {
  std::vector<ContactInfo> contacts;
  std::vector<api::WaitingAdd> waiting;
};

class ServerLink {
 public:
  struct Opened;

  // Makes the client (the server URL's rule), checks the relay URL, creates the link
  // directory and reads its pins and account status. Starts nothing. Sockets live on
  // executors.work, file work runs on executors.blocking.
  static LinkResult<Opened> open(LinkConfig config, KeyStore keys, engine::Executors executors);

  // Sets the stop value and Stopped, then waits for a pin update under way.
  boost::asio::awaitable<void> shutdown() const;
  // After shutdown: waits at most `limit` for the event and presence loops to end (their
  // frames hold the link); false when one still runs.
  boost::asio::awaitable<bool> loops_ended(Duration limit) const;

  LinkState state() const;
  // The event stream connects again at once.
  void reconnect_events() const;
  std::optional<api::AccountStatus> account_status() const;
  // Whether the key store holds a registration, and the username it is registered under.
  bool is_registered() const;
  std::optional<Username> username() const;
  // Reads the account status from the server and stores it.
  boost::asio::awaitable<LinkResult<api::AccountStatus>> fetch_account() const;
  // Logs in and saves the session: a pending key rotation completes when the server
  // refuses the current keys and takes the pending ones.
  boost::asio::awaitable<LinkResult<void>> login() const;
  // None for a text that is no username or no pin.
  std::optional<ContactInfo> contact(std::string_view username) const;
  ContactsView contacts() const;
  // The device key of a trusted contact: InvalidUsername, NotAContact or KeyChanged otherwise.
  LinkResult<DeviceKey> device_of(std::string_view username) const;
  void set_hooks(std::shared_ptr<LinkHooks> hooks) const;

  // ---- start and the engine ----
  // Starts the event stream task (once; later calls do nothing). On the core's runtime.
  void start() const;
  // Hands the link the running engine: link_connected at once while Online; the first
  // attach starts the presence task, later ones wake it.
  void attach(engine::EngineControl control) const;
  void attach_engine(std::shared_ptr<LinkEngine> engine) const;
  // The engine's configuration: the key store's identity, the relay, one ServerDirectory
  // as contacts and addresses and the link's hold service (LinkHold); the transfer store,
  // the accept policy and the album hooks are left to the application. KeyStore when
  // there is no identity.
  LinkResult<engine::EngineConfig> engine_config(std::filesystem::path dir) const;

  // ---- contacts ----
  // Adds a person by username: the ContactInfo when the two are connected now, none while
  // the add waits for the other side.
  boost::asio::awaitable<LinkResult<std::optional<ContactInfo>>> add_contact(std::string username) const;
  // Removes the contact on the server, then forgets its pin and cuts its device off.
  boost::asio::awaitable<LinkResult<void>> remove_contact(std::string username) const;
  // Marks a pinned contact as one of the user's own devices, or not.
  boost::asio::awaitable<LinkResult<void>> set_mine(std::string username, bool mine) const;
  // Reloads the contacts from the server; the view after the reload.
  boost::asio::awaitable<LinkResult<ContactsView>> refresh_contacts() const;

  // ---- invites ----
  boost::asio::awaitable<LinkResult<api::CreateInviteResponse>> create_invite() const;
  boost::asio::awaitable<LinkResult<void>> cancel_invite(InviteId id) const;
  // The user's own open invites.
  boost::asio::awaitable<LinkResult<api::InviteList>> invites() const;
  // Whose invite it is; its certificate checked, nothing stored.
  boost::asio::awaitable<LinkResult<api::InvitePreview>> preview_invite(InviteToken token) const;
  // Accepts the invite and adopts its maker as a contact.
  boost::asio::awaitable<LinkResult<ContactInfo>> accept_invite(InviteToken token) const;

  // ---- registration and recovery (no session on any of their calls) ----
  // Claims a free username for this device; gives the username the server registered.
  boost::asio::awaitable<LinkResult<Username>> register_name(std::string username, DeviceDescriptor device) const;
  // Asks to take over a username registered to another device; the request stays open in
  // the key store until the server decides.
  boost::asio::awaitable<LinkResult<PendingRecovery>> recover_start(std::string username,
                                                                    DeviceDescriptor device) const;
  // Asks the server for the open request's decision and applies it.
  boost::asio::awaitable<LinkResult<RecoveryOutcome>> recover_status() const;
  // Cancels the open request; an approval that crossed the cancel still registers.
  boost::asio::awaitable<LinkResult<RecoveryOutcome>> recover_cancel() const;
  std::optional<PendingRecovery> pending_recovery() const;

  // ---- push token and transfer reports (session calls without an answer body) ----
  // PUT /v1/push-token with the token exactly as given.
  boost::asio::awaitable<LinkResult<void>> set_push_token(api::PushPlatform platform, std::string token) const;
  // DELETE /v1/push-token.
  boost::asio::awaitable<LinkResult<void>> clear_push_token() const;
  // POST /v1/transfers/report with the report as it is. A failed call stays Api with its
  // status, code and retry-after, so that the outbox can tell a refusal from a pause.
  boost::asio::awaitable<LinkResult<void>> report_transfer(api::TransferReportRequest report) const;

  // The steps they share.
  boost::asio::awaitable<LinkResult<SignedRegistration>> sign_registration(Nonce nonce, Username username) const;
  // Logs in with the current keys and, when the server takes them, stores the username
  // and certificate it holds for this device. None: the server refuses these keys.
  boost::asio::awaitable<LinkResult<std::optional<Username>>> recover_registration() const;
  // Forgets the account status and reads it afresh; never fails.
  boost::asio::awaitable<void> after_registration() const;
  boost::asio::awaitable<LinkResult<RecoveryOutcome>> apply_recovery_status(api::RecoveryStatus status) const;

  std::string debug() const;

 private:
  friend struct detail::LinkAccess;
  friend struct kivo::testing::LinkProbe;

  // Sets the stop value when the last copy of the link goes.
  class StopOnDrop {
   public:
    explicit StopOnDrop(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    StopOnDrop(const StopOnDrop&) = delete;
    StopOnDrop& operator=(const StopOnDrop&) = delete;
    ~StopOnDrop();

   private:
    std::shared_ptr<Shared> shared_;
  };

  explicit ServerLink(std::shared_ptr<Shared> s);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<StopOnDrop> stop_on_drop_;
};

// The invite token of an invite link or bare code: white space trimmed, what follows the
// last "/i/", trailing "/" removed, cut at the first "?" or "#", then 43 characters of
// unpadded base64url. BadInvite otherwise.
LinkResult<InviteToken> parse_invite(std::string_view text);

struct ServerLink::Opened {
  ServerLink link;
  async::Receiver<LinkEvent> events;
};

}  // namespace kivo::link
