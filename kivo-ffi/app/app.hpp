#pragma once
// App: the one application object of a data directory. App::start lays the directory
// out, loads the history, opens the wrapped secret store (every item unwrapped once
// through the UI), builds the view model, the report outbox and the history writer,
// spawns the event pump and the outbox's task, and only then, under `control`, opens the
// identity: the device key, the key store, the server link and, when the device is
// registered and its account allows it, the engine. The App is the event pump's host:
// the pump folds its inputs into the model and acts on the App through PumpHost.
//
// Its face is the C API's operations and reads (and the current link, which the report
// outbox's sink reads); its parts (the engine slot, `control`, the model and the sink,
// the outbox, the history writer) and its own steps (identity, registration, engine
// control and retry, the pump's side) are private: the pump reaches them only through
// PumpHost, tests through AppInternals (tests/app_internals.hpp).
//
// Locks: `control` (asynchronous) serialises identity and engine control and is held
// across their waits. The engine slot is an asynchronous read-write lock: operations on
// the engine read it, start and stop write it only to put the engine in or take it out.
// The link, album, guest and sink slots and the model sit behind plain locks held only to
// copy, swap or update, never across a wait; the sink's before the model's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/albums/service.hpp"
#include "kivo-core/engine/config.hpp"
#include "kivo-core/engine/engine.hpp"
#include "kivo-core/guest/candidates.hpp"
#include "kivo-core/guest/receiver.hpp"
#include "kivo-core/keystore/key_store.hpp"
#include "kivo-core/link/link.hpp"
#include "kivo-core/util/channel.hpp"
#include "kivo-core/util/locked.hpp"
#include "kivo-core/util/notify.hpp"
#include "kivo-core/util/runtime.hpp"
#include "kivo-core/util/rwlock.hpp"
#include "kivo-core/util/sync.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/util/watch.hpp"
#include "kivo-ffi/app/accept.hpp"
#include "kivo-ffi/app/guest_control.hpp"
#include "kivo-ffi/app/history_writer.hpp"
#include "kivo-ffi/app/keys/callbacks.hpp"
#include "kivo-ffi/app/keys/slot.hpp"
#include "kivo-ffi/app/keys/wrapped_store.hpp"
#include "kivo-ffi/app/model/flush.hpp"
#include "kivo-ffi/app/pump.hpp"
#include "kivo-ffi/app/types/account.hpp"
#include "kivo-ffi/app/types/albums.hpp"
#include "kivo-ffi/app/types/contacts.hpp"
#include "kivo-ffi/app/types/engine.hpp"
#include "kivo-ffi/app/types/error.hpp"
#include "kivo-ffi/app/types/events.hpp"
#include "kivo-ffi/app/types/guest.hpp"
#include "kivo-ffi/app/types/invites.hpp"
#include "kivo-ffi/app/types/transfers.hpp"

namespace kivo::reports {
class ReportQueue;
}

namespace kivo::app {

class App;
struct Claimed;
namespace test {
struct AppInternals;
}

template <class T = void>
using AppResult = std::expected<T, KivoError>;

// The metered prompt threshold of the configuration (see accept.hpp).
std::uint64_t prompt_bytes_of(const KivoConfig& config);

// The relay URL of a link: the configured one unless blank, else "https://relay." and
// what follows a server URL's "https://api." without its trailing "/"; else none.
std::optional<std::string> relay_url_of(const KivoConfig& config);

// The six directories of a data directory.
struct Paths {
  std::filesystem::path keys;  // "keys-wrapped" with key callbacks, else "keys"
  std::filesystem::path link;
  std::filesystem::path state;
  std::filesystem::path history;
  std::filesystem::path albums;
  std::filesystem::path save;  // the configuration's save folder

  static Paths of(const std::filesystem::path& data, const KivoConfig& config, bool platform_keys);
};

// How an App is made beyond its configuration. The defaults are those of the running
// system; tests shorten the waits, bind the engine to loopback and trust the test
// server's CA.
struct AppOptions {
  // None: the process's runtime.
  async::Runtime* runtime = nullptr;
  KeyTiming key_timing;
  // Tests only: the waits and sockets of the engine.
  std::optional<engine::EngineTiming> engine_timing;
  std::optional<engine::EngineBinding> engine_binding;
  // Tests only: the link trusts just this CA (DER) instead of the build's roots.
  std::optional<std::vector<std::uint8_t>> server_ca;
  // Tests only: the link's client waits.
  std::optional<link::ClientOptions> link_client;
  // The engine retry's first wait and its ceiling.
  std::chrono::milliseconds retry_first{2000};
  std::chrono::milliseconds retry_max{60000};
  // The engine retry's wait; tests run it on a fake clock.
  async::SleepFor retry_sleep = async::sleep_for;
  // Guest receive: the link's durations and the interface check's period; where the
  // interfaces come from (none: guest::local_candidates).
  GuestTiming guest_timing;
  guest::CandidateSource candidates;
  // Tests only: what a guest link takes from the system, its clock and sweep among them.
  guest::Hooks guest_hooks;
  // Replaces the event pump (none: the real one); it must end once the shutdown watch
  // turns true.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<App>, InputReceiver)> pump;
  // Counts the App's tasks (the pump, the outbox's, the forwarders, the engine retry,
  // guest receive's) while they run; none: a count of its own. Tests wait on it for
  // their end after the shutdown.
  std::shared_ptr<async::Active> tasks;
};

class App : public PumpHost, public std::enable_shared_from_this<App> {
  struct Private {};

 public:
  // Called only by init, with the canonical data directory. Steps 2 to 5 fail before any
  // task exists; a failed identity opening sets the shutdown watch for the tasks started.
  static boost::asio::awaitable<AppResult<std::shared_ptr<App>>> start(KivoConfig config, std::filesystem::path data,
                                                                       std::shared_ptr<KeyCallbacks> callbacks,
                                                                       AppOptions options = {});

  App(Private, KivoConfig config, Paths paths, AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // The link in the slot; the report outbox's sink reads it.
  std::optional<link::ServerLink> link() const;

  // Keeps the token and sends it now when the device is registered, else after the
  // registration. Does not take `control`.
  boost::asio::awaitable<AppResult<>> set_push_token(std::string platform, std::string token);

  // ---- sending ----
  // One transfer to the peer and, for an album, a copy to every other member with a
  // device; the main transfer's id.
  boost::asio::awaitable<AppResult<std::string>> send(std::string peer, std::vector<std::string> paths,
                                                      std::vector<std::optional<std::string>> names,
                                                      std::optional<std::string> note,
                                                      std::optional<std::string> album);
  // Cancels a send or cancels (declines) a receive.
  boost::asio::awaitable<AppResult<>> cancel(std::string id);

  // ---- guest receive (guest_control.cpp) ----
  // The running link's view; else a link started on the best local interface. Starts run
  // one at a time.
  boost::asio::awaitable<AppResult<GuestLinkView>> guest_start();
  // Stops guest receive (after a start in progress); nothing without a running link.
  boost::asio::awaitable<void> guest_stop();

  // ---- account, contacts and invites (registration.cpp, account.cpp, contacts.cpp,
  // invites.cpp) ----
  // Usernames are taken as typed ("@Team.Box" is team.box). Registration, recovery, its
  // status and cancellation and the wipe take `control` after their first checks and
  // hold it until their answer is read from the model.
  // Registers this device under the username ("register" is a keyword).
  boost::asio::awaitable<AppResult<IdentityStatus>> register_device(std::string username, DeviceDescriptor device);
  // Asks for a username of another device to be given to this one.
  boost::asio::awaitable<AppResult<IdentityStatus>> recover_username(std::string username, DeviceDescriptor device);
  boost::asio::awaitable<AppResult<RecoveryProgress>> recovery_status();
  boost::asio::awaitable<AppResult<RecoveryProgress>> cancel_recovery();
  boost::asio::awaitable<AppResult<IdentityStatus>> check_account_status();
  // A full login even with a session cached.
  boost::asio::awaitable<AppResult<>> login();
  // Back to unregistered; keyStore when a key item could not be deleted (the UI then
  // keeps the platform's device key).
  boost::asio::awaitable<AppResult<IdentityStatus>> wipe_identity();
  boost::asio::awaitable<AppResult<IdentityStatus>> identity_status();
  boost::asio::awaitable<AppResult<ContactList>> contacts();
  boost::asio::awaitable<AppResult<ContactList>> refresh_contacts();
  boost::asio::awaitable<AppResult<AddContactResult>> add_contact(std::string username);
  boost::asio::awaitable<AppResult<>> remove_contact(std::string username);
  boost::asio::awaitable<AppResult<>> set_my_device(std::string username, bool mine);
  boost::asio::awaitable<AppResult<InviteView>> create_invite();
  boost::asio::awaitable<AppResult<std::vector<InviteSummaryView>>> invites();
  boost::asio::awaitable<AppResult<>> cancel_invite(std::string invite_id);
  boost::asio::awaitable<AppResult<InvitePreviewView>> preview_invite(std::string code);
  boost::asio::awaitable<AppResult<ContactView>> accept_invite(std::string code);

  // ---- transfer, album, guest and device calls of the API ----
  // Transfer, album and batch ids are trimmed unpadded base64url texts. Once the App has
  // shut down the calls fail with shutDown, but for guest_allow and guest_decline (no
  // link: notAllowed), guest_stop and shutdown (nothing to do).
  // Transfer control (transfer_control.cpp): the engine's command for the transfer.
  boost::asio::awaitable<AppResult<>> accept(std::string id);
  // The same as cancel.
  boost::asio::awaitable<AppResult<>> decline(std::string id);
  boost::asio::awaitable<AppResult<>> pause(std::string id);
  boost::asio::awaitable<AppResult<>> resume(std::string id);
  boost::asio::awaitable<AppResult<>> pause_all();
  boost::asio::awaitable<AppResult<>> resume_all();
  // Dials the transfer's peer device now.
  boost::asio::awaitable<AppResult<>> retry(std::string id);
  // The same sources to the same person again (in the same album while allowed); the new
  // transfer's id.
  boost::asio::awaitable<AppResult<std::string>> send_again(std::string id);
  // Albums (albums_api.cpp): the album as the model shows it after the change.
  boost::asio::awaitable<AppResult<AlbumView>> create_album(std::string name, std::vector<std::string> members);
  boost::asio::awaitable<AppResult<AlbumView>> rename_album(std::string album, std::string name);
  boost::asio::awaitable<AppResult<AlbumView>> set_album_members(std::string album, std::vector<std::string> members);
  boost::asio::awaitable<AppResult<>> leave_album(std::string album);
  // Guest receive answers (guest_control.cpp, with guest_start and guest_stop).
  boost::asio::awaitable<AppResult<GuestStatusView>> guest_status();
  boost::asio::awaitable<AppResult<>> guest_allow(std::string batch);
  boost::asio::awaitable<AppResult<>> guest_decline(std::string batch);
  // Device and network (device_api.cpp). set_push_token is with the registration.
  boost::asio::awaitable<AppResult<>> clear_push_token();
  // Tells the engine's network layer and the link's event stream that the network changed.
  boost::asio::awaitable<AppResult<>> network_changed();
  // The accept policy's and the model's metered flag; unmetered accepts the transfers
  // waiting for Wi-Fi.
  boost::asio::awaitable<AppResult<>> set_metered(bool metered);
  // Whether later transfers compress their chunks, also of a running engine.
  boost::asio::awaitable<AppResult<>> set_compression(bool enabled);
  // Stops everything in order (under `control`): the engine, the link, the pending
  // history, the outbox, the last events; then the shutdown watch and the sink. Never
  // fails; a second call returns at once.
  boost::asio::awaitable<void> shutdown();

  // ---- the C API's reads of the model, its event sink and its info ----
  // The reads and changes fail with shutDown once the App has shut down.
  AppResult<AppSnapshot> snapshot() const;
  AppResult<std::vector<TransferView>> transfers() const;
  AppResult<TransferDetails> transfer_details(std::string_view id) const;
  // Deletes the finished transfers among the ids (see queries.hpp); how many. Wakes the
  // pump.
  AppResult<std::uint32_t> delete_history(const std::vector<std::string>& ids);
  // The album service's pin (engineNotRunning "albums are not ready" without it); the
  // album's view after the change. Wakes the pump.
  AppResult<AlbumView> set_album_pinned(std::string_view id, bool pinned);
  // The UI's new event sink in the old one's place; it starts from a snapshot, so the
  // model's pending changes are dropped. Wakes the pump.
  AppResult<> subscribe(std::shared_ptr<EventSink> sink);
  EngineInfo info(bool reattached) const;
  // init's re-attachment to this App: with an equal configuration and the same kind of
  // keys the new callbacks take the old ones' place; else false and nothing changes.
  bool reattach(const KivoConfig& config, std::shared_ptr<KeyCallbacks> callbacks);

  // "App(<data_dir>)"
  std::string debug() const { return "App(" + config_.data_dir + ")"; }

 private:
  // ---- the App's own steps and the pump's side of it (PumpHost) ----
  // ---- state checks ----
  // shutDown "the engine has shut down" once the App has shut down.
  AppResult<> check() const;
  // The link of a registered device: the shut-down error, else notRegistered.
  AppResult<link::ServerLink> need_link() const;
  bool is_registered() const override;
  // True without a link; else only an approved account.
  bool account_allows_engine() const override;
  bool is_shut_down() const override { return shutdown_.get(); }
  std::shared_ptr<albums::AlbumService> albums() const;
  // The album service, or why there is none.
  AppResult<std::shared_ptr<albums::AlbumService>> album_service() const;

  // ---- identity ----
  // The device key through the UI and the key store over the App's secret store: none
  // when the platform has no key and `create` is false. Callers hold `control`.
  boost::asio::awaitable<AppResult<std::optional<KeyStore>>> open_keystore(bool create);
  // Opens the server link over the key store, forwards its events to the input channel,
  // keeps it in the link slot, refreshes the contacts and the identity, starts it.
  boost::asio::awaitable<AppResult<link::ServerLink>> open_link(KeyStore keys);
  // Rebuilds the identity shown to the UI and wakes the pump.
  void refresh_identity() override;
  // Takes the device back to no identity (engine and link stopped, key items and the
  // link's and albums' files deleted). Callers hold `control`. keyStore with the first
  // failure when a key item could not be deleted (the other items and steps still ran).
  boost::asio::awaitable<AppResult<>> reset_identity(bool invalidated);

  // ---- registration and recovery (callers hold `control`) ----
  // The link a registration or recovery uses: the one in the slot, else a new one over a
  // key store opened with a new device key.
  boost::asio::awaitable<AppResult<link::ServerLink>> link_for_registration();
  // After a registration or an approved recovery: the identity, the pending push token,
  // the engine. Never fails.
  boost::asio::awaitable<void> registered(link::ServerLink link);
  // The answer for the UI once the link has applied a recovery's status; `username` is
  // the request's.
  boost::asio::awaitable<RecoveryProgress> recovery_ended(std::string username, link::RecoveryOutcome outcome,
                                                          link::ServerLink link);

  struct PushToken {
    api::PushPlatform platform = api::PushPlatform::AndroidFcm;
    std::string token;
    bool operator==(const PushToken&) const = default;
  };
  std::optional<PushToken> push_token() const;

  // ---- sending ----
  // Dropped without an engine.
  boost::asio::awaitable<void> send_album_messages(engine::AlbumDelivery messages);
  // Under `control`: starts or stops the engine as the account status now allows. Run it
  // as a task that holds a shared handle of the App.
  boost::asio::awaitable<void> apply_account_status();

  // ---- engine control (callers hold `control`) ----
  boost::asio::awaitable<AppResult<>> try_start_engine();
  // try_start_engine; a failure is logged, shown in the model and retried.
  boost::asio::awaitable<AppResult<>> start_engine() override;
  // Never fails; also without an engine. The engine leaves its slot before guest
  // receive stops, so no link started after the stop began runs on.
  boost::asio::awaitable<void> stop_engine() override;
  // One retry loop at a time; call it on the App's runtime.
  void schedule_engine_retry();
  bool retry_pending() const { return retry_pending_.load(); }
  // Retry loops spawned so far.
  std::uint64_t retry_loops() const { return retry_loops_.load(); }
  // Whether an engine is in the slot (waits behind a writer).
  boost::asio::awaitable<bool> engine_running() override;

  // ---- model and UI (the pump's side of them: PumpHost) ----
  void changed() { wake_.notify_one(); }
  std::optional<Instant> flush() override;
  // The album service's albums into the model (none without one); wakes the pump.
  void refresh_albums() override;
  // Moves the model's finished-transfer reports to the outbox.
  void queue_reports() override;
  void retry_reports_now() override;
  void put_history(std::vector<HistoryRecord> records) override;
  // The link's contacts into the model and the history records they fill in to the
  // writer (nothing without a link); wakes the pump.
  void refresh_contacts_model() override;

  // ---- guest receive ----
  // The link in the slot unless it has closed.
  std::shared_ptr<guest::GuestReceiver> guest_running() const;
  // A batch id from the UI's text: unknownTransfer "unknown batch".
  static AppResult<GuestBatchId> guest_batch(std::string_view text);

  bool compression() const { return compression_->load(); }

  // The pump's side of the App's parts (PumpHost).
  async::Mutex& account_lock() override { return control_; }
  boost::asio::any_io_executor executor() override;
  ModelCell& model() override { return model_; }
  async::Notify& wake() override { return wake_; }
  async::WatchReceiver<bool> watch_shutdown() const override { return shutdown_.subscribe(); }

  boost::asio::awaitable<AppResult<>> open_identity();
  // The steps a registration and a recovery share (account.hpp).
  template <class Answer>
  boost::asio::awaitable<AppResult<Claimed>> claim(
      std::string username, DeviceDescriptor device,
      boost::asio::awaitable<link::LinkResult<Answer>> (link::ServerLink::*call)(std::string, kivo::DeviceDescriptor)
          const,
      std::string_view again);
  // A device key found permanently invalidated resets the identity (caller holds
  // `control`) and gives keyInvalidated "the device key is permanently invalidated; " and
  // `again`; any other error is mapped as a link error.
  boost::asio::awaitable<KivoError> claim_failed(link::LinkError e, std::string_view again);
  // The id, the check, then the engine's command for that transfer (transfer_control.cpp).
  boost::asio::awaitable<AppResult<>> command(std::string text,
                                              engine::EngineResult<void> (engine::Engine::*op)(const TransferId&));
  boost::asio::awaitable<AppResult<>> command_all(void (engine::Engine::*op)());
  // Runs `task` detached on the runtime, counted in options().tasks.
  void spawn_task(boost::asio::awaitable<void> task);
  static boost::asio::awaitable<void> retry_loop(std::shared_ptr<App> app);
  static boost::asio::awaitable<void> forward_engine(engine::EventSubscriber events, async::Sender<Input> input);
  static boost::asio::awaitable<void> forward_link(async::Receiver<link::LinkEvent> events, async::Sender<Input> input);
  AppResult<engine::EngineConfig> engine_config(const link::ServerLink& link);
  static boost::asio::awaitable<void> watch_guest(std::shared_ptr<guest::GuestReceiver> receiver,
                                                  std::weak_ptr<App> app, guest::CandidateSource source,
                                                  boost::asio::any_io_executor blocking,
                                                  std::chrono::milliseconds tick);

  KivoConfig config_;
  Paths paths_;
  AppOptions options_;
  async::Runtime* runtime_;
  // The backend: the slot (none for software keys) and the secret store over Paths.keys.
  std::shared_ptr<CallbackSlot> slot_;
  std::shared_ptr<SecretStore> secrets_;
  async::Mutex control_;
  async::Locked<std::optional<link::ServerLink>> link_;
  async::RwLock<std::optional<engine::Engine>> engine_;
  ModelCell model_;
  SinkSlot sink_;
  async::Sender<Input> input_;
  async::Notify wake_;
  std::shared_ptr<HistoryWriter> history_;
  async::Locked<std::shared_ptr<albums::AlbumService>> albums_;
  std::shared_ptr<reports::ReportQueue> reports_;
  std::uint64_t prompt_bytes_;
  std::shared_ptr<AppAcceptPolicy> policy_;
  async::Watch<bool> shutdown_{false};
  async::Locked<std::shared_ptr<guest::GuestReceiver>> guest_;
  // Every link this App started, whose listener may still be in its ended grace: the
  // shutdown closes them at once, so none outlives the App.
  async::Locked<std::vector<guest::GuestReceiver::Weak>> guest_links_;
  // Held by a guest start from its look at the slot to its filling it, and by a stop.
  async::Mutex guest_starts_;
  std::atomic<bool> key_invalidated_{false};
  async::Locked<std::optional<PushToken>> push_token_;
  std::atomic<bool> retry_pending_{false};
  std::atomic<std::uint64_t> retry_loops_{0};
  // set_compression's switch, shared with every engine this App starts.
  std::shared_ptr<std::atomic<bool>> compression_ = std::make_shared<std::atomic<bool>>(true);

  // The steady clock of the flushes, the pump's deadlines and the model's changes.
  const std::shared_ptr<const MonoClock> mono_clock = system_mono_clock();

  friend boost::asio::awaitable<void> forward_guest_notices(async::Receiver<guest::GuestNotice> notices,
                                                            std::weak_ptr<App> app);
  // Tests only (tests/app_internals.hpp).
  friend struct test::AppInternals;
};

}  // namespace kivo::app
